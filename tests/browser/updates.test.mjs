// The updates view against the real panel and test-mode agent: package report jobs, upload of
// packages signed by zorna-pack, the install confirmation and the wait for the restarted panel.
// The panel does not really restart here, so the test answers /api/health itself.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { setupSuite, patchJson, pauseClock, until } from './lib/suite.mjs';
import { realProblems } from './lib/browser.mjs';
import { makePackage, packagingReady } from './lib/packages.mjs';

const suite = setupSuite();

const longWait = 'Das dauert ungewöhnlich lange. Prüfe das Update-Protokoll oder lade die Seite neu – ' +
  'bei einem Fehler wurde die alte Version wiederhergestellt.';

const packages = {};
before(async () => {
  packagingReady();
  packages.next = await makePackage({ name: 'update-1.zip', version: '0.2.0', level: 1, requires: 0, notes: 'Neu: schnellere Tabellen\n<b>fett</b>' });
  packages.old = await makePackage({ name: 'full-0.zip', type: 'full', version: '0.0.9', level: 0 });
  packages.skip = await makePackage({ name: 'update-2.zip', version: '0.3.0', level: 2, requires: 1 });
  packages.full = await makePackage({ name: 'full-5.zip', type: 'full', version: '0.5.0', level: 5, requires: 3 });
});

async function updatesView(options) {
  const p = await suite.view('updates', 'Updates', options);
  await p.page.locator('#upd .card, #upd .note.bad').first().waitFor();
  return p;
}

async function upload(page, path) {
  await page.setInputFiles('#upform input[name=file]', path);
  const answer = page.waitForResponse('**/api/updates/upload');
  await page.click('#upform button[type=submit]');
  await answer;
  await page.locator('#ures .note').waitFor();
  return page.locator('#ures');
}

test('the panel card proposes the next package and shows the update log on opening', async () => {
  const { page, problems } = await updatesView();
  assert.equal(await page.locator('main .head .muted').innerText(), 'Panel-Updates als Datei einspielen und Systempakete aktualisieren');
  const card = page.locator('#upd .card').first();
  assert.equal(await card.locator('.small.muted').first().innerText(), 'PANEL');
  assert.equal(await card.locator('h2').innerText(), 'Zorna 0.1.0 · Stand 0');
  assert.equal(await card.locator('p .mono').innerText(), 'update-1.zip');
  assert.equal(await card.locator('label.field > span').innerText(), 'Update-Datei (.zip)');
  assert.equal(await card.locator('input[type=file]').getAttribute('accept'), '.zip');
  assert.equal(await card.locator('#upform button').innerText(), 'Hochladen & prüfen');
  assert.equal(await page.locator('#ures').innerHTML(), '');
  const details = page.locator('#ulog');
  assert.equal(await details.locator('summary').innerText(), 'Update-Protokoll anzeigen');
  const logRequest = page.waitForResponse('**/api/updates/log');
  await details.locator('summary').click();
  const answer = await (await logRequest).json();
  const expected = answer?.log || 'Noch keine Panel-Updates eingespielt.';
  await details.locator('pre.log', { hasText: expected.trim().split('\n')[0] }).waitFor();
  assert.equal((await details.locator('pre.log').innerText()).trim(), expected.trim());
  assert.deepEqual(realProblems(problems), []);
});

test('the proposed file name follows the installed level', async () => {
  for (const [level, name] of [['0', 'update-1.zip'], ['9', 'update-10.zip'], ['41', 'update-42.zip']]) {
    const { page } = await updatesView({ prepare: (p) => patchJson(p, '**/api/updates', (u) => { u.level = level; }) });
    assert.equal(await page.locator('#upd .card p .mono').innerText(), name, level);
  }
});

