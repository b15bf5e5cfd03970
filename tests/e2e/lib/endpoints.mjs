// A JSON API client for the panel over HTTP/1.1 or HTTP/2 (ALPN "h2"), carrying the session
// cookie and the header that the API client of the browser sends.
import https from 'node:https';
import http2 from 'node:http2';
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, startAgent, waitFor } from './agent.mjs';

export const PROTOCOLS = ['http/1.1', 'h2'];

function h1Request(url, method, path, headers, body) {
  return new Promise((resolve, reject) => {
    const req = https.request(new URL(path, url), {
      method,
      headers,
      rejectUnauthorized: false,
      ALPNProtocols: ['http/1.1'],
      agent: false,
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text, alpn: res.socket.alpnProtocol }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

function h2Request(session, method, path, headers, body) {
  return new Promise((resolve, reject) => {
    const stream = session.request({ ':method': method, ':path': path, ...headers });
    let text = '';
    let head = {};
    stream.setEncoding('utf8');
    stream.on('response', (h) => { head = h; });
    stream.on('data', (d) => { text += d; });
    stream.on('end', () => resolve({ status: head[':status'], headers: head, text, alpn: session.alpnProtocol }));
    stream.on('error', reject);
    stream.end(body);
  });
}

export class ApiClient {
  constructor(url, protocol) {
    this.url = url;
    this.protocol = protocol;
    this.cookie = null;
    this.session = null;
  }

  h2() {
    if (!this.session || this.session.closed || this.session.destroyed) {
      this.session = http2.connect(this.url, { rejectUnauthorized: false, ALPNProtocols: ['h2'] });
      this.session.on('error', () => {});
    }
    return this.session;
  }

  // Resolves to {status, headers, text, json, alpn}; json is undefined when the body is not JSON.
  // `body` may be an object (sent as JSON) or a string (sent as it is).
  async request(method, path, body, { headers: extra = {}, panelHeader = true } = {}) {
    const headers = { ...extra };
    if (panelHeader) headers['x-requested-with'] = 'panel';
    if (this.cookie) headers.cookie = this.cookie;
    let payload;
    if (body !== undefined) {
      payload = typeof body === 'string' ? body : JSON.stringify(body);
      headers['content-type'] = 'application/json';
      if (this.protocol === 'http/1.1') headers['content-length'] = Buffer.byteLength(payload);
    }
    const res = this.protocol === 'h2'
      ? await h2Request(this.h2(), method, path, headers, payload)
      : await h1Request(this.url, method, path, headers, payload);
    try { res.json = JSON.parse(res.text); } catch { res.json = undefined; }
    return res;
  }

  get(path, opts) { return this.request('GET', path, undefined, opts); }
  post(path, body, opts) { return this.request('POST', path, body, opts); }
  delete(path, opts) { return this.request('DELETE', path, undefined, opts); }

  async login(user, password) {
    const res = await this.post('/api/login', { user, password });
    if (res.status !== 200) throw new Error(`login failed: ${res.status} ${res.text}`);
    const setCookie = [].concat(res.headers['set-cookie'] ?? []);
    const session = setCookie.map((c) => c.split(';')[0]).find((c) => c.startsWith('zorna_session='));
    if (!session) throw new Error(`no session cookie: ${JSON.stringify(res.headers)}`);
    this.cookie = session;
    return this;
  }

  close() {
    if (this.session) this.session.close();
    this.session = null;
  }
}

// ---- Helpers around a running panel (the harness's startPanel result) ----------------------


export const ZERO_TIME = '0001-01-01T00:00:00Z';
export const AGENT_UNREACHABLE = 'Agent nicht erreichbar – läuft der Dienst zorna-agent?';

export function storePath(panel) { return join(panel.env.PANEL_DATA, 'store.json'); }
export function readStore(panel) { return JSON.parse(readFileSync(storePath(panel), 'utf8')); }

export async function loggedIn(panel, protocol, user, password) {
  const client = new ApiClient(panel.url, protocol);
  return client.login(user, password);
}

// Stops the panel's agent; restartAgent brings up a fresh one on the same socket.
export async function stopAgent(panel) { await panel.agent.stop(); }
export async function restartAgent(panel) {
  await panel.agent.stop();
  panel.agent = await startAgent({ tree: panel.tree });
}

// Restarts `serve` on the same tree and port, after `edit` has changed the stored document.
export async function restartServe(panel, edit = () => {}) {
  const previousStop = panel.stop.bind(panel);
  if (panel.exited === null) {
    const old = panel.child;
    old.kill('SIGKILL');
    await new Promise((r) => old.once('exit', r));
  }
  const doc = readStore(panel);
  edit(doc);
  writeFileSync(storePath(panel), JSON.stringify(doc, null, 2));
  const child = spawn(BIN, ['serve'], { env: panel.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  let exited = null;
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  child.on('exit', (code, signal) => { exited = { code, signal }; });
  panel.child = child;
  panel.stop = async () => {
    if (exited === null) {
      child.kill('SIGKILL');
      await new Promise((r) => child.once('exit', r));
    }
    await previousStop();
  };
  Object.defineProperty(panel, 'log', { get: () => log, configurable: true });
  await waitFor(() => exited !== null || log.includes('läuft auf'), { timeoutMs: 20000, what: 'serve restart' });
  if (exited) throw new Error(`serve exited at restart: ${log}`);
  // The listener comes up right after the start line.
  await waitFor(async () => {
    try { await new ApiClient(panel.url, 'http/1.1').get('/api/health'); return true; } catch { return false; }
  }, { timeoutMs: 10000, what: 'serve port' });
}

// The activity texts, newest first, as stored.
export function activityTexts(panel) { return (readStore(panel).activity ?? []).map((a) => a.text); }

export { waitFor };
