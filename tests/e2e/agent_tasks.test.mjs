// The "task." actions over the socket of a test-mode agent, as the panel meets them: the schedule
// normalised by the real systemd-analyze, the unit files and systemctl calls as "[test]" lines
// (the ExecStart words escaped for systemd), sample figures, and every refusal with its kind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { startAgent, tempTree, testLines } from './lib/agent.mjs';

const UNIT = 'zorna-task-w_example_com-abcd1234';
const UNIT_DIR = '/etc/systemd/system';
const RFC3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/;
const task = (over = {}) => ({
  domain: 'Example.COM ', id: 'abcd1234', kind: 'php', target: 'public/cron.php', args: [],
  schedule: '*:0/15', enabled: true, ...over,
});

let agent;
let root;
before(async () => {
  // The sites' state in a directory of the test's own, so that test mode keeps the tasks.
  const tree = tempTree();
  agent = await startAgent({ tree, env: { PANEL_AGENT_STATE: join(tree.root, 'state') } });
  root = join(agent.env.PANEL_WWW, 'example.com');
});
after(async () => { await agent.stop(); agent.tree.remove(); });

test('task.apply answers the normalised schedule and says which units it would write and switch', async () => {
  const args = ['50%', '$HOME', '"x"', 'a\\b', ';', 'two words', ''];
  const applied = await testLines(agent, () => agent.call('task.apply', task({ args })));
  assert.equal(applied.result.ok, true, JSON.stringify(applied.result));
  assert.deepEqual(Object.keys(applied.result.data), ['schedule', 'next']);
  assert.equal(applied.result.data.schedule, '*-*-* *:00/15:00');
  assert.match(applied.result.data.next, RFC3339);
  assert.ok(Date.parse(applied.result.data.next) > Date.now() - 1000, applied.result.data.next);
  assert.deepEqual(applied.lines, [
    `[test] ${UNIT}.service: ExecStart="/usr/bin/php8.2" "-d" "open_basedir=${root}/:/usr/share/php/" `
      + '"-d" "disable_functions=exec,passthru,shell_exec,system,proc_open,popen,putenv,dl,pcntl_exec,'
      + 'pcntl_fork,proc_nice,posix_kill,posix_setuid,posix_setgid" '
      + `"${root}/public/cron.php" "50%%" "$$HOME" "\\"x\\"" "a\\\\b" ";" "two words" ""`,
    ...applied.lines.slice(1, 3),
    '[test] systemctl daemon-reload',
    `[test] systemctl enable --now ${UNIT}.timer`,
  ]);
  assert.match(applied.lines[1], new RegExp(`^\\[test\\] schreibe ${UNIT_DIR}/${UNIT}\\.service \\(\\d+ Bytes\\)$`));
  assert.match(applied.lines[2], new RegExp(`^\\[test\\] schreibe ${UNIT_DIR}/${UNIT}\\.timer \\(\\d+ Bytes\\)$`));
  assert.ok(!existsSync(`${UNIT_DIR}/${UNIT}.service`), 'test mode wrote a unit');

  const url = await testLines(agent, () => agent.call('task.apply', task({
    id: 'efgh5678', kind: 'url', target: '/wp-cron.php?doing_wp_cron=1', schedule: 'hourly', enabled: false,
  })));
  assert.equal(url.result.data.schedule, '*-*-* *:00:00');
  assert.equal(url.lines[0], '[test] zorna-task-w_example_com-efgh5678.service: ExecStart="/usr/bin/curl" "-fsS" '
    + '"--max-time" "300" "--resolve" "example.com:80:127.0.0.1" "http://example.com/wp-cron.php?doing_wp_cron=1"');
  assert.equal(url.lines.at(-1), '[test] systemctl disable --now zorna-task-w_example_com-efgh5678.timer');
});

test('task.apply refuses what the panel must not choose, before any line', async () => {
  const cases = [
    [{ id: 'ABCD1234' }, 'ungültige Aufgaben-ID'],
    [{ id: '../etc' }, 'ungültige Aufgaben-ID'],
    [{ kind: 'shell' }, 'unbekannte Art der Aufgabe: shell'],
    [{ args: Array(21).fill('x') }, 'höchstens 20 Argumente je Aufgabe'],
    [{ args: ['x'.repeat(201)] }, 'Argument 1: höchstens 200 Bytes, ohne Zeilenumbruch und Steuerzeichen'],
    [{ args: ['ok', 'a\nExecStartPre=/bin/sh'] }, 'Argument 2: höchstens 200 Bytes, ohne Zeilenumbruch und Steuerzeichen'],
    [{ args: ['a\u0000b'] }, 'Argument 1: höchstens 200 Bytes, ohne Zeilenumbruch und Steuerzeichen'],
    [{ target: 'logs/php-error.log' }, 'Skript nicht gefunden: logs/php-error.log'],
    [{ target: 'public/../../other.com/public/x.php' }, 'Skript nicht gefunden: public/../../other.com/public/x.php'],
    [{ target: '/etc/passwd' }, 'Skript nicht gefunden: /etc/passwd'],
    [{ kind: 'url', target: 'https://evil.example/' }, 'nur Pfade der eigenen Website'],
    [{ kind: 'url', target: '//evil.example/x' }, 'nur Pfade der eigenen Website'],
    [{ kind: 'url', target: '/x', args: ['a'] }, 'Ein URL-Aufruf nimmt keine Argumente'],
    [{ schedule: 'minutely' }, 'ungültiger Zeitplan'],
    [{ schedule: '*:0/4' }, 'ungültiger Zeitplan'],
    [{ schedule: '2001-01-01' }, 'ungültiger Zeitplan'],
    [{ schedule: 'irgendwann' }, 'ungültiger Zeitplan'],
    [{ schedule: 'hourly\nUser=root' }, 'ungültiger Zeitplan'],
  ];
  for (const [over, error] of cases) {
    const r = await testLines(agent, () => agent.call('task.apply', task(over)));
    assert.deepEqual(r.result, { ok: false, error, kind: 'refused' }, JSON.stringify(over));
    assert.deepEqual(r.lines, [], JSON.stringify(over));
  }
});

