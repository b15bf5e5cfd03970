// root's backup commands with the real restic and a local repository: what init writes and
// with which owners and modes, the password shown once and again by key, connect refusing a
// wrong password, nothing of it for another user, and restore-all putting the panel's files back
// without following a link planted in their place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, chownSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, reachableBin, startAgent, tempTree, waitFor, withTrustedEtc } from './lib/agent.mjs';
import { startNamespace, stop } from './lib/sshd.mjs';

const skip = process.getuid() !== 0 ? 'root commands' :
  spawnSync('restic', ['version']).status !== 0 ? 'restic is not installed (scripts/setup)' : false;
const NOBODY = 65534;

function backupTree() {
  const tree = withTrustedEtc(tempTree('zorna-backup-cli-'));
  tree.env.PANEL_BACKUP_CACHE = join(tree.root, 'cache');
  tree.dir = join(tree.env.PANEL_ETC, 'backup');
  return tree;
}

function zorna(tree, args, { input, uid } = {}) {
  const env = { PATH: process.env.PATH, HOME: '/root', ...tree.env };
  const bin = uid === undefined ? BIN : reachableBin();
  return spawnSync(bin, ['backup', ...args], { env, input, uid, encoding: 'utf8', timeout: 60000 });
}

function modeOf(path) {
  const st = statSync(path);
  return { uid: st.uid, mode: st.mode & 0o7777 };
}

// restic itself with the files init wrote, as the agent will call it.
function resticWith(dir, args) {
  return spawnSync('restic', ['--repository-file', join(dir, 'repository'), '--password-file',
    join(dir, 'password'), '--no-cache', ...args], { encoding: 'utf8', timeout: 60000 });
}

test('init makes the repository and root\'s files, shows the password once, key again', { skip }, () => {
  const tree = backupTree();
  try {
    const repo = join(tree.root, 'repo');
    const r = zorna(tree, ['init', repo]);
    assert.equal(r.status, 0, r.stderr);
    const password = r.stdout.match(/^Passwort: (\S+)$/m)?.[1];
    assert.match(password ?? '', /^[A-Za-z0-9]{32}$/, r.stdout);
    assert.match(r.stdout, /sicher aufbewahren/);
    assert.equal(r.stdout.split(password).length, 2, 'printed once');

    assert.deepEqual(modeOf(tree.dir), { uid: 0, mode: 0o700 });
    for (const name of ['repository', 'password', 'env', 'options', 'limits'])
      assert.deepEqual(modeOf(join(tree.dir, name)), { uid: 0, mode: 0o600 }, name);
    assert.deepEqual(modeOf(repo), { uid: 0, mode: 0o700 });
    assert.equal(readFileSync(join(tree.dir, 'repository'), 'utf8'), `${repo}\n`);
    assert.equal(readFileSync(join(tree.dir, 'password'), 'utf8'), `${password}\n`);
    assert.match(readFileSync(join(tree.dir, 'limits'), 'utf8'),
      /^keep-daily=7\nkeep-weekly=4\nkeep-monthly=6\nexclude-larger-than=4G\n$/m);
    assert.ok(!existsSync(join(tree.dir, '.pending')));
    // A repository restic opens with that password.
    const listed = resticWith(tree.dir, ['snapshots', '--json']);
    assert.equal(listed.status, 0, listed.stderr);
    assert.deepEqual(JSON.parse(listed.stdout), []);

    const key = zorna(tree, ['key']);
    assert.equal(key.status, 0, key.stderr);
    assert.equal(key.stdout, `${password}\n`);

    // A second init would lose the first one's password.
    const again = zorna(tree, ['init', join(tree.root, 'other')]);
    assert.equal(again.status, 1);
    assert.match(again.stderr, /^Fehler: Sicherungen sind bereits eingerichtet/);
    assert.equal(readFileSync(join(tree.dir, 'password'), 'utf8'), `${password}\n`);
    assert.ok(!existsSync(join(tree.root, 'other', 'config')));

    const none = zorna(tree, ['snapshots']);
    assert.equal(none.status, 0, none.stderr);
    assert.equal(none.stdout, 'Keine Sicherung des Panels vorhanden\n');
  } finally {
    tree.remove();
  }
});

