// GET /api/dashboard against the real serve and a test-mode agent, over HTTP/1.1 and HTTP/2.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { PROTOCOLS, USER, waitFor } from './lib/panel.mjs';
import {
  ZERO_TIME, AGENT_UNREACHABLE, loggedIn, loggedInSuite, readStore, restartAgent, restartServe,
  stopAgent,
} from './lib/endpoints.mjs';

const TEST_MODE_SERVICES = ['nginx', 'mariadb', 'postfix', 'dovecot', 'fail2ban', 'ssh', 'cron',
  'php8.2-fpm', 'php8.3-fpm'];
const SYS_KEYS = ['hostname', 'os', 'kernel', 'uptime_sec', 'cpus', 'cpu_pct', 'load', 'mem_total',
  'mem_used', 'swap_total', 'swap_used', 'disk_total', 'disk_used'];

function checkSys(sys) {
  assert.deepEqual(Object.keys(sys), SYS_KEYS);
  assert.ok(sys.hostname.length > 0);
  assert.ok(sys.kernel.length > 0);
  assert.ok(sys.cpus > 0);
  assert.ok(sys.cpu_pct >= 0 && sys.cpu_pct <= 100);
  assert.match(sys.load, /^\S+ \S+ \S+$/);
  assert.ok(sys.mem_total > 0 && sys.mem_used <= sys.mem_total);
  assert.ok(sys.swap_used <= sys.swap_total);
  assert.ok(sys.disk_total > 0 && sys.disk_used <= sys.disk_total);
  assert.ok(sys.uptime_sec > 0);
}

