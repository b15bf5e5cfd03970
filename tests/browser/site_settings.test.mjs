// The domain page's cards "PHP-Einstellungen" and "Geplante Aufgaben" against the real panel and
// a test-mode agent (whose task runs and journal lines are sample data): values saved, shown
// again and cleared one at a time, refusals in the error lines, the PHP switch, tasks made from
// presets and changed, run, their output, their deletion after a question, and both cards' fit
// at three widths.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setupSuite } from './lib/suite.mjs';
import { artifact, realProblems } from './lib/browser.mjs';

// The agent's own state kept, so the task runs it reports are its sample ones.
const suite = setupSuite({ agentState: true });

const domain = 'example.org';

let seeded = false;
async function seed() {
  if (seeded) return;
  const res = await suite.api('POST', '/api/domains', { domain, php: '8.2', www: false });
  assert.equal(res.status, 201, JSON.stringify(res.body));
  seeded = true;
}

function card(page, title) {
  return page.locator('section.card', { has: page.locator('h3', { hasText: title }) });
}
const phpCard = (page) => card(page, 'PHP-Einstellungen');
const tasksCard = (page) => card(page, 'Geplante Aufgaben');

// The domain page once both cards have loaded.
async function domainPage(options) {
  await seed();
  const p = await suite.view(`domains/${domain}`, domain, options);
  await phpCard(p.page).locator('#phpset').waitFor();
  await tasksCard(p.page).locator('.tasks, .empty').first().waitFor();
  return p;
}

async function storedSettings() {
  return (await suite.api('GET', `/api/domains/${domain}`)).body.php_settings;
}

async function storedTasks() {
  return (await suite.api('GET', `/api/domains/${domain}/tasks`)).body.tasks;
}

// As the panel shows a time: the browser's German date and hours:minutes, in the test's zone.
function shownTime(s) {
  const d = new Date(s);
  const zone = { timeZone: 'Europe/Berlin' };
  return d.toLocaleDateString('de-DE', zone) + ' ' + d.toLocaleTimeString('de-DE', { ...zone, hour: '2-digit', minute: '2-digit' });
}

