// Background jobs, certificates, services, PHP versions and package jobs over the agent socket.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import {
  APT_LIST_FIXTURE, finishedJob, startAgent, startAgentWithStandIns, tempTree, waitFor,
} from './lib/agent.mjs';

const RFC3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$/;
const ZERO = '0001-01-01T00:00:00Z';
const NOT_FOUND = 'Job nicht gefunden (Agent neu gestartet?)';
const BAD_PARAMS = 'ungültige Parameter';

let agent;
before(async () => { agent = await startAgent(); });
after(async () => { await agent.stop(); agent.tree.remove(); });

test('job identifiers: Unix seconds, then -1 and -2 from the agent start', async () => {
  const before = Math.floor(Date.now() / 1000);
  const first = await agent.call('apt.check');
  const second = await agent.call('apt.upgrade', { ignored: true });
  const after = Math.floor(Date.now() / 1000);
  assert.equal(first.ok, true);
  assert.deepEqual(Object.keys(first.data), ['job']);
  assert.match(first.data.job, /^[1-9]\d*-1$/);
  assert.match(second.data.job, /^[1-9]\d*-2$/);
  const seconds = Number(first.data.job.split('-')[0]);
  assert.ok(seconds >= before && seconds <= after, first.data.job);

  const check = await finishedJob(agent, first.data.job);
  assert.deepEqual(Object.keys(check), ['id', 'type', 'title', 'status', 'started', 'ended', 'result', 'log']);
  assert.equal(check.type, 'apt.check');
  assert.equal(check.title, 'Paketquellen prüfen');
  assert.equal(check.status, 'done');
  assert.match(check.started, RFC3339);
  assert.match(check.ended, RFC3339);
  assert.equal(check.log, '$ apt-get --error-on=any update\n\nFertig.\n');
  assert.deepEqual(Object.keys(check.result), ['packages', 'reboot_required', 'checked']);
  assert.deepEqual(check.result.packages, [
    { name: 'openssl', from: '3.0.15-1', to: '3.0.16-1', security: true },
    { name: 'nginx', from: '1.22.1-9', to: '1.22.1-9+deb12u1', security: false },
  ]);
  assert.equal(check.result.reboot_required, false);
  assert.match(check.result.checked, RFC3339);

  const upgrade = await finishedJob(agent, second.data.job);
  assert.equal(upgrade.type, 'apt.upgrade');
  assert.equal(upgrade.title, 'Systempakete aktualisieren');
  assert.equal(upgrade.log, '$ apt-get update\n$ apt-get -y -o Dpkg::Options::=--force-confdef '
    + '-o Dpkg::Options::=--force-confold upgrade\n\nFertig.\n');
  await agent.waitForLog('[test] apt-get -y -o Dpkg::Options::=--force-confdef');

  const file = join(agent.env.PANEL_LOG, 'jobs', `${first.data.job}.log`);
  assert.equal(readFileSync(file, 'utf8'), check.log);
  assert.equal(statSync(file).mode & 0o777, 0o640);
});

test('job.get: identifier matching and parameter errors', async () => {
  const { data: { job: id } } = await agent.call('apt.check', 'not even an object');
  await finishedJob(agent, id);
  const cases = [
    [{ ID: id }, true],
    [{ Id: id, other: [1] }, true],
    [{ id: `${id}0` }, NOT_FOUND],
    [{ id: '../../etc/passwd' }, NOT_FOUND],
    [{}, NOT_FOUND],
    [undefined, NOT_FOUND],
    [{ id: 5 }, BAD_PARAMS],
    [{ id: [id] }, BAD_PARAMS],
    [{ id: null }, NOT_FOUND],
    ['text', BAD_PARAMS],
    [[id], BAD_PARAMS],
    [17, BAD_PARAMS],
  ];
  for (const [params, expected] of cases) {
    const answer = await agent.call('job.get', params);
    if (expected === true) {
      assert.equal(answer.ok, true, JSON.stringify(params));
      assert.equal(answer.data.id, id);
    } else {
      assert.deepEqual(answer, { ok: false, error: expected }, JSON.stringify(params));
    }
  }
});

