// The command line: version, usage text, exit statuses and panel.env.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, tempTree, startAgent, withTrustedEtc } from './lib/agent.mjs';

const usage = [
  'Zorna 0.1.0 (Stand 0)',
  '',
  'Befehle:',
  '  zorna serve                         Web-Panel starten',
  '  zorna agent                         Root-Agent starten',
  '  zorna update <datei.zip>            Update oder Vollpaket einspielen',
  '  zorna inspect <datei.zip>           Paket prüfen und anzeigen',
  '  zorna admin passwd <name> [pass]    Login anlegen / Passwort setzen',
  '  zorna admin totp-off <name>         Zwei-Faktor-Anmeldung ausschalten',
  '  zorna version                       Version anzeigen',
  '',
].join('\n');

function zorna(args, env = {}) {
  const tree = tempTree();
  try {
    return spawnSync(BIN, args, { env: { ...process.env, ...tree.env, ...env }, encoding: 'utf8' });
  } finally {
    tree.remove();
  }
}

test('version line for every spelling, extra arguments ignored', () => {
  for (const args of [['version'], ['-v'], ['--version'], ['version', 'extra']]) {
    const r = zorna(args);
    assert.equal(r.status, 0, args.join(' '));
    assert.equal(r.stdout, 'Zorna 0.1.0 (Stand 0)\n');
    assert.equal(r.stderr, '');
  }
});

test('wrong invocations print the usage text on standard output with status 2', () => {
  const cases = [[], ['VERSION'], ['unknown'], ['update'], ['update', 'a.zip', 'b.zip'],
    ['inspect'], ['inspect', 'a', 'b'], ['admin'], ['admin', 'passwd'], ['admin', 'password', 'x']];
  for (const args of cases) {
    const r = zorna(args);
    assert.equal(r.status, 2, JSON.stringify(args));
    assert.equal(r.stdout, usage, JSON.stringify(args));
    assert.equal(r.stderr, '', JSON.stringify(args));
  }
});

test('a failing command prints "Fehler: " and its text on standard error with status 1', () => {
  // The agent refuses to start without root unless in test mode; as root, a run directory
  // below a regular file cannot be created.
  const tree = tempTree();
  try {
    writeFileSync(join(tree.root, 'file'), '');
    const r = spawnSync(BIN, ['agent'], {
      env: { ...process.env, ...tree.env, PANEL_DRYRUN: '1', PANEL_RUN: join(tree.root, 'file', 'run') },
      encoding: 'utf8',
    });
    assert.equal(r.status, 1);
    assert.equal(r.stdout, '');
    assert.match(r.stderr, /^Fehler: mkdir .*\/file(\/run)?: Not a directory\n$/);
  } finally {
    tree.remove();
  }
});

test('panel.env sets variables, strips quotes and never overrides the environment', async () => {
  const tree = withTrustedEtc(tempTree());
  mkdirSync(tree.env.PANEL_ETC, { recursive: true });
  const fileRun = join(tree.root, 'from-file');
  writeFileSync(join(tree.env.PANEL_ETC, 'panel.env'),
    `# PANEL_LOG=${join(tree.root, 'comment')}\n  PANEL_RUN = "${fileRun}"\n`);
  const { PANEL_RUN, ...withoutRun } = tree.env;
  // The environment has no PANEL_RUN: the file's value, without its quotes, applies.
  let agent = await startAgent({ tree: { ...tree, env: withoutRun }, env: { PANEL_RUN: '' } });
  await agent.stop();
  assert.match(agent.log, new RegExp(`lauscht auf ${fileRun}/agent.sock\\n`));
  // A non-empty value in the environment wins over the file.
  agent = await startAgent({ tree });
  await agent.stop();
  assert.match(agent.log, new RegExp(`lauscht auf ${PANEL_RUN}/agent.sock\\n`));
  tree.remove();
});
