// Builds the Debian package from the checkout, as an administrator would: dpkg-buildpackage in a
// copy of the tracked files (the package build writes beside its source), with the throwaway
// update key of a test package. The copy keeps its object folder, so a rerun builds only changes,
// and its key (debian/test-update-key.pem, which the package build makes once and never removes).
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readdirSync, existsSync, rmSync, readFileSync, writeFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { join } from 'node:path';

const OBJ = 'obj-x86_64-linux-gnu'; // the package build's object folder, kept between runs
const KEY = join('debian', 'test-update-key.pem');

export function buildPackage(sourceDir, workDir) {
  const src = join(workDir, 'src');
  mkdirSync(src, { recursive: true });
  const key = join(src, KEY);
  const keptKey = existsSync(key) ? readFileSync(key) : null;
  // Only the object folder carries over: a file removed from the checkout must not linger in the
  // copy, where the build would still compile it, and debhelper would skip every step it logged
  // as done.
  for (const entry of readdirSync(src)) {
    if (entry !== OBJ) rmSync(join(src, entry), { recursive: true, force: true });
  }
  const files = execFileSync('git', ['-C', sourceDir, 'ls-files', '-z', '--cached', '--others', '--exclude-standard'])
    .toString().split('\0').filter((f) => f && existsSync(join(sourceDir, f)));
  execFileSync('cp', ['-p', '--parents', '-t', src, ...files], { cwd: sourceDir });
  if (keptKey) writeFileSync(key, keptKey, { mode: 0o600 });
  const jobs = Math.min(availableParallelism(), 8);
  execFileSync('dpkg-buildpackage', ['-b', '-us', '-uc', '-nc', '-Ppkg.zorna.testkey'], {
    cwd: src,
    env: { ...process.env, DEB_BUILD_OPTIONS: `parallel=${jobs}` },
    stdio: ['ignore', 'ignore', 'pipe'],
    maxBuffer: 64 << 20,
  });
  const deb = readdirSync(workDir).find((f) => /^zorna_.*\+testkey_amd64\.deb$/.test(f));
  if (!deb) throw new Error(`no package in ${workDir}`);
  return { deb: join(workDir, deb), key, src };
}

// A later release of the same source for the self-update: the package's own build folder
// configured again at another level and version, so that only the build settings compile again,
// and the maker's zorna-pack beside it; both are copied out, as the next package build overwrites
// them. It builds in the background at low priority while the tests before the self-update go on.
// `done` gives { program, pack }; `stop()` ends a build still running.
export function buildRelease(pkg, workDir, { level, version }) {
  const dir = join(workDir, `level-${level}`);
  const obj = join(pkg.src, OBJ);
  const steps = [
    ['cmake', '-S', pkg.src, '-B', obj, `-DZORNA_VERSION=${version}`, `-DZORNA_LEVEL=${level}`],
    ['cmake', '--build', obj, '--target', 'zorna', 'zorna-pack', '--parallel',
      String(Math.min(availableParallelism(), 8))],
    ['mkdir', '-p', join(dir, 'tools')],
    ['cp', join(obj, 'zorna'), join(dir, 'zorna')],
    ['cp', join(obj, 'tools', 'zorna-pack'), join(dir, 'tools', 'zorna-pack')],
  ];
  let running = null;
  let stopped = false;
  const step = ([program, ...args]) => new Promise((resolve, reject) => {
    if (stopped) return reject(new Error('build stopped'));
    let output = '';
    // A process group of its own, so that stop() reaches the compilers too.
    running = spawn('nice', ['-n', '10', program, ...args], { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    running.stdout.on('data', (d) => { output += d; });
    running.stderr.on('data', (d) => { output += d; });
    running.on('error', reject);
    running.on('close', (code) => {
      running = null;
      if (code === 0) resolve();
      else reject(new Error(`${program} ${args.join(' ')}: exit ${code}\n${output.slice(-4000)}`));
    });
  });
  const done = steps.reduce((prev, s) => prev.then(() => step(s)), Promise.resolve())
    .then(() => ({ program: join(dir, 'zorna'), pack: join(dir, 'tools', 'zorna-pack') }));
  // Awaited only by the self-update; until then a failure must not end the process.
  done.catch(() => {});
  return {
    done,
    stop() {
      stopped = true;
      if (running) try { process.kill(-running.pid, 'SIGTERM'); } catch { /* already gone */ }
    },
  };
}
