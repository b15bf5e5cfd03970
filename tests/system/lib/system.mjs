// A whole Debian system for tests: systemd booted as PID 1 of private pid, mount, network, UTS and
// IPC namespaces, over tmpfs-backed overlays of the machine's own trees (see namespace-init.sh).
// Nothing it installs, starts or writes reaches the machine; it sees only its own loopback.
//
//   const sys = await bootSystem();      sys.pid: systemd's pid as the machine sees it
//   const { code, stdout, stderr } = await sys.sh('systemctl is-active nginx');
//   const out = await sys.ok('id zorna');  // throws with the output unless the exit status is 0
//   await sys.stop();                     // poweroff inside, then SIGKILL of its PID 1 if needed
//
//   namespacesUnavailable(): false, or the reason why this machine cannot run such a system.
import { spawn, spawnSync } from 'node:child_process';
import { openSync, readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const INIT = join(dirname(fileURLToPath(import.meta.url)), '..', 'namespace-init.sh');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function namespacesUnavailable() {
  if (process.getuid?.() !== 0) return 'needs root';
  const r = spawnSync('unshare', ['--pid', '--fork', '--mount', '--net', '--uts', '--ipc', '--mount-proc', 'true']);
  if (r.status !== 0) return `namespaces not allowed here: ${String(r.stderr).trim()}`;
  return false;
}

function childOf(pid) {
  try {
    const kids = readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim();
    return kids ? Number(kids.split(/\s+/)[0]) : 0;
  } catch { return 0; }
}

function alive(pid) {
  try { process.kill(pid, 0); return true; } catch { return false; }
}

export async function bootSystem({ logPath = '/dev/null', timeoutMs = 90000 } = {}) {
  const log = openSync(logPath, 'a');
  const unshare = spawn('unshare', ['--pid', '--fork', '--mount', '--uts', '--net', '--ipc',
    '--propagation', 'private', '--mount-proc', INIT], { stdio: ['ignore', log, log], detached: true });
  const deadline = Date.now() + timeoutMs;
  let pid = 0;
  while (!pid && Date.now() < deadline) {
    await sleep(50);
    const child = childOf(unshare.pid);
    // PID 1 becomes systemd once the init script has laid the overlays.
    if (child && readFileSync(`/proc/${child}/comm`, 'utf8').trim() === 'systemd') pid = child;
    if (unshare.exitCode !== null || unshare.signalCode !== null) throw new Error(`namespace ended early, see ${logPath}`);
  }
  if (!pid) throw new Error('systemd did not start in the namespace');

  const sys = {
    pid,
    sh(command, { input, timeoutMs: limit = 600000 } = {}) {
      return new Promise((resolve) => {
        const p = spawn('nsenter', ['-t', String(pid), '-a', '--', '/bin/bash', '-c', command],
          { stdio: ['pipe', 'pipe', 'pipe'] });
        let stdout = '', stderr = '';
        p.stdout.on('data', (d) => { stdout += d; });
        p.stderr.on('data', (d) => { stderr += d; });
        const timer = setTimeout(() => p.kill('SIGKILL'), limit);
        p.on('close', (code) => { clearTimeout(timer); resolve({ code, stdout, stderr }); });
        // A command that does not read its input may be gone before the input is written.
        p.stdin.on('error', () => {});
        p.stdin.end(input ?? '');
      });
    },
    async ok(command, opts) {
      const r = await sys.sh(command, opts);
      if (r.code !== 0) throw new Error(`${command}: exit ${r.code}\n${r.stdout}\n${r.stderr}`);
      return r.stdout;
    },
    async stop() {
      if (!alive(pid)) return;
      await sys.sh('systemctl poweroff --no-wall', { timeoutMs: 10000 });
      const end = Date.now() + 30000;
      while (alive(pid) && Date.now() < end) await sleep(100);
      // PID 1 of a pid namespace takes every process of it along.
      if (alive(pid)) process.kill(pid, 'SIGKILL');
      // unshare passes on how its child ended: a killed PID 1 leaves a signal, not an exit code.
      while (unshare.exitCode === null && unshare.signalCode === null) await sleep(50);
    },
  };

  while (Date.now() < deadline) {
    const { stdout } = await sys.sh('systemctl is-system-running', { timeoutMs: 10000 });
    if (/^(running|degraded)/.test(stdout.trim())) return sys;
    await sleep(200);
  }
  await sys.stop();
  throw new Error('the namespace system did not finish booting');
}
