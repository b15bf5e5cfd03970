// panel.env seen from root: read only where root alone could have written it, and from it only
// PANEL_ names, so that the panel's user cannot hand code to root's processes through it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, chownSync, mkdirSync, readdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, reachableBin, tempTree, withTrustedEtc } from './lib/agent.mjs';

const skip = process.getuid() !== 0 ? 'the root rule applies only to root' : false;
const NOBODY = 65534;

function run(tree, args, { env = {}, ...options } = {}) {
  const fullEnv = { ...process.env, ...tree.env, PANEL_DRYRUN: '1', ...env };
  delete fullEnv.LD_PRELOAD;
  const bin = options.uid === undefined ? BIN : reachableBin();
  return spawnSync(bin, args, { env: fullEnv, encoding: 'utf8', timeout: 30000, ...options });
}

test('a line naming another variable is skipped with one log line and reaches no program', { skip }, () => {
  const tree = withTrustedEtc(tempTree('zorna-envtrust-'));
  try {
    mkdirSync(tree.env.PANEL_ETC, { recursive: true });
    writeFileSync(join(tree.env.PANEL_ETC, 'panel.env'),
      'LD_PRELOAD=/nonexistent/zorna-evil.so\nPANEL_ZT_MARK=from-file\n', { mode: 0o640 });
    // admin passwd asks the service manager about the panel: the stand-in shows what it inherits.
    const bin = join(tree.root, 'bin');
    mkdirSync(bin);
    const seen = join(tree.root, 'systemctl.env');
    writeFileSync(join(bin, 'systemctl'), `#!/bin/sh\nenv > "${seen}"\nexit 3\n`, { mode: 0o755 });
    const r = run(tree, ['admin', 'passwd', 'anna', 'ein-passwort-1'], {
      env: { PATH: `${bin}:${process.env.PATH}` },
    });
    assert.equal(r.status, 0, r.stderr);
    const inherited = readFileSync(seen, 'utf8').split('\n');
    assert.ok(inherited.includes('PANEL_ZT_MARK=from-file'), 'the PANEL_ line applies');
    assert.deepEqual(inherited.filter((l) => l.startsWith('LD_PRELOAD=')), []);
    const lines = r.stderr.split('\n').filter(Boolean);
    assert.equal(lines.filter((l) => l.includes('LD_PRELOAD')).length, 1, r.stderr);
    assert.match(r.stderr, /panel\.env: LD_PRELOAD wird übergangen, nur PANEL_-Variablen werden übernommen\n/);
    assert.doesNotMatch(r.stderr, /zorna-evil/);
  } finally {
    tree.remove();
  }
});

test('root refuses a panel.env that another user could have placed, before any command', { skip }, () => {
  // Below the system's temporary directory, which everybody may write.
  const open = tempTree('zorna-envtrust-');
  // A link in a directory only root can write.
  const linked = withTrustedEtc(tempTree('zorna-envtrust-'));
  try {
    mkdirSync(open.env.PANEL_ETC, { recursive: true });
    writeFileSync(join(open.env.PANEL_ETC, 'panel.env'), 'PANEL_LISTEN=:9443\n');
    writeFileSync(join(linked.env.PANEL_ETC, 'real.env'), 'PANEL_LISTEN=:9443\n');
    symlinkSync(join(linked.env.PANEL_ETC, 'real.env'), join(linked.env.PANEL_ETC, 'panel.env'));
    const cases = [
      { tree: open, reason: '/tmp ist für Gruppe oder andere beschreibbar' },
      { tree: linked, reason: `${join(linked.env.PANEL_ETC, 'panel.env')} ist ein symbolischer Link` },
    ];
    for (const { tree, reason } of cases) {
      const file = join(tree.env.PANEL_ETC, 'panel.env');
      for (const args of [['version'], ['agent'], []]) {
        const r = run(tree, args);
        assert.equal(r.status, 1, `${args}: ${r.stderr}`);
        assert.equal(r.stdout, '');
        assert.equal(r.stderr, `Fehler: ${file} wird nicht gelesen: ${reason}\n`);
      }
    }
    // The agent never got as far as its socket.
    assert.equal(spawnSync('test', ['-e', join(open.env.PANEL_RUN, 'agent.sock')]).status, 1);
  } finally {
    open.remove();
    linked.remove();
  }
});

