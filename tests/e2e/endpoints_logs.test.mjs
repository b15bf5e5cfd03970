// GET /api/domains/{name}/logs/{log}: against a scripted agent, the parameters the panel passes
// on and those it refuses without asking; then against the test-mode agent, a real file read
// through both sides of the socket.
import { describe, it, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startPanel } from './lib/panel.mjs';
import { ok, panelWithScriptedAgent } from './lib/scripted_agent.mjs';
import { loggedIn } from './lib/endpoints.mjs';

const SITE = 'site.example';
const ANSWER = { lines: ['[03-Jan-2027 10:00:00 UTC] PHP Warning:  <b>x</b> & y'], file: '2049:131075', offset: 77, rotated: false };

describe('log endpoint with a scripted agent', () => {
  let panel;
  let agent;
  let api;
  const tailCalls = () => agent.of('log.tail');

  before(async () => {
    ({ panel, agent } = await panelWithScriptedAgent({
      'domain.apply': (p) => ok({ user: `w_${p.domain.replaceAll('.', '_')}` }),
      'log.tail': (p) => {
        if (p.domain === 'refused.example') return { ok: false, error: '/var/www/refused.example/logs/php-error.log ist ein symbolischer Link und wird nicht gelesen', kind: 'refused' };
        if (p.domain === 'gone.example') return { ok: false, error: 'Domain nicht gefunden', kind: 'not_found' };
        return ok(ANSWER);
      },
    }));
    api = await loggedIn(panel, 'http/1.1');
    for (const domain of [SITE, 'refused.example', 'gone.example'])
      assert.equal((await api.post('/api/domains', { domain, php: '8.2', www: true })).status, 201);
  });
  after(async () => {
    await panel?.stop();
    await agent?.close();
  });
  beforeEach(() => { agent.requests.length = 0; });

  it('passes lines and an earlier answer\'s position on, and the agent\'s answer back unchanged', async () => {
    for (const [query, params] of [
      ['', { lines: 500 }],
      ['?lines=20', { lines: 20 }],
      ['?lines=5000&file=2049%3A131075&offset=77', { lines: 5000, after: { file: '2049:131075', offset: 77 } }],
      ['?offset=0&file=8:1&lines=1', { lines: 1, after: { file: '8:1', offset: 0 } }],
      // The position of a log that did not exist yet.
      ['?lines=500&file=&offset=0', { lines: 500, after: { file: '', offset: 0 } }],
    ]) {
      agent.requests.length = 0;
      const res = await api.get(`/api/domains/${SITE}/logs/error${query}`);
      assert.equal(res.status, 200, `${query}: ${res.text}`);
      assert.equal(res.text, `${JSON.stringify(ANSWER).replace('<b>', '\\u003cb\\u003e').replace('</b>', '\\u003c/b\\u003e').replace('&', '\\u0026')}\n`);
      assert.deepEqual(tailCalls(), [{ action: 'log.tail', params: { domain: SITE, log: 'error', ...params } }], query);
    }
    for (const log of ['access', 'error', 'php'])
      assert.equal((await api.get(`/api/domains/${SITE}/logs/${log}`)).status, 200, log);
  });

  it('answers 404 for an unknown domain or log and 400 for malformed parameters, asking nobody', async () => {
    for (const [path, status, error] of [
      ['/api/domains/unknown.example/logs/php', 404, 'Domain nicht gefunden'],
      [`/api/domains/${SITE}/logs/auth`, 404, 'unbekanntes Protokoll'],
      [`/api/domains/${SITE}/logs/PHP`, 404, 'unbekanntes Protokoll'],
      [`/api/domains/${SITE}/logs/php%2F..`, 404, 'unbekanntes Protokoll'],
      ...['0', '5001', '-1', '1.5', 'abc', '', '%205', '0x10', '99999999999999999999'].map((n) =>
        [`/api/domains/${SITE}/logs/php?lines=${n}`, 400, 'Zeilenzahl: 1 bis 5000']),
      ...['abc', '1:', ':1', '1:2:3', '-1:2', '1%3A2%3A3', '%zz'].map((f) =>
        [`/api/domains/${SITE}/logs/php?lines=5&file=${f}&offset=1`, 400, 'ungültige Dateikennung']),
      [`/api/domains/${SITE}/logs/php?lines=5&offset=1`, 400, 'ungültige Dateikennung'],
      ...['', '-1', 'x', '1e3', '99999999999999999999'].map((o) =>
        [`/api/domains/${SITE}/logs/php?lines=5&file=1:2&offset=${o}`, 400, 'ungültige Position']),
      [`/api/domains/${SITE}/logs/php?lines=5&file=1:2`, 400, 'ungültige Position'],
    ]) {
      const res = await api.get(path);
      assert.equal(res.status, status, path);
      assert.deepEqual(res.json, { error }, path);
    }
    assert.deepEqual(tailCalls(), []);
  });

  it('answers the agent\'s refusals with their kind\'s status', async () => {
    let res = await api.get('/api/domains/refused.example/logs/php');
    assert.equal(res.status, 400);
    assert.match(res.json.error, /symbolischer Link/);
    res = await api.get('/api/domains/gone.example/logs/php');
    assert.equal(res.status, 404);
    assert.deepEqual(res.json, { error: 'Domain nicht gefunden' });
  });

  it('needs a login but, as a GET, not the panel header', async () => {
    const anonymous = await api.get(`/api/domains/${SITE}/logs/php`, { cookie: null });
    assert.equal(anonymous.status, 401);
    assert.equal((await api.get(`/api/domains/${SITE}/logs/php`, { panelHeader: false })).status, 200);
    assert.equal(tailCalls().length, 1);
  });
});

describe('log endpoint with the test-mode agent', () => {
  let panel;
  let api;
  before(async () => {
    panel = await startPanel();
    api = await loggedIn(panel, 'http/1.1');
    assert.equal((await api.post('/api/domains', { domain: SITE, php: '8.2' })).status, 201);
  });
  after(async () => { await panel?.stop(); });

  it('reads the site\'s PHP log and what follows it', async () => {
    const base = `/api/domains/${SITE}/logs/php`;
    assert.deepEqual((await api.get(base)).json, { lines: [], file: '', offset: 0, rotated: false });
    const logs = join(panel.env.PANEL_WWW, SITE, 'logs');
    mkdirSync(logs, { recursive: true });
    appendFileSync(join(logs, 'php-error.log'), 'eins\nzwei\n');
    const first = (await api.get(`${base}?lines=1`)).json;
    assert.deepEqual(first.lines, ['zwei']);
    appendFileSync(join(logs, 'php-error.log'), 'drei\n');
    const next = await api.get(`${base}?lines=500&file=${encodeURIComponent(first.file)}&offset=${first.offset}`);
    assert.equal(next.status, 200, next.text);
    assert.deepEqual(next.json, { lines: ['drei'], file: first.file, offset: 15, rotated: false });
  });
});
