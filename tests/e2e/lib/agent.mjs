// Starts the built agent in test mode in a temporary tree and talks to it over its socket.
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, existsSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';

export const BIN = process.env.ZORNA_BIN ?? 'build/zorna';
const SOURCE = process.env.ZORNA_SOURCE_DIR ?? '.';

// What `apt list --upgradable` prints on Debian 12, three lines of warnings first.
export const APT_LIST_FIXTURE = join(SOURCE, 'tests', 'data', 'apt', 'list-upgradable-bookworm.txt');

// A copy of the executable that every user can run, for tests that run it as another user: the
// checkout may lie below a directory that only its owner may enter (as made by mktemp -d).
// One copy per test process, removed when it exits.
let reachable = null;
export function reachableBin() {
  if (!reachable) {
    const dir = mkdtempSync(join(tmpdir(), 'zorna-bin-'));
    chmodSync(dir, 0o755);
    reachable = join(dir, 'zorna');
    copyFileSync(BIN, reachable);
    chmodSync(reachable, 0o755);
    process.once('exit', () => rmSync(dir, { recursive: true, force: true }));
  }
  return reachable;
}

export function tempTree(prefix = 'zorna-test-') {
  const root = mkdtempSync(join(tmpdir(), prefix));
  return {
    root,
    env: {
      PANEL_ETC: join(root, 'etc'),
      PANEL_DATA: join(root, 'data'),
      PANEL_RUN: join(root, 'run'),
      PANEL_LOG: join(root, 'log'),
      PANEL_WWW: join(root, 'www'),
      PANEL_OPT: join(root, 'opt'),
      // Absent, so that no agent of a test writes the machine's own sshd drop-in.
      PANEL_SSHD_DIR: join(root, 'sshd_config.d'),
    },
    remove() { rmSync(root, { recursive: true, force: true }); },
  };
}

// Moves the tree's PANEL_ETC to where a root process accepts panel.env: a directory that only
// root can write, and none above it writable by others (unlike the system's temporary directory).
export function withTrustedEtc(tree) {
  if (process.getuid() !== 0) return tree;
  const etc = mkdtempSync('/run/zorna-test-etc-');
  const remove = tree.remove;
  tree.env.PANEL_ETC = etc;
  tree.remove = () => { remove(); rmSync(etc, { recursive: true, force: true }); };
  return tree;
}

export async function waitFor(predicate, { timeoutMs = 10000, intervalMs = 20, what = 'condition' } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// A live agent (not in test mode) in `tree` whose PATH starts with stand-ins for system
// programs: `scripts` maps each name to its shell script, written to <tree>/bin.
export function startAgentWithStandIns(tree, scripts) {
  const bin = join(tree.root, 'bin');
  mkdirSync(bin, { recursive: true });
  for (const [name, script] of Object.entries(scripts)) {
    writeFileSync(join(bin, name), `#!/bin/sh\n${script}`);
    chmodSync(join(bin, name), 0o755);
  }
  return startAgent({ tree, dryRun: false, env: { PATH: `${bin}:${process.env.PATH}`, PANEL_DRYRUN: '' } });
}

// The job `id` once it has left "running".
export async function finishedJob(agent, id) {
  let job;
  await waitFor(async () => {
    const answer = await agent.call('job.get', { id });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    job = answer.data;
    return job.status !== 'running';
  }, { what: `end of job ${id}` });
  return job;
}

// A running agent. `log` collects its standard error; call stop() in an after hook.
// spawnOptions.uid runs it as that user, from reachableBin(). `launcher` (a program and its
// arguments, e.g. nsenter's) starts it in place of a plain exec.
export async function startAgent({ dryRun = true, env = {}, tree = tempTree(), spawnOptions = {}, launcher = [] } = {}) {
  const fullEnv = { ...process.env, ...tree.env, ...(dryRun ? { PANEL_DRYRUN: '1' } : {}), ...env };
  const bin = spawnOptions.uid === undefined ? BIN : reachableBin();
  const [program, ...args] = [...launcher, bin, 'agent'];
  const child = spawn(program, args, { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'], ...spawnOptions });
  const agent = {
    child,
    tree,
    env: fullEnv,
    socket: join(fullEnv.PANEL_RUN, 'agent.sock'),
    log: '',
    exited: null,
    async stop() {
      if (this.exited === null) {
        child.kill('SIGKILL');
        await new Promise((r) => child.once('exit', r));
      }
    },
    // Sends one raw line (or any bytes) and returns everything the agent wrote before closing.
    raw(bytes, { endInput = true } = {}) { return rawExchange(this.socket, bytes, endInput); },
    // Sends {"action", "params"} and resolves to the parsed answer object.
    async call(action, params) {
      const req = params === undefined ? { action } : { action, params };
      const text = await rawExchange(this.socket, JSON.stringify(req) + '\n', false);
      return JSON.parse(text);
    },
    waitForLog(text, timeoutMs = 10000) {
      return waitFor(() => this.log.includes(text), { timeoutMs, what: `log line ${JSON.stringify(text)}` });
    },
  };
  child.stderr.on('data', (d) => { agent.log += d; });
  child.stdout.on('data', (d) => { agent.log += d; });
  child.on('exit', (code, signal) => { agent.exited = { code, signal }; });
  await waitFor(() => agent.exited !== null || agent.log.includes('lauscht auf'), { what: 'agent start' });
  if (agent.exited) throw new Error(`agent exited at start: ${agent.log}`);
  return agent;
}

// The "[test] …" lines the agent logged while `fn` ran, without their time stamps, and what `fn`
// returned.
export async function testLines(agent, fn) {
  const start = agent.log.length;
  const result = await fn();
  await new Promise((r) => setTimeout(r, 20));
  const lines = agent.log.slice(start).split('\n')
    .map((l) => l.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, ''))
    .filter((l) => l.startsWith('[test] '));
  return { result, lines };
}

export function rawExchange(socketPath, bytes, endInput = true) {
  return new Promise((resolve, reject) => {
    const s = net.createConnection(socketPath);
    let out = '';
    s.setEncoding('utf8');
    s.on('connect', () => { s.write(bytes); if (endInput) s.end(); });
    s.on('data', (d) => { out += d; });
    // A reset or broken pipe after connecting means the agent closed without answering.
    s.on('error', (e) => (e.code === 'ECONNRESET' || e.code === 'EPIPE' ? resolve(out) : reject(e)));
    s.on('close', () => resolve(out));
  });
}

export { existsSync };
