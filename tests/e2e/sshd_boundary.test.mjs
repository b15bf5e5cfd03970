// The sites' users against a real sshd. A live agent writes its drop-in into a private mount
// namespace whose /etc and /run are overlays (so its groupadd, the test's useradd and every file
// stay there), checks it with the real `sshd -t` against Debian's sshd_config and calls a
// stand-in systemctl. Two sshd of the test's own on loopback ports, one without the drop-in and
// one including it, then show: a key planted in the site's own tree opens a tunnel without the
// drop-in and is refused with it; a member of the SFTP group with a key in the root-owned key
// directory gets in, but without forwarding or a terminal; the Match block binds w_* users only.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import net from 'node:net';
import { BIN, tempTree, waitFor } from './lib/agent.mjs';

const SSHD = '/usr/sbin/sshd';
const USER = 'w_sshd_boundary_test';
const DROP_IN = '/etc/ssh/sshd_config.d/zorna.conf';
const WANT = [
  '# verwaltet von zorna – Änderungen werden überschrieben',
  'Match User w_*',
  '    AllowGroups zorna-sftp',
  '    ChrootDirectory %h',
  '    ForceCommand internal-sftp -u 0027 -P setstat,fsetstat,lsetstat',
  '    AuthorizedKeysFile /etc/ssh/zorna-keys/%u',
  '    DisableForwarding yes',
  '    PermitTTY no',
  '',
].join('\n');

const skip = process.getuid() !== 0 ? 'needs root: a mount namespace and a user in it'
  : !existsSync(SSHD) ? 'openssh-server is not installed (scripts/setup)'
    : !existsSync('/etc/ssh/sshd_config') ? 'no /etc/ssh/sshd_config to include the drop-in'
      : false;

// Runs a program inside the namespace of `holder` and returns its standard output.
function inside(holder, program, args) {
  return execFileSync('nsenter', ['-t', String(holder.pid), '-m', '--', program, ...args], { encoding: 'utf8' });
}