test('PHP values: saved and shown again, "Standard" clears one and keeps the rest, refusals in the error line, the switch', async () => {
  let { page, problems } = await domainPage();
  const c = () => phpCard(page);
  const input = (key) => c().locator(`[name="${key}"]`);
  const standard = (key) => c().locator(`[data-std="${key}"]`);
  const save = () => c().locator('#phpset button[type=submit]').click();
  const saved = () => page.locator('#toasts .toast', { hasText: `PHP-Einstellungen für ${domain} gespeichert` }).waitFor();
  const err = () => c().locator('#phpset .err');
  assert.deepEqual(await c().locator('.std').allInnerTexts(), [
    'PHP-Standard: 128 MiB', 'PHP-Standard: 2 MiB', 'PHP-Standard: 8 MiB', 'PHP-Standard: 30 s',
    'PHP-Standard: 1000', 'PHP-Standard: aus',
  ]);
  assert.equal(await c().locator('[data-std]:enabled').count(), 0, 'nothing set, nothing to clear');

  await input('memory_limit').fill('256');
  await input('upload_max_filesize').fill('100');
  await input('post_max_size').fill(' 128 ');
  await input('display_errors').selectOption('on');
  await save();
  await saved();
  const stored = { memory_limit: 256, upload_max_filesize: 100, post_max_size: 128, display_errors: true };
  assert.deepEqual(await storedSettings(), stored);

  // A fresh page shows what is stored.
  assert.deepEqual(realProblems(problems), []);
  ({ page, problems } = await domainPage());
  const shown = await c().locator('#phpset').evaluate((f) => [...f.elements].filter((e) => e.name).map((e) => [e.name, e.value]));
  assert.deepEqual(Object.fromEntries(shown), {
    memory_limit: '256', upload_max_filesize: '100', post_max_size: '128', max_execution_time: '', max_input_vars: '', display_errors: 'on',
  });
  assert.deepEqual(await c().locator('[data-std]:enabled').evaluateAll((bs) => bs.map((b) => b.dataset.std)),
    ['memory_limit', 'upload_max_filesize', 'post_max_size', 'display_errors']);

  // "Standard" stores the one value's removal at once; an unsaved entry elsewhere stays unsaved.
  await input('max_execution_time').fill('40');
  assert.equal(await standard('memory_limit').getAttribute('aria-label'), 'memory_limit auf PHP-Standard setzen');
  await standard('memory_limit').click();
  await page.locator('#toasts .toast', { hasText: `memory_limit für ${domain} auf PHP-Standard gesetzt` }).waitFor();
  const { memory_limit, ...rest } = stored;
  assert.deepEqual(await storedSettings(), rest);
  assert.equal(await input('memory_limit').inputValue(), '');
  assert.equal(await standard('memory_limit').isDisabled(), true);
  assert.equal(await input('max_execution_time').inputValue(), '40');
  await input('max_execution_time').fill('');

  // [field, entry, the error line's text]: the server's refusals and the form's own.
  const refusals = [
    ['memory_limit', '4096', 'memory_limit muss zwischen 32 und 2048 liegen'],
    ['post_max_size', '50', 'post_max_size muss mindestens so groß sein wie upload_max_filesize'],
    ['max_input_vars', '1,5', 'max_input_vars muss eine ganze Zahl sein'],
  ];
  for (const [key, entry, text] of refusals) {
    const before = await input(key).inputValue();
    await input(key).fill(entry);
    await save();
    await err().filter({ hasText: text }).waitFor();
    assert.equal(await err().innerText(), text, key);
    assert.deepEqual(await storedSettings(), rest, `${key} ${entry} left the stored values`);
    await input(key).fill(before);
  }
  const [put] = await Promise.all([page.waitForResponse((r) => r.request().method() === 'PUT'), save()]);
  assert.equal(put.status(), 200);
  assert.equal(await err().innerText(), '', 'a saving clears the error line');

  // The version switch of the list, here: the page's head follows, the values stay.
  await c().locator('select[name=php]').selectOption('8.3');
  await page.locator('#toasts .toast', { hasText: `PHP 8.3 für ${domain} aktiv` }).waitFor();
  await page.locator('main .head .muted', { hasText: /^PHP 8\.3 · / }).waitFor();
  const d = (await suite.api('GET', `/api/domains/${domain}`)).body;
  assert.equal(d.php, '8.3');
  assert.deepEqual(d.php_settings, rest);
  assert.deepEqual(realProblems(problems), []);
});

// Fills the task dialog; `preset` is the value of the schedule's selection.
async function fillTask(dlg, { kind, target, args, preset, day, time, free, enabled }) {
  if (kind) await dlg.locator('[name=kind]').selectOption(kind);
  if (target !== undefined) await dlg.locator('[name=target]').fill(target);
  if (args !== undefined) await dlg.locator('[name=args]').fill(args);
  if (preset) await dlg.locator('[name=preset]').selectOption(preset);
  if (day) await dlg.locator('[name=day]').selectOption(day);
  if (time) await dlg.locator('[name=time]').fill(time);
  if (free !== undefined) await dlg.locator('[name=free]').fill(free);
  if (enabled !== undefined) await dlg.locator('[name=enabled]').setChecked(enabled);
}

// Opens a new task's dialog, fills and submits it.
async function addTask(page, entries) {
  await tasksCard(page).locator('[data-act=add]').click();
  const dlg = page.locator('#modal[open]');
  await fillTask(dlg, entries);
  await dlg.locator('button[type=submit]').click();
}

function taskItem(page, text) {
  return tasksCard(page).locator('li.task', { hasText: text });
}