for (const protocol of PROTOCOLS) {
  describe(`dashboard over ${protocol}`, () => {
    const suite = loggedInSuite(protocol);

    it('answers with every figure and no package report before any check', async () => {
      const started = Date.now();
      const res = await suite.api.get('/api/dashboard');
      assert.ok(Date.now() - started >= 250, 'the CPU sample takes 250 ms');
      assert.equal(res.status, 200);
      assert.equal(res.alpn, protocol);
      assert.equal(res.headers['cache-control'], 'no-store');
      const d = res.json;
      assert.deepEqual(Object.keys(d).sort(), ['activity', 'domains', 'level', 'services', 'sys', 'version']);
      checkSys(d.sys);
      assert.deepEqual(d.services.map((s) => s.name), TEST_MODE_SERVICES);
      for (const s of d.services) assert.deepEqual(s, { name: s.name, active: 'active', enabled: 'enabled' });
      assert.deepEqual(d.domains, { ssl: 0, total: 0 });
      assert.equal(typeof d.version, 'string');
      assert.equal(d.version, '0.1.0');
      // The level travels as text, never as a number.
      assert.match(res.text, /"level":"0"/);
      const info = await suite.api.get('/api/info');
      assert.equal(d.version, info.json.version);
      assert.equal(d.level, info.json.level);
    });

    it('shows the newest 8 of 12 activity entries, newest first', async () => {
      const ops = ['start', 'stop', 'restart', 'reload'];
      const names = ['nginx', 'cron', 'postfix'];
      const written = [];
      for (let i = 0; i < 12; i++) {
        const body = { name: names[i % 3], op: ops[Math.floor(i / 3)] };
        const res = await suite.api.post('/api/services/action', body);
        assert.equal(res.status, 200, res.text);
        written.unshift(`Dienst ${body.name}: ${body.op}`);
      }
      const d = (await suite.api.get('/api/dashboard')).json;
      assert.equal(d.activity.length, 8);
      assert.deepEqual(d.activity.map((a) => a.text), written.slice(0, 8));
      for (const a of d.activity) {
        assert.deepEqual(Object.keys(a), ['time', 'user', 'text']);
        assert.equal(a.user, USER);
      }
      assert.deepEqual(d.activity, readStore(suite.panel).activity.slice(0, 8));
    });

    it('counts stored domains and those with a certificate', async () => {
      for (const name of ['eins.de', 'zwei.de', 'drei.de']) {
        const res = await suite.api.post('/api/domains', { domain: name, php: '8.2' });
        assert.equal(res.status, 201, res.text);
      }
      const ssl = await suite.api.post('/api/domains/zwei.de/ssl', { email: 'ops@example.org' });
      assert.equal(ssl.status, 202, ssl.text);
      await waitFor(async () => (await suite.api.get('/api/dashboard')).json.domains.ssl === 1,
        { timeoutMs: 10000, intervalMs: 200, what: 'certificate counted' });
      assert.deepEqual((await suite.api.get('/api/dashboard')).json.domains, { ssl: 1, total: 3 });
    });

    it('shows the report of a package check that ended done, as GET /api/updates does', async () => {
      const res = await suite.api.post('/api/updates/apt-check');
      assert.equal(res.status, 202, res.text);
      let d;
      await waitFor(async () => { d = (await suite.api.get('/api/dashboard')).json; return d.apt !== undefined; },
        { timeoutMs: 10000, intervalMs: 200, what: 'package report' });
      assert.deepEqual(Object.keys(d.apt), ['packages', 'reboot_required', 'checked']);
      assert.deepEqual(d.apt.packages, [
        { name: 'openssl', from: '3.0.15-1', to: '3.0.16-1', security: true },
        { name: 'nginx', from: '1.22.1-9', to: '1.22.1-9+deb12u1', security: false },
      ]);
      assert.equal(d.apt.reboot_required, false);
      assert.notEqual(d.apt.checked, ZERO_TIME);
      assert.equal(d.activity[0].text, 'Paketquellen geprüft');

      const job = await suite.api.get(`/api/jobs/${res.json.job}`);
      assert.deepEqual(JSON.parse(readStore(suite.panel).settings.apt_result), job.json.result);

      const updates = await suite.api.get('/api/updates');
      assert.equal(updates.status, 200);
      assert.deepEqual(updates.json.apt, d.apt);
    });

    it('still answers 200 with an agent error when the agent is stopped', async () => {
      await stopAgent(suite.panel);
      try {
        const res = await suite.api.get('/api/dashboard');
        assert.equal(res.status, 200);
        const d = res.json;
        assert.equal(d.agent_error, AGENT_UNREACHABLE);
        assert.equal(d.services, null);
        assert.match(res.text, /"services":null/);
        checkSys(d.sys);
        assert.deepEqual(d.domains, { ssl: 1, total: 3 });
        assert.equal(d.activity.length, 8);
        assert.ok(d.apt);
      } finally {
        await restartAgent(suite.panel);
      }
      const again = await suite.api.get('/api/dashboard');
      assert.equal(again.json.agent_error, undefined);
      assert.equal(again.json.services.length, TEST_MODE_SERVICES.length);
    });

    const storedReports = [
      ['not JSON', '{garbage', { packages: [], reboot_required: false, checked: ZERO_TIME }],
      ['a JSON number', '42', { packages: [], reboot_required: false, checked: ZERO_TIME }],
      ['a wrong member type', '{"packages":"none","reboot_required":true,"checked":"2026-01-02T03:04:05Z"}',
        { packages: [], reboot_required: true, checked: '2026-01-02T03:04:05Z' }],
      ['a bad time', '{"packages":[{"name":"x","from":"1","to":"2","security":false}],"checked":"gestern"}',
        { packages: [{ name: 'x', from: '1', to: '2', security: false }], reboot_required: false, checked: ZERO_TIME }],
      ['a package with a wrong member type', '{"packages":[{"name":"x","to":2,"security":true},{"name":"y"},7]}',
        { packages: [{ name: 'x', from: '', to: '', security: true }, { name: 'y', from: '', to: '', security: false },
          { name: '', from: '', to: '', security: false }], reboot_required: false, checked: ZERO_TIME }],
    ];
    for (const [what, text, expected] of storedReports) {
      it(`sends what decodes of a stored package report that is ${what}`, async () => {
        await restartServe(suite.panel, (doc) => { doc.settings.apt_result = text; });
        suite.api = await loggedIn(suite.panel, protocol);
        const res = await suite.api.get('/api/dashboard');
        assert.equal(res.status, 200);
        assert.deepEqual(res.json.apt, expected);
        checkSys(res.json.sys);
      });
    }

    it('lets 20 simultaneous requests take their samples side by side', async () => {
      const one = Date.now();
      await suite.api.get('/api/dashboard');
      const single = Date.now() - one;
      const start = Date.now();
      const answers = await Promise.all(Array.from({ length: 20 }, () => suite.api.get('/api/dashboard')));
      const all = Date.now() - start;
      for (const a of answers) assert.equal(a.status, 200);
      // Serialised samples alone would need 20 × 250 ms.
      assert.ok(all < Math.max(3 * single, 1500), `20 requests took ${all} ms, one ${single} ms`);
    });
  });
}
