// Signed update packages made with the build's zorna-pack and its throwaway test key.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { BIN } from '../../e2e/lib/agent.mjs';

const run = promisify(execFile);

const buildDir = process.env.ZORNA_BUILD_DIR ?? dirname(BIN);
export const PACK = join(buildDir, 'tools', 'zorna-pack');
export const KEY = join(buildDir, 'test-update-key.pem');

export function packagingReady() {
  const missing = [PACK, KEY].filter((p) => !existsSync(p));
  if (missing.length) {
    throw new Error(`missing ${missing.join(', ')}: configure the build with -DZORNA_TEST_UPDATE_KEY=ON (scripts/test does) and build zorna-pack`);
  }
}

// Makes a package in a fresh folder and returns its path; `name` is the file's name.
export async function makePackage({ name, type = 'update', version, level, requires, notes }) {
  const dir = mkdtempSync(join(tmpdir(), 'zorna-pkg-'));
  const payload = join(dir, 'payload');
  mkdirSync(join(payload, 'bin'), { recursive: true });
  writeFileSync(join(payload, 'bin', 'zorna-amd64'), `#!/bin/sh\necho ${version}\n`, { mode: 0o755 });
  const args = ['build', '--key', KEY, '--type', type, '--version', version, '--level', String(level)];
  if (requires !== undefined) args.push('--requires', String(requires));
  if (notes !== undefined) {
    writeFileSync(join(dir, 'notes.txt'), notes);
    args.push('--notes', join(dir, 'notes.txt'));
  }
  const out = join(dir, name);
  args.push('--out', out, payload);
  await run(PACK, args);
  return out;
}
