// A site's PHP values in "domain.apply" over the socket of a test-mode agent: the agent's own
// refusals (it must not trust the panel), the state file it keeps them in, and that an apply
// without them — a PHP switch, a certificate job, an apply after a restart — renders them still.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { finishedJob, startAgent, tempTree, testLines } from './lib/agent.mjs';

const tree = tempTree();
const stateDir = join(tree.root, 'agent-state');
const env = { PANEL_AGENT_STATE: stateDir };
const stateFile = (domain) => join(stateDir, 'sites', `${domain}.json`);
let agent;
before(async () => { agent = await startAgent({ tree, env }); });
after(async () => { await agent.stop(); tree.remove(); });

const apply = (params) => testLines(agent, () => agent.call('domain.apply', { php: '8.2', ...params }));

test('domain.apply refuses PHP values the agent does not accept, before anything runs', async () => {
  const invalid = (name) => `ungültige PHP-Einstellung ${name}`;
  const cases = [
    [{ memory_limit: 31 }, invalid('memory_limit')],
    [{ memory_limit: 2049 }, invalid('memory_limit')],
    [{ upload_max_filesize: 0 }, invalid('upload_max_filesize')],
    [{ upload_max_filesize: 2049 }, invalid('upload_max_filesize')],
    [{ post_max_size: 0 }, invalid('post_max_size')],
    [{ post_max_size: 2049 }, invalid('post_max_size')],
    [{ max_execution_time: 0 }, invalid('max_execution_time')],
    [{ max_execution_time: 3601 }, invalid('max_execution_time')],
    [{ max_input_vars: 999 }, invalid('max_input_vars')],
    [{ max_input_vars: 100001 }, invalid('max_input_vars')],
    [{ memory_limit: -1 }, invalid('memory_limit')],
    [{ memory_limit: 1e20 }, invalid('memory_limit')],
    [{ memory_limit: '256M' }, invalid('memory_limit')],
    [{ memory_limit: 256.5 }, invalid('memory_limit')],
    [{ display_errors: 'on' }, invalid('display_errors')],
    [{ display_errors: 1 }, invalid('display_errors')],
    // Names the pool must never take from the panel: they would open the site's limits.
    [{ memory_limit: 256, open_basedir: '/' }, invalid('open_basedir')],
    [{ disable_functions: '' }, invalid('disable_functions')],
    [{ 'auto_prepend_file': '/etc/shadow' }, invalid('auto_prepend_file')],
    [{ 'memory_limit] = 1\nphp_admin_value[open_basedir': 1 }, invalid('memory_limit] = 1\nphp_admin_value[open_basedir')],
    [{ MEMORY_LIMIT: 256 }, invalid('MEMORY_LIMIT')],
    [{ upload_max_filesize: 100, post_max_size: 99 }, 'post_max_size muss mindestens so groß sein wie upload_max_filesize'],
  ];
  const { lines } = await testLines(agent, async () => {
    for (const [settings, error] of cases) {
      const answer = await agent.call('domain.apply', { domain: 'example.com', php: '8.2', php_settings: settings });
      assert.deepEqual(answer, { ok: false, error, kind: 'refused' }, JSON.stringify(settings));
    }
  });
  assert.deepEqual(lines, []);
  assert.equal(existsSync(stateDir), false);
});

// The byte counts of the pool and vhost the agent writes; test mode logs them in place of the
// files, whose text the unit tests check.
function sizes(lines) {
  const bytes = (re) => {
    const line = lines.find((l) => re.test(l));
    assert.ok(line, lines.join('\n'));
    return Number(line.match(/\((\d+) Bytes\)$/)[1]);
  };
  return {
    pool: bytes(/^\[test\] schreibe \/etc\/php\/\d\.\d\/fpm\/pool\.d\/zorna-shop\.example\.com\.conf /),
    vhost: bytes(/^\[test\] schreibe \/etc\/nginx\/sites-available\/zorna-shop\.example\.com\.conf /),
  };
}

