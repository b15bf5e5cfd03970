// The account view against the real panel: password change and its refusals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setupSuite } from './lib/suite.mjs';
import { PASSWORD, USER, loginByApi, realProblems } from './lib/browser.mjs';

const suite = setupSuite();

async function accountView() {
  const p = await suite.view('account', 'Konto');
  const requests = [];
  p.page.on('request', (r) => { if (r.url().endsWith('/api/account/password')) requests.push(r.postDataJSON()); });
  return { ...p, requests, form: p.page.locator('#pwform') };
}

async function fill(form, old, fresh, repeat) {
  await form.locator('input[name=old]').fill(old);
  await form.locator('input[name=new]').fill(fresh);
  await form.locator('input[name=repeat]').fill(repeat);
  await form.locator('button[type=submit]').click();
}

test('the view shows the user and the three fields', async () => {
  const { page, form, problems } = await accountView();
  assert.equal(await page.locator('main .head .muted').innerText(), 'Angemeldet als admin');
  assert.equal(await page.locator('main .card .ch h2').innerText(), 'Passwort ändern');
  assert.deepEqual(await form.locator('label.field > span').allInnerTexts(),
    ['Aktuelles Passwort', 'Neues Passwort (mind. 10 Zeichen)', 'Neues Passwort wiederholen']);
  assert.deepEqual(await form.locator('input').evaluateAll((els) => els.map((e) => `${e.type} ${e.autocomplete}`)),
    ['password current-password', 'password new-password', 'password new-password']);
  assert.equal(await form.locator('button.pri').innerText(), 'Speichern');
  assert.deepEqual(realProblems(problems), []);
});

test('differing new passwords never reach the server', async () => {
  const { page, form, requests } = await accountView();
  await fill(form, PASSWORD, 'ganz-neu-123456', 'ganz-neu-1234567');
  await form.locator('.err', { hasText: 'Die Passwörter stimmen nicht überein' }).waitFor();
  await page.waitForTimeout(300);
  assert.deepEqual(requests, []);
});

test('a wrong current password shows the server message', async () => {
  const { form, requests } = await accountView();
  await fill(form, 'nicht-das-alte', 'ganz-neu-123456', 'ganz-neu-123456');
  await form.locator('.err', { hasText: 'aktuelles Passwort ist falsch' }).waitFor();
  assert.deepEqual(requests, [{ old: 'nicht-das-alte', new: 'ganz-neu-123456' }]);
  assert.equal(await form.locator('input[name=old]').inputValue(), 'nicht-das-alte');
});

test('a change shows the toast, empties the form, and the new password logs in', async () => {
  const { page, form } = await accountView();
  await fill(form, 'x', 'abcdefghijk', 'abcdefghijz');
  await form.locator('.err', { hasText: 'Die Passwörter' }).waitFor();
  const fresh = 'ganz-neu-123456';
  await fill(form, PASSWORD, fresh, fresh);
  await page.locator('#toasts .toast', { hasText: 'Passwort geändert' }).waitFor();
  assert.equal(await form.locator('.err').innerText(), '');
  for (const name of ['old', 'new', 'repeat']) assert.equal(await form.locator(`input[name=${name}]`).inputValue(), '');
  const other = await suite.page();
  await loginByApi(other.context, suite.panel.url, USER, fresh);
  await assert.rejects(loginByApi(other.context, suite.panel.url, USER, PASSWORD));
  // Back to the old password for the other files' logins. The first toast may or may not have
  // expired by now, so wait until it has before looking for the second.
  const toast = page.locator('#toasts .toast', { hasText: 'Passwort geändert' });
  await toast.first().waitFor({ state: 'detached' });
  await fill(form, fresh, PASSWORD, PASSWORD);
  await toast.first().waitFor();
});

// Last in the file: it leaves the browser's address locked out.
test('wrong current passwords count as failed logins: the form then shows the wait', async () => {
  const { form, requests } = await accountView();
  for (let i = 1; i <= 5; i++) {
    await form.locator('.err').evaluate((e) => { e.textContent = ''; });
    await fill(form, `falsch-${i}`, 'ganz-neu-123456', 'ganz-neu-123456');
    await form.locator('.err', { hasText: 'aktuelles Passwort ist falsch' }).waitFor();
  }
  await fill(form, PASSWORD, 'ganz-neu-123456', 'ganz-neu-123456');
  const shown = await form.locator('.err', { hasText: 'Zu viele Fehlversuche' }).innerText();
  assert.match(shown, /^Zu viele Fehlversuche – bitte in (2m0s|1m5[0-9]s) erneut versuchen$/);
  assert.equal(requests.length, 6);
  await assert.rejects(loginByApi((await suite.page()).context, suite.panel.url));
});
