// Tests against the real sshd: a private mount namespace (and, if asked, a network of its own)
// whose /etc and /run are overlays, so that the agent's drop-in, groupadd, useradd and chpasswd
// work on real files and every change stays there; sshd, the agent and any other daemon run in
// it and are stopped by their pids.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import net from 'node:net';
import { startAgent, tempTree, waitFor } from './agent.mjs';

export const SSHD = '/usr/sbin/sshd';
export const DROP_IN = '/etc/ssh/sshd_config.d/zorna.conf';
export const SSHD_DIR = '/etc/ssh/sshd_config.d';

// Why a test against the real sshd cannot run here, or false.
export function sshdSkip() {
  if (process.getuid() !== 0) return 'needs root: a mount namespace and users in it';
  if (!existsSync(SSHD)) return 'openssh-server is not installed (scripts/setup)';
  if (!existsSync('/etc/ssh/sshd_config')) return 'no /etc/ssh/sshd_config to include the drop-in';
  return false;
}

// A process that keeps the namespace alive; it ends with its standard input, so the namespace
// also goes when the test process dies. `network`: a network of its own with only loopback up.
// `tmpfs`: directories (made inside the overlays where missing) that get an empty tmpfs, 0755;
// `dirs`: directories made after that.
export async function startNamespace(dir, { network = false, tmpfs = [], dirs = [] } = {}) {
  for (const d of ['etc-upper', 'etc-work', 'run-upper', 'run-work']) mkdirSync(join(dir, d));
  const script = [
    'set -e',
    `mount -t overlay overlay -o lowerdir=/etc,upperdir=${dir}/etc-upper,workdir=${dir}/etc-work /etc`,
    `mount -t overlay overlay -o lowerdir=/run,upperdir=${dir}/run-upper,workdir=${dir}/run-work /run`,
    'mkdir -p /run/sshd',
    ...tmpfs.map((p) => `mkdir -p ${p} && mount -t tmpfs -o mode=0755,size=256m tmpfs ${p}`),
    ...dirs.map((p) => `mkdir -p ${p}`),
    ...(network ? ['ip link set lo up'] : []),
    'echo ready',
    'exec cat >/dev/null',
  ].join('\n');
  const flags = network ? ['--mount', '--net'] : ['--mount'];
  const child = spawn('unshare', [...flags, '--propagation', 'private', '--', '/bin/sh', '-c', script],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  let exited = false;
  child.on('exit', () => { exited = true; });
  await waitFor(() => exited || out.includes('ready'), { what: 'the namespace' });
  if (exited) throw new Error(`namespace not made: ${out}`);
  child.dir = dir;
  // nsenter's arguments that put a program into the namespace.
  child.enter = ['-t', String(child.pid), '-m', ...(network ? ['-n'] : []), '--'];
  return child;
}

// Runs a program inside the namespace and returns its standard output; throws on failure.
export function inside(holder, program, args, options = {}) {
  return execFileSync('nsenter', [...holder.enter, program, ...args], { encoding: 'utf8', ...options });
}

// Runs a program inside the namespace: {code, stdout, stderr}, never throws.
export function tryInside(holder, program, args, { timeout = 30000, env, input } = {}) {
  return new Promise((resolve) => {
    const child = execFile('nsenter', [...holder.enter, program, ...args], { timeout, encoding: 'utf8', env },
      (err, stdout, stderr) => resolve({ code: err ? (err.code ?? err.signal) : 0, stdout, stderr }));
    if (input !== undefined) child.stdin.end(input);
  });
}

// Ends a process started here by its pid: SIGTERM lets nginx's and PHP-FPM's masters take their
// workers along; SIGKILL if it has not gone after 5 s.
export async function stop(child, signal = 'SIGKILL') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
}