test('the package check runs as a job, then the view lists the packages and allows the upgrade', async () => {
  const { page, problems } = await updatesView();
  const card = page.locator('#upd .card').nth(1);
  assert.equal(await card.locator('.ch h2').innerText(), 'Systempakete (apt)');
  const before = await suite.api('GET', '/api/updates');
  if (!before.body.apt) {
    assert.equal(await card.locator('.ch .small.muted').innerText(), 'noch nicht geprüft');
    assert.equal(await card.locator('.empty').innerText(), 'Klicke auf „Jetzt prüfen“.');
    assert.equal(await card.locator('#aptup').isDisabled(), true);
  }
  await card.locator('#aptcheck').click();
  const dlg = page.locator('#modal[open]');
  assert.equal(await dlg.locator('.mh h2').innerText(), 'Paketquellen prüfen');
  await dlg.locator('.mh .b', { hasText: 'erfolgreich' }).waitFor({ timeout: 20000 });
  assert.match(await dlg.locator('pre.log').innerText(), /apt-get/);
  // The view reloads behind the dialog 3.5 s after the end.
  await page.locator('#upd .card tbody tr').first().waitFor({ timeout: 15000 });
  const reloaded = page.locator('#upd .card').nth(1);
  assert.deepEqual(await reloaded.locator('thead th').allInnerTexts(), ['Paket', 'Installiert', 'Neu', 'Typ']);
  const rows = await reloaded.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent).join('|')));
  assert.deepEqual(rows, ['openssl|3.0.15-1|3.0.16-1|Sicherheit', 'nginx|1.22.1-9|1.22.1-9+deb12u1|Update']);
  assert.equal(await reloaded.locator('tbody tr').first().locator('.b').getAttribute('class'), 'b bad');
  assert.equal(await reloaded.locator('tbody tr').nth(1).locator('.b').getAttribute('class'), 'b');
  assert.equal(await reloaded.locator('tbody td.mono.muted').first().innerText(), '3.0.15-1');
  assert.match(await reloaded.locator('.ch .small.muted').innerText(), /^zuletzt geprüft \d{1,2}\.\d{1,2}\.\d{4} \d{2}:\d{2}$/);
  assert.equal(await reloaded.locator('#aptup').isEnabled(), true);

  await page.locator('#modal .mf button', { hasText: 'Schließen' }).click();
  await reloaded.locator('#aptup').click();
  assert.equal(await dlg.locator('.mh h2').innerText(), 'Systempakete aktualisieren');
  assert.equal(await dlg.locator('.mb p').innerText(), 'Alle verfügbaren Paket-Updates werden installiert. Dienste können dabei kurz neu starten.');
  assert.equal(await dlg.locator('.mf button.pri').innerText(), 'Aktualisieren');
  await dlg.locator('.mf button.pri').click();
  await page.locator('#modal[open] .mh h2', { hasText: 'Systempakete aktualisieren' }).waitFor();
  await page.locator('#modal[open] .mh .b', { hasText: 'erfolgreich' }).waitFor({ timeout: 20000 });
  assert.match(await page.locator('#modal pre.log').innerText(), /upgrade/);
  assert.deepEqual(realProblems(problems), []);
});

test('closing the job dialog before the reload is due cancels the reload', async () => {
  const { page } = await updatesView({
    prepare: (p) => p.route('**/api/jobs/*', (r) => r.fulfill({ json: { id: 'j', status: 'done', log: 'Fertig.' } })),
  });
  let reloads = 0;
  page.on('request', (r) => { if (r.url().endsWith('/api/updates')) reloads++; });
  await page.click('#aptcheck');
  await page.locator('#modal[open] .mh .b', { hasText: 'erfolgreich' }).waitFor();
  await page.keyboard.press('Escape');
  await page.waitForTimeout(4500);
  assert.equal(reloads, 0);
});

test('package report variants: reboot note and nothing to do', async () => {
  const table = [
    [{ packages: [], reboot_required: true, checked: '2026-05-04T03:02:01+02:00' }, 'Alles aktuell.', true, '4.5.2026 03:02'],
    [{ packages: [{ name: 'a', from: '1', to: '2', security: false }], reboot_required: false, checked: '2026-05-04T03:02:01+02:00' }, null, false, '4.5.2026 03:02'],
  ];
  for (const [apt, empty, reboot, checked] of table) {
    const { page } = await updatesView({ prepare: (p) => patchJson(p, '**/api/updates', (u) => { u.apt = apt; }) });
    const card = page.locator('#upd .card').nth(1);
    assert.equal(await card.locator('.ch .small.muted').innerText(), `zuletzt geprüft ${checked}`);
    assert.equal(await card.locator('.note').count(), reboot ? 1 : 0);
    if (reboot) assert.equal(await card.locator('.note').innerText(), 'Ein Neustart des Servers ist erforderlich, um alle Updates zu aktivieren.');
    if (empty) assert.equal(await card.locator('.empty').innerText(), empty);
    assert.equal(await card.locator('#aptup').isDisabled(), apt.packages.length === 0);
  }
});

