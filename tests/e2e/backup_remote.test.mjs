// Remote repositories as root's commands set them up: an sftp: repository on a real sshd in a
// network namespace of its own (key login, the host key pinned at init), and a rest: one served
// by rclone on loopback with its credentials in the URL. What is written is what restic then
// uses: a snapshot made and restored byte for byte through those files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, tempTree, waitFor, withTrustedEtc } from './lib/agent.mjs';
import { freePort, inside, sshdSkip, startNamespace, startSshd, stop, tryInside } from './lib/sshd.mjs';

const hasRestic = spawnSync('restic', ['version']).status === 0;
const sftpSkip = sshdSkip() || (!hasRestic && 'restic is not installed (scripts/setup)');
const restSkip = process.getuid() !== 0 ? 'root commands' :
  !hasRestic ? 'restic is not installed (scripts/setup)' :
    spawnSync('rclone', ['version']).status !== 0 ? 'rclone is not installed (scripts/setup)' : false;

// A few files, one of them binary and one empty, to be backed up and compared.
function writeSample(dir) {
  mkdirSync(join(dir, 'sub'), { recursive: true });
  writeFileSync(join(dir, 'index.php'), '<?php echo "hallo";\n');
  writeFileSync(join(dir, 'sub', 'blob.bin'), Buffer.from(Array.from({ length: 70000 }, (_, i) => (i * 37) % 256)));
  writeFileSync(join(dir, 'sub', 'empty'), '');
  chmodSync(join(dir, 'index.php'), 0o640);
}

// restic with root's files in `dir` the way the agent calls it: the repository and password from
// their files, every options line as -o.
function resticArgs(options, dir, args) {
  const opts = options.split('\n').filter((l) => l && !l.startsWith('#')).flatMap((l) => ['-o', l]);
  return ['--repository-file', join(dir, 'repository'), '--password-file', join(dir, 'password'),
    '--no-cache', ...opts, ...args];
}

test('sftp: init pins the host key, asks for its key to be authorised, and restic then works through it', { skip: sftpSkip }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'zorna-backup-sftp-'));
  chmodSync(dir, 0o755);
  const holder = await startNamespace(dir, { network: true, tmpfs: ['/run/zt-remote', '/run/zt-local'] });
  let sshd;
  try {
    inside(holder, 'useradd', ['-M', '-d', '/run/zt-remote', '-s', '/bin/sh', 'ztbackup']);
    inside(holder, 'usermod', ['-p', '*', 'ztbackup']);
    inside(holder, 'chown', ['ztbackup:ztbackup', '/run/zt-remote']);
    sshd = await startSshd(holder, 'remote', '127.0.0.1:22', { includeDropIn: false });
    const env = {
      PATH: process.env.PATH, HOME: '/root',
      PANEL_ETC: '/run/zt-local/etc', PANEL_BACKUP_CACHE: '/run/zt-local/cache',
    };
    const conf = '/run/zt-local/etc/backup';
    const repository = 'sftp:ztbackup@127.0.0.1:/run/zt-remote/repo';
    const init = () => tryInside(holder, BIN, ['backup', 'init', repository], { env, timeout: 60000 });

    // The first try: the remote does not know restic's key yet.
    const first = await init();
    assert.equal(first.code, 1, first.stderr);
    assert.match(first.stderr, /authorized_keys eintragen und den Befehl wiederholen/);
    const pub = first.stdout.match(/^(ssh-ed25519 \S+) /m)?.[1];
    assert.ok(pub, first.stdout);
    const hostKey = readFileSync(join(dir, 'hostkey.pub'), 'utf8').split(' ').slice(0, 2).join(' ');
    assert.match(first.stdout, /Host-Schlüssel von 127\.0\.0\.1 festgehalten .*\n256 SHA256:\S+ 127\.0\.0\.1 \(ED25519\)/);
    assert.equal((await tryInside(holder, 'test', ['-e', `${conf}/repository`])).code, 1, 'not set up');

    inside(holder, 'sh', ['-c', `mkdir -m 700 /run/zt-remote/.ssh && echo '${pub}' > /run/zt-remote/.ssh/authorized_keys && chown -R ztbackup: /run/zt-remote/.ssh`]);
    const second = await init();
    assert.equal(second.code, 0, second.stderr);
    assert.match(second.stdout, /^Repository angelegt: sftp:ztbackup@127\.0\.0\.1:\/run\/zt-remote\/repo$/m);
    // The same key pair again, and the pinned host key is sshd's.
    assert.ok(second.stdout.includes(pub));
    const knownHosts = inside(holder, 'cat', [`${conf}/known_hosts`]);
    assert.ok(knownHosts.split('\n').some((l) => l === `127.0.0.1 ${hostKey}`), knownHosts);
    const options = inside(holder, 'cat', [`${conf}/options`]);
    assert.match(options, new RegExp(`^sftp\\.command=ssh -F /dev/null -i ${conf}/id_ed25519 -o UserKnownHostsFile=${conf}/known_hosts -o StrictHostKeyChecking=yes .* -l ztbackup 127\\.0\\.0\\.1 -s sftp$`, 'm'));
    for (const [name, mode] of [['id_ed25519', '600'], ['known_hosts', '600'], ['options', '600'], ['', '700']])
      assert.equal(inside(holder, 'stat', ['-c', '%u %a', `${conf}/${name}`]).trim(), `0 ${mode}`, name);

    // A snapshot through those files and back, byte for byte.
    writeSample(join(dir, 'sample'));
    const made = await tryInside(holder, 'restic', resticArgs(options, conf, ['backup', '--host', 'zorna', join(dir, 'sample')]), { env, timeout: 60000 });
    assert.equal(made.code, 0, made.stderr);
    const restored = join(dir, 'restored');
    const back = await tryInside(holder, 'restic', resticArgs(options, conf, ['restore', 'latest', '--target', restored]), { env, timeout: 60000 });
    assert.equal(back.code, 0, back.stderr);
    const diff = spawnSync('diff', ['-r', join(dir, 'sample'), join(restored, dir, 'sample')], { encoding: 'utf8' });
    assert.equal(diff.status, 0, diff.stdout);

    // Another host key in sshd's place: restic's ssh refuses it instead of trusting it anew.
    await stop(sshd);
    rmSync(join(dir, 'hostkey'));
    rmSync(join(dir, 'hostkey.pub'));
    sshd = await startSshd(holder, 'remote', '127.0.0.1:22', { includeDropIn: false });
    const spoofed = await tryInside(holder, 'restic', resticArgs(options, conf, ['snapshots']), { env, timeout: 60000 });
    assert.notEqual(spoofed.code, 0);
    assert.match(spoofed.stderr, /Host key verification failed|REMOTE HOST IDENTIFICATION HAS CHANGED/);
  } finally {
    await stop(sshd);
    holder.stdin.end();
    await stop(holder);
    rmSync(dir, { recursive: true, force: true });
  }
});

