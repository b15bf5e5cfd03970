// The view "Sicherungen" and the domain page's card "Sicherungen" against the real panel and a
// scripted agent, which answers as a server with a repository would (or one without): the state
// with the last run per site, a run started in the job dialog, the schedule and retention form
// with its refusals, snapshots restored after the question that names the kept copy, the new
// database passwords shown once, and both views at 1280, 800 and 600 px.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { setupSuite } from './lib/suite.mjs';
import { artifact, realProblems } from './lib/browser.mjs';
import { ok, panelWithScriptedAgent } from '../e2e/lib/scripted_agent.mjs';
import { backupActions, BUSY, NOT_SET_UP } from '../e2e/lib/backups.mjs';

const domain = 'site.example';
const KEPT = `/var/www/.deleted/${domain}-vor-wiederherstellung-20270103-121500`;
const FLOOR = { daily: 10, weekly: 5, monthly: 12 };
// A stored domain typed in Unicode: the run names it in ASCII, the view as people read it.
const UNICODE = 'bücher.example';
const UNICODE_ASCII = 'xn--bcher-kva.example';
const LONG_ERROR = 'mariadb-dump: Got error: 2002: "Can\'t connect to local server through socket ' +
  '/run/mysqld/mysqld.sock-mit-einem-sehr-langen-pfad-ohne-leerzeichen-der-umbrechen-muss" when trying to connect';

const agentState = {};
function resetAgent() {
  Object.assign(agentState, {
    setUp: true,
    busy: false,
    job: { log: 'site.example: 100 % (1234 von 1234 Dateien)\nfertig' },
    settingsRefusal: null,
    status: {
      repository: 'sftp:backup@store.example:/srv/zorna',
      schedule: '03:30',
      keep: { daily: 14, weekly: 6, monthly: 12 },
      floor: FLOOR,
      last: { started: '2027-01-03T02:30:05Z', ended: '2027-01-03T02:41:10Z', result: 'failed',
        sites: { 'kunde.example': 'ok', 'shop.example': LONG_ERROR, panel: 'ok', [domain]: 'ok', [UNICODE_ASCII]: 'ok' } },
      next: '2027-01-04T02:30:00Z',
    },
    snapshots: [
      { id: '4f2a9c01', time: '2027-01-03T02:31:00Z', size: 1048576, files: 1234 },
      { id: '0badc0de', time: '2026-12-01T02:30:40Z', size: null, files: null },
    ],
  });
}
resetAgent();
// A restore's record: where the state before it is kept, and the databases made again.
const restoreJob = (databases = []) => ({ log: 'Dateien zurückgelegt', result: { kept: KEPT, databases } });

const SCRIPT = {
  'domain.apply': (p) => ok({ user: `w_${p.domain.replaceAll('.', '_')}` }),
  'php.versions': () => ok(['8.2']),
  ...backupActions(agentState),
};

const suite = setupSuite({
  start: async () => {
    const { panel, agent } = await panelWithScriptedAgent(SCRIPT);
    const stop = panel.stop.bind(panel);
    panel.stop = async () => { await stop(); await agent.close(); };
    panel.scripted = agent;
    return panel;
  },
});
const agentCalls = (action) => suite.panel.scripted.of(action);

let seeded = false;
beforeEach(async () => {
  resetAgent();
  suite.panel.scripted.requests.length = 0;
  if (seeded) return;
  for (const name of [domain, UNICODE]) {
    const res = await suite.api('POST', '/api/domains', { domain: name, php: '8.2', www: false });
    assert.equal(res.status, 201, JSON.stringify(res.body));
  }
  seeded = true;
});

async function backupsView(options) {
  const p = await suite.view('backups', 'Sicherungen', options);
  await p.page.locator('#bk .card:not(:has(.empty))').first().waitFor();
  return p;
}

function card(page) {
  return page.locator('section[aria-labelledby=bk-title]');
}

async function domainCard(options) {
  const p = await suite.view(`domains/${domain}`, domain, options);
  await card(p.page).locator('table, .note, .empty.err').first().waitFor();
  return p;
}

