// Load on a running panel, for the black-box load test and its benchmark:
//   await runWrk(url, { cookie, paths, seconds, connections, threads })    HTTP/1.1 through wrk
//   await runH2load(url, { cookie, paths, seconds, clients, streams })     HTTP/2 through h2load
//     both resolve to { requests, rate (per second), bad (answers outside 2xx), errors (socket
//     errors, failed or timed-out requests), output }
//   const idle = await openIdle(url, count)   count connections, half HTTP/1.1 and half HTTP/2,
//     each after one answered request, so they sit in the idle state; idle.close()
//   await timedGet(url, protocol, path, cookie)  { status, ms } of one request on a new connection
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import http2 from 'node:http2';
import tls from 'node:tls';
import { PanelClient } from './panel.mjs';

// The authenticated reads of the mix, and a static file.
export const READS = ['/api/me', '/api/info', '/api/domains', '/app.js'];

function runTool(cmd, args, timeoutMs) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { timeout: timeoutMs, maxBuffer: 16 * 1024 * 1024 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd} failed: ${err.message}\n${stdout}\n${stderr}`));
      else resolve(stdout + stderr);
    });
  });
}

const number = (text, re) => { const m = text.match(re); return m ? Number(m[1]) : null; };

export async function runWrk(url, { cookie, paths = READS, seconds = 10, connections = 32, threads = 1 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'zorna-wrk-'));
  try {
    const script = join(dir, 'mix.lua');
    // Counts every answer outside 2xx itself: wrk's own count lets 3xx pass.
    writeFileSync(script, `
local paths = {${paths.map((p) => JSON.stringify(p)).join(', ')}}
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) n = 0; bad = 0 end
wrk.headers["Cookie"] = ${JSON.stringify(cookie ?? '')}
wrk.headers["X-Requested-With"] = "panel"
function request()
  n = n % #paths + 1
  return wrk.format("GET", paths[n])
end
function response(status, headers, body)
  if status < 200 or status > 299 then bad = bad + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("bad") end
  io.write(string.format("bad answers: %d\\n", total))
end
`);
    const output = await runTool('wrk', ['-t', String(threads), '-c', String(connections), '-d', `${seconds}s`,
      '--timeout', '30s', '-s', script, url], (seconds + 60) * 1000);
    const socket = output.match(/Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)/);
    return {
      requests: number(output, /(\d+) requests in/),
      rate: number(output, /Requests\/sec:\s+([\d.]+)/),
      bad: number(output, /bad answers: (\d+)/),
      errors: socket ? socket.slice(1).reduce((a, b) => a + Number(b), 0) : 0,
      output,
    };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export async function runH2load(url, { cookie, paths = READS, seconds = 10, clients = 16, streams = 8, threads = 1 } = {}) {
  const base = url.replace(/\/$/, '');
  const output = await runTool('h2load', ['-D', String(seconds), '-c', String(clients), '-m', String(streams),
    '-t', String(threads), '-T', '30', '-N', '30', '-H', `cookie: ${cookie ?? ''}`, '-H', 'x-requested-with: panel',
    ...paths.map((p) => base + p)], (seconds + 60) * 1000);
  const m = output.match(/requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, (\d+) timeout/);
  const codes = output.match(/status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx/);
  if (!m || !codes) throw new Error(`unexpected h2load output:\n${output}`);
  return {
    requests: Number(m[3]),
    rate: number(output, /finished in [\d.]+m?s, ([\d.]+) req\/s/),
    bad: Number(codes[2]) + Number(codes[3]) + Number(codes[4]),
    errors: Number(m[5]) + Number(m[6]) + Number(m[7]),
    output,
  };
}

function idleH1(u) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: u.hostname, port: Number(u.port), ALPNProtocols: ['http/1.1'], rejectUnauthorized: false });
    socket.once('error', reject);
    socket.once('secureConnect', () => socket.write(`GET /api/health HTTP/1.1\r\nHost: ${u.host}\r\n\r\n`));
    let seen = '';
    const onData = (d) => {
      seen += d;
      const head = seen.indexOf('\r\n\r\n');
      const length = number(seen, /content-length: (\d+)/i);
      if (head >= 0 && length !== null && Buffer.byteLength(seen) >= head + 4 + length) {
        socket.off('data', onData);
        socket.off('error', reject);
        socket.on('error', () => {});
        resolve(socket);
      }
    };
    socket.on('data', onData);
  });
}

function idleH2(url) {
  return new Promise((resolve, reject) => {
    const session = http2.connect(url, { rejectUnauthorized: false });
    session.once('error', reject);
    const stream = session.request({ ':path': '/api/health' });
    stream.on('error', reject);
    stream.resume();
    stream.on('end', () => {
      session.off('error', reject);
      session.on('error', () => {});
      resolve(session);
    });
  });
}

export async function openIdle(url, count) {
  const u = new URL(url);
  const open = [];
  try {
    // A few at a time: a thousand handshakes at once only measure the client's own queue.
    for (let i = 0; i < count; i += 50) {
      const batch = Array.from({ length: Math.min(50, count - i) }, (_, j) => ((i + j) % 2 ? idleH2(url) : idleH1(u)));
      open.push(...await Promise.all(batch));
    }
  } catch (e) {
    for (const c of open) c.destroy();
    throw e;
  }
  return {
    count: open.length,
    // Connections the panel has closed since they were opened.
    closed() { return open.filter((c) => c.destroyed || c.closed).length; },
    close() { for (const c of open) c.destroy(); },
  };
}

export async function timedGet(url, protocol, path, cookie) {
  const client = new PanelClient(url, protocol);
  client.cookie = cookie;
  const start = process.hrtime.bigint();
  try {
    const res = await client.get(path);
    return { status: res.status, json: res.json, ms: Number(process.hrtime.bigint() - start) / 1e6 };
  } finally {
    client.close();
  }
}
