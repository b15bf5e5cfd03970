// Two-factor login as a black box: the login sequence with and without a code, both counters
// of wrong codes, replays, recovery codes, the account's set-up with the password, switching on
// and off (with the limits on guessing either, and the other sessions ending), and a store
// without two-factor left byte for byte as it was. Codes are made here from the secret.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, startPanel, adminPasswd, USER, PASSWORD, readStore } from './lib/panel.mjs';
import { totp, freshStep } from './lib/totp.mjs';

const PW = 'zwei-faktor-geheim';
const LOGINS = ['anna', 'bert', 'carla', 'dora', 'emil', 'fritz', 'gina'];
const WRONG = 'Benutzername oder Passwort falsch';
const NEED_CODE = { error: 'Bestätigungscode erforderlich', second_factor: true };
const WRONG_CODE = { error: 'Bestätigungscode falsch oder bereits verwendet', second_factor: true };
const EITHER = { error: 'Passwort oder Bestätigungscode falsch' };
const lockedFor = (re) => new RegExp(`^Zu viele Fehlversuche – bitte in ${re} erneut versuchen$`);
const CODES_LOCKED = lockedFor('(15m0s|14m[0-5][0-9]s)');
const ADDRESS_LOCKED = lockedFor('(2m0s|1m5[0-9]s)');

let panel;
let nextHost = 10;
const freshAddress = () => `127.0.0.${nextHost++}`;
const client = (localAddress = freshAddress()) => panel.client('h2', { localAddress });
const login = (body, c = client()) => c.post('/api/login', body);
const userOf = (name) => readStore(panel).users.find((u) => u.name === name);
const storeText = () => readFileSync(panel.storePath, 'utf8');
// The text of one login's record in store.json, as written.
const recordText = (name) => {
  const text = storeText();
  const start = text.indexOf(`{\n      "name": ${JSON.stringify(name)}`);
  assert.ok(start >= 0, `no record for ${name}`);
  return text.slice(start, text.indexOf('\n    }', start) + 6);
};
const activityTexts = () => (readStore(panel).activity ?? []).map((a) => `${a.user}: ${a.text}`);

before(async () => {
  panel = await startPanel({
    agent: false,
    env: { TZ: 'UTC' },
    before: async (p) => { for (const name of LOGINS) await adminPasswd(p.env, name, PW); },
  });
});
after(async () => { await panel?.stop(); });

// Switches two-factor login on for `name` through the API, from client `c` (logged in here when
// it has no session yet); the server's step of the confirming code is read back from the store.
async function switchOn(name, c = client()) {
  if (!c.cookie) await c.login(name, PW);
  await freshStep();
  const setup = await c.post('/api/account/totp/setup', { password: PW });
  assert.equal(setup.status, 200, setup.text);
  const on = await c.post('/api/account/totp/enable', { code: totp(setup.json.secret) });
  assert.equal(on.status, 200, on.text);
  return { c, secret: setup.json.secret, recovery: on.json.recovery_codes, step: userOf(name).totp_step };
}

// A client with a session of `name`, opened with `code` as the second factor.
async function sessionWith(name, code) {
  const c = client();
  const res = await login({ user: name, password: PW, code }, c);
  assert.equal(res.status, 200, res.text);
  c.cookie = res.headers['set-cookie'][0].split(';')[0];
  return c;
}

test('a login without two-factor: answers as before, a code member is ignored', async () => {
  const before = recordText(USER);
  for (const extra of [{}, { code: '123456' }, { code: 123456 }, { code: null }]) {
    const res = await login({ user: USER, password: PASSWORD, ...extra });
    assert.equal(res.status, 200, JSON.stringify(extra));
    assert.equal(res.text, '{"user":"admin"}\n');
  }
  const res = await login({ user: USER, password: 'falsch-falsch', code: '123456' });
  assert.equal(res.status, 401);
  assert.deepEqual(res.json, { error: WRONG });
  assert.equal(recordText(USER), before);
  assert.deepEqual(Object.keys(userOf(USER)), ['name', 'role', 'hash', 'salt', 'iter', 'created']);
  const c = client();
  await c.login();
  assert.deepEqual((await c.get('/api/account/totp')).json, { enabled: false });
});

