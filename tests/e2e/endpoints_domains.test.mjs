// The domain endpoints against the real serve and a test-mode agent, over HTTP/1.1 and HTTP/2.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPanel, PROTOCOLS, USER, waitFor } from './lib/panel.mjs';
import { recordAgentCalls } from './lib/agent_calls.mjs';
import {
  ZERO_TIME, AGENT_UNREACHABLE, loggedIn, readStore, activityTexts, restartAgent,
  stopAgent,
} from './lib/endpoints.mjs';

const INVALID_NAME = 'Bitte einen gültigen Domainnamen eingeben, z. B. example.com';

for (const protocol of PROTOCOLS) {
  describe(`domain endpoints over ${protocol}`, () => {
    let panel;
    let api;
    let calls;

    before(async () => {
      panel = await startPanel();
      calls = await recordAgentCalls(panel);
      api = await loggedIn(panel, protocol);
    });
    after(async () => {
        await panel?.stop();
    });

    // Runs `fn` and asserts that serve did not ask the agent for `action` meanwhile. Other
    // calls, such as a job watcher's polls, may come and go. serve asks before it answers, so
    // a call would be on the list by the time the answer is in.
    async function without(action, fn) {
      const before = calls.list.length;
      const res = await fn();
      assert.deepEqual(calls.list.slice(before).filter((c) => c.action === action), [], `${action} was called`);
      return res;
    }

    it('lists no domains as an empty array', async () => {
      const res = await api.get('/api/domains');
      assert.equal(res.status, 200);
      assert.equal(res.alpn, protocol);
      assert.equal(res.text, '{"domains":[]}\n');
      assert.match(res.headers['content-type'], /^application\/json; charset=utf-8$/);
    });

    it('creates a domain with a trimmed, lower-cased name and no certificate', async () => {
      const agentLogBefore = panel.agent.log.length;
      const res = await api.post('/api/domains', { domain: '  Shop.Example.ORG\t', php: '8.2', www: true, ssl: true });
      assert.equal(res.status, 201, res.text);
      assert.equal(res.text, '{"ok":true}\n');

      const d = readStore(panel).domains.find((x) => x.name === 'shop.example.org');
      assert.ok(d, 'record stored under the normalised name');
      assert.deepEqual(Object.keys(d), ['name', 'php', 'www', 'ssl', 'ssl_date', 'sys_user', 'created']);
      assert.equal(d.php, '8.2');
      assert.equal(d.www, true);
      assert.equal(d.ssl, false);
      assert.equal(d.ssl_date, ZERO_TIME);
      assert.equal(d.sys_user, 'w_shop_example_org');
      assert.ok(Math.abs(Date.parse(d.created) - Date.now()) < 60000, d.created);
      // The agent worked on the normalised name.
      const agentLog = panel.agent.log.slice(agentLogBefore);
      assert.match(agentLog, /zorna-shop\.example\.org\.conf/);
      assert.doesNotMatch(agentLog, /Shop\.Example/);

      const entry = readStore(panel).activity[0];
      assert.equal(entry.text, 'Domain shop.example.org angelegt');
      assert.equal(entry.user, USER);
    });

    it('refuses a name that is already stored without asking the agent', async () => {
      // No-break and ideographic spaces count as white space too.
      for (const domain of ['SHOP.example.org ', '\u00a0shop.example.org\u3000\n']) {
        const res = await without('domain.apply', () => api.post('/api/domains', { domain, php: '8.3' }));
        assert.equal(res.status, 400, JSON.stringify(domain));
        assert.deepEqual(res.json, { error: 'Domain ist bereits angelegt' });
      }
      assert.equal(readStore(panel).domains.filter((x) => x.name === 'shop.example.org').length, 1);
    });

    const badNames = [
      ['a blank inside', 'my shop.de'],
      ['Unicode that IDNA refuses', '☃.net'],
      ['hyphens at 3 and 4 beside a Unicode label', 'ab--cd.bücher.de'],
      ['an A-label that is no Punycode', 'xn--zz.de'],
      ['300 bytes', `${'a'.repeat(296)}.de`],
      ['empty', ''],
      ['blanks only', '   '],
      ['no dot', 'localhost'],
      ['empty label', 'shop..de'],
      ['final dot', 'shop.de.'],
      ['slash', 'a/b.de'],
      ['line feed inside', 'shop.de\nevil.de'],
    ];
    for (const [what, name] of badNames) {
      it(`refuses an invalid name (${what}) without asking the agent`, async () => {
        const res = await without('domain.apply', () => api.post('/api/domains', { domain: name, php: '8.2' }));
        assert.equal(res.status, 400);
        assert.deepEqual(res.json, { error: INVALID_NAME });
      });
    }

    it('stores a name typed in Unicode in its ASCII form and shows the Unicode form beside it', async () => {
      const ascii = 'xn--bcher-kva.example';
      const sent = calls.list.length;
      const res = await api.post('/api/domains', { domain: ' Bücher.Example\u00a0', php: '8.2', www: true });
      assert.equal(res.status, 201, res.text);
      assert.deepEqual(calls.list.slice(sent).filter((c) => c.action === 'domain.apply').map((c) => c.params.domain), [ascii]);
      const stored = readStore(panel).domains.find((d) => d.name === ascii);
      assert.ok(stored, 'record stored under the ASCII form');
      assert.equal(stored.sys_user, 'w_xn__bcher_kva_example');
      assert.equal(activityTexts(panel)[0], `Domain ${ascii} angelegt`);

      // The same name in either form is a duplicate.
      for (const domain of ['BÜCHER.example', ascii]) {
        const dup = await without('domain.apply', () => api.post('/api/domains', { domain, php: '8.2' }));
        assert.deepEqual([dup.status, dup.json], [400, { error: 'Domain ist bereits angelegt' }], domain);
      }

      const plainKeys = ['name', 'php', 'www', 'ssl', 'ssl_date', 'sys_user', 'created'];
      const list = await api.get('/api/domains');
      for (const entry of list.json.domains) {
        if (entry.name === ascii) {
          assert.deepEqual(Object.keys(entry), ['name', 'display', ...plainKeys.slice(1)]);
          assert.equal(entry.display, 'bücher.example');
        } else {
          assert.deepEqual(Object.keys(entry), plainKeys, entry.name);
        }
      }
      const page = await api.get(`/api/domains/${ascii}`);
      assert.equal(page.status, 200, page.text);
      assert.deepEqual(Object.keys(page.json).slice(0, 2), ['name', 'display']);
      assert.equal(page.json.display, 'bücher.example');
      const plain = await api.get('/api/domains/shop.example.org');
      assert.equal(plain.status, 200, plain.text);
      assert.equal('display' in plain.json, false);
      // The stored record knows nothing of the Unicode form.
      assert.deepEqual(Object.keys(readStore(panel).domains.find((d) => d.name === ascii)), plainKeys);
      assert.equal((await api.delete(`/api/domains/${ascii}`)).status, 200);
    });

    const badBodies = [
      ['no body', undefined],
      ['not JSON', 'domain=x.de'],
      ['a list', '[]'],
      ['null', 'null'],
      ['a number for the name', { domain: 42, php: '8.2' }],
      ['a text for www', { domain: 'typed.de', php: '8.2', www: 'yes' }],
      ['a number for php', { domain: 'typed.de', php: 8.2 }],
      ['cut off', '{"domain": "typed.de"'],
    ];
    for (const [what, body] of badBodies) {
      it(`answers a creation body with ${what} with 400`, async () => {
        const res = await without('domain.apply', () => api.post('/api/domains', body));
        assert.equal(res.status, 400);
        assert.deepEqual(res.json, { error: 'ungültige Anfrage' });
      });
    }

    it('passes the agent refusal of a PHP version on as 400 and stores nothing', async () => {
      const res = await api.post('/api/domains', { domain: 'oldphp.de', php: '7.4' });
      assert.equal(res.status, 400);
      assert.deepEqual(res.json, { error: 'PHP-Version 7.4 ist nicht installiert' });
      assert.equal(readStore(panel).domains.some((x) => x.name === 'oldphp.de'), false);
    });

    it('keeps the domains in byte order of their names whatever the order of creation', async () => {
      // 'a-b.de' and 'a.bc.de': a hyphen sorts before a dot (two names that differ only there would share a system user).
      const names = ['zz.de', 'a-b.de', 'a.de', 'b.de', 'a0.de', 'xn--bcher-kva.de', 'a.bc.de', 'ab.de'];
      const shuffled = [...names].sort(() => Math.random() - 0.5);
      for (const name of shuffled) {
        const res = await api.post('/api/domains', { domain: name, php: '8.3' });
        assert.equal(res.status, 201, `${name}: ${res.text}`);
      }
      const res = await api.get('/api/domains');
      assert.equal(res.status, 200);
      assert.deepEqual(Object.keys(res.json), ['domains']);
      const listed = res.json.domains.map((d) => d.name);
      const expected = [...names, 'shop.example.org'].sort((x, y) => Buffer.compare(Buffer.from(x), Buffer.from(y)));
      assert.deepEqual(listed, expected);
      assert.deepEqual(readStore(panel).domains.map((d) => d.name), expected);
    });

    it('offers the installed PHP versions', async () => {
      const res = await api.get('/api/php');
      assert.equal(res.status, 200);
      assert.deepEqual(res.json, ['8.2', '8.3']);
    });

    it('switches the PHP version and logs it', async () => {
      const res = await api.post('/api/domains/shop.example.org/php', { PHP: '8.3' });
      assert.equal(res.status, 200, res.text);
      assert.deepEqual(res.json, { ok: true });
      const d = readStore(panel).domains.find((x) => x.name === 'shop.example.org');
      assert.equal(d.php, '8.3');
      assert.equal(d.www, true);
      assert.equal(d.ssl, false);
      assert.equal(activityTexts(panel)[0], 'PHP für shop.example.org auf 8.3 umgestellt');
    });

    it('leaves the record and the log alone when the agent refuses the version', async () => {
      const activity = activityTexts(panel);
      const res = await api.post('/api/domains/shop.example.org/php', { php: '8.10' });
      assert.equal(res.status, 400);
      assert.deepEqual(res.json, { error: 'PHP-Version 8.10 ist nicht installiert' });
      assert.equal(readStore(panel).domains.find((x) => x.name === 'shop.example.org').php, '8.3');
      assert.deepEqual(activityTexts(panel), activity);
    });

    const unknownPaths = [
      ['other letter case', 'Shop.Example.org'],
      ['a percent-encoded slash', 'shop.example.org%2Fx'],
      ['an encoded blank', '%20shop.example.org'],
      ['a 300-byte name', `${'a'.repeat(296)}.de`],
    ];
    for (const [what, name] of unknownPaths) {
      it(`answers 404 for a path name with ${what} without asking the agent`, async () => {
        for (const [method, path, body, action] of [
          ['DELETE', `/api/domains/${name}`, undefined, 'domain.delete'],
          ['POST', `/api/domains/${name}/php`, { php: '8.2' }, 'domain.apply'],
          ['POST', `/api/domains/${name}/ssl`, { email: 'a@example.org' }, 'ssl.issue'],
        ]) {
          const res = await without(action, () => api.request(method, path, { body }));
          assert.equal(res.status, 404, `${method} ${path}`);
          assert.deepEqual(res.json, { error: 'Domain nicht gefunden' });
        }
      });
    }

    it('answers unreadable PHP-switch and certificate bodies with 400', async () => {
      for (const [path, action] of [['/api/domains/shop.example.org/php', 'domain.apply'], ['/api/domains/shop.example.org/ssl', 'ssl.issue']]) {
        for (const body of [undefined, '{"php": 8.2, "email": 1}', 'x']) {
          const res = await without(action, () => api.post(path, body));
          assert.equal(res.status, 400, `${path} ${body}`);
          assert.deepEqual(res.json, { error: 'ungültige Anfrage' });
        }
      }
    });

    it('passes an empty address to the agent and its refusal back, keeping acme_email', async () => {
      const res = await api.post('/api/domains/shop.example.org/ssl', {});
      assert.equal(res.status, 400);
      assert.deepEqual(res.json, { error: 'ungültige E-Mail-Adresse' });
      assert.equal(readStore(panel).settings.acme_email, undefined);
    });

    it('issues a certificate through a job and records it when the job is done', async () => {
      const res = await api.post('/api/domains/shop.example.org/ssl', { email: 'Admin@Example.org' });
      assert.equal(res.status, 202, res.text);
      assert.deepEqual(Object.keys(res.json), ['job']);
      assert.match(res.json.job, /^\d+-\d+$/);
      assert.equal(readStore(panel).settings.acme_email, 'Admin@Example.org');

      const job = await api.get(`/api/jobs/${res.json.job}`);
      assert.equal(job.status, 200);
      assert.equal(job.json.type, 'ssl.issue');
      assert.equal(job.json.title, 'SSL-Zertifikat für shop.example.org');

      const requested = Date.now();
      await waitFor(() => activityTexts(panel)[0] === 'SSL-Zertifikat für shop.example.org ausgestellt',
        { timeoutMs: 10000, what: 'certificate entry' });
      // The watcher's first poll waits its 1.5 seconds.
      assert.ok(Date.now() - requested >= 1000);
      const store = readStore(panel);
      assert.equal(store.activity[0].user, USER);
      const d = store.domains.find((x) => x.name === 'shop.example.org');
      assert.equal(d.ssl, true);
      assert.notEqual(d.ssl_date, ZERO_TIME);
      assert.ok(Math.abs(Date.parse(d.ssl_date) - Date.now()) < 60000);
    });

    it('sends the stored certificate flag along with a PHP switch and keeps it', async () => {
      const before = readStore(panel).domains.find((x) => x.name === 'shop.example.org');
      const res = await api.post('/api/domains/shop.example.org/php', { php: '8.2' });
      assert.equal(res.status, 200, res.text);
      const after = readStore(panel).domains.find((x) => x.name === 'shop.example.org');
      assert.equal(after.php, '8.2');
      assert.equal(after.ssl, true);
      assert.equal(after.ssl_date, before.ssl_date);
    });

    it('counts domains with a certificate on the dashboard', async () => {
      const res = await api.get('/api/dashboard');
      assert.equal(res.status, 200);
      const total = readStore(panel).domains.length;
      assert.deepEqual(res.json.domains, { ssl: 1, total });
    });

    it('records a finished certificate of a domain deleted meanwhile only in the log', async () => {
      const res = await api.post('/api/domains/zz.de/ssl', { email: 'ops@example.org' });
      assert.equal(res.status, 202, res.text);
      const del = await api.delete('/api/domains/zz.de');
      assert.equal(del.status, 200, del.text);
      await waitFor(() => activityTexts(panel)[0] === 'SSL-Zertifikat für zz.de ausgestellt',
        { timeoutMs: 10000, what: 'certificate entry' });
      assert.equal(readStore(panel).domains.some((x) => x.name === 'zz.de'), false);
      assert.equal(readStore(panel).settings.acme_email, 'ops@example.org');
    });

    it('deletes a domain, answering with the archive that the log names', async () => {
      const res = await api.delete('/api/domains/a.de');
      assert.equal(res.status, 200, res.text);
      assert.deepEqual(Object.keys(res.json), ['archive']);
      assert.match(res.json.archive, /\.deleted\/a\.de-/);
      assert.equal(activityTexts(panel)[0], `Domain a.de gelöscht (Dateien archiviert unter ${res.json.archive})`);
      const names = readStore(panel).domains.map((d) => d.name);
      assert.equal(names.includes('a.de'), false);
      assert.deepEqual(names, [...names].sort((x, y) => Buffer.compare(Buffer.from(x), Buffer.from(y))));
      const again = await api.delete('/api/domains/a.de');
      assert.equal(again.status, 404);
    });

    it('deletes a domain with databases, answering their dumps after the archive', async () => {
      // The test-mode agent has two sample databases of example.com.
      assert.equal((await api.post('/api/domains', { domain: 'example.com', php: '8.2' })).status, 201);
      const res = await api.delete('/api/domains/example.com');
      assert.equal(res.status, 200, res.text);
      assert.deepEqual(Object.keys(res.json), ['archive', 'databases']);
      assert.match(res.json.archive, /\.deleted\/example\.com-/);
      assert.equal(res.json.databases.length, 2);
      assert.match(res.json.databases[0], /\.deleted\/example_com_shop-\d{8}-\d{6}\.sql$/);
      assert.match(res.json.databases[1], /\.deleted\/example_com_wp-\d{8}-\d{6}\.sql$/);
      assert.equal(activityTexts(panel)[0], `Domain example.com gelöscht (Dateien archiviert unter ${res.json.archive}; `
        + `Datenbanken gesichert unter ${res.json.databases[0]}, ${res.json.databases[1]})`);
      assert.equal(readStore(panel).domains.some((d) => d.name === 'example.com'), false);
    });

    it('lets simultaneous creations of one new name store a single record', async () => {
      const answers = await Promise.all(Array.from({ length: 6 }, () =>
        api.post('/api/domains', { domain: 'race.de', php: '8.2' })));
      const statuses = answers.map((a) => a.status).sort();
      assert.equal(statuses.filter((s) => s === 201).length, 1, JSON.stringify(answers.map((a) => a.text)));
      for (const a of answers.filter((x) => x.status !== 201))
        assert.deepEqual(a.json, { error: 'Domain ist bereits angelegt' });
      assert.equal(readStore(panel).domains.filter((x) => x.name === 'race.de').length, 1);
      assert.equal(activityTexts(panel).filter((t) => t === 'Domain race.de angelegt').length, 1);
    });

    it('refuses a name whose system user belongs to another domain without asking the agent', async () => {
      assert.equal((await api.post('/api/domains', { domain: 'my.site-x.de', php: '8.2' })).status, 201);
      for (const domain of ['my-site.x.de', 'MY-SITE-X.de', 'my.site.x.de']) {
        const res = await without('domain.apply', () => api.post('/api/domains', { domain, php: '8.2' }));
        assert.equal(res.status, 400, domain);
        assert.deepEqual(res.json, { error: 'Systembenutzer w_my_site_x_de gehört bereits zur Domain my.site-x.de' });
      }
      assert.deepEqual(readStore(panel).domains.filter((d) => d.sys_user === 'w_my_site_x_de').map((d) => d.name), ['my.site-x.de']);
    });

    it('checks the system user again once the agent is done', async () => {
      // Both creations pass the first check: the agent's answers wait until both have asked.
      calls.hold((c) => c.action === 'domain.apply');
      const pending = ['one.two-x.de', 'one-two.x.de'].map((domain) => api.post('/api/domains', { domain, php: '8.2' }));
      await waitFor(() => calls.list.filter((c) => c.action === 'domain.apply' && c.params.domain.startsWith('one')).length === 2,
        { what: 'both creations at the agent' });
      calls.release();
      const answers = await Promise.all(pending);
      const created = answers.findIndex((a) => a.status === 201);
      assert.notEqual(created, -1, JSON.stringify(answers.map((a) => a.text)));
      const winner = ['one.two-x.de', 'one-two.x.de'][created];
      const other = answers[1 - created];
      assert.equal(other.status, 400);
      assert.deepEqual(other.json, { error: `Systembenutzer w_one_two_x_de gehört bereits zur Domain ${winner}` });
      assert.deepEqual(readStore(panel).domains.filter((d) => d.sys_user === 'w_one_two_x_de').map((d) => d.name), [winner]);
      assert.equal(activityTexts(panel).filter((t) => t.startsWith('Domain one')).length, 1);
    });

    it('reports an unreachable agent: 400 for domain changes, 502 for the PHP list', async () => {
      await calls.remove();
      await stopAgent(panel);
      try {
        const store = JSON.stringify(readStore(panel).domains);
        for (const [method, path, body] of [
          ['POST', '/api/domains', { domain: 'offline.de', php: '8.2' }],
          ['DELETE', '/api/domains/b.de', undefined],
          ['POST', '/api/domains/b.de/php', { php: '8.3' }],
          ['POST', '/api/domains/b.de/ssl', { email: 'a@example.org' }],
        ]) {
          const res = await api.request(method, path, { body });
          assert.equal(res.status, 400, `${method} ${path}`);
          assert.deepEqual(res.json, { error: AGENT_UNREACHABLE });
        }
        assert.equal(JSON.stringify(readStore(panel).domains), store);
        const php = await api.get('/api/php');
        assert.equal(php.status, 502);
        assert.deepEqual(php.json, { error: AGENT_UNREACHABLE });
      } finally {
        await restartAgent(panel);
      }
    });
  });
}
