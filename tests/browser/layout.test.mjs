// Screenshots of the dashboard and the domains view at two widths (kept under artifacts/), and
// the layout rules checked by element geometry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setupSuite, patchJson } from './lib/suite.mjs';
import { artifact, realProblems, PASSWORD } from './lib/browser.mjs';

const suite = setupSuite();

const longName = 'ein-ziemlich-langer-name-fuer-eine-breite-tabelle.kunden-webhosting-beispiel.de';

async function box(page, selector) {
  return page.locator(selector).first().boundingBox();
}

async function noPageScroll(page) {
  return page.evaluate(() => document.scrollingElement.scrollWidth <= document.scrollingElement.clientWidth);
}

async function settle(page) {
  await page.waitForLoadState('networkidle');
  // Bars animate for 0.4 s.
  await page.waitForTimeout(600);
}

test('wide screen: sidebar of 230 px beside the main area', async () => {
  const { page, problems } = await suite.view('dashboard', 'Dashboard', { viewport: { width: 1280, height: 800 } });
  await page.locator('#dash .grid4').waitFor();
  await settle(page);
  await page.screenshot({ path: artifact('dashboard-1280x800.png') });
  const side = await box(page, 'nav.side');
  const main = await box(page, 'main#main');
  // The sidebar's growth factor of 1 against the main area's 999 leaves it within a pixel of 230.
  assert.equal(side.x, 0);
  assert.ok(Math.abs(side.width - 230) < 1, `sidebar width ${side.width}`);
  assert.equal(main.x, side.width);
  assert.equal(main.y, side.y);
  assert.equal(main.x + main.width, 1280);
  assert.ok(side.height >= 800, `sidebar spans the viewport height (${side.height})`);
  assert.equal(await page.locator('main#main').evaluate((el) => getComputedStyle(el).padding), '32px');
  // Four resource cards side by side.
  const cards = await page.locator('#dash .grid4 .stat').evaluateAll((els) => els.map((el) => el.getBoundingClientRect().y));
  assert.equal(new Set(cards).size, 1);
  // The footer sits at the bottom of the sidebar.
  const foot = await box(page, '.side .foot');
  assert.ok(foot.y + foot.height >= side.y + side.height - 24 - 1, 'footer at the bottom');
  assert.ok(await noPageScroll(page));
  assert.deepEqual(realProblems(problems), []);
});

test('narrow screen: a top bar above the main area at full width, the navigation put away, smaller paddings', async () => {
  const { page } = await suite.view('dashboard', 'Dashboard', { viewport: { width: 600, height: 900 } });
  await page.locator('#dash .grid4').waitFor();
  await settle(page);
  await page.screenshot({ path: artifact('dashboard-600x900.png'), fullPage: true });
  const top = await box(page, 'header.top');
  const main = await box(page, 'main#main');
  assert.deepEqual([top.x, top.y, top.width, top.height], [0, 0, 600, 56]);
  assert.equal(main.width, 600);
  assert.equal(main.x, 0);
  assert.ok(Math.abs(main.y - (top.y + top.height)) < 1, `main follows the top bar (${main.y})`);
  assert.equal(await page.locator('header.top .here').innerText(), 'Dashboard');
  assert.equal(await page.locator('nav.side').isVisible(), false, 'the navigation is put away');
  assert.equal(await page.locator('main#main').evaluate((el) => getComputedStyle(el).padding), '20px 16px');
  assert.equal(await page.locator('nav.side').evaluate((el) => getComputedStyle(el).padding), '16px 12px');
  assert.ok(await noPageScroll(page));
});

test('narrow screen: the main area follows the top bar directly in a window taller than both', async () => {
  const height = 1600;
  const { page } = await suite.view('services', 'Dienste', { viewport: { width: 600, height } });
  await page.locator('#svc table').waitFor();
  const top = await box(page, 'header.top');
  const main = await box(page, 'main#main');
  assert.ok(top.height + main.height < height, `the window has height to spare (${top.height} + ${main.height})`);
  const gap = main.y - (top.y + top.height);
  assert.ok(Math.abs(gap) < 1, `${gap} px between the top bar and the main area`);
});