test('the login sequence: password first, then one code once, one step either side', async () => {
  const { secret, step } = await switchOn('anna');
  const entries = activityTexts().length;
  const cases = [
    // [what, body, status, answer]
    ['right password, no code', { password: PW }, 401, NEED_CODE],
    ['right password, empty code', { password: PW, code: '' }, 401, NEED_CODE],
    ['right password, a code that is not text', { password: PW, code: Number(totp(secret, step + 1)) }, 401, NEED_CODE],
    ['wrong password, no code: no hint of a second factor', { password: 'falsch-falsch' }, 401, { error: WRONG }],
    ['wrong password, right code', { password: 'falsch-falsch', code: totp(secret, step + 1) }, 401, { error: WRONG }],
    // The password was right: only the code is named, and the client stays at the code step.
    ['right password, wrong code', { password: PW, code: totp(secret, step + 1) === '000000' ? '000001' : '000000' }, 401, WRONG_CODE],
    ['the code that switched it on, again', { password: PW, code: totp(secret, step) }, 401, WRONG_CODE],
    ['a code three steps ahead', { password: PW, code: totp(secret, step + 3) }, 401, WRONG_CODE],
  ];
  for (const [what, body, status, answer] of cases) {
    const res = await login({ user: 'anna', ...body });
    assert.equal(res.status, status, what);
    assert.deepEqual(res.json, answer, what);
    assert.deepEqual(res.headers['set-cookie'], [], what);
  }
  assert.equal(activityTexts().length, entries, 'refused logins leave no activity entry');

  const code = totp(secret, step + 1);
  const ip = freshAddress();
  const ok = await login({ user: 'anna', password: PW, code }, client(ip));
  assert.equal(ok.status, 200, ok.text);
  assert.equal(ok.text, '{"user":"anna"}\n');
  assert.equal(ok.headers['set-cookie'].length, 1);
  assert.equal(activityTexts()[0], `anna: Anmeldung von ${ip}`);
  assert.equal(userOf('anna').totp_step, step + 1, 'the accepted step is remembered');

  const replay = await login({ user: 'anna', password: PW, code });
  assert.equal(replay.status, 401);
  assert.deepEqual(replay.json, WRONG_CODE);
});

test('recovery codes: ten, each usable once, stored only as salted hashes', async () => {
  const { secret, recovery } = await switchOn('dora');
  assert.equal(recovery.length, 10);
  assert.equal(new Set(recovery).size, 10);
  for (const r of recovery) assert.match(r, /^[a-z2-7]{5}-[a-z2-7]{5}$/);

  const ip = freshAddress();
  const first = await login({ user: 'dora', password: PW, code: recovery[0] }, client(ip));
  assert.equal(first.status, 200, first.text);
  assert.equal(activityTexts()[0], `dora: Anmeldung mit Wiederherstellungscode von ${ip}`);
  const again = await login({ user: 'dora', password: PW, code: recovery[0] });
  assert.equal(again.status, 401);
  assert.deepEqual(again.json, WRONG_CODE);
  const typed = recovery[1].replace('-', '').toUpperCase();
  assert.equal((await login({ user: 'dora', password: PW, code: typed })).status, 200);

  const u = userOf('dora');
  assert.deepEqual(Object.keys(u), ['name', 'role', 'hash', 'salt', 'iter', 'created', 'totp_secret', 'totp_step', 'recovery_codes']);
  assert.equal(u.totp_secret, secret);
  assert.equal(u.recovery_codes.length, 8);
  for (const rc of u.recovery_codes) {
    assert.deepEqual(Object.keys(rc), ['salt', 'hash']);
    assert.equal(Buffer.from(rc.salt, 'base64').length, 16);
    assert.equal(Buffer.from(rc.hash, 'base64').length, 32);
  }
  const text = storeText();
  for (const r of recovery) {
    assert.ok(!text.includes(r) && !text.includes(r.replace('-', '')), 'no recovery code in clear');
  }
});

test('the address limiter counts a wrong code like a wrong password; a missing code counts nothing', async () => {
  const { secret, step } = await switchOn('bert');
  const c = client();
  const wrongCode = { user: 'bert', password: PW, code: totp(secret, step + 1) === '999999' ? '999998' : '999999' };
  for (let i = 1; i <= 4; i++) assert.deepEqual((await login(wrongCode, c)).json, WRONG_CODE, `wrong code ${i}`);
  for (let i = 0; i < 6; i++) {
    const res = await login({ user: 'bert', password: PW }, c);
    assert.deepEqual([res.status, res.json], [401, NEED_CODE], 'not counted');
  }
  assert.equal((await login(wrongCode, c)).status, 401, 'the fifth failure');
  const locked = await login({ user: 'bert', password: PW, code: totp(secret, step + 1) }, c);
  assert.equal(locked.status, 429);
  assert.match(locked.json.error, /^Zu viele Fehlversuche – bitte in (2m0s|1m5[0-9]s) erneut versuchen$/);
  // The code was not looked at: it still opens a session from another address.
  assert.equal((await login({ user: 'bert', password: PW, code: totp(secret, step + 1) })).status, 200);
});

