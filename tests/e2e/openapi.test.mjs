// The API description, GET /api/openapi.json, against the panel that serves it: a valid OpenAPI
// document, every route the router answers and every method on it described, and one real
// request per route over both protocols (a scripted agent behind), each answer checked against
// the schema the document gives for its status, the access check's refusals included.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { validate, compileErrors } from '../browser/node_modules/@readme/openapi-parser/dist/index.js';
import Ajv2020 from '../browser/node_modules/ajv/dist/2020.js';
import { PROTOCOLS, PASSWORD } from './lib/panel.mjs';
import { ok, panelWithScriptedAgent } from './lib/scripted_agent.mjs';
import { makePackage, NO_TEST_KEY } from './lib/packages.mjs';
import { totp } from './lib/totp.mjs';

const SECURITY_HEADERS = ['x-content-type-options', 'x-frame-options', 'referrer-policy',
  'content-security-policy', 'strict-transport-security'];
const METHODS = ['get', 'head', 'post', 'put', 'delete', 'patch'];
const ZERO = '0001-01-01T00:00:00Z';
const JOB = { id: 'j-1', type: 'ssl.issue', title: 'Zertifikat', status: 'running',
  started: '2027-01-02T03:04:05.5+01:00', ended: ZERO, log: 'läuft\n' };
const KEY = { id: '0123456789abcdef', type: 'ssh-ed25519', fingerprint: 'SHA256:abc', comment: '' };
const BACKUPS = { repository: '/var/backups/zorna', schedule: '03:30', keep: { daily: 7, weekly: 4, monthly: 6 },
  floor: { daily: 7, weekly: 4, monthly: 6 }, next: '2027-01-04T03:30:00Z',
  last: { started: '2027-01-03T03:30:00Z', ended: '2027-01-03T03:31:00Z', result: 'failed', sites: { panel: 'ok', 'x.example': 'restic: Fehler' } } };
const sftpState = (enabled) => ({ enabled, user: 'w_x', port: 22, keys: [KEY], password: false, password_login: false });

const SCRIPT = {
  'domain.apply': (p) => ok({ user: `w_${p.domain.replace(/[.-]/g, '_')}` }),
  'domain.delete': () => ok({ archive: '/srv/www/.deleted/x', databases: ['/srv/dumps/a.sql.gz'] }),
  'ssl.issue': () => ok({ job: JOB.id }),
  'apt.check': () => ok({ job: JOB.id }),
  'apt.upgrade': () => ok({ job: JOB.id }),
  'job.get': (p) => (p.id === JOB.id ? ok(JOB) : { ok: false, error: 'Job nicht gefunden' }),
  'services.list': () => ok([{ name: 'nginx', active: 'active', enabled: 'enabled' }]),
  'service.action': () => ok(),
  'php.versions': () => ok(['8.2']),
  'panel.update': () => ok({ unit: 'zorna-update-1' }),
  'panel.updatelog': () => ok({ log: 'fertig\n' }),
  'db.list': () => ok({ databases: [{ name: 'w_x_shop', user: 'w_x_shop', size: 4096 }] }),
  'db.create': (p) => ok({ name: `${p.sys_user.slice(2)}_${p.name}`, user: `${p.sys_user.slice(2)}_${p.name}`, password: 'geheim' }),
  'db.password': (p) => ok({ name: p.name, user: p.name, password: 'neu' }),
  'db.delete': () => ok({ dump: '/srv/dumps/x.sql.gz' }),
  'sftp.get': () => ok(sftpState(false)),
  'sftp.set': (p) => ok(sftpState(p.enabled)),
  'sftp.key.add': () => ok(KEY),
  'sftp.key.delete': () => ok(KEY),
  'sftp.password': () => ok({ password: 'sftp-geheim' }),
  'sftp.password.delete': () => ok(),
  'task.apply': (p) => ok({ schedule: `${p.schedule} *-*-* 00:00:00`, next: '2027-01-04T00:00:00Z' }),
  'task.status': () => ok({ tasks: {} }),
  'task.delete': () => ok(),
  'task.run': () => ok(),
  'task.log': () => ok({ lines: ['fertig'] }),
  'log.tail': () => ok({ lines: ['GET / 200'], file: '2049:17', offset: 10, rotated: false }),
  'backup.status': () => ok(BACKUPS),
  'backup.run': () => ok({ job: JOB.id }),
  'backup.settings': (p) => ok({ ...BACKUPS, schedule: p.schedule, keep: p.keep }),
  'backup.snapshots': () => ok({ snapshots: [{ id: '4f2a9c01', time: '2027-01-03T03:31:00Z', size: 4096, files: 12 },
    { id: '0badc0de', time: '2026-12-01T03:30:40Z', size: null, files: null }] }),
  'backup.restore': (p) => (p.snapshot === '4f2a9c01' ? ok({ job: JOB.id }) : { ok: false, error: 'Sicherung nicht gefunden', kind: 'not_found' }),
};

