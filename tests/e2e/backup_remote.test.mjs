// Remote repositories as root's commands set them up: an sftp: repository on a real sshd in a
// network namespace of its own (key login, the host key pinned at init), and a rest: one served
// by rclone on loopback with its credentials in the URL. What is written is what the agent's
// restic then uses: a site backed up, changed and restored byte for byte through those files.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, lstatSync, renameSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, startAgent, tempTree, waitFor, withTrustedEtc } from './lib/agent.mjs';
import { startMariaDB } from './lib/mariadb.mjs';
import { freePort, inside, sshdSkip, startNamespace, startSshd, stop, tryInside } from './lib/sshd.mjs';

const SITE = 'remote.test';
const SITE_USER = 'w_remote_test';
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

// The agent asks it for each site's databases.
let db;
before(async () => {
  if (!sftpSkip || !restSkip) db = await startMariaDB();
});
after(async () => { await db?.stop(); });

// Every file below dir with its content and mode, by relative path.
function treeOf(dir) {
  const out = {};
  const walk = (rel) => {
    for (const name of readdirSync(join(dir, rel)).sort()) {
      const r = rel ? `${rel}/${name}` : name;
      const st = lstatSync(join(dir, r));
      if (st.isDirectory()) walk(r);
      else out[r] = [readFileSync(join(dir, r)).toString('base64'), st.mode & 0o7777];
    }
  };
  walk('');
  return out;
}

