// The endpoints against a scripted agent on the socket: what the panel sends for each action,
// and how it records jobs that fail, which the test-mode agent never produces.
import { describe, it, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { PROTOCOLS, USER, waitFor } from './lib/panel.mjs';
import { ok, panelWithScriptedAgent } from './lib/scripted_agent.mjs';
import { loggedIn, readStore, activityTexts, ZERO_TIME } from './lib/endpoints.mjs';

const job = (id, status, extra = {}) => ({
  id, type: 'x', title: 't', status, started: '2026-12-20T05:00:00Z', ended: ZERO_TIME, ...extra,
});

const REPORT = { packages: [{ name: 'libc6', from: '2.36-9', to: '2.36-9+deb12u9', security: true }],
  reboot_required: true, checked: '2026-12-20T05:00:01.5+01:00' };

for (const protocol of PROTOCOLS) {
  describe(`endpoints with a scripted agent over ${protocol}`, () => {
    let panel;
    let agent;
    let api;
    const jobs = new Map(); // id -> record answered by job.get

    before(async () => {
      let counter = 0;
      const newJob = (status, extra) => {
        const id = `100-${++counter}`;
        jobs.set(id, job(id, status, extra));
        return ok({ job: id });
      };
      ({ panel, agent } = await panelWithScriptedAgent({
        'domain.apply': (p) => (p.php === '9.9' ? { ok: false, error: 'PHP-Version 9.9 ist nicht installiert' } : ok({ user: `w_${p.domain}` })),
        'domain.delete': () => ok({ archive: '/srv/www/.deleted/x', extra: 'kept' }),
        'ssl.issue': (p) => newJob('failed', { error: `certbot: ${p.email} abgelehnt` }),
        'apt.check': () => newJob('done', { result: REPORT }),
        'apt.upgrade': () => newJob('failed', { error: 'apt-get: kaputt' }),
        'job.get': (p) => (jobs.has(p.id) ? ok(jobs.get(p.id)) : { ok: false, error: 'Job nicht gefunden (Agent neu gestartet?)' }),
        'service.action': () => ok(),
        'services.list': () => ok(null),
        'php.versions': () => ok(null),
      }));
      api = await loggedIn(panel, protocol);
    });
    after(async () => {
      await panel?.stop();
      await agent?.close();
    });
    beforeEach(() => { agent.requests.length = 0; });

    it('creates with the normalised name, ssl false, and the php and www as sent', async () => {
      const res = await api.post('/api/domains', { Domain: ' Mixed.Example.ORG ', php: '8.2', www: true, ssl: true, junk: 1 });
      assert.equal(res.status, 201, res.text);
      assert.deepEqual(agent.requests, [{ action: 'domain.apply', params: { domain: 'mixed.example.org', php: '8.2', www: true, ssl: false } }]);
      const d = readStore(panel).domains.find((x) => x.name === 'mixed.example.org');
      assert.equal(d.sys_user, 'w_mixed.example.org');
    });

    it('records a failed certificate job in the log only, keeping acme_email', async () => {
      const res = await api.post('/api/domains/mixed.example.org/ssl', { email: 'root@example.org', extra: 'x' });
      assert.equal(res.status, 202, res.text);
      assert.deepEqual(agent.of('ssl.issue')[0].params,
        { domain: 'mixed.example.org', php: '8.2', www: true, email: 'root@example.org' });
      await waitFor(() => activityTexts(panel)[0]?.startsWith('SSL für'), { timeoutMs: 10000, what: 'failure entry' });
      const store = readStore(panel);
      assert.equal(store.activity[0].text, 'SSL für mixed.example.org fehlgeschlagen: certbot: root@example.org abgelehnt');
      assert.equal(store.activity[0].user, USER);
      assert.equal(store.domains.find((x) => x.name === 'mixed.example.org').ssl, false);
      assert.equal(store.settings.acme_email, 'root@example.org');
      assert.deepEqual(agent.of('job.get').map((r) => r.params), [{ id: res.json.job }]);
    });

    it('switches PHP with the stored www and ssl, and forwards a refusal', async () => {
      let res = await api.post('/api/domains/mixed.example.org/php', { php: '8.3' });
      assert.equal(res.status, 200, res.text);
      assert.deepEqual(agent.requests, [{ action: 'domain.apply', params: { domain: 'mixed.example.org', php: '8.3', www: true, ssl: false } }]);
      res = await api.post('/api/domains/mixed.example.org/php', { php: '9.9' });
      assert.equal(res.status, 400);
      assert.deepEqual(res.json, { error: 'PHP-Version 9.9 ist nicht installiert' });
      assert.equal(readStore(panel).domains.find((x) => x.name === 'mixed.example.org').php, '8.3');
    });

    it('sends the service action with the keys Name and Op, unchecked', async () => {
      const res = await api.post('/api/services/action', { NAME: 'Anything Goes', op: 'x' });
      assert.equal(res.status, 200, res.text);
      assert.deepEqual(agent.requests, [{ action: 'service.action', params: { Name: 'Anything Goes', Op: 'x' } }]);
      assert.equal(activityTexts(panel)[0], 'Dienst Anything Goes: x');
    });

    it('passes null from the agent on for services and PHP versions', async () => {
      for (const path of ['/api/services', '/api/php']) {
        const res = await api.get(path);
        assert.equal(res.status, 200);
        assert.equal(res.text, 'null\n');
      }
      assert.equal((await api.get('/api/dashboard')).json.services, null);
    });

    it('stores the report of a done check unchanged and keeps it when an upgrade fails', async () => {
      let res = await api.post('/api/updates/apt-check');
      assert.equal(res.status, 202, res.text);
      assert.equal(agent.of('apt.check')[0].params, undefined);
      await waitFor(() => activityTexts(panel)[0] === 'Paketquellen geprüft', { timeoutMs: 10000, what: 'check entry' });
      const stored = readStore(panel).settings.apt_result;
      assert.deepEqual(JSON.parse(stored), REPORT);
      // The dashboard decodes the report and writes its time again, in the panel's offset.
      const shown = (await api.get('/api/dashboard')).json.apt;
      assert.equal(Date.parse(shown.checked), Date.parse(REPORT.checked));
      assert.deepEqual({ ...shown, checked: REPORT.checked }, REPORT);

      res = await api.post('/api/updates/apt-upgrade');
      assert.equal(res.status, 202, res.text);
      await waitFor(() => activityTexts(panel)[0].startsWith('Systemupdate'), { timeoutMs: 10000, what: 'upgrade entry' });
      assert.equal(activityTexts(panel)[0], 'Systemupdate fehlgeschlagen: apt-get: kaputt');
      assert.equal(readStore(panel).settings.apt_result, stored);
    });

    it('deletes with the stored name and version and answers with the whole result', async () => {
      const res = await api.delete('/api/domains/mixed.example.org');
      assert.equal(res.status, 200, res.text);
      assert.deepEqual(agent.requests, [{ action: 'domain.delete', params: { domain: 'mixed.example.org', php: '8.3' } }]);
      assert.deepEqual(res.json, { archive: '/srv/www/.deleted/x', extra: 'kept' });
      assert.equal(activityTexts(panel)[0], 'Domain mixed.example.org gelöscht (Dateien archiviert unter /srv/www/.deleted/x)');
    });
  });
}
