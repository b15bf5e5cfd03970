// Clients that open requests and never send their bodies must not hold up anyone else: during
// both attacks a logged-in client still gets its answers, over either protocol.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPanel, PROTOCOLS } from './lib/panel.mjs';
import { startSlowBodyAttack } from './lib/slow_clients.mjs';

let panel;
before(async () => { panel = await startPanel({ agent: false }); });
after(async () => { await panel?.stop(); });

// A bound that load cannot reach: without the protection the answer never comes while the
// attack lasts.
function within(ms, promise, what) {
  let timer;
  const expired = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms); });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

test('bodiless POSTs over HTTP/2 and HTTP/1.1 leave GET /api/info answered', { timeout: 120000 }, async () => {
  const clients = {};
  for (const protocol of PROTOCOLS) clients[protocol] = await panel.loggedIn(protocol);
  const attack = await startSlowBodyAttack(panel.url, { h2Connections: 17, streamsEach: 256, h1Connections: 64 });
  try {
    for (let round = 0; round < 3; round++) {
      for (const protocol of PROTOCOLS) {
        const res = await within(5000, clients[protocol].get('/api/info'), `${protocol} round ${round}`);
        assert.equal(res.status, 200, protocol);
        assert.equal(res.json.name, 'Zorna');
        const me = await within(5000, clients[protocol].get('/api/me'), `${protocol} /api/me`);
        assert.equal(me.status, 200, protocol);
      }
    }
  } finally {
    attack.close();
    for (const c of Object.values(clients)) c.close();
  }
});
