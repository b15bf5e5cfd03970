// The panel's resident memory idle and after 10,000 requests, and the latency of GET /api/me
// with and without logins running back to back beside it.
// Usage: ZORNA_BIN=build/zorna node bench/panel_bench.mjs [requests=10000] [meRequests=3000]
import https from 'node:https';
import http2 from 'node:http2';
import { readFileSync } from 'node:fs';
import { startPanel, USER, PASSWORD } from '../tests/e2e/lib/panel.mjs';

const total = Number(process.argv[2] ?? 10000);
const meCount = Number(process.argv[3] ?? 3000);

const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
// Resident memory split: shared library pages count fully in RSS, but only in part in PSS;
// anonymous memory is the process's own.
function memory(pid) {
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(rollup)[1]);
  return `RSS ${mb(rssKiB(pid))} MB (file-backed ${mb(field('Rss') - field('Pss_Anon'))} MB, PSS ${mb(field('Pss'))} MB, anonymous ${mb(field('Pss_Anon'))} MB)`;
}
const mb = (kib) => (kib / 1024).toFixed(1);

function h2Get(session, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const s = session.request({ ':path': path, ...headers });
    let status = 0;
    s.on('response', (h) => { status = h[':status']; });
    s.on('data', () => {});
    s.on('end', () => resolve(status));
    s.on('error', reject);
    s.end();
  });
}

function h1Get(agent, url, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = https.get(new URL(path, url), { agent, headers, rejectUnauthorized: false }, (res) => {
      res.on('data', () => {});
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
  });
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];

async function timeMe(session, cookie, count) {
  const times = [];
  for (let i = 0; i < count; i++) {
    const t = process.hrtime.bigint();
    const status = await h2Get(session, '/api/me', { cookie });
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
    if (status !== 200) throw new Error(`/api/me: ${status}`);
  }
  times.sort((a, b) => a - b);
  return { p50: percentile(times, 0.5), p99: percentile(times, 0.99), max: times.at(-1) };
}

const panel = await startPanel({ agent: false });
try {
  const pid = panel.child.pid;
  await new Promise((r) => setTimeout(r, 1000));
  const idle = rssKiB(pid);
  const idleDetail = memory(pid);

  // A session cookie for the requests behind the login.
  const login = await panel.client('http/1.1').login(USER, PASSWORD);
  const cookie = login.headers['set-cookie'][0].split(';')[0];

  const agent = new https.Agent({ keepAlive: true, maxSockets: 8, rejectUnauthorized: false });
  const session = http2.connect(panel.url, { rejectUnauthorized: false });
  const paths = ['/api/health', '/api/me', '/', '/app.js', '/api/info', '/api/activity'];
  let next = 0;
  async function worker(useH2) {
    for (;;) {
      const i = next++;
      if (i >= total) return;
      const path = paths[i % paths.length];
      const status = useH2 ? await h2Get(session, path, { cookie }) : await h1Get(agent, panel.url, path, { cookie });
      if (status !== 200) throw new Error(`${path}: ${status}`);
    }
  }
  const started = Date.now();
  await Promise.all(Array.from({ length: 16 }, (_, k) => worker(k % 2 === 0)));
  const seconds = (Date.now() - started) / 1000;
  const busy = rssKiB(pid);
  const busyDetail = memory(pid);

  console.log(`resident memory idle after start: ${mb(idle)} MB (goal <= 8 MB): ${idleDetail}`);
  console.log(`resident memory after ${total} requests (HTTP/1.1 keep-alive and HTTP/2, 16 at a time, ${(total / seconds).toFixed(0)} req/s): ${mb(busy)} MB (goal <= 32 MB): ${busyDetail}`);

  // GET /api/me one after another on one HTTP/2 session, alone and beside logins.
  await timeMe(session, cookie, 300); // warm up
  const alone = await timeMe(session, cookie, meCount);
  let stop = false;
  let logins = 0;
  const loginSession = http2.connect(panel.url, { rejectUnauthorized: false });
  const body = JSON.stringify({ user: USER, password: PASSWORD });
  const loginLoop = (async () => {
    while (!stop) {
      const status = await new Promise((resolve, reject) => {
        const s = loginSession.request({ ':method': 'POST', ':path': '/api/login', 'x-requested-with': 'panel', 'content-type': 'application/json' });
        let st = 0;
        s.on('response', (h) => { st = h[':status']; });
        s.on('data', () => {});
        s.on('end', () => resolve(st));
        s.on('error', reject);
        s.end(body);
      });
      if (status !== 200) throw new Error(`login: ${status}`);
      logins++;
    }
  })();
  await new Promise((r) => setTimeout(r, 300)); // the first login is under way
  const beside = await timeMe(session, cookie, meCount);
  stop = true;
  await loginLoop;
  const fmt = (r) => `p50 ${r.p50.toFixed(2)} ms, p99 ${r.p99.toFixed(2)} ms, max ${r.max.toFixed(2)} ms`;
  console.log(`GET /api/me alone:          ${fmt(alone)}`);
  console.log(`GET /api/me beside logins:  ${fmt(beside)} (${logins} logins meanwhile)`);
  console.log(`p99 difference: ${(beside.p99 - alone.p99).toFixed(2)} ms (goal <= 5 ms)`);
  session.close();
  loginSession.close();
  agent.destroy();
} finally {
  await panel.stop();
}
