// API tokens as a black box: creating one with the password (and the code under two-factor
// login), what a read and a write token reach without cookie or panel header, the routes no
// token reaches, unknown, expired and revoked tokens and their own limiter per address, the
// activity entries, only the hash in the store, and revocation by the account's changes and by
// `zorna admin passwd`. Expiry is set in the stored record, so no clock is waited for.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startPanel, adminPasswd, BIN, USER, PASSWORD, PROTOCOLS, readStore, sessionKey } from './lib/panel.mjs';
import { restartServe } from './lib/endpoints.mjs';
import { totp } from './lib/totp.mjs';

const INVALID = { error: 'API-Zugang ungültig' };
const FORBIDDEN = { error: 'mit einem API-Zugang nicht erlaubt' };
const READ_ONLY = { error: 'API-Zugang nur lesend' };
const BOTH = { error: 'Sitzung und API-Zugang zugleich' };

let panel;
let api; // the administrator's browser session
let nextHost = 30;
const freshAddress = () => `127.0.0.${nextHost++}`;
const storeText = () => readFileSync(panel.storePath, 'utf8');
const tokensOf = (name = USER) => readStore(panel).users.find((u) => u.name === name).api_tokens;
const activity = () => readStore(panel).activity.map((a) => `${a.user}: ${a.text}`);

// A client that sends the token and neither cookie nor panel header; one connection per
// protocol and address.
const clients = new Map();
function bearer(token, { protocol = 'h2', localAddress = '127.0.0.1' } = {}) {
  const key = `${protocol} ${localAddress}`;
  if (!clients.has(key) || !panel.clients.includes(clients.get(key)))
    clients.set(key, panel.client(protocol, { localAddress }));
  const c = clients.get(key);
  const send = (method, path, body, extra = {}) => c.request(method, path, {
    body, panelHeader: false, cookie: null, ...extra,
    headers: { authorization: `Bearer ${token}`, ...extra.headers },
  });
  return { send, get: (path, extra) => send('GET', path, undefined, extra) };
}

let password = PASSWORD; // the login's current one
let recovery; // the recovery codes while two-factor login is on
async function create(body) {
  const res = await api.post('/api/account/tokens', { password, ...body });
  assert.equal(res.status, 201, res.text);
  return res.json;
}

before(async () => {
  panel = await startPanel();
  api = await panel.loggedIn('h2');
});
after(async () => { await panel?.stop(); });

test('creating needs the password and a valid body; the token is shown once, the store keeps its hash', async () => {
  const recordBefore = storeText();
  const refused = [
    [{ name: 'x', scope: 'read' }, 'aktuelles Passwort ist falsch'],
    [{ name: 'x', scope: 'read', password: 'falsch-falsch' }, 'aktuelles Passwort ist falsch'],
    [{ name: '', scope: 'read', password: PASSWORD }, 'Name: 1 bis 64 Zeichen aus Buchstaben, Ziffern, Leerzeichen, . _ -'],
    [{ name: 'a/b', scope: 'read', password: PASSWORD }, 'Name: 1 bis 64 Zeichen aus Buchstaben, Ziffern, Leerzeichen, . _ -'],
    [{ name: 'x', scope: 'admin', password: PASSWORD }, 'Umfang muss read oder write sein'],
    [{ name: 'x', scope: 'read', expires_days: 0, password: PASSWORD }, 'Gültigkeit muss zwischen 1 und 365 Tagen liegen'],
    [{ name: 'x', scope: 'read', expires_days: 366, password: PASSWORD }, 'Gültigkeit muss zwischen 1 und 365 Tagen liegen'],
  ];
  for (const [body, error] of refused) {
    const res = await api.post('/api/account/tokens', body);
    assert.deepEqual([res.status, res.json], [400, { error }], JSON.stringify(body));
  }
  assert.equal(storeText().includes('api_tokens'), false);

  const made = await create({ name: 'deploy ci', scope: 'write', expires_days: 30 });
  assert.match(made.token, /^zt_[A-Za-z0-9_-]{43}$/);
  assert.equal(made.name, 'deploy ci');
  assert.equal(made.scope, 'write');
  assert.equal(Date.parse(made.expires) - Date.parse(made.created), 30 * 86400 * 1000);
  assert.equal(made.last_used, null);
  const [stored] = tokensOf();
  assert.equal(stored.hash, sessionKey(made.token));
  assert.equal(storeText().includes(made.token), false);
  assert.equal(storeText().includes(made.token.slice(3)), false);

  const list = await api.get('/api/account/tokens');
  assert.equal(list.status, 200);
  assert.deepEqual(list.json, { tokens: [{
    id: made.id, name: 'deploy ci', scope: 'write', created: made.created, expires: made.expires,
    last_used: null, last_address: null,
  }] });

  // Revoked, the login's record is as it was before.
  assert.deepEqual((await api.delete(`/api/account/tokens/${made.id}`)).json, { ok: true });
  assert.equal((await api.delete(`/api/account/tokens/${made.id}`)).status, 404);
  const record = (text) => text.slice(text.indexOf('"users"'), text.indexOf('"sessions"'));
  assert.equal(record(storeText()), record(recordBefore));
  assert.deepEqual((await bearer(made.token).get('/api/me')).json, INVALID);
  assert.deepEqual(activity().slice(0, 2), [`${USER}: API-Zugang deploy ci widerrufen`, `${USER}: API-Zugang deploy ci angelegt`]);
});

