// The panel's figures under saturation: request rates and error counts of wrk (HTTP/1.1) and
// h2load (HTTP/2), each alone, over the mix of authenticated reads and a static file; the same
// with 1,000 idle connections open; how long a new client waits for GET /api/me meanwhile; and
// the panel's resident memory before, at the peak and after.
// Usage: ZORNA_BIN=build/zorna node bench/panel_load.mjs [seconds=20] [idle=1000]
import { startPanel, PROTOCOLS } from '../tests/e2e/lib/panel.mjs';
import { runWrk, runH2load, openIdle, timedGet, READS } from '../tests/e2e/lib/load.mjs';
import { processMemory, settle } from '../tests/e2e/lib/process.mjs';

const seconds = Number(process.argv[2] ?? 20);
const idleCount = Number(process.argv[3] ?? 1000);

const panel = await startPanel({ agent: false });
const mib = (x) => `${x.toFixed(1)} MiB`;
const memory = () => processMemory(panel.child.pid);
const line = (what, r) => console.log(`${what}: ${r.requests} requests, ${r.rate} req/s, non-2xx ${r.bad}, errors ${r.errors}`);
try {
  const cookie = (await panel.loggedIn('h2')).cookie;
  await settle();
  const start = memory();
  console.log(`mix: ${READS.join(' ')}; ${seconds} s per run`);
  console.log(`panel VmRSS at the start: ${mib(start.rss)}`);

  line('wrk (HTTP/1.1, 32 connections)', await runWrk(panel.url, { cookie, seconds }));
  line('h2load (HTTP/2, 16 clients x 8 streams)', await runH2load(panel.url, { cookie, seconds }));

  const idle = await openIdle(panel.url, idleCount);
  console.log(`${idle.count} idle connections open; panel VmRSS ${mib(memory().rss)}`);
  const both = Promise.all([runWrk(panel.url, { cookie, seconds }), runH2load(panel.url, { cookie, seconds })]);
  await new Promise((r) => setTimeout(r, (seconds * 1000) / 2));
  for (const protocol of PROTOCOLS) {
    const times = [];
    for (let i = 0; i < 5; i++) {
      const r = await timedGet(panel.url, protocol, '/api/me', cookie);
      if (r.status !== 200) throw new Error(`${protocol}: status ${r.status}`);
      times.push(r.ms);
    }
    times.sort((a, b) => a - b);
    console.log(`new ${protocol} client under load beside ${idle.count} idle: GET /api/me median ${times[2].toFixed(1)} ms, max ${times[4].toFixed(1)} ms (connection and handshake included)`);
  }
  const [wrk, h2load] = await both;
  line(`wrk beside h2load and ${idle.count} idle`, wrk);
  line(`h2load beside wrk and ${idle.count} idle`, h2load);
  console.log(`idle connections closed by the panel meanwhile: ${idle.closed()}`);
  idle.close();
  await settle(2000);
  const end = memory();
  console.log(`panel VmRSS: start ${mib(start.rss)}, peak ${mib(end.peak)}, after ${mib(end.rss)}`);
} finally {
  await panel.stop();
}
