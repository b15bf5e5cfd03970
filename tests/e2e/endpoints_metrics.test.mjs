// GET /api/metrics against the real serve: the ranges' shapes, a saved history read at start,
// refusals, and the history saved again when serve is stopped by SIGTERM.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startPanel, waitFor } from './lib/panel.mjs';
import { loggedIn } from './lib/endpoints.mjs';

const FIGURES = ['cpu', 'mem', 'load', 'disk', 'net_in', 'net_out', 'requests'];
// Five minutes ago, on the minute: inside every range however long the test takes.
const sampleTime = Math.floor(Date.now() / 60000) * 60 - 300;
const saved = {
  version: 1,
  minutes: [[sampleTime, 12.5, 40, 0.75, 61, 2048, 1024, 9]],
  half_hours: [],
};

describe('metrics', () => {
  let panel;
  let api;
  let file;
  before(async () => {
    panel = await startPanel({
      agent: false,
      before: (p) => {
        mkdirSync(p.tree.env.PANEL_DATA, { recursive: true });
        file = join(p.tree.env.PANEL_DATA, 'metrics.json');
        writeFileSync(file, JSON.stringify(saved, null, 2));
      },
    });
    api = await loggedIn(panel, 'http/1.1');
  });
  after(async () => { await panel?.stop(); });

  it('answers each range with its step and points, the saved sample in its step', async () => {
    for (const [range, step, points] of [['1h', 60, 60], ['24h', 60, 1440], ['7d', 1800, 336], ['30d', 1800, 1440]]) {
      const res = await api.get(`/api/metrics?range=${range}`);
      assert.equal(res.status, 200, range);
      assert.deepEqual(Object.keys(res.json), ['step', 'start', 'series']);
      assert.equal(res.json.step, step);
      assert.deepEqual(Object.keys(res.json.series), FIGURES);
      const start = Date.parse(res.json.start) / 1000;
      assert.equal(start % step, 0, range);
      const at = Math.floor((sampleTime - start) / step);
      FIGURES.forEach((name, f) => {
        const values = res.json.series[name];
        assert.equal(values.length, points, `${range} ${name}`);
        assert.equal(values[at], saved.minutes[0][f + 1], `${range} ${name}`);
        assert.equal(values.filter((v) => v !== null).length, 1, `${range} ${name}`);
      });
    }
  });

  it('refuses another range and a request without login', async () => {
    for (const query of ['?range=2h', '?range=', '', '?range=1H', '?zeitraum=1h']) {
      const res = await api.get(`/api/metrics${query}`);
      assert.equal(res.status, 400, query);
      assert.deepEqual(res.json, { error: 'ungültiger Zeitraum' });
    }
    const anonymous = await panel.client('http/1.1').get('/api/metrics?range=1h');
    assert.equal(anonymous.status, 401);
  });

  it('saves the history when stopped by SIGTERM and still ends by that signal', async () => {
    panel.child.kill('SIGTERM');
    await waitFor(() => panel.exited !== null, { timeoutMs: 10000, what: 'serve exit' });
    assert.equal(panel.exited.signal, 'SIGTERM');
    const text = readFileSync(file, 'utf8');
    assert.ok(!text.includes('\n'), 'written anew, compact');
    assert.deepEqual(JSON.parse(text), saved);
  });
});
