// The jobs started from this browser: the indicator above the view, the list with the logs, both
// across a closed job dialog and a reload, the elapsed time in the log, and the upgrade button
// while an upgrade runs. Job starts and states are answered by the test, so it decides when a
// job ends; the page's clock moves only when the test moves it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setupSuite, patchJson, pauseClock, until } from './lib/suite.mjs';
import { realProblems } from './lib/browser.mjs';

const suite = setupSuite();

const zero = '0001-01-01T00:00:00Z';

// Answers job starts with j-1, j-2, … and every job's state from `jobs` (id -> status); `asked`
// counts the questions per job.
async function routeJobs(page, jobs, started) {
  const asked = {};
  let n = 0;
  for (const action of ['apt-check', 'apt-upgrade']) {
    await page.route(`**/api/updates/${action}`, (r) => {
      const id = `j-${++n}`;
      jobs[id] = 'running';
      r.fulfill({ status: 202, json: { job: id } });
    });
  }
  await page.route('**/api/jobs/*', (r) => {
    const id = decodeURIComponent(r.request().url().split('/').pop());
    asked[id] = (asked[id] ?? 0) + 1;
    if (!(id in jobs)) return r.fulfill({ status: 404, json: { error: 'Job nicht gefunden (Agent neu gestartet?)' } });
    const status = jobs[id];
    r.fulfill({
      json: { id, status, started: started.value, ended: status === 'running' ? zero : started.end, log: `Protokoll von ${id}` },
    });
  });
  return asked;
}

async function updatesView(jobs, started, viewport) {
  let asked;
  const p = await suite.view('updates', 'Updates', {
    viewport,
    prepare: async (page) => {
      await page.clock.install();
      await patchJson(page, '**/api/updates', (u) => {
        u.apt = { packages: [{ name: 'openssl', from: '1', to: '2', security: true }], reboot_required: false, checked: '2027-01-03T10:00:00Z' };
      });
      asked = await routeJobs(page, jobs, started);
    },
  });
  await p.page.locator('#aptcheck').waitFor();
  await pauseClock(p.page);
  return { ...p, asked };
}

function indicator(page) {
  return page.locator('main#main > .jobs-ind');
}

async function listRows(page) {
  await indicator(page).click();
  const dlg = page.getByRole('dialog', { name: 'Aufträge dieser Sitzung' });
  await dlg.waitFor();
  return dlg.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].slice(0, 4).map((c) => c.textContent)));
}

test('a job closed while it runs stays in the indicator and the list, and both survive a reload', async () => {
  const jobs = {};
  const started = { value: null, end: null };
  const { page, problems, asked } = await updatesView(jobs, started);
  assert.equal(await indicator(page).isHidden(), true, 'no indicator before any job');
  // The server started the job 65 s before the page's now.
  const now = await page.evaluate(() => Date.now());
  started.value = new Date(now - 65000).toISOString();

  await page.click('#aptcheck');
  const dlg = page.locator('#modal[open]');
  await dlg.locator('pre.log', { hasText: 'Protokoll von j-1' }).waitFor();
  assert.equal(await indicator(page).innerText(), '1 Auftrag läuft');
  assert.match(await dlg.locator('[data-elapsed]').innerText(), /^Dauer 1:0[5-9]$/);
  await page.clock.runFor(3000);
  await dlg.locator('[data-elapsed]', { hasText: /^Dauer 1:(0[89]|1\d)$/ }).waitFor();

  await dlg.locator('.mf button', { hasText: 'Schließen' }).click();
  assert.equal(await page.locator('#modal[open]').count(), 0);
  assert.equal(await indicator(page).innerText(), '1 Auftrag läuft');
  const rows = await listRows(page);
  assert.equal(rows.length, 1);
  assert.deepEqual([rows[0][0], rows[0][1]], ['Paketquellen prüfen', 'läuft …']);
  assert.match(rows[0][2], /^\d{1,2}\.\d{1,2}\.\d{4} \d{2}:\d{2}$/);
  assert.match(rows[0][3], /^0:0\d$/);
  await page.locator('#modal[open] tbody button', { hasText: 'Protokoll' }).click();
  await page.locator('#modal[open] .mh h2', { hasText: 'Paketquellen prüfen' }).waitFor();
  await page.locator('#modal[open] pre.log', { hasText: 'Protokoll von j-1' }).waitFor();
  await page.keyboard.press('Escape');

  // A second job: the count follows.
  await page.click('#aptcheck');
  await page.locator('#modal[open] pre.log', { hasText: 'Protokoll von j-2' }).waitFor();
  assert.equal(await indicator(page).innerText(), '2 Aufträge laufen');
  await page.keyboard.press('Escape');

  // After a reload the jobs are asked for once at once, and still shown.
  const before = { ...asked };
  await page.reload();
  await page.locator('#aptcheck').waitFor();
  await indicator(page).filter({ hasText: '2 Aufträge laufen' }).waitFor();
  await until(() => asked['j-1'] > before['j-1'] && asked['j-2'] > before['j-2'], 'the states asked again');
  assert.deepEqual(asked['j-1'] - before['j-1'], 1);

  // The first ends: the next question finds it done.
  started.end = new Date(now - 5000).toISOString();
  jobs['j-1'] = 'done';
  await pauseClock(page);
  await page.clock.runFor(3100);
  await indicator(page).filter({ hasText: '1 Auftrag läuft' }).waitFor();
  jobs['j-2'] = 'failed';
  await page.clock.runFor(3100);
  await indicator(page).filter({ hasText: 'Letzte Aufträge' }).waitFor();
  const after = await listRows(page);
  assert.deepEqual(after.map((r) => [r[0], r[1]]), [['Paketquellen prüfen', 'fehlgeschlagen'], ['Paketquellen prüfen', 'erfolgreich']]);
  // Nothing runs: nothing is asked any more.
  await page.keyboard.press('Escape');
  const settled = { ...asked };
  await page.clock.runFor(10000);
  await page.waitForTimeout(100);
  assert.deepEqual(asked, settled);
  assert.deepEqual(realProblems(problems), []);
});

