// The SFTP endpoints of a site and the domain page's GET /api/domains/{name}: against a scripted
// agent, which answers refusals of every kind, over HTTP/1.1 and HTTP/2; then against the
// test-mode agent, whose sample answers show that both sides of the socket agree on the records.
import { describe, it, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { startPanel, PROTOCOLS, USER } from './lib/panel.mjs';
import { ok, panelWithScriptedAgent } from './lib/scripted_agent.mjs';
import { loggedIn, readStore, activityTexts } from './lib/endpoints.mjs';

const SITE = 'site.example';
const NO_SSHD = 'nossh.example'; // the scripted agent has no OpenSSH server for this one
const NOT_INSTALLED = 'OpenSSH-Server ist nicht installiert';
const REFUSED = 'Schlüssel abgelehnt: Optionen vor dem Typ sind nicht erlaubt';
const KEY = { id: '0123456789abcdef', type: 'ssh-ed25519', fingerprint: 'SHA256:AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/abcde', comment: 'anna@laptop' };
const GONE = { ...KEY, id: 'fedcba9876543210', fingerprint: 'SHA256:Zyx' };
const PASSWORD = 'Qm3xT7vK9pL2wR5nB8cF4hJ6';
const refusal = (error, kind) => ({ ok: false, error, kind });

const state = (p, enabled) => ({
  enabled, user: `w_${p.domain.replaceAll('.', '_')}`, port: 2222, keys: [KEY], password: true, password_login: false,
});
const unlessNoSshd = (answer) => (p) => (p.domain === NO_SSHD ? refusal(NOT_INSTALLED, 'unavailable') : answer(p));

const SCRIPT = {
  'domain.apply': (p) => ok({ user: `w_${p.domain.replaceAll('.', '_')}` }),
  'sftp.get': unlessNoSshd((p) => ok(state(p, false))),
  'sftp.set': unlessNoSshd((p) => ok(state(p, p.enabled))),
  'sftp.key.add': unlessNoSshd((p) => {
    if (p.key.startsWith('command=')) return refusal(REFUSED, 'refused');
    if (p.key.endsWith('dup')) return refusal('Schlüssel ist bereits eingetragen', 'exists');
    return ok(KEY);
  }),
  'sftp.key.delete': unlessNoSshd((p) => (p.id === GONE.id ? ok(GONE) : refusal('Schlüssel nicht gefunden', 'not_found'))),
  'sftp.password': unlessNoSshd(() => ok({ password: PASSWORD })),
  'sftp.password.delete': unlessNoSshd(() => ok()),
};

// Every SFTP endpoint with a body that passes the panel's own checks.
const ENDPOINTS = [
  ['GET', '/sftp', undefined],
  ['POST', '/sftp', { enabled: true }],
  ['POST', '/sftp/keys', { key: 'ssh-ed25519 AAAA x' }],
  ['DELETE', `/sftp/keys/${GONE.id}`, undefined],
  ['POST', '/sftp/password', undefined],
  ['DELETE', '/sftp/password', undefined],
];

for (const protocol of PROTOCOLS) {
  describe(`SFTP endpoints over ${protocol}`, () => {
    let panel;
    let agent;
    let api;
    const sftpCalls = () => agent.requests.filter((r) => r.action.startsWith('sftp.'));
    const hostHeader = (host) => (protocol === 'h2' ? { ':authority': host } : { host });

    before(async () => {
      ({ panel, agent } = await panelWithScriptedAgent(SCRIPT));
      api = await loggedIn(panel, protocol);
      for (const domain of [SITE, NO_SSHD, 'other.example'])
        assert.equal((await api.post('/api/domains', { domain, php: '8.2', www: true })).status, 201);
    });
    after(async () => {
      await panel?.stop();
      await agent?.close();
    });
    beforeEach(() => { agent.requests.length = 0; });

    it('answers the access as the agent has it, plus the host the browser used without its port', async () => {
      for (const [sent, host] of [
        [null, '127.0.0.1'],
        ['panel.example.org:8443', 'panel.example.org'],
        ['panel.example.org', 'panel.example.org'],
        ['[2001:db8::1]:8443', '[2001:db8::1]'],
        ['[::1]', '[::1]'],
      ]) {
        const res = await api.get(`/api/domains/${SITE}/sftp`, { headers: sent ? hostHeader(sent) : {} });
        assert.equal(res.status, 200, res.text);
        assert.equal(res.text, `${JSON.stringify({ ...state({ domain: SITE }, false), host })}\n`, sent);
      }
      assert.deepEqual(sftpCalls()[0], { action: 'sftp.get', params: { domain: SITE } });
    });

    it('switches access on and off, keeping the store\'s member only while it is on', async () => {
      const domainsBefore = JSON.stringify(readStore(panel).domains);
      const listBefore = (await api.get('/api/domains')).text;

      let res = await api.post(`/api/domains/${SITE}/sftp`, { Enabled: true });
      assert.equal(res.status, 200, res.text);
      assert.equal(res.text, `${JSON.stringify({ ...state({ domain: SITE }, true), host: '127.0.0.1' })}\n`);
      assert.deepEqual(sftpCalls(), [{ action: 'sftp.set', params: { domain: SITE, enabled: true } }]);
      assert.equal(activityTexts(panel)[0], `SFTP für ${SITE} eingeschaltet`);
      assert.equal(readStore(panel).activity[0].user, USER);
      const stored = readStore(panel).domains;
      assert.deepEqual(stored.map((d) => d.sftp), [undefined, undefined, true]); // nossh, other, site
      assert.deepEqual(Object.keys(stored[2]), ['name', 'php', 'www', 'ssl', 'ssl_date', 'sys_user', 'created', 'sftp']);

      // The list keeps its members; the domain page has the state.
      assert.equal((await api.get('/api/domains')).text, listBefore);
      const page = await api.get(`/api/domains/${SITE}`);
      assert.equal(page.status, 200);
      const listed = JSON.parse(listBefore).domains.find((d) => d.name === SITE);
      assert.equal(page.text, `${JSON.stringify({ ...listed, sftp: true, php_settings: {} })}\n`);

      res = await api.post(`/api/domains/${SITE}/sftp`, { enabled: false });
      assert.equal(res.status, 200, res.text);
      assert.equal(res.json.enabled, false);
      assert.equal(activityTexts(panel)[0], `SFTP für ${SITE} ausgeschaltet`);
      assert.equal(JSON.stringify(readStore(panel).domains), domainsBefore);
      assert.equal((await api.get(`/api/domains/${SITE}`)).json.sftp, false);
    });

    it('adds a key, answering 201 with it, and passes the agent\'s refusals on by their kind', async () => {
      let res = await api.post(`/api/domains/${SITE}/sftp/keys`, { key: 'ssh-ed25519 AAAAC3Nz anna@laptop' });
      assert.equal(res.status, 201, res.text);
      assert.equal(res.text, `${JSON.stringify(KEY)}\n`);
      assert.deepEqual(sftpCalls(), [{ action: 'sftp.key.add', params: { domain: SITE, key: 'ssh-ed25519 AAAAC3Nz anna@laptop' } }]);
      assert.equal(activityTexts(panel)[0], `SFTP-Schlüssel ${KEY.fingerprint} für ${SITE} hinzugefügt`);

      const activity = activityTexts(panel);
      for (const [key, status, error] of [
        ['command="rm -rf /" ssh-ed25519 AAAA', 400, REFUSED],
        ['ssh-ed25519 AAAA dup', 409, 'Schlüssel ist bereits eingetragen'],
      ]) {
        res = await api.post(`/api/domains/${SITE}/sftp/keys`, { key });
        assert.equal(res.status, status, key);
        assert.deepEqual(res.json, { error });
      }
      assert.deepEqual(activityTexts(panel), activity);
    });

    it('removes a key by its id, naming its fingerprint in the log, and 404 for an unknown one', async () => {
      let res = await api.delete(`/api/domains/${SITE}/sftp/keys/${GONE.id}`);
      assert.equal(res.status, 200, res.text);
      assert.equal(res.text, '{"ok":true}\n');
      assert.deepEqual(sftpCalls(), [{ action: 'sftp.key.delete', params: { domain: SITE, id: GONE.id } }]);
      assert.equal(activityTexts(panel)[0], `SFTP-Schlüssel ${GONE.fingerprint} für ${SITE} entfernt`);

      const activity = activityTexts(panel);
      res = await api.delete(`/api/domains/${SITE}/sftp/keys/a%2Fb`);
      assert.equal(res.status, 404);
      assert.deepEqual(res.json, { error: 'Schlüssel nicht gefunden' });
      assert.deepEqual(sftpCalls()[1].params, { domain: SITE, id: 'a/b' });
      assert.deepEqual(activityTexts(panel), activity);
    });

    it('sets a password, showing it only to the browser, and removes it', async () => {
      let res = await api.post(`/api/domains/${SITE}/sftp/password`);
      assert.equal(res.status, 200, res.text);
      assert.equal(res.text, `${JSON.stringify({ password: PASSWORD })}\n`);
      assert.equal(activityTexts(panel)[0], `SFTP-Passwort für ${SITE} gesetzt`);
      assert.equal(readFileSync(panel.storePath, 'utf8').includes(PASSWORD), false);
      assert.equal(panel.log.includes(PASSWORD), false);

      res = await api.delete(`/api/domains/${SITE}/sftp/password`);
      assert.equal(res.status, 200, res.text);
      assert.equal(res.text, '{"ok":true}\n');
      assert.equal(activityTexts(panel)[0], `SFTP-Passwort für ${SITE} entfernt`);
      assert.deepEqual(sftpCalls().map((r) => r.action), ['sftp.password', 'sftp.password.delete']);
      assert.deepEqual(sftpCalls().map((r) => r.params), [{ domain: SITE }, { domain: SITE }]);
    });

    it('passes "OpenSSH-Server ist nicht installiert" on with 400 and changes nothing', async () => {
      const store = readFileSync(panel.storePath, 'utf8');
      for (const [method, path, body] of ENDPOINTS) {
        const res = await api.request(method, `/api/domains/${NO_SSHD}${path}`, { body });
        assert.equal(res.status, 400, `${method} ${path}`);
        assert.deepEqual(res.json, { error: NOT_INSTALLED });
      }
      assert.equal(sftpCalls().length, ENDPOINTS.length);
      assert.equal(readFileSync(panel.storePath, 'utf8'), store);
    });

    it('answers 404 for a domain that is not stored without asking the agent', async () => {
      for (const name of ['unknown.example', 'Site.Example', `${SITE}%20`]) {
        for (const [method, path, body] of [...ENDPOINTS, ['GET', '', undefined]]) {
          const res = await api.request(method, `/api/domains/${name}${path}`, { body });
          assert.equal(res.status, 404, `${method} ${name}${path}`);
          assert.deepEqual(res.json, { error: 'Domain nicht gefunden' });
        }
      }
      assert.deepEqual(sftpCalls(), []);
    });

    it('refuses unreadable bodies with 400 without asking the agent', async () => {
      for (const [path, body] of [
        ['/sftp', undefined], ['/sftp', '{"enabled": "yes"}'], ['/sftp', '[]'],
        ['/sftp/keys', undefined], ['/sftp/keys', '{"key": 42}'], ['/sftp/keys', 'x'],
      ]) {
        const res = await api.post(`/api/domains/${SITE}${path}`, body);
        assert.equal(res.status, 400, `${path} ${body}`);
        assert.deepEqual(res.json, { error: 'ungültige Anfrage' });
      }
      assert.deepEqual(sftpCalls(), []);
    });

    it('refuses requests without a login, and changes without the panel header', async () => {
      for (const [method, path, body] of [...ENDPOINTS, ['GET', '', undefined]]) {
        const url = `/api/domains/${SITE}${path}`;
        const anonymous = await api.request(method, url, { body, cookie: null });
        assert.equal(anonymous.status, 401, `${method} ${path}`);
        if (method === 'GET') continue;
        const forged = await api.request(method, url, { body, panelHeader: false });
        assert.equal(forged.status, 403, `${method} ${path}`);
        assert.deepEqual(forged.json, { error: 'Anfrage abgelehnt' });
      }
      assert.deepEqual(sftpCalls(), []);
    });
  });
}

describe('SFTP endpoints with the test-mode agent', () => {
  const OTHER_KEY = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJYIiKAjZ8UE5O0J58vCqvRUU44IRm/R+NlK9d4rFNAm ops@build';
  const keyShape = (key) => {
    assert.deepEqual(Object.keys(key), ['id', 'type', 'fingerprint', 'comment']);
    assert.match(key.id, /^[0-9a-f]{16}$/);
    assert.match(key.fingerprint, /^SHA256:[A-Za-z0-9+/]{43}$/);
  };
  let panel;
  let api;
  before(async () => {
    panel = await startPanel();
    api = await loggedIn(panel, 'http/1.1');
    assert.equal((await api.post('/api/domains', { domain: SITE, php: '8.2' })).status, 201);
  });
  after(async () => {
    await panel?.stop();
  });

  it('answers the state and switches it with the agent\'s records', async () => {
    const res = await api.get(`/api/domains/${SITE}/sftp`);
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(Object.keys(res.json), ['enabled', 'user', 'port', 'keys', 'password', 'password_login', 'host']);
    assert.equal(res.json.user, 'w_site_example');
    assert.equal(res.json.port, 22);
    assert.equal(res.json.host, '127.0.0.1');
    assert.equal(res.json.keys.length, 1);
    keyShape(res.json.keys[0]);

    for (const enabled of [true, false]) {
      const set = await api.post(`/api/domains/${SITE}/sftp`, { enabled });
      assert.equal(set.status, 200, set.text);
      assert.deepEqual(set.json, { ...res.json, enabled });
      assert.equal(readStore(panel).domains[0].sftp, enabled || undefined);
      assert.equal((await api.get(`/api/domains/${SITE}`)).json.sftp, enabled);
    }
  });

  it('adds and removes keys, passing the agent\'s refusals on', async () => {
    const [sample] = (await api.get(`/api/domains/${SITE}/sftp`)).json.keys;
    let res = await api.post(`/api/domains/${SITE}/sftp/keys`, { key: OTHER_KEY });
    assert.equal(res.status, 201, res.text);
    keyShape(res.json);
    assert.equal(res.json.comment, 'ops@build');
    assert.equal(activityTexts(panel)[0], `SFTP-Schlüssel ${res.json.fingerprint} für ${SITE} hinzugefügt`);

    for (const [key, status, error] of [
      [`command="/bin/sh" ${OTHER_KEY}`, 400, 'Optionen vor dem Schlüssel (command=, from= …) sind nicht erlaubt'],
      // The sample key is what test mode has on file.
      [`${sample.type} AAAAC3NzaC1lZDI1NTE5AAAAILv++l3Bphp0HVGyaD0CDVtbfgv/izVPFNjGr1gmHl5G`, 409, 'Schlüssel ist bereits eingetragen'],
    ]) {
      res = await api.post(`/api/domains/${SITE}/sftp/keys`, { key });
      assert.equal(res.status, status, `${key}: ${res.text}`);
      assert.deepEqual(res.json, { error });
    }

    res = await api.delete(`/api/domains/${SITE}/sftp/keys/${sample.id}`);
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(res.json, { ok: true });
    assert.equal(activityTexts(panel)[0], `SFTP-Schlüssel ${sample.fingerprint} für ${SITE} entfernt`);
    res = await api.delete(`/api/domains/${SITE}/sftp/keys/${'0'.repeat(16)}`);
    assert.equal(res.status, 404, res.text);
    assert.deepEqual(res.json, { error: 'Schlüssel nicht gefunden' });
  });

  it('sets a new password each time, stored and logged nowhere, and removes it', async () => {
    const first = await api.post(`/api/domains/${SITE}/sftp/password`);
    assert.equal(first.status, 200, first.text);
    assert.deepEqual(Object.keys(first.json), ['password']);
    assert.match(first.json.password, /^[A-Za-z0-9]{24}$/);
    const second = await api.post(`/api/domains/${SITE}/sftp/password`);
    assert.notEqual(second.json.password, first.json.password);
    for (const { password } of [first.json, second.json]) {
      assert.equal(readFileSync(panel.storePath, 'utf8').includes(password), false);
      assert.equal(panel.log.includes(password) || panel.agent.log.includes(password), false);
    }
    const res = await api.delete(`/api/domains/${SITE}/sftp/password`);
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(res.json, { ok: true });
    assert.deepEqual(activityTexts(panel).slice(0, 3),
      [`SFTP-Passwort für ${SITE} entfernt`, `SFTP-Passwort für ${SITE} gesetzt`, `SFTP-Passwort für ${SITE} gesetzt`]);
  });
});
