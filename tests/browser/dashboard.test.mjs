// The dashboard against the real panel and test-mode agent; states the test machine cannot
// produce (bar levels, package reports, failed services, an agent error) are the real answer
// with single members changed through request routing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import os from 'node:os';
import { readFileSync } from 'node:fs';
import { setupSuite, patchJson, pauseClock } from './lib/suite.mjs';
import { realProblems } from './lib/browser.mjs';

const suite = setupSuite();

const testModeServices = ['nginx', 'mariadb', 'postfix', 'dovecot', 'fail2ban', 'ssh', 'cron', 'php8.2-fpm', 'php8.3-fpm'];

function prettyName() {
  try {
    const line = readFileSync('/etc/os-release', 'utf8').split('\n').filter((l) => l.startsWith('PRETTY_NAME=')).pop();
    return line ? line.slice('PRETTY_NAME='.length).replace(/^"+|"+$/g, '') : '';
  } catch {
    return '';
  }
}

async function dashboard(change) {
  const p = await suite.view('dashboard', 'Dashboard', {
    prepare: change ? (page) => patchJson(page, '**/api/dashboard', change) : undefined,
  });
  await p.page.locator('#dash .grid4').waitFor();
  return p;
}

function card(page, title) {
  return page.locator('#dash .card', { has: page.locator('.ch h2', { hasText: title }) });
}

test('figures, services, updates card and activity come from the real panel', async () => {
  const { page, problems } = await dashboard();
  assert.equal(await page.locator('main .head .muted').innerText(),
    `${os.hostname()} · ${prettyName() || 'Linux'} · Kernel ${os.release()}`);
  const stats = await page.locator('#dash .grid4[aria-label=Ressourcen] .stat').evaluateAll((els) =>
    els.map((el) => ({
      lbl: el.querySelector('.lbl').textContent,
      val: el.querySelector('.val').textContent,
      sub: el.querySelector('.sub').textContent,
      bar: el.querySelector('.bar')?.dataset.pct ?? null,
    })));
  assert.deepEqual(stats.map((s) => s.lbl), ['CPU-Last', 'Arbeitsspeicher', 'Speicherplatz /', 'Laufzeit']);
  const size = String.raw`\d+(,\d)? (B|KB|MB|GB|TB)`;
  assert.match(stats[0].val, /^\d+ %$/);
  assert.equal(stats[0].bar, stats[0].val.replace(' %', ''));
  assert.match(stats[0].sub, /^\d+ Kerne · Load \d+\.\d+ \d+\.\d+ \d+\.\d+$/);
  assert.match(stats[1].val, new RegExp(`^${size} / ${size}$`));
  assert.match(stats[1].sub, new RegExp(`^Swap ${size} / ${size}$`));
  assert.match(stats[2].val, new RegExp(`^${size} / ${size}$`));
  assert.equal(stats[2].sub, `${stats[2].bar} % belegt`);
  assert.match(stats[3].val, /^\d+ (Std\.|Tag|Tage)$/);
  assert.equal(stats[3].bar, null);
  assert.equal(stats[3].sub, '0 Domains · 0 mit SSL');

  const services = card(page, 'Dienste');
  assert.equal(await services.locator('.ch a').getAttribute('href'), '#/services');
  assert.equal(await services.locator('.ch a').innerText(), 'Alle verwalten →');
  assert.deepEqual(await services.locator('thead th').allInnerTexts(), ['Dienst', 'Status', 'Autostart', 'Aktion']);
  const rows = await services.locator('tbody tr').evaluateAll((trs) =>
    trs.map((tr) => [...tr.cells].map((td) => td.textContent).join('|')));
  assert.deepEqual(rows, testModeServices.map((n) => `${n}|läuft|enabled|Neu starten`));

  const updates = card(page, 'Updates');
  assert.deepEqual(await updates.locator('.kv').allInnerTexts(),
    ['Zorna\n0.1.0 · Stand 0', 'Systempakete\nnicht geprüft']);
  assert.equal(await updates.locator('a.btn').getAttribute('href'), '#/updates');

  const activity = await card(page, 'Letzte Aktivitäten').locator('.act').evaluateAll((els) =>
    els.map((el) => [el.children[0].textContent, el.children[1].textContent]));
  const texts = activity.map(([, text]) => text);
  // The login's name leads; the command line's entry is the system's and names none.
  assert.ok(texts.includes('admin: Anmeldung von 127.0.0.1'), texts.join(' / '));
  assert.equal(texts.at(-1), 'Passwort für admin über die Kommandozeile gesetzt');
  for (const [time] of activity) assert.match(time, /^\d{1,2}\.\d{1,2}\.\d{4} \d{2}:\d{2}$/);
  assert.deepEqual(realProblems(problems), []);
});