test('the upgrade button stays off while an upgrade from this browser runs, also after a reload', async () => {
  const jobs = {};
  const started = { value: new Date().toISOString(), end: new Date().toISOString() };
  const { page } = await updatesView(jobs, started);
  const upgrade = page.locator('#aptup');
  assert.equal(await upgrade.isEnabled(), true);
  await upgrade.click();
  await page.locator('#modal[open] [data-ok]').click();
  await page.locator('#modal[open] pre.log', { hasText: 'Protokoll von j-1' }).waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await upgrade.isDisabled(), true);
  // A package check is no upgrade.
  await page.click('#aptcheck');
  await page.locator('#modal[open] pre.log', { hasText: 'Protokoll von j-2' }).waitFor();
  await page.keyboard.press('Escape');
  await page.reload();
  await page.locator('#aptup').waitFor();
  await indicator(page).filter({ hasText: '2 Aufträge laufen' }).waitFor();
  assert.equal(await upgrade.isDisabled(), true);
  jobs['j-2'] = 'done';
  await pauseClock(page);
  await page.clock.runFor(3100);
  await indicator(page).filter({ hasText: '1 Auftrag läuft' }).waitFor();
  assert.equal(await upgrade.isDisabled(), true, 'the upgrade still runs');
  jobs['j-1'] = 'done';
  await page.clock.runFor(3100);
  await indicator(page).filter({ hasText: 'Letzte Aufträge' }).waitFor();
  assert.equal(await upgrade.isEnabled(), true);
});

test('the list keeps the last 20, marks a job the agent forgot, and a new login starts without it', async () => {
  const jobs = {};
  const started = { value: new Date().toISOString(), end: null };
  const { page } = await updatesView(jobs, started);
  await page.evaluate(async () => {
    const { startJob } = await import('/js/jobs.js');
    for (let i = 1; i <= 21; i++) startJob(`x-${i}`, `Auftrag ${i}`, 'probe');
  });
  await page.keyboard.press('Escape');
  await page.clock.runFor(3100);
  await indicator(page).filter({ hasText: 'Letzte Aufträge' }).waitFor();
  const rows = await listRows(page);
  assert.equal(rows.length, 20);
  assert.equal(rows[0][0], 'Auftrag 21');
  assert.equal(rows.at(-1)[0], 'Auftrag 2');
  assert.deepEqual([...new Set(rows.map((r) => r[1]))], ['unbekannt']);
  assert.equal(await page.evaluate(() => JSON.parse(sessionStorage.getItem('jobs')).length), 20);
  await page.keyboard.press('Escape');

  await page.click('#logout');
  await page.locator('.login form').waitFor();
  assert.equal(await page.evaluate(() => JSON.parse(sessionStorage.getItem('jobs')).length), 0);
});

test('on a phone the top bar names the running jobs and opens their list', async () => {
  const jobs = {};
  const started = { value: new Date().toISOString(), end: null };
  const { page } = await updatesView(jobs, started, { width: 390, height: 844 });
  const top = page.locator('.shell > .top .jobs-ind');
  assert.equal(await top.isHidden(), true);
  await page.click('#aptcheck');
  await page.locator('#modal[open] pre.log', { hasText: 'Protokoll von j-1' }).waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await top.innerText(), '1 Auftrag läuft');
  assert.equal(await indicator(page).isHidden(), true, 'one indicator at a time');
  // Beside the menu button, inside the bar and the window.
  const bar = await page.locator('.shell > .top').boundingBox();
  const at = await top.boundingBox();
  const menu = await page.locator('.shell > .top .menu').boundingBox();
  assert.ok(at.y >= bar.y && at.y + at.height <= bar.y + bar.height, 'in the bar');
  assert.ok(at.x + at.width <= menu.x, 'before the menu button');
  await top.click();
  await page.getByRole('dialog', { name: 'Aufträge dieser Sitzung' }).waitFor();
  // Wide again, the main area's indicator takes over.
  await page.keyboard.press('Escape');
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.equal(await indicator(page).innerText(), '1 Auftrag läuft');
  assert.equal(await top.isHidden(), true);
});
