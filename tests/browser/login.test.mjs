// Login form, logout, the 401 path back to the form, and start-up without a server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setupSuite } from './lib/suite.mjs';
import { PASSWORD, USER, realProblems } from './lib/browser.mjs';

const suite = setupSuite();

async function loginForm(prepare) {
  const p = await suite.page();
  if (prepare) await prepare(p.page);
  await p.page.goto(suite.url('/'));
  await p.page.locator('.login form.card').waitFor();
  return p;
}

test('the login form shows the product, its fields in order and the version line', async () => {
  const { page, problems } = await loginForm();
  assert.equal(await page.title(), 'Zorna – Anmelden');
  const form = page.locator('.login form.card');
  assert.equal(await form.locator('.brand').innerText(), 'Zorna');
  assert.deepEqual(await form.locator('label.field > span').allInnerTexts(), ['Benutzer', 'Passwort']);
  const user = form.locator('input[name=user]');
  assert.equal(await user.inputValue(), 'admin');
  assert.equal(await user.getAttribute('autocomplete'), 'username');
  assert.equal(await form.locator('input[name=password]').getAttribute('type'), 'password');
  assert.equal(await form.locator('input[name=password]').getAttribute('autocomplete'), 'current-password');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'password');
  assert.equal(await form.locator('button.pri').innerText(), 'Anmelden');
  assert.equal(await form.locator('.small.muted').innerText(), 'Version 0.1.0 · Stand 0');
  assert.equal(await page.locator('#app').getAttribute('class'), '');
  assert.deepEqual(realProblems(problems), []);
});

test('a wrong password shows the server message and keeps the form', async () => {
  const { page } = await loginForm();
  await page.fill('input[name=password]', 'falsch-falsch');
  await page.click('button[type=submit]');
  await page.locator('.login .err', { hasText: 'Benutzername oder Passwort falsch' }).waitFor();
  assert.equal(await page.inputValue('input[name=password]'), 'falsch-falsch');
  assert.equal(await page.inputValue('input[name=user]'), 'admin');
  assert.equal(await page.locator('.shell').count(), 0);
});

test('the right password lands on the dashboard', async () => {
  const { page, problems } = await loginForm();
  await page.fill('input[name=user]', USER);
  await page.fill('input[name=password]', PASSWORD);
  await page.click('button[type=submit]');
  await page.locator('main#main .head h1', { hasText: 'Dashboard' }).waitFor();
  assert.equal(new URL(page.url()).hash, '#/dashboard');
  assert.equal(await page.title(), 'Zorna – Dashboard');
  assert.match(await page.locator('.side .foot').innerText(), /angemeldet: admin/);
  assert.deepEqual(realProblems(problems), []);
});

test('a login from a deeper fragment keeps that view', async () => {
  const { page } = await loginForm();
  await page.goto(suite.url('/#/services'));
  await page.fill('input[name=password]', PASSWORD);
  await page.click('button[type=submit]');
  await page.locator('main#main .head h1', { hasText: 'Dienste' }).waitFor();
  assert.equal(new URL(page.url()).hash, '#/services');
});

test('a 401 from a later call brings the form back, closing an open dialog', async () => {
  const { page, context } = await suite.view('domains', 'Domains & Websites');
  await page.click('#adddom');
  await page.locator('#modal[open] input[name=domain]').waitFor();
  // The session ends on the server (the browser shares the cookie with this request).
  await context.request.post(suite.url('/api/logout'), { headers: { 'X-Requested-With': 'panel' } });
  await page.fill('#modal input[name=domain]', 'example.com');
  await page.click('#modal button[type=submit]');
  await page.locator('.login form.card').waitFor();
  assert.equal(await page.locator('#modal').evaluate((m) => m.open), false);
  assert.equal(await page.title(), 'Zorna – Anmelden');
});

test('Abmelden ends the session and shows the form, even when the server fails', async () => {
  for (const failing of [false, true]) {
    const { page, context } = await suite.view('account', 'Konto');
    if (failing) await page.route('**/api/logout', (r) => r.fulfill({ status: 500, body: 'kaputt' }));
    await page.click('.side .foot button', { hasText: 'Abmelden' });
    await page.locator('.login form.card').waitFor();
    const me = await context.request.get(suite.url('/api/me'));
    assert.equal(me.status(), failing ? 200 : 401, `session after logout (server failing: ${failing})`);
  }
});

test('without a server the page keeps showing its start text', async () => {
  const { page } = await suite.page();
  await page.route('**/api/**', (r) => r.abort());
  await page.goto(suite.url('/'));
  await page.waitForTimeout(500);
  assert.equal(await page.locator('#app').innerText(), 'Lade …');
  assert.equal(await page.locator('#app').getAttribute('class'), 'boot');
});

test('a failed /api/info leaves the name Panel and no version', async () => {
  const { page } = await loginForm((p) => p.route('**/api/info', (r) => r.fulfill({ status: 500, body: '' })));
  assert.equal(await page.title(), 'Panel – Anmelden');
  assert.equal(await page.locator('.login .brand').innerText(), 'Panel');
  assert.equal(await page.locator('.login .small.muted').innerText(), 'Version · Stand');
});
