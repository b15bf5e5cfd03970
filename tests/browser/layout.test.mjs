// Screenshots of the dashboard and the domains view at two widths (kept under artifacts/), and
// the layout rules checked by element geometry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setupSuite } from './lib/suite.mjs';
import { artifact, realProblems } from './lib/browser.mjs';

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

test('narrow screen: sidebar above the main area at full width, smaller paddings', async () => {
  const { page } = await suite.view('dashboard', 'Dashboard', { viewport: { width: 600, height: 900 } });
  await page.locator('#dash .grid4').waitFor();
  await settle(page);
  await page.screenshot({ path: artifact('dashboard-600x900.png'), fullPage: true });
  const side = await box(page, 'nav.side');
  const main = await box(page, 'main#main');
  assert.equal(side.width, 600);
  assert.equal(main.width, 600);
  assert.equal(main.x, 0);
  assert.ok(main.y >= side.y + side.height, 'main below the sidebar');
  assert.ok(side.height < 900, `the sidebar keeps its own height (${side.height})`);
  assert.equal(await page.locator('main#main').evaluate((el) => getComputedStyle(el).padding), '20px 16px');
  assert.equal(await page.locator('nav.side').evaluate((el) => getComputedStyle(el).padding), '16px 12px');
  assert.ok(await noPageScroll(page));
});

test('narrow screen: the main area follows the sidebar directly in a window taller than both', async () => {
  const height = 1600;
  const { page } = await suite.view('services', 'Dienste', { viewport: { width: 600, height } });
  await page.locator('#svc table').waitFor();
  const side = await box(page, 'nav.side');
  const main = await box(page, 'main#main');
  assert.ok(side.height + main.height < height, `the window has height to spare (${side.height} + ${main.height})`);
  const gap = main.y - (side.y + side.height);
  assert.ok(Math.abs(gap) < 1, `${gap} px between the sidebar and the main area`);
});

test('the switch happens where 230 px and 560 px no longer fit side by side', async () => {
  const { page } = await suite.view('account', 'Konto', { viewport: { width: 790, height: 700 } });
  const beside = await page.locator('main#main').boundingBox();
  assert.ok(Math.abs(beside.x - 230) < 1, `side by side at 790 px (${beside.x})`);
  await page.setViewportSize({ width: 789, height: 700 });
  const above = await page.locator('main#main').boundingBox();
  assert.equal(above.x, 0, 'stacked at 789 px');
});

test('domains view: a wide table scrolls inside its card, never the page', async () => {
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
    if (width === 600) assert.ok(scrollWidth > clientWidth, 'the table is wider than its card and scrolls');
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
