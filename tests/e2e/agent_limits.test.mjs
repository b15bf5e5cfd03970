// What a client of the agent's socket can do to it: deep nesting, long and unfinished lines, more
// connections than the agent serves at once. The agent keeps answering and its memory stays
// bounded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { startAgent, waitFor } from './lib/agent.mjs';
import { startPanel, PROTOCOLS } from './lib/panel.mjs';

const MiB = 1024 * 1024;
const PING = { ok: true, data: { version: '0.1.0' } };

let agent;
before(async () => { agent = await startAgent(); });
after(async () => { await agent.stop(); agent.tree.remove(); });

// The bound holds for the release build; a sanitizer's shadow memory and quarantine are not the
// agent's own, so there the figures are only printed.
function sanitized() {
  return /lib[at]san/.test(readFileSync(`/proc/${agent.child.pid}/maps`, 'utf8'));
}
function assertBounded(mib, what) {
  if (!sanitized()) assert.ok(mib < 256, `${what} ${mib} MiB`);
}

// Resident and peak resident memory of the agent in MiB, from /proc.
function memory() {
  const status = readFileSync(`/proc/${agent.child.pid}/status`, 'utf8');
  const kib = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
  return { rss: kib('VmRSS') / 1024, peak: kib('VmHWM') / 1024 };
}

// A connection that has written `bytes` and keeps its line unfinished. `flushed` resolves once
// the agent has taken the bytes off the socket (or closed it).
function hold(bytes) {
  const socket = net.createConnection(agent.socket);
  socket.on('error', () => {});
  const flushed = new Promise((resolve) => {
    socket.on('connect', () => socket.write(bytes, () => resolve()));
    socket.on('close', () => resolve());
  });
  return { socket, flushed };
}

test('a line nested 100,000 deep is an invalid request and the agent lives on', async () => {
  const line = '{"action":"ping","params":' + '['.repeat(100000) + ']'.repeat(100000) + '}\n';
  assert.equal(await agent.raw(line, { endInput: false }), '{"ok":false,"error":"ungültige Anfrage"}\n');
  assert.deepEqual(await agent.call('ping'), PING);
  assert.equal(agent.exited, null);
});

test('unfinished lines near 1 MiB and over-long lines leave memory bounded and ping answered', async () => {
  const unfinished = '{"action":"ping","params":"' + 'x'.repeat(MiB - 64);
  const holders = Array.from({ length: 100 }, () => hold(unfinished));
  // Far beyond the 1 MiB a line may have: cut off unanswered once the limit is read.
  const tooLong = Array.from({ length: 20 }, () => hold('{"action":"ping","params":"' + '<'.repeat(4 * MiB)));
  await Promise.all([...holders, ...tooLong].map((h) => h.flushed));
  const held = memory();
  assert.deepEqual(await agent.call('ping'), PING);
  await waitFor(() => agent.log.split('Verbindung ohne Antwort geschlossen').length > 20, { what: '20 cut-off lines' });
  for (const h of [...holders, ...tooLong]) h.socket.destroy();
  const { peak } = memory();
  console.log(`agent memory with 100 unfinished lines held: VmRSS ${held.rss.toFixed(1)} MiB, VmHWM ${peak.toFixed(1)} MiB`);
  assertBounded(held.rss, 'VmRSS');
  assertBounded(peak, 'VmHWM');
  assert.deepEqual(await agent.call('ping'), PING);
});

test('many complete lines near 1 MiB at once leave memory bounded', async () => {
  // Many small values cost far more memory parsed than as text; one long string costs its length.
  const values = '{"action":"ping","params":[' + Array(340000).fill('{}').join(',') + ']}\n';
  const text = '{"action":"ping","params":"' + 'x'.repeat(MiB - 64) + '"}\n';
  const answers = await Promise.all([
    ...Array.from({ length: 60 }, () => agent.raw(values, { endInput: false })),
    ...Array.from({ length: 60 }, () => agent.raw(text, { endInput: false })),
  ]);
  assert.deepEqual(new Set(answers.slice(0, 60)), new Set(['{"ok":false,"error":"ungültige Anfrage"}\n']));
  assert.deepEqual(new Set(answers.slice(60)), new Set([JSON.stringify(PING) + '\n']));
  const { peak } = memory();
  console.log(`agent memory after 120 complete lines near 1 MiB: VmHWM ${peak.toFixed(1)} MiB`);
  assertBounded(peak, 'VmHWM');
});

test('connections beyond the 128 being served wait in the backlog and are answered later', async () => {
  const holders = Array.from({ length: 128 }, () => hold('{"action":"ping"'));
  await Promise.all(holders.map((h) => h.flushed));
  let answer = null;
  const waiting = agent.raw('{"action":"ping"}\n', { endInput: false }).then((a) => { answer = a; });
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(answer, null, 'answered while 128 connections were being served');
  holders[0].socket.destroy();
  await waiting;
  assert.equal(answer, JSON.stringify(PING) + '\n');
  for (const h of holders) h.socket.destroy();
  assert.deepEqual(await agent.call('ping'), PING);
  assert.equal(agent.exited, null);
});

test('the panel answers a body too long for the agent\'s line as an invalid request', async () => {
  const panel = await startPanel();
  try {
    for (const protocol of PROTOCOLS) {
      const api = await panel.loggedIn(protocol);
      // 200,000 bytes in the body, six times as many once escaped in the agent's line.
      const res = await api.post('/api/services/action', { name: '<'.repeat(200000), op: 'restart' });
      assert.equal(res.status, 400, protocol);
      assert.deepEqual(res.json, { error: 'ungültige Anfrage' }, protocol);
    }
    assert.doesNotMatch(panel.agent.log, /service\.action/);
  } finally {
    await panel.stop();
  }
});