test('without a repository both views say how to set one up, and offer nothing to start', async () => {
  agentState.setUp = false;
  const { page, problems } = await backupsView();
  assert.equal(await page.locator('#bk .note').innerText(), NOT_SET_UP);
  assert.equal(await page.locator('#bk pre.log').innerText(), 'zorna backup init');
  assert.equal(await page.locator('#bkrun, #bkset').count(), 0);
  assert.deepEqual(await page.locator('.side a.on').allInnerTexts(), ['Sicherungen']);
  assert.equal(await page.title(), 'Zorna – Sicherungen');

  await page.goto(suite.url(`/#/domains/${domain}`));
  await card(page).locator('.note').waitFor();
  assert.equal(await card(page).locator('.note').innerText(), NOT_SET_UP);
  assert.equal(await card(page).locator('button').count(), 0);
  assert.deepEqual(realProblems(problems), []);
});

test('the state names the repository, the last run with each part\'s result, and the next run', async () => {
  const { page, problems } = await backupsView();
  const kv = await page.locator('#bk .kv').evaluateAll((els) => els.map((el) => [el.firstElementChild.innerText, el.lastElementChild.innerText]));
  assert.deepEqual(kv, [
    ['Ablage', 'sftp:backup@store.example:/srv/zorna'],
    ['Letzte Sicherung', '3.1.2027 03:30 fehlgeschlagen'],
    ['Nächste Sicherung', '4.1.2027 03:30'],
  ]);
  const rows = await page.locator('#bk tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText)));
  assert.deepEqual(rows, [
    ['Panel (Einstellungen und Zertifikate)', 'ok'],
    ['kunde.example', 'ok'],
    [`shop.example\n${LONG_ERROR}`, 'fehlgeschlagen'],
    [domain, 'ok'],
    [`${UNICODE}\n${UNICODE_ASCII}`, 'ok'],
  ]);
  assert.equal(await page.locator('#bk tbody tr').nth(2).locator('.b').getAttribute('class'), 'b bad');
  // The form holds the settings and root's floor.
  const form = page.locator('#bkset');
  assert.equal(await form.locator('select[name=mode]').inputValue(), 'daily');
  assert.equal(await form.locator('input[name=time]').inputValue(), '03:30');
  assert.deepEqual(await form.locator('input[name^=keep-]').evaluateAll((els) => els.map((e) => e.value)), ['14', '6', '12']);
  assert.deepEqual(await form.locator('[id^=bk-floor-]').allInnerTexts(), ['mindestens 10', 'mindestens 5', 'mindestens 12']);

  // Before any run, and without a schedule.
  agentState.status = { ...agentState.status, last: null, schedule: null, next: null };
  await page.reload();
  await page.locator('#bk .kv').first().waitFor();
  assert.deepEqual(await page.locator('#bk .kv > :last-child').allInnerTexts(),
    ['sftp:backup@store.example:/srv/zorna', 'noch keine', 'Keine automatische Sicherung']);
  assert.equal(await page.locator('#bk table').count(), 0);
  assert.equal(await form.locator('select[name=mode]').inputValue(), 'off');
  assert.equal(await form.locator('input[name=time]').isDisabled(), true);
  assert.deepEqual(realProblems(problems), []);
});

test('"Jetzt sichern" follows the run in the job dialog; a refusal is a toast', async () => {
  const { page, problems } = await backupsView();
  await page.click('#bkrun');
  const dlg = page.locator('#modal[open]');
  assert.equal(await dlg.locator('.mh h2').innerText(), 'Sicherung');
  await dlg.locator('.mh .b', { hasText: 'erfolgreich' }).waitFor();
  assert.match(await dlg.locator('pre.log').innerText(), /100 % \(1234 von 1234 Dateien\)/);
  assert.equal(agentCalls('backup.run').length, 1);
  await dlg.locator('.mf button', { hasText: 'Schließen' }).click();

  agentState.busy = true;
  await page.click('#bkrun');
  await page.locator('#toasts .toast.bad', { hasText: BUSY }).waitFor();
  assert.equal(await page.locator('#modal[open]').count(), 0);
  assert.equal(await page.locator('#bkrun').isEnabled(), true);
  assert.deepEqual(realProblems(problems), []);
});

test('the form shows refusals in its error line and saves schedule and retention', async () => {
  const { page, problems } = await backupsView();
  const form = page.locator('#bkset');
  const err = form.locator('.err');
  const fill = async ({ mode = 'daily', time = '03:30', daily = '14', weekly = '6', monthly = '12' }) => {
    await form.locator('select[name=mode]').selectOption(mode);
    if (mode === 'daily') await form.locator('input[name=time]').fill(time);
    await form.locator('input[name=keep-daily]').fill(daily);
    await form.locator('input[name=keep-weekly]').fill(weekly);
    await form.locator('input[name=keep-monthly]').fill(monthly);
    await form.locator('button[type=submit]').click();
  };
  // [what, fields, error line]: the panel's check against root's floor, and the form's own.
  for (const [what, fields, text] of [
    ['below the floor', { daily: '9' }, 'keep-daily muss mindestens 10 sein'],
    ['weekly below', { weekly: '4' }, 'keep-weekly muss mindestens 5 sein'],
    ['no time', { time: '' }, 'ungültige Uhrzeit'],
    ['past the day', { time: '24:00' }, 'ungültige Uhrzeit'],
    ['not a number', { monthly: 'zwölf' }, 'keep-monthly muss eine ganze Zahl sein'],
  ]) {
    await fill(fields);
    await err.filter({ hasText: text }).waitFor();
    assert.equal(await err.innerText(), text, what);
  }
  assert.deepEqual(agentCalls('backup.settings'), []);

  await fill({ time: '04:15', daily: '21', weekly: '8', monthly: '24' });
  await page.locator('#toasts .toast', { hasText: 'Sicherungseinstellungen gespeichert' }).waitFor();
  assert.deepEqual(agentCalls('backup.settings').at(-1).params, { schedule: '04:15', keep: { daily: 21, weekly: 8, monthly: 24 } });
  assert.equal(await form.locator('.err').innerText(), '');
  assert.deepEqual(await form.locator('input[name^=keep-]').evaluateAll((els) => els.map((e) => e.value)), ['21', '8', '24']);
  // Drawn afresh from the answer, the focus back on the button.
  assert.equal(await page.evaluate(() => document.activeElement.matches('#bkset button[type=submit]')), true);

  await fill({ mode: 'off', daily: '21', weekly: '8', monthly: '24' });
  await page.locator('#bk .kv', { hasText: 'Keine automatische Sicherung' }).waitFor();
  assert.deepEqual(agentCalls('backup.settings').at(-1).params, { schedule: null, keep: { daily: 21, weekly: 8, monthly: 24 } });
  assert.equal(await form.locator('input[name=time]').isDisabled(), true);
  assert.deepEqual(realProblems(problems), []);
});

test('the domain card lists the snapshots with time, size and files, after the site\'s failure in the last run', async () => {
  const { page, problems } = await domainCard();
  assert.equal(await card(page).locator('h3').innerText(), 'Sicherungen');
  const rows = await card(page).locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText)));
  assert.deepEqual(rows, [
    ['3.1.2027 03:31', '1 MB', '1.234', 'Wiederherstellen'],
    ['1.12.2026 03:30', '–', '–', 'Wiederherstellen'],
  ]);
  assert.equal(await card(page).locator('tbody button').first().getAttribute('aria-label'), 'Stand vom 3.1.2027 03:31 wiederherstellen');
  assert.deepEqual(agentCalls('backup.snapshots').at(-1).params, { domain });
  assert.equal(await card(page).locator('.note').count(), 0);

  // The site's part of the last run failed.
  agentState.status.last.sites[domain] = 'restic: Fatal: unable to open repository';
  await page.reload();
  await card(page).locator('.note.bad').waitFor();
  assert.equal(await card(page).locator('.note.bad').innerText(),
    'Die letzte Sicherung dieser Website am 3.1.2027 03:30 ist fehlgeschlagen: restic: Fatal: unable to open repository');

  agentState.snapshots = [];
  await page.reload();
  await card(page).locator('td.empty').waitFor();
  assert.equal(await card(page).locator('td.empty').innerText(), 'Noch keine Sicherungen dieser Website');
  assert.deepEqual(realProblems(problems), []);
});