test('the switch happens at 800 px: side by side there, the top bar one pixel below', async () => {
  const { page } = await suite.view('account', 'Konto', { viewport: { width: 800, height: 700 } });
  const beside = await page.locator('main#main').boundingBox();
  assert.ok(Math.abs(beside.x - 230) < 1, `side by side at 800 px (${beside.x})`);
  assert.equal(await page.locator('header.top').isVisible(), false);
  await page.setViewportSize({ width: 799, height: 700 });
  const below = await page.locator('main#main').boundingBox();
  assert.equal(below.x, 0, 'full width at 799 px');
  assert.equal(below.y, 56, 'under the top bar at 799 px');
  assert.equal(await page.locator('nav.side').isVisible(), false);
});

test('domains view: a table too wide for its card turns into cards, never scrolling the page', async () => {
  const created = await suite.api('POST', '/api/domains', { domain: longName, php: '8.3', www: true });
  assert.equal(created.status, 201, JSON.stringify(created.body));
  for (const [width, height] of [[1280, 800], [600, 900]]) {
    const { page, problems } = await suite.view('domains', 'Domains & Websites', { viewport: { width, height } });
    await page.locator('#doms table').waitFor();
    await settle(page);
    await page.screenshot({ path: artifact(`domains-${width}x${height}.png`), fullPage: true });
    assert.ok(await noPageScroll(page), `no sideways page scroll at ${width}`);
    const wrapper = page.locator('#doms .tw');
    const { scrollWidth, clientWidth } = await wrapper.evaluate((el) => ({ scrollWidth: el.scrollWidth, clientWidth: el.clientWidth }));
    const card = await box(page, '#doms');
    assert.ok(card.x + card.width <= width, 'the card fits the window');
    assert.ok(scrollWidth <= clientWidth, 'nothing sticks out of the card');
    if (width === 600) assert.ok(await wrapper.evaluate((el) => el.classList.contains('cards')), 'cards where the table does not fit');
    // The add dialog is 640 px wide, or the window less 32 px.
    await page.click('#adddom');
    const dlg = await box(page, '#modal[open]');
    assert.equal(Math.round(dlg.width), Math.min(640, width - 32));
    await page.screenshot({ path: artifact(`domains-dialog-${width}x${height}.png`) });
    await page.keyboard.press('Escape');
    assert.deepEqual(realProblems(problems), []);
  }
});

test('a long domain name wraps in the activity list, toasts and dialog titles, never widening the page', async (t) => {
  // No hyphen: nothing but overflow-wrap lets these labels break.
  const name = `${'kundenwebhostingmitlangemnamen'.repeat(2)}.${'beispielseitefuerkunden'.repeat(2)}.de`;
  const created = await suite.api('POST', '/api/domains', { domain: name, php: '8.3', www: false });
  assert.equal(created.status, 201, JSON.stringify(created.body));
  // [what, selector of the box the name sits in, how to show it]
  // [what, view, selector of the box the name sits in, how to show it]. Toasts and dialogs are
  // shown over the services view, whose page holds no long name of its own.
  const cases = [
    ['activity text', 'dashboard', '#dash .act > :last-child', () => {}],
    ['toast', 'services', '#toasts .toast', (page) => page.evaluate(async (n) => (await import('/js/ui.js')).toast(`${n} entfernt`), name)],
    // Not awaited in the page: the promise settles only when the dialog closes.
    ['dialog title', 'services', '#modal[open] .mh h2', (page) => page.evaluate(async (n) => { (await import('/js/ui.js')).confirmBox(`SSL für ${n}`, '', 'OK'); }, name)],
  ];
  const titles = { dashboard: 'Dashboard', services: 'Dienste' };
  for (const [width, height] of [[800, 700], [600, 900]]) {
    for (const [what, key, selector, show] of cases) {
      await t.test(`${what} at ${width} px`, async () => {
        const { page, problems } = await suite.view(key, titles[key], { viewport: { width, height } });
        await page.locator('#dash .act, #svc table').first().waitFor();
        await show(page);
        const el = page.locator(selector, { hasText: name }).first();
        await el.waitFor();
        const fit = await el.evaluate((e) => {
          const r = e.getBoundingClientRect();
          return {
            scrollWidth: e.scrollWidth, clientWidth: e.clientWidth, right: r.right,
            lines: Math.round(r.height / parseFloat(getComputedStyle(e).lineHeight)),
          };
        });
        assert.ok(await noPageScroll(page), 'no sideways page scroll');
        assert.ok(fit.right <= width, `ends inside the window (${fit.right})`);
        assert.ok(fit.scrollWidth <= fit.clientWidth, 'the name stays inside its box');
        assert.ok(fit.lines > 1, `the name wraps (${fit.lines} lines)`);
        if (what === 'activity text') await page.screenshot({ path: artifact(`dashboard-long-name-${width}x${height}.png`), fullPage: true });
        assert.deepEqual(realProblems(problems), []);
      });
    }
  }
});

