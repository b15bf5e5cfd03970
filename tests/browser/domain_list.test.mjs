// The domain list at 2,000 domains (answered by a route fixture): the filter and its address, the
// sorting, the pages and the count, and the rows' actions reaching the right domain on any page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setupSuite } from './lib/suite.mjs';
import { realProblems } from './lib/browser.mjs';

const suite = setupSuite();

const heading = 'Domains & Websites';
const pad = (i) => String(i).padStart(4, '0');

// Every tenth a shop (200, two pages), every 250th on a PHP the server no longer offers; the
// system users run in another order than the names (7 is prime to 2,000).
const domains = Array.from({ length: 2000 }, (_, i) => ({
  name: `${i % 10 === 3 ? 'shop' : 'site'}${pad(i)}.example.com`,
  www: i % 3 === 0,
  php: i % 250 === 0 ? '7.4' : i % 2 ? '8.2' : '8.3',
  ssl: i % 5 === 0,
  sys_user: `web${pad((i * 7) % 2000)}`,
  created: new Date(Date.UTC(2026, 0, 1) + i * 3600e3).toISOString().replace('.000', ''),
})).sort((a, b) => (a.name < b.name ? -1 : 1));

async function listView(fragment = 'domains') {
  const p = await suite.view(fragment, heading, {
    prepare: (page) => page.route('**/api/domains', (route) =>
      route.request().method() === 'GET' ? route.fulfill({ json: { domains } }) : route.fallback()),
  });
  await p.page.locator('#doms tbody tr').first().waitFor();
  return p;
}

async function shown(page) {
  return page.evaluate(() => ({
    names: [...document.querySelectorAll('#doms tbody td:first-child strong')].map((el) => el.textContent),
    count: document.querySelector('#domcount').textContent,
    page: document.querySelector('.pager').hidden ? null : document.querySelector('#dompage').textContent,
    hash: location.hash,
  }));
}

const names = (list) => list.map((d) => d.name);

test('pages of 100 real rows, "Zurück"/"Weiter" by keyboard, the page in the address', async () => {
  const { page, problems } = await listView();
  let s = await shown(page);
  assert.equal(s.count, '2.000 von 2.000 Domains');
  assert.equal(s.page, 'Seite 1 von 20');
  assert.deepEqual(s.names, names(domains.slice(0, 100)));
  assert.equal(s.hash, '#/domains');
  const back = page.locator('.pager button', { hasText: 'Zurück' });
  const next = page.locator('.pager button', { hasText: 'Weiter' });
  assert.equal(await back.isDisabled(), true);

  await next.focus();
  await page.keyboard.press('Enter');
  s = await shown(page);
  assert.deepEqual(s.names, names(domains.slice(100, 200)));
  assert.equal(s.page, 'Seite 2 von 20');
  assert.equal(s.hash, '#/domains?seite=2');
  // Real rows: their links and buttons are in the tab order.
  assert.equal(await page.locator('#doms tbody tr').count(), 100);
  await page.locator('#doms tbody tr').first().locator('a').first().focus();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), `php-${100}`);

  // An address names the page; one past the end shows the last, and says so.
  for (const [fragment, expected, hash] of [
    ['domains?seite=20', 'Seite 20 von 20', '#/domains?seite=20'],
    ['domains?seite=99', 'Seite 20 von 20', '#/domains?seite=20'],
    ['domains?seite=x', 'Seite 1 von 20', '#/domains'],
  ]) {
    await page.goto(suite.url(`/#/${fragment}`));
    await page.locator('#dompage', { hasText: expected }).waitFor();
    s = await shown(page);
    assert.equal(s.hash, hash, fragment);
  }
  assert.deepEqual(s.names, names(domains.slice(0, 100)));
  await page.goto(suite.url('/#/domains?seite=20'));
  await page.locator('#dompage', { hasText: 'Seite 20 von 20' }).waitFor();
  assert.deepEqual((await shown(page)).names, names(domains.slice(1900)));
  assert.equal(await next.isDisabled(), true);
  // The last page's button goes off under the focus: it moves to the other one.
  await back.click();
  await next.click();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Zurück');
  assert.deepEqual(realProblems(problems), []);
});