test('uploads: a signed next package is offered for installation, refused ones are not', async () => {
  const table = [
    [packages.next, 'note info', 'zorna 0.2.0 · Stand 1 · Update · Signatur gültig', true],
    [packages.full, 'note info', 'zorna 0.5.0 · Stand 5 · Vollpaket · Signatur gültig', true],
    [packages.old, 'note bad', 'zorna 0.0.9 · Stand 0 · Vollpaket · Signatur gültig\nStand 0 (Version 0.0.9) ist bereits installiert', false],
    [packages.skip, 'note bad', 'zorna 0.3.0 · Stand 2 · Update · Signatur gültig\ndieses Update braucht Stand 1, installiert ist Stand 0 – bitte update-1 zuerst einspielen', false],
  ];
  const { page, problems } = await updatesView();
  for (const [path, cls, text, installable] of table) {
    const result = await upload(page, path);
    const note = result.locator('.note');
    assert.equal(await note.getAttribute('class'), cls, path);
    assert.equal(await note.innerText(), text, path);
    assert.equal(await result.locator('#install').count(), installable ? 1 : 0, path);
    assert.equal(await page.locator('#upform button[type=submit]').isEnabled(), true);
  }
  await upload(page, packages.next);
  assert.equal(await page.locator('#ures .note strong').innerText(), 'zorna 0.2.0');
  assert.equal(await page.locator('#ures pre.log').innerText(), 'Neu: schnellere Tabellen\n<b>fett</b>');
  assert.equal(await page.locator('#ures #install').innerText(), 'Jetzt installieren');
  assert.deepEqual(realProblems(problems), []);
});

test('an upload the server refuses shows its message; the chosen file stays for a retry', async () => {
  const { page } = await updatesView();
  const bogus = join(dirname(packages.next), 'kaputt.zip');
  writeFileSync(bogus, 'kein zip');
  const result = await upload(page, bogus);
  assert.equal(await result.locator('.note').getAttribute('class'), 'note bad');
  assert.equal(await result.locator('.note').innerText(), 'keine gültige ZIP-Datei');
  assert.equal(await result.locator('#install').count(), 0);

  // A failure on the way (here a proxy's 413 without JSON), then the same file again.
  await page.route('**/api/updates/upload', (r) => r.fulfill({ status: 413, body: '<html>zu groß</html>' }), { times: 1 });
  await upload(page, packages.next);
  assert.equal(await page.locator('#ures .note.bad').innerText(), 'Fehler 413');
  assert.equal(await page.locator('#upform input[name=file]').evaluate((i) => i.files[0]?.name), 'update-1.zip');
  await page.click('#upform button[type=submit]');
  await page.locator('#ures .note.info').waitFor();
});

async function uploadAndConfirm(page) {
  await upload(page, packages.next);
  await page.click('#ures #install');
  const dlg = page.locator('#modal[open]');
  assert.equal(await dlg.locator('.mh h2').innerText(), 'Update installieren');
  assert.equal(await dlg.locator('.mb p').innerText(),
    'Zorna wird auf 0.2.0 (Stand 1) aktualisiert. Das Panel ist dabei etwa eine Minute nicht erreichbar.');
  assert.equal(await dlg.locator('.mb p strong').innerText(), '0.2.0');
  assert.deepEqual(await dlg.locator('.mf button').allInnerTexts(), ['Abbrechen', 'Installieren']);
  return dlg;
}

// Answers /api/health with the old level `oldPolls` times, then with `level`.
async function answerHealth(page, { oldPolls, level }) {
  const seen = { count: 0 };
  await page.route('**/api/health', (route) => {
    seen.count++;
    const json = seen.count > oldPolls ? { level, ok: true, version: '0.2.0' } : { level: '0', ok: true, version: '0.1.0' };
    route.fulfill({ json, headers: { 'Cache-Control': 'no-store' } });
  });
  return seen;
}

test('cancelling the install confirmation sends nothing', async () => {
  const { page } = await updatesView();
  const installs = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/updates/install')) installs.push(r); });
  const dlg = await uploadAndConfirm(page);
  await dlg.locator('.mf button', { hasText: 'Abbrechen' }).click();
  assert.equal(await page.locator('#modal').evaluate((m) => m.open), false);
  await page.waitForTimeout(300);
  assert.equal(installs.length, 0);
});

