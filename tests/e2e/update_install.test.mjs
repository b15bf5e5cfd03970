// The installer end to end as root: a real `serve` of this build answers the health check, a
// stand-in `systemctl` first in PATH restarts it from the installed program file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync, spawn } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, readdirSync, statSync, existsSync, chmodSync, copyFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import https from 'node:https';
import { BIN as binPath, reachableBin, tempTree, waitFor, startAgent } from './lib/agent.mjs';
import { makePackage, NO_TEST_KEY } from './lib/packages.mjs';
import { ADDRESS_IN_USE, freePort, presentsCertOf } from './lib/panel.mjs';

const BIN = resolve(binPath);
const skip = process.getuid() !== 0 ? 'the installer runs only as root' : NO_TEST_KEY;
const program = readFileSync(BIN);
const OLD = Buffer.concat([program, Buffer.from('\n#old program\n')]);
// The new program is this build under the version and level that its package names (zorna-pack
// refuses a package whose program says otherwise).
const NEW = Buffer.from(`#!/bin/sh\n[ "$1" = version ] && { echo 'Zorna 0.2.0 (Stand 1)'; exit 0; }\nexec '${BIN}' "$@"\n`);
const LINE = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d {2}(.*)$/;

function healthStatus(port) {
  return new Promise((resolve) => {
    const req = https.get({ host: '127.0.0.1', port, path: '/api/health', rejectUnauthorized: false, timeout: 2000, agent: false },
      (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', () => resolve(0));
    req.on('timeout', () => { req.destroy(); resolve(0); });
  });
}

// A temporary installation with its panel running from opt/bin/zorna.
async function installation(t) {
  const tree = tempTree('zorna-install-');
  const fakebin = join(tree.root, 'fakebin');
  for (const d of [fakebin, join(tree.root, 'tmp'), join(tree.env.PANEL_OPT, 'bin')]) mkdirSync(d, { recursive: true });
  const env = {
    ...process.env, ...tree.env,
    TMPDIR: join(tree.root, 'tmp'), PATH: `${fakebin}:${process.env.PATH}`, ZT_ROOT: tree.root,
  };
  delete env.PANEL_DRYRUN;
  // The stand-in service manager: "restart zorna-agent zorna" stops the running panel and starts
  // the installed program as the new one; "stop zorna" only stops it.
  writeFileSync(join(fakebin, 'systemctl'), `#!/bin/bash
echo "$*" >> "$ZT_ROOT/systemctl.calls"
[ "$1" = restart ] || [ "$1" = stop ] || exit 0
if [ -f "$ZT_ROOT/panel.pid" ]; then
  pid=$(cat "$ZT_ROOT/panel.pid")
  kill "$pid" 2>/dev/null
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
fi
[ "$1" = stop ] && exit 0
"$PANEL_OPT/bin/zorna" serve >> "$ZT_ROOT/panel.log" 2>&1 < /dev/null &
echo $! > "$ZT_ROOT/panel.pid"
`);
  writeFileSync(join(fakebin, 'chown'), '#!/bin/bash\necho "$*" >> "$ZT_ROOT/chown.calls"\n');
  chmodSync(join(fakebin, 'systemctl'), 0o755);
  chmodSync(join(fakebin, 'chown'), 0o755);
  const installed = join(tree.env.PANEL_OPT, 'bin', 'zorna');
  writeFileSync(installed, OLD, { mode: 0o755 });

  const inst = {
    tree, env, port: 0, installed,
    file: (...p) => join(tree.root, ...p),
    read: (...p) => readFileSync(join(tree.root, ...p), 'utf8'),
    // The panel of this installation, not another process on its port, answers its health check.
    async panelAnswers() {
      await waitFor(async () => (await healthStatus(this.port)) === 200
        && await presentsCertOf(this.port, join(tree.env.PANEL_ETC, 'tls')), { timeoutMs: 20000, what: 'panel health' });
    },
    update(pkg) {
      const started = Date.now();
      const r = spawnSync(BIN, ['update', pkg], { env, encoding: 'utf8', timeout: 180000, cwd: tree.root });
      r.seconds = (Date.now() - started) / 1000;
      if (r.error) throw r.error;
      r.lines = r.stdout.split('\n').filter((l) => l !== '').map((l) => { const m = LINE.exec(l); return m ? m[1] : `(raw) ${l}`; });
      return r;
    },
    backups() {
      const dir = join(tree.env.PANEL_OPT, 'backup');
      return existsSync(dir) ? readdirSync(dir).map((name) => join(dir, name)) : [];
    },
    stagingLeft() { return readdirSync(join(tree.root, 'tmp')); },
  };
  t.after(() => {
    if (existsSync(inst.file('panel.pid'))) {
      try { process.kill(Number(inst.read('panel.pid')), 'SIGKILL'); } catch { /* already gone */ }
    }
    tree.remove();
  });
  // The panel of the old program runs, and has written its state file. A port that another
  // process took after it was chosen makes that panel give up at once: then it runs on another.
  for (let attempt = 1; ; attempt++) {
    inst.port = await freePort();
    env.PANEL_LISTEN = `127.0.0.1:${inst.port}`;
    const logAt = existsSync(inst.file('panel.log')) ? inst.read('panel.log').length : 0;
    const refused = () => existsSync(inst.file('panel.log')) && inst.read('panel.log').slice(logAt).includes(ADDRESS_IN_USE);
    assert.equal(spawnSync(join(fakebin, 'systemctl'), ['restart', 'zorna-agent', 'zorna'], { env }).status, 0);
    await waitFor(async () => refused() || (await healthStatus(inst.port)) === 200, { timeoutMs: 20000, what: 'panel start' });
    if (!refused() || attempt === 5) break;
  }
  await inst.panelAnswers();
  assert.ok(existsSync(join(tree.env.PANEL_DATA, 'store.json')));
  return inst;
}

test('a package is installed: program replaced, backup made, script run, panel restarted', { skip }, async (t) => {
  const inst = await installation(t);
  const storeBefore = readFileSync(join(inst.tree.env.PANEL_DATA, 'store.json'));
  const pkg = makePackage(inst.file('update-1.zip'), {
    'bin/zorna-amd64': { content: NEW, mode: 0o755 },
    'hooks/post-update.sh': 'printf "%s|%s|%s|%s|%s|%s\\n" "$PANEL_SLUG" "$PANEL_OLD_LEVEL" "$PANEL_NEW_LEVEL" "$PANEL_NEW_VERSION" "$PWD" "$#" > "$ZT_ROOT/hook.env"\necho "Skript läuft"\n',
  });
  // Inherited variables of the same names give way to the script's own.
  inst.env.PANEL_NEW_LEVEL = '99';
  const r = inst.update(pkg);
  assert.equal(r.stderr, '');
  assert.equal(r.status, 0);

  const [backup, ...more] = inst.backups();
  assert.deepEqual(more, []);
  assert.match(backup, /\/opt\/backup\/stand-0-\d{8}-\d{6}$/);
  assert.deepEqual(r.lines, [
    'Prüfe update-1.zip …',
    'Paket ok: Zorna 0.2.0 (Stand 1, Typ update)',
    `Backup angelegt: ${backup}`,
    'Führe post-update.sh aus …',
    '(raw) Skript läuft',
    'Starte Dienste neu …',
    'Fertig: Zorna 0.2.0 (Stand 1) läuft.',
  ]);
  assert.ok(readFileSync(inst.installed).equals(NEW));
  assert.equal(statSync(inst.installed).mode & 0o777, 0o755);
  assert.equal(statSync(backup).mode & 0o777, 0o700);
  assert.deepEqual(readdirSync(backup).sort(), ['store.json', 'zorna']);
  assert.ok(readFileSync(join(backup, 'zorna')).equals(OLD));
  assert.equal(statSync(join(backup, 'zorna')).mode & 0o777, 0o755);
  assert.ok(readFileSync(join(backup, 'store.json')).equals(storeBefore));
  assert.equal(statSync(join(backup, 'store.json')).mode & 0o777, 0o600);
  assert.equal(inst.read('hook.env'), `zorna|0|1|0.2.0|${inst.tree.root}|0\n`);
  assert.equal(inst.read('systemctl.calls'), 'restart zorna-agent zorna\nrestart zorna-agent zorna\n');
  assert.equal(existsSync(inst.file('chown.calls')), false);
  assert.deepEqual(inst.stagingLeft(), []);
  const status = await healthStatus(inst.port);
  assert.equal(status, 200, inst.read('panel.log'));
});

test('a post-update script that fails rolls back program and state file', { skip }, async (t) => {
  const inst = await installation(t);
  const store = join(inst.tree.env.PANEL_DATA, 'store.json');
  const storeBefore = readFileSync(store);
  const pkg = makePackage(inst.file('update-1.zip'), {
    'bin/zorna-amd64': { content: NEW, mode: 0o755 },
    'hooks/post-update.sh': 'echo kaputt > "$PANEL_DATA/store.json"\nexit 1\n',
  });
  const r = inst.update(pkg);
  assert.equal(r.status, 1);
  assert.equal(r.stderr, 'Fehler: Update abgebrochen, alte Version wiederhergestellt: post-update.sh: exit status 1\n');
  assert.deepEqual(r.lines.slice(3), [
    'Führe post-update.sh aus …',
    'FEHLER: post-update.sh: exit status 1 – stelle alte Version wieder her …',
  ]);
  assert.ok(readFileSync(inst.installed).equals(OLD));
  assert.ok(readFileSync(store).equals(storeBefore));
  assert.equal(statSync(store).mode & 0o777, 0o600);
  assert.equal(inst.read('chown.calls'), `-h zorna:zorna ${store}\n`);
  // Started by the test; the rollback stops the panel before restoring and restarts both after it.
  assert.equal(inst.read('systemctl.calls'), 'restart zorna-agent zorna\nstop zorna\nrestart zorna-agent zorna\n');
  assert.deepEqual(inst.stagingLeft(), []);
  await inst.panelAnswers();
});

test('a panel that never answers after the restart is rolled back after the attempts', { skip }, async (t) => {
  const inst = await installation(t);
  const silent = Buffer.from('#!/bin/sh\nexit 0\n');
  const pkg = makePackage(inst.file('update-1.zip'), { 'bin/zorna-amd64': { content: silent, mode: 0o755 } });
  const r = inst.update(pkg);
  assert.equal(r.status, 1);
  assert.equal(r.stderr, 'Fehler: Update abgebrochen, alte Version wiederhergestellt: Panel antwortet nach dem Neustart nicht\n');
  assert.deepEqual(r.lines.slice(3), [
    'Starte Dienste neu …',
    'FEHLER: Panel antwortet nach dem Neustart nicht – stelle alte Version wieder her …',
  ]);
  // 20 attempts 1.5 seconds apart, each refused at once.
  assert.ok(r.seconds >= 30, `took ${r.seconds} s`);
  assert.ok(readFileSync(inst.installed).equals(OLD));
  assert.equal(inst.read('systemctl.calls'),
    'restart zorna-agent zorna\nrestart zorna-agent zorna\nstop zorna\nrestart zorna-agent zorna\n');
  await inst.panelAnswers();
});

test('a package without the program for amd64 changes nothing', { skip }, async (t) => {
  const inst = await installation(t);
  const pkg = makePackage(inst.file('update-1.zip'), { 'bin/zorna-arm64': 'x', 'hooks/post-update.sh': 'touch "$ZT_ROOT/ran"\n' });
  const r = inst.update(pkg);
  assert.equal(r.status, 1);
  assert.equal(r.stderr, 'Fehler: Paket enthält kein Programm für amd64\n');
  assert.deepEqual(r.lines, ['Prüfe update-1.zip …', 'Paket ok: Zorna 0.2.0 (Stand 1, Typ update)']);
  assert.deepEqual(inst.backups(), []);
  assert.ok(readFileSync(inst.installed).equals(OLD));
  assert.equal(existsSync(inst.file('ran')), false);
  assert.equal(inst.read('systemctl.calls'), 'restart zorna-agent zorna\n');
  assert.deepEqual(inst.stagingLeft(), []);
});

test('only root installs, and only one installation runs at a time', { skip }, async (t) => {
  const inst = await installation(t);
  const pkg = makePackage(inst.file('update-1.zip'), { 'bin/zorna-amd64': { content: NEW, mode: 0o755 } });
  chmodSync(inst.tree.root, 0o755);
  const asNobody = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', reachableBin(), 'update', inst.file('missing.zip')],
    { env: inst.env, encoding: 'utf8' });
  assert.equal(asNobody.stderr, 'Fehler: Updates müssen als root eingespielt werden\n');
  assert.equal(asNobody.status, 1);

  mkdirSync(inst.tree.env.PANEL_RUN, { recursive: true });
  const holder = spawn('flock', [join(inst.tree.env.PANEL_RUN, 'update.lock'), 'sleep', '30'], { stdio: 'ignore' });
  t.after(() => holder.kill('SIGKILL'));
  await waitFor(() => existsSync(join(inst.tree.env.PANEL_RUN, 'update.lock')), { what: 'lock file' });
  await new Promise((r) => setTimeout(r, 200));
  const second = inst.update(pkg);
  assert.equal(second.stderr, 'Fehler: ein anderes Update läuft bereits\n');
  assert.equal(second.status, 1);
  assert.ok(second.seconds < 5);
  assert.ok(readFileSync(inst.installed).equals(OLD));
});

test('started through the agent, the installation runs apart and writes the update log', { skip }, async (t) => {
  const inst = await installation(t);
  // The stand-in transient unit: the command runs detached, both streams appended to the log.
  writeFileSync(inst.file('fakebin', 'systemd-run'), `#!/bin/bash
echo "$*" >> "$ZT_ROOT/systemd-run.calls"
log=""
while [[ "$1" == --* ]]; do
  case "$1" in --property=StandardOutput=append:*) log="\${1#--property=StandardOutput=append:}";; esac
  shift
done
mkdir -p "$(dirname "$log")"
setsid "$@" >> "$log" 2>&1 < /dev/null &
`);
  chmodSync(inst.file('fakebin', 'systemd-run'), 0o755);
  const uploads = join(inst.tree.env.PANEL_DATA, 'updates');
  mkdirSync(uploads, { recursive: true });
  makePackage(join(uploads, 'update-1.zip'), { 'bin/zorna-amd64': { content: NEW, mode: 0o755 } });

  const agent = await startAgent({ dryRun: false, tree: inst.tree, env: inst.env });
  t.after(() => agent.stop());
  const answer = await agent.call('panel.update', { file: 'update-1.zip' });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  let log = '';
  await waitFor(async () => {
    log = (await agent.call('panel.updatelog')).data.log;
    return log.includes('Fertig') || log.includes('Fehler');
  }, { timeoutMs: 90000, intervalMs: 250, what: 'end of the installation' });
  assert.match(log, /  Prüfe update-1\.zip …\n/);
  assert.match(log, /  Fertig: Zorna 0\.2\.0 \(Stand 1\) läuft\.\n$/);
  assert.ok(readFileSync(inst.installed).equals(NEW));
  await inst.panelAnswers();
});