const pointer = (...parts) => parts.map((p) => String(p).replaceAll('~', '~0').replaceAll('/', '~1')).join('/');

// A multipart/form-data body with one file in the field "file".
function form(name, content) {
  const boundary = 'openapi-test-boundary';
  const body = Buffer.concat([
    Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${name}"\r\n` +
      'Content-Type: application/zip\r\n\r\n'),
    content,
    Buffer.from(`\r\n--${boundary}--\r\n`),
  ]);
  return { body, headers: { 'content-type': `multipart/form-data; boundary=${boundary}` } };
}

let panel;
let agent;
let doc;
let ajv;
let work;
let pkg;

before(async () => {
  ({ panel, agent } = await panelWithScriptedAgent(SCRIPT));
  work = mkdtempSync(join(tmpdir(), 'zorna-openapi-'));
  if (!NO_TEST_KEY) pkg = readFileSync(makePackage(join(work, 'next.zip'), { 'bin/zorna-amd64': 'x' }, { version: '0.2.0', level: 1 }));
});

after(async () => {
  await panel?.stop();
  await agent?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// Every operation of the document as "METHOD /pattern".
const operations = () => Object.entries(doc.paths).flatMap(([path, item]) =>
  METHODS.filter((m) => item[m]).map((m) => `${m.toUpperCase()} ${path}`));

function operationOf(key) {
  const [method, path] = key.split(' ');
  const op = doc.paths[path]?.[method.toLowerCase()];
  assert.ok(op, `${key} is not described`);
  return { op, method, path };
}

// The answer against the document: its status is described for the operation, its body is
// what that status's schema allows (none for an answer without content), and the security
// headers are there.
function check(key, res) {
  const { op, method, path } = operationOf(key);
  const answer = op.responses[String(res.status)];
  assert.ok(answer, `${key}: status ${res.status} is not described (${res.text})`);
  for (const h of SECURITY_HEADERS) assert.ok(res.headers[h], `${key}: ${h} missing`);
  const types = Object.keys(answer.content ?? {});
  if (method === 'HEAD' || types.length === 0) {
    assert.equal(res.body.length, 0, `${key} ${res.status}: a body where none is described`);
    return;
  }
  const type = res.headers['content-type'].split(';')[0];
  assert.ok(types.includes(type), `${key} ${res.status}: content type ${type} is not described`);
  if (type !== 'application/json') return;
  const schema = ajv.getSchema(`openapi.json#/${pointer('paths', path, method.toLowerCase(), 'responses', res.status, 'content', type, 'schema')}`);
  assert.ok(schema(res.json), `${key} ${res.status}: ${JSON.stringify(schema.errors)} in ${res.text}`);
}

it('serves a valid OpenAPI 3.1 document without login', async () => {
  for (const protocol of PROTOCOLS) {
    const res = await panel.client(protocol).get('/api/openapi.json', { panelHeader: false, cookie: null });
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'application/json; charset=utf-8');
    assert.equal(res.headers['cache-control'], 'no-store');
    for (const h of SECURITY_HEADERS) assert.ok(res.headers[h], h);
    doc = res.json;
  }
  assert.equal(doc.openapi, '3.1.0');
  const result = await validate(structuredClone(doc));
  assert.ok(result.valid, compileErrors(result));
  ajv = new Ajv2020({ strict: true, allErrors: true });
  // The panel's times: RFC 3339 with an offset and up to nine fractional digits.
  ajv.addFormat('date-time', /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$/);
  ajv.addVocabulary(['openapi', 'info', 'paths', 'components']);
  ajv.addSchema(doc, 'openapi.json');
});

it('describes every method the panel answers on each path', async () => {
  const c = panel.client('http/1.1');
  for (const [path, item] of Object.entries(doc.paths)) {
    const real = path.replace(/\{[^}]+\}/g, 'x');
    // The router names every method it has for a path in the 405's Allow header; GET and HEAD
    // are there for every path, from the embedded files.
    const res = await c.request('PATCH', real);
    assert.equal(res.status, 405, `PATCH ${real}`);
    const allowed = res.headers.allow.split(', ').filter((m) => m !== 'GET' && m !== 'HEAD').sort();
    const described = METHODS.filter((m) => item[m] && m !== 'get' && m !== 'head').map((m) => m.toUpperCase()).sort();
    assert.deepEqual(allowed, described, path);
    if (item.get) assert.ok(item.head, `${path}: HEAD of GET not described`);
  }
});

