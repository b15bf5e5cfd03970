// Databases against a real MariaDB that the test starts itself: the panel's endpoints in front
// of a real agent (as root, talking to that server), a login as the new user, new passwords
// that the server's log never shows, delete with a dump that restores, the refusals (grant
// patterns of other accounts included), a domain's deletion that takes its databases along or
// stops at a failed dump; and the panel without MariaDB.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { statSync, readFileSync, readdirSync, existsSync, mkdirSync, writeFileSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { startAgent } from './lib/agent.mjs';
import { startPanel, readStore, writeStore } from './lib/panel.mjs';
import { loggedIn, activityTexts } from './lib/endpoints.mjs';
import { startMariaDB } from './lib/mariadb.mjs';

const INVALID = 'Name ungültig (a–z, 0–9, beginnt mit einem Buchstaben, höchstens 16 Zeichen)';
const NOT_INSTALLED = 'MariaDB ist nicht installiert (apt install mariadb-server)';

function domain(name, sysUser) {
  return {
    name, php: '8.2', www: false, ssl: false, ssl_date: '0001-01-01T00:00:00Z', sys_user: sysUser,
    created: '2026-01-01T00:00:00Z',
  };
}
const DOMAINS = [
  domain('example.com', 'w_example_com'), domain('other.org', 'w_other_org'), domain('test.site', 'w_test_site'),
  domain('gone.site', 'w_gone_site'), domain('broken.site', 'w_broken_site'),
];
const GRANTED = (name) => `Datenbankname ${name} wird vom Server für alle Benutzer freigegeben`;
const escapeRe = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Stand-ins for the programs a domain's deletion runs besides MariaDB's: each logs its command
// line to <tree>/calls.log, so that a deletion never reloads or removes anything of this machine.
function standIns(tree) {
  const bin = join(tree.root, 'bin');
  mkdirSync(bin, { recursive: true });
  for (const name of ['systemctl', 'userdel', 'certbot', 'sshd']) {
    writeFileSync(join(bin, name), `#!/bin/sh\necho "${name} $*" >> ${join(tree.root, 'calls.log')}\n`);
    chmodSync(join(bin, name), 0o755);
  }
  return `${bin}:${process.env.PATH}`;
}
const standInCalls = (tree) => (existsSync(join(tree.root, 'calls.log')) ? readFileSync(join(tree.root, 'calls.log'), 'utf8') : '');

// A panel (serve only) whose store holds DOMAINS, and a real agent in the same tree.
async function panelWithAgent(agentEnv) {
  const panel = await startPanel({
    agent: false,
    env: { PANEL_DB_SOCKET: agentEnv.PANEL_DB_SOCKET },
    before: (p) => {
      const doc = readStore(p);
      doc.domains = DOMAINS;
      writeStore(p, doc);
    },
  });
  try {
    panel.agent = await startAgent({
      tree: panel.tree, dryRun: false, env: { PANEL_DRYRUN: '', PATH: standIns(panel.tree), ...agentEnv },
    });
  } catch (e) {
    await panel.stop();
    throw e;
  }
  return panel;
}

async function refused(promise) {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  assert.fail('the statement was not refused');
}

