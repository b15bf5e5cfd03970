// `zorna admin passwd` as a black box: store.json before and after, the printed lines, and the
// systemctl calls seen by a recording stand-in placed first in PATH.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { pbkdf2Sync } from 'node:crypto';
import {
  chmodSync, chownSync, existsSync, mkdirSync, readFileSync, statSync, symlinkSync,
  writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { BIN, reachableBin, tempTree } from './lib/agent.mjs';

const isRoot = process.getuid() === 0;
const NOBODY = 65534;

const tree = tempTree('zorna-admin-');
after(() => tree.remove());

let counter = 0;
// A fresh data directory and a stand-in systemctl that logs each call together with whether
// store.json already held the login named in WATCH at that moment.
function scene() {
  const base = join(tree.root, `s${++counter}`);
  const data = join(base, 'data');
  const bin = join(base, 'bin');
  const logDir = join(base, 'log');
  mkdirSync(bin, { recursive: true });
  mkdirSync(logDir, { recursive: true });
  chmodSync(logDir, 0o777);
  const log = join(logDir, 'systemctl.log');
  writeFileSync(join(bin, 'systemctl'), `#!/bin/sh
seen=$(grep -c "\\"name\\": \\"$WATCH\\"" "$PANEL_DATA/store.json" 2>/dev/null || true)
printf '%s|%s\\n' "$*" "$seen" >> "${log}"
echo "systemctl-stdout"; echo "systemctl-stderr" >&2
case "$1" in is-active) exit "\${ACTIVE_STATUS:-3}";; esac
exit 0
`, { mode: 0o755 });
  return {
    base, data, bin, log,
    file: join(data, 'store.json'),
    calls() { return existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []; },
    doc() { return JSON.parse(readFileSync(this.file, 'utf8')); },
    env(extra = {}) {
      return {
        ...process.env, ...tree.env, PANEL_DATA: data,
        PATH: `${bin}:${process.env.PATH}`, ...extra,
      };
    },
  };
}

// bin: reachableBin() where prefix switches to another user.
function run(s, args, { env = {}, prefix = [], bin = BIN } = {}) {
  const [cmd, ...rest] = [...prefix, bin, 'admin', ...args];
  const r = spawnSync(cmd, rest, { env: s.env(env), encoding: 'utf8' });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

function hashOf(password, user) {
  return pbkdf2Sync(Buffer.from(password, 'utf8'), Buffer.from(user.salt, 'base64'), user.iter, 32,
    'sha256').toString('base64');
}

const usagePrefix = 'Zorna 0.1.0 (Stand 0)\n\nBefehle:\n';

describe('admin passwd', () => {
  test('a name alone creates a login with a random 16-character password', () => {
    const s = scene();
    const r = run(s, ['passwd', 'anna'], { env: { WATCH: 'anna' } });
    assert.equal(r.status, 0, r.stderr);
    const m = /^Benutzer: anna\nPasswort: ([A-Za-z0-9]{16})\n$/.exec(r.stdout);
    assert.ok(m, `unexpected output ${JSON.stringify(r.stdout)}`);
    const password = m[1];

    const d = s.doc();
    assert.equal(d.schema, 1);
    assert.equal(d.users.length, 1);
    const [u] = d.users;
    assert.deepEqual(Object.keys(u), ['name', 'role', 'hash', 'salt', 'iter', 'created']);
    assert.equal(u.name, 'anna');
    assert.equal(u.role, 'admin');
    assert.equal(u.iter, 210000);
    assert.equal(Buffer.from(u.salt, 'base64').length, 16);
    assert.equal(u.hash, hashOf(password, u));
    assert.ok(Math.abs(Date.parse(u.created) - Date.now()) < 60000, u.created);

    assert.equal(d.activity.length, 1);
    assert.equal(d.activity[0].user, 'system');
    assert.equal(d.activity[0].text, 'Passwort für anna über die Kommandozeile gesetzt');
    assert.deepEqual(d.sessions, {});
    assert.equal(d.domains, null);
  });

  test('random passwords differ and use only letters and digits', () => {
    const s = scene();
    const seen = new Set();
    for (let i = 0; i < 20; i++) {
      const r = run(s, ['passwd', `user${i}`]);
      assert.equal(r.status, 0, r.stderr);
      const password = /Passwort: (.*)\n$/.exec(r.stdout)[1];
      assert.match(password, /^[A-Za-z0-9]{16}$/);
      seen.add(password);
    }
    assert.equal(seen.size, 20);
  });

  test('an existing login gets a new password and keeps role, creation time, position and sessions', () => {
    const s = scene();
    mkdirSync(s.data, { recursive: true });
    const token = 'ab'.repeat(32);
    writeFileSync(s.file, JSON.stringify({
      schema: 1,
      users: [
        { name: 'anna', role: 'owner', hash: 'x', salt: 'AAAAAAAAAAAAAAAAAAAAAA==', iter: 1000, created: '2024-05-06T07:08:09Z' },
        { name: 'bert', role: 'admin', hash: 'y', salt: 'AAAAAAAAAAAAAAAAAAAAAA==', iter: 1000, created: '2024-05-06T07:08:10Z' },
      ],
      sessions: { [token]: { user: 'anna', expires: '2099-01-01T00:00:00Z' } },
      activity: [{ time: '2024-05-06T07:08:11Z', user: 'anna', text: 'Anmeldung' }],
    }));
    const r = run(s, ['passwd', 'anna', 'ein-neues-passwort']);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, 'Benutzer: anna\nPasswort: ein-neues-passwort\n');

    const d = s.doc();
    assert.deepEqual(d.users.map((u) => u.name), ['anna', 'bert']);
    const [anna, bert] = d.users;
    assert.equal(anna.role, 'owner');
    assert.equal(anna.created, '2024-05-06T07:08:09Z');
    assert.equal(anna.iter, 210000);
    assert.equal(anna.hash, hashOf('ein-neues-passwort', anna));
    assert.equal(bert.hash, 'y');
    assert.deepEqual(Object.keys(d.sessions), [token]);
    assert.deepEqual(d.activity.map((a) => [a.user, a.text]), [
      ['system', 'Passwort für anna über die Kommandozeile gesetzt'],
      ['anna', 'Anmeldung'],
    ]);
  });

  describe('argument rules', () => {
    const badName = 'ungültiger Benutzername';
    const tooShort = 'Passwort muss mindestens 10 Zeichen haben';
    const cases = [
      // [label, args, expected error or null for success]
      ['name of 32 bytes', ['a'.repeat(32), 'passwort12'], null],
      ['name of 33 bytes', ['a'.repeat(33), 'passwort12'], badName],
      ['name of 16 umlauts (32 bytes)', ['ä'.repeat(16), 'passwort12'], null],
      ['name of 17 umlauts (34 bytes)', ['ä'.repeat(17), 'passwort12'], badName],
      ['empty name', ['', 'passwort12'], badName],
      ['name with colon', ['an:na', 'passwort12'], badName],
      ['name with space', ['an na', 'passwort12'], badName],
      ['name with tab', ['an\tna', 'passwort12'], badName],
      ['name with slash', ['an/na', 'passwort12'], badName],
      ['bad name wins over short password', ['an:na', 'kurz'], badName],
      ['password of 9 bytes', ['anna', '123456789'], tooShort],
      ['password of 10 bytes', ['anna', '1234567890'], null],
      ['9 characters with one umlaut (10 bytes)', ['anna', 'passwört1'], null],
      ['5 umlauts (10 bytes)', ['anna', 'äääää'], null],
      ['empty password is not replaced by a random one', ['anna', ''], tooShort],
      ['further arguments are ignored', ['anna', 'passwort12', 'mehr', 'noch mehr'], null],
    ];
    for (const [label, args, error] of cases) {
      test(label, () => {
        const s = scene();
        const r = run(s, ['passwd', ...args]);
        if (error === null) {
          assert.equal(r.status, 0, r.stderr);
          assert.equal(r.stdout, `Benutzer: ${args[0]}\nPasswort: ${args[1]}\n`);
          const u = s.doc().users[0];
          assert.equal(u.name, args[0]);
          assert.equal(u.hash, hashOf(args[1], u));
        } else {
          assert.equal(r.status, 1);
          assert.equal(r.stderr, `Fehler: ${error}\n`);
          assert.equal(r.stdout, '');
          assert.ok(!existsSync(s.data), 'nothing may be touched');
        }
      });
    }

    for (const args of [[], ['passwd'], ['PASSWD', 'anna'], ['passwort', 'anna', 'passwort12']]) {
      test(`usage for ${JSON.stringify(args)}`, () => {
        const s = scene();
        const r = run(s, args);
        assert.equal(r.status, 2);
        assert.ok(r.stdout.startsWith(usagePrefix), r.stdout);
        assert.ok(!existsSync(s.data));
        assert.deepEqual(s.calls(), []);
      });
    }
  });

  test('a damaged store is reported and left alone', () => {
    const s = scene();
    mkdirSync(s.data, { recursive: true });
    writeFileSync(s.file, '{"schema": 1, "users": [');
    const r = run(s, ['passwd', 'anna', 'passwort12']);
    assert.equal(r.status, 1);
    assert.match(r.stderr, /^Fehler: store\.json ist beschädigt: .+\n$/);
    assert.equal(readFileSync(s.file, 'utf8'), '{"schema": 1, "users": [');
  });

  describe('service handling as root', { skip: !isRoot && 'needs root' }, () => {
    test('an active panel is stopped before the write and started after it', () => {
      const s = scene();
      const r = run(s, ['passwd', 'anna', 'passwort12'], { env: { WATCH: 'anna', ACTIVE_STATUS: '0' } });
      assert.equal(r.status, 0, r.stderr);
      // The stand-in's own output is discarded.
      assert.equal(r.stdout, 'Benutzer: anna\nPasswort: passwort12\n');
      assert.equal(r.stderr, '');
      assert.deepEqual(s.calls(), ['is-active --quiet zorna|', 'stop zorna|', 'start zorna|1']);
    });

    test('a stopped panel is not started', () => {
      const s = scene();
      const r = run(s, ['passwd', 'anna', 'passwort12'], { env: { ACTIVE_STATUS: '3' } });
      assert.equal(r.status, 0, r.stderr);
      assert.deepEqual(s.calls(), ['is-active --quiet zorna|']);
    });

    test('a missing systemctl counts as not active', () => {
      const s = scene();
      const r = run(s, ['passwd', 'anna', 'passwort12'], { env: { PATH: join(s.base, 'none') } });
      assert.equal(r.status, 0, r.stderr);
      assert.equal(s.doc().users[0].name, 'anna');
    });

    test('a failed store leaves the stopped panel stopped', () => {
      const s = scene();
      mkdirSync(s.data, { recursive: true });
      writeFileSync(s.file, '{"schema": 2}');
      const r = run(s, ['passwd', 'anna', 'passwort12'], { env: { ACTIVE_STATUS: '0' } });
      assert.equal(r.status, 1);
      assert.equal(r.stderr, 'Fehler: store.json stammt von einer neueren Version\n');
      assert.deepEqual(s.calls().map((c) => c.split('|')[0]), ['is-active --quiet zorna', 'stop zorna']);
    });

    test('store.json is handed to the panel user when it exists', () => {
      const s = scene();
      // A private mount namespace with a passwd and group file that know the user zorna.
      const etc = join(s.base, 'etc');
      mkdirSync(etc);
      writeFileSync(join(etc, 'passwd'), `${readFileSync('/etc/passwd', 'utf8')}zorna:x:4242:4343::/nonexistent:/usr/sbin/nologin\n`);
      writeFileSync(join(etc, 'group'), `${readFileSync('/etc/group', 'utf8')}zorna:x:4343:\n`);
      const script = `mount --bind ${etc}/passwd /etc/passwd && mount --bind ${etc}/group /etc/group && exec "$0" "$@"`;
      const r = run(s, ['passwd', 'anna', 'passwort12'], { prefix: ['unshare', '--mount', 'sh', '-c', script] });
      assert.equal(r.status, 0, r.stderr);
      const st = statSync(s.file);
      assert.equal(st.uid, 4242);
      assert.equal(st.gid, 4343);
      assert.equal(st.mode & 0o777, 0o600);
      assert.equal(statSync(s.data).uid, 0, 'the directory is not touched');
    });

    test('a temporary file planted as a symbolic link is not written through', () => {
      const s = scene();
      mkdirSync(s.data, { recursive: true });
      const victim = join(s.base, 'victim');
      writeFileSync(victim, 'root:x:0:0\n');
      symlinkSync(victim, `${s.file}.tmp`);
      const r = run(s, ['passwd', 'anna', 'passwort12']);
      assert.equal(r.status, 1);
      assert.match(r.stderr, /^Fehler: open .*store\.json\.tmp: Too many levels of symbolic links\n$/);
      assert.equal(readFileSync(victim, 'utf8'), 'root:x:0:0\n');
      assert.ok(!existsSync(s.file));
    });

    test('without the panel user the file keeps its owner', () => {
      const s = scene();
      const r = run(s, ['passwd', 'anna', 'passwort12']);
      assert.equal(r.status, 0, r.stderr);
      assert.equal(statSync(s.file).uid, 0);
    });
  });

  describe('as an ordinary user', { skip: !isRoot && 'needs root to switch users' }, () => {
    test('no systemctl call and no change of owner, the login is set', () => {
      const s = scene();
      chmodSync(tree.root, 0o755);
      chmodSync(s.base, 0o755);
      mkdirSync(s.data);
      chownSync(s.data, NOBODY, NOBODY);
      const prefix = ['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups'];
      const r = run(s, ['passwd', 'anna', 'passwort12'], { prefix, bin: reachableBin(), env: { ACTIVE_STATUS: '0' } });
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stdout, 'Benutzer: anna\nPasswort: passwort12\n');
      assert.deepEqual(s.calls(), []);
      const st = statSync(s.file);
      assert.equal(st.uid, NOBODY);
      assert.equal(st.gid, NOBODY);
      assert.equal(s.doc().users[0].name, 'anna');
    });
  });
});