test('ten wrong codes in a row refuse that login\'s codes for 15 minutes, from any address', async () => {
  const { secret, step } = await switchOn('carla');
  const right = totp(secret, step + 1);
  const wrong = right === '123123' ? '321321' : '123123';
  const LOCK_ENTRY = 'system: Zwei-Faktor-Anmeldung für carla gesperrt: 10 falsche Bestätigungscodes';
  for (let i = 1; i <= 10; i++) {
    const res = await login({ user: 'carla', password: PW, code: wrong });
    assert.equal(res.status, 401, `wrong code ${i}`);
    if (i === 9) assert.ok(!activityTexts().includes(LOCK_ENTRY), 'no entry before the lock');
  }
  assert.equal(activityTexts()[0], LOCK_ENTRY, 'the lock leaves an activity entry');
  const ip = freshAddress();
  const refused = await login({ user: 'carla', password: PW, code: right }, client(ip));
  assert.equal(refused.status, 429);
  assert.match(refused.json.error, CODES_LOCKED);
  assert.equal(userOf('carla').totp_step, step, 'the refused code was not used');
  // Only the codes are locked: a wrong password is an ordinary failure, other logins go on, and
  // the refusal did not count against the address.
  assert.deepEqual((await login({ user: 'carla', password: 'falsch-falsch', code: right })).json, { error: WRONG });
  assert.deepEqual((await login({ user: 'carla', password: PW })).json, NEED_CODE);
  for (let i = 0; i < 5; i++) assert.equal((await login({ user: 'carla', password: PW, code: right }, client(ip))).status, 429);
  assert.equal((await login({ user: USER, password: PASSWORD }, client(ip))).status, 200);
});