test('connect takes an existing repository only with its password, keeping root\'s env', { skip }, () => {
  const first = backupTree();
  const second = backupTree();
  try {
    const repo = join(first.root, 'repo');
    const made = zorna(first, ['init', repo]);
    assert.equal(made.status, 0, made.stderr);
    const password = made.stdout.match(/^Passwort: (\S+)$/m)[1];

    // The admin writes the env file first; connect keeps it.
    mkdirSync(second.dir, { mode: 0o700 });
    writeFileSync(join(second.dir, 'env'), 'ZT_MARK=kept\n', { mode: 0o600 });
    const cases = [
      { input: 'falsch\n', status: 1, error: /^Fehler: Repository nicht erreichbar oder Passwort falsch: .*wrong password/m },
      { input: '', status: 1, error: /^Fehler: Kein Passwort auf der Standardeingabe$/m },
      { input: `${password}\n`, status: 0, error: /^$/ },
    ];
    for (const c of cases) {
      const r = zorna(second, ['connect', repo], { input: c.input });
      assert.equal(r.status, c.status, `${c.input}: ${r.stderr}`);
      assert.match(r.stderr, c.error);
      // A refused connect leaves it not set up.
      assert.equal(existsSync(join(second.dir, 'repository')), c.status === 0, c.input);
    }
    assert.equal(readFileSync(join(second.dir, 'password'), 'utf8'), `${password}\n`);
    assert.equal(readFileSync(join(second.dir, 'env'), 'utf8').split('\n').filter((l) => !l.startsWith('#')).join('\n'),
      'ZT_MARK=kept\n');
    const key = zorna(second, ['key']);
    assert.equal(key.stdout, `${password}\n`);
  } finally {
    first.remove();
    second.remove();
  }
});

test('backup refuses every other user and prints its own usage for a wrong call', { skip }, () => {
  const tree = backupTree();
  try {
    for (const args of [['init', join(tree.root, 'repo')], ['key'], ['connect', '/x'], ['run'],
      ['snapshots'], ['restore-all']]) {
      const r = zorna(tree, args, { uid: NOBODY, input: 'pw\n' });
      assert.equal(r.status, 1, `${args}: ${r.stderr}`);
      assert.equal(r.stderr, 'Fehler: `zorna backup` muss als root ausgeführt werden\n', args.join(' '));
    }
    assert.ok(!existsSync(tree.dir));
    assert.ok(!existsSync(join(tree.root, 'repo')));

    // Not set up yet: the panel's own text.
    const key = zorna(tree, ['key']);
    assert.equal(key.status, 1);
    assert.equal(key.stderr,
      'Fehler: Sicherungen sind noch nicht eingerichtet: als root `zorna backup init` ausführen\n');

    for (const args of [[], ['bogus'], ['connect'], ['init', 'a', 'b'], ['key', 'x'], ['restore-all', 'a', 'b']]) {
      const r = zorna(tree, args, { uid: NOBODY });
      assert.equal(r.status, 2, args.join(' '));
      assert.equal(r.stderr, '');
      assert.match(r.stdout, /^Zorna .*\n\nBefehle:\n {2}zorna backup init \[<repository>\] +Neues Repository/);
      assert.match(r.stdout, /\n {2}zorna backup restore-all \[<snapshot>\] +Ganzen Server wiederherstellen\n$/);
    }
    // The program's own usage names no backup command.
    const main = spawnSync(BIN, [], { env: { ...process.env, ...tree.env }, encoding: 'utf8' });
    assert.equal(main.status, 2);
    assert.doesNotMatch(main.stdout, /backup/);

    // A relative path is no repository.
    const relative = zorna(tree, ['init', 'repo']);
    assert.equal(relative.status, 1);
    assert.match(relative.stderr, /absoluter Pfad oder eine Adresse/);
  } finally {
    tree.remove();
  }
});

