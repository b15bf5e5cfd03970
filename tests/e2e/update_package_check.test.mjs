// `inspect` and the maker's tool: packages made by zorna-pack, shown exactly, refused exactly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { BIN } from './lib/agent.mjs';
import { PACK, TEST_KEY, makePackage, pack, NO_TEST_KEY } from './lib/packages.mjs';

const work = mkdtempSync(join(tmpdir(), 'zorna-inspect-'));
test.after(() => rmSync(work, { recursive: true, force: true }));

function inspect(file) {
  return spawnSync(BIN, ['inspect', file], { encoding: 'utf8', env: { ...process.env, PANEL_ETC: join(work, 'etc') } });
}

const program = { 'bin/zorna-amd64': '#!/bin/sh\necho neu\n' };

test('an update package is shown with its required level, creation time in its own offset and notes', { skip: NO_TEST_KEY }, () => {
  const file = makePackage(join(work, 'update-1.zip'), program, {
    version: '0.2.0', level: 1, requires: 0, created: '2026-12-20T05:18:03+01:00', notes: 'Neu:\n- Updates\n',
  });
  const r = inspect(file);
  assert.equal(r.stderr, '');
  assert.equal(r.status, 0);
  assert.equal(r.stdout, [
    'Paket:     zorna 0.2.0',
    'Typ:       update',
    'Stand:     1',
    'Benötigt:  Stand 0',
    'Erstellt:  20.12.2026 05:18',
    'Signatur:  gültig',
    'Status:    kann installiert werden',
    '',
    'Neu:',
    '- Updates',
    '',
  ].join('\n'));
});

test('a full package has no required level; without notes there is no empty line', { skip: NO_TEST_KEY }, () => {
  const file = makePackage(join(work, 'full-5.zip'), program, {
    type: 'full', version: '1.0.0', level: 5, requires: 3, created: '2027-01-02T23:04:00-05:00',
  });
  const r = inspect(file);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, [
    'Paket:     zorna 1.0.0',
    'Typ:       full',
    'Stand:     5',
    'Erstellt:  02.01.2027 23:04',
    'Signatur:  gültig',
    'Status:    kann installiert werden',
    '',
  ].join('\n'));
});

test('a package that may not be installed is still shown, with the reason, and succeeds', { skip: NO_TEST_KEY }, () => {
  const cases = [
    [{ level: 0, requires: 0 }, 'Hinweis:   Stand 0 (Version 0.2.0) ist bereits installiert'],
    [{ level: 2, requires: 1 }, 'Hinweis:   dieses Update braucht Stand 1, installiert ist Stand 0 – bitte update-1 zuerst einspielen'],
  ];
  for (const [opts, line] of cases) {
    const file = makePackage(join(work, `blocked-${opts.level}.zip`), program, { ...opts, created: '2026-12-20T05:18:03Z' });
    const r = inspect(file);
    assert.equal(r.status, 0, r.stderr);
    const lines = r.stdout.split('\n');
    assert.equal(lines[6], line);
    assert.equal(lines.length, 8);
  }
});

test('refusals end the command with the error line and status 1', { skip: NO_TEST_KEY }, () => {
  writeFileSync(join(work, 'text.zip'), 'kein Archiv');
  // A package signed under another key.
  const otherKeys = join(work, 'other-keys');
  pack(['keygen', otherKeys]);
  const foreign = makePackage(join(work, 'foreign.zip'), program, { key: join(otherKeys, 'update-key.pem') });
  // The same package without its signature, through the zip tool.
  const unsignedZip = join(work, 'unsigned.zip');
  makePackage(unsignedZip, program);
  assert.equal(spawnSync('zip', ['-q', '-d', unsignedZip, 'manifest.sig']).status, 0);
  const cases = [
    [join(work, 'text.zip'), 'keine gültige ZIP-Datei'],
    [join(work, 'missing.zip'), 'keine gültige ZIP-Datei'],
    [foreign, 'Signatur ungültig – Paket stammt nicht vom Hersteller oder wurde verändert'],
    [unsignedZip, 'manifest.sig fehlt – Paket ist nicht signiert'],
  ];
  for (const [file, text] of cases) {
    const r = inspect(file);
    assert.equal(r.status, 1, file);
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, `Fehler: ${text}\n`);
  }
});

test('zorna-pack keygen writes a private key only its owner can read and prints the public key', () => {
  const dir = join(work, 'keys');
  const r = pack(['keygen', dir]);
  assert.match(r.stdout, /^[A-Za-z0-9+/]{43}=\n$/);
  const key = join(dir, 'update-key.pem');
  assert.equal(statSync(key).mode & 0o777, 0o600);
  assert.match(readFileSync(key, 'utf8'), /^-----BEGIN PRIVATE KEY-----\n/);
  // An existing key is never replaced.
  const again = spawnSync(PACK, ['keygen', dir], { encoding: 'utf8' });
  assert.equal(again.status, 1);
  assert.match(again.stderr, /^Fehler: open .*update-key\.pem: File exists\n$/);
  assert.equal(readFileSync(key, 'utf8').length > 0, true);
});