describe('the account endpoints', () => {
  test('set-up, switching on with a first code, switching off with password and code', async () => {
    const c = client();
    await c.login('emil', PW);
    const recordBefore = recordText('emil');
    assert.deepEqual((await c.get('/api/account/totp')).json, { enabled: false });
    for (const path of ['/api/account/totp/setup', '/api/account/totp/enable', '/api/account/totp/disable']) {
      assert.equal((await c.post(path, {}, { panelHeader: false })).status, 403, path);
      assert.equal((await c.post(path, {}, { cookie: null })).status, 401, path);
    }
    assert.equal((await c.get('/api/account/totp', { cookie: null })).status, 401);

    assert.deepEqual([(await c.post('/api/account/totp/enable', { code: '123456' })).json],
      [{ error: 'Einrichtung abgelaufen – bitte erneut einrichten' }], 'no set-up yet');

    // A session alone cannot set it up: the password is asked for, and the answer does not say
    // which part was wrong.
    for (const body of [{}, { password: '' }, { password: 'falsch-falsch' }, { code: '123456' }]) {
      const res = await c.post('/api/account/totp/setup', body);
      assert.deepEqual([res.status, res.json], [400, EITHER], JSON.stringify(body));
    }
    assert.equal((await c.post('/api/account/totp/setup', 'kaputt')).status, 400);
    await freshStep();
    const setup = await c.post('/api/account/totp/setup', { PassWord: PW });
    assert.equal(setup.status, 200, setup.text);
    assert.deepEqual(Object.keys(setup.json), ['secret', 'uri', 'svg']);
    const { secret, uri, svg } = setup.json;
    assert.match(secret, /^[A-Z2-7]{32}$/);
    assert.equal(uri, `otpauth://totp/Zorna:emil?secret=${secret}&issuer=Zorna&algorithm=SHA1&digits=6&period=30`);
    assert.match(svg, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" viewBox="0 0 (\d+) \1"[^>]*><rect [^>]*\/><path fill="#000" d="(M\d+ \d+h\d+v1h-\d+z)+"\/><\/svg>$/);
    assert.ok(!storeText().includes(secret), 'a pending secret is held in memory only');
    assert.equal(recordText('emil'), recordBefore);

    const wrong = await c.post('/api/account/totp/enable', { code: totp(secret) === '000000' ? '111111' : '000000' });
    assert.deepEqual([wrong.status, wrong.json], [400, { error: 'Bestätigungscode falsch' }]);
    assert.deepEqual((await c.get('/api/account/totp')).json, { enabled: false });

    const on = await c.post('/api/account/totp/enable', { code: totp(secret) });
    assert.equal(on.status, 200, on.text);
    assert.deepEqual(Object.keys(on.json), ['recovery_codes']);
    assert.equal(on.json.recovery_codes.length, 10);
    assert.deepEqual((await c.get('/api/account/totp')).json, { enabled: true });
    assert.equal(activityTexts()[0], 'emil: Zwei-Faktor-Anmeldung eingeschaltet');
    assert.equal(userOf('emil').totp_secret, secret);
    const setupAgain = await c.post('/api/account/totp/setup', {});
    assert.deepEqual([setupAgain.status, setupAgain.json], [400, { error: 'Zwei-Faktor-Anmeldung ist bereits eingeschaltet' }]);
    assert.equal(userOf('emil').totp_secret, secret);

    const step = userOf('emil').totp_step;
    const refusals = [
      { password: 'falsch-falsch', code: totp(secret, step + 1) },
      { code: totp(secret, step + 1) },
      { password: PW, code: totp(secret, step) }, // already used
      { password: PW, code: 'aaaaa-aaaaa' },
      { password: PW },
    ];
    for (const body of refusals) {
      const res = await c.post('/api/account/totp/disable', body);
      assert.deepEqual([res.status, res.json], [400, EITHER], JSON.stringify(body));
    }
    assert.deepEqual((await c.get('/api/account/totp')).json, { enabled: true });

    const off = await c.post('/api/account/totp/disable', { password: PW, code: totp(secret, step + 1) });
    assert.deepEqual([off.status, off.text], [200, '{"ok":true}\n']);
    assert.deepEqual((await c.get('/api/account/totp')).json, { enabled: false });
    assert.equal(activityTexts()[0], 'emil: Zwei-Faktor-Anmeldung ausgeschaltet');
    assert.equal(recordText('emil'), recordBefore, 'switched off, the record is written as before');
    assert.equal((await login({ user: 'emil', password: PW })).status, 200);
    const offAgain = await c.post('/api/account/totp/disable', { password: PW, code: totp(secret) });
    assert.deepEqual([offAgain.status, offAgain.json], [400, { error: 'Zwei-Faktor-Anmeldung ist nicht eingeschaltet' }]);
  });

  test('a set-up does not outlive the panel; admin totp-off with the panel stopped', async () => {
    const { secret, step } = await switchOn('emil');
    const c = client();
    assert.equal((await login({ user: 'emil', password: PW, code: totp(secret, step + 1) }, c)).status, 200);

    // Off on the command line; a stand-in systemctl keeps the machine's services out of it.
    await panel.stopServe();
    const bin = join(panel.tree.root, 'fake-bin');
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, 'systemctl'), '#!/bin/sh\nexit 3\n', { mode: 0o755 });
    const r = spawnSync(BIN, ['admin', 'totp-off', 'emil'], {
      env: { ...panel.env, PATH: `${bin}:${process.env.PATH}` }, encoding: 'utf8',
    });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, 'Zwei-Faktor-Anmeldung für emil ausgeschaltet\n');
    assert.deepEqual(Object.keys(userOf('emil')), ['name', 'role', 'hash', 'salt', 'iter', 'created']);
    await panel.startServe();

    assert.equal(activityTexts()[0], 'system: Zwei-Faktor-Anmeldung für emil über die Kommandozeile ausgeschaltet');
    const again = client();
    assert.equal((await again.login('emil', PW)).status, 200);
    // A set-up begun before a restart is gone after it.
    await freshStep();
    const setup = await again.post('/api/account/totp/setup', { password: PW });
    assert.equal(setup.status, 200, setup.text);
    await panel.restart();
    const c2 = client();
    await c2.login('emil', PW);
    const res = await c2.post('/api/account/totp/enable', { code: totp(setup.json.secret) });
    assert.deepEqual([res.status, res.json], [400, { error: 'Einrichtung abgelaufen – bitte erneut einrichten' }]);
    assert.deepEqual((await c2.get('/api/account/totp')).json, { enabled: false });
  });
});