test('bars get their level classes and widths from the figures', async () => {
  // [cpu_pct, mem %, disk %] -> classes of the three bars
  const table = [
    [[79.4, 80, 92], ['', 'warn', 'bad']],
    [[91.2, 79, 100], ['warn', '', 'bad']],
  ];
  for (const [[cpu, mem, disk], expected] of table) {
    const { page } = await dashboard((d) => {
      d.sys.cpu_pct = cpu;
      d.sys.mem_total = 1000 * 1024 ** 2; d.sys.mem_used = mem * 10 * 1024 ** 2;
      d.sys.disk_total = 100 * 1024 ** 3; d.sys.disk_used = disk * 1024 ** 3;
    });
    const bars = page.locator('#dash .bar');
    await page.waitForFunction(() => [...document.querySelectorAll('#dash .bar > div')].every((f) => f.style.width));
    const got = await bars.evaluateAll((els) => els.map((el) => ({
      cls: [...el.classList].filter((c) => c !== 'bar').join(' '),
      width: el.firstElementChild.style.width,
    })));
    assert.deepEqual(got.map((g) => g.cls), expected, `figures ${cpu}/${mem}/${disk}`);
    assert.deepEqual(got.map((g) => g.width), [`${Math.round(cpu)}%`, `${mem}%`, `${disk}%`]);
    assert.equal(await page.locator('#dash .stat .val').first().innerText(), `${Math.round(cpu)} %`);
  }
});

test('the updates card shows the package report states', async () => {
  const pkg = (name, security) => ({ name, from: '1', to: '2', security });
  const table = [
    [undefined, 'nicht geprüft', null],
    [{ packages: [], reboot_required: false, checked: '2026-01-01T10:00:00Z' }, 'aktuell', 'b ok'],
    [{ packages: [pkg('a', false), pkg('b', true), pkg('c', false)] }, '3 1 Sicherheit', 'b bad'],
    [{ packages: [pkg('a', false), pkg('b', false)] }, '2', null],
  ];
  for (const [apt, text, badge] of table) {
    const { page } = await dashboard((d) => { if (apt) d.apt = apt; else delete d.apt; });
    const value = card(page, 'Updates').locator('.kv').nth(1).locator('span').nth(1);
    assert.equal(await value.innerText(), text);
    const badges = value.locator('.b');
    assert.equal(await badges.count(), badge ? 1 : 0, text);
    if (badge) assert.equal(await badges.getAttribute('class'), badge);
    if (apt?.packages?.length) assert.equal(await value.locator('strong').innerText(), String(apt.packages.length));
  }
});

test('agent error, empty OS name, service states and empty lists', async () => {
  const { page, problems } = await dashboard((d) => {
    d.agent_error = 'Agent nicht erreichbar <b>';
    d.sys.os = '';
    d.services = [
      { name: 'nginx', active: 'failed', enabled: 'enabled' },
      { name: 'cron', active: 'inactive', enabled: 'disabled' },
      { name: 'ssh', active: 'activating', enabled: '' },
    ];
    d.activity = null;
    d.domains = { total: 3, ssl: 1 };
    d.sys.uptime_sec = 86400 + 5;
  });
  const first = page.locator('#dash > *').first();
  assert.equal(await first.getAttribute('class'), 'note bad');
  assert.equal(await first.innerText(), 'Agent nicht erreichbar <b>');
  assert.match(await page.locator('main .head .muted').innerText(), / · Linux · Kernel /);
  const rows = await card(page, 'Dienste').locator('tbody tr').evaluateAll((trs) => trs.map((tr) => ({
    text: [...tr.cells].map((td) => td.textContent).join('|'),
    badge: tr.cells[1].firstElementChild.className,
    button: tr.cells[3].firstElementChild.className,
  })));
  assert.deepEqual(rows, [
    { text: 'nginx|Fehler|enabled|Starten', badge: 'b bad', button: 'btn sm pri' },
    { text: 'cron|gestoppt|disabled|Starten', badge: 'b', button: 'btn sm pri' },
    { text: 'ssh|gestoppt||Starten', badge: 'b', button: 'btn sm pri' },
  ]);
  assert.equal(await card(page, 'Letzte Aktivitäten').locator('.empty').innerText(), 'Noch keine Aktivitäten');
  assert.equal(await page.locator('#dash .stat .sub').nth(3).innerText(), '3 Domains · 1 mit SSL');
  assert.equal(await page.locator('#dash .stat .val').nth(3).innerText(), '1 Tag');
  assert.deepEqual(realProblems(problems), []);

  const none = await dashboard((d) => { d.services = null; });
  assert.equal(await card(none.page, 'Dienste').locator('tbody td.empty').innerText(), 'Keine Dienste gefunden');
  assert.equal(await card(none.page, 'Dienste').locator('tbody td.empty').getAttribute('colspan'), '4');
});