test('php.versions and services.list give the test-mode samples', async () => {
  assert.deepEqual(await agent.call('php.versions'), { ok: true, data: ['8.2', '8.3'] });
  assert.deepEqual(await agent.call('php.versions', { x: 1 }), { ok: true, data: ['8.2', '8.3'] });
  const names = ['nginx', 'mariadb', 'postfix', 'dovecot', 'fail2ban', 'ssh', 'cron', 'php8.2-fpm', 'php8.3-fpm'];
  for (const params of [undefined, null, 'x']) {
    const answer = await agent.call('services.list', params);
    assert.deepEqual(answer, { ok: true, data: names.map((name) => ({ name, active: 'active', enabled: 'enabled' })) });
    assert.deepEqual(Object.keys(answer.data[0]), ['name', 'active', 'enabled']);
  }
});

test('service.action: every check and its message', async () => {
  const notAllowed = 'Dienst ist nicht freigegeben';
  const unknownOp = 'unbekannte Aktion';
  const cases = [
    [{ Name: 'nginx', Op: 'restart' }, null],
    [{ name: 'php8.3-fpm', op: 'reload' }, null],
    [{ name: 'ssh', op: 'restart' }, null],
    [{ name: 'ssh', op: 'reload' }, null],
    [{ name: 'ssh', op: 'start' }, null],
    [{ name: 'ssh', op: 'stop' }, 'SSH wird aus Sicherheitsgründen nicht über das Panel gestoppt'],
    [{ name: 'nginx.service', op: 'restart' }, notAllowed],
    [{ name: '../nginx', op: 'restart' }, notAllowed],
    [{ name: 'nginx/../../x', op: 'restart' }, notAllowed],
    [{ name: 'ngi nx', op: 'restart' }, notAllowed],
    [{ name: 'nginx; reboot', op: 'restart' }, notAllowed],
    [{ name: 'Nginx', op: 'restart' }, notAllowed],
    [{ name: 'SSH', op: 'stop' }, notAllowed],
    [{ name: 'apache2', op: 'restart' }, notAllowed],
    [{ name: '', op: 'restart' }, notAllowed],
    [{}, notAllowed],
    [undefined, notAllowed],
    [{ name: 'nginx', op: 'Restart' }, unknownOp],
    [{ name: 'nginx', op: 'RELOAD' }, unknownOp],
    [{ name: 'ssh', op: 'STOP' }, unknownOp],
    [{ name: 'nginx', op: 'mask' }, unknownOp],
    [{ name: 'nginx', op: '--now' }, unknownOp],
    [{ name: 'nginx' }, unknownOp],
    [{ name: 42, op: 'restart' }, BAD_PARAMS],
    [{ name: 'nginx', op: ['restart'] }, BAD_PARAMS],
    [{ name: { x: 1 }, op: 'restart' }, BAD_PARAMS],
    ['nginx', BAD_PARAMS],
    [['nginx', 'restart'], BAD_PARAMS],
  ];
  for (const [params, error] of cases) {
    const answer = await agent.call('service.action', params);
    if (error === null) {
      // Success carries no "data" key at all.
      assert.deepEqual(answer, { ok: true }, JSON.stringify(params));
    } else {
      assert.deepEqual(answer, { ok: false, error }, JSON.stringify(params));
    }
  }
  await agent.waitForLog('[test] systemctl restart nginx.service');
  await agent.waitForLog('[test] systemctl reload php8.3-fpm.service');
  assert.ok(!agent.log.includes('systemctl stop ssh'), 'the refused stop reached systemctl');
});