test('a missing panel.env stays silent for root, and other users keep reading theirs', { skip }, () => {
  const tree = tempTree('zorna-envtrust-');
  try {
    let r = run(tree, ['version']);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stderr, '');
    // The same file that root refuses is read by a process of another user, as always.
    mkdirSync(tree.env.PANEL_ETC, { recursive: true });
    chmodSync(tree.root, 0o755);
    writeFileSync(join(tree.env.PANEL_ETC, 'panel.env'), 'ZT_OTHER=1\n', { mode: 0o644 });
    r = run(tree, ['version'], { uid: NOBODY, gid: NOBODY });
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stdout, /^Zorna /);
    assert.match(r.stderr, /^\S+ \S+ panel\.env: ZT_OTHER wird übergangen, nur PANEL_-Variablen werden übernommen\n$/);
  } finally {
    tree.remove();
  }
});

test('the release post-update script hands an old layout back to root, without following links', { skip }, () => {
  // An old installation: the directory and panel.env belong to the panel's user, here "daemon".
  const SOURCE = process.env.ZORNA_SOURCE_DIR ?? '.';
  const tree = withTrustedEtc(tempTree('zorna-envtrust-'));
  const user = 'daemon';
  const uid = Number(spawnSync('id', ['-u', user], { encoding: 'utf8' }).stdout);
  const gid = Number(spawnSync('id', ['-g', user], { encoding: 'utf8' }).stdout);
  const etc = join(tree.env.PANEL_ETC, 'etc');
  try {
    mkdirSync(join(etc, 'tls'), { recursive: true });
    writeFileSync(join(etc, 'panel.env'), 'PANEL_ZT_MARK=1\n', { mode: 0o666 });
    const victim = join(tree.root, 'victim');
    writeFileSync(victim, 'x', { mode: 0o600 });
    symlinkSync(victim, join(etc, 'tls', 'cert.pem')); // the panel's own entry: left alone
    for (const p of [etc, join(etc, 'panel.env'), join(etc, 'tls')]) chownSync(p, uid, gid);
    chmodSync(etc, 0o775);
    chmodSync(join(etc, 'panel.env'), 0o666);
    const env = { ...process.env, PANEL_SLUG: user, PANEL_ETC: etc };
    assert.equal(run({ env: { PANEL_ETC: etc } }, ['version']).status, 1, 'refused before the fix');

    for (let round = 1; round <= 2; round++) {
      const r = spawnSync('/bin/bash', [join(SOURCE, 'packaging', 'post-update.sh')], { env, encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
      const layout = [etc, join(etc, 'panel.env'), join(etc, 'tls')].map((p) => {
        const st = statSync(p);
        return [st.uid, st.gid, st.mode & 0o7777];
      });
      assert.deepEqual(layout, [[0, gid, 0o750], [0, gid, 0o640], [uid, gid, 0o700]], `round ${round}`);
      assert.deepEqual(readdirSync(etc).sort(), ['panel.env', 'tls']);
      const v = statSync(victim);
      assert.deepEqual([v.uid, v.mode & 0o777], [0, 0o600]);
      const after = run({ env: { PANEL_ETC: etc } }, ['version']);
      assert.equal(after.status, 0, after.stderr);
    }

    // A link planted in panel.env's place is set aside, its target untouched.
    spawnSync('rm', [join(etc, 'panel.env')]);
    symlinkSync(victim, join(etc, 'panel.env'));
    const r = spawnSync('/bin/bash', [join(SOURCE, 'packaging', 'post-update.sh')], { env, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(readdirSync(etc).filter((n) => n.startsWith('panel.env')).length, 1);
    assert.match(readdirSync(etc).join(' '), /panel\.env\.abgelegt-\d{8}-\d{6}/);
    const v = statSync(victim);
    assert.deepEqual([v.uid, v.gid, v.mode & 0o777], [0, 0, 0o600]);
    assert.equal(run({ env: { PANEL_ETC: etc } }, ['version']).status, 0);
  } finally {
    tree.remove();
  }
});
