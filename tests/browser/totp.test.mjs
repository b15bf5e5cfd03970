// Two-factor login in the browser against the real panel: set-up from the shown QR code and
// secret, the recovery codes and their download, the login asking for the code, switching off.
// Codes are made here from the secret the page shows, as an authenticator app would.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { setupSuite } from './lib/suite.mjs';
import { PASSWORD, USER, artifact, loginByApi, openView, realProblems } from './lib/browser.mjs';
import { totp, stepNow, freshStep } from '../e2e/lib/totp.mjs';

const suite = setupSuite();
const WRONG_CODE = 'Bestätigungscode falsch oder bereits verwendet';
const EITHER = 'Passwort oder Bestätigungscode falsch';

// What the tests learn along the way, in file order.
const shared = { secret: null, recovery: [] };

const storedUser = () => JSON.parse(readFileSync(suite.panel.storePath, 'utf8')).users.find((u) => u.name === USER);

// A code the server takes now: after the last step it accepted and within one step of the clock.
async function nextCode() {
  for (;;) {
    await freshStep(4);
    const target = Math.max(stepNow(), storedUser().totp_step + 1);
    if (target <= stepNow() + 1) return totp(shared.secret, target);
    await new Promise((r) => setTimeout(r, 30000 - (Date.now() % 30000) + 200));
  }
}

// An account view with a session opened by a recovery code.
async function accountWithCode() {
  const p = await suite.page();
  const res = await p.context.request.post(suite.url('/api/login'), {
    headers: { 'X-Requested-With': 'panel' },
    data: { user: USER, password: PASSWORD, code: shared.recovery.pop() },
  });
  assert.equal(res.status(), 200, await res.text());
  await openView(p.page, suite.panel.url, 'account', 'Konto');
  return p;
}

test('set-up: the password first, QR code and secret, a code from the app switches it on, recovery codes once with download', async () => {
  const { page, problems } = await suite.view('account', 'Konto');
  const setups = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/account/totp/setup')) setups.push(r.postDataJSON()); });
  const card = page.locator('#tfa');
  assert.equal(await card.locator('.ch h3').innerText(), 'Zwei-Faktor-Anmeldung');
  await card.locator('.ch .b', { hasText: 'ausgeschaltet' }).waitFor();
  await card.locator('button', { hasText: 'Einrichten' }).click();

  // "Einrichten" asks for the current password before anything is sent.
  const pw = card.locator('#tfapwform');
  await pw.waitFor();
  assert.deepEqual(await pw.locator('label.field > span').allInnerTexts(), ['Aktuelles Passwort']);
  assert.equal(await pw.locator('input').evaluate((e) => `${e.type} ${e.autocomplete}`), 'password current-password');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'password');
  assert.deepEqual(setups, []);
  await pw.locator('input[name=password]').fill('nicht-das-passwort');
  await pw.locator('button[type=submit]').click();
  await pw.locator('.err', { hasText: EITHER }).waitFor();
  assert.equal(await card.locator('img.qr').count(), 0);
  await pw.locator('input[name=password]').fill(PASSWORD);
  await pw.locator('button[type=submit]').click();

  const qr = card.locator('img.qr');
  await qr.waitFor();
  assert.ok(await qr.isVisible());
  // The SVG decoded into a picture of the size the style sheet gives it.
  assert.ok(await qr.evaluate((img) => img.complete && img.naturalWidth > 0), 'the QR code is drawn');
  const box = await qr.boundingBox();
  assert.ok(box.width >= 150 && box.height >= 150, JSON.stringify(box));
  const shown = await card.locator('.secret').innerText();
  assert.match(shown, /^([A-Z2-7]{4} ){7}[A-Z2-7]{4}$/, 'the secret in groups of four');
  shared.secret = shown.replaceAll(' ', '');
  await page.screenshot({ path: artifact('totp-setup.png'), fullPage: true });

  const form = card.locator('#tfaform');
  await form.locator('input[name=code]').fill(totp(shared.secret) === '000000' ? '000001' : '000000');
  await form.locator('button[type=submit]').click();
  await form.locator('.err', { hasText: 'Bestätigungscode falsch' }).waitFor();

  await freshStep(4);
  await form.locator('input[name=code]').fill(totp(shared.secret));
  await form.locator('button[type=submit]').click();
  await page.locator('#toasts .toast', { hasText: 'Zwei-Faktor-Anmeldung eingeschaltet' }).waitFor();
  const codes = await card.locator('.codes li').allInnerTexts();
  assert.equal(codes.length, 10);
  for (const c of codes) assert.match(c, /^[a-z2-7]{5}-[a-z2-7]{5}$/);
  assert.equal(await card.locator('.ch .b').innerText(), 'eingeschaltet');

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    card.locator('button', { hasText: 'Als Textdatei herunterladen' }).click(),
  ]);
  assert.equal(download.suggestedFilename(), 'wiederherstellungscodes.txt');
  const text = readFileSync(await download.path(), 'utf8');
  assert.ok(text.startsWith('Zorna – Wiederherstellungscodes für admin\n\n'), text);
  assert.deepEqual(codes.filter((c) => text.split('\n').includes(c)), codes, 'every code, one a line');
  shared.recovery = codes;
  await page.screenshot({ path: artifact('totp-recovery-codes.png'), fullPage: true });

  // Shown once: after "Fertig", and on a new visit, only the state remains.
  await card.locator('button', { hasText: 'Fertig' }).click();
  await card.locator('button', { hasText: 'Ausschalten' }).waitFor();
  assert.equal(await card.locator('.codes').count(), 0);
  assert.deepEqual(setups, [{ password: 'nicht-das-passwort' }, { password: PASSWORD }]);
  assert.deepEqual(realProblems(problems), []);
});