test('ssl.issue: parameter checks start no job', async () => {
  const badEmail = 'ungültige E-Mail-Adresse';
  const spec = { domain: 'example.com', php: '8.2', www: false, ssl: false };
  const cases = [
    [{ ...spec, email: 'admin@localhost' }, badEmail],
    [{ ...spec, email: `${'a'.repeat(65)}@example.com` }, badEmail],
    [{ ...spec, email: `a@${'b'.repeat(191)}.de` }, badEmail],
    [{ ...spec, email: `a@example.${'c'.repeat(64)}` }, badEmail],
    [{ ...spec, email: 'ad min@example.com' }, badEmail],
    [{ ...spec, email: 'admin@example.com ' }, badEmail],
    [{ ...spec, email: 'admin@example.com\n-d evil.com' }, badEmail],
    [{ ...spec, email: '' }, badEmail],
    // certbot would read these as options
    [{ ...spec, email: '-admin@example.com' }, badEmail],
    [{ ...spec, email: '--staging@example.com' }, badEmail],
    [spec, badEmail],
    [{ ...spec, domain: 'exa_mple.com', email: 'a@b.de' }, 'ungültiger Domainname'],
    [{ ...spec, domain: 'example.com/../x', email: 'a@b.de' }, 'ungültiger Domainname'],
    [{ ...spec, php: '7.4', email: 'a@b.de' }, 'PHP-Version 7.4 ist nicht installiert'],
    [{ ...spec, php: '../8.2', email: 'a@b.de' }, 'PHP-Version ../8.2 ist nicht installiert'],
    [{ ...spec, email: ['a@b.de'] }, BAD_PARAMS],
    [{ ...spec, www: 'true', email: 'a@b.de' }, BAD_PARAMS],
    [{ ...spec, domain: 7, email: 'a@b.de' }, BAD_PARAMS],
    ['example.com', BAD_PARAMS],
  ];
  const probe = async () => {
    const { data: { job } } = await agent.call('apt.check');
    await finishedJob(agent, job);
    return Number(job.split('-')[1]);
  };
  const start = await probe();
  for (const [params, error] of cases) {
    assert.deepEqual(await agent.call('ssl.issue', params), { ok: false, error }, JSON.stringify(params));
  }
  assert.equal(await probe(), start + 1, 'a refused ssl.issue started a job');
});

// What certbot runs after a renewal, so that nginx loads the new certificate.
const DEPLOY_HOOK = `#!/bin/sh
# certbot runs this after it renewed a certificate: nginx keeps serving the old one until it
# reloads its configuration.
set -e
if nginx -t -q; then
    systemctl reload nginx
fi
`;

test('ssl.issue: the certificate job ends done with the normalised domain', async () => {
  for (const www of [false, true]) {
    const logStart = agent.log.length;
    const answer = await agent.call('ssl.issue', { Domain: ' Shop.Example.ORG ', PHP: '8.3', WWW: www, Email: 'ops@example.org' });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.deepEqual(Object.keys(answer.data), ['job']);
    const job = await finishedJob(agent, answer.data.job);
    assert.equal(job.type, 'ssl.issue');
    assert.equal(job.title, 'SSL-Zertifikat für shop.example.org');
    assert.equal(job.status, 'done', job.error);
    assert.deepEqual(job.result, { domain: 'shop.example.org', ssl: true });
    const names = www ? ' -d shop.example.org -d www.shop.example.org' : ' -d shop.example.org';
    // The challenges go to root's own directory, never into the site's public/.
    const certbot = `$ certbot certonly --webroot -w ${join(agent.env.PANEL_WWW, '.acme')}`
      + ' --non-interactive --agree-tos -m ops@example.org --cert-name shop.example.org --keep-until-expiring'
      + `${names}\n`;
    assert.ok(job.log.startsWith(certbot), job.log);
    assert.ok(job.log.endsWith('\nFertig.\n'), job.log);
    // The deploy hook is in place before certbot runs.
    const steps = agent.log.slice(logStart).split('\n')
      .map((l) => l.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, ''))
      .filter((l) => l.startsWith('[test] ') && !l.includes('/.acme an'));
    assert.equal(steps[0], `[test] schreibe /etc/letsencrypt/renewal-hooks/deploy/zorna-reload-nginx (${Buffer.byteLength(DEPLOY_HOOK)} Bytes)`, steps.join('\n'));
    assert.ok(steps[1].startsWith('[test] certbot certonly '), steps.join('\n'));
  }
});

