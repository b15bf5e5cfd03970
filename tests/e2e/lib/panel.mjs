// A real `zorna serve` on 127.0.0.1 for black-box tests, beside a test-mode agent, all in a
// temporary tree, and request helpers over HTTP/1.1 and HTTP/2.
//
//   import { startPanel, PROTOCOLS, USER, PASSWORD } from './lib/panel.mjs';
//
//   const panel = await startPanel(options);
//     options.tree      an existing tempTree() to reuse (kept by stop(); see restart())
//     options.env       extra environment for agent and panel
//     options.agent     false: start no agent (default true)
//     options.login     false: create no login (default: USER with PASSWORD via `admin passwd`)
//     options.before    async (panel) => {} run after the login is created, before serve starts
//                       (write store.json or tls files here)
//     options.launch    a command and its arguments that serve's command line is appended to
//                       (such as unshare … sh -c '…; exec "$@"' sh); panel.child is then that
//                       process, which must exec serve in the end
//     options.bin       the executable serve runs from (default BIN)
//   panel.url           "https://127.0.0.1:<port>/"        panel.port, panel.env, panel.tree
//   panel.storePath     <PANEL_DATA>/store.json           panel.tlsDir  <PANEL_ETC>/tls
//   panel.log           serve's standard error and output so far
//   panel.waitForLog(text)
//   A port taken by another process between choosing it and serve binding it makes startPanel
//   try again on a new one; serve counts as started once it presents the certificate in tlsDir.
//   await panel.restart()   stops serve only and starts it again on the same port and tree
//   await panel.stopServe() stops serve only;  await panel.stop() stops everything, removes tree
//
//   const c = panel.client('h2' | 'http/1.1', { localAddress });   one HTTP/2 session, or one
//                       connection a request; localAddress such as '127.0.0.2' picks the client
//                       address the panel sees
//   const res = await c.request(method, path, { body, headers, panelHeader = true, cookie });
//     body: object (sent as JSON), string or Buffer; panelHeader adds X-Requested-With: panel;
//     cookie overrides the client's session cookie (null: send none).
//   res = { status, headers (lower-case names; set-cookie always an array), body (Buffer),
//           text, json (undefined unless JSON), alpn }
//   c.get(path, opts), c.post(path, body, opts), c.delete(path, opts)
//   await c.login(user = USER, password = PASSWORD)   keeps the session cookie in c.cookie
//   await panel.loggedIn(protocol, user?, password?)  a new client, already logged in
//   c.close()
//
//   PROTOCOLS = ['http/1.1', 'h2'] for running one test body over both.
//
//   Store helpers (use while serve is stopped, or in `before`):
//   readStore(panel) / writeStore(panel, doc)   store.json as an object
//   addSession(doc, user, expires: Date) -> cookie "zorna_session=<token>"; the store keeps
//                       only the SHA-256 of the token
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createHash, randomBytes, X509Certificate } from 'node:crypto';
import tls from 'node:tls';
import { join } from 'node:path';
import https from 'node:https';
import http2 from 'node:http2';
import net from 'node:net';
import { BIN, startAgent, tempTree, waitFor } from './agent.mjs';

const run = promisify(execFile);

export const USER = 'admin';
export const PASSWORD = 'richtig-geheim-1';
export const PROTOCOLS = ['http/1.1', 'h2'];

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export async function adminPasswd(env, name, password) {
  await run(BIN, ['admin', 'passwd', name, password], { env });
}

// The certificate the TLS server on the port presents in its handshake.
export function servedCert(port) {
  return new Promise((resolve, reject) => {
    const s = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] }, () => {
      const raw = s.getPeerCertificate().raw;
      s.end();
      resolve(new X509Certificate(raw));
    });
    // Whatever else holds the port may never answer a handshake.
    s.setTimeout(5000, () => s.destroy(new Error(`no TLS handshake on port ${port}`)));
    s.on('error', reject);
  });
}

// Whether the server on the port presents the certificate in tlsDir: that it is the serve
// started with that tree, not another process that holds the port.
export async function presentsCertOf(port, tlsDir) {
  try {
    const own = new X509Certificate(readFileSync(join(tlsDir, 'cert.pem')));
    return (await servedCert(port)).fingerprint256 === own.fingerprint256;
  } catch {
    return false;
  }
}