async function startRclone(dir, port, extra = []) {
  const child = spawn('rclone', ['serve', 'restic', '--addr', `127.0.0.1:${port}`, '--user', 'ztuser',
    '--pass', 'zt-secret', ...extra, dir], { stdio: ['ignore', 'pipe', 'pipe'] });
  child.log = '';
  child.stdout.on('data', (d) => { child.log += d; });
  child.stderr.on('data', (d) => { child.log += d; });
  await waitFor(() => child.exitCode !== null || /Serving restic REST API/.test(child.log),
    { what: 'rclone serve restic' });
  if (child.exitCode !== null) throw new Error(`rclone did not start: ${child.log}`);
  return child;
}

test('rest: init and connect through rclone serve restic, the credentials kept out of what is shown', { skip: restSkip }, async () => {
  const first = withTrustedEtc(tempTree('zorna-backup-rest-'));
  const second = withTrustedEtc(tempTree('zorna-backup-rest-'));
  let rclone;
  try {
    for (const tree of [first, second]) tree.env.PANEL_BACKUP_CACHE = join(tree.root, 'cache');
    const port = await freePort();
    // Append-only, as the README recommends: init, connect and a backup need no deletion.
    rclone = await startRclone(join(first.root, 'remote'), port, ['--append-only']);
    const repository = `rest:http://ztuser:zt-secret@127.0.0.1:${port}/zorna`;
    const zorna = (tree, args, input) => spawnSync(BIN, ['backup', ...args], {
      env: { PATH: process.env.PATH, HOME: '/root', ...tree.env }, input, encoding: 'utf8', timeout: 60000,
    });
    const made = zorna(first, ['init', repository]);
    assert.equal(made.status, 0, made.stderr);
    assert.match(made.stdout, new RegExp(`^Repository angelegt: rest:http://127\\.0\\.0\\.1:${port}/zorna$`, 'm'));
    assert.doesNotMatch(made.stdout, /zt-secret/);
    const password = made.stdout.match(/^Passwort: (\S+)$/m)[1];

    // A wrong password and a wrong login are both refused, and leave nothing set up.
    const wrongLogin = repository.replace('zt-secret', 'nope');
    for (const [repo, input] of [[repository, 'falsch\n'], [wrongLogin, `${password}\n`]]) {
      const r = zorna(second, ['connect', repo], input);
      assert.equal(r.status, 1, r.stderr);
      assert.match(r.stderr, /^Fehler: Repository nicht erreichbar oder Passwort falsch: /);
    }
    const connected = zorna(second, ['connect', repository], `${password}\n`);
    assert.equal(connected.status, 0, connected.stderr);
    assert.match(connected.stdout, /^Repository übernommen: rest:http:\/\/127\.0\.0\.1:\d+\/zorna \(0 Sicherungen\)$/m);

    // The first server's snapshot, restored on the second.
    const conf1 = join(first.env.PANEL_ETC, 'backup');
    const conf2 = join(second.env.PANEL_ETC, 'backup');
    writeSample(join(first.root, 'sample'));
    const backed = spawnSync('restic', resticArgs('', conf1, ['backup', '--host', 'zorna', join(first.root, 'sample')]), { encoding: 'utf8' });
    assert.equal(backed.status, 0, backed.stderr);
    const restored = join(second.root, 'restored');
    const back = spawnSync('restic', resticArgs('', conf2, ['restore', 'latest', '--target', restored]), { encoding: 'utf8' });
    assert.equal(back.status, 0, back.stderr);
    const diff = spawnSync('diff', ['-r', join(first.root, 'sample'), join(restored, first.root, 'sample')], { encoding: 'utf8' });
    assert.equal(diff.status, 0, diff.stdout);

  } finally {
    await stop(rclone);
    first.remove();
    second.remove();
  }
});