test('no generated element carries a style attribute other than the bar fills', async () => {
  const { page } = await suite.view('dashboard', 'Dashboard');
  await page.locator('#dash .grid4').waitFor();
  await settle(page);
  for (const key of ['dashboard', 'domains', 'services', 'updates', 'backups', 'account']) {
    await page.goto(suite.url(`/#/${key}`));
    await page.waitForLoadState('networkidle');
    const styled = await page.evaluate(() => [...document.querySelectorAll('[style]')]
      .filter((el) => !el.parentElement?.classList.contains('bar'))
      .map((el) => el.outerHTML.slice(0, 80)));
    assert.deepEqual(styled, [], key);
  }
});

test('design tokens reach the elements that use them', async () => {
  const { page } = await suite.view('domains', 'Domains & Websites');
  await page.locator('#doms table').or(page.locator('#doms .empty', { hasNotText: 'Lade' })).first().waitFor();
  // [selector, property, expected computed value]
  const table = [
    ['body', 'font-size', '14px'],
    ['body', 'line-height', '21px'],
    ['body', 'color', 'rgb(22, 24, 29)'],
    ['nav.side', 'background-color', 'rgb(20, 23, 28)'],
    ['nav.side a.on', 'background-color', 'rgb(38, 43, 53)'],
    ['nav.side a.on', 'color', 'rgb(255, 255, 255)'],
    ['nav.side a:not(.on)', 'color', 'rgb(201, 206, 214)'],
    ['nav.side .grp', 'color', 'rgb(139, 147, 161)'],
    ['nav.side .grp', 'font-size', '11px'],
    ['.side .brand .mark', 'background-color', 'rgb(31, 111, 235)'],
    ['.side .brand .mark', 'width', '28px'],
    ['.side .brand .mark', 'border-radius', '6px'],
    ['.side .foot', 'font-size', '12px'],
    ['.side .foot .btn', 'height', '34px'],
    ['.side .foot .btn', 'border-top-color', 'rgb(58, 64, 76)'],
    ['main h1', 'font-size', '26px'],
    ['main h1', 'font-weight', '600'],
    ['#adddom', 'background-color', 'rgb(31, 111, 235)'],
    ['#adddom', 'height', '40px'],
    ['#adddom', 'border-radius', '8px'],
    ['#doms', 'background-color', 'rgb(255, 255, 255)'],
    ['#doms', 'border-top-color', 'rgb(226, 229, 234)'],
    ['#doms', 'border-radius', '10px'],
    ['#toasts', 'position', 'fixed'],
    ['#toasts', 'z-index', '50'],
  ];
  const got = await page.evaluate((rows) => rows.map(([sel, prop]) => {
    const el = document.querySelector(sel);
    return el ? getComputedStyle(el).getPropertyValue(prop) : `missing ${sel}`;
  }), table);
  table.forEach(([sel, prop, expected], i) => assert.equal(got[i], expected, `${sel} ${prop}`));
});

test('the icon: a rounded accent square with three white bars', async () => {
  const { page } = await suite.page();
  const res = await page.request.get(suite.url('/favicon.svg'));
  assert.match(res.headers()['content-type'], /^image\/svg\+xml/);
  await page.goto(suite.url('/'));
  const rects = await page.evaluate(async () => {
    const text = await (await fetch('/favicon.svg')).text();
    const svg = new DOMParser().parseFromString(text, 'image/svg+xml').documentElement;
    return {
      viewBox: svg.getAttribute('viewBox'),
      rects: [...svg.querySelectorAll('rect')].map((r) => ['x', 'y', 'width', 'height', 'rx', 'fill', 'fill-opacity']
        .map((a) => r.getAttribute(a) ?? '').join(' ').trim()),
    };
  });
  assert.equal(rects.viewBox, '0 0 32 32');
  assert.deepEqual(rects.rects, [
    '32 32 7 #1F6FEB',
    '8 9 16 4 2 #FFFFFF',
    '8 15 16 4 2 #FFFFFF 0.75',
    '8 21 10 4 2 #FFFFFF 0.5',
  ]);
});