describe('databases with a real MariaDB', () => {
  let db;
  let panel;
  let api;
  before(async () => {
    db = await startMariaDB();
    try {
      panel = await panelWithAgent({ PANEL_DB_SOCKET: db.socket });
      api = await loggedIn(panel, 'h2');
    } catch (e) {
      await panel?.stop();
      await db.stop();
      throw e;
    }
  });
  after(async () => {
    if (panel) {
      await panel.agent?.stop();
      await panel.stop();
    }
    await db?.stop();
  });

  const create = (domainName, name) => api.post('/api/databases', { domain: domainName, name });
  const list = async () => {
    const res = await api.get('/api/databases');
    assert.equal(res.status, 200, res.text);
    return res.json;
  };

  let shop; // the credentials of example_com_shop

  it('lists nothing while the panel has made no database, not even the server\'s own', async () => {
    await db.sql('CREATE DATABASE foreign_db_x');
    assert.deepEqual(await list(), { installed: true, databases: [], socket: db.socket });
  });

  it('creates a database and its user, and shows the password once', async () => {
    const res = await create('example.com', 'shop');
    assert.equal(res.status, 201, res.text);
    assert.deepEqual(Object.keys(res.json), ['name', 'user', 'password', 'host', 'socket']);
    assert.equal(res.json.name, 'example_com_shop');
    assert.equal(res.json.user, 'example_com_shop');
    assert.equal(res.json.host, 'localhost');
    assert.equal(res.json.socket, db.socket);
    assert.match(res.json.password, /^[A-Za-z0-9]{24}$/);
    shop = res.json;
    assert.equal(activityTexts(panel)[0], 'Datenbank example_com_shop angelegt');
    const stored = readFileSync(panel.storePath, 'utf8');
    assert.ok(!stored.includes(shop.password), 'the password was stored');
    assert.ok(!panel.log.includes(shop.password) && !panel.agent.log.includes(shop.password), 'the password was logged');
    assert.ok(db.generalLog().includes('example_com_shop'), 'the general log is on');
    assert.ok(!db.generalLog().includes(shop.password), 'the password reached the server in clear');
    assert.ok((await create('other.org', 'shop')).status === 201);
  });

  it('lets the new user work in its own database only', async () => {
    const as = { user: shop.user, password: shop.password };
    await db.sql('CREATE TABLE t (id INT PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, \'eins\')', { ...as, database: shop.name });
    assert.deepEqual(await db.sql('SELECT v FROM t', { ...as, database: shop.name }), [['eins']]);
    const visible = (await db.sql('SHOW DATABASES', as)).map((r) => r[0]);
    assert.ok(visible.includes('example_com_shop'));
    for (const other of ['other_org_shop', 'foreign_db_x', 'mysql']) assert.ok(!visible.includes(other), other);
    await refused(db.sql('SELECT 1 FROM other_org_shop.x', as));
    // "_" in the grant is no wildcard: a look-alike name is not the user's.
    await refused(db.sql('CREATE DATABASE examplexcomxshop', as));
  });

  it('lists the panel\'s databases with their domains and sizes', async () => {
    const r = await list();
    assert.deepEqual(r.databases.map((d) => [d.name, d.user, d.domain]), [
      ['example_com_shop', 'example_com_shop', 'example.com'],
      ['other_org_shop', 'other_org_shop', 'other.org'],
    ]);
    const sizes = Object.fromEntries(r.databases.map((d) => [d.name, d.size]));
    assert.ok(sizes.example_com_shop > 0, JSON.stringify(sizes));
    assert.equal(sizes.other_org_shop, 0);
  });

  it('answers the refusals with their statuses and texts', async () => {
    const cases = [
      [() => create('example.com', 'shop'), 409, 'Datenbank existiert bereits'],
      [() => create('missing.net', 'shop'), 404, 'Domain nicht gefunden'],
      [() => create('example.com', 'Shop'), 400, INVALID],
      [() => create('example.com', 'a'.repeat(17)), 400, INVALID],
      [() => api.post('/api/databases/example_com_nope/password'), 404, 'Datenbank nicht gefunden'],
      [() => api.delete('/api/databases/example_com_nope'), 404, 'Datenbank nicht gefunden'],
      [() => api.delete('/api/databases/foreign_db_x'), 404, 'Datenbank nicht gefunden'],
      [() => api.delete('/api/databases/performance_schema'), 400, INVALID],
      [() => api.delete('/api/databases/mysql'), 400, INVALID],
    ];
    for (const [send, status, error] of cases) {
      const res = await send();
      assert.equal(res.status, status, res.text);
      assert.deepEqual(res.json, { error });
    }
    const res = await api.request('POST', '/api/databases', { body: { domain: 'example.com', name: 'x' }, panelHeader: false });
    assert.equal(res.status, 403);
    const anon = await api.request('GET', '/api/databases', { cookie: null });
    assert.equal(anon.status, 401);
  });

  it('refuses a name that a database-level grant of another account or role covers', async () => {
    // MariaDB's test-database grant for everyone, an anonymous user's pattern, one account's
    // grant on an exact name: each would hand the new database to others.
    await db.sql("GRANT SELECT ON `test\\_%`.* TO PUBLIC");
    await db.sql("CREATE USER ''@'localhost'; GRANT SELECT ON `example\\_com\\_b%`.* TO ''@'localhost'");
    await db.sql("CREATE USER 'someone'@'%'; GRANT ALL ON `other\\_org\\_wp`.* TO 'someone'@'%'");
    try {
      for (const [domainName, name, full] of [
        ['test.site', 'shop', 'test_site_shop'],
        ['example.com', 'blog', 'example_com_blog'],
        ['other.org', 'wp', 'other_org_wp'],
      ]) {
        const res = await create(domainName, name);
        assert.equal(res.status, 400, res.text);
        assert.deepEqual(res.json, { error: GRANTED(full) });
        assert.ok(!db.generalLog().includes(`CREATE DATABASE \`${full}\``), `${full} was created`);
      }
      // "\_" is no wildcard, and a pattern does not cover a longer name.
      const control = await create('other.org', 'wp2');
      assert.equal(control.status, 201, control.text);
      assert.equal((await api.delete('/api/databases/other_org_wp2')).status, 200);
    } finally {
      await db.sql("REVOKE SELECT ON `test\\_%`.* FROM PUBLIC; DROP USER ''@'localhost'; DROP USER 'someone'@'%'");
    }
    assert.equal((await create('test.site', 'shop')).status, 201);
    assert.equal((await api.delete('/api/databases/test_site_shop')).status, 200);
  });

  it('refuses names with quotes or backticks before any SQL runs', async () => {
    const hostile = ["sh'op", 'sh`op', 'x"y', "a'; DROP DATABASE mysql; --"];
    for (const name of hostile) {
      const res = await create('example.com', name);
      assert.equal(res.status, 400, name);
    }
    for (const name of ["example_com_sh'op", 'example_com_sh`op', 'exam%60ple_shop']) {
      assert.equal((await api.delete('/api/databases/' + encodeURIComponent(name))).status, 400, name);
      assert.equal((await api.post(`/api/databases/${encodeURIComponent(name)}/password`)).status, 400, name);
    }
    // The agent's own check, without the panel in front.
    for (const params of [{ sys_user: 'w_example_com', name: "sh'op" }, { sys_user: "w_ex'ample", name: 'shop' }, { sys_user: 'w_ex`ample', name: 'shop' }]) {
      assert.deepEqual(await panel.agent.call('db.create', params), { ok: false, error: INVALID });
    }
    assert.deepEqual(await panel.agent.call('db.delete', { name: 'exam`ple_shop' }), { ok: false, error: INVALID });
    const log = db.generalLog();
    assert.ok(!log.includes("sh'op") && !log.includes('sh`op') && !log.includes('exam`ple') && !log.includes("ex'ample"), 'hostile names reached the server');
  });

  it('sets a new password: the old one stops working', async () => {
    const res = await api.post('/api/databases/example_com_shop/password');
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(Object.keys(res.json), ['password']);
    assert.match(res.json.password, /^[A-Za-z0-9]{24}$/);
    assert.notEqual(res.json.password, shop.password);
    assert.ok(!db.generalLog().includes(res.json.password), 'the password reached the server in clear');
    await refused(db.sql('SELECT 1', { user: shop.user, password: shop.password }));
    assert.deepEqual(await db.sql('SELECT v FROM t', { user: shop.user, password: res.json.password, database: shop.name }), [['eins']]);
    assert.equal(activityTexts(panel)[0], 'Passwort für Datenbank example_com_shop neu gesetzt');
    shop.password = res.json.password;
  });

  it('deletes with a dump that restores into a fresh database, then drops database and user', async () => {
    const res = await api.delete('/api/databases/example_com_shop');
    assert.equal(res.status, 200, res.text);
    const dump = res.json.dump;
    assert.deepEqual(Object.keys(res.json), ['dump']);
    assert.match(dump, new RegExp(`^${join(panel.tree.env.PANEL_WWW, '.deleted').replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/example_com_shop-\\d{8}-\\d{6}\\.sql$`));
    const st = statSync(dump);
    assert.equal(st.mode & 0o777, 0o600);
    assert.equal(st.uid, 0);
    assert.equal(activityTexts(panel)[0], `Datenbank example_com_shop gelöscht (Sicherung ${dump})`);

    const names = (await db.sql('SHOW DATABASES')).map((r) => r[0]);
    assert.ok(!names.includes('example_com_shop'));
    assert.deepEqual(await db.sql("SELECT COUNT(*) FROM mysql.user WHERE User = 'example_com_shop'"), [['0']]);
    await refused(db.sql('SELECT 1', { user: shop.user, password: shop.password }));

    await db.sql('CREATE DATABASE restored');
    await db.sql(`SOURCE ${dump}`, { database: 'restored' });
    assert.deepEqual(await db.sql('SELECT id, v FROM t', { database: 'restored' }), [['1', 'eins']]);

    assert.deepEqual((await list()).databases.map((d) => d.name), ['other_org_shop']);
    assert.equal((await api.delete('/api/databases/example_com_shop')).status, 404);
  });

  it('deletes a domain with its databases and users, answering their dumps', async () => {
    const made = {};
    for (const name of ['shop', 'wp']) {
      const res = await create('gone.site', name);
      assert.equal(res.status, 201, res.text);
      made[name] = res.json;
    }
    const as = { user: made.shop.user, password: made.shop.password };
    await db.sql('CREATE TABLE t (v TEXT); INSERT INTO t VALUES (\'bleibt\')', { ...as, database: 'gone_site_shop' });
    mkdirSync(join(panel.tree.env.PANEL_WWW, 'gone.site', 'public'), { recursive: true });

    const res = await api.delete('/api/domains/gone.site');
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(Object.keys(res.json), ['archive', 'databases']);
    const deleted = escapeRe(join(panel.tree.env.PANEL_WWW, '.deleted'));
    assert.equal(res.json.databases.length, 2);
    ['gone_site_shop', 'gone_site_wp'].forEach((name, i) => {
      assert.match(res.json.databases[i], new RegExp(`^${deleted}/${name}-\\d{8}-\\d{6}\\.sql$`));
      const st = statSync(res.json.databases[i]);
      assert.equal(st.mode & 0o777, 0o600);
      assert.equal(st.uid, 0);
    });
    assert.equal(activityTexts(panel)[0],
      `Domain gone.site gelöscht (Dateien archiviert unter ${res.json.archive}; Datenbanken gesichert unter ${res.json.databases.join(', ')})`);

    const names = (await db.sql('SHOW DATABASES')).map((r) => r[0]);
    assert.ok(!names.includes('gone_site_shop') && !names.includes('gone_site_wp'), names.join(' '));
    assert.ok(names.includes('other_org_shop'), 'another domain\'s database went too');
    assert.deepEqual(await db.sql("SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'gone\\_site\\_%'"), [['0']]);
    await refused(db.sql('SELECT 1', as));
    await db.sql('CREATE DATABASE gone_restored');
    await db.sql(`SOURCE ${res.json.databases[0]}`, { database: 'gone_restored' });
    assert.deepEqual(await db.sql('SELECT v FROM t', { database: 'gone_restored' }), [['bleibt']]);
    assert.ok(standInCalls(panel.tree).includes('userdel w_gone_site\n'));
    assert.ok(!readStore(panel).domains.some((d) => d.name === 'gone.site'));
  });

  it('stops a domain\'s deletion at a failed dump with nothing dropped or removed', async () => {
    for (const name of ['a', 'b']) assert.equal((await create('broken.site', name)).status, 201);
    // A view whose table is gone: mariadb-dump stops at it.
    await db.sql('CREATE TABLE t (id INT); CREATE VIEW v AS SELECT id FROM t; DROP TABLE t', { database: 'broken_site_b' });
    const site = join(panel.tree.env.PANEL_WWW, 'broken.site');
    mkdirSync(join(site, 'public'), { recursive: true });
    const callsBefore = standInCalls(panel.tree);

    const res = await api.delete('/api/domains/broken.site');
    assert.equal(res.status, 400, res.text);
    assert.match(res.json.error, /^Datenbank broken_site_b: Sicherung fehlgeschlagen: mariadb-dump: .*references invalid table/s);

    const names = (await db.sql('SHOW DATABASES')).map((r) => r[0]);
    assert.ok(names.includes('broken_site_a') && names.includes('broken_site_b'), names.join(' '));
    assert.deepEqual(await db.sql("SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'broken\\_site\\_%'"), [['2']]);
    const dumps = readdirSync(join(panel.tree.env.PANEL_WWW, '.deleted')).filter((f) => f.startsWith('broken_site_'));
    assert.deepEqual(dumps.map((f) => f.replace(/-.*/, '')), ['broken_site_a'], 'the first dump stays, the failed one leaves nothing');
    assert.ok(existsSync(join(site, 'public')), 'the site\'s tree was moved');
    assert.equal(standInCalls(panel.tree), callsBefore, 'the deletion went on past the databases');
    assert.ok(readStore(panel).domains.some((d) => d.name === 'broken.site'));
    assert.deepEqual((await list()).databases.filter((d) => d.domain === 'broken.site').map((d) => d.name), ['broken_site_a', 'broken_site_b']);
    await db.sql("DROP DATABASE broken_site_a; DROP DATABASE broken_site_b; DROP USER 'broken_site_a'@'localhost', 'broken_site_b'@'localhost'");
  });

  it('keeps a database whose domain is gone and lists it without domain', async () => {
    await panel.stopServe();
    const doc = readStore(panel);
    doc.domains = doc.domains.filter((d) => d.name !== 'other.org');
    writeStore(panel, doc);
    await panel.startServe();
    api = await loggedIn(panel, 'h2');
    const r = await list();
    assert.deepEqual(r.databases.map((d) => [d.name, d.domain]), [['other_org_shop', null]]);
    assert.equal((await api.delete('/api/databases/other_org_shop')).status, 200);
  });
});

describe('databases without MariaDB', () => {
  let panel;
  let api;
  before(async () => {
    panel = await panelWithAgent({ PANEL_DB_SOCKET: '/nonexistent/mysqld.sock', PATH: '/usr/bin:/bin' });
    api = await loggedIn(panel, 'http/1.1');
  });
  after(async () => {
    await panel?.agent?.stop();
    await panel?.stop();
  });

  it('lists as not installed and refuses every change with 400', async () => {
    assert.deepEqual(await (await api.get('/api/databases')).json, { installed: false, databases: [], socket: '/nonexistent/mysqld.sock' });
    for (const send of [
      () => api.post('/api/databases', { domain: 'example.com', name: 'shop' }),
      () => api.post('/api/databases/example_com_shop/password'),
      () => api.delete('/api/databases/example_com_shop'),
    ]) {
      const res = await send();
      assert.equal(res.status, 400);
      assert.deepEqual(res.json, { error: NOT_INSTALLED });
    }
  });
});
