// "domain.apply" and "domain.delete" over the socket of a test-mode agent: every validation
// message, hostile input, and the "[test]" lines that stand for the changes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startAgent, tempTree, testLines } from './lib/agent.mjs';

let agent;
before(async () => { agent = await startAgent(); });
after(async () => { await agent.stop(); agent.tree.remove(); });

const www = () => agent.env.PANEL_WWW;

const badName = { ok: false, error: 'ungültiger Domainname' };
const badParams = { ok: false, error: 'ungültige Parameter' };
const notInstalled = (v) => ({ ok: false, error: `PHP-Version ${v} ist nicht installiert` });

test('domain.apply rejects every malformed domain name before anything runs', async () => {
  const names = [
    '', 'a.d', 'localhost', 'example..com', '.example.com', 'example.com.', '-a.example.com',
    'a-.example.com', 'example.c', 'example.c0m', 'a_b.example.com', 'münchen.de',
    'example.com;reboot', '$(reboot).example.com', '`id`.example.com', 'a|b.example.com',
    'a&&b.example.com', 'a b.example.com', 'exa\nmple.com', 'example.com\nx', '../etc.com',
    '..', 'a/b.example.com', '/etc/passwd', 'example.com/../../etc',
    'a'.repeat(64) + '.example.com', 'a'.repeat(250) + '.de',
  ];
  const { lines } = await testLines(agent, async () => {
    for (const domain of names) {
      assert.deepEqual(await agent.call('domain.apply', { domain, php: '8.2' }), badName, JSON.stringify(domain));
    }
  });
  assert.deepEqual(lines, []);
  assert.match(agent.log, /domain\.apply: Fehler: ungültiger Domainname\n/);
});

test('domain.apply without params, with null or empty params checks the empty name', async () => {
  assert.deepEqual(await agent.call('domain.apply'), badName);
  assert.deepEqual(await agent.call('domain.apply', null), badName);
  assert.deepEqual(await agent.call('domain.apply', {}), badName);
});

test('domain.apply length bounds: 253 bytes pass, 254 do not', async () => {
  const name253 = ['a'.repeat(62), 'b'.repeat(61), 'c'.repeat(61), 'd'.repeat(63), 'de'].join('.');
  assert.equal(name253.length, 253);
  const ok = await agent.call('domain.apply', { domain: name253, php: '8.2' });
  assert.equal(ok.ok, true, JSON.stringify(ok));
  assert.match(ok.data.user, /^w_a{23}_[0-9a-f]{6}$/);
  assert.deepEqual(await agent.call('domain.apply', { domain: 'x' + name253, php: '8.2' }), badName);
});

test('domain.apply rejects PHP versions that are malformed or not installed', async () => {
  for (const php of ['8.10', '8', '../8.2', '10.0', '4.4', '7.4', '8.2 ', '8.2\n', '8,2', '', '8.2/../8.3']) {
    assert.deepEqual(await agent.call('domain.apply', { domain: 'example.com', php }), notInstalled(php), JSON.stringify(php));
  }
});

test('domain.apply and domain.delete refuse params of the wrong JSON types', async () => {
  const cases = [
    'text', 5, true, ['example.com'],
    { domain: 5, php: '8.2' }, { domain: ['example.com'], php: '8.2' }, { domain: 'example.com', php: 8.2 },
    { domain: 'example.com', php: '8.2', www: 'yes' }, { domain: 'example.com', php: '8.2', ssl: 1 },
    { domain: { name: 'example.com' }, php: '8.2' },
  ];
  for (const params of cases) {
    assert.deepEqual(await agent.call('domain.apply', params), badParams, JSON.stringify(params));
  }
  for (const params of ['text', 5, [1], { domain: 5 }, { domain: 'example.com', php: 8.2 }]) {
    assert.deepEqual(await agent.call('domain.delete', params), badParams, JSON.stringify(params));
  }
});

test('domain.apply in test mode works on the trimmed, lower-case name and only logs', async () => {
  const { result, lines } = await testLines(agent, () =>
    agent.call('domain.apply', { Domain: '  Example.COM ', PHP: '8.2', www: true, unknown: 1 }));
  assert.deepEqual(result, { ok: true, data: { user: 'w_example_com' } });
  const root = join(www(), 'example.com');
  const want = [
    '[test] id -u w_example_com',
    `[test] lege ${root} mit public/, logs/, tmp/ an`,
    /^\[test\] schreibe \/etc\/php\/8\.2\/fpm\/pool\.d\/zorna-example\.com\.conf \(\d+ Bytes\)$/,
    '[test] php-fpm8.2 -t',
    '[test] lege /var/log/nginx/example.com.access.log und /var/log/nginx/example.com.error.log als www-data:adm 0640 an',
    /^\[test\] schreibe \/etc\/nginx\/sites-available\/zorna-example\.com\.conf \(\d+ Bytes\)$/,
    '[test] nginx -t',
    /^\[test\] schreibe \/etc\/logrotate\.d\/zorna-example\.com \(\d+ Bytes\)$/,
    '[test] systemctl reload php8.2-fpm',
    '[test] systemctl reload nginx',
  ];
  assert.equal(lines.length, want.length, lines.join('\n'));
  want.forEach((w, i) => (typeof w === 'string' ? assert.equal(lines[i], w) : assert.match(lines[i], w)));
  assert.equal(existsSync(root), false);
});

