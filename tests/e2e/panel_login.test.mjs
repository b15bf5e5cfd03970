// Login, logout, password change and the failed-login limiter, over HTTP/1.1 and HTTP/2.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { startPanel, adminPasswd, PROTOCOLS, USER, PASSWORD, readStore, writeStore, sessionKey, waitFor } from './lib/panel.mjs';

const OTHER = 'zweiter';
// A login whose stored iteration count makes one derivation take many seconds.
const SLOW = 'langsam';
const OTHER_PASSWORD = 'anderes-geheimnis-2';
// The password change runs against a login of its own so the other tests keep their passwords.
const NAME = 'wechsler';
const FIRST = 'erstes-passwort-1';
const SECOND = 'zweites-passwort-2';
const COOKIE_RE = /^zorna_session=([0-9a-f]{64}); Path=\/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict$/;
const CLEARING = 'zorna_session=; Path=/; Max-Age=0; HttpOnly; Secure';
const LOCKED_RE = /^Zu viele Fehlversuche – bitte in (2m0s|1m5[0-9]s) erneut versuchen$/;

let panel;
// Each test takes client addresses of its own from 127.0.0.0/8, so limiter entries never meet.
let nextHost = 10;
const freshAddress = () => `127.0.0.${nextHost++}`;

before(async () => {
  // Logins are made before serve starts: it holds the store in memory from then on.
  panel = await startPanel({
    before: async (p) => {
      await adminPasswd(p.env, OTHER, OTHER_PASSWORD);
      await adminPasswd(p.env, NAME, FIRST);
      const doc = readStore(p);
      doc.users.push({ ...doc.users.find((u) => u.name === NAME), name: SLOW, iter: 40000000 });
      writeStore(p, doc);
    },
  });
});
after(async () => { await panel?.stop(); });

const activityTexts = () => (readStore(panel).activity ?? []).map((a) => `${a.user}: ${a.text}`);