// Three hundred databases, so the page is many screens long.
function manyDatabases(body) {
  body.databases = Array.from({ length: 300 }, (_, i) => ({
    domain: 'example.com', name: `example_com_${String(i).padStart(3, '0')}`, user: `example_com_${String(i).padStart(3, '0')}`, size: 1024 * i,
  }));
}

// Whether the element's middle is the topmost thing there, i.e. seen and not covered.
async function onTop(page, selector) {
  return page.locator(selector).first().evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return r.top >= 0 && r.bottom <= innerHeight && (hit === el || el.contains(hit));
  });
}

// Tests of this file share one panel: a domain another one made already is kept.
async function ensureDomain(domain, www) {
  const { body } = await suite.api('GET', '/api/domains');
  if (body.domains.some((d) => d.name === domain)) return;
  const res = await suite.api('POST', '/api/domains', { domain, php: '8.3', www });
  assert.equal(res.status, 201, JSON.stringify(res.body));
}

test('the sidebar with its logout and the table head stay in view while a long table scrolls', async (t) => {
  await ensureDomain('example.com', false);
  for (const [width, height] of [[1280, 800], [800, 900], [390, 844]]) {
    await t.test(`${width} px`, async () => {
      const { page, problems } = await suite.view('databases', 'Datenbanken', {
        viewport: { width, height },
        prepare: (p) => patchJson(p, '**/api/databases', manyDatabases),
      });
      await page.locator('#dbs tbody tr').nth(299).waitFor();
      await page.evaluate(() => window.scrollTo(0, document.scrollingElement.scrollHeight / 2));
      assert.ok(await page.evaluate(() => window.scrollY) > 5000, 'the page has scrolled far');
      const cards = await page.locator('#dbs .tw').evaluate((el) => el.classList.contains('cards'));
      if (width >= 800) {
        assert.ok(await onTop(page, 'nav.side .brand'), 'the brand at the top of the sidebar');
        assert.ok(await onTop(page, '#logout'), 'the logout button in view');
      } else {
        assert.ok(await onTop(page, 'header.top .menu'), 'the top bar in view');
        await page.click('header.top .menu');
        assert.ok(await onTop(page, '#logout'), 'the logout button in view in the opened panel');
      }
      // A table that is one has its header row at the top of the window (under the top bar).
      if (!cards) {
        assert.ok(await onTop(page, '#dbs thead th'), 'the header row in view');
        const th = await box(page, '#dbs thead th');
        assert.equal(th.y, width >= 800 ? 0 : 56);
      } else {
        assert.ok(width < 1280, 'cards only where the table does not fit');
      }
      assert.ok(await noPageScroll(page), 'no sideways page scroll');
      assert.deepEqual(realProblems(problems), []);
    });
  }
});

// [view, title, the tables that must be drawn, prepare]
const tableViews = [
  ['dashboard', 'Dashboard', ['#dash .tw']],
  ['domains', 'Domains & Websites', ['#doms .tw']],
  ['domains/karten.example', 'karten.example', ['.tw']],
  ['databases', 'Datenbanken', ['#dbs .tw']],
  ['services', 'Dienste', ['#svc .tw']],
  ['updates', 'Updates', ['.tw'], (p) => patchJson(p, '**/api/updates', (u) => {
    u.apt = { checked: '2027-01-02T10:00:00Z', reboot_required: false, packages: [
      { name: 'libssl3', from: '3.0.15-1~deb12u1', to: '3.0.16-1~deb12u1', security: true },
      { name: 'nginx-common', from: '1.22.1-9', to: '1.22.1-9+deb12u1', security: false },
    ] };
  })],
  ['account', 'Konto', ['#tokens .tw']],
];