// A process that keeps the namespace alive; it ends with its standard input, so the namespace
// also goes when this test process dies.
async function startNamespace(dir) {
  for (const d of ['etc-upper', 'etc-work', 'run-upper', 'run-work']) mkdirSync(join(dir, d));
  const script = [
    'set -e',
    `mount -t overlay overlay -o lowerdir=/etc,upperdir=${dir}/etc-upper,workdir=${dir}/etc-work /etc`,
    `mount -t overlay overlay -o lowerdir=/run,upperdir=${dir}/run-upper,workdir=${dir}/run-work /run`,
    'mkdir -p /run/sshd',
    'echo ready',
    'exec cat >/dev/null',
  ].join('\n');
  const child = spawn('unshare', ['--mount', '--propagation', 'private', '--', '/bin/sh', '-c', script],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  let exited = false;
  child.on('exit', () => { exited = true; });
  await waitFor(() => exited || out.includes('ready'), { what: 'the namespace' });
  if (exited) throw new Error(`namespace not made: ${out}`);
  return child;
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGKILL');
  await exited;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function startSshd(holder, config) {
  const child = spawn('nsenter', ['-t', String(holder.pid), '-m', '--', SSHD, '-D', '-e', '-f', config],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  child.log = '';
  child.stderr.on('data', (d) => { child.log += d; });
  child.stdout.on('data', (d) => { child.log += d; });
  await waitFor(() => child.exitCode !== null || child.log.includes('Server listening on'), { what: 'sshd' });
  if (child.exitCode !== null) throw new Error(`sshd did not start: ${child.log}`);
  return child;
}

describe('site users against a real sshd', { skip }, () => {
  let dir;
  let holder;
  let agent;
  let sshds = [];
  let target;
  let marker;
  let ports;
  let key;
  const machineHadDropIn = existsSync(DROP_IN);

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'zorna-sshd-'));
    chmodSync(dir, 0o755); // the site's user reads its home below it
    holder = await startNamespace(dir);

    // A live agent in the namespace: its drop-in, group and `sshd -t` are real, the reload not.
    const bin = join(dir, 'bin');
    mkdirSync(bin);
    writeFileSync(join(bin, 'systemctl'), `#!/bin/sh\necho "$*" >> ${dir}/systemctl.calls\n`);
    chmodSync(join(bin, 'systemctl'), 0o755);
    const tree = tempTree('zorna-sshd-agent-');
    const env = {
      ...process.env, ...tree.env, PANEL_DRYRUN: '', PANEL_SSHD_DIR: '/etc/ssh/sshd_config.d',
      PATH: `${bin}:${process.env.PATH}`,
    };
    agent = spawn('nsenter', ['-t', String(holder.pid), '-m', '--', resolve(BIN), 'agent'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    agent.tree = tree;
    agent.log = '';
    agent.stderr.on('data', (d) => { agent.log += d; });
    agent.stdout.on('data', (d) => { agent.log += d; });
    const calls = join(dir, 'systemctl.calls');
    await waitFor(() => agent.exitCode !== null || agent.log.includes('SSH-Zugang') || existsSync(calls),
      { what: 'the agent\'s drop-in' });
    assert.ok(existsSync(calls), agent.log);

    // The site's user, as useradd makes it for a domain, with a key planted in its own tree.
    const site = join(dir, 'site');
    inside(holder, 'useradd', ['--system', '--user-group', '--no-create-home', '--home-dir', site,
      '--shell', '/usr/sbin/nologin', USER]);
    // Without PAM sshd refuses a `!`-locked account before looking at keys; `*` locks only the
    // password, so a refused key below is refused for its own sake.
    inside(holder, 'usermod', ['-p', '*', USER]);
    const uid = Number(inside(holder, 'id', ['-u', USER]));
    const gid = Number(inside(holder, 'id', ['-g', USER]));
    key = join(dir, 'client');
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'planted', '-f', key]);
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', join(dir, 'hostkey')]);
    mkdirSync(join(site, '.ssh'), { recursive: true, mode: 0o700 });
    writeFileSync(join(site, '.ssh', 'authorized_keys'), readFileSync(`${key}.pub`), { mode: 0o600 });
    for (const p of [site, join(site, '.ssh'), join(site, '.ssh', 'authorized_keys')]) chownSync(p, uid, gid);

    // What a tunnel would reach: a loopback service that names itself.
    marker = `loopback-service-${process.pid}`;
    target = net.createServer((s) => s.end(marker));
    await new Promise((r) => target.listen(0, '127.0.0.1', r));

    ports = { control: await freePort(), guarded: await freePort() };
    const common = (port) => [
      `ListenAddress 127.0.0.1:${port}`, `HostKey ${dir}/hostkey`, 'PidFile none', 'UsePAM no',
      'LogLevel VERBOSE', '',
    ].join('\n');
    writeFileSync(join(dir, 'control.conf'), common(ports.control));
    writeFileSync(join(dir, 'guarded.conf'), `Include /etc/ssh/sshd_config.d/*.conf\n${common(ports.guarded)}`);
    sshds.push(await startSshd(holder, join(dir, 'control.conf')));
    sshds.push(await startSshd(holder, join(dir, 'guarded.conf')));
  });

  after(async () => {
    for (const s of sshds) await stop(s);
    await stop(agent);
    await stop(holder);
    target?.close();
    agent?.tree.remove();
    if (dir) rmSync(dir, { recursive: true, force: true });
    // Everything the test made lived in the namespace's overlays.
    assert.equal(existsSync(DROP_IN), machineHadDropIn);
    assert.throws(() => execFileSync('id', [USER], { stdio: 'ignore' }));
  });

  const ssh = (port, args) => new Promise((resolve) => {
    execFile('ssh', [
      '-F', '/dev/null', '-i', key, '-o', 'IdentitiesOnly=yes', '-o', 'BatchMode=yes',
      '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR',
      '-o', 'ConnectTimeout=10', '-p', String(port), ...args, `${USER}@127.0.0.1`,
    ], { timeout: 20000, encoding: 'utf8' }, (err, stdout, stderr) => {
      resolve({ code: err ? err.code : 0, stdout, stderr });
    });
  });
  const tunnel = (port) => ssh(port, ['-W', `127.0.0.1:${target.address().port}`]);

  it('the agent wrote the drop-in and the empty group, and reloaded only after sshd -t passed', () => {
    assert.equal(inside(holder, 'cat', [DROP_IN]), WANT);
    assert.equal(inside(holder, 'stat', ['-c', '%U:%G %a', DROP_IN]).trim(), 'root:root 644');
    assert.match(inside(holder, 'getent', ['group', 'zorna-sftp']), /^zorna-sftp:x:\d+:$/m);
    inside(holder, SSHD, ['-t']); // Debian's own sshd_config with the drop-in included
    assert.equal(readFileSync(join(dir, 'systemctl.calls'), 'utf8'), 'try-reload-or-restart ssh\n');
  });

  it('without the drop-in a planted key opens a tunnel (the attack)', async () => {
    const r = await tunnel(ports.control);
    assert.equal(r.stdout, marker, JSON.stringify(r));
  });

  it('with the drop-in a planted key is refused, also once the user is in the SFTP group', async () => {
    for (const step of ['outside the group', 'in the group']) {
      if (step === 'in the group') inside(holder, 'usermod', ['-aG', 'zorna-sftp', USER]);
      const r = await tunnel(ports.guarded);
      assert.equal(r.code, 255, `${step}: ${JSON.stringify(r)}`);
      assert.match(r.stderr, /Permission denied/, step);
      assert.doesNotMatch(r.stdout, new RegExp(marker), step);
    }
  });

  it('a group member with a key in the root-owned directory gets in, without forwarding or a terminal', async () => {
    inside(holder, 'install', ['-D', '-m', '0644', `${key}.pub`, `/etc/ssh/zorna-keys/${USER}`]);
    const guarded = sshds[1];
    const logStart = guarded.log.length;
    const direct = await tunnel(ports.guarded);
    assert.equal(direct.code, 255, JSON.stringify(direct));
    assert.match(direct.stderr, /stdio forwarding failed/);
    assert.doesNotMatch(direct.stdout, new RegExp(marker));
    const said = guarded.log.slice(logStart);
    assert.match(said, new RegExp(`Accepted publickey for ${USER} `), said);
    assert.match(said, /refused local port forward: originator 127\.0\.0\.1/, said);

    const remote = await ssh(ports.guarded, ['-N', '-o', 'ExitOnForwardFailure=yes', '-R', `0:127.0.0.1:${target.address().port}`]);
    assert.equal(remote.code, 255, JSON.stringify(remote));
    assert.match(remote.stderr, /remote port forwarding failed/);

    // Logged in: the nologin shell answers (exit 1). A terminal is refused, which ssh -tt ends on.
    const plain = await ssh(ports.guarded, []);
    assert.equal(plain.code, 1, JSON.stringify(plain));
    assert.match(plain.stdout + plain.stderr, /This account is currently not available/);
    const ttyStart = guarded.log.length;
    const tty = await ssh(ports.guarded, ['-tt']);
    assert.equal(tty.code, 255, JSON.stringify(tty));
    assert.match(tty.stderr, /PTY allocation request failed/);
    assert.match(guarded.log.slice(ttyStart), new RegExp(`Starting session: shell for ${USER} `));
  });

  it('the Match block binds w_* users only: the main file\'s settings stay for everyone else', () => {
    const effective = (user) => inside(holder, SSHD,
      ['-T', '-f', join(dir, 'guarded.conf'), '-C', `user=${user},host=localhost,addr=127.0.0.1`]);
    const site = effective(USER);
    for (const line of ['disableforwarding yes', 'permittty no', 'allowgroups zorna-sftp',
      'authorizedkeysfile /etc/ssh/zorna-keys/%u']) assert.match(site, new RegExp(`^${line}$`, 'm'), line);
    const admin = effective('root');
    for (const line of ['disableforwarding no', 'permittty yes', 'authorizedkeysfile .ssh/authorized_keys .ssh/authorized_keys2']) {
      assert.match(admin, new RegExp(`^${line}$`, 'm'), line);
    }
    assert.doesNotMatch(admin, /^allowgroups/m);
  });
});
