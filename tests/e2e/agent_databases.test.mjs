// "db.list", "db.create", "db.password" and "db.delete" over the socket of a test-mode agent:
// the parameter checks, the sample answers and the "[test]" lines, and the databases' part of
// "domain.delete"; and real agents on machines where MariaDB cannot be found or not reached.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startAgent, startAgentWithStandIns, tempTree, testLines } from './lib/agent.mjs';

const INVALID = 'Name ungültig (a–z, 0–9, beginnt mit einem Buchstaben, höchstens 16 Zeichen)';
const NOT_INSTALLED = 'MariaDB ist nicht installiert (apt install mariadb-server)';
const escapeRe = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Stand-ins that log their command line to <tree>/calls.log, for what a domain's deletion runs.
const DELETION_PROGRAMS = ['systemctl', 'userdel', 'certbot', 'sshd'];
const logsCall = (tree, name) => `echo "${name} $*" >> ${join(tree.root, 'calls.log')}\n`;
const calls = (tree) => (existsSync(join(tree.root, 'calls.log')) ? readFileSync(join(tree.root, 'calls.log'), 'utf8') : '');

let agent;
before(async () => { agent = await startAgent(); });
after(async () => { await agent.stop(); agent.tree.remove(); });

test('db.create refuses malformed short names and system users', async () => {
  const cases = [
    { sys_user: 'w_example_com', name: '' },
    { sys_user: 'w_example_com', name: '1shop' },
    { sys_user: 'w_example_com', name: 'Shop' },
    { sys_user: 'w_example_com', name: 'my_shop' },
    { sys_user: 'w_example_com', name: 'abcdefghijklmnopq' },
    { sys_user: 'w_example_com', name: "shop'" },
    { sys_user: 'w_example_com', name: 'sh`op' },
    { sys_user: 'w_example_com', name: "x'; DROP DATABASE mysql; --" },
    { sys_user: "w_exa'mple", name: 'shop' },
    { sys_user: 'w_exa`mple', name: 'shop' },
    { sys_user: 'example_com', name: 'shop' },
    { sys_user: 'w_' + 'a'.repeat(31), name: 'shop' },
    { name: 'shop' },
  ];
  const { lines } = await testLines(agent, async () => {
    for (const params of cases) {
      assert.deepEqual(await agent.call('db.create', params), { ok: false, error: INVALID }, JSON.stringify(params));
    }
  });
  assert.deepEqual(lines, []);
});

test('db.password and db.delete refuse names not of the form the agent makes', async () => {
  const names = ['', 'mysql', 'sys', 'information_schema', 'performance_schema', 'shop', 'example_com_',
    "example_com_sh'op", 'example_com_sh`op', 'exam`ple_shop', 'Example_com_shop', 'example.com_shop',
    'a'.repeat(31) + '_shop'];
  const { lines } = await testLines(agent, async () => {
    for (const action of ['db.password', 'db.delete']) {
      for (const name of names) {
        assert.deepEqual(await agent.call(action, { name }), { ok: false, error: INVALID }, `${action} ${JSON.stringify(name)}`);
      }
    }
  });
  assert.deepEqual(lines, []);
});

test('the database actions refuse params of the wrong JSON types', async () => {
  const bad = { ok: false, error: 'ungültige Parameter' };
  for (const params of ['text', 5, ['a'], { sys_user: 5, name: 'shop' }, { sys_user: 'w_a', name: ['shop'] }]) {
    assert.deepEqual(await agent.call('db.create', params), bad, JSON.stringify(params));
  }
  for (const params of ['text', 5, { name: 5 }, { name: { n: 'a_b' } }]) {
    assert.deepEqual(await agent.call('db.password', params), bad, JSON.stringify(params));
    assert.deepEqual(await agent.call('db.delete', params), bad, JSON.stringify(params));
  }
});

test('in test mode the actions answer with sample data and only log', async () => {
  const list = await agent.call('db.list');
  assert.equal(list.ok, true);
  assert.ok(list.data.databases.length > 0);
  for (const d of list.data.databases) {
    assert.deepEqual(Object.keys(d), ['name', 'user', 'size']);
    assert.equal(d.user, d.name);
  }

  const created = await testLines(agent, () => agent.call('db.create', { sys_user: 'w_example_com', name: 'shop' }));
  assert.equal(created.result.ok, true);
  assert.deepEqual(Object.keys(created.result.data), ['name', 'user', 'password']);
  assert.equal(created.result.data.name, 'example_com_shop');
  assert.equal(created.result.data.user, 'example_com_shop');
  assert.match(created.result.data.password, /^[A-Za-z0-9]{24}$/);
  assert.deepEqual(created.lines, ["[test] lege Datenbank example_com_shop mit Benutzer 'example_com_shop'@'localhost' an"]);
  assert.ok(!agent.log.includes(created.result.data.password), 'the password was logged');

  const pw = await testLines(agent, () => agent.call('db.password', { name: 'example_com_shop' }));
  assert.equal(pw.result.ok, true);
  assert.match(pw.result.data.password, /^[A-Za-z0-9]{24}$/);
  assert.notEqual(pw.result.data.password, created.result.data.password);
  assert.deepEqual(pw.lines, ["[test] setze neues Passwort für 'example_com_shop'@'localhost'"]);

  const del = await testLines(agent, () => agent.call('db.delete', { name: 'example_com_shop' }));
  assert.equal(del.result.ok, true);
  const deleted = join(agent.env.PANEL_WWW, '.deleted');
  assert.match(del.result.data.dump, new RegExp(`^${deleted.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/example_com_shop-\\d{8}-\\d{6}\\.sql$`));
  assert.deepEqual(del.lines, [
    `[test] mariadb-dump --socket=/run/mysqld/mysqld.sock --user=root --single-transaction --routines --events --triggers --result-file=${del.result.data.dump} example_com_shop`,
    "[test] lösche Datenbank example_com_shop und Benutzer 'example_com_shop'@'localhost'",
  ]);
});