test('zorna-pack build lists every payload file with its checksum, signed, under payload/', { skip: NO_TEST_KEY }, () => {
  const file = makePackage(join(work, 'listed.zip'), { 'bin/zorna-amd64': 'A', 'hooks/post-update.sh': 'B', 'share/x/y.txt': 'C' });
  const listing = spawnSync('unzip', ['-Z1', file], { encoding: 'utf8' }).stdout.trim().split('\n');
  assert.deepEqual(listing, ['manifest.json', 'manifest.sig', 'payload/bin/zorna-amd64', 'payload/hooks/post-update.sh', 'payload/share/x/y.txt']);
  const manifest = JSON.parse(spawnSync('unzip', ['-p', file, 'manifest.json'], { encoding: 'utf8' }).stdout);
  assert.deepEqual(Object.keys(manifest), ['name', 'type', 'version', 'level', 'requires_level', 'created', 'notes', 'files']);
  assert.deepEqual(manifest.files.map((f) => f.path), ['bin/zorna-amd64', 'hooks/post-update.sh', 'share/x/y.txt']);
  assert.equal(manifest.files[0].sha256, '559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd');
  const sig = spawnSync('unzip', ['-p', file, 'manifest.sig'], { encoding: 'utf8' }).stdout;
  assert.match(sig, /^[A-Za-z0-9+/]{86}==\n$/);
});

test('zorna-pack refuses wrong invocations and values', () => {
  const usage = spawnSync(PACK, ['build', '--type', 'update'], { encoding: 'utf8' });
  assert.equal(usage.status, 2);
  assert.match(usage.stdout, /^Aufruf:/);
  const payload = join(work, 'p');
  mkdirSync(payload, { recursive: true });
  const badType = spawnSync(PACK, ['build', '--key', 'k', '--type', 'patch', '--version', '1', '--level', '1', '--out', join(work, 'x.zip'), payload], { encoding: 'utf8' });
  assert.equal(badType.status, 1);
  assert.equal(badType.stderr, 'Fehler: --type muss update oder full sein, nicht patch\n');
  const badLevel = spawnSync(PACK, ['build', '--key', 'k', '--type', 'full', '--version', '1', '--level', '-2', '--out', join(work, 'x.zip'), payload], { encoding: 'utf8' });
  assert.equal(badLevel.status, 1);
  assert.match(badLevel.stderr, /--level muss eine nicht negative ganze Zahl sein/);
});

test('zorna-pack takes version and level from the program it packs and refuses others', { skip: NO_TEST_KEY }, () => {
  // This build, run through a stand-in that only passes the call on.
  const payload = join(work, 'real', 'payload');
  mkdirSync(join(payload, 'bin'), { recursive: true });
  writeFileSync(join(payload, 'bin', 'zorna-amd64'), `#!/bin/sh\nexec '${resolve(BIN)}' "$@"\n`, { mode: 0o755 });
  const [, version, level] = /^Zorna (\S+) \(Stand (\d+)\)\n$/.exec(spawnSync(BIN, ['version'], { encoding: 'utf8' }).stdout);
  const other = String(Number(level) + 1);
  const out = join(work, 'real.zip');
  const build = (args, dir = payload) => spawnSync(PACK, ['build', '--key', TEST_KEY, '--type', 'update', ...args, '--out', out, dir], { encoding: 'utf8' });
  const cases = [
    [[], ''],
    [['--version', version, '--level', level], ''],
    [['--version', '0.0.7'], `Fehler: --version 0.0.7 passt nicht zum Programm: bin/zorna-amd64 ist Version ${version}\n`],
    [['--level', other], `Fehler: --level ${other} passt nicht zum Programm: bin/zorna-amd64 ist Stand ${level}\n`],
    [['--version', version, '--level', other], `Fehler: --level ${other} passt nicht zum Programm: bin/zorna-amd64 ist Stand ${level}\n`],
  ];
  for (const [args, error] of cases) {
    rmSync(out, { force: true });
    const r = build(args);
    assert.equal(r.stderr, error, args.join(' '));
    assert.equal(r.status, error ? 1 : 0, args.join(' '));
    if (error) continue;
    const manifest = JSON.parse(spawnSync('unzip', ['-p', out, 'manifest.json'], { encoding: 'utf8' }).stdout);
    assert.deepEqual([manifest.version, manifest.level], [version, Number(level)]);
  }
  // A program that does not say its release (not a build of this program) needs both options.
  const standIn = join(work, 'stand-in', 'payload');
  mkdirSync(join(standIn, 'bin'), { recursive: true });
  writeFileSync(join(standIn, 'bin', 'zorna-amd64'), '#!/bin/sh\necho 0.2.0\n', { mode: 0o755 });
  const refused = build(['--version', '0.2.0'], standIn);
  assert.equal(refused.status, 1);
  assert.equal(refused.stderr, 'Fehler: bin/zorna-amd64 nennt weder Version noch Stand (bin/zorna-amd64 version): bitte --version und --level angeben\n');
});

test('a build without an update key refuses every package before looking at its signature', { skip: !NO_TEST_KEY && 'this build has a key' }, () => {
  const keys = join(work, 'maker-keys');
  pack(['keygen', keys]);
  const file = makePackage(join(work, 'any.zip'), program, { key: join(keys, 'update-key.pem') });
  const r = inspect(file);
  assert.equal(r.status, 1);
  assert.equal(r.stderr, 'Fehler: in diesem Build ist kein Update-Schlüssel hinterlegt\n');
});
