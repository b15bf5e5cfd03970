// How fast a login and a logged-in client's GET /api/info are answered while bodies trickle in
// from other addresses: 3 HTTP/2 connections x 100 logins from one address, and 5 addresses x
// 64 HTTP/1.1 logins, each sending a few body bytes and then a byte every half second (the
// panel ends them, the attack opens them again). Measured from 127.0.0.1 (exempt from the
// per-client limits) and from 127.0.0.7 (counted). Goal: the slowest answer within 1 s.
// Usage: ZORNA_BIN=build/zorna node bench/slow_bodies.mjs [seconds=25] [paceWindowMs]
// (paceWindowMs shortens the body pace's 10 s window; it takes effect in a build with tests)
import { startPanel, PROTOCOLS } from '../tests/e2e/lib/panel.mjs';
import { startTrickleAttack, ATTACK_H1, ATTACK_H2 } from '../tests/e2e/lib/slow_bodies.mjs';

const seconds = Number(process.argv[2] ?? 25);
const windowMs = process.argv[3];
const env = windowMs ? { ZORNA_TEST_BODY_PACE: `${windowMs}:1024` } : {};

const panel = await startPanel({ agent: false, env });
let worst = 0;
try {
  const attacks = [
    { name: 'HTTP/2 3x100 from 127.0.0.2', h2: ATTACK_H2, h1: { addresses: [], connectionsEach: 0 } },
    { name: 'HTTP/1.1 5x64 from 127.0.0.2-6', h2: { ...ATTACK_H2, connections: 0 }, h1: ATTACK_H1 },
  ];
  for (const a of attacks) {
    const measurers = [];
    for (const localAddress of ['127.0.0.1', '127.0.0.7'])
      for (const protocol of PROTOCOLS) {
        const client = panel.client(protocol, { localAddress });
        await client.login();
        measurers.push({ protocol, localAddress, client });
      }
    const attack = startTrickleAttack(panel.url, { h2: a.h2, h1: a.h1 });
    const times = new Map();
    const end = performance.now() + seconds * 1000;
    while (performance.now() < end) {
      for (const { protocol, localAddress, client } of measurers) {
        for (const what of ['login', 'info']) {
          const key = `${protocol} ${localAddress} ${what}`;
          const t0 = performance.now();
          let status;
          if (what === 'login') {
            const fresh = panel.client(protocol, { localAddress });
            status = (await fresh.login()).status;
            fresh.close();
          } else {
            status = (await client.get('/api/info')).status;
          }
          if (status !== 200) throw new Error(`${key}: status ${status}`);
          if (!times.has(key)) times.set(key, []);
          times.get(key).push(performance.now() - t0);
        }
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    attack.close();
    for (const m of measurers) m.client.close();
    console.log(`${a.name} for ${seconds} s (ended by the panel: ${attack.stats.h1Timeouts} HTTP/1.1 with 408, ${attack.stats.h2Resets} HTTP/2 streams reset)`);
    for (const [key, list] of times) {
      list.sort((x, y) => x - y);
      const max = list[list.length - 1];
      worst = Math.max(worst, max);
      console.log(`  ${key}: ${list.length} answers, median ${list[list.length >> 1].toFixed(1)} ms, max ${max.toFixed(1)} ms`);
    }
  }
} finally {
  await panel.stop();
}
console.log(worst < 1000 ? 'OK: every answer within 1 s' : `TOO SLOW: ${worst.toFixed(0)} ms`);
process.exitCode = worst < 1000 ? 0 : 1;