// serve's last words when another process holds the port it was to listen on.
export const ADDRESS_IN_USE = 'Address already in use';
const portAttempts = 5;

export async function startPanel({ tree, env: extraEnv = {}, agent: withAgent = true, login = true, before, launch = [], bin = BIN } = {}) {
  const ownTree = !tree;
  tree = tree ?? tempTree('zorna-panel-');
  mkdirSync(tree.env.PANEL_ETC, { recursive: true });
  let agent = null;
  let env;
  if (withAgent) {
    agent = await startAgent({ tree, env: extraEnv });
    env = { ...agent.env };
  } else {
    env = { ...process.env, ...tree.env, PANEL_DRYRUN: '1', ...extraEnv };
  }
  const panel = {
    url: '',
    port: 0,
    env,
    tree,
    agent,
    storePath: join(tree.env.PANEL_DATA, 'store.json'),
    tlsDir: join(tree.env.PANEL_ETC, 'tls'),
    child: null,
    log: '',
    exited: null,
    clients: [],
    usePort(port) {
      this.port = port;
      this.url = `https://127.0.0.1:${port}/`;
      env.PANEL_LISTEN = `127.0.0.1:${port}`;
    },
    async startServe() {
      this.log = '';
      this.exited = null;
      const [cmd, ...args] = [...launch, bin, 'serve'];
      const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
      this.child = child;
      child.stdout.on('data', (d) => { this.log += d; });
      child.stderr.on('data', (d) => { this.log += d; });
      child.on('exit', (code, signal) => { this.exited = { code, signal }; });
      await waitFor(() => this.exited !== null || this.log.includes('läuft auf'), {
        timeoutMs: 20000, what: 'panel start',
      });
      if (this.exited) throw new Error(`serve exited at start: ${this.log}`);
      await waitFor(async () => this.exited !== null || await presentsCertOf(this.port, this.tlsDir), {
        timeoutMs: 10000, what: 'panel port',
      });
      if (this.exited) throw new Error(`serve exited at start: ${this.log}`);
    },
    async stopServe() {
      for (const c of this.clients.splice(0)) c.close();
      if (this.child && this.exited === null) {
        const child = this.child;
        child.kill('SIGKILL');
        await new Promise((r) => (this.exited !== null ? r() : child.once('exit', r)));
      }
    },
    async restart() {
      await this.stopServe();
      await this.startServe();
    },
    async stop() {
      await this.stopServe();
      if (agent) await agent.stop();
      if (ownTree) tree.remove();
    },
    waitForLog(text, timeoutMs = 10000) {
      return waitFor(() => this.log.includes(text), { timeoutMs, what: `log line ${JSON.stringify(text)}` });
    },
    async loggedIn(protocol, user = USER, password = PASSWORD) {
      const c = this.client(protocol);
      await c.login(user, password);
      return c;
    },
    client(protocol, options) {
      const c = new PanelClient(this.url, protocol, options);
      this.clients.push(c);
      return c;
    },
  };
  try {
    if (login) await adminPasswd(env, USER, PASSWORD);
    if (before) await before(panel);
    for (let attempt = 1; ; attempt++) {
      panel.usePort(await freePort());
      try {
        await panel.startServe();
        break;
      } catch (e) {
        if (attempt === portAttempts || !panel.exited || !panel.log.includes(ADDRESS_IN_USE)) throw e;
      }
    }
  } catch (e) {
    await panel.stop();
    throw e;
  }
  return panel;
}

function finish(status, rawHeaders, chunks, alpn) {
  const headers = {};
  for (const [name, value] of Object.entries(rawHeaders)) {
    if (name.startsWith(':')) continue;
    headers[name] = value;
  }
  headers['set-cookie'] = [].concat(headers['set-cookie'] ?? []);
  const body = Buffer.concat(chunks);
  const text = body.toString('utf8');
  let parsed;
  try { parsed = JSON.parse(text); } catch { parsed = undefined; }
  return { status, headers, body, text, json: parsed, alpn };
}

