// The agent's socket protocol as a client sees it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync } from 'node:fs';
import { startAgent, tempTree, rawExchange, waitFor, reachableBin } from './lib/agent.mjs';

let agent;
before(async () => { agent = await startAgent(); });
after(async () => { await agent.stop(); agent.tree.remove(); });

test('start-up lines in test mode', () => {
  assert.match(agent.log, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d TESTMODUS: Systembefehle werden nur angezeigt, nicht ausgeführt\n/);
  assert.match(agent.log, /\d\d:\d\d:\d\d Zorna-Agent 0\.1\.0 lauscht auf .*\/run\/agent\.sock\n/);
});

test('ping answers with the version whatever the params', async () => {
  for (const line of ['{"action":"ping"}', '{"action":"ping","params":null}',
    '{"action":"ping","params":{"x":[1,2]}}', '{"action":"ping","params":"text"}']) {
    assert.equal(await agent.raw(line + '\n', { endInput: false }), '{"ok":true,"data":{"version":"0.1.0"}}\n', line);
  }
});

test('malformed requests and unknown actions', async () => {
  const cases = [
    ['garbage\n', '{"ok":false,"error":"ungültige Anfrage"}\n'],
    ['{"action":5}\n', '{"ok":false,"error":"ungültige Anfrage"}\n'],
    ['[1,2]\n', '{"ok":false,"error":"ungültige Anfrage"}\n'],
    ['{"action":"PING"}\n', '{"ok":false,"error":"unbekannte Aktion: PING"}\n'],
    ['{"action":"x\\u003c"}\n', '{"ok":false,"error":"unbekannte Aktion: x\\u003c"}\n'],
    ['{"ACTION":"ping"}\n', '{"ok":true,"data":{"version":"0.1.0"}}\n'],
  ];
  for (const [line, answer] of cases) assert.equal(await agent.raw(line), answer, line);
});

test('a request without a line feed gets no answer', async () => {
  assert.equal(await agent.raw('{"action":"ping"}'), '');
});

test('only the first of two requests on one connection is answered', async () => {
  const out = await agent.raw('{"action":"ping"}\n{"action":"ping"}\n');
  assert.equal(out, '{"ok":true,"data":{"version":"0.1.0"}}\n');
});

test('200 simultaneous connections are all answered', async () => {
  const answers = await Promise.all(Array.from({ length: 200 }, () => agent.call('ping')));
  for (const a of answers) assert.deepEqual(a, { ok: true, data: { version: '0.1.0' } });
});

test('a request line over 1 MiB is not read further and is logged', async () => {
  const out = await agent.raw('{"action":"ping","params":"' + 'x'.repeat(1024 * 1024) + '"}\n');
  assert.equal(out, '');
  await agent.waitForLog('Verbindung ohne Antwort geschlossen');
  assert.deepEqual(await agent.call('ping'), { ok: true, data: { version: '0.1.0' } });
});

test('without test mode, a peer that is neither root nor zorna is refused and logged', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to switch users');
  const tree = tempTree();
  chmodSync(tree.root, 0o755);
  const strict = await startAgent({ dryRun: false, tree });
  try {
    chmodSync(strict.socket, 0o666); // let the ordinary user reach the peer check
    const client = `const s=require('net').createConnection(process.argv[1]);let o='';` +
      `s.on('connect',()=>s.write('{"action":"ping"}\\n'));s.on('data',d=>o+=d);` +
      `s.on('close',()=>{process.stdout.write(JSON.stringify(o))});s.on('error',()=>{})`;
    const r = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', client, strict.socket], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, '""');
    await waitFor(() => strict.log.includes('Verbindung abgelehnt (uid 65534)'), { what: 'refusal log' });
    // Root itself is always admitted.
    assert.deepEqual(await strict.call('ping'), { ok: true, data: { version: '0.1.0' } });
    assert.doesNotMatch(strict.log, /TESTMODUS/);
  } finally {
    await strict.stop();
    tree.remove();
  }
});

test('an ordinary user can run the agent in test mode and talk to it', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to switch users');
  const tree = tempTree();
  chmodSync(tree.root, 0o777);
  const own = await startAgent({ tree, spawnOptions: { uid: 65534, gid: 65534 } });
  try {
    const client = `const s=require('net').createConnection(process.argv[1]);let o='';` +
      `s.on('connect',()=>s.write('{"action":"ping"}\\n'));s.on('data',d=>o+=d);s.on('close',()=>process.stdout.write(o))`;
    const r = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', client, own.socket], { encoding: 'utf8' });
    assert.equal(r.stdout, '{"ok":true,"data":{"version":"0.1.0"}}\n');
  } finally {
    await own.stop();
    tree.remove();
  }
});

test('without root and without test mode the agent refuses to start', (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to switch users');
  const tree = tempTree();
  try {
    const r = spawnSync(reachableBin(), ['agent'], {
      env: { ...process.env, ...tree.env }, uid: 65534, gid: 65534, encoding: 'utf8',
    });
    assert.equal(r.status, 1);
    assert.equal(r.stderr, 'Fehler: der Agent muss als root laufen (oder PANEL_DRYRUN=1 zum Testen)\n');
  } finally {
    tree.remove();
  }
});

export { rawExchange };
