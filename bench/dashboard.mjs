// GET /api/dashboard in test mode: median latency of sequential requests, and 20 simultaneous
// requests against one. Not part of the test run.
//   ZORNA_BIN=build/zorna node bench/dashboard.mjs [rounds]
// The floor is the 250 ms CPU sample; simultaneous requests must not queue behind each other's
// sample or agent call.
import { startPanel, PROTOCOLS } from '../tests/e2e/lib/panel.mjs';

const rounds = Number(process.argv[2] ?? 20);

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

async function timed(fn) {
  const start = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

const panel = await startPanel();
try {
  for (const protocol of PROTOCOLS) {
    const api = panel.client(protocol);
    await api.login();
    await api.get('/api/dashboard'); // warm-up: connection, TLS session
    const single = [];
    for (let i = 0; i < rounds; i++) single.push(await timed(() => api.get('/api/dashboard')));
    const parallel = [];
    for (let i = 0; i < 5; i++) {
      parallel.push(await timed(() => Promise.all(Array.from({ length: 20 }, () => api.get('/api/dashboard')))));
    }
    const m = median(single);
    const p = median(parallel);
    console.log(`${protocol}: single median ${m.toFixed(1)} ms (min ${Math.min(...single).toFixed(1)}, ` +
      `max ${Math.max(...single).toFixed(1)}); 20 at once median ${p.toFixed(1)} ms = ${(p / m).toFixed(2)}x one`);
    api.close();
  }
} finally {
  await panel.stop();
}