test('the login asks for the code after the right password, before any session exists', async () => {
  assert.ok(shared.secret, 'needs the set-up');
  const { page, context, problems } = await suite.page();
  await page.goto(suite.url('/'));
  const form = page.locator('.login form.card');
  await form.locator('input[name=password]').fill(PASSWORD);
  await form.locator('button[type=submit]').click();
  await form.locator('label.field > span', { hasText: 'Bestätigungscode' }).waitFor();
  assert.deepEqual(await form.locator('label.field > span').allInnerTexts(), ['Bestätigungscode']);
  assert.equal(await page.evaluate(() => document.activeElement.name), 'code');
  assert.equal(await form.locator('.err').innerText(), '');
  assert.equal((await context.request.get(suite.url('/api/me'))).status(), 401, 'no session yet');

  await form.locator('input[name=code]').fill('999999' === totp(shared.secret) ? '999998' : '999999');
  await form.locator('button[type=submit]').click();
  await form.locator('.err', { hasText: WRONG_CODE }).waitFor();
  assert.equal(await form.locator('label.field > span').innerText(), 'Bestätigungscode', 'still the code step');

  await form.locator('input[name=code]').fill(await nextCode());
  await form.locator('button[type=submit]').click();
  await page.locator('main#main .head h1', { hasText: 'Dashboard' }).waitFor();
  assert.match(await page.locator('.side .foot').innerText(), /angemeldet: admin/);

  // A recovery code in place of the six digits, in another browser.
  const other = await suite.page();
  await other.page.goto(suite.url('/'));
  await other.page.fill('input[name=password]', PASSWORD);
  await other.page.click('button[type=submit]');
  await other.page.locator('input[name=code]').fill(shared.recovery.pop());
  await other.page.click('button[type=submit]');
  await other.page.locator('main#main .head h1', { hasText: 'Dashboard' }).waitFor();
  assert.deepEqual(realProblems(problems), []);
});

test('switching off asks for the password and a current code', async () => {
  assert.ok(shared.secret, 'needs the set-up');
  const { page, problems } = await accountWithCode();
  const card = page.locator('#tfa');
  await card.locator('.ch .b', { hasText: 'eingeschaltet' }).waitFor();
  await card.locator('button', { hasText: 'Ausschalten' }).click();
  const form = card.locator('#tfaoffform');
  assert.deepEqual(await form.locator('label.field > span').allInnerTexts(), ['Passwort', 'Bestätigungscode']);

  await form.locator('input[name=password]').fill('nicht-das-passwort');
  await form.locator('input[name=code]').fill(await nextCode());
  await form.locator('button[type=submit]').click();
  await form.locator('.err', { hasText: EITHER }).waitFor();

  // The same words for a wrong code, after the line was emptied: a stale text cannot pass.
  await form.locator('.err').evaluate((e) => { e.textContent = ''; });
  await form.locator('input[name=password]').fill(PASSWORD);
  await form.locator('input[name=code]').fill('abcde-abcde');
  await form.locator('button[type=submit]').click();
  await form.locator('.err', { hasText: EITHER }).waitFor();

  await form.locator('input[name=code]').fill(await nextCode());
  await form.locator('button[type=submit]').click();
  await page.locator('#toasts .toast', { hasText: 'Zwei-Faktor-Anmeldung ausgeschaltet' }).waitFor();
  await card.locator('.ch .b', { hasText: 'ausgeschaltet' }).waitFor();
  await card.locator('button', { hasText: 'Einrichten' }).waitFor();

  // The password alone logs in again.
  const fresh = await suite.page();
  await loginByApi(fresh.context, suite.panel.url);
  assert.deepEqual(realProblems(problems), []);
});