test('a restore asks first, naming where the current state is kept, and shows the kept copy', async () => {
  agentState.job = restoreJob();
  const { page, problems } = await domainCard();
  const restoreButton = card(page).locator('tbody tr').first().locator('button');
  const dlg = page.locator('#modal[open]');
  await restoreButton.click();
  assert.equal(await dlg.locator('.mh h2').innerText(), 'Website wiederherstellen');
  assert.equal(await dlg.locator('.mb p').innerText(),
    `Die Dateien in public/ und private/ und die Datenbanken von ${domain} werden auf den Stand vom 3.1.2027 03:31 ` +
    `zurückgesetzt. Der jetzige Stand wird vorher unter /var/www/.deleted/${domain}-vor-wiederherstellung-… aufbewahrt.`);
  assert.equal(await dlg.locator('.mf .btn.danger').innerText(), 'Wiederherstellen');
  await dlg.locator('.mf button', { hasText: 'Abbrechen' }).click();
  assert.equal(await page.locator('#modal[open]').count(), 0);
  assert.equal(agentCalls('backup.restore').length, 0);

  await restoreButton.click();
  await dlg.locator('.mf .btn.danger').click();
  await page.locator('#modal[open] .mh h2', { hasText: `Wiederherstellung von ${domain}` }).waitFor();
  await dlg.locator('.mh .b', { hasText: 'erfolgreich' }).waitFor();
  await dlg.locator('.note.info').waitFor();
  assert.equal(await dlg.locator('.note.info').innerText(), `Der vorherige Stand liegt unter ${KEPT}.`);
  await page.locator('#toasts .toast', { hasText: `${domain} wiederhergestellt` }).waitFor();
  assert.deepEqual(agentCalls('backup.restore').map((r) => r.params), [{ domain, snapshot: '4f2a9c01' }]);
  assert.deepEqual(realProblems(problems), []);
});