test('activity lines lead with the login where the entry has one', async () => {
  const time = '2027-01-03T10:00:00+01:00';
  // [user, text, line]
  const table = [
    ['anna', 'Anmeldung mit Wiederherstellungscode von 192.0.2.7', 'anna: Anmeldung mit Wiederherstellungscode von 192.0.2.7'],
    ['system', 'Zwei-Faktor-Anmeldung für bert gesperrt: 10 falsche Bestätigungscodes', 'Zwei-Faktor-Anmeldung für bert gesperrt: 10 falsche Bestätigungscodes'],
    ['', 'ohne Login', 'ohne Login'],
    ['<b>', 'Domain a.de angelegt', '<b>: Domain a.de angelegt'],
  ];
  const { page } = await dashboard((d) => { d.activity = table.map(([user, text]) => ({ time, user, text })); });
  const lines = await card(page, 'Letzte Aktivitäten').locator('.act > :last-child').allTextContents();
  assert.deepEqual(lines, table.map(([, , line]) => line));
});

test('a service button on the dashboard acts and reloads the dashboard', async () => {
  const { page } = await dashboard();
  const reload = page.waitForResponse('**/api/dashboard');
  await card(page, 'Dienste').locator('tbody tr', { hasText: 'postfix' }).locator('button').click();
  await page.locator('#modal[open] [data-ok]').click();
  await page.locator('#toasts .toast', { hasText: 'postfix: neu gestartet' }).waitFor();
  await reload;
  await card(page, 'Letzte Aktivitäten').locator('.act', { hasText: 'Dienst postfix: restart' }).waitFor();
});

test('the dashboard refreshes every 15 seconds and stops when left', async () => {
  let requests = 0;
  const { page } = await suite.view('dashboard', 'Dashboard', {
    prepare: async (p) => {
      await p.clock.install();
      p.on('request', (r) => { if (r.url().endsWith('/api/dashboard')) requests++; });
    },
  });
  await page.locator('#dash .grid4').waitFor();
  await pauseClock(page);
  assert.equal(requests, 1);
  await page.clock.runFor(12000);
  await page.waitForTimeout(200);
  assert.equal(requests, 1);
  let answered = page.waitForResponse('**/api/dashboard');
  await page.clock.runFor(3100);
  await answered;
  assert.equal(requests, 2);
  // A failing refresh keeps what is shown.
  await page.waitForTimeout(100);
  const shown = await page.locator('#dash').innerText();
  await page.route('**/api/dashboard', (r) => r.fulfill({ status: 500, json: { error: 'kaputt' } }));
  answered = page.waitForResponse('**/api/dashboard');
  await page.clock.runFor(15000);
  await answered;
  await page.waitForTimeout(100);
  assert.equal(requests, 3);
  assert.equal(await page.locator('#dash').innerText(), shown);
  assert.equal(await page.locator('#toasts .toast').count(), 0);
  await page.click('.side a[href="#/services"]');
  await page.locator('main .head h1', { hasText: 'Dienste' }).waitFor();
  await page.clock.runFor(60000);
  await page.waitForTimeout(300);
  assert.equal(requests, 3);
});
