// What an idle panel costs, and what it keeps after real use.
//  1. Idle: the context switches of all of the panel's threads over IDLE seconds, its threads.
//  2. Soak: h2load on GET /api/me (16 connections × 10 streams) for SOAK seconds beside a client
//     creating and deleting domains in a loop; the requests, cycles and failures, the peak of
//     threads and RSS.
//  3. After: RSS and threads 1 s after the soak and after IDLE seconds of idle, and the context
//     switches of that idle stretch.
// Usage: [IDLE=60] [SOAK=120] [PANEL_THREADS=…] ZORNA_BIN=build/zorna node bench/panel_idle.mjs
// Never part of the test run.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { startPanel } from '../tests/e2e/lib/panel.mjs';

const idleSeconds = Number(process.env.IDLE ?? 60);
const soakSeconds = Number(process.env.SOAK ?? 120);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const statusMB = (pid, field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const rssMB = (pid) => statusMB(pid, 'VmRSS');
// Resident memory with its anonymous part (the heap, the stacks): the rest is the program's and
// the libraries' pages, which a load pages in and which stay shared with every other user.
const memory = (pid) => `RSS ${rssMB(pid).toFixed(1)} MB (anonymous ${statusMB(pid, 'RssAnon').toFixed(1)} MB)`;
const threads = (pid) => readdirSync(`/proc/${pid}/task`).length;
// Voluntary and involuntary switches of each thread alive now, by its id.
function switches(pid) {
  const byThread = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      byThread.set(tid, Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]) +
        Number(/^nonvoluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]));
    } catch {
      // ended between the listing and the read
    }
  }
  return byThread;
}

// The switches between two readings: of the threads alive at the end, from their first
// reading (0 for threads started since); a thread that ended in between is missed.
function switchesBetween(before, after) {
  let sum = 0;
  for (const [tid, count] of after) sum += count - (before.get(tid) ?? 0);
  return sum;
}

async function idleStretch(pid, label) {
  const before = switches(pid);
  await sleep(idleSeconds * 1000);
  const count = switchesBetween(before, switches(pid));
  console.log(`${label}: ${count} context switches in ${idleSeconds} s (${(count / idleSeconds).toFixed(2)}/s), ${threads(pid)} threads, ${memory(pid)}`);
}

const panel = await startPanel({ env: process.env.PANEL_THREADS ? { PANEL_THREADS: process.env.PANEL_THREADS } : {} });
try {
  const pid = panel.child.pid;
  await sleep(2000);
  await idleStretch(pid, 'idle at start');

  const client = panel.client('h2');
  await client.login();
  const url = new URL(panel.url);
  const h2load = spawn('h2load', ['-c16', '-m10', '-t4', `-D${soakSeconds}`, '-H', `cookie: ${client.cookie}`,
    `https://127.0.0.1:${url.port}/api/me`], { stdio: ['ignore', 'pipe', 'pipe'] });
  let h2out = '';
  h2load.stdout.on('data', (d) => { h2out += d; });
  const h2done = new Promise((r) => h2load.on('exit', r));

  let cycles = 0;
  let failures = 0;
  let peakThreads = 0;
  let peakRss = 0;
  const end = Date.now() + soakSeconds * 1000;
  const sampler = setInterval(() => {
    peakThreads = Math.max(peakThreads, threads(pid));
    peakRss = Math.max(peakRss, rssMB(pid));
  }, 200);
  while (Date.now() < end) {
    const name = `soak-${cycles % 50}.example`;
    const created = await client.post('/api/domains', { domain: name, php: '8.2' });
    const deleted = await client.delete(`/api/domains/${name}`);
    if (created.status !== 201 || deleted.status !== 200) {
      if (failures++ === 0) console.log(`first failed cycle: ${created.status} ${created.text} / ${deleted.status} ${deleted.text}`);
    }
    cycles++;
  }
  await h2done;
  clearInterval(sampler);
  const done = /requests: (\d+) total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed/.exec(h2out);
  console.log(`soak: ${soakSeconds} s, h2load ${done ? `${done[1]} requests, ${done[3]} succeeded, ${done[4]} failed` : h2out.trim()}; ${cycles} create/delete cycles, ${failures} failed; peak ${peakThreads} threads, ${peakRss.toFixed(1)} MB`);
  client.close();
  await sleep(1000);
  console.log(`1 s after: ${threads(pid)} threads, ${memory(pid)}`);
  await idleStretch(pid, 'idle after the soak');
} finally {
  await panel.stop();
}