// A daemon in the foreground inside the namespace, its output in `log`; resolves once `ready`
// (a text in its output, or a function) holds.
export async function startDaemon(holder, program, args, ready, what = program) {
  const child = spawn('nsenter', [...holder.enter, program, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  child.log = '';
  child.stderr.on('data', (d) => { child.log += d; });
  child.stdout.on('data', (d) => { child.log += d; });
  const isReady = typeof ready === 'function' ? ready : () => child.log.includes(ready);
  await waitFor(() => child.exitCode !== null || isReady(), { what });
  if (child.exitCode !== null) throw new Error(`${what} did not start: ${child.log}`);
  return child;
}

// An sshd of the test's own on `listen` (host:port) with its own host key in the namespace's
// directory; `includeDropIn` puts the agent's drop-in directory first, as Debian's sshd_config
// does. Without PAM: the accounts' shadow entries decide, as sshd reads them itself.
export async function startSshd(holder, name, listen, { includeDropIn = true } = {}) {
  const hostKey = join(holder.dir, 'hostkey');
  if (!existsSync(hostKey)) execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', hostKey]);
  const config = join(holder.dir, `${name}.conf`);
  writeFileSync(config, [
    ...(includeDropIn ? [`Include ${SSHD_DIR}/*.conf`] : []),
    `ListenAddress ${listen}`, `HostKey ${hostKey}`, 'PidFile none', 'UsePAM no', 'LogLevel VERBOSE',
    'Subsystem sftp /usr/lib/openssh/sftp-server', '',
  ].join('\n'));
  return startDaemon(holder, SSHD, ['-D', '-e', '-f', config], 'Server listening on', `sshd ${name}`);
}

// A live agent in the namespace: its drop-in, group, users and `sshd -t` are real. `systemctl`
// is a stand-in that notes every call in <dir>/systemctl.calls and runs `reloads[unit]` (a shell
// line) for `systemctl reload <unit>`. Resolves once the start's drop-in is written and sshd
// reloaded, with the agent of lib/agent.mjs (call, log, stop).
export async function startAgentIn(holder, { reloads = {}, env = {} } = {}) {
  const bin = join(holder.dir, 'bin');
  mkdirSync(bin, { recursive: true });
  const calls = join(holder.dir, 'systemctl.calls');
  const cases = Object.entries(reloads).map(([unit, line]) => `  "reload ${unit}") ${line} ;;`);
  writeFileSync(join(bin, 'systemctl'), [
    '#!/bin/sh', `echo "$*" >> ${calls}`, 'case "$*" in', ...cases, 'esac', '',
  ].join('\n'));
  chmodSync(join(bin, 'systemctl'), 0o755);
  const tree = tempTree('zorna-sshd-agent-');
  const agent = await startAgent({
    tree, dryRun: false, launcher: ['nsenter', ...holder.enter],
    env: { PANEL_DRYRUN: '', PANEL_SSHD_DIR: SSHD_DIR, PATH: `${bin}:${process.env.PATH}`, ...env },
  });
  agent.calls = () => (existsSync(calls) ? readFileSync(calls, 'utf8') : '');
  await waitFor(() => agent.exited !== null || agent.log.includes('SSH-Zugang') || agent.calls().includes('ssh'),
    { what: "the agent's drop-in" });
  return agent;
}

// A key pair made by ssh-keygen in `dir`: the private key's path; `.pub` beside it.
export function keyPair(dir, name, args = ['-t', 'ed25519']) {
  const path = join(dir, name);
  execFileSync('ssh-keygen', ['-q', ...args, '-N', '', '-C', name, '-f', path]);
  return path;
}

// Options of every client: no configuration, known hosts or agent of the machine's own, and a
// bounded wait.
export const CLIENT_OPTIONS = [
  '-F', '/dev/null', '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null',
  '-o', 'LogLevel=ERROR', '-o', 'ConnectTimeout=10', '-o', 'IdentityAgent=none',
];

// A loopback port free at the moment of asking, for an sshd on the machine's own network.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}
