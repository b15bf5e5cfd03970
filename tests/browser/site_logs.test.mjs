// The card "Protokolle" against the real panel and test-mode agent, which reads the real files
// below PANEL_WWW and PANEL_LOG/nginx: the selector, the count, the filter, and "Folgen" on a
// file that grows and is rotated, on the page's own clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setupSuite } from './lib/suite.mjs';
import { realProblems } from './lib/browser.mjs';

const suite = setupSuite();
const domain = 'logs.example';

let files;
async function seed() {
  if (files) return files;
  const res = await suite.api('POST', '/api/domains', { domain, php: '8.3', www: false });
  assert.equal(res.status, 201, JSON.stringify(res.body));
  const nginx = join(suite.panel.env.PANEL_LOG, 'nginx');
  const site = join(suite.panel.env.PANEL_WWW, domain, 'logs');
  mkdirSync(nginx, { recursive: true });
  mkdirSync(site, { recursive: true });
  files = {
    access: join(nginx, `${domain}.access.log`),
    error: join(nginx, `${domain}.error.log`),
    php: join(site, 'php-error.log'),
  };
  writeFileSync(files.access, Array.from({ length: 600 }, (_, i) => `GET /seite-${i + 1} 200\n`).join(''));
  writeFileSync(files.error, '[error] upstream timed out\n');
  writeFileSync(files.php, 'PHP Warning: <b>eins</b> & zwei\nPHP Notice: drei\nPHP warning: vier\n');
  return files;
}

function card(page) {
  return page.locator('section.card', { has: page.locator('h3', { hasText: 'Protokolle' }) });
}

async function logsPage({ prepare } = {}) {
  await seed();
  const asked = [];
  const p = await suite.view(`domains/${domain}`, domain, {
    prepare: async (page) => {
      page.on('request', (r) => { if (r.url().includes('/logs/')) asked.push(new URL(r.url()).search); });
      if (prepare) await prepare(page);
    },
  });
  await card(p.page).locator('.small.muted', { hasText: 'Zeilen' }).waitFor();
  await idle(card(p.page));
  return { ...p, asked, c: card(p.page) };
}

// No question open: the last answer is drawn and the next question, if any, is timed.
const idle = (c) => c.locator('pre[aria-busy=false]').waitFor();
const shownLines = (c) => c.locator('pre').evaluate((el) => (el.textContent ? el.textContent.split('\n') : []));
const status = (c) => c.locator('.small.muted').innerText();

test('the last 500 lines at the bottom, the count, the selector and the filter', async () => {
  const { page, problems, c } = await logsPage();
  let lines = await shownLines(c);
  assert.equal(lines.length, 500);
  assert.deepEqual([lines[0], lines.at(-1)], ['GET /seite-101 200', 'GET /seite-600 200']);
  assert.equal(await status(c), '500 Zeilen');
  // The newest line is in sight.
  assert.ok(await c.locator('pre').evaluate((el) => el.scrollHeight > el.clientHeight && el.scrollTop + el.clientHeight >= el.scrollHeight - 4));

  await c.locator('select[name=lines]').selectOption('1000');
  await c.locator('.small.muted', { hasText: '600 Zeilen' }).waitFor();
  assert.equal((await shownLines(c))[0], 'GET /seite-1 200');

  // selector -> lines; the markup in a line is text
  for (const [label, expected] of [
    ['Fehler', ['[error] upstream timed out']],
    ['PHP', ['PHP Warning: <b>eins</b> & zwei', 'PHP Notice: drei', 'PHP warning: vier']],
  ]) {
    await c.locator('select[name=log]').selectOption({ label });
    await page.waitForFunction(([sel, first]) => document.querySelector(sel)?.textContent.startsWith(first),
      ['section[aria-labelledby=logs-title] pre', expected[0]]);
    assert.deepEqual(await shownLines(c), expected, label);
  }
  assert.equal(await c.locator('pre b').count(), 0);

  // typed -> lines shown, count (case-insensitive plain substring, no pattern)
  const filter = c.locator('input[name=filter]');
  for (const [typed, expected, count] of [
    ['WARNING', ['PHP Warning: <b>eins</b> & zwei', 'PHP warning: vier'], '2 von 3 Zeilen'],
    ['<b>', ['PHP Warning: <b>eins</b> & zwei'], '1 von 3 Zeilen'],
    ['.*', [], '0 von 3 Zeilen'],
    ['', ['PHP Warning: <b>eins</b> & zwei', 'PHP Notice: drei', 'PHP warning: vier'], '3 Zeilen'],
  ]) {
    await filter.fill(typed);
    assert.deepEqual(await shownLines(c), expected, typed);
    assert.equal(await status(c), count, typed);
  }
  assert.deepEqual(realProblems(problems), []);
});

test('"Folgen" appends what the file gains every 2 s, starts afresh on a rotation, stops when off or left', async () => {
  const { page, problems, asked, c } = await logsPage({ prepare: (page) => page.clock.install() });
  await c.locator('select[name=log]').selectOption({ label: 'Fehler' });
  await page.waitForFunction(() => document.querySelector('section[aria-labelledby=logs-title] pre').textContent.startsWith('[error]'));
  const follow = c.locator('button', { hasText: 'Folgen' });
  await follow.click();
  assert.equal(await follow.getAttribute('aria-pressed'), 'true');
  await idle(c);
  // The question named the earlier answer's file and where it ended.
  assert.match(asked.at(-1), /^\?lines=500&file=\d+%3A\d+&offset=27$/);
  await c.locator('input[name=filter]').fill('error');

  appendFileSync(files.error, '[error] zweite Zeile\n[warn] nicht gefiltert\n');
  await page.clock.runFor(2000);
  await c.locator('.small.muted', { hasText: '2 von 3 Zeilen' }).waitFor();
  assert.deepEqual(await shownLines(c), ['[error] upstream timed out', '[error] zweite Zeile']);
  await idle(c);

  // Rotation by rename and a new file: the view starts with the new file, with a note.
  renameSync(files.error, files.error + '.1');
  writeFileSync(files.error, '[error] neue Datei\n');
  await page.clock.runFor(2000);
  await c.locator('.small.muted', { hasText: '1 von 1 Zeilen' }).waitFor();
  assert.deepEqual(await shownLines(c), ['[error] neue Datei']);
  assert.match(await c.locator('.note').innerText(), /rotiert/);
  await idle(c);

  await follow.click();
  assert.equal(await follow.getAttribute('aria-pressed'), 'false');
  const before = asked.length;
  appendFileSync(files.error, '[error] nach dem Ausschalten\n');
  await page.clock.runFor(6000);
  assert.equal(asked.length, before);
  assert.deepEqual(await shownLines(c), ['[error] neue Datei']);

  // On again, then away from the page: no more questions.
  await follow.click();
  await c.locator('.small.muted', { hasText: '2 von 2 Zeilen' }).waitFor();
  await page.goto(suite.url('/#/domains'));
  await page.locator('#doms table').waitFor();
  const left = asked.length;
  await page.clock.runFor(6000);
  assert.equal(asked.length, left);
  assert.deepEqual(realProblems(problems), []);
});
