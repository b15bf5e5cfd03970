// Login derivations beyond what the cores can take wait in a bounded queue; beyond the queue a
// login is refused with 503. serve runs on a single CPU here (two derivations at once, eight
// waiting), and a login whose stored iteration count makes each derivation take many seconds
// holds the slots while the test looks. The account's password checks wait at the same gate.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const realBin = resolve(process.env.ZORNA_BIN ?? 'build/zorna');
const wrapDir = mkdtempSync(join(tmpdir(), 'zorna-onecpu-'));
const wrapper = join(wrapDir, 'zorna');
// serve alone is pinned to the first CPU this test may use.
writeFileSync(wrapper, `#!/bin/sh
if [ "$1" = serve ]; then
  cpu=$(taskset -cp $$ | sed 's/.*: //; s/[-,].*//')
  exec taskset -c "$cpu" ${JSON.stringify(realBin)} "$@"
fi
exec ${JSON.stringify(realBin)} "$@"
`);
chmodSync(wrapper, 0o755);
process.env.ZORNA_BIN = wrapper;
const { startPanel, readStore, writeStore, waitFor, PASSWORD } = await import('./lib/panel.mjs');

const SLOW = 'langsam';
const BUSY = { error: 'Server ausgelastet, bitte gleich erneut versuchen' };

let panel;
before(async () => {
  panel = await startPanel({
    agent: false,
    before: async (p) => {
      const doc = readStore(p);
      doc.users.push({ ...doc.users[0], name: SLOW, iter: 40000000 });
      writeStore(p, doc);
    },
  });
});
after(async () => {
  await panel?.stop();
  rmSync(wrapDir, { recursive: true, force: true });
});

test('two derivations per core run, eight wait, the rest get 503 at once', async () => {
  const me = panel.client('h2', { localAddress: '127.0.2.40' });
  await me.login();
  const clients = Array.from({ length: 13 }, (_, i) => panel.client('h2', { localAddress: `127.0.2.${10 + i}` }));
  await Promise.all(clients.map((c) => c.get('/api/health')));
  const answers = [];
  for (const c of clients) {
    c.post('/api/login', { user: SLOW, password: 'irgendein-passwort' })
      .then((res) => answers.push(res), () => {});
  }
  // Ten logins fit (two deriving, eight queued); each derivation takes many seconds, so the
  // three refusals arrive while all ten are still open.
  await waitFor(() => answers.length >= 3, { timeoutMs: 30000, what: 'three answers' });
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(answers.length, 3, JSON.stringify(answers.map((a) => a.status)));
  for (const res of answers) {
    assert.equal(res.status, 503);
    assert.deepEqual(res.json, BUSY);
  }
  // The account's password checks pass the same gate.
  for (const [path, body] of [['/api/account/password', { old: PASSWORD, new: 'ganz-neu-123456' }],
    ['/api/account/totp/setup', { password: PASSWORD }]]) {
    const res = await me.post(path, body);
    assert.deepEqual([res.status, res.json], [503, BUSY], path);
  }
});
