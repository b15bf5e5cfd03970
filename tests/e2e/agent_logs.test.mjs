// "log.tail" over the socket of a test-mode agent, which reads real files: the site's below
// PANEL_WWW, nginx's below PANEL_LOG/nginx. Following a log through appends, an unfinished line
// and a rotation; links planted in the log's place refused without their content; the
// parameters refused by their kind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, linkSync, mkdirSync, renameSync, rmSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { startAgent } from './lib/agent.mjs';

const SITE = 'site.example';
const MEMBERS = ['lines', 'file', 'offset', 'rotated'];

let agent;
let phpLog;
let nginxDir;
before(async () => {
  agent = await startAgent();
  const logs = join(agent.env.PANEL_WWW, SITE, 'logs');
  mkdirSync(logs, { recursive: true });
  phpLog = join(logs, 'php-error.log');
  nginxDir = join(agent.env.PANEL_LOG, 'nginx');
  mkdirSync(nginxDir, { recursive: true });
});
after(async () => { await agent.stop(); agent.tree.remove(); });

async function tail(params) {
  const answer = await agent.call('log.tail', { domain: SITE, log: 'php', lines: 500, ...params });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  assert.deepEqual(Object.keys(answer.data), MEMBERS);
  return answer.data;
}
const following = (t) => ({ after: { file: t.file, offset: t.offset } });

test('PHP\'s log followed: nothing yet, whole lines only, what followed, a rotation', async () => {
  assert.deepEqual(await tail({}), { lines: [], file: '', offset: 0, rotated: false });

  appendFileSync(phpLog, 'PHP Warning: eins\nPHP Warning: zwei\nPHP Fatal');
  const first = await tail({});
  assert.deepEqual(first.lines, ['PHP Warning: eins', 'PHP Warning: zwei']);
  assert.match(first.file, /^\d+:\d+$/);
  assert.equal(first.offset, 36);
  assert.equal(first.rotated, false);

  const unfinished = await tail(following(first));
  assert.deepEqual(unfinished, { ...first, lines: [] });
  appendFileSync(phpLog, ' error: drei\n');
  const next = await tail(following(first));
  assert.deepEqual(next, { lines: ['PHP Fatal error: drei'], file: first.file, offset: 58, rotated: false });

  // logrotate's rename, then PHP's new file, grown past the old offset before the next ask.
  renameSync(phpLog, `${phpLog}.1`);
  appendFileSync(phpLog, Array.from({ length: 6 }, (_, i) => `neu ${i}\n`).join(''));
  const rotated = await tail({ ...following(next), lines: 4 });
  assert.equal(rotated.rotated, true);
  assert.notEqual(rotated.file, first.file);
  assert.deepEqual(rotated.lines, ['neu 0', 'neu 1', 'neu 2', 'neu 3']);
  assert.equal(rotated.offset, 24);
  const rest = await tail(following(rotated));
  assert.deepEqual(rest, { lines: ['neu 4', 'neu 5'], file: rotated.file, offset: 36, rotated: false });
  // The last lines, newest kept.
  assert.deepEqual((await tail({ lines: 2 })).lines, ['neu 4', 'neu 5']);
});

test('nginx\'s access and error logs come from PANEL_LOG/nginx; long lines cut at 16 KiB', async () => {
  appendFileSync(join(nginxDir, `${SITE}.access.log`), '127.0.0.1 - - "GET / HTTP/1.1" 200\n');
  appendFileSync(join(nginxDir, `${SITE}.error.log`), `${'x'.repeat(20000)}\nkurz\n`);
  assert.deepEqual((await tail({ log: 'access' })).lines, ['127.0.0.1 - - "GET / HTTP/1.1" 200']);
  const errors = await tail({ log: 'error' });
  assert.deepEqual(errors.lines, [`${'x'.repeat(16384)}…`, 'kurz']);
  assert.equal(errors.offset, 20006);
  // Another site's logs stay apart.
  assert.deepEqual(await tail({ domain: 'other.example', log: 'access' }), { lines: [], file: '', offset: 0, rotated: false });
});

test('a link planted as the log is refused, never read', async (t) => {
  const cases = [
    ['a symbolic link to /etc/shadow', () => symlinkSync('/etc/shadow', phpLog), 'ist ein symbolischer Link'],
    ['a hard link to /etc/shadow', () => linkSync('/etc/shadow', phpLog), 'hat mehrere harte Links'],
    ['a hard link to nginx\'s log', () => linkSync(join(nginxDir, `${SITE}.access.log`), phpLog), 'hat mehrere harte Links'],
  ];
  for (const [name, plant, refusal] of cases) {
    rmSync(phpLog, { force: true });
    try {
      plant();
    } catch (e) {
      // fs.protected_hardlinks, another file system or no read access keep the link from being made.
      t.diagnostic(`${name}: not made here (${e.code})`);
      continue;
    }
    const answer = await agent.call('log.tail', { domain: SITE, log: 'php', lines: 500 });
    assert.equal(answer.ok, false, `${name}: ${JSON.stringify(answer)}`);
    assert.equal(answer.kind, 'refused', name);
    assert.ok(answer.error.includes(refusal), `${name}: ${answer.error}`);
  }
  rmSync(phpLog, { force: true });
  symlinkSync('/etc/passwd', join(nginxDir, `${SITE}.access.log.tmp`));
  renameSync(join(nginxDir, `${SITE}.access.log.tmp`), join(nginxDir, `${SITE}.access.log`));
  const nginx = await agent.call('log.tail', { domain: SITE, log: 'access', lines: 5 });
  assert.equal(nginx.kind, 'refused', JSON.stringify(nginx));
  assert.equal(JSON.stringify(nginx).includes('root:'), false);
});

test('parameters refused by their kind', async () => {
  for (const [params, kind, error] of [
    [{ log: 'auth' }, 'not_found', 'unbekanntes Protokoll: auth'],
    [{ log: '../php' }, 'not_found', 'unbekanntes Protokoll: ../php'],
    [{ lines: 0 }, 'refused', 'Zeilenzahl: 1 bis 5000'],
    [{ lines: 5001 }, 'refused', 'Zeilenzahl: 1 bis 5000'],
    [{ after: { file: '1:2:3', offset: 0 } }, 'refused', 'ungültige Dateikennung'],
    [{ after: { file: '1:2', offset: -1 } }, 'refused', 'ungültige Position'],
    [{ domain: '../etc' }, 'refused', 'ungültiger Domainname'],
  ]) {
    const answer = await agent.call('log.tail', { domain: SITE, log: 'php', lines: 500, ...params });
    assert.deepEqual(answer, { ok: false, error, kind }, JSON.stringify(params));
  }
});