test('domain.delete in test mode dumps all of the domain\'s databases before it drops them, first of all', async () => {
  const { result, lines } = await testLines(agent, () => agent.call('domain.delete', { domain: 'example.com', php: '8.2' }));
  assert.equal(result.ok, true, JSON.stringify(result));
  assert.deepEqual(Object.keys(result.data), ['archive', 'databases']);
  const deleted = escapeRe(join(agent.env.PANEL_WWW, '.deleted'));
  const [shop, wp] = result.data.databases;
  assert.match(shop, new RegExp(`^${deleted}/example_com_shop-\\d{8}-\\d{6}\\.sql$`));
  assert.match(wp, new RegExp(`^${deleted}/example_com_wp-\\d{8}-\\d{6}\\.sql$`));
  const dump = (file, name) => `[test] mariadb-dump --socket=/run/mysqld/mysqld.sock --user=root --single-transaction --routines --events --triggers --result-file=${file} ${name}`;
  assert.deepEqual(lines.slice(0, 5), [
    dump(shop, 'example_com_shop'),
    dump(wp, 'example_com_wp'),
    "[test] lösche Datenbank example_com_shop und Benutzer 'example_com_shop'@'localhost'",
    "[test] lösche Datenbank example_com_wp und Benutzer 'example_com_wp'@'localhost'",
    '[test] gpasswd -d w_example_com zorna-sftp',
  ]);

  // A domain whose name starts like it has none of its databases, and answers as before.
  const other = await testLines(agent, () => agent.call('domain.delete', { domain: 'example.com.de', php: '8.2' }));
  assert.equal(other.result.ok, true, JSON.stringify(other.result));
  assert.deepEqual(Object.keys(other.result.data), ['archive']);
  assert.equal(other.lines.filter((l) => l.includes('mariadb-dump') || l.includes('Datenbank')).length, 0);
});

test('a real agent does not delete a domain while MariaDB is installed but not reachable', async () => {
  const tree = tempTree();
  tree.env.PANEL_DB_SOCKET = join(tree.root, 'stopped.sock'); // mariadbd stays on PATH
  const real = await startAgentWithStandIns(tree, Object.fromEntries(DELETION_PROGRAMS.map((n) => [n, logsCall(tree, n)])));
  try {
    mkdirSync(join(tree.env.PANEL_WWW, 'dbless.invalid', 'public'), { recursive: true });
    const answer = await real.call('domain.delete', { domain: 'dbless.invalid', php: '8.2' });
    assert.equal(answer.ok, false);
    assert.match(answer.error, /^Datenbanken nicht geprüft: MariaDB nicht erreichbar: /);
    assert.equal(calls(tree), '');
    assert.ok(existsSync(join(tree.env.PANEL_WWW, 'dbless.invalid', 'public')));
  } finally {
    await real.stop();
    tree.remove();
  }
});

test('a real agent that finds neither the server\'s socket nor its program says MariaDB is not installed', async () => {
  const tree = tempTree();
  const bin = join(tree.root, 'bin');
  mkdirSync(bin);
  for (const name of DELETION_PROGRAMS) {
    writeFileSync(join(bin, name), `#!/bin/sh\n${logsCall(tree, name)}`);
    chmodSync(join(bin, name), 0o755);
  }
  const real = await startAgent({
    tree, dryRun: false,
    env: { PANEL_DRYRUN: '', PATH: `${bin}:/usr/bin:/bin`, PANEL_DB_SOCKET: join(tree.root, 'none.sock') },
  });
  try {
    // The panel tells the state from a refusal by the kind, whatever the text says.
    const want = { ok: false, error: NOT_INSTALLED, kind: 'unavailable' };
    assert.deepEqual(await real.call('db.list'), want);
    assert.deepEqual(await real.call('db.create', { sys_user: 'w_example_com', name: 'shop' }), want);
    assert.deepEqual(await real.call('db.password', { name: 'example_com_shop' }), want);
    assert.deepEqual(await real.call('db.delete', { name: 'example_com_shop' }), want);
    // The name is checked first.
    assert.deepEqual(await real.call('db.delete', { name: 'mysql' }), { ok: false, error: INVALID });
    // Without a server there is no database to outlive its domain.
    const deleted = await real.call('domain.delete', { domain: 'dbless.invalid', php: '8.2' });
    assert.equal(deleted.ok, true, JSON.stringify(deleted));
    assert.deepEqual(Object.keys(deleted.data), ['archive']);
    assert.match(calls(tree), /^userdel w_dbless_invalid$/m);
  } finally {
    await real.stop();
    tree.remove();
  }
});
