// The agent under many clients: a thousand at once, of which it serves its bound at a time while
// the rest wait in the backlog, and ten thousand one after another. Every answer is the right
// one, and afterwards its resident memory is back near where it started.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startAgent, waitFor } from './lib/agent.mjs';
import { processMemory, processThreads, sanitized, settle } from './lib/process.mjs';

const BOUND = 128; // connections the agent serves at once
const PING = '{"ok":true,"data":{"version":"0.1.0"}}\n';
// Requests with the one answer each must get, cycled through by the clients.
const CASES = [
  { line: '{"action":"ping"}\n', answer: PING },
  { line: '{"action":"Ping"}\n', answer: '{"ok":false,"error":"unbekannte Aktion: Ping"}\n' },
  { line: '{"action":\n', answer: '{"ok":false,"error":"ungültige Anfrage"}\n' },
  { line: '{"action":"ping","params":[1,2,3]}\n', answer: PING },
];

let agent;
let startRss;
let startParts;
before(async () => {
  agent = await startAgent();
  // The start figure is taken once the agent has answered each kind of request once: that
  // brings in the code of each path and the allocator's first arena, which are no load's doing.
  for (const { line, answer } of CASES) assert.equal(await agent.raw(line, { endInput: false }), answer);
  await settle();
  const m = processMemory(agent.child.pid);
  startRss = m.rss;
  startParts = `anonymous ${m.anon.toFixed(2)} MiB, from files ${m.file.toFixed(2)} MiB`;
});
after(async () => { await agent?.stop(); agent?.tree.remove(); });

// A connection that has sent all but the last byte of its line and sends that on finish().
function client(line) {
  const socket = net.createConnection(agent.socket);
  let out = '';
  socket.setEncoding('utf8');
  socket.on('data', (d) => { out += d; });
  const connected = new Promise((resolve, reject) => {
    socket.once('connect', () => socket.write(line.slice(0, -1), resolve));
    socket.once('error', reject);
  });
  const answered = new Promise((resolve, reject) => {
    socket.once('close', () => resolve(out));
    socket.on('error', (e) => (e.code === 'ECONNRESET' ? resolve(out) : reject(e)));
  });
  const c = { connected, answered, done: false, finish() { socket.write(line.slice(-1)); } };
  answered.then(() => { c.done = true; });
  return c;
}

test('1,000 concurrent connections: 128 served at a time, the rest wait, all answered correctly', { timeout: 120000 }, async () => {
  const pid = agent.child.pid;
  // Threads of the warm-up's connections may still be ending.
  let idleThreads;
  await waitFor(async () => {
    const now = processThreads(pid);
    await new Promise((r) => setTimeout(r, 100));
    idleThreads = processThreads(pid);
    return now === idleThreads;
  }, { what: 'a steady thread count' });
  const clients = Array.from({ length: 1000 }, (_, i) => client(CASES[i % CASES.length].line));
  await Promise.all(clients.map((c) => c.connected));
  // Every slot taken by a connection whose line is not complete yet; nobody has an answer.
  await waitFor(() => processThreads(pid) >= idleThreads + BOUND, { timeoutMs: 30000, what: 'all slots taken' });
  // Sampled only while every served connection holds its thread: once answers flow, a thread
  // that has given back its slot still exists for a moment beside its successor.
  let most = processThreads(pid);
  const sampler = setInterval(() => { most = Math.max(most, processThreads(pid)); }, 5);
  try {
    await new Promise((r) => setTimeout(r, 300));
  } finally {
    clearInterval(sampler);
  }
  assert.ok(most <= idleThreads + BOUND, `${most} threads, ${idleThreads} idle`);
  assert.equal(clients.filter((c) => c.done).length, 0, 'answered before its line was complete');
  for (const c of clients) c.finish();
  const answers = await Promise.all(clients.map((c) => c.answered));
  const wrong = answers.map((a, i) => [i, a]).filter(([i, a]) => a !== CASES[i % CASES.length].answer);
  assert.deepEqual(wrong.slice(0, 5), [], `${wrong.length} wrong answers`);
  assert.equal(agent.exited, null);
});

test('10,000 sequential connections are all answered correctly', { timeout: 180000 }, async () => {
  let wrong = 0;
  let first = null;
  for (let i = 0; i < 10000; i++) {
    const { line, answer } = CASES[i % CASES.length];
    const got = await agent.raw(line, { endInput: false });
    if (got !== answer) {
      wrong++;
      first ??= { i, got };
    }
  }
  assert.equal(wrong, 0, `first wrong answer: ${JSON.stringify(first)}`);
});

test('resident memory after the load is within 10 % of the start', async () => {
  await settle();
  const { rss } = processMemory(agent.child.pid);
  const { anon, file } = processMemory(agent.child.pid);
  console.log(`agent VmRSS: start ${startRss.toFixed(2)} MiB, after the load ${rss.toFixed(2)} MiB ` +
    `(anonymous ${anon.toFixed(2)} MiB, from files ${file.toFixed(2)} MiB; at the start ${startParts})`);
  if (sanitized(agent.child.pid)) return; // the sanitizer's quarantine holds freed memory on purpose
  assert.ok(rss <= startRss * 1.1, `VmRSS ${rss.toFixed(2)} MiB after, ${startRss.toFixed(2)} MiB at the start`);
});