test('scopes: read only GET, write everything else but the account; no cookie, no panel header', async () => {
  const read = await create({ name: 'lesen', scope: 'read' });
  const write = await create({ name: 'deploy', scope: 'write' });
  for (const protocol of PROTOCOLS) {
    const r = bearer(read.token, { protocol });
    const me = await r.get('/api/me');
    assert.deepEqual([me.status, me.json], [200, { user: USER }]);
    assert.deepEqual(me.headers['set-cookie'], []);
    assert.equal((await r.get('/api/domains')).status, 200);
    assert.equal((await r.send('HEAD', '/api/domains')).status, 200);
    const post = await r.send('POST', '/api/domains', { domain: 'read.example', php: '8.2' });
    assert.deepEqual([post.status, post.json], [403, READ_ONLY]);
  }
  const w = bearer(write.token);
  const made = await w.send('POST', '/api/domains', { domain: 'token.example', php: '8.2' });
  assert.equal(made.status, 201, made.text);
  assert.deepEqual(made.headers['set-cookie'], []);
  assert.equal(activity()[0], `${USER} (API: deploy): Domain token.example angelegt`);

  // The routes of the account itself and of login and logout, for either scope.
  const routes = [
    ['POST', '/api/login', { user: USER, password: PASSWORD }], ['POST', '/api/logout'],
    ['POST', '/api/account/password', { old: PASSWORD, new: 'ganz-neues-passwort' }],
    ['GET', '/api/account/totp'], ['POST', '/api/account/totp/setup', { password: PASSWORD }],
    ['POST', '/api/account/totp/enable', { code: '123456' }], ['POST', '/api/account/totp/disable', {}],
    ['GET', '/api/account/tokens'], ['POST', '/api/account/tokens', { name: 'x', scope: 'write', password: PASSWORD }],
    ['DELETE', `/api/account/tokens/${read.id}`],
  ];
  for (const token of [read.token, write.token])
    for (const [method, path, body] of routes) {
      const res = await bearer(token).send(method, path, body);
      assert.deepEqual([res.status, res.json], [403, FORBIDDEN], `${method} ${path}`);
      assert.deepEqual(res.headers['set-cookie'], []);
    }
  assert.equal(tokensOf().length, 2);
  assert.equal(Object.values(readStore(panel).sessions).length, 1);

  // Cookie and token together.
  const both = await bearer(write.token).get('/api/domains', { cookie: api.cookie });
  assert.deepEqual([both.status, both.json], [400, BOTH]);

  // The last use: time and address, written at most once a minute.
  const localAddress = freshAddress();
  await bearer(read.token, { localAddress }).get('/api/me');
  const entry = (await api.get('/api/account/tokens')).json.tokens.find((t) => t.id === read.id);
  assert.equal(entry.last_address, '127.0.0.1');
  assert.ok(Math.abs(Date.parse(entry.last_used) - Date.now()) < 60000, entry.last_used);
});

