// The panel's routes, headers, embedded files and access check, over HTTP/1.1 and HTTP/2.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startPanel, PROTOCOLS, readStore, writeStore, addSession, sessionKey } from './lib/panel.mjs';

const SOURCE = process.env.ZORNA_SOURCE_DIR ?? '.';
const staticFile = (name) => readFileSync(join(SOURCE, 'static', name));

const SECURITY = {
  'x-content-type-options': 'nosniff',
  'x-frame-options': 'DENY',
  'referrer-policy': 'same-origin',
  'content-security-policy': "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'",
  'strict-transport-security': 'max-age=31536000',
};

function assertSecurityHeaders(res, what) {
  for (const [name, value] of Object.entries(SECURITY)) assert.equal(res.headers[name], value, `${what}: ${name}`);
}

let panel;
before(async () => { panel = await startPanel(); });
after(async () => { await panel?.stop(); });

for (const protocol of PROTOCOLS) {
  describe(protocol, () => {
    let anon;
    let user;
    before(async () => {
      anon = panel.client(protocol);
      user = panel.client(protocol);
      await user.login();
    });

    test('the protocol is the one asked for', async () => {
      const res = await anon.get('/api/health');
      assert.equal(res.alpn, protocol);
    });

    test('health and info without a session', async () => {
      const health = await anon.get('/api/health', { panelHeader: false });
      assert.equal(health.status, 200);
      assert.equal(health.text, '{"level":"0","ok":true,"version":"0.1.0"}\n');
      assert.equal(health.headers['content-type'], 'application/json; charset=utf-8');
      assert.equal(health.headers['cache-control'], 'no-store');
      assertSecurityHeaders(health, 'health');
      const info = await anon.get('/api/info', { panelHeader: false });
      assert.equal(info.status, 200);
      assert.deepEqual(info.json, { level: '0', name: 'Zorna', version: '0.1.0' });
      assert.equal(info.text, '{"level":"0","name":"Zorna","version":"0.1.0"}\n');
    });

    test('security headers on every kind of answer', async () => {
      const answers = {
        'page': await anon.get('/'),
        'redirect': await anon.get('/index.html'),
        'unclean path': await anon.get('/a//b'),
        '405': await anon.post('/api/nothing', {}),
        '401': await anon.get('/api/me'),
        '403': await anon.delete('/api/domains/x.de', { panelHeader: false }),
        '400': await anon.post('/api/login', 'not json'),
        'range 416': await anon.get('/app.js', { headers: { range: 'bytes=99999999-' } }),
      };
      for (const [what, res] of Object.entries(answers)) assertSecurityHeaders(res, what);
    });

    test('embedded files: content, types, caching', async () => {
      const cases = [
        { path: '/', file: 'index.html', type: 'text/html; charset=utf-8' },
        { path: '/domains', file: 'index.html', type: 'text/html; charset=utf-8' },
        { path: '/api/nothing', file: 'index.html', type: 'text/html; charset=utf-8' },
        { path: '/no/such/deep/path.js', file: 'index.html', type: 'text/html; charset=utf-8' },
        { path: '/app.js', file: 'app.js', type: 'text/javascript; charset=utf-8' },
        { path: '/app.css', file: 'app.css', type: 'text/css; charset=utf-8' },
        { path: '/favicon.svg', file: 'favicon.svg', type: 'image/svg+xml' },
        { path: '/app.js?v=3', file: 'app.js', type: 'text/javascript; charset=utf-8' },
      ];
      for (const c of cases) {
        const res = await anon.get(c.path, { panelHeader: false });
        assert.equal(res.status, 200, c.path);
        assert.equal(res.headers['content-type'], c.type, c.path);
        assert.equal(res.headers['cache-control'], 'no-cache', c.path);
        assert.equal(res.headers['last-modified'], undefined, c.path);
        assert.ok(res.body.equals(staticFile(c.file)), c.path);
      }
    });

    test('/index.html is redirected to the directory', async () => {
      const res = await anon.get('/index.html');
      assert.equal(res.status, 301);
      assert.equal(res.headers.location, './');
      assert.equal(res.headers['cache-control'], 'no-cache');
      const withQuery = await anon.get('/index.html?lang=de');
      assert.equal(withQuery.status, 301);
      assert.equal(withQuery.headers.location, './?lang=de');
    });

    test('byte ranges', async () => {
      const js = staticFile('app.js');
      const size = js.length;
      const cases = [
        { range: 'bytes=0-99', status: 206, cr: `bytes 0-99/${size}`, body: js.subarray(0, 100) },
        { range: `bytes=${size - 10}-`, status: 206, cr: `bytes ${size - 10}-${size - 1}/${size}`, body: js.subarray(size - 10) },
        { range: 'bytes=-7', status: 206, cr: `bytes ${size - 7}-${size - 1}/${size}`, body: js.subarray(size - 7) },
        { range: `bytes=${size}-`, status: 416, cr: `bytes */${size}` },
        { range: 'bytes=0-1,4-5', status: 200, body: js },
      ];
      for (const c of cases) {
        const res = await anon.get('/app.js', { headers: { range: c.range } });
        assert.equal(res.status, c.status, c.range);
        assert.equal(res.headers['content-range'], c.cr, c.range);
        if (c.body) assert.ok(res.body.equals(c.body), c.range);
      }
    });

    test('HEAD answers like GET without a body', async () => {
      const get = await anon.get('/app.css');
      const head = await anon.request('HEAD', '/app.css');
      assert.equal(head.status, 200);
      assert.equal(head.body.length, 0);
      assert.equal(head.headers['content-type'], get.headers['content-type']);
      assert.equal(head.headers['content-length'], String(staticFile('app.css').length));
    });

    test('other methods on paths without their route: 405', async () => {
      for (const [method, path] of [['POST', '/api/nothing'], ['PUT', '/'], ['DELETE', '/api/me'], ['POST', '/api/health']]) {
        const res = await user.request(method, path);
        assert.equal(res.status, 405, `${method} ${path}`);
        assert.equal(res.text.trim(), 'Method Not Allowed', `${method} ${path}`);
      }
    });

    test('paths never leave the embedded files', async () => {
      const index = staticFile('index.html');
      const paths = [
        '/../../etc/passwd',
        '/..%2f..%2fetc%2fpasswd',
        '/%2e%2e/%2e%2e/etc/passwd',
        '/%2e%2e%2f%2e%2e%2fetc%2fpasswd',
        '/static/../../../../etc/passwd',
        '/..%5c..%5cetc%5cpasswd',
        '/%252e%252e/etc/passwd',
        '/etc/passwd%00.js',
        '//etc/passwd',
        '/app.js/../../etc/passwd',
      ];
      for (const path of paths) {
        let res = await anon.get(path);
        for (let hops = 0; res.status === 301 && hops < 5; hops++) {
          const next = new URL(res.headers.location, `https://x${path.startsWith('//') ? '/' : ''}${path}`);
          res = await anon.get(next.pathname + next.search);
        }
        assert.ok(!res.text.includes('root:'), path);
        assert.ok([200, 400, 404].includes(res.status), `${path}: ${res.status}`);
        if (res.status === 200) assert.ok(res.body.equals(index), path);
      }
    });

    test('GET /api/me with a session; GET behind the login needs no header', async () => {
      const res = await user.get('/api/me', { panelHeader: false });
      assert.equal(res.status, 200);
      assert.equal(res.text, '{"user":"admin"}\n');
      assert.equal(res.headers['cache-control'], 'no-store');
    });

    test('access check answers', async () => {
      const cases = [
        { what: 'no cookie', method: 'GET', path: '/api/dashboard', cookie: null, status: 401, error: 'nicht angemeldet' },
        { what: 'no cookie, POST', method: 'POST', path: '/api/account/password', cookie: null, status: 401, error: 'nicht angemeldet' },
        { what: 'made-up token', method: 'GET', path: '/api/dashboard', cookie: 'zorna_session=' + 'ab'.repeat(32), status: 401, error: 'Sitzung abgelaufen' },
        { what: 'empty token', method: 'GET', path: '/api/me', cookie: 'zorna_session=', status: 401, error: 'Sitzung abgelaufen' },
        { what: 'other cookie only', method: 'GET', path: '/api/me', cookie: 'other=1', status: 401, error: 'nicht angemeldet' },
        { what: 'header value in other case', method: 'DELETE', path: '/api/domains/x.de', headers: { 'x-requested-with': 'Panel' }, status: 403, error: 'Anfrage abgelehnt' },
        { what: 'no header on POST', method: 'POST', path: '/api/account/password', panelHeader: false, status: 403, error: 'Anfrage abgelehnt' },
        { what: 'no header on HEAD', method: 'HEAD', path: '/api/me', panelHeader: false, status: 403 },
        { what: 'header checked before the cookie', method: 'POST', path: '/api/account/password', cookie: null, panelHeader: false, status: 403, error: 'Anfrage abgelehnt' },
      ];
      for (const c of cases) {
        const res = await user.request(c.method, c.path, { cookie: c.cookie, headers: c.headers, panelHeader: c.panelHeader ?? true });
        assert.equal(res.status, c.status, c.what);
        if (c.error) assert.deepEqual(res.json, { error: c.error }, c.what);
      }
      const head = await user.request('HEAD', '/api/me');
      assert.equal(head.status, 200);
      assert.equal(head.body.length, 0);
    });

    test('the session cookie is found among others', async () => {
      const res = await user.get('/api/me', { cookie: `a=1; ${user.cookie}; b=2` });
      assert.equal(res.status, 200);
    });

    test('a body of 2 MiB is refused as a bad request', async () => {
      const big = JSON.stringify({ user: 'admin', password: 'x'.repeat(2 * 1024 * 1024) });
      const res = await anon.post('/api/login', big);
      assert.equal(res.status, 400);
      assert.deepEqual(res.json, { error: 'ungültige Anfrage' });
      // The connection or session still serves.
      assert.equal((await anon.get('/api/health')).status, 200);
    });

    test('an unknown key in a JSON body is accepted', async () => {
      const c = panel.client(protocol);
      const res = await c.post('/api/login', { user: 'admin', password: 'richtig-geheim-1', remember: true });
      assert.equal(res.status, 200);
    });
  });
}