test('every table turns into one card a row where it does not fit, and no page scrolls sideways from 320 px up', async (t) => {
  await ensureDomain('karten.example', true);
  await ensureDomain('example.com', false);
  const token = await suite.api('POST', '/api/account/tokens', { name: 'Bereitstellung aus der Werkstatt', scope: 'read', password: PASSWORD });
  assert.equal(token.status, 201, JSON.stringify(token.body));
  for (const [key, title, tables, prepare] of tableViews) {
    await t.test(key, async () => {
      const { page, problems } = await suite.view(key, title, { viewport: { width: 320, height: 900 }, prepare });
      for (const sel of tables) await page.locator(`main ${sel} tbody tr`).first().waitFor();
      await page.waitForLoadState('networkidle');
      for (const width of [320, 390, 800, 1280]) {
        await page.setViewportSize({ width, height: 900 });
        // The switch to cards happens in the frame after the resize.
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        assert.ok(await noPageScroll(page), `no sideways page scroll at ${width} px`);
        const got = await page.locator('main .tw').evaluateAll((wraps) => wraps.map((w) => {
          const names = [...w.querySelectorAll('thead th')].map((th) => th.textContent.trim());
          const wr = w.getBoundingClientRect();
          const rows = [...w.querySelectorAll('tbody tr')].filter((tr) => !tr.querySelector('td.empty')).map((tr) => {
            const cells = [...tr.cells];
            const last = cells[cells.length - 1];
            const boxes = cells.map((c) => c.getBoundingClientRect());
            return {
              labels: cells.map((c) => getComputedStyle(c, '::before').content),
              acts: last.querySelector('button, a.btn') !== null,
              foot: boxes.slice(0, -1).every((b) => b.bottom <= boxes[boxes.length - 1].top + 0.5),
              title: boxes.every((b) => b.top >= boxes[0].top),
              // Screen-reader texts stand far off on purpose.
              inside: [...tr.querySelectorAll('*')].filter((el) => !el.closest('.sr')).every((el) => {
                const r = el.getBoundingClientRect();
                return r.width === 0 || (r.left >= wr.left - 0.5 && r.right <= wr.right + 0.5);
              }),
            };
          });
          const cards = w.classList.contains('cards');
          const fits = w.scrollWidth <= w.clientWidth;
          w.classList.remove('cards');
          const natural = w.querySelector('table').offsetWidth;
          w.classList.toggle('cards', cards);
          return { cards, names, rows, fits, natural, room: w.clientWidth };
        }));
        assert.ok(got.length >= tables.length, 'the tables are drawn');
        for (const [i, w] of got.entries()) {
          assert.ok(w.fits, `${width} px, table ${i}: nothing sticks out of its box`);
          if (width <= 390) assert.ok(w.cards, `${width} px, table ${i}: cards at ${width} px`);
          // Cards where the table laid out as one is wider than its box, a table where it fits
          // with a scroll bar's width to spare (the margin that keeps it from switching back and
          // forth).
          const at = `${width} px, table ${i}: ${w.natural} px in ${w.room} px`;
          if (w.natural > w.room) assert.ok(w.cards, at);
          if (w.natural <= w.room - 16) assert.ok(!w.cards, at);
          if (!w.cards) continue;
          for (const row of w.rows) {
            assert.ok(row.inside, `${width} px, table ${i}: every part of a card inside the card`);
            assert.ok(row.title, `${width} px, table ${i}: the first cell on top as the title`);
            const lines = row.labels.slice(1, row.acts ? -1 : undefined);
            assert.deepEqual(lines, w.names.slice(1, row.acts ? -1 : undefined).map((n) => JSON.stringify(n)), `${width} px, table ${i}: each line named`);
            assert.equal(row.labels[0], 'none', `${width} px, table ${i}: the title has no name before it`);
            if (row.acts) {
              assert.equal(row.labels.at(-1), 'none', `${width} px, table ${i}: the buttons without a name`);
              assert.ok(row.foot, `${width} px, table ${i}: the buttons at the card's foot`);
            }
          }
        }
        if (width === 390) await page.screenshot({ path: artifact(`cards-${key.replace('/', '-')}-390.png`), fullPage: true });
      }
      assert.deepEqual(realProblems(problems), []);
    });
  }
});
