// The panel killed with SIGKILL in the middle of 100 concurrent domain creations: its store.json
// is a whole document afterwards, every domain it holds was set up by the agent, and the next
// start serves exactly those.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPanel, readStore, waitFor } from './lib/panel.mjs';

let panel;
after(async () => { await panel?.stop(); });

test('kill -9 during 100 concurrent domain creations leaves a parseable store the agent agrees with', { timeout: 120000 }, async () => {
  panel = await startPanel();
  const clients = [await panel.loggedIn('h2'), await panel.loggedIn('h2'), await panel.loggedIn('http/1.1')];
  const names = Array.from({ length: 100 }, (_, i) => `abbruch${i}.example.org`);
  let created = 0;
  const requests = names.map((domain, i) => clients[i % clients.length].post('/api/domains', { domain, php: '8.2' })
    // A stream cut off by the kill ends without a status.
    .then((res) => {
      // Killed at the tenth answer, with most creations still on their way.
      if (res.status === 201 && ++created === 10) panel.child.kill('SIGKILL');
      return res.status ? res : null;
    }, () => null));
  await waitFor(() => created >= 10 || panel.exited !== null, { timeoutMs: 60000, what: 'first creations' });
  await panel.stopServe();
  const answers = await Promise.all(requests);
  const refused = answers.filter((r) => r && r.status !== 201);
  assert.deepEqual(refused.map((r) => r.text), [], 'an answer other than 201 before the kill');
  assert.ok(answers.filter((r) => r === null).length > 0, 'all 100 were answered before the kill');

  const doc = readStore(panel); // throws unless the file is one whole JSON document
  const stored = (doc.domains ?? []).map((d) => d.name);
  assert.ok(stored.length >= 10, `${stored.length} domains stored`);
  assert.deepEqual([...stored].sort(), stored, 'domains in order');
  // In test mode the agent writes each domain's virtual host as a line of its log.
  const applied = new Set([...panel.agent.log.matchAll(/\[test\] schreibe \S*\/zorna-(\S+)\.conf/g)].map((m) => m[1]));
  const unknown = stored.filter((name) => !applied.has(name));
  assert.deepEqual(unknown, [], 'stored without the agent having set them up');
  // A 201 is sent only after the save.
  const answered = names.filter((_, i) => answers[i]?.status === 201);
  assert.deepEqual(answered.filter((name) => !stored.includes(name)), [], 'answered 201 but not stored');

  await panel.startServe();
  const api = await panel.loggedIn('http/1.1');
  const listed = await api.get('/api/domains');
  assert.equal(listed.status, 200);
  assert.deepEqual(listed.json.domains.map((d) => d.name), stored);
});