test('both protocols give the same answers, headers and cookies', async () => {
  const strip = (res) => {
    const h = { ...res.headers };
    delete h.date;
    delete h.connection;
    delete h['keep-alive'];
    const cookies = h['set-cookie'].map((c) => c.replace(/=[0-9a-f]{64};/, '=<token>;'));
    delete h['set-cookie'];
    return { status: res.status, headers: h, cookies, text: res.text };
  };
  const requests = [
    ['GET', '/api/health'], ['GET', '/api/info'], ['GET', '/'], ['GET', '/index.html'], ['GET', '/app.js'],
    ['GET', '/api/me'], ['POST', '/api/nothing'], ['POST', '/api/logout'], ['GET', '/a/./b'],
  ];
  const answers = {};
  for (const protocol of PROTOCOLS) {
    const c = panel.client(protocol);
    answers[protocol] = [strip(await c.post('/api/login', { user: 'admin', password: 'richtig-geheim-1' }))];
    for (const [method, path] of requests) answers[protocol].push(strip(await c.request(method, path)));
  }
  assert.deepEqual(answers.h2, answers['http/1.1']);
});

describe('stored sessions and the activity log', () => {
  let p;
  const cookies = {};
  let soonExpiry;
  before(async () => {
    p = await startPanel({
      agent: false,
      login: false,
      before: (panel) => {
        const hour = 3600 * 1000;
        const doc = { schema: 1, users: null, sessions: {}, domains: null, activity: null, settings: {} };
        cookies.fresh = addSession(doc, 'admin', new Date(Date.now() + 12 * hour));
        // Logged in 12 hours and one second ago.
        cookies.expired = addSession(doc, 'admin', new Date(Date.now() - 1000));
        // Expires shortly: only the access check's own clock can refuse it before the next
        // pruning, 10 minutes away. The margin covers a slow start (seconds under a sanitizer).
        soonExpiry = Date.now() + 10000;
        cookies.soon = addSession(doc, 'admin', new Date(soonExpiry));
        cookies.nameless = addSession(doc, '', new Date(Date.now() + hour));
        // A session whose login does not exist: nothing checks the login itself.
        cookies.ghost = addSession(doc, 'ghost', new Date(Date.now() + hour));
        writeStore(panel, doc);
      },
    });
  });
  after(async () => { await p?.stop(); });

  test('expired, nameless and fresh sessions', async () => {
    for (const protocol of PROTOCOLS) {
      const c = p.client(protocol);
      const expect = async (cookie, status, body) => {
        const res = await c.get('/api/me', { cookie });
        assert.equal(res.status, status, `${protocol} ${cookie}`);
        assert.deepEqual(res.json, body);
      };
      await expect(cookies.fresh, 200, { user: 'admin' });
      await expect(cookies.ghost, 200, { user: 'ghost' });
      await expect(cookies.expired, 401, { error: 'Sitzung abgelaufen' });
      await expect(cookies.nameless, 401, { error: 'Sitzung abgelaufen' });
      // The token itself is no key: only its hash is.
      const doc = readStore(p);
      const token = cookies.fresh.split('=')[1];
      assert.equal(doc.sessions[token], undefined);
      assert.ok(doc.sessions[sessionKey(token)]);
      await expect(`zorna_session=${sessionKey(token)}`, 401, { error: 'Sitzung abgelaufen' });
    }
    // Pruned at start.
    assert.equal(readStore(p).sessions[sessionKey(cookies.expired.split('=')[1])], undefined);
  });

  test('a session stops working when its expiry passes', async () => {
    const c = p.client('h2');
    const first = await c.get('/api/me', { cookie: cookies.soon });
    assert.equal(first.status, 200);
    // A second past it, so that no clock granularity decides.
    await new Promise((r) => setTimeout(r, soonExpiry - Date.now() + 1000));
    const later = await c.get('/api/me', { cookie: cookies.soon });
    assert.equal(later.status, 401);
    assert.deepEqual(later.json, { error: 'Sitzung abgelaufen' });
  });

  test('an empty activity log is null', async () => {
    const res = await p.client('http/1.1').get('/api/activity', { cookie: cookies.fresh });
    assert.equal(res.status, 200);
    assert.equal(res.text, 'null\n');
  });

  test('the activity log gives the 100 newest of 150', async () => {
    await p.stopServe();
    const doc = readStore(p);
    const base = Date.parse('2026-01-01T00:00:00Z');
    doc.activity = Array.from({ length: 150 }, (_, i) => ({
      time: new Date(base - i * 60000).toISOString().replace('.000', ''),
      user: 'admin',
      text: `Eintrag <${i}> & mehr`,
    }));
    writeStore(p, doc);
    await p.startServe();
    for (const protocol of PROTOCOLS) {
      const res = await p.client(protocol).get('/api/activity', { cookie: cookies.fresh });
      assert.equal(res.status, 200);
      assert.equal(res.json.length, 100);
      // Times come back in the local offset: compare the instants.
      const instants = (list) => list.map((a) => ({ ...a, time: Date.parse(a.time) }));
      assert.deepEqual(instants(res.json), instants(doc.activity.slice(0, 100)));
      assert.deepEqual(Object.keys(res.json[0]), ['time', 'user', 'text']);
      assert.ok(res.text.includes('Eintrag \\u003c0\\u003e \\u0026 mehr'));
    }
  });
});