test('the filter: name, system user and PHP as typed, in the address, the focus kept', async () => {
  const { page, problems } = await listView('domains?seite=3');
  const input = page.locator('#domq');
  await input.evaluate((el) => { el.dataset.mark = 'same'; });
  await input.focus();
  await input.pressSequentially('SHOP');
  let s = await shown(page);
  assert.equal(s.count, '200 von 2.000 Domains');
  assert.equal(s.page, 'Seite 1 von 2');
  assert.ok(s.names.every((n) => n.startsWith('shop')), s.names.join());
  assert.equal(s.hash, '#/domains?q=SHOP');
  // The same field, still focused: typing redrew no view.
  assert.deepEqual(await page.evaluate(() => [document.activeElement.id, document.activeElement.dataset.mark]),
    ['domq', 'same']);

  // typed -> count, first name
  const cases = [
    ['web0007', '1 von 2.000 Domains', domains.find((d) => d.sys_user === 'web0007').name],
    ['7.4', '8 von 2.000 Domains', 'site0000.example.com'],
    ['  Site0010.EXAMPLE ', '1 von 2.000 Domains', 'site0010.example.com'],
    ['kein-treffer', '0 von 2.000 Domains', undefined],
  ];
  for (const [typed, count, first] of cases) {
    await input.fill(typed);
    s = await shown(page);
    assert.equal(s.count, count, typed);
    assert.equal(s.names[0], first, typed);
    assert.equal(s.page, null, typed);
    assert.equal(s.hash, '#/domains?' + new URLSearchParams({ q: typed }), typed);
  }
  assert.equal(await page.locator('#doms tbody td.empty').innerText(), 'Keine Domain passt zum Filter.');
  // A version the server no longer offers is shown as no selection.
  await input.fill('7.4');
  assert.deepEqual(await page.locator('#doms tbody select').evaluateAll((l) => [...new Set(l.map((el) => el.selectedIndex))]), [-1]);

  // An address with filter and page opens the list so; emptying the field leaves the plain address.
  await page.goto(suite.url('/#/domains?q=shop&seite=2'));
  await page.locator('#dompage', { hasText: 'Seite 2 von 2' }).waitFor();
  s = await shown(page);
  assert.equal(await input.inputValue(), 'shop');
  assert.deepEqual(s.names, names(domains.filter((d) => d.name.startsWith('shop')).slice(100)));
  await input.fill('');
  s = await shown(page);
  assert.equal(s.hash, '#/domains');
  assert.equal(s.count, '2.000 von 2.000 Domains');
  assert.deepEqual(realProblems(problems), []);
});

test('sorting by each column, both ways, with aria-sort, over all pages of the filter', async () => {
  const { page, problems } = await listView('domains?q=shop');
  const header = (label) => page.locator('#doms thead th', { has: page.locator('button', { hasText: label }) });
  const shops = domains.filter((d) => d.name.startsWith('shop'));
  const by = (key, dir) => shops.slice().sort((a, b) => {
    const [x, y] = key === 'php' ? [a[key], b[key]].map((v) => v.replace(/\d+/g, (n) => n.padStart(3, '0'))) : [String(a[key]), String(b[key])];
    return (x < y ? -1 : x > y ? 1 : shops.indexOf(a) - shops.indexOf(b)) * (x === y ? 1 : dir);
  });
  const columns = [['Domain', 'name'], ['PHP', 'php'], ['SSL', 'ssl'], ['Systembenutzer', 'sys_user'], ['Angelegt', 'created']];
  for (const [label, key] of columns) {
    for (const [dir, aria] of [[1, 'ascending'], [-1, 'descending']]) {
      await header(label).locator('button').click();
      await page.locator('#dompage', { hasText: 'Seite 1 von 2' }).waitFor();
      await page.locator('.pager button', { hasText: 'Weiter' }).click();
      const s = await shown(page);
      assert.deepEqual(s.names, names(by(key, dir).slice(100)), `${label} ${aria}`);
      assert.equal(await header(label).getAttribute('aria-sort'), aria);
      assert.equal(await page.locator('#doms thead th[aria-sort]').count(), 1);
      assert.equal(s.hash, '#/domains?q=shop&seite=2');
    }
  }
  assert.deepEqual(realProblems(problems), []);
});

test('a row\'s buttons and PHP list act on their own domain on a later, sorted page', async () => {
  const { page } = await listView();
  const asked = [];
  await page.route('**/api/domains/*/php', (route) => {
    asked.push([decodeURIComponent(new URL(route.request().url()).pathname), route.request().postDataJSON()]);
    return route.fulfill({ json: {} });
  });
  await page.locator('#doms thead button', { hasText: 'Systembenutzer' }).click();
  await page.locator('#doms thead button', { hasText: 'Systembenutzer' }).click();
  await page.locator('.pager button', { hasText: 'Weiter' }).click();
  // Descending by system user, second page: web1899 is the first row.
  const d = domains.find((x) => x.sys_user === 'web1899');
  const row = page.locator('#doms tbody tr').first();
  assert.equal(await row.locator('td.mono').innerText(), 'web1899');
  await row.locator('select').selectOption(d.php === '8.2' ? '8.3' : '8.2');
  await page.locator('#toasts .toast', { hasText: ` für ${d.name} aktiv` }).waitFor();
  assert.deepEqual(asked, [[`/api/domains/${d.name}/php`, { php: d.php === '8.2' ? '8.3' : '8.2' }]]);
  // The reload keeps the order and the page.
  await page.waitForFunction(() => !document.querySelector('#doms tbody select').disabled);
  assert.equal((await shown(page)).hash, '#/domains?seite=2');
  assert.equal(await row.locator('td.mono').innerText(), 'web1899');
  await row.locator('button', { hasText: 'Löschen' }).click();
  assert.match(await page.locator('#modal[open]').innerText(), new RegExp(d.name.replace(/\./g, '\\.')));
  await page.locator('#modal button', { hasText: 'Abbrechen' }).click();
  if (!d.ssl) {
    await row.locator('button', { hasText: 'SSL aktivieren' }).click();
    assert.equal(await page.locator('#modal[open] h2').innerText(), `SSL für ${d.name}`);
  }
});