test('PHP values are kept through a PHP switch, a certificate job and a restart; {} clears them', async () => {
  const domain = 'shop.example.com';
  const settings = { memory_limit: 256, upload_max_filesize: 100, post_max_size: 128, max_execution_time: 120, max_input_vars: 3000, display_errors: true };
  const poolLines = 'php_value[memory_limit] = 256M\nphp_value[upload_max_filesize] = 100M\n'
    + 'php_value[post_max_size] = 128M\nphp_value[max_execution_time] = 120\n'
    + 'php_value[max_input_vars] = 3000\nphp_flag[display_errors] = on\n';
  // "64m" becomes "128m", and the PHP location waits 130 s.
  const vhostGrowth = 1 + '        fastcgi_read_timeout 130s;\n'.length;

  const plain = await apply({ domain });
  assert.equal(plain.result.ok, true, JSON.stringify(plain.result));
  const without = sizes(plain.lines);

  const set = await apply({ domain: 'Shop.Example.com', php_settings: { ...settings, memory_limit: null } });
  assert.equal(set.result.ok, true, JSON.stringify(set.result));
  const stored = { ...settings };
  delete stored.memory_limit;
  assert.deepEqual(JSON.parse(readFileSync(stateFile(domain), 'utf8')), { php_settings: stored });

  const full = await apply({ domain, php_settings: settings });
  assert.equal(full.result.ok, true);
  assert.deepEqual(sizes(full.lines), { pool: without.pool + poolLines.length, vhost: without.vhost + vhostGrowth });
  assert.deepEqual(JSON.parse(readFileSync(stateFile(domain), 'utf8')), { php_settings: settings });
  assert.equal(statSync(stateFile(domain)).mode & 0o777, 0o600);
  assert.equal(statSync(join(stateDir, 'sites')).mode & 0o777, 0o700);
  assert.equal(statSync(stateDir).mode & 0o777, 0o700);

  const switched = await apply({ domain, php: '8.3' });
  assert.equal(switched.result.ok, true);
  assert.ok(switched.lines.includes('[test] php-fpm8.3 -t'), switched.lines.join('\n'));
  assert.deepEqual(sizes(switched.lines), { pool: without.pool + poolLines.length, vhost: without.vhost + vhostGrowth });

  const tls = await testLines(agent, async () => {
    const started = await agent.call('ssl.issue', { domain, php: '8.3', www: false, email: 'ops@example.com' });
    assert.equal(started.ok, true, JSON.stringify(started));
    const job = await finishedJob(agent, started.data.job);
    assert.equal(job.status, 'done', job.error);
  });
  const withTls = sizes(tls.lines);
  assert.equal(withTls.pool, without.pool + poolLines.length);
  // The vhost on 443 carries the same body limit and timeout as the plain one did.
  const plainTls = await apply({ domain, ssl: true, php_settings: {} });
  assert.equal(plainTls.result.ok, true);
  assert.equal(existsSync(stateFile(domain)), false);
  assert.deepEqual(sizes(plainTls.lines), { pool: without.pool, vhost: withTls.vhost - vhostGrowth });

  assert.equal((await apply({ domain, php_settings: { memory_limit: 512 } })).result.ok, true);
  await agent.stop();
  agent = await startAgent({ tree, env });
  const restarted = await apply({ domain });
  assert.equal(restarted.result.ok, true);
  assert.equal(sizes(restarted.lines).pool, without.pool + 'php_value[memory_limit] = 512M\n'.length);
  assert.deepEqual(JSON.parse(readFileSync(stateFile(domain), 'utf8')), { php_settings: { memory_limit: 512 } });

  const deleted = await testLines(agent, () => agent.call('domain.delete', { domain }));
  assert.equal(deleted.result.ok, true, JSON.stringify(deleted.result));
  assert.equal(existsSync(stateFile(domain)), false);
});