describe('real clients', () => {
  // curl's view of one exchange: status, headers without the date, body.
  function curl(args) {
    const out = execFileSync('curl', ['-sk', '-i', ...args], { encoding: 'utf8' });
    const [head, ...rest] = out.split('\r\n\r\n');
    const [statusLine, ...lines] = head.split('\r\n');
    const headers = lines.map((l) => {
      const i = l.indexOf(':');
      return [l.slice(0, i).toLowerCase(), l.slice(i + 1).trim()];
    }).filter(([name]) => !['date', 'connection', 'keep-alive'].includes(name))
      .map(([name, value]) => [name, value.replace(/=[0-9a-f]{64};/, '=<token>;')]);
    return { status: Number(statusLine.split(' ')[1]), protocol: statusLine.split(' ')[0], headers, body: rest.join('\r\n\r\n') };
  }

  test('curl over HTTP/1.1 and HTTP/2: the same answers, headers and cookies', () => {
    const exchanges = [
      ['-H', 'X-Requested-With: panel', '--json', JSON.stringify({ user: 'admin', password: 'richtig-geheim-1' }), `${panel.url}api/login`],
      ['-H', 'X-Requested-With: panel', '-X', 'POST', `${panel.url}api/logout`],
      [`${panel.url}api/me`],
      ['-H', 'Range: bytes=0-4', `${panel.url}app.css`],
      [`${panel.url}index.html`],
    ];
    for (const args of exchanges) {
      const h1 = curl(['--http1.1', ...args]);
      const h2 = curl(['--http2', ...args]);
      assert.equal(h1.protocol, 'HTTP/1.1');
      assert.equal(h2.protocol, 'HTTP/2', 'ALPN selected h2');
      assert.deepEqual(h2, { ...h1, protocol: 'HTTP/2' }, args.join(' '));
    }
    const login = curl(['--http2', ...exchanges[0]]);
    assert.equal(login.status, 200);
    assert.deepEqual(login.headers.filter(([n]) => n === 'set-cookie'),
      [['set-cookie', 'zorna_session=<token>; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict']]);
  });

  test('nghttp sees the security headers and the JSON answer', () => {
    const out = execFileSync('nghttp', ['-v', '-n', `${panel.url}api/health`], { encoding: 'utf8', stdio: 'pipe' });
    assert.match(out, /:status: 200/);
    for (const [name, value] of Object.entries(SECURITY)) assert.ok(out.includes(`${name}: ${value}`), name);
    const body = execFileSync('nghttp', [`${panel.url}api/health`], { encoding: 'utf8', stdio: 'pipe' });
    assert.equal(body, '{"level":"0","ok":true,"version":"0.1.0"}\n');
  });
});
