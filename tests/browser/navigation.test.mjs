// The sidebar's entries and their order, the active mark, the titles and the router's fallbacks,
// with no content-security-policy violation or uncaught error on any view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setupSuite } from './lib/suite.mjs';
import { realProblems } from './lib/browser.mjs';

const suite = setupSuite();

const entries = [
  ['dashboard', 'Dashboard', 'Dashboard'],
  ['domains', 'Domains & Websites', 'Domains & Websites'],
  ['databases', 'Datenbanken', 'Datenbanken'],
  ['services', 'Dienste', 'Dienste'],
  ['updates', 'Updates', 'Updates'],
  ['backups', 'Sicherungen', 'Sicherungen'],
  ['account', 'Konto', 'Konto'],
];

async function activeEntries(page) {
  return page.locator('.side a.on').allInnerTexts();
}

test('the sidebar lists the groups and entries in order', async () => {
  const { page } = await suite.view('dashboard', 'Dashboard');
  const rows = await page.locator('.side > .grp, .side > a').evaluateAll((els) =>
    els.map((el) => (el.classList.contains('grp') ? `# ${el.textContent}` : `${el.getAttribute('href')} ${el.textContent}`)));
  assert.deepEqual(rows, [
    '# ÜBERSICHT', '#/dashboard Dashboard',
    '# HOSTING', '#/domains Domains & Websites', '#/databases Datenbanken',
    '# SYSTEM', '#/services Dienste', '#/updates Updates', '#/backups Sicherungen', '#/account Konto',
  ]);
  assert.equal(await page.locator('nav.side').getAttribute('aria-label'), 'Hauptnavigation');
  assert.equal(await page.locator('.side .brand').innerText(), 'Zorna');
  assert.deepEqual((await page.locator('.side .foot').innerText()).split('\n'),
    ['0.1.0 · Stand 0', 'angemeldet: admin', 'Abmelden']);
});

test('every entry draws its view, marks itself and sets the title, without page errors', async () => {
  const { page, problems } = await suite.view('dashboard', 'Dashboard');
  for (const [key, label, heading] of entries) {
    await page.click(`.side a[href="#/${key}"]`);
    await page.locator('main#main .head h1', { hasText: heading }).waitFor();
    assert.equal(await page.title(), `Zorna – ${label}`, key);
    assert.deepEqual(await activeEntries(page), [label], key);
    // Let the view's loads finish, so their failures would show up.
    await page.waitForLoadState('networkidle');
  }
  assert.deepEqual(realProblems(problems), []);
  // The style sheet is in force (a blocked sheet would leave the default white page).
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(244, 245, 247)');
  assert.equal(await page.evaluate(() => document.querySelector('link[rel=icon]').getAttribute('href')), 'favicon.svg');
});

test('unknown and deeper fragments fall back as the router rules say', async () => {
  const table = [
    ['#/nothing', 'Dashboard', 'Dashboard'],
    ['#/constructor', 'Dashboard', 'Dashboard'],
    ['', 'Dashboard', 'Dashboard'],
    ['#/', 'Dashboard', 'Dashboard'],
    ['#domains', 'Domains & Websites', 'Domains & Websites'],
    ['#/domains/example.com/more', 'Domains & Websites', 'Domains & Websites'],
    ['#/account/', 'Konto', 'Konto'],
  ];
  const { page, problems } = await suite.view('services', 'Dienste');
  for (const [fragment, heading, label] of table) {
    await page.goto(suite.url('/') + fragment);
    await page.locator('main#main .head h1', { hasText: heading }).waitFor();
    assert.equal(await page.title(), `Zorna – ${label}`, fragment);
    assert.deepEqual(await activeEntries(page), [label], fragment);
  }
  assert.deepEqual(realProblems(problems), []);
});

test('leaving a view closes its dialog', async () => {
  const { page } = await suite.view('domains', 'Domains & Websites');
  await page.click('#adddom');
  await page.locator('#modal[open]').waitFor();
  await page.evaluate(() => { location.hash = '#/services'; });
  await page.locator('main#main .head h1', { hasText: 'Dienste' }).waitFor();
  assert.equal(await page.locator('#modal').evaluate((m) => m.open), false);
});

