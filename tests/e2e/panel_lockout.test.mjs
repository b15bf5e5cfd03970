// The login lock-out running out: the right password clears the count, a wrong one locks the
// address for two minutes longer. Waits for a real two-minute lock-out, so it lives on its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPanel, USER, PASSWORD } from './lib/panel.mjs';

let panel;
before(async () => { panel = await startPanel({ agent: false }); });
after(async () => { await panel?.stop(); });

const wrong = { user: USER, password: 'nicht-richtig' };
const right = { user: USER, password: PASSWORD };

async function lockOut(c) {
  for (let i = 0; i < 5; i++) assert.equal((await c.post('/api/login', wrong)).status, 401);
  // Attempts while locked are answered 429 and not counted.
  for (let i = 0; i < 3; i++) assert.equal((await c.post('/api/login', wrong)).status, 429);
}

async function waitUnlocked(c) {
  const res = await c.post('/api/login', right);
  assert.equal(res.status, 429);
  const m = /in (?:(\d+)m)?(\d+)s erneut/.exec(res.json.error);
  const seconds = Number(m[1] ?? 0) * 60 + Number(m[2]);
  assert.ok(seconds > 100 && seconds <= 120, res.json.error);
  await new Promise((r) => setTimeout(r, (seconds + 1.5) * 1000));
}

test('after the two minutes: the right password clears, a wrong one locks for four', { timeout: 300000 }, async () => {
  const a = panel.client('h2', { localAddress: '127.0.0.21' });
  const b = panel.client('http/1.1', { localAddress: '127.0.0.22' });
  await lockOut(a);
  await lockOut(b);
  await Promise.all([waitUnlocked(a), waitUnlocked(b)]);

  // a: the right password works and the count starts over: four failures are free again.
  assert.equal((await a.post('/api/login', right)).status, 200);
  for (let i = 0; i < 4; i++) assert.equal((await a.post('/api/login', wrong)).status, 401);
  assert.equal((await a.post('/api/login', right)).status, 200);

  // b: one more wrong password is the sixth failure: 401, then four minutes.
  assert.equal((await b.post('/api/login', wrong)).status, 401);
  const res = await b.post('/api/login', right);
  assert.equal(res.status, 429);
  assert.match(res.json.error, /^Zu viele Fehlversuche – bitte in (4m0s|3m5[0-9]s) erneut versuchen$/);
});
