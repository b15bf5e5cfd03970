// GET /api/me beside eight logins at once: the slowest /api/me against the fastest login. Held
// under the store's lock, the derivations would keep every /api/me waiting for one of them.
// First one login at a time against the same derivation called straight through OpenSSL
// (bench_pbkdf2_plain of the same build): the fastest of each, and their ratio.
// Usage: ZORNA_BIN=build/zorna node bench/login_latency.mjs [rounds=5]
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { startPanel, USER, PASSWORD } from '../tests/e2e/lib/panel.mjs';

const rounds = Number(process.argv[2] ?? 5);
const panel = await startPanel({ agent: false });
try {
  const me = panel.client('h2');
  await me.login();
  const timed = async (fn) => { const t = performance.now(); const r = await fn(); return [performance.now() - t, r]; };
  const alone = panel.client('h2', { localAddress: '127.0.1.9' });
  await alone.get('/api/health');
  let fastestAlone = Infinity;
  for (let i = 0; i < 10; i++) {
    const [ms, res] = await timed(() => alone.post('/api/login', { user: USER, password: PASSWORD }));
    if (res.status !== 200) throw new Error(`login answered ${res.status}`);
    fastestAlone = Math.min(fastestAlone, ms);
  }
  alone.close();
  const plainBin = join(dirname(process.env.ZORNA_BIN ?? 'build/zorna'), 'bench', 'bench_pbkdf2_plain');
  const plain = Number(/fastest ([\d.]+) ms/.exec(execFileSync(plainBin, ['10'], { encoding: 'utf8' }))[1]);
  console.log(`one login at a time: fastest ${fastestAlone.toFixed(1)} ms; plain PKCS5_PBKDF2_HMAC: ` +
    `fastest ${plain.toFixed(1)} ms; ratio ${(fastestAlone / plain).toFixed(3)}`);
  let host = 10;
  for (let round = 1; round <= rounds; round++) {
    const clients = Array.from({ length: 8 }, () => panel.client('h2', { localAddress: `127.0.1.${host++}` }));
    await Promise.all(clients.map((c) => c.get('/api/health')));
    const logins = clients.map((c) => timed(() => c.post('/api/login', { user: USER, password: PASSWORD })));
    let running = true;
    const meTimes = [];
    const beside = (async () => {
      while (running) {
        const [ms, res] = await timed(() => me.get('/api/me'));
        if (res.status !== 200) throw new Error(`/api/me answered ${res.status}`);
        meTimes.push(ms);
      }
    })();
    const done = await Promise.all(logins);
    running = false;
    await beside;
    for (const [, res] of done) if (res.status !== 200) throw new Error(`login answered ${res.status}`);
    const fastest = Math.min(...done.map(([ms]) => ms));
    console.log(`round ${round}: ${meTimes.length} /api/me, slowest ${Math.max(...meTimes).toFixed(1)} ms, ` +
      `median ${meTimes.sort((a, b) => a - b)[meTimes.length >> 1].toFixed(1)} ms; fastest login ${fastest.toFixed(1)} ms`);
    for (const c of clients) c.close();
  }
} finally {
  await panel.stop();
}
