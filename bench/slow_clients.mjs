// How fast a logged-in client's GET /api/info is answered while slow-body attacks run: 17
// HTTP/2 connections with 256 bodiless POSTs each and HTTP/1.1 POSTs that announce a body and
// send none. Goal: the slowest answer within 1 s.
// Usage: ZORNA_BIN=build/zorna node bench/slow_clients.mjs [samples=50] [h1Connections=64]
import { startPanel, PROTOCOLS } from '../tests/e2e/lib/panel.mjs';
import { startSlowBodyAttack } from '../tests/e2e/lib/slow_clients.mjs';

const samples = Number(process.argv[2] ?? 50);
const h1Connections = Number(process.argv[3] ?? 64);

const panel = await startPanel({ agent: false });
try {
  const clients = {};
  for (const protocol of PROTOCOLS) clients[protocol] = await panel.loggedIn(protocol);
  const attack = await startSlowBodyAttack(panel.url, { h2Connections: 17, streamsEach: 256, h1Connections });
  let worst = 0;
  for (const protocol of PROTOCOLS) {
    const times = [];
    for (let i = 0; i < samples; i++) {
      const t0 = performance.now();
      const res = await clients[protocol].get('/api/info');
      times.push(performance.now() - t0);
      if (res.status !== 200) throw new Error(`${protocol}: status ${res.status}`);
    }
    times.sort((a, b) => a - b);
    const max = times[times.length - 1];
    worst = Math.max(worst, max);
    console.log(`${protocol}: GET /api/info under attack, ${samples} requests: median ${times[times.length >> 1].toFixed(1)} ms, max ${max.toFixed(1)} ms`);
  }
  attack.close();
  for (const c of Object.values(clients)) c.close();
  console.log(worst < 1000 ? 'OK: every answer within 1 s' : `TOO SLOW: ${worst.toFixed(0)} ms`);
  process.exitCode = worst < 1000 ? 0 : 1;
} finally {
  await panel.stop();
}