for (const protocol of PROTOCOLS) {
  describe(protocol, () => {
    const client = (localAddress = freshAddress()) => panel.client(protocol, { localAddress });

    test('a successful login: answer, cookie, stored session, activity entry', async () => {
      const ip = freshAddress();
      const c = client(ip);
      const res = await c.post('/api/login', { user: USER, password: PASSWORD });
      assert.equal(res.status, 200);
      assert.equal(res.text, '{"user":"admin"}\n');
      assert.equal(res.headers['set-cookie'].length, 1);
      const m = COOKIE_RE.exec(res.headers['set-cookie'][0]);
      assert.ok(m, res.headers['set-cookie'][0]);
      const token = m[1];

      const doc = readStore(panel);
      assert.equal(doc.sessions[token], undefined, 'the token itself is not stored');
      const session = doc.sessions[sessionKey(token)];
      assert.equal(session.user, USER);
      const hours = (Date.parse(session.expires) - Date.now()) / 3600e3;
      assert.ok(hours > 11.99 && hours <= 12, `expires in ${hours} h`);
      assert.equal(activityTexts()[0], `admin: Anmeldung von ${ip}`);

      c.cookie = `zorna_session=${token}`;
      assert.equal((await c.get('/api/me')).status, 200);
    });

    test('refused logins: answers, and what the limiter counts', async () => {
      const ip = freshAddress();
      const c = client(ip);
      const before = activityTexts().length;
      const cases = [
        { what: 'no header', body: { user: USER, password: PASSWORD }, panelHeader: false, status: 403, error: 'Anfrage abgelehnt', counted: false },
        { what: 'header in other case', body: { user: USER, password: PASSWORD }, headers: { 'x-requested-with': 'PANEL' }, status: 403, error: 'Anfrage abgelehnt', counted: false },
        { what: 'not JSON', body: 'user=admin', status: 400, error: 'ungültige Anfrage', counted: false },
        { what: 'empty body', body: '', status: 400, error: 'ungültige Anfrage', counted: false },
        { what: 'wrong type', body: { user: 1, password: PASSWORD }, status: 400, error: 'ungültige Anfrage', counted: false },
        { what: 'a list', body: [USER, PASSWORD], status: 400, error: 'ungültige Anfrage', counted: false },
        { what: 'name in other case', body: { user: 'Admin', password: PASSWORD }, status: 401, error: 'Benutzername oder Passwort falsch', counted: true },
        { what: 'unknown name', body: { user: 'niemand', password: PASSWORD }, status: 401, error: 'Benutzername oder Passwort falsch', counted: true },
        { what: 'wrong password', body: { user: USER, password: 'falsch-falsch' }, status: 401, error: 'Benutzername oder Passwort falsch', counted: true },
        { what: 'empty fields', body: {}, status: 401, error: 'Benutzername oder Passwort falsch', counted: true },
      ];
      // Uncounted refusals, repeated beyond the free four, never lock the address out.
      for (let round = 0; round < 3; round++) {
        for (const k of cases.filter((k) => !k.counted)) {
          const res = await c.post('/api/login', k.body, { panelHeader: k.panelHeader ?? true, headers: k.headers });
          assert.equal(res.status, k.status, k.what);
          assert.deepEqual(res.json, { error: k.error }, k.what);
          assert.deepEqual(res.headers['set-cookie'], [], k.what);
        }
      }
      for (const k of cases.filter((k) => k.counted)) {
        const res = await c.post('/api/login', k.body);
        assert.equal(res.status, k.status, k.what);
        assert.deepEqual(res.json, { error: k.error }, k.what);
        assert.deepEqual(res.headers['set-cookie'], [], k.what);
      }
      assert.equal(activityTexts().length, before, 'failed logins leave no activity entry');
      // Four counted failures so far: the right password still works and clears the count.
      assert.equal((await c.post('/api/login', { user: USER, password: PASSWORD })).status, 200);
    });

    test('keys in capitals are accepted; the answer names the user as sent', async () => {
      const res = await client().post('/api/login', { USER: OTHER, PassWord: OTHER_PASSWORD });
      assert.equal(res.status, 200);
      assert.deepEqual(res.json, { user: OTHER });
    });

    test('the limiter sequence', async () => {
      const ip = freshAddress();
      const c = client(ip);
      const wrong = { user: USER, password: 'nicht-richtig' };
      for (let i = 1; i <= 5; i++) {
        const res = await c.post('/api/login', wrong);
        assert.equal(res.status, 401, `failure ${i}`);
      }
      // Locked: even the right password, and a broken body, get 429 without being counted.
      for (const body of [{ user: USER, password: PASSWORD }, 'kaputt', wrong]) {
        const res = await c.post('/api/login', body);
        assert.equal(res.status, 429);
        assert.match(res.json.error, LOCKED_RE);
        assert.equal(res.headers['content-type'], 'application/json; charset=utf-8');
      }
      // Without the header it is still 403 first.
      assert.equal((await c.post('/api/login', wrong, { panelHeader: false })).status, 403);

      // Another address is not locked, and its success does not free the first.
      const other = client();
      await other.login();
      const still = await c.post('/api/login', { user: USER, password: PASSWORD });
      assert.equal(still.status, 429);
      assert.match(still.json.error, LOCKED_RE);
      // A session opened elsewhere keeps working for requests from the locked address.
      assert.equal((await c.get('/api/me', { cookie: other.cookie })).status, 200);
    });

    test('logout ends the session and clears the cookie', async () => {
      const c = client();
      await c.login();
      const cookie = c.cookie;
      const key = sessionKey(cookie.split('=')[1]);
      assert.ok(readStore(panel).sessions[key]);
      const before = activityTexts().length;

      const res = await c.post('/api/logout', undefined, { panelHeader: false });
      assert.equal(res.status, 200);
      assert.equal(res.text, '{"ok":true}\n');
      assert.deepEqual(res.headers['set-cookie'], [CLEARING]);
      assert.equal(readStore(panel).sessions[key], undefined);
      assert.equal(activityTexts().length, before, 'logout leaves no activity entry');

      const after = await c.get('/api/me', { cookie });
      assert.equal(after.status, 401);
      assert.deepEqual(after.json, { error: 'Sitzung abgelaufen' });
    });

    test('logout without a cookie, or with an unknown one, still answers ok', async () => {
      const c = client();
      const count = Object.keys(readStore(panel).sessions).length;
      for (const cookie of [null, 'zorna_session=' + 'cd'.repeat(32), 'zorna_session=']) {
        const res = await c.post('/api/logout', 'ignored body', { cookie, panelHeader: false });
        assert.equal(res.status, 200);
        assert.deepEqual(res.json, { ok: true });
        assert.deepEqual(res.headers['set-cookie'], [CLEARING]);
      }
      assert.equal(Object.keys(readStore(panel).sessions).length, count);
    });
  });
}

