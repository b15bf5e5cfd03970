// The agent's panel-update actions: starting the installer as a transient unit and the update log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { startAgent, tempTree } from './lib/agent.mjs';

let agent;
before(async () => {
  agent = await startAgent();
  mkdirSync(join(agent.env.PANEL_DATA, 'updates'), { recursive: true });
  writeFileSync(join(agent.env.PANEL_DATA, 'updates', 'update-1.zip'), 'package');
});
after(async () => { await agent.stop(); agent.tree.remove(); });

test('panel.update names a unit after the time and would run systemd-run with the installer', async () => {
  const before = Math.floor(Date.now() / 1000);
  const answer = await agent.call('panel.update', { file: 'update-1.zip' });
  const after = Math.floor(Date.now() / 1000);
  assert.equal(answer.ok, true, JSON.stringify(answer));
  assert.deepEqual(Object.keys(answer.data), ['unit']);
  assert.match(answer.data.unit, /^zorna-update-\d+$/);
  const seconds = Number(answer.data.unit.slice('zorna-update-'.length));
  assert.ok(seconds >= before && seconds <= after);
  const log = join(agent.env.PANEL_LOG, 'update.log');
  await agent.waitForLog(`[test] systemd-run --unit=${answer.data.unit} --collect ` +
    `--property=StandardOutput=append:${log} --property=StandardError=append:${log} ` +
    `${join(agent.env.PANEL_OPT, 'bin', 'zorna')} update ${join(agent.env.PANEL_DATA, 'updates', 'update-1.zip')}`);
});

test('panel.update refuses names outside its pattern and files that are not there', async () => {
  const cases = [
    [{ file: 'a/update-1.zip' }, 'ungültiger Dateiname'],
    [{ file: '../update-1.zip' }, 'ungültiger Dateiname'],
    [{ file: 'x'.repeat(121) + '.zip' }, 'ungültiger Dateiname'],
    [{ file: 'update 1.zip' }, 'ungültiger Dateiname'],
    [{ file: 'update-1.ZIP' }, 'ungültiger Dateiname'],
    [{ file: '.zip' }, 'ungültiger Dateiname'],
    [{}, 'ungültiger Dateiname'],
    [undefined, 'ungültiger Dateiname'],
    [{ file: 5 }, 'ungültige Parameter'],
    [['update-1.zip'], 'ungültige Parameter'],
    [{ file: 'x'.repeat(120) + '.zip' }, 'Update-Datei nicht gefunden'],
    [{ file: 'never-uploaded.zip' }, 'Update-Datei nicht gefunden'],
  ];
  for (const [params, error] of cases) {
    const answer = await agent.call('panel.update', params);
    assert.equal(answer.ok, false, JSON.stringify(params));
    assert.equal(answer.error, error, JSON.stringify(params));
  }
});

test('panel.updatelog returns the last 20000 bytes of the log, or an empty text', async () => {
  const missing = await agent.call('panel.updatelog');
  assert.equal(missing.ok, true);
  assert.deepEqual(missing.data, { log: '' });

  mkdirSync(agent.env.PANEL_LOG, { recursive: true });
  const text = 'a'.repeat(4999) + '\n' + 'b'.repeat(19999) + '\n';
  writeFileSync(join(agent.env.PANEL_LOG, 'update.log'), text);
  const long = await agent.call('panel.updatelog', { ignored: 1 });
  assert.equal(long.data.log, text.slice(5000));
  assert.equal(long.data.log.length, 20000);

  writeFileSync(join(agent.env.PANEL_LOG, 'update.log'), 'kurz\n');
  assert.equal((await agent.call('panel.updatelog')).data.log, 'kurz\n');
});

test('outside test mode the stand-in systemd-run receives exactly the installer command', async (t) => {
  if (process.getuid() !== 0) return t.skip('the agent runs outside test mode only as root');
  const tree = tempTree();
  const bin = join(tree.root, 'fakebin');
  mkdirSync(bin, { recursive: true });
  const calls = join(tree.root, 'calls');
  writeFileSync(join(bin, 'systemd-run'), `#!/bin/bash\nprintf '%s\\n' "$@" > ${calls}\n`);
  chmodSync(join(bin, 'systemd-run'), 0o755);
  const real = await startAgent({ dryRun: false, tree, env: { PATH: `${bin}:${process.env.PATH}` } });
  try {
    mkdirSync(join(tree.env.PANEL_DATA, 'updates'), { recursive: true });
    writeFileSync(join(tree.env.PANEL_DATA, 'updates', 'u.zip'), 'x');
    const answer = await real.call('panel.update', { file: 'u.zip' });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    const log = join(tree.env.PANEL_LOG, 'update.log');
    assert.deepEqual(readFileSync(calls, 'utf8').trim().split('\n'), [
      `--unit=${answer.data.unit}`, '--collect',
      `--property=StandardOutput=append:${log}`, `--property=StandardError=append:${log}`,
      join(tree.env.PANEL_OPT, 'bin', 'zorna'), 'update', join(tree.env.PANEL_DATA, 'updates', 'u.zip'),
    ]);
    // A failing systemd-run is the action's failure, with the runner's text.
    writeFileSync(join(bin, 'systemd-run'), '#!/bin/bash\necho "Failed to start transient service unit" >&2\nexit 1\n');
    const failed = await real.call('panel.update', { file: 'u.zip' });
    assert.deepEqual(failed, { ok: false, error: 'systemd-run: Failed to start transient service unit' });
  } finally {
    await real.stop();
    tree.remove();
  }
});