test('tasks: made from presets, refusals in the form, changed, run, output, deleted after a question', async () => {
  const { page, problems } = await domainPage();
  const c = tasksCard(page);
  const dlg = page.locator('#modal[open]');
  assert.equal(await c.locator('.empty').innerText(), 'Noch keine geplanten Aufgaben');

  await c.locator('[data-act=add]').click();
  assert.equal(await dlg.locator('.mh h2').innerText(), 'Aufgabe anlegen');
  assert.equal(await dlg.locator('[name=args]').isVisible(), true);
  await fillTask(dlg, { kind: 'url' });
  assert.equal(await dlg.locator('[data-label]').innerText(), 'Pfad');
  assert.equal(await dlg.locator('[name=args]').isVisible(), false, 'a URL takes no arguments');

  // [what, entries, the error line's text]: the agent's refusals, each in the open dialog.
  const refusals = [
    ['every minute', { free: '*:0/1', preset: 'free', target: '/wp-cron.php' }, 'ungültiger Zeitplan'],
    ['never', { free: '2020-01-01 00:00:00' }, 'ungültiger Zeitplan'],
    ['another host', { preset: 'daily', target: 'https://example.net/cron' }, 'nur Pfade der eigenen Website'],
    ['a script outside public/ and private/', { kind: 'php', target: 'logs/cron.php' }, 'Skript nicht gefunden: logs/cron.php'],
  ];
  for (const [what, entries, text] of refusals) {
    await fillTask(dlg, entries);
    await dlg.locator('button[type=submit]').click();
    await dlg.locator('.err', { hasText: text }).waitFor();
    assert.equal(await dlg.locator('.err').innerText(), text, what);
    assert.equal(await dlg.locator('button[type=submit]').isEnabled(), true, what);
  }
  assert.deepEqual(await storedTasks(), []);

  await fillTask(dlg, { kind: 'url', target: '/wp-cron.php', preset: 'daily', time: '03:30' });
  await dlg.locator('button[type=submit]').click();
  await page.locator('#toasts .toast', { hasText: 'Aufgabe /wp-cron.php angelegt' }).waitFor();
  assert.equal(await page.locator('#modal[open]').count(), 0);
  await addTask(page, { target: 'private/cron.php', args: 'a b\n50% $HOME\n', preset: 'weekly', day: 'Tue', time: '04:15', enabled: false });
  await page.locator('#toasts .toast', { hasText: 'Aufgabe private/cron.php a b 50% $HOME angelegt' }).waitFor();

  const [url, script] = await storedTasks();
  assert.deepEqual([url.kind, url.target, url.args, url.schedule, url.enabled], ['url', '/wp-cron.php', [], '*-*-* 03:30:00', true]);
  assert.deepEqual([script.kind, script.target, script.args, script.schedule, script.enabled], ['php', 'private/cron.php', ['a b', '50% $HOME'], 'Tue *-*-* 04:15:00', false]);
  const item = taskItem(page, '/wp-cron.php');
  const facts = await item.locator('.facts > div').evaluateAll((ds) => ds.map((d) => [d.firstChild.innerText, d.lastChild.innerText]));
  assert.deepEqual(facts, [
    ['Zeitplan', 'täglich um 03:30 *-*-* 03:30:00'],
    ['Letzter Lauf', `${shownTime(url.last_start)} erfolgreich`],
    ['Nächster Lauf', shownTime(url.next)],
  ]);
  const off = taskItem(page, 'private/cron.php');
  assert.deepEqual(await off.locator('.args code').allInnerTexts(), ['a b', '50% $HOME']);
  assert.match(await off.locator('.facts').innerText(), /wöchentlich am Dienstag um 04:15/);
  assert.match(await off.locator('.facts').innerText(), /Nächster Lauf\s+–/);
  assert.deepEqual(await item.locator('button').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label'))), [
    'Aufgabe /wp-cron.php jetzt ausführen', 'Ausgabe der Aufgabe /wp-cron.php', 'Aufgabe /wp-cron.php ausschalten',
    'Aufgabe /wp-cron.php bearbeiten', 'Aufgabe /wp-cron.php löschen',
  ]);

  // A stored schedule opens in its preset; changed to another one and switched on.
  await off.locator('[data-act=edit]').click();
  assert.equal(await dlg.locator('.mh h2').innerText(), 'Aufgabe ändern');
  assert.deepEqual(await Promise.all(['kind', 'target', 'args', 'preset', 'day', 'time'].map((n) => dlg.locator(`[name=${n}]`).inputValue())),
    ['php', 'private/cron.php', 'a b\n50% $HOME', 'weekly', 'Tue', '04:15']);
  await fillTask(dlg, { preset: 'm15', enabled: true });
  await dlg.locator('button[type=submit]').click();
  await page.locator('#toasts .toast', { hasText: 'Aufgabe private/cron.php a b 50% $HOME geändert' }).waitFor();
  await off.locator('.facts', { hasText: 'alle 15 Minuten' }).waitFor();
  const changed = (await storedTasks()).find((t) => t.id === script.id);
  assert.deepEqual([changed.schedule, changed.enabled, changed.args], ['*-*-* *:00/15:00', true, ['a b', '50% $HOME']]);

  const [ran] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith(`/tasks/${url.id}/run`)),
    item.locator('[data-act=run]').click(),
  ]);
  assert.equal(ran.status(), 202);
  await page.locator('#toasts .toast', { hasText: 'Aufgabe /wp-cron.php gestartet' }).waitFor();

  await item.locator('[data-act=log]').click();
  assert.equal(await dlg.locator('.mh h2').innerText(), 'Ausgabe: /wp-cron.php');
  const { lines } = (await suite.api('GET', `/api/domains/${domain}/tasks/${url.id}/log`)).body;
  assert.ok(lines.length > 0);
  assert.equal(await dlg.locator('pre.log').innerText(), lines.join('\n'));
  await dlg.locator('[data-close]').click();

  // Off from the list.
  await item.locator('[data-act=toggle]').click();
  await item.locator('[data-act=toggle]', { hasText: 'Einschalten' }).waitFor();
  assert.equal((await storedTasks()).find((t) => t.id === url.id).enabled, false);

  const deletes = [];
  page.on('request', (r) => { if (r.method() === 'DELETE') deletes.push(new URL(r.url()).pathname); });
  await item.locator('[data-act=del]').click();
  assert.equal(await dlg.locator('.mh h2').innerText(), 'Aufgabe löschen');
  assert.match(await dlg.locator('.mb').innerText(), /\/wp-cron\.php/);
  await dlg.locator('[data-close]').click();
  await page.waitForTimeout(100);
  assert.deepEqual(deletes, []);
  await item.locator('[data-act=del]').click();
  await dlg.locator('[data-ok]').click();
  await item.waitFor({ state: 'detached' });
  assert.deepEqual(deletes, [`/api/domains/${domain}/tasks/${url.id}`]);
  assert.deepEqual((await storedTasks()).map((t) => t.id), [script.id]);
  assert.deepEqual(realProblems(problems), []);
});