function h1Request(url, method, path, headers, payload, localAddress) {
  return new Promise((resolve, reject) => {
    const req = https.request(new URL(url), {
      method, path, headers, rejectUnauthorized: false, ALPNProtocols: ['http/1.1'], agent: false,
      ...(localAddress ? { localAddress } : {}),
    }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve(finish(res.statusCode, res.headers, chunks, res.socket?.alpnProtocol)));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(payload);
  });
}

function h2Request(session, method, path, headers, payload) {
  return new Promise((resolve, reject) => {
    const stream = session.request({ ':method': method, ':path': path, ...headers });
    const chunks = [];
    let head = {};
    stream.on('response', (h) => { head = h; });
    stream.on('data', (d) => chunks.push(d));
    stream.on('end', () => resolve(finish(head[':status'], head, chunks, session.alpnProtocol)));
    stream.on('error', reject);
    stream.end(payload);
  });
}

export class PanelClient {
  constructor(url, protocol, { localAddress } = {}) {
    if (!PROTOCOLS.includes(protocol)) throw new Error(`unknown protocol ${protocol}`);
    this.url = url;
    this.localAddress = localAddress;
    this.protocol = protocol;
    this.cookie = null; // "zorna_session=<token>"
    this.session = null;
  }

  h2() {
    if (!this.session || this.session.closed || this.session.destroyed) {
      const u = new URL(this.url);
      const localAddress = this.localAddress;
      this.session = http2.connect(this.url, {
        rejectUnauthorized: false,
        ALPNProtocols: ['h2'],
        ...(localAddress ? {
          createConnection: () => tls.connect({
            host: u.hostname, port: Number(u.port), localAddress, ALPNProtocols: ['h2'], rejectUnauthorized: false,
          }),
        } : {}),
      });
      this.session.on('error', () => {});
    }
    return this.session;
  }

  async request(method, path, { body, headers: extra = {}, panelHeader = true, cookie } = {}) {
    const headers = {};
    for (const [k, v] of Object.entries(extra)) headers[k.toLowerCase()] = v;
    if (panelHeader) headers['x-requested-with'] ??= 'panel';
    const sendCookie = cookie === undefined ? this.cookie : cookie;
    if (sendCookie) headers.cookie = sendCookie;
    let payload;
    if (body !== undefined) {
      payload = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
      headers['content-type'] ??= 'application/json';
      if (this.protocol === 'http/1.1') headers['content-length'] = payload.length;
    }
    return this.protocol === 'h2'
      ? h2Request(this.h2(), method, path, headers, payload)
      : h1Request(this.url, method, path, headers, payload, this.localAddress);
  }

  get(path, opts) { return this.request('GET', path, opts); }
  post(path, body, opts) { return this.request('POST', path, { ...opts, body }); }
  delete(path, opts) { return this.request('DELETE', path, opts); }

  async login(user = USER, password = PASSWORD) {
    const res = await this.post('/api/login', { user, password });
    if (res.status !== 200) throw new Error(`login failed: ${res.status} ${res.text}`);
    const pair = res.headers['set-cookie'].map((c) => c.split(';')[0]).find((c) => c.startsWith('zorna_session='));
    if (!pair) throw new Error(`no session cookie: ${JSON.stringify(res.headers)}`);
    this.cookie = pair;
    return res;
  }

  close() {
    if (this.session) this.session.close();
    this.session = null;
  }
}

export function readStore(panel) {
  return JSON.parse(readFileSync(panel.storePath, 'utf8'));
}

export function writeStore(panel, doc) {
  mkdirSync(panel.tree.env.PANEL_DATA, { recursive: true });
  writeFileSync(panel.storePath, JSON.stringify(doc, null, 2), { mode: 0o600 });
}

export function sessionKey(token) {
  return createHash('sha256').update(token).digest('hex');
}

export function addSession(doc, user, expires) {
  const token = randomBytes(32).toString('hex');
  doc.sessions ??= {};
  doc.sessions[sessionKey(token)] = { user, expires: expires.toISOString() };
  return `zorna_session=${token}`;
}

export { BIN, tempTree, waitFor };