describe('password change', () => {
  test('the answers for bad requests', async () => {
    const ip = freshAddress();
    const c = panel.client('h2', { localAddress: ip });
    await c.login(NAME, FIRST);
    const hashBefore = readStore(panel).users.find((u) => u.name === NAME).hash;
    const cases = [
      { what: 'not JSON', body: 'alt=neu', status: 400, error: 'ungültige Anfrage' },
      { what: 'wrong type', body: { old: FIRST, new: 12345678901 }, status: 400, error: 'ungültige Anfrage' },
      { what: '9-byte new and wrong old', body: { old: 'falsch', new: '123456789' }, error: 'das neue Passwort muss mindestens 10 Zeichen haben' },
      { what: 'new password missing', body: { old: FIRST }, error: 'das neue Passwort muss mindestens 10 Zeichen haben' },
      { what: 'wrong old password', body: { old: 'falsch-falsch', new: SECOND }, error: 'aktuelles Passwort ist falsch' },
    ];
    for (const k of cases) {
      const res = await c.post('/api/account/password', k.body);
      assert.equal(res.status, 400, k.what);
      assert.deepEqual(res.json, { error: k.error }, k.what);
    }
    // A wrong old password counts as a failed login of the address, so that a session alone
    // cannot guess the password: with the one above, four more sent side by side lock it, the
    // rest are refused as at the login.
    const clients = Array.from({ length: 10 }, () => {
      const k = panel.client('h2', { localAddress: ip });
      k.cookie = c.cookie;
      return k;
    });
    const answers = await Promise.all(clients.map((k) => k.post('/api/account/password', { old: 'falsch-falsch', new: SECOND })));
    assert.deepEqual(answers.map((x) => x.status).sort(), [...Array(4).fill(400), ...Array(6).fill(429)], JSON.stringify(answers.map((x) => x.json)));
    for (const x of answers.filter((y) => y.status === 400)) assert.deepEqual(x.json, { error: 'aktuelles Passwort ist falsch' });
    for (const x of answers.filter((y) => y.status === 429)) assert.match(x.json.error, LOCKED_RE);
    // Locked: the right old password, and a login from the address, are refused unlooked at.
    const right = await c.post('/api/account/password', { old: FIRST, new: SECOND });
    assert.equal(right.status, 429);
    assert.match(right.json.error, LOCKED_RE);
    const again = panel.client('http/1.1', { localAddress: ip });
    assert.equal((await again.post('/api/login', { user: NAME, password: FIRST })).status, 429);
    assert.equal((await c.get('/api/me')).status, 200, 'the session itself stays');
    assert.equal(readStore(panel).users.find((u) => u.name === NAME).hash, hashBefore, 'the password is unchanged');
  });

  test('ends the other sessions of the same login only', async () => {
    const a = panel.client('h2', { localAddress: freshAddress() });
    const b = panel.client('http/1.1', { localAddress: freshAddress() });
    const c = panel.client('h2', { localAddress: freshAddress() });
    const other = panel.client('http/1.1', { localAddress: freshAddress() });
    await a.login(NAME, FIRST);
    await b.login(NAME, FIRST);
    await c.login(NAME, FIRST);
    await other.login(OTHER, OTHER_PASSWORD);
    const oldUser = readStore(panel).users.find((u) => u.name === NAME);
    const position = readStore(panel).users.findIndex((u) => u.name === NAME);

    const res = await a.post('/api/account/password', { OLD: FIRST, New: SECOND });
    assert.equal(res.status, 200);
    assert.equal(res.text, '{"ok":true}\n');

    assert.equal((await a.get('/api/me')).status, 200);
    for (const ended of [b, c]) {
      const r = await ended.get('/api/me');
      assert.equal(r.status, 401);
      assert.deepEqual(r.json, { error: 'Sitzung abgelaufen' });
    }
    assert.deepEqual((await other.get('/api/me')).json, { user: OTHER });

    const doc = readStore(panel);
    const user = doc.users.find((u) => u.name === NAME);
    assert.notEqual(user.hash, oldUser.hash);
    assert.notEqual(user.salt, oldUser.salt);
    assert.equal(user.iter, 210000);
    assert.equal(user.created, oldUser.created);
    assert.equal(user.role, 'admin');
    assert.equal(doc.users.findIndex((u) => u.name === NAME), position);
    assert.equal(doc.activity[0].user, NAME);
    assert.equal(doc.activity[0].text, 'Passwort geändert');

    const fresh = panel.client('h2', { localAddress: freshAddress() });
    assert.equal((await fresh.post('/api/login', { user: NAME, password: FIRST })).status, 401);
    assert.equal((await fresh.post('/api/login', { user: NAME, password: SECOND })).status, 200);
  });
});