const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return el.id || `${el.tagName.toLowerCase()}.${el.className}${el.getAttribute('href') ? ` ${el.getAttribute('href')}` : ''}`;
});

test('the phone menu opens over the content and closes by an entry, Escape or a tap outside, taking the focus in and back', async () => {
  const { page, problems } = await suite.view('domains', 'Domains & Websites', { viewport: { width: 390, height: 844 } });
  const button = page.locator('header.top button.menu');
  const side = page.locator('nav.side');
  assert.equal(await button.getAttribute('aria-controls'), await side.getAttribute('id'));
  assert.equal(await button.getAttribute('aria-label'), 'Menü');
  assert.equal(await page.locator('header.top .here').innerText(), 'Domains & Websites');
  const open = async (how, key) => {
    if (how === 'keyboard') {
      await button.focus();
      await page.keyboard.press('Enter');
    } else {
      await button.click();
    }
    assert.equal(await button.getAttribute('aria-expanded'), 'true', how);
    assert.ok(await side.isVisible(), 'the panel shows');
    const box = await side.boundingBox();
    assert.deepEqual([box.x, box.y, box.height], [0, 0, 844], 'a full-height panel at the left edge');
    assert.ok(box.width <= 300, `over part of the content (${box.width} px)`);
    assert.equal(await focused(page), `a.on #/${key}`, 'the focus on the current entry');
    assert.equal(await page.locator('main#main').evaluate((m) => m.inert), true, 'the content behind is out of reach');
  };
  const closed = async (what) => {
    assert.equal(await button.getAttribute('aria-expanded'), 'false', what);
    assert.equal(await side.isVisible(), false, `${what}: the panel is gone`);
    assert.equal(await focused(page), 'button.menu', `${what}: the focus back on the button`);
    assert.equal(await page.locator('main#main').evaluate((m) => m.inert), false, what);
  };
  // [how it is closed, how it was opened, closing]
  const ways = [
    ['Escape', 'click', () => page.keyboard.press('Escape')],
    ['the menu button again', 'keyboard', () => button.click()],
    ['a tap outside', 'click', () => page.mouse.click(370, 600)],
  ];
  for (const [what, how, close] of ways) {
    await open(how, 'domains');
    await close();
    await closed(what);
    assert.equal(await page.title(), 'Zorna – Domains & Websites', `${what}: still the same view`);
  }
  await open('click', 'domains');
  await page.click('nav.side a[href="#/services"]');
  await page.locator('main#main .head h1', { hasText: 'Dienste' }).waitFor();
  assert.equal(await page.locator('header.top .here').innerText(), 'Dienste');
  await closed('another entry');
  // The entry of the view already shown draws nothing new and closes the panel as well.
  await open('click', 'services');
  await page.click('nav.side a[href="#/services"]');
  await closed('the same entry');
  await open('click', 'services');
  await page.click('#logout');
  await page.locator('.login form').waitFor();
  assert.deepEqual(realProblems(problems), []);
});

test('wider than the phone there is no menu button, and the panel opened on a phone does not outlive a wider window', async () => {
  const { page } = await suite.view('services', 'Dienste', { viewport: { width: 390, height: 844 } });
  await page.click('header.top .menu');
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.equal(await page.locator('header.top').isVisible(), false);
  assert.ok(await page.locator('nav.side').isVisible());
  assert.equal(await page.locator('main#main').evaluate((m) => m.inert), false, 'the main area is usable');
  assert.equal(await page.locator('header.top .menu').getAttribute('aria-expanded'), 'false');
});

test('the skip link comes first, shows itself when focused and moves the focus to the content, not the route', async () => {
  for (const width of [1280, 390]) {
    const { page } = await suite.view('services', 'Dienste', { viewport: { width, height: 800 } });
    await page.keyboard.press('Tab');
    const skip = page.locator('a.skip');
    assert.equal(await focused(page), 'a.skip #main');
    assert.equal(await skip.innerText(), 'Zum Inhalt springen');
    const box = await skip.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= width, `in view while focused (${box.x})`);
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'main');
    assert.equal(await page.evaluate(() => location.hash), '#/services');
    await page.keyboard.press('Tab');
    assert.ok(await page.evaluate(() => document.querySelector('main').contains(document.activeElement)), 'the next Tab stays in the content');
  }
});
