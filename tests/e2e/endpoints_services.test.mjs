// Service, job and package endpoints and the job watcher, against the real serve and a
// test-mode agent, over HTTP/1.1 and HTTP/2.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { PROTOCOLS, USER, waitFor } from './lib/panel.mjs';
import {
  AGENT_UNREACHABLE, loggedInSuite, readStore, activityTexts, restartAgent, stopAgent,
} from './lib/endpoints.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

for (const protocol of PROTOCOLS) {
  describe(`service, job and package endpoints over ${protocol}`, () => {
    const suite = loggedInSuite(protocol);

    it('lists the services as the agent reports them', async () => {
      const res = await suite.api.get('/api/services');
      assert.equal(res.status, 200);
      assert.equal(res.alpn, protocol);
      assert.equal(res.json.length, 9);
      assert.deepEqual(res.json[0], { name: 'nginx', active: 'active', enabled: 'enabled' });
      assert.deepEqual(res.json.at(-1), { name: 'php8.3-fpm', active: 'active', enabled: 'enabled' });
    });

    const accepted = [
      [{ name: 'nginx', op: 'restart' }, 'Dienst nginx: restart'],
      [{ name: 'ssh', op: 'reload' }, 'Dienst ssh: reload'],
      [{ NAME: 'php8.2-fpm', Op: 'start' }, 'Dienst php8.2-fpm: start'],
      [{ name: 'cron', op: 'stop', extra: true }, 'Dienst cron: stop'],
    ];
    for (const [body, text] of accepted) {
      it(`runs the service action ${JSON.stringify(body)} and logs it`, async () => {
        const res = await suite.api.post('/api/services/action', body);
        assert.equal(res.status, 200, res.text);
        assert.equal(res.text, '{"ok":true}\n');
        const entry = readStore(suite.panel).activity[0];
        assert.equal(entry.text, text);
        assert.equal(entry.user, USER);
      });
    }

    const refused = [
      [{ name: 'ssh', op: 'stop' }, 'SSH wird aus Sicherheitsgründen nicht über das Panel gestoppt'],
      [{ name: 'nginx.service', op: 'restart' }, 'Dienst ist nicht freigegeben'],
      [{ name: 'apache2', op: 'restart' }, 'Dienst ist nicht freigegeben'],
      [{ name: '../../etc/passwd', op: 'restart' }, 'Dienst ist nicht freigegeben'],
      [{ name: 'nginx; reboot', op: 'restart' }, 'Dienst ist nicht freigegeben'],
      [{ name: 'nginx', op: 'Restart' }, 'unbekannte Aktion'],
      [{ name: 'nginx', op: 'enable' }, 'unbekannte Aktion'],
      [{}, 'Dienst ist nicht freigegeben'],
      [{ name: 5, op: 'restart' }, 'ungültige Anfrage'],
      ['[]', 'ungültige Anfrage'],
      ['', 'ungültige Anfrage'],
      ['{"name": "nginx", ', 'ungültige Anfrage'],
    ];
    for (const [body, error] of refused) {
      it(`refuses the service action ${JSON.stringify(body)} with 400 and logs nothing`, async () => {
        const before = activityTexts(suite.panel);
        const res = await suite.api.post('/api/services/action', body === '' ? undefined : body);
        assert.equal(res.status, 400);
        assert.deepEqual(res.json, { error });
        assert.deepEqual(activityTexts(suite.panel), before);
      });
    }

    it('forwards a job record with its log, and 404 for an unknown job', async () => {
      const started = await suite.api.post('/api/updates/apt-upgrade');
      assert.equal(started.status, 202, started.text);
      assert.deepEqual(Object.keys(started.json), ['job']);
      const id = started.json.job;
      let job;
      await waitFor(async () => { job = await suite.api.get(`/api/jobs/${id}`); return job.json.status !== 'running'; },
        { timeoutMs: 10000, intervalMs: 100, what: 'job end' });
      assert.equal(job.status, 200);
      assert.deepEqual(Object.keys(job.json), ['id', 'type', 'title', 'status', 'started', 'ended', 'result', 'log']);
      assert.equal(job.json.id, id);
      assert.equal(job.json.type, 'apt.upgrade');
      assert.equal(job.json.title, 'Systempakete aktualisieren');
      assert.equal(job.json.status, 'done');
      assert.match(job.json.log, /^\$ apt-get update\n\$ apt-get -y .* upgrade\n/);

      await waitFor(() => activityTexts(suite.panel)[0] === 'Systempakete aktualisiert',
        { timeoutMs: 10000, what: 'upgrade entry' });
      assert.equal(readStore(suite.panel).activity[0].user, USER);
      assert.deepEqual(JSON.parse(readStore(suite.panel).settings.apt_result), job.json.result);

      for (const unknown of ['nope', '1-999999', '%2F..%2F']) {
        const res = await suite.api.get(`/api/jobs/${unknown}`);
        assert.equal(res.status, 404, unknown);
        assert.deepEqual(res.json, { error: 'Job nicht gefunden (Agent neu gestartet?)' });
      }
    });

    it('stops watching a job whose agent restarted, logging the failed poll', async () => {
      const store = readStore(suite.panel);
      const before = activityTexts(suite.panel);
      const res = await suite.api.post('/api/updates/apt-check');
      assert.equal(res.status, 202, res.text);
      await restartAgent(suite.panel);
      // Normally the poll meets the new agent; on a slow machine it may still find none. Either
      // way it is one failed poll, logged once, and the watch ends.
      const lines = [`Job ${res.json.job}: Job nicht gefunden (Agent neu gestartet?)\n`, `Job ${res.json.job}: ${AGENT_UNREACHABLE}\n`];
      const count = () => lines.reduce((n, line) => n + suite.panel.log.split(line).length - 1, 0);
      await waitFor(() => count() > 0, { timeoutMs: 10000, what: 'failed poll line' });
      await sleep(2000);
      assert.equal(count(), 1, suite.panel.log);
      assert.equal(suite.panel.log.split(`Job ${res.json.job}:`).length, 2, 'no further polls logged');
      assert.deepEqual(activityTexts(suite.panel), before);
      assert.equal(readStore(suite.panel).settings.apt_result, store.settings.apt_result);
    });

    it('reports a stopped agent: 502 for services and packages, 404 for jobs', async () => {
      await stopAgent(suite.panel);
      try {
        for (const [method, path, status] of [
          ['GET', '/api/services', 502],
          ['POST', '/api/updates/apt-check', 502],
          ['POST', '/api/updates/apt-upgrade', 502],
          ['GET', '/api/jobs/x', 404],
        ]) {
          const res = await suite.api.request(method, path);
          assert.equal(res.status, status, `${method} ${path}`);
          assert.deepEqual(res.json, { error: AGENT_UNREACHABLE });
        }
        const action = await suite.api.post('/api/services/action', { name: 'nginx', op: 'restart' });
        assert.equal(action.status, 400);
        assert.deepEqual(action.json, { error: AGENT_UNREACHABLE });
      } finally {
        await restartAgent(suite.panel);
      }
    });
  });
}