test('domain.apply with ssl in test mode does not look for a certificate; the vhost grows', async () => {
  const size = async (ssl) => {
    const { result, lines } = await testLines(agent, () =>
      agent.call('domain.apply', { domain: 'tls.example.com', php: '8.3', ssl }));
    assert.deepEqual(result, { ok: true, data: { user: 'w_tls_example_com' } });
    assert.ok(lines.includes('[test] php-fpm8.3 -t'));
    assert.ok(lines.includes('[test] systemctl reload php8.3-fpm'));
    const vhost = lines.find((l) => l.includes('sites-available'));
    return Number(vhost.match(/\((\d+) Bytes\)/)[1]);
  };
  assert.ok(await size(true) > await size(false));
});

test('domain.delete checks the lower-cased name without trimming it', async () => {
  for (const domain of [' example.com', 'example.com ', '', 'a/b.example.com', '../x.de', 'example.com\n', 'a;b.de']) {
    assert.deepEqual(await agent.call('domain.delete', { domain, php: '8.2' }), badName, JSON.stringify(domain));
  }
  assert.deepEqual(await agent.call('domain.delete'), badName);
});

test('domain.delete in test mode logs every removal, reload, the move to root, the nginx logs, the SFTP access, userdel and certbot', async () => {
  const { result, lines } = await testLines(agent, () => agent.call('domain.delete', { domain: 'EXAMPLE.com', php: '8.2' }));
  assert.equal(result.ok, true, JSON.stringify(result));
  const archive = result.data.archive;
  const deleted = join(www(), '.deleted');
  assert.match(archive, new RegExp(`^${deleted.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/example\\.com-\\d{8}-\\d{6}$`));
  // The first four lines dump and drop the sample databases (see agent_databases.test.mjs).
  assert.deepEqual(lines.slice(4), [
    '[test] gpasswd -d w_example_com zorna-sftp',
    '[test] lösche /etc/ssh/zorna-keys/w_example_com',
    '[test] lösche /etc/nginx/sites-enabled/zorna-example.com.conf',
    '[test] lösche /etc/nginx/sites-available/zorna-example.com.conf',
    '[test] lösche /etc/php/8.2/fpm/pool.d/zorna-example.com.conf',
    '[test] systemctl reload php8.2-fpm',
    '[test] lösche /etc/php/8.3/fpm/pool.d/zorna-example.com.conf',
    '[test] systemctl reload php8.3-fpm',
    '[test] systemctl reload nginx',
    '[test] lösche /etc/logrotate.d/zorna-example.com',
    '[test] lösche /var/lib/zorna-agent/sites/example.com.json',
    `[test] verschiebe ${join(www(), 'example.com')} nach ${archive}`,
    `[test] übergebe ${archive} an root`,
    `[test] verschiebe die nginx-Protokolle von example.com nach ${archive}/nginx`,
    '[test] userdel w_example_com',
    '[test] certbot delete --non-interactive --cert-name example.com',
  ]);
  assert.equal(existsSync(deleted), false);
});

test('concurrent requests for one domain are all answered', async () => {
  const calls = Array.from({ length: 20 }, (_, i) => (i % 2
    ? agent.call('domain.apply', { domain: 'busy.example.com', php: '8.2' })
    : agent.call('domain.delete', { domain: 'busy.example.com' })));
  for (const a of await Promise.all(calls)) assert.equal(a.ok, true, JSON.stringify(a));
  assert.equal(existsSync(www()) ? readdirSync(www()).length : 0, 0);
});

test('with an sshd drop-in directory, the start and every domain change write the site users\' SSH rules', async () => {
  const tree = tempTree();
  mkdirSync(tree.env.PANEL_SSHD_DIR);
  const sshd = await startAgent({ tree });
  try {
    const dropIn = join(tree.env.PANEL_SSHD_DIR, 'zorna.conf');
    const text = '# verwaltet von zorna – Änderungen werden überschrieben\nMatch User w_*\n' +
      '    AllowGroups zorna-sftp\n    ChrootDirectory %h\n' +
      '    ForceCommand internal-sftp -u 0027 -P setstat,fsetstat,lsetstat\n' +
      '    AuthorizedKeysFile /etc/ssh/zorna-keys/%u\n' +
      '    DisableForwarding yes\n    PermitTTY no\n';
    // Test mode asks the account database, which may know the group from an installation.
    const known = readFileSync('/etc/group', 'utf8').split('\n').some((l) => l.startsWith('zorna-sftp:'));
    const want = [
      ...(known ? [] : ['[test] groupadd --system zorna-sftp']),
      '[test] mkdir -p -m 0755 /run/sshd',
      `[test] schreibe ${dropIn} (${Buffer.byteLength(text)} Bytes)`,
      '[test] sshd -t',
      '[test] systemctl try-reload-or-restart ssh',
    ];
    await sshd.waitForLog('[test] systemctl try-reload-or-restart ssh'); // at the start
    for (const [action, params] of [
      ['domain.apply', { domain: 'ssh.example.com', php: '8.2' }],
      ['domain.delete', { domain: 'ssh.example.com' }],
    ]) {
      const { result, lines } = await testLines(sshd, () => sshd.call(action, params));
      assert.equal(result.ok, true, JSON.stringify(result));
      assert.deepEqual(lines.slice(-want.length), want, action);
    }
    assert.equal(existsSync(dropIn), false);
  } finally {
    await sshd.stop();
    tree.remove();
  }
});
