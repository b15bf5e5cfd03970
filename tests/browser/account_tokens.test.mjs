// The account's card "API-Zugänge" against the real panel: the empty list, a refused and a
// successful creation with the token shown once (copy button, gone from the page once the
// dialog closes) and working as a bearer token, and revoking after a question.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setupSuite } from './lib/suite.mjs';
import { PASSWORD, realProblems } from './lib/browser.mjs';

const suite = setupSuite();
const shared = { token: null };

// GET /api/me with only the token, as a script would send it: from a context without a session.
async function withToken(token) {
  const { context } = await suite.page();
  const res = await context.request.fetch(suite.url('/api/me'), { headers: { Authorization: `Bearer ${token}` } });
  return res.status();
}

test('creating: the password is asked, the token is shown once with a copy button and works', async () => {
  const { page, problems } = await suite.view('account', 'Konto');
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: suite.panel.url });
  const card = page.locator('#tokens');
  assert.equal(await card.locator('.ch h3').innerText(), 'API-Zugänge');
  await card.locator('#toklist', { hasText: 'Noch keine API-Zugänge.' }).waitFor();
  const form = card.locator('#tokform');
  assert.equal(await form.locator('input[name=code]').count(), 0); // two-factor is off

  await form.locator('input[name=name]').fill('deploy ci');
  await form.locator('select[name=scope]').selectOption('write');
  await form.locator('input[name=days]').fill('30');
  await form.locator('input[name=password]').fill('nicht-das-passwort');
  await form.locator('button[type=submit]').click();
  await form.locator('.err', { hasText: 'aktuelles Passwort ist falsch' }).waitFor();

  const sent = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/account/tokens')) sent.push(r.postDataJSON()); });
  await form.locator('input[name=password]').fill(PASSWORD);
  await form.locator('button[type=submit]').click();
  const dlg = page.locator('#modal[open]');
  await dlg.waitFor();
  assert.deepEqual(sent, [{ name: 'deploy ci', scope: 'write', password: PASSWORD, expires_days: 30 }]);
  assert.equal(await dlg.locator('.mh h2').innerText(), 'API-Zugang angelegt');
  const [name, token] = await dlg.locator('.field code').allInnerTexts();
  assert.equal(name, 'deploy ci');
  assert.match(token, /^zt_[A-Za-z0-9_-]{43}$/);
  await dlg.locator('[data-copy]').click();
  await page.locator('#toasts .toast', { hasText: 'Token kopiert' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);
  await dlg.locator('[data-close]').click();
  assert.ok(!(await page.content()).includes(token), 'the token stays in the page');

  const row = card.locator('#toklist tbody tr');
  assert.equal(await row.count(), 1);
  assert.deepEqual((await row.locator('td').allInnerTexts()).slice(0, 2), ['deploy ci', 'lesen und ändern']);
  assert.equal(await withToken(token), 200);
  shared.token = token;
  assert.deepEqual(realProblems(problems), []);
});

test('revoking asks first: cancelling keeps the token, confirming revokes it at once', async () => {
  const { page } = await suite.view('account', 'Konto');
  const deletes = [];
  page.on('request', (r) => { if (r.method() === 'DELETE') deletes.push(r.url()); });
  const row = page.locator('#toklist tbody tr');
  await row.locator('[data-act=revoke]').click();
  const dlg = page.locator('#modal[open]');
  assert.equal(await dlg.locator('.mh h2').innerText(), 'API-Zugang widerrufen');
  assert.match(await dlg.locator('.mb').innerText(), /deploy ci/);
  await dlg.locator('[data-close]').click();
  await page.waitForTimeout(100);
  assert.deepEqual(deletes, []);

  await row.locator('[data-act=revoke]').click();
  await dlg.locator('[data-ok]').click();
  await page.locator('#toasts .toast', { hasText: 'API-Zugang deploy ci widerrufen' }).waitFor();
  await page.locator('#toklist', { hasText: 'Noch keine API-Zugänge.' }).waitFor();
  assert.equal(deletes.length, 1);
  assert.equal(await withToken(shared.token), 401);
});
