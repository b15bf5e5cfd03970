// `zorna admin totp-off` as a black box: store.json before and after, the printed line, and the
// systemctl calls seen by a recording stand-in placed first in PATH.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, tempTree } from './lib/agent.mjs';

const isRoot = process.getuid() === 0;
const tree = tempTree('zorna-totp-off-');
after(() => tree.remove());

const plain = (name) => ({
  name, role: 'admin', hash: 'eA==', salt: 'AAAAAAAAAAAAAAAAAAAAAA==', iter: 1000, created: '2024-05-06T07:08:09Z',
});
const withTwoFactor = (name) => ({
  ...plain(name),
  totp_secret: 'GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ',
  totp_step: 58000000,
  recovery_codes: [{ salt: 'c2FsdA==', hash: 'aGFzaA==' }],
});

let counter = 0;
// A data directory holding `users`, and a stand-in systemctl logging each call with whether
// store.json still held a secret at that moment.
function scene(users) {
  const base = join(tree.root, `s${++counter}`);
  const data = join(base, 'data');
  const bin = join(base, 'bin');
  const logDir = join(base, 'log');
  for (const dir of [data, bin, logDir]) mkdirSync(dir, { recursive: true });
  chmodSync(logDir, 0o777);
  const log = join(logDir, 'systemctl.log');
  writeFileSync(join(bin, 'systemctl'), `#!/bin/sh
seen=$(grep -c '"totp_secret"' "$PANEL_DATA/store.json" 2>/dev/null || true)
printf '%s|%s\\n' "$*" "$seen" >> "${log}"
case "$1" in is-active) exit "\${ACTIVE_STATUS:-3}";; esac
exit 0
`, { mode: 0o755 });
  const file = join(data, 'store.json');
  if (users) writeFileSync(file, JSON.stringify({ schema: 1, users, sessions: {}, activity: null, settings: {} }));
  return {
    file,
    data,
    calls() { return existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []; },
    doc() { return JSON.parse(readFileSync(file, 'utf8')); },
    run(args, env = {}) {
      const r = spawnSync(BIN, ['admin', ...args], {
        env: { ...process.env, ...tree.env, PANEL_DATA: data, PATH: `${bin}:${process.env.PATH}`, TZ: 'UTC', ...env },
        encoding: 'utf8',
      });
      return { status: r.status, stdout: r.stdout, stderr: r.stderr };
    },
  };
}

// The record of `name` as the store writes it.
const recordText = (file, name) => {
  const text = readFileSync(file, 'utf8');
  const start = text.indexOf(`{\n      "name": ${JSON.stringify(name)}`);
  return text.slice(start, text.indexOf('\n    }', start) + 6);
};

describe('admin totp-off', () => {
  test('switches it off for that login only, written as a record that never had it', () => {
    const s = scene([withTwoFactor('anna'), withTwoFactor('bert'), plain('carla')]);
    const reference = scene([plain('anna')]);
    assert.equal(reference.run(['totp-off', 'anna']).status, 1); // only to have the store write it
    const r = s.run(['totp-off', 'anna']);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, 'Zwei-Faktor-Anmeldung für anna ausgeschaltet\n');
    assert.equal(r.stderr, '');
    const d = s.doc();
    assert.deepEqual(d.users.map((u) => Object.keys(u).length), [6, 9, 6]);
    assert.equal(recordText(s.file, 'anna'), recordText(reference.file, 'anna'));
    assert.deepEqual(d.users[1], withTwoFactor('bert'));
    assert.deepEqual(d.activity.map((a) => [a.user, a.text]),
      [['system', 'Zwei-Faktor-Anmeldung für anna über die Kommandozeile ausgeschaltet']]);
  });

  const refusals = [
    // [label, users, name, error]
    ['unknown login', [withTwoFactor('anna')], 'niemand', 'unbekannter Benutzername'],
    ['name in other case', [withTwoFactor('anna')], 'Anna', 'unbekannter Benutzername'],
    ['login without two-factor', [plain('anna')], 'anna', 'Zwei-Faktor-Anmeldung ist für anna nicht eingeschaltet'],
  ];
  for (const [label, users, name, error] of refusals) {
    test(`refused: ${label}`, () => {
      const s = scene(users);
      const r = s.run(['totp-off', name]);
      assert.equal(r.status, 1);
      assert.equal(r.stdout, '');
      assert.equal(r.stderr, `Fehler: ${error}\n`);
      assert.deepEqual(s.doc().users, users);
      assert.equal(s.doc().activity, null);
    });
  }

  test('a bad name touches nothing; a missing name is a wrong invocation', () => {
    for (const name of ['an:na', 'a'.repeat(33), '']) {
      const s = scene();
      const r = s.run(['totp-off', name], { ACTIVE_STATUS: '0' });
      assert.equal(r.status, 1, name);
      assert.equal(r.stderr, 'Fehler: ungültiger Benutzername\n');
      assert.ok(!existsSync(s.file));
      assert.deepEqual(s.calls(), []);
    }
    const s = scene();
    const r = s.run(['totp-off'], { ACTIVE_STATUS: '0' });
    assert.equal(r.status, 2);
    assert.match(r.stdout, /\n {2}zorna admin totp-off <name> {9}Zwei-Faktor-Anmeldung ausschalten\n/);
    assert.ok(!existsSync(s.file));
    assert.deepEqual(s.calls(), []);
  });

  describe('service handling as root', { skip: !isRoot && 'needs root' }, () => {
    test('an active panel is stopped before the write and started after it', () => {
      const s = scene([withTwoFactor('anna')]);
      const r = s.run(['totp-off', 'anna'], { ACTIVE_STATUS: '0' });
      assert.equal(r.status, 0, r.stderr);
      assert.deepEqual(s.calls(), ['is-active --quiet zorna|1', 'stop zorna|1', 'start zorna|0']);
    });

    test('a stopped panel is not started', () => {
      const s = scene([withTwoFactor('anna')]);
      assert.equal(s.run(['totp-off', 'anna'], { ACTIVE_STATUS: '3' }).status, 0);
      assert.deepEqual(s.calls(), ['is-active --quiet zorna|1']);
    });

    test('a refused change starts the panel again; a failed store leaves it stopped', () => {
      const unknown = scene([withTwoFactor('anna')]);
      assert.equal(unknown.run(['totp-off', 'niemand'], { ACTIVE_STATUS: '0' }).status, 1);
      assert.deepEqual(unknown.calls().map((c) => c.split('|')[0]), ['is-active --quiet zorna', 'stop zorna', 'start zorna']);

      const newer = scene();
      writeFileSync(newer.file, '{"schema": 2}');
      const r = newer.run(['totp-off', 'anna'], { ACTIVE_STATUS: '0' });
      assert.equal(r.stderr, 'Fehler: store.json stammt von einer neueren Version\n');
      assert.deepEqual(newer.calls().map((c) => c.split('|')[0]), ['is-active --quiet zorna', 'stop zorna']);
    });
  });
});