test('unknown, expired and revoked tokens; their own limiter per address', async () => {
  const ok = await create({ name: 'gilt', scope: 'read' });
  const old = await create({ name: 'alt', scope: 'read', expires_days: 1 });
  // A day later, as far as the stored record knows; and as many tokens as a login may have.
  await restartServe(panel, (doc) => {
    const tokens = doc.users[0].api_tokens;
    tokens.find((x) => x.id === old.id).expires = new Date(Date.now() - 1000).toISOString();
    while (tokens.length < 20) tokens.push({ ...tokens[0], id: `fill${tokens.length}`.padEnd(8, '0'), hash: '0'.repeat(64) });
  });
  const full = await api.post('/api/account/tokens', { name: 'einer zu viel', scope: 'read', password });
  assert.deepEqual([full.status, full.json], [400, { error: 'höchstens 20 API-Zugänge je Anmeldung' }]);
  for (const token of [old.token, 'zt_' + 'A'.repeat(43), sessionKey(ok.token), 'x'])
    assert.deepEqual((await bearer(token).get('/api/me')).json, INVALID, token);
  assert.equal((await bearer(ok.token).get('/api/me')).status, 200);

  // Twenty unknown tokens from one address, then 429 for every token from it; its logins and
  // other addresses go on.
  const localAddress = freshAddress();
  for (let i = 0; i < 20; i++) {
    const res = await bearer(`zt_falsch${i}`, { localAddress }).get('/api/domains');
    assert.equal(res.status, 401, `${i}`);
  }
  for (const token of ['zt_falsch', ok.token]) {
    const res = await bearer(token, { localAddress }).get('/api/domains');
    assert.equal(res.status, 429);
    assert.match(res.json.error, /^Zu viele Fehlversuche – bitte in (15m0s|14m5[0-9]s) erneut versuchen$/);
  }
  const browser = panel.client('h2', { localAddress });
  assert.equal((await browser.post('/api/login', { user: USER, password: PASSWORD })).status, 200);
  assert.equal((await bearer(ok.token, { localAddress: freshAddress() }).get('/api/me')).status, 200);

  // An address whose logins are locked still takes a valid token.
  const locked = freshAddress();
  const guesser = panel.client('h2', { localAddress: locked });
  for (let i = 0; i < 5; i++) await guesser.post('/api/login', { user: USER, password: 'falsch' });
  assert.equal((await guesser.post('/api/login', { user: USER, password: PASSWORD })).status, 429);
  assert.equal((await bearer(ok.token, { localAddress: locked }).get('/api/me')).status, 200);
  assert.equal((await api.delete(`/api/account/tokens/${ok.id}`)).status, 200); // room for one more
});

test('the password change, two-factor and `zorna admin passwd` revoke every token of the login', async () => {
  const revokedBy = async (change) => {
    const t = await create({ name: 'kurz', scope: 'read' });
    assert.equal((await bearer(t.token).get('/api/me')).status, 200);
    await change();
    assert.deepEqual((await bearer(t.token).get('/api/me')).json, INVALID);
    assert.equal(tokensOf(), undefined);
  };
  const NEW = 'ein-neues-passwort';
  await revokedBy(async () => {
    const res = await api.post('/api/account/password', { old: PASSWORD, new: NEW });
    assert.equal(res.status, 200, res.text);
    password = NEW;
    assert.equal(activity()[0], `${USER}: API-Zugänge von ${USER} widerrufen`);
  });
  await revokedBy(async () => {
    await panel.stopServe();
    await adminPasswd(panel.env, USER, PASSWORD);
    password = PASSWORD;
    await panel.startServe();
    assert.equal(activity()[0], `system: API-Zugänge von ${USER} widerrufen`);
    api = await panel.loggedIn('h2');
  });

  // Two-factor on: creating then needs a code as well.
  await revokedBy(async () => {
    const setup = await api.post('/api/account/totp/setup', { password: PASSWORD });
    const on = await api.post('/api/account/totp/enable', { code: totp(setup.json.secret) });
    assert.equal(on.status, 200, on.text);
    assert.equal(activity()[0], `${USER}: API-Zugänge von ${USER} widerrufen`);
    recovery = on.json.recovery_codes;
  });
  const noCode = await api.post('/api/account/tokens', { name: 'x', scope: 'read', password: PASSWORD });
  assert.deepEqual([noCode.status, noCode.json], [400, { error: 'Passwort oder Bestätigungscode falsch' }]);
  const withCode = await create({ name: 'mit code', scope: 'read', code: recovery[0] });
  assert.equal((await bearer(withCode.token).get('/api/me')).status, 200);
});

test('two-factor login switched off, on the page and with `zorna admin totp-off`, revokes every token too', async () => {
  const t = await create({ name: 'kurz', scope: 'read', code: recovery[1] });
  const off = await api.post('/api/account/totp/disable', { password: PASSWORD, code: recovery[2] });
  assert.equal(off.status, 200, off.text);
  assert.deepEqual((await bearer(t.token).get('/api/me')).json, INVALID);
  assert.equal(tokensOf(), undefined);
  assert.equal(activity()[0], `${USER}: API-Zugänge von ${USER} widerrufen`);

  const setup = await api.post('/api/account/totp/setup', { password: PASSWORD });
  const on = await api.post('/api/account/totp/enable', { code: totp(setup.json.secret) });
  assert.equal(on.status, 200, on.text);
  const kept = await create({ name: 'kurz', scope: 'read', code: on.json.recovery_codes[0] });
  assert.equal((await bearer(kept.token).get('/api/me')).status, 200);
  await panel.stopServe();
  await promisify(execFile)(BIN, ['admin', 'totp-off', USER], { env: panel.env });
  await panel.startServe();
  assert.deepEqual((await bearer(kept.token).get('/api/me')).json, INVALID);
  assert.equal(tokensOf(), undefined);
  assert.equal(activity()[0], `system: API-Zugänge von ${USER} widerrufen`);
});