test('after a restart earlier jobs are gone, their log files stay, and counting starts again', async () => {
  const tree = tempTree();
  try {
    let a = await startAgent({ tree });
    const { data: { job } } = await a.call('apt.check');
    await finishedJob(a, job);
    await a.stop();
    a = await startAgent({ tree });
    try {
      assert.deepEqual(await a.call('job.get', { id: job }), { ok: false, error: NOT_FOUND });
      assert.ok(existsSync(join(tree.env.PANEL_LOG, 'jobs', `${job}.log`)));
      const next = await a.call('apt.check');
      assert.match(next.data.job, /-1$/);
    } finally {
      await a.stop();
    }
  } finally {
    tree.remove();
  }
});

test('without a writable jobs directory, jobs keep their log in memory', async () => {
  const tree = tempTree();
  // A file where the log directory should be: neither it nor jobs/ can be created.
  writeFileSync(tree.env.PANEL_LOG, 'kein Verzeichnis');
  const a = await startAgent({ tree });
  try {
    const { data: { job } } = await a.call('apt.upgrade');
    const done = await finishedJob(a, job);
    assert.equal(done.status, 'done');
    assert.ok(done.log.endsWith('\nFertig.\n'));
  } finally {
    await a.stop();
    tree.remove();
  }
});

// Real package jobs need real commands: stand-ins for apt-get and apt come first in PATH.
test('package jobs for real: a running job, a queued one, then both results', async (t) => {
  if (process.getuid() !== 0) return t.skip('the agent runs live only as root');
  const tree = tempTree();
  const release = join(tree.root, 'release');
  const a = await startAgentWithStandIns(tree, {
    'apt-get': `[ "$LC_ALL" = C ] && [ "$DEBIAN_FRONTEND" = noninteractive ] || exit 9
echo "apt-get $*"
case "$*" in *update) while [ ! -e ${release} ]; do sleep 0.01; done;; esac
exit 0
`,
    apt: `[ "$LC_ALL" = C ] || exit 9
head -n 3 ${APT_LIST_FIXTURE} >&2
tail -n +4 ${APT_LIST_FIXTURE}
`,
  });
  try {
    const check = (await a.call('apt.check')).data.job;
    // The stand-in's own line, after the command line the job logs first (which holds the same
    // words): waiting for the words alone raced the stand-in's start on a busy machine.
    await waitFor(async () => ((await a.call('job.get', { id: check })).data.log ?? '').includes('\napt-get --error-on=any update\n'), { what: 'first output' });
    const upgrade = (await a.call('apt.upgrade')).data.job;
    await new Promise((r) => setTimeout(r, 200));

    const running = (await a.call('job.get', { id: check })).data;
    assert.deepEqual(Object.keys(running), ['id', 'type', 'title', 'status', 'started', 'ended', 'log']);
    assert.equal(running.status, 'running');
    assert.equal(running.ended, ZERO);
    assert.equal(running.log, '$ apt-get --error-on=any update\napt-get --error-on=any update\n');
    const queued = (await a.call('job.get', { id: upgrade })).data;
    assert.deepEqual(Object.keys(queued), ['id', 'type', 'title', 'status', 'started', 'ended']);
    assert.equal(queued.status, 'running');

    writeFileSync(release, '');
    const checked = await finishedJob(a, check);
    const upgraded = await finishedJob(a, upgrade);
    for (const job of [checked, upgraded]) {
      assert.equal(job.status, 'done', job.error);
      assert.equal(job.result.packages.length, 146);
      assert.deepEqual(job.result.packages[0], { name: 'appstream', from: '0.16.1-2', to: '0.16.1-2+b1', security: false });
      assert.ok(job.log.endsWith('\n146 Pakete können aktualisiert werden.\n\nFertig.\n'), job.log);
    }
    assert.equal(upgraded.log, '$ apt-get update\napt-get update\n'
      + '$ apt-get -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold upgrade\n'
      + 'apt-get -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold upgrade\n'
      + '146 Pakete können aktualisiert werden.\n\nFertig.\n');
  } finally {
    writeFileSync(release, '');
    await a.stop();
    tree.remove();
  }
});
