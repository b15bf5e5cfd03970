// The agent killed under load and started again: meanwhile the panel answers what needs the
// agent with its unreachable text and everything else as usual; afterwards it talks to the new
// agent without a restart of its own, and its job watcher follows new jobs to their end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPanel, waitFor } from './lib/panel.mjs';
import { AGENT_UNREACHABLE, activityTexts, restartAgent } from './lib/endpoints.mjs';

let panel;
before(async () => { panel = await startPanel(); });
after(async () => { await panel?.stop(); });

// Clients that keep asking until stopped, each answer noted with when it was asked and answered.
function load(clients, paths) {
  const answers = [];
  let running = true;
  const workers = clients.flatMap((c) => paths.map(async (path) => {
    while (running) {
      const asked = Date.now();
      try {
        const res = await c.get(path);
        answers.push({ path, asked, answered: Date.now(), status: res.status, json: res.json });
      } catch (e) {
        answers.push({ path, asked, answered: Date.now(), status: 0, json: { error: String(e) } });
      }
    }
  }));
  return { answers, async stop() { running = false; await Promise.all(workers); } };
}

test('agent killed and restarted under load: unreachable meanwhile, then served again', { timeout: 120000 }, async () => {
  const clients = [await panel.loggedIn('h2'), await panel.loggedIn('http/1.1'), await panel.loggedIn('h2')];
  const servePid = panel.child.pid;
  const job = await clients[0].post('/api/updates/apt-check');
  assert.equal(job.status, 202, job.text);
  await waitFor(() => activityTexts(panel)[0] === 'Paketquellen geprüft', { what: 'first job recorded' });

  const traffic = load(clients, ['/api/services', '/api/me', '/api/domains']);
  let killed;
  let gone;
  let restarted;
  let restartDone;
  try {
    await waitFor(() => traffic.answers.filter((a) => a.path === '/api/services').length >= 20, { what: 'load running' });
    killed = Date.now();
    await panel.agent.stop(); // SIGKILL; the socket file stays behind
    gone = Date.now();
    await waitFor(() => traffic.answers.filter((a) => a.asked > gone && a.status === 502).length >= 20,
      { timeoutMs: 20000, what: 'answers without the agent' });
    restarted = Date.now();
    await restartAgent(panel);
    const back = Date.now();
    restartDone = back;
    await waitFor(() => traffic.answers.filter((a) => a.path === '/api/services' && a.asked > back && a.status === 200).length >= 10,
      { timeoutMs: 20000, what: 'services answered again' });
  } finally {
    await traffic.stop();
  }

  const { answers } = traffic;
  for (const a of answers.filter((x) => x.path !== '/api/services')) {
    assert.equal(a.status, 200, `${a.path} while the agent was away: ${JSON.stringify(a)}`);
  }
  for (const a of answers.filter((x) => x.path === '/api/services')) {
    if (a.status === 200) {
      assert.ok(Array.isArray(a.json), JSON.stringify(a));
    } else {
      assert.equal(a.status, 502, JSON.stringify(a));
      // A request the agent was working on when it died has its answer cut off.
      const texts = [AGENT_UNREACHABLE, 'keine Antwort vom Agenten'];
      assert.ok(texts.includes(a.json?.error), JSON.stringify(a));
      assert.ok(a.answered >= killed, `502 before the kill: ${JSON.stringify(a)}`);
      assert.ok(a.asked < restartDone, `502 after the restart: ${JSON.stringify(a)}`);
    }
  }
  // Asked once the agent was gone and answered before the restart began: nobody listening.
  const away = answers.filter((a) => a.path === '/api/services' && a.asked > gone && a.answered < restarted);
  assert.ok(away.length > 0);
  for (const a of away) assert.deepEqual([a.status, a.json], [502, { error: AGENT_UNREACHABLE }]);

  // The same serve throughout, and its watcher follows a job of the new agent to the end.
  assert.equal(panel.child.pid, servePid);
  assert.equal(panel.exited, null);
  const entries = activityTexts(panel).length;
  const again = await clients[1].post('/api/updates/apt-check');
  assert.equal(again.status, 202, again.text);
  await waitFor(() => activityTexts(panel).length === entries + 1, { timeoutMs: 20000, what: 'new job recorded' });
  assert.equal(activityTexts(panel)[0], 'Paketquellen geprüft');
  for (const c of clients) c.close();
});