it('names the access of each operation: a token scope, session only, or none', () => {
  for (const key of operations()) {
    const { op, method } = operationOf(key);
    const kinds = op.security.map((r) => Object.keys(r).sort().join('+'));
    if (op.security.length === 0) continue;
    assert.ok(kinds[0] === 'session' || kinds[0] === 'panelHeader+session', `${key}: ${kinds}`);
    assert.equal(kinds[0] === 'session', method === 'GET', `${key}: the panel header goes with every method but GET`);
    const token = op.security.find((r) => r.apiToken);
    if (token) assert.deepEqual(token.apiToken, [method === 'GET' || method === 'HEAD' ? 'read' : 'write'], key);
    else assert.match(op.description, /API-Zugang wird abgelehnt/, key);
  }
});

for (const protocol of PROTOCOLS) {
  describe(`one request per route over ${protocol}`, () => {
    const site = `${protocol === 'h2' ? 'h2' : 'h1'}.example.org`;
    const db = `w_${site.replace(/\./g, '_')}_shop`.slice(2);
    let api;
    let read;
    let write;
    let taskId;
    let tokenId;
    const answered = new Set();

    // A token alone: no cookie and no panel header.
    const bearer = (token) => ({ headers: { authorization: `Bearer ${token}` }, cookie: null, panelHeader: false });

    // Sends one request (as the session, a token of that scope, or nobody), checks its answer
    // and, for a GET that succeeded, the same as HEAD.
    async function call(key, path, { status, body, as = 'session', headers = {} } = {}) {
      const { method } = operationOf(key);
      const client = as === 'session' ? api : panel.client(protocol);
      let opts = { body, headers };
      if (as === 'none') opts.cookie = null;
      if (as === 'read' || as === 'write') {
        const b = bearer(as === 'read' ? read : write);
        opts = { ...b, body, headers: { ...headers, ...b.headers } };
      }
      const res = await client.request(method, path, opts);
      if (status !== undefined) assert.equal(res.status, status, `${key}: ${res.text}`);
      check(key, res);
      if (res.status < 300) answered.add(key);
      if (method === 'GET' && res.status < 300) {
        const head = await client.request('HEAD', path, opts);
        assert.equal(head.status, res.status, `HEAD ${path}`);
        check(`HEAD ${key.slice(4)}`, head);
        answered.add(`HEAD ${key.slice(4)}`);
      }
      return res;
    }

    before(async () => {
      api = panel.client(protocol);
      const res = await api.login();
      check('POST /api/login', res);
      answered.add('POST /api/login');
    });

    it('answers each route as described', async (t) => {
      if (NO_TEST_KEY) t.diagnostic(NO_TEST_KEY);
      await call('GET /api/health', '/api/health', { status: 200, as: 'none' });
      await call('GET /api/info', '/api/info', { status: 200, as: 'none' });
      await call('GET /api/openapi.json', '/api/openapi.json', { status: 200, as: 'none' });
      for (const file of ['/domains', '/app.js', '/app.css', '/favicon.svg']) await call('GET /{path}', file, { status: 200, as: 'none' });
      await call('GET /api/me', '/api/me', { status: 200 });

      // Two-factor login on and off first: both revoke the login's tokens.
      await call('GET /api/account/totp', '/api/account/totp', { status: 200 });
      const setup = await call('POST /api/account/totp/setup', '/api/account/totp/setup', { status: 200, body: { password: PASSWORD } });
      const enabled = await call('POST /api/account/totp/enable', '/api/account/totp/enable', { status: 200, body: { code: totp(setup.json.secret) } });
      await call('POST /api/account/totp/disable', '/api/account/totp/disable', { status: 200, body: { password: PASSWORD, code: enabled.json.recovery_codes[0] } });

      const made = {};
      for (const scope of ['read', 'write', 'write']) {
        const res = await call('POST /api/account/tokens', '/api/account/tokens', { status: 201, body: { name: `t-${scope}-${Object.keys(made).length}`, scope, expires_days: 30, password: PASSWORD } });
        made[res.json.name] = res.json;
      }
      [read, write] = Object.values(made).map((m) => m.token);
      tokenId = Object.values(made)[2].id;
      await call('GET /api/account/tokens', '/api/account/tokens', { status: 200 });
      await call('DELETE /api/account/tokens/{id}', `/api/account/tokens/${tokenId}`, { status: 200 });

      // A script's way in: a write token alone creates the domain and starts its certificate.
      await call('GET /api/domains', '/api/domains', { status: 200, as: 'read' });
      await call('POST /api/domains', '/api/domains', { status: 201, as: 'write', body: { domain: site, php: '8.2', www: true } });
      // A name in Unicode is listed with its display form beside the ASCII one.
      await call('POST /api/domains', '/api/domains', { status: 201, body: { domain: `bücher-${site}`, php: '8.2' } });
      assert.ok((await call('GET /api/domains', '/api/domains', { status: 200 })).json.domains.some((d) => d.display));
      await call('POST /api/domains/{name}/ssl', `/api/domains/${site}/ssl`, { status: 202, as: 'write', body: { email: 'root@example.org' } });
      await call('GET /api/jobs/{id}', `/api/jobs/${JOB.id}`, { status: 200, as: 'read' });
      await call('GET /api/jobs/{id}', '/api/jobs/none', { status: 404 });
      await call('GET /api/domains/{name}', `/api/domains/${site}`, { status: 200 });
      await call('GET /api/php', '/api/php', { status: 200 });
      await call('POST /api/domains/{name}/php', `/api/domains/${site}/php`, { status: 200, body: { php: '8.2' } });
      await call('PUT /api/domains/{name}/php', `/api/domains/${site}/php`, { status: 200, body: { settings: { memory_limit: 256, display_errors: true } } });
      await call('PUT /api/domains/{name}/php', `/api/domains/${site}/php`, { status: 400, body: { settings: { memory_limit: 1 } } });

      await call('GET /api/dashboard', '/api/dashboard', { status: 200 });
      await call('GET /api/metrics', '/api/metrics?range=1h', { status: 200 });
      await call('GET /api/metrics', '/api/metrics?range=1y', { status: 400 });
      await call('GET /api/activity', '/api/activity', { status: 200 });
      await call('GET /api/services', '/api/services', { status: 200 });
      await call('POST /api/services/action', '/api/services/action', { status: 200, body: { name: 'nginx', op: 'reload' } });
      await call('POST /api/updates/apt-check', '/api/updates/apt-check', { status: 202 });
      await call('POST /api/updates/apt-upgrade', '/api/updates/apt-upgrade', { status: 202 });
      await call('GET /api/updates', '/api/updates', { status: 200 });
      await call('GET /api/updates/log', '/api/updates/log', { status: 200 });
      if (pkg) {
        await call('POST /api/updates/upload', '/api/updates/upload', { status: 200, ...form('next.zip', pkg) });
        await call('POST /api/updates/install', '/api/updates/install', { status: 202, body: { file: 'next.zip' } });
      }
      await call('POST /api/updates/upload', '/api/updates/upload', { status: 400, ...form('next.txt', Buffer.from('x')) });
      await call('POST /api/updates/install', '/api/updates/install', { status: 400, body: { file: 'never.zip' } });

      await call('GET /api/databases', '/api/databases', { status: 200 });
      await call('POST /api/databases', '/api/databases', { status: 201, body: { domain: site, name: 'shop' } });
      await call('POST /api/databases', '/api/databases', { status: 404, body: { domain: 'none.example.org', name: 'shop' } });
      await call('POST /api/databases/{name}/password', `/api/databases/${db}/password`, { status: 200 });
      await call('DELETE /api/databases/{name}', `/api/databases/${db}`, { status: 200 });
      await call('DELETE /api/databases/{name}', '/api/databases/Kein-Name', { status: 400 });

      await call('GET /api/domains/{name}/sftp', `/api/domains/${site}/sftp`, { status: 200 });
      await call('POST /api/domains/{name}/sftp', `/api/domains/${site}/sftp`, { status: 200, body: { enabled: true } });
      await call('POST /api/domains/{name}/sftp/keys', `/api/domains/${site}/sftp/keys`, { status: 201, body: { key: 'ssh-ed25519 AAAA x' } });
      await call('DELETE /api/domains/{name}/sftp/keys/{id}', `/api/domains/${site}/sftp/keys/${KEY.id}`, { status: 200 });
      await call('POST /api/domains/{name}/sftp/password', `/api/domains/${site}/sftp/password`, { status: 200 });
      await call('DELETE /api/domains/{name}/sftp/password', `/api/domains/${site}/sftp/password`, { status: 200 });

      const task = await call('POST /api/domains/{name}/tasks', `/api/domains/${site}/tasks`, { status: 201, body: { kind: 'php', target: 'public/cron.php', schedule: 'daily', enabled: true } });
      taskId = task.json.id;
      await call('GET /api/domains/{name}/tasks', `/api/domains/${site}/tasks`, { status: 200 });
      await call('PUT /api/domains/{name}/tasks/{id}', `/api/domains/${site}/tasks/${taskId}`, { status: 200, body: { enabled: false } });
      await call('POST /api/domains/{name}/tasks/{id}/run', `/api/domains/${site}/tasks/${taskId}/run`, { status: 202 });
      await call('GET /api/domains/{name}/tasks/{id}/log', `/api/domains/${site}/tasks/${taskId}/log`, { status: 200 });
      await call('DELETE /api/domains/{name}/tasks/{id}', `/api/domains/${site}/tasks/${taskId}`, { status: 200 });
      await call('DELETE /api/domains/{name}/tasks/{id}', `/api/domains/${site}/tasks/${taskId}`, { status: 404 });

      await call('GET /api/domains/{name}/logs/{log}', `/api/domains/${site}/logs/access?lines=20`, { status: 200 });
      await call('GET /api/domains/{name}/logs/{log}', `/api/domains/${site}/logs/access?offset=x`, { status: 400 });
      await call('GET /api/domains/{name}/logs/{log}', `/api/domains/${site}/logs/mail`, { status: 404 });

      await call('GET /api/backups', '/api/backups', { status: 200, as: 'read' });
      await call('PUT /api/backups/settings', '/api/backups/settings', { status: 200, body: { schedule: null, keep: { daily: 8 } } });
      await call('PUT /api/backups/settings', '/api/backups/settings', { status: 400, body: { keep: { weekly: 3 } } });
      await call('POST /api/backups/run', '/api/backups/run', { status: 202, as: 'write' });
      await call('GET /api/domains/{name}/backups', `/api/domains/${site}/backups`, { status: 200 });
      await call('POST /api/domains/{name}/backups/{id}/restore', `/api/domains/${site}/backups/4f2a9c01/restore`, { status: 202 });
      await call('POST /api/domains/{name}/backups/{id}/restore', `/api/domains/${site}/backups/0badc0de/restore`, { status: 404 });
    });

    it('answers the access check and bad requests as described', async () => {
      for (const key of operations().filter((k) => !k.startsWith('HEAD '))) {
        const { op, method, path } = operationOf(key);
        const real = path.replace('{name}', site).replace('{log}', 'access').replace(/\{id\}/g, 'none');
        if (op.security.length === 0) {
          // A route described as open that is guarded after all would answer 401 here.
          if (op.responses['401']) continue;
          const open = await panel.client(protocol).request(method, real, { cookie: null, panelHeader: false });
          assert.ok(open.status < 400, `${key} refused without login: ${open.text}`);
          continue;
        }
        // A header but no cookie: every guarded route is closed.
        const res = await panel.client(protocol).request(method, real, { cookie: null, body: op.requestBody ? {} : undefined });
        assert.equal(res.status, 401, `${key} without a session`);
        check(key, res);
        const session = !op.security.some((r) => r.apiToken);
        const refused = session ? write : (method === 'GET' ? null : read);
        if (!session && method === 'GET') {
          const admitted = await panel.client(protocol).request(method, real, bearer(read));
          assert.ok(![401, 403].includes(admitted.status), `${key} refused a read token: ${admitted.text}`);
          check(key, admitted);
        }
        if (refused) {
          const denied = await panel.client(protocol).request(method, real, bearer(refused));
          assert.equal(denied.status, 403, `${key} with a token it does not admit`);
          check(key, denied);
        }
        if (op.requestBody?.content['application/json'] && !path.includes('{id}')) {
          const bad = await api.request(method, real, { body: '{"' });
          assert.equal(bad.status, 400, `${key} with a broken body: ${bad.text}`);
          check(key, bad);
        }
        if (path.startsWith('/api/domains/{name}')) {
          const missing = await api.request(method, real.replace(site, 'none.example.org'), { body: op.requestBody ? {} : undefined });
          assert.equal(missing.status, 404, `${key} for an unknown domain`);
          check(key, missing);
        }
      }
    });

    it('ends with the session routes that close it', async () => {
      await call('DELETE /api/domains/{name}', `/api/domains/${site}`, { status: 200, as: 'write' });
      await call('POST /api/account/password', '/api/account/password', { status: 200, body: { old: PASSWORD, new: PASSWORD } });
      await call('POST /api/logout', '/api/logout', { status: 200 });
      await call('GET /api/me', '/api/me', { status: 401 });
      const needKey = ['POST /api/updates/upload', 'POST /api/updates/install'];
      const missing = operations().filter((k) => !answered.has(k) && !(NO_TEST_KEY && needKey.includes(k)));
      assert.deepEqual(missing, [], 'every route answered once with success');
    });
  });
}