test('run, status, log and delete: the systemctl and journalctl calls and sample figures', async () => {
  assert.equal((await agent.call('task.apply', task())).ok, true);
  const run = await testLines(agent, () => agent.call('task.run', { domain: 'example.com', id: 'abcd1234' }));
  assert.deepEqual(run.result, { ok: true });
  assert.deepEqual(run.lines, [`[test] systemctl start --no-block ${UNIT}.service`]);

  const status = await testLines(agent, () => agent.call('task.status', { domain: 'example.com' }));
  assert.equal(status.result.ok, true, JSON.stringify(status.result));
  // The tasks the state keeps, each with the sample figures.
  assert.deepEqual(Object.keys(status.result.data.tasks), ['abcd1234', 'efgh5678']);
  const figures = status.result.data.tasks.abcd1234;
  assert.deepEqual(Object.keys(figures), ['last_start', 'result', 'status', 'next']);
  assert.match(figures.last_start, RFC3339);
  assert.match(figures.next, RFC3339);
  assert.equal(figures.result, 'success');
  assert.equal(figures.status, 0);
  const show = '[test] systemctl show --timestamp=unix -p ExecMainStartTimestamp,Result,ExecMainStatus,NextElapseUSecRealtime';
  assert.ok(status.lines.includes(`${show} ${UNIT}.service`), status.lines.join('\n'));
  assert.ok(status.lines.includes(`${show} ${UNIT}.timer`), status.lines.join('\n'));

  const log = await testLines(agent, () => agent.call('task.log', { domain: 'example.com', id: 'abcd1234' }));
  assert.equal(log.result.ok, true);
  assert.ok(log.result.data.lines.length > 0);
  assert.deepEqual(log.lines, [`[test] journalctl -u ${UNIT}.service -n 200 -o short-iso --no-pager`]);

  const deleted = await testLines(agent, () => agent.call('task.delete', { domain: 'example.com', id: 'abcd1234' }));
  assert.deepEqual(deleted.result, { ok: true });
  assert.deepEqual(deleted.lines, [
    `[test] systemctl disable --now ${UNIT}.timer`,
    `[test] systemctl stop ${UNIT}.service`,
    `[test] lösche ${UNIT_DIR}/${UNIT}.timer`,
    `[test] lösche ${UNIT_DIR}/${UNIT}.service`,
    '[test] systemctl daemon-reload',
    `[test] systemctl reset-failed ${UNIT}.service ${UNIT}.timer`,
  ]);
  assert.deepEqual(Object.keys((await agent.call('task.status', { domain: 'example.com' })).data.tasks), ['efgh5678']);
});

test("the domain's deletion stops and removes its tasks' units", async () => {
  assert.equal((await agent.call('task.apply', task({ id: 'ijkl9012' }))).ok, true);
  const deleted = await testLines(agent, () => agent.call('domain.delete', { domain: 'example.com' }));
  assert.equal(deleted.result.ok, true, JSON.stringify(deleted.result));
  const unit = 'zorna-task-w_example_com-ijkl9012';
  for (const line of [`[test] systemctl disable --now ${unit}.timer`, `[test] lösche ${UNIT_DIR}/${unit}.service`,
    `[test] lösche ${UNIT_DIR}/${unit}.timer`]) assert.ok(deleted.lines.includes(line), `${line}\n${deleted.lines.join('\n')}`);
  // Before the site's user goes, after its databases.
  const at = (prefix) => deleted.lines.findIndex((l) => l.startsWith(prefix));
  assert.ok(at('[test] lösche Datenbank') < at(`[test] systemctl disable --now ${unit}`));
  assert.ok(at(`[test] systemctl disable --now ${unit}`) < at('[test] gpasswd -d'));
});

test('every task action refuses a malformed domain and params of the wrong types', async () => {
  const actions = {
    'task.apply': task(),
    'task.delete': { id: 'abcd1234' },
    'task.run': { id: 'abcd1234' },
    'task.status': {},
    'task.log': { id: 'abcd1234' },
  };
  for (const [action, params] of Object.entries(actions)) {
    for (const domain of ['', 'a/../b.de', 'example.com;id', '-x.de']) {
      assert.deepEqual(await agent.call(action, { ...params, domain }),
        { ok: false, error: 'ungültiger Domainname', kind: 'refused' }, `${action} ${domain}`);
    }
    assert.deepEqual(await agent.call(action, { ...params, domain: 5 }), { ok: false, error: 'ungültige Parameter' }, action);
  }
  for (const over of [{ args: 'x' }, { args: [1] }, { enabled: 'yes' }, { schedule: 5 }]) {
    assert.deepEqual(await agent.call('task.apply', task(over)), { ok: false, error: 'ungültige Parameter' }, JSON.stringify(over));
  }
});
