// Update packages for the black-box tests, made by the maker's own tool with the build's
// throwaway key (the build folder's test-update-key.pem).
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync, mkdtempSync, rmSync, chmodSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

export const BUILD_DIR = process.env.ZORNA_BUILD_DIR ?? 'build';
export const PACK = join(BUILD_DIR, 'tools', 'zorna-pack');
export const TEST_KEY = join(BUILD_DIR, 'test-update-key.pem');
// Tests that install or show packages need a build configured with -DZORNA_TEST_UPDATE_KEY=ON
// (scripts/test does); without it they are skipped with this reason.
export const NO_TEST_KEY = existsSync(TEST_KEY) ? false : 'build has no throwaway update key (-DZORNA_TEST_UPDATE_KEY=ON)';

// Runs zorna-pack; throws with its output when it fails.
export function pack(args) {
  const r = spawnSync(PACK, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`zorna-pack ${args.join(' ')}: ${r.status} ${r.stdout}${r.stderr}`);
  return r;
}

// Builds a package from `files` ({path: content or {content, mode}}) and returns its path.
export function makePackage(out, files, { type = 'update', version = '0.2.0', level = 1, requires = 0, notes, created, key = TEST_KEY } = {}) {
  const work = mkdtempSync(join(tmpdir(), 'zorna-pkg-'));
  try {
    const payload = join(work, 'payload');
    mkdirSync(payload);
    for (const [path, spec] of Object.entries(files)) {
      const file = join(payload, path);
      mkdirSync(dirname(file), { recursive: true });
      const { content, mode } = typeof spec === 'object' && !Buffer.isBuffer(spec) ? spec : { content: spec, mode: 0o644 };
      writeFileSync(file, content);
      chmodSync(file, mode);
    }
    const args = ['build', '--key', key, '--type', type, '--version', version, '--level', String(level),
      '--requires', String(requires), '--out', out];
    if (notes !== undefined) {
      writeFileSync(join(work, 'notes.txt'), notes);
      args.push('--notes', join(work, 'notes.txt'));
    }
    if (created !== undefined) args.push('--created', created);
    args.push(payload);
    pack(args);
    return out;
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}