test('databases made again by a restore show their new passwords once, one dialog each', async () => {
  const databases = [
    { name: 'w_site_shop', user: 'w_site_shop', password: 'Vt8qW3zLm5Rk2Xn7Bp4Hc9Jd' },
    { name: 'w_site_blog', user: 'w_site_blog', password: 'Hk2Rp9Xw4Lm7Tq3Zn8Bv5Cf' },
  ];
  agentState.job = restoreJob(databases);
  const { page, problems } = await domainCard();
  await card(page).locator('tbody tr').nth(1).locator('button').click();
  const dlg = page.locator('#modal[open]');
  await dlg.locator('.mf .btn.danger').click();
  for (const [i, db] of databases.entries()) {
    await dlg.locator('.mh h2', { hasText: `Neues Passwort für ${db.name} (${i + 1} von 2)` }).waitFor();
    const lines = await dlg.locator('.field').evaluateAll((els) => els.map((el) => [el.firstElementChild.innerText, el.querySelector('code').innerText]));
    assert.deepEqual(lines, [['Datenbank', db.name], ['Benutzer', db.user], ['Passwort', db.password]]);
    assert.equal(await dlg.locator('.note.info').innerText(), `Der vorherige Stand liegt unter ${KEPT}.`);
    await dlg.locator('.mf button', { hasText: 'Schließen' }).click();
  }
  await page.locator('#modal:not([open])').waitFor({ state: 'attached' });
  assert.equal(await page.locator('#modal').innerHTML(), '');
  assert.deepEqual(agentCalls('backup.restore').at(-1).params, { domain, snapshot: '0badc0de' });
  assert.deepEqual(realProblems(problems), []);
});

test('both views fit 1280, 800 and 600 px without sideways scrolling', async () => {
  const fits = (page, selector) => page.locator(selector).evaluateAll((els) => els.map((el) => {
    const r = el.getBoundingClientRect();
    // Inside a table's own scroller is the table's business; the card around it must hold.
    const outside = [...el.querySelectorAll('*')].filter((e) => !e.closest('.tw') && !e.closest('.sr'));
    const tables = [...el.querySelectorAll('.tw')].map((tw) => tw.scrollWidth - tw.clientWidth);
    return {
      left: r.left, right: r.right,
      widest: Math.max(...outside.map((e) => e.getBoundingClientRect().right)),
      tables, page: document.scrollingElement.scrollWidth - document.scrollingElement.clientWidth,
    };
  }));
  for (const [width, height] of [[1280, 800], [800, 700], [600, 900]]) {
    const views = [
      ['view', () => backupsView({ viewport: { width, height } }), '#bk > .card'],
      ['card', () => domainCard({ viewport: { width, height } }), 'section[aria-labelledby=bk-title]'],
    ];
    for (const [what, open, selector] of views) {
      const { page } = await open();
      await page.waitForLoadState('networkidle');
      await page.screenshot({ path: artifact(`backups-${what}-${width}x${height}.png`), fullPage: true });
      for (const fit of await fits(page, selector)) {
        assert.ok(fit.left >= 0 && fit.right <= width, `${what} lies inside the window at ${width} (${fit.left}..${fit.right})`);
        assert.ok(fit.widest <= fit.right + 0.5, `nothing sticks out of the ${what} at ${width} (${fit.widest} > ${fit.right})`);
        assert.deepEqual(fit.tables, fit.tables.map(() => 0), `no table of the ${what} scrolls at ${width}`);
        assert.equal(fit.page, 0, `the page does not scroll at ${width}`);
      }
    }
  }
});
