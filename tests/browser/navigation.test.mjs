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