test('restore-all puts the panel\'s snapshot back around a stopped panel, never through a link', { skip }, async () => {
  const tree = backupTree();
  const dir = mkdtempSync(join(tmpdir(), 'zorna-backup-all-'));
  let holder;
  let agent;
  try {
    chmodSync(tree.root, 0o755);
    const bin = join(dir, 'bin');
    mkdirSync(bin);
    const calls = join(dir, 'systemctl.calls');
    writeFileSync(join(bin, 'systemctl'), `#!/bin/sh\necho "$*" >> ${calls}\n`, { mode: 0o755 });
    const env = { PATH: `${bin}:${process.env.PATH}` };
    const made = spawnSync(BIN, ['admin', 'passwd', 'anna', 'ein-passwort-1'], { env: { ...process.env, ...tree.env, ...env }, encoding: 'utf8' });
    assert.equal(made.status, 0, made.stderr);
    const store = join(tree.env.PANEL_DATA, 'store.json');
    // The panel's user owns it; without that user here, another one stands in.
    chownSync(store, NOBODY, NOBODY);
    const saved = readFileSync(store, 'utf8');
    assert.equal(zorna(tree, ['init', join(tree.root, 'repo')]).status, 0);

    holder = await startNamespace(dir, {});
    agent = await startAgent({
      tree, dryRun: false, launcher: ['nsenter', ...holder.enter],
      env: {
        PANEL_DRYRUN: '', ...env, PANEL_AGENT_STATE: join(tree.root, 'state'),
        PANEL_SYSTEMD_DIR: join(tree.root, 'systemd'), PANEL_SSH_KEYS_DIR: join(tree.root, 'keys'),
        PANEL_DB_SOCKET: join(tree.root, 'no-mariadb.sock'),
      },
    });
    const run = zorna({ ...tree, env: { ...tree.env, ...env } }, ['run']);
    assert.equal(run.status, 0, `${run.stdout}${run.stderr}`);
    assert.match(run.stdout, /\npanel: ok\n$/);

    // After the snapshot: the store lost, a link to another file in its place.
    const victim = join(dir, 'victim');
    writeFileSync(victim, 'unberührt\n');
    rmSync(store);
    symlinkSync(victim, store);
    writeFileSync(calls, '');
    const all = zorna({ ...tree, env: { ...tree.env, ...env } }, ['restore-all']);
    assert.equal(all.status, 0, `${all.stdout}${all.stderr}`);
    assert.match(all.stdout, /\nErgebnis:\n {2}Zeitplan: täglich um 03:30\n {2}keine Domains gespeichert\n$/);
    assert.ok(lstatSync(store).isFile(), 'a file again, not the link');
    assert.equal(readFileSync(store, 'utf8'), saved);
    assert.deepEqual(modeOf(store), { uid: NOBODY, mode: 0o600 }, 'still the panel user\'s to read');
    assert.equal(readFileSync(victim, 'utf8'), 'unberührt\n');
    // The panel around the files; then the agent arms the backup timer anew.
    assert.deepEqual(readFileSync(calls, 'utf8').split('\n').filter((l) => l.endsWith(' zorna') || l.startsWith('enable ')),
      ['stop zorna', 'start zorna', 'enable --now zorna-backup.timer']);
    assert.ok(existsSync(join(tree.root, 'systemd', 'zorna-backup.timer')));
    // root's backup configuration is never taken from a snapshot.
    assert.equal(zorna(tree, ['key']).stdout, readFileSync(join(tree.dir, 'password'), 'utf8'));
  } finally {
    await agent?.stop();
    await stop(holder);
    tree.remove();
    rmSync(dir, { recursive: true, force: true });
  }
});