// A live agent in the namespace with one site as the agent leaves one (its user, Root root's
// 0751, public/ and private/ the user's) and root's configuration in `etc`.
async function siteAgent(holder, dir, etc) {
  const tree = tempTree('zorna-backup-remote-tree-');
  chmodSync(tree.root, 0o755);
  const bin = join(tree.root, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'systemctl'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const agent = await startAgent({
    tree, dryRun: false, launcher: ['nsenter', ...holder.enter],
    env: {
      PANEL_DRYRUN: '', PANEL_ETC: etc, PATH: `${bin}:${process.env.PATH}`,
      PANEL_DB_SOCKET: db.socket, PANEL_AGENT_STATE: join(tree.root, 'state'),
      PANEL_SYSTEMD_DIR: join(tree.root, 'systemd'), PANEL_SSH_KEYS_DIR: join(tree.root, 'keys'),
      PANEL_BACKUP_CACHE: join(tree.root, 'cache'),
    },
  });
  const root = join(tree.env.PANEL_WWW, SITE);
  inside(holder, 'useradd', ['--system', '--user-group', '--no-create-home', '--home-dir', root, '--shell', '/usr/sbin/nologin', SITE_USER]);
  inside(holder, 'sh', ['-c', `mkdir -p /etc/nginx/sites-available && echo '# Testseite' > /etc/nginx/sites-available/zorna-${SITE}.conf`]);
  for (const sub of ['public', 'private', 'logs', 'tmp']) mkdirSync(join(root, sub), { recursive: true });
  writeSample(join(root, 'public'));
  writeFileSync(join(root, 'private', 'notes.txt'), 'geheim\n', { mode: 0o600 });
  chmodSync(root, 0o751);
  inside(holder, 'chown', ['-R', `${SITE_USER}:${SITE_USER}`, ...['public', 'private', 'logs', 'tmp'].map((d) => join(root, d))]);
  agent.site = root;
  agent.remove = async () => { await agent.stop(); tree.remove(); };
  return agent;
}

async function jobEnd(agent, id) {
  let job;
  await waitFor(async () => {
    job = (await agent.call('job.get', { id })).data;
    return job.status !== 'running';
  }, { timeoutMs: 120000, intervalMs: 200, what: `job ${id}` });
  return job;
}

const siteFiles = (agent) => ({ public: treeOf(join(agent.site, 'public')), private: treeOf(join(agent.site, 'private')) });

// The agent's backup of the site into the remote repository and its restore from there after
// its files were changed: back byte for byte and with their modes.
async function backupAndRestore(agent) {
  const run = await agent.call('backup.run');
  assert.equal(run.ok, true, JSON.stringify(run));
  const ran = await jobEnd(agent, run.data.job);
  assert.equal(ran.status, 'done', ran.log);
  assert.deepEqual(ran.result.sites, { [SITE]: 'ok', panel: 'ok' });
  await restoreChanged(agent);
}

// The site's newest snapshot restored after its files were changed.
async function restoreChanged(agent) {
  const before = siteFiles(agent);
  const listed = await agent.call('backup.snapshots', { domain: SITE });
  assert.equal(listed.data.snapshots.length, 1, JSON.stringify(listed));

  writeFileSync(join(agent.site, 'public', 'index.php'), '<?php echo "gehackt";\n');
  rmSync(join(agent.site, 'public', 'sub', 'blob.bin'));
  writeFileSync(join(agent.site, 'private', 'dropped.php'), 'x');
  const restore = await agent.call('backup.restore', { domain: SITE, snapshot: listed.data.snapshots[0].id });
  assert.equal(restore.ok, true, JSON.stringify(restore));
  const restored = await jobEnd(agent, restore.data.job);
  assert.equal(restored.status, 'done', restored.log);
  assert.deepEqual(siteFiles(agent), before);
}

test('sftp: init pins the host key and asks for its key to be authorised; the agent backs up and restores through them', { skip: sftpSkip }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'zorna-backup-sftp-'));
  chmodSync(dir, 0o755);
  const holder = await startNamespace(dir, { network: true, tmpfs: ['/run/zt-remote', '/run/zt-local'] });
  let sshd;
  let agent;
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

    agent = await siteAgent(holder, dir, '/run/zt-local/etc');
    await backupAndRestore(agent);
    const stored = inside(holder, 'ls', ['/run/zt-remote/repo/snapshots']).trim().split('\n');
    assert.equal(stored.length, 2, 'the site and the panel, on the remote');

    // Another host key in sshd's place: restic's ssh refuses it instead of trusting it anew, and
    // takes the pinned one again.
    const swapKey = async (from, to) => {
      await stop(sshd);
      for (const suffix of ['', '.pub']) renameSync(join(dir, `${from}${suffix}`), join(dir, `${to}${suffix}`));
      sshd = await startSshd(holder, 'remote', '127.0.0.1:22', { includeDropIn: false });
    };
    await swapKey('hostkey', 'hostkey.pinned');
    const spoofed = await agent.call('backup.snapshots', { domain: SITE });
    assert.equal(spoofed.ok, false);
    assert.match(spoofed.error, /unable to start the sftp session/);
    rmSync(join(dir, 'hostkey'));
    rmSync(join(dir, 'hostkey.pub'));
    await swapKey('hostkey.pinned', 'hostkey');
    const pinned = await agent.call('backup.snapshots', { domain: SITE });
    assert.equal(pinned.ok, true, JSON.stringify(pinned));
  } finally {
    await agent?.remove();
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

test('rest: init, run and connect through rclone serve restic, the credentials kept out of what is shown', { skip: restSkip }, async () => {
  const first = withTrustedEtc(tempTree('zorna-backup-rest-'));
  const second = withTrustedEtc(tempTree('zorna-backup-rest-'));
  const dir = mkdtempSync(join(tmpdir(), 'zorna-backup-rest-ns-'));
  let rclone;
  let agent;
  let holder;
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
    // The first server's backup, started by root's command, which follows it to its end.
    holder = await startNamespace(dir, {});
    agent = await siteAgent(holder, dir, first.env.PANEL_ETC);
    const cli = (args) => spawnSync(BIN, ['backup', ...args], {
      env: { PATH: process.env.PATH, HOME: '/root', ...first.env, PANEL_RUN: agent.tree.env.PANEL_RUN }, encoding: 'utf8', timeout: 120000,
    });
    const shown = await agent.call('backup.status');
    assert.equal(shown.data.repository, `rest:http://127.0.0.1:${port}/zorna`);
    const ran = cli(['run']);
    assert.equal(ran.status, 0, ran.stderr);
    assert.match(ran.stdout, new RegExp(`\npanel: ok\n${SITE.replace('.', '\\.')}: ok\n$`), ran.stdout);
    const panelSnapshots = cli(['snapshots']);
    assert.equal(panelSnapshots.status, 0, panelSnapshots.stderr);
    assert.match(panelSnapshots.stdout, /^[0-9a-f]{8} {2}\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n$/);
    // One run only: a second one's retention would remove snapshots, which append-only refuses.
    await restoreChanged(agent);

    const connected = zorna(second, ['connect', repository], `${password}\n`);
    assert.equal(connected.status, 0, connected.stderr);
    assert.match(connected.stdout, /^Repository übernommen: rest:http:\/\/127\.0\.0\.1:\d+\/zorna \(2 Sicherungen\)$/m);
  } finally {
    await agent?.remove();
    await stop(holder);
    await stop(rclone);
    rmSync(dir, { recursive: true, force: true });
    first.remove();
    second.remove();
  }
});
