// The "sftp." actions over the socket of a test-mode agent, as the panel and the browser tests
// meet them: the answers' members in their order, refusals with their kind, the "[test]" lines
// that stand for the changes, and no password in the log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startAgent, testLines } from './lib/agent.mjs';

const KEY = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGdUEdVXF+W8lanvs/a9e4Fih9F+tjRTwHWXs4qHwI29 anna@laptop';
const STATE = ['enabled', 'user', 'port', 'keys', 'password', 'password_login'];
const KEY_MEMBERS = ['id', 'type', 'fingerprint', 'comment'];

let agent;
before(async () => { agent = await startAgent(); });
after(async () => { await agent.stop(); agent.tree.remove(); });

test('sftp.get and sftp.set answer a sample state; set says what it would change', async () => {
  const got = await testLines(agent, () => agent.call('sftp.get', { domain: ' Example.COM ' }));
  assert.equal(got.result.ok, true, JSON.stringify(got.result));
  assert.deepEqual(Object.keys(got.result.data), STATE);
  assert.equal(got.result.data.user, 'w_example_com');
  assert.equal(got.result.data.port, 22);
  assert.equal(got.result.data.keys.length, 1);
  assert.deepEqual(Object.keys(got.result.data.keys[0]), KEY_MEMBERS);
  assert.match(got.result.data.keys[0].id, /^[0-9a-f]{16}$/);
  assert.match(got.result.data.keys[0].fingerprint, /^SHA256:[A-Za-z0-9+/]{43}$/);
  assert.deepEqual(got.lines, ['[test] lese den SFTP-Zugang von w_example_com']);

  const on = await testLines(agent, () => agent.call('sftp.set', { domain: 'example.com', enabled: true }));
  assert.equal(on.result.data.enabled, true);
  assert.deepEqual(on.lines, [
    '[test] gpasswd -a w_example_com zorna-sftp',
    '[test] setze das Passwortfeld von w_example_com auf *',
    '[test] chpasswd -e',
  ]);
  const off = await testLines(agent, () => agent.call('sftp.set', { domain: 'example.com', enabled: false }));
  assert.equal(off.result.data.enabled, false);
  assert.deepEqual(off.lines, ['[test] gpasswd -d w_example_com zorna-sftp']);
});

test('keys are parsed for real: the added one answered, refusals and duplicates by their kind', async () => {
  const added = await testLines(agent, () => agent.call('sftp.key.add', { domain: 'example.com', key: `${KEY}\n` }));
  // The fingerprint as ssh-keygen -l prints it for KEY.
  assert.deepEqual(added.result, {
    ok: true,
    data: {
      id: '2dc18b98fd11df05',
      type: 'ssh-ed25519',
      fingerprint: 'SHA256:LcGLmP0R3wWkQqQOHMWSaA8SZwU3uaMngFRlNzi18Xw',
      comment: 'anna@laptop',
    },
  });
  assert.equal(added.lines.length, 1);
  assert.match(added.lines[0], /^\[test\] schreibe \/etc\/ssh\/zorna-keys\/w_example_com \(\d+ Bytes\)$/);

  const sample = (await agent.call('sftp.get', { domain: 'example.com' })).data.keys[0];
  const sampleLine = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILv++l3Bphp0HVGyaD0CDVtbfgv/izVPFNjGr1gmHl5G';
  for (const [key, kind] of [
    [`command="sh" ${KEY}`, 'refused'],
    ['ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDH', 'refused'],
    ['garbage', 'refused'],
    [`${KEY}\n${KEY}`, 'refused'],
    [sampleLine, 'exists'],
  ]) {
    const r = await agent.call('sftp.key.add', { domain: 'example.com', key });
    assert.equal(r.ok, false, key);
    assert.equal(r.kind, kind, `${key}: ${r.error}`);
  }

  const removed = await testLines(agent, () => agent.call('sftp.key.delete', { domain: 'example.com', id: sample.id }));
  assert.deepEqual(removed.result, { ok: true, data: sample });
  assert.deepEqual(removed.lines, ['[test] lösche /etc/ssh/zorna-keys/w_example_com']);
  assert.deepEqual(await agent.call('sftp.key.delete', { domain: 'example.com', id: '0123456789abcdef' }),
    { ok: false, error: 'Schlüssel nicht gefunden', kind: 'not_found' });
  assert.deepEqual(await agent.call('sftp.key.delete', { domain: 'example.com', id: '../w_other' }),
    { ok: false, error: 'ungültige Schlüssel-ID', kind: 'refused' });
});

test('sftp.password answers a new password that no line shows; sftp.password.delete locks it', async () => {
  const set = await testLines(agent, () => agent.call('sftp.password', { domain: 'example.com' }));
  assert.equal(set.result.ok, true);
  assert.match(set.result.data.password, /^[A-Za-z0-9]{24}$/);
  assert.deepEqual(set.lines, [
    '[test] setze das Passwortfeld von w_example_com auf einen SHA-512-Hash',
    '[test] chpasswd -e',
  ]);
  assert.ok(!agent.log.includes(set.result.data.password), 'the password was logged');
  const again = await agent.call('sftp.password', { domain: 'example.com' });
  assert.notEqual(again.data.password, set.result.data.password);

  const removed = await testLines(agent, () => agent.call('sftp.password.delete', { domain: 'example.com' }));
  assert.deepEqual(removed.result, { ok: true });
  assert.deepEqual(removed.lines, ['[test] setze das Passwortfeld von w_example_com auf *', '[test] chpasswd -e']);
});

test('every sftp action refuses a malformed domain and params of the wrong types', async () => {
  const actions = {
    'sftp.get': {},
    'sftp.set': { enabled: true },
    'sftp.key.add': { key: KEY },
    'sftp.key.delete': { id: '0123456789abcdef' },
    'sftp.password': {},
    'sftp.password.delete': {},
  };
  for (const [action, params] of Object.entries(actions)) {
    for (const domain of ['', 'a/../b.de', 'example.com;id', '-x.de']) {
      assert.deepEqual(await agent.call(action, { ...params, domain }),
        { ok: false, error: 'ungültiger Domainname', kind: 'refused' }, `${action} ${domain}`);
    }
    assert.deepEqual(await agent.call(action, { ...params, domain: 5 }), { ok: false, error: 'ungültige Parameter' }, action);
  }
  assert.deepEqual(await agent.call('sftp.set', { domain: 'example.com', enabled: 'yes' }), { ok: false, error: 'ungültige Parameter' });
});