// CPU time the process has used, in seconds.
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime and stime, in clock ticks
}

test('a password derivation does not hold up other requests', async () => {
  const me = panel.client('h2');
  await me.login(OTHER, OTHER_PASSWORD);
  const slow = panel.client('h2', { localAddress: freshAddress() });
  await slow.get('/api/health');
  const pid = panel.child.pid;
  const start = cpuSeconds(pid);
  let answered = false;
  const login = slow.post('/api/login', { user: SLOW, password: 'irgendein-passwort' })
    .finally(() => { answered = true; });
  login.catch(() => {}); // not awaited: the panel is stopped before it ends
  // The panel is idle but for this login: once it has spent a good part of a second on the CPU,
  // the derivation is running, with many seconds of it still ahead.
  await waitFor(() => answered || cpuSeconds(pid) - start >= 0.4, { timeoutMs: 60000, what: 'the derivation' });
  assert.equal(answered, false, 'the slow login was answered before its derivation was seen running');
  // Held under the store's lock, the derivation would keep these waiting until it ends.
  for (let i = 0; i < 3; i++) {
    const res = await me.get('/api/me');
    assert.equal(res.status, 200);
    assert.equal(answered, false, `/api/me number ${i + 1} was answered only after the derivation`);
  }
});

for (const protocol of PROTOCOLS) {
  test(`parallel wrong logins over ${protocol} count as sequential ones: five 401, then 429`, async () => {
    const ip = freshAddress();
    const clients = Array.from({ length: 20 }, () => panel.client(protocol, { localAddress: ip }));
    if (protocol === 'h2') await Promise.all(clients.map((c) => c.get('/api/health')));
    const answers = await Promise.all(clients.map((c) => c.post('/api/login', { user: USER, password: 'falsch-parallel' })));
    const statuses = answers.map((a) => a.status);
    assert.equal(statuses.filter((s) => s === 401).length, 5, JSON.stringify(statuses));
    assert.equal(statuses.filter((s) => s === 429).length, 15, JSON.stringify(statuses));
    for (const a of answers.filter((x) => x.status === 429)) assert.match(a.json.error, LOCKED_RE);
    const after = await clients[0].post('/api/login', { user: USER, password: PASSWORD });
    assert.equal(after.status, 429);
    assert.match(after.json.error, LOCKED_RE);
  });
}