test('both cards fit 1280, 800 and 600 px without sideways scrolling', async () => {
  await seed();
  // Long words without blanks, so only the cards' own wrapping keeps them narrow.
  const long = 'public/' + 'deeply-nested-folder/'.repeat(4) + 'import.php';
  const res = await suite.api('POST', `/api/domains/${domain}/tasks`, {
    kind: 'php', target: long, args: ['--source=' + 'x'.repeat(80), 'zwei Wörter'], schedule: 'Mon..Fri *-*-* 06:00:00', enabled: true,
  });
  assert.equal(res.status, 201, JSON.stringify(res.body));
  await suite.api('PUT', `/api/domains/${domain}/php`, { settings: { memory_limit: 512, display_errors: false } });
  for (const [width, height] of [[1280, 800], [800, 700], [600, 900]]) {
    const { page } = await domainPage({ viewport: { width, height } });
    await taskItem(page, long).waitFor();
    await page.screenshot({ path: artifact(`site-settings-${width}x${height}.png`), fullPage: true });
    for (const title of ['PHP-Einstellungen', 'Geplante Aufgaben']) {
      const fit = await card(page, title).evaluate((el) => {
        const r = el.getBoundingClientRect();
        const widest = Math.max(...[...el.querySelectorAll('*')].map((e) => e.getBoundingClientRect().right));
        return { left: r.left, right: r.right, widest, page: document.scrollingElement.scrollWidth - document.scrollingElement.clientWidth };
      });
      assert.ok(fit.left >= 0 && fit.right <= width, `${title} lies inside the window at ${width} (${fit.left}..${fit.right})`);
      assert.ok(fit.widest <= fit.right, `nothing sticks out of ${title} at ${width} (${fit.widest} > ${fit.right})`);
      assert.equal(fit.page, 0, `the page does not scroll at ${width}`);
    }
  }
});
