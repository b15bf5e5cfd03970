// The panel's event-loop threads: as many as PANEL_THREADS says (a bad value stops the start
// with its reason), and an idle panel whose threads all sleep.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { startPanel, tempTree, BIN } from './lib/panel.mjs';
import { sanitized } from './lib/process.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const threadIds = (pid) => readdirSync(`/proc/${pid}/task`);

// Context switches of each of the process's threads, by thread id.
function switches(pid) {
  const byThread = new Map();
  for (const tid of threadIds(pid)) {
    const status = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
    byThread.set(tid, Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]) +
      Number(/^nonvoluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]));
  }
  return byThread;
}

async function threadsOfPanelWith(value) {
  const panel = await startPanel({ agent: false, login: false, env: { PANEL_THREADS: value } });
  try {
    const res = await panel.client('http/1.1').get('/api/health');
    assert.equal(res.status, 200);
    return threadIds(panel.child.pid).length;
  } finally {
    await panel.stop();
  }
}

describe('event-loop threads', () => {
  it('starts as many as PANEL_THREADS says', async () => {
    const one = await threadsOfPanelWith('1');
    const three = await threadsOfPanelWith('3');
    assert.equal(three - one, 2);
  });

  it('refuses to start with a PANEL_THREADS that is not a count', () => {
    const tree = tempTree('zorna-threads-');
    try {
      for (const value of ['0', 'vier', '2x', '-1', '65']) {
        const run = spawnSync(BIN, ['serve'], {
          env: { ...process.env, ...tree.env, PANEL_DRYRUN: '1', PANEL_LISTEN: '127.0.0.1:0', PANEL_THREADS: value },
          encoding: 'utf8', timeout: 20000,
        });
        assert.notEqual(run.status, 0, value);
        assert.match(run.stdout + run.stderr, new RegExp(`PANEL_THREADS muss eine Zahl von 1 bis 64 sein, nicht „${value}“`), value);
      }
    } finally {
      tree.remove();
    }
  });

  it('lets every thread sleep while nobody is connected', async (t) => {
    const panel = await startPanel({ agent: false, env: { PANEL_THREADS: '4' } });
    try {
      // A sanitizer's runtime has a thread of its own that wakes several times a second.
      if (sanitized(panel.child.pid)) {
        t.skip('sanitizer build: its runtime thread wakes on its own');
        return;
      }
      const client = panel.client('http/1.1');
      assert.equal((await client.get('/api/health')).status, 200);
      client.close();
      // The look after the last connection, then nothing: a thread that woke on a timer of its
      // own would switch once per wake-up.
      await sleep(1500);
      const before = switches(panel.child.pid);
      await sleep(5000);
      const after = switches(panel.child.pid);
      let woke = 0;
      for (const [tid, count] of after) woke += count - (before.get(tid) ?? 0);
      // Once per second in all would be 5; the sampler's minute and nothing else may fall in.
      assert.ok(woke <= 5, `${woke} context switches in 5 s of idle`);
    } finally {
      await panel.stop();
    }
  });
});
