// GET /api/services against a real agent whose `systemctl` is a stand-in that takes 20 ms per
// call: the seven allow-listed services (no PHP-FPM in the test tree unless PHP is installed).
// Median and slowest of sequential requests. Not part of the test run.
//   ZORNA_BIN=build/zorna node bench/services.mjs [rounds]
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startAgent } from '../tests/e2e/lib/agent.mjs';
import { startPanel } from '../tests/e2e/lib/panel.mjs';

const rounds = Number(process.argv[2] ?? 20);

const panel = await startPanel({ agent: false });
try {
  const bin = join(panel.tree.root, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'systemctl'), `#!/bin/sh
sleep 0.02
printf 'LoadState=loaded\\nActiveState=active\\nUnitFileState=enabled\\n'
`);
  chmodSync(join(bin, 'systemctl'), 0o755);
  panel.agent = await startAgent({
    tree: panel.tree, dryRun: false, env: { PANEL_DRYRUN: '', PATH: `${bin}:${process.env.PATH}` },
  });
  const api = panel.client('http/1.1');
  await api.login();
  const first = await api.get('/api/services');
  if (first.status !== 200) throw new Error(`GET /api/services: ${first.status} ${first.text}`);
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const start = process.hrtime.bigint();
    const res = await api.get('/api/services');
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (res.text !== first.text) throw new Error(`answers differ: ${first.text} / ${res.text}`);
  }
  times.sort((a, b) => a - b);
  console.log(`GET /api/services, ${first.json.length} services, systemctl stand-in 20 ms per call: ` +
    `median ${times[Math.floor(times.length / 2)].toFixed(1)} ms, slowest ${times.at(-1).toFixed(1)} ms ` +
    `over ${rounds} requests`);
  console.log(`order: ${first.json.map((s) => s.name).join(' ')}`);
} finally {
  if (panel.agent) await panel.agent.stop(); // started here, not by startPanel
  await panel.stop();
}