describe('guessing on the account endpoints', () => {
  test('switching off: wrong passwords lock the address, wrong codes the login; locked, the right code is refused', async () => {
    const { c, secret, step, recovery } = await switchOn('fritz');
    const right = totp(secret, step + 1);
    const wrong = right === '424242' ? '242424' : '424242';
    const disable = (body, from = c) => from.post('/api/account/totp/disable', body);

    // Wrong passwords count as failed logins of the address: the fifth locks it, and then even
    // the right password and code are answered 429 without being looked at.
    for (let i = 1; i <= 5; i++) assert.deepEqual((await disable({ password: 'falsch-falsch', code: right })).json, EITHER, `wrong password ${i}`);
    for (const body of [{ password: PW, code: right }, 'kaputt']) {
      const res = await disable(body);
      assert.equal(res.status, 429, JSON.stringify(body));
      assert.match(res.json.error, ADDRESS_LOCKED);
    }
    assert.equal((await c.post('/api/account/totp/setup', { password: PW })).status, 429);
    assert.equal(userOf('fritz').totp_step, step, 'the right code was not used');

    // From another address, codes sent side by side get no more than ten tries in all: the tenth
    // wrong one locks the login's codes, from every address and session.
    // (Four sessions from four addresses, so that no address has more than four tries running.)
    const sessions = [];
    for (const code of recovery.slice(0, 4)) sessions.push(await sessionWith('fritz', code));
    const answers = await Promise.all(Array.from({ length: 14 }, (_, i) => disable({ password: PW, code: wrong }, sessions[i % 4])));
    const statuses = answers.map((a) => a.status).sort();
    assert.deepEqual(statuses, [...Array(10).fill(400), ...Array(4).fill(429)], JSON.stringify(answers.map((a) => a.json)));
    for (const a of answers.filter((x) => x.status === 400)) assert.deepEqual(a.json, EITHER);
    for (const a of answers.filter((x) => x.status === 429)) assert.match(a.json.error, CODES_LOCKED);
    assert.equal(activityTexts().filter((t) => t === 'system: Zwei-Faktor-Anmeldung für fritz gesperrt: 10 falsche Bestätigungscodes').length, 1);

    // Locked, the right password and code change nothing, here or at the login.
    for (const s of sessions) {
      const res = await disable({ password: PW, code: right }, s);
      assert.equal(res.status, 429);
      assert.match(res.json.error, CODES_LOCKED);
    }
    const atLogin = await login({ user: 'fritz', password: PW, code: right });
    assert.equal(atLogin.status, 429);
    assert.deepEqual((await sessions[0].get('/api/account/totp')).json, { enabled: true });
    assert.equal(userOf('fritz').totp_step, step, 'the right code was not used');
  });

  test('switching on or off ends the other sessions of that login only', async () => {
    const a = client();
    const b = client();
    const other = client();
    await a.login('gina', PW);
    await b.login('gina', PW);
    await other.login(USER, PASSWORD);
    const { recovery, secret, step } = await switchOn('gina', a);
    assert.equal((await a.get('/api/me')).status, 200, 'the session that switched it on stays');
    assert.deepEqual((await b.get('/api/me')).json, { error: 'Sitzung abgelaufen' });
    assert.equal((await other.get('/api/me')).status, 200);

    const c = await sessionWith('gina', recovery[0]);
    assert.equal((await c.get('/api/me')).status, 200);
    const off = await a.post('/api/account/totp/disable', { password: PW, code: totp(secret, step + 1) });
    assert.equal(off.status, 200, off.text);
    assert.equal((await a.get('/api/me')).status, 200, 'the session that switched it off stays');
    assert.deepEqual((await c.get('/api/me')).json, { error: 'Sitzung abgelaufen' });
    assert.equal((await other.get('/api/me')).status, 200);
    assert.equal(Object.values(readStore(panel).sessions).filter((x) => x.user === 'gina').length, 1);
  });
});

test('a store of logins without two-factor is written byte for byte as before', async () => {
  // The fixture predates two-factor login; every start rewrites the file in its current form.
  // Its sessions are moved into the future, or the start's pruning would drop them.
  const fixture = readFileSync(join(process.env.ZORNA_SOURCE_DIR ?? '.', 'tests/data/store/full.json'), 'utf8')
    .replaceAll('"expires": "2026-', '"expires": "2099-');
  assert.ok(fixture.includes('"expires": "2099-'));
  const other = await startPanel({
    agent: false, login: false, env: { TZ: 'UTC' },
    before: async (p) => {
      mkdirSync(p.tree.env.PANEL_DATA, { recursive: true });
      writeFileSync(p.storePath, fixture, { mode: 0o600 });
    },
  });
  try {
    assert.equal(readFileSync(other.storePath, 'utf8'), fixture);
    await other.restart();
    assert.equal(readFileSync(other.storePath, 'utf8'), fixture);
  } finally {
    await other.stop();
  }
});
