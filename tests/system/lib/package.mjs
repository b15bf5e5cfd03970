// Builds the Debian package from the checkout, as an administrator would: dpkg-buildpackage in a
// copy of the tracked files (the package build writes beside its source), with the throwaway
// update key of a test package. The copy keeps its object folder, so a rerun builds only changes.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, existsSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { join } from 'node:path';

export function buildPackage(sourceDir, workDir) {
  const src = join(workDir, 'src');
  mkdirSync(src, { recursive: true });
  const files = execFileSync('git', ['-C', sourceDir, 'ls-files', '-z', '--cached', '--others', '--exclude-standard'])
    .toString().split('\0').filter((f) => f && existsSync(join(sourceDir, f)));
  execFileSync('cp', ['-p', '--parents', '-t', src, ...files], { cwd: sourceDir });
  // Only the object folder carries over: debhelper would skip every step it logged as done.
  execFileSync('rm', ['-rf', 'debian/zorna', 'debian/.debhelper', 'debian/debhelper-build-stamp',
    'debian/files', 'debian/zorna.substvars', 'debian/zorna.debhelper.log'], { cwd: src });
  const jobs = Math.min(availableParallelism(), 8);
  execFileSync('dpkg-buildpackage', ['-b', '-us', '-uc', '-nc', '-Ppkg.zorna.testkey'], {
    cwd: src,
    env: { ...process.env, DEB_BUILD_OPTIONS: `parallel=${jobs}` },
    stdio: ['ignore', 'ignore', 'pipe'],
    maxBuffer: 64 << 20,
  });
  const deb = readdirSync(workDir).find((f) => /^zorna_.*\+testkey_amd64\.deb$/.test(f));
  if (!deb) throw new Error(`no package in ${workDir}`);
  return { deb: join(workDir, deb), key: join(src, 'obj-x86_64-linux-gnu', 'test-update-key.pem'), src };
}