test('after the install the page reloads once the panel reports the new level, as number or text', async () => {
  for (const level of [1, '1']) {
    const { page } = await updatesView({ prepare: (p) => p.clock.install() });
    const seen = await answerHealth(page, { oldPolls: 2, level });
    const dlg = await uploadAndConfirm(page);
    const install = page.waitForResponse('**/api/updates/install');
    await dlg.locator('.mf button', { hasText: 'Installieren' }).click();
    assert.equal((await install).status(), 202);
    const wait = page.locator('#modal[open]');
    await wait.locator('.mh h2', { hasText: 'Update läuft …' }).waitFor();
    await pauseClock(page);
    assert.equal(await wait.locator('.mb p').innerText(), 'Das Panel startet neu. Diese Seite lädt automatisch neu, sobald es wieder erreichbar ist.');
    assert.deepEqual(await wait.locator('button').allInnerTexts(), ['Schließen']);
    await page.evaluate(() => { window.beforeReload = true; });
    for (let k = 1; k <= 2; k++) {
      await page.clock.runFor(3000);
      await until(() => seen.count >= k, `health poll ${k}`);
    }
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.beforeReload), true, 'no reload while the old level answers');
    const reloaded = page.waitForEvent('load');
    await page.clock.runFor(3000);
    await reloaded;
    assert.equal(await page.evaluate(() => window.beforeReload), undefined, `reloaded for level ${JSON.stringify(level)}`);
    assert.equal(seen.count, 3);
  }
});

test('the wait gives up after 180 seconds with the long-wait text; Escape stops it earlier', async () => {
  const { page } = await updatesView({ prepare: (p) => p.clock.install() });
  const seen = await answerHealth(page, { oldPolls: Infinity, level: '1' });
  const dlg = await uploadAndConfirm(page);
  await dlg.locator('.mf button', { hasText: 'Installieren' }).click();
  const wait = page.locator('#modal[open] .mb p');
  await wait.filter({ hasText: 'Das Panel startet neu.' }).waitFor();
  await pauseClock(page);
  await page.clock.runFor(177000);
  assert.match(await wait.innerText(), /^Das Panel startet neu\./);
  await page.clock.runFor(6000);
  await wait.filter({ hasText: 'ungewöhnlich lange' }).waitFor();
  assert.equal(await wait.innerText(), longWait);
  await page.waitForTimeout(300);
  const polls = seen.count;
  await page.clock.runFor(30000);
  await page.waitForTimeout(200);
  assert.equal(seen.count, polls, 'no polls after giving up');
  // Its link opens the update log in the view behind.
  const link = page.locator('#modal[open] .mb a', { hasText: 'Update-Protokoll öffnen' });
  const logAnswer = page.waitForResponse('**/api/updates/log');
  await link.click();
  await logAnswer;
  assert.equal(await page.locator('#modal').evaluate((m) => m.open), false);
  assert.equal(await page.locator('#ulog').evaluate((d) => d.open), true);
  await page.locator('#ulog pre.log', { hasNotText: /^…$/ }).waitFor();

  // A second run, closed with Escape: polling stops, the page stays.
  const again = await uploadAndConfirm(page);
  await again.locator('.mf button', { hasText: 'Installieren' }).click();
  await wait.filter({ hasText: 'Das Panel startet neu.' }).waitFor();
  await page.clock.runFor(3000);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#modal').evaluate((m) => m.open), false);
  const afterClose = seen.count;
  await page.clock.runFor(30000);
  await page.waitForTimeout(200);
  assert.equal(seen.count, afterClose);
});

test('a refused installation start shows a bad toast and no wait dialog', async () => {
  const { page } = await updatesView();
  await page.route('**/api/updates/install', (r) => r.fulfill({ status: 502, json: { error: 'Agent nicht erreichbar' } }));
  const dlg = await uploadAndConfirm(page);
  await dlg.locator('.mf button', { hasText: 'Installieren' }).click();
  await page.locator('#toasts .toast.bad', { hasText: 'Agent nicht erreichbar' }).waitFor();
  assert.equal(await page.locator('#modal').evaluate((m) => m.open), false);
});
