// Sites' SFTP access end to end: in a private mount and network namespace (overlays over /etc and
// /run, the sites' trees on a tmpfs at a root-owned path, as sshd's chroot needs) a live agent
// makes two real sites served by the machine's nginx and PHP-FPM, switches their access on and
// adds keys and passwords through its sftp actions; the real sshd with the agent's drop-in and
// the real sftp client (sshpass for passwords) then show what a site's owner can and cannot do.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitFor } from './lib/agent.mjs';
import {
  CLIENT_OPTIONS, inside, keyPair, sshdSkip, startAgentIn, startDaemon, startNamespace, startSshd, stop, tryInside,
} from './lib/sshd.mjs';

const WWW = '/run/zorna-test-www';
const SITE = 'sftp.example';
const USER = 'w_sftp_example';
const OTHER = 'other.example';
const OTHER_USER = 'w_other_example';
const KEYS = '/etc/ssh/zorna-keys';

// The PHP versions whose PHP-FPM is installed, as the agent finds them.
const phpVersions = existsSync('/etc/php')
  ? readdirSync('/etc/php').filter((v) => existsSync(`/etc/php/${v}/fpm`) && existsSync(`/usr/sbin/php-fpm${v}`)).sort()
  : [];
const skip = sshdSkip()
  || (!existsSync('/usr/sbin/nginx') ? 'nginx is not installed (scripts/setup)' : false)
  || (phpVersions.length === 0 ? 'no PHP-FPM is installed (scripts/setup)' : false)
  || (!existsSync('/usr/bin/sshpass') ? 'sshpass is not installed (scripts/setup)' : false);

describe('SFTP for each site against the real sshd, nginx and PHP-FPM', { skip }, () => {
  let dir;
  let holder;
  let agent;
  let sshd;
  const daemons = [];
  const keys = {};
  let upload;
  let sessions = 0;
  // The first PHP version, and the one a switch goes to: another where installed.
  const php = phpVersions[0];
  const switched = phpVersions[1] ?? phpVersions[0];

  const call = async (action, params) => {
    const answer = await agent.call(action, params);
    assert.equal(answer.ok, true, `${action}: ${JSON.stringify(answer)}\n${agent.log}`);
    return answer.data;
  };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'zorna-sftp-'));
    holder = await startNamespace(dir, { network: true, tmpfs: [WWW, '/var/log'], dirs: ['/var/log/nginx'] });
    for (const v of new Set([php, switched])) {
      daemons.push(await startDaemon(holder, `php-fpm${v}`, ['-F', '-O', '-y', `/etc/php/${v}/fpm/php-fpm.conf`],
        'ready to handle connections', `PHP-FPM ${v}`));
    }
    daemons.push(await startDaemon(holder, 'nginx', ['-g', 'daemon off;'],
      () => existsSync(join(dir, 'run-upper', 'nginx.pid')), 'nginx'));
    const reloads = { nginx: 'nginx -s reload' };
    for (const v of new Set([php, switched])) reloads[`php${v}-fpm`] = `kill -USR2 $(cat /run/php/php${v}-fpm.pid)`;
    agent = await startAgentIn(holder, { reloads, env: { PANEL_WWW: WWW } });
    // After the agent's start has written the drop-in, which sshd reads once.
    sshd = await startSshd(holder, 'sshd', '127.0.0.1:22');

    for (const [domain, name] of [[SITE, 'site'], [OTHER, 'other']]) {
      await call('domain.apply', { domain, php, www: false });
      await call('sftp.set', { domain, enabled: true });
      keys[name] = keyPair(dir, name);
      await call('sftp.key.add', { domain, key: readFileSync(`${keys[name]}.pub`, 'utf8') });
    }

    // What the owner uploads, with the modes an editor leaves.
    upload = join(dir, 'upload');
    mkdirSync(join(upload, 'docs'), { recursive: true });
    writeFileSync(join(upload, 'hello.txt'), 'Hallo aus der ersten Sitzung\n');
    writeFileSync(join(upload, 'docs', 'who.php'), '<?php echo "php:", posix_getpwuid(posix_geteuid())["name"], "\\n";\n');
    writeFileSync(join(upload, 'second.txt'), 'Hallo aus der zweiten Sitzung\n');
    writeFileSync(join(upload, 'password.txt'), 'Hallo mit Passwort\n');
    // Whatever the test's umask: sftp sends the local modes along.
    chmodSync(join(upload, 'docs'), 0o755);
    for (const f of ['hello.txt', 'docs/who.php', 'second.txt', 'password.txt']) chmodSync(join(upload, f), 0o644);
  });

  after(async () => {
    await stop(sshd);
    await agent?.stop();
    for (const d of daemons.reverse()) await stop(d, 'SIGTERM');
    await stop(holder);
    agent?.tree.remove();
    if (dir) rmSync(dir, { recursive: true, force: true });
    // Users and files lived in the namespace's overlays only.
    assert.throws(() => execFileSync('id', [USER], { stdio: 'ignore' }));
  });

  // One sftp session running `commands` as a batch, with the key `key` or the password
  // `password`: {code, stdout, stderr}. sftp's -b would imply BatchMode=yes, which forbids the
  // password prompt; the option given first wins.
  async function sftp(user, commands, { key, password } = {}) {
    const batch = join(dir, `batch-${++sessions}`);
    writeFileSync(batch, `${commands.join('\n')}\n`);
    const auth = password === undefined
      ? ['-o', 'BatchMode=yes', '-o', 'IdentitiesOnly=yes', '-o', 'PasswordAuthentication=no', '-i', key]
      : ['-o', 'BatchMode=no', '-o', 'PubkeyAuthentication=no', '-o', 'PreferredAuthentications=password',
        '-o', 'NumberOfPasswordPrompts=1'];
    const args = [...CLIENT_OPTIONS, ...auth, '-b', batch, `${user}@127.0.0.1`];
    const logStart = sshd.log.length;
    const r = password === undefined
      ? await tryInside(holder, 'sftp', args)
      : await tryInside(holder, 'sshpass', ['-e', 'sftp', ...args], { env: { ...process.env, SSHPASS: password } });
    r.logStart = logStart;
    return r;
  }
  // What sshd logged about session `r` matches `want`: its output may reach this process after
  // the client's exit.
  const sshdSaid = (r, want, what) => waitFor(() => want.test(sshd.log.slice(r.logStart)), { what })
    .catch(() => assert.fail(`${what}: sshd said ${sshd.log.slice(r.logStart)}`));
  const loggedIn = (r, what) => assert.equal(r.code, 0, `${what}: ${JSON.stringify(r)}\nsshd: ${sshd.log.slice(r.logStart)}`);
  // A login refused by sshd, after the method `method` was tried where given.
  const refused = async (r, what, method) => {
    assert.equal(r.code, 255, `${what}: ${JSON.stringify(r)}`);
    assert.match(r.stderr, /Permission denied/, `${what}: ${JSON.stringify(r)}`);
    if (method) await sshdSaid(r, new RegExp(`Failed ${method} for (invalid user )?w_`), what);
  };

  // The page nginx serves for `host`; the reloads only signal the masters, so it may take a moment.
  async function fetchSite(host, path, want, scheme = 'http') {
    let last;
    const url = scheme === 'https' ? `https://${host}${path}` : `http://127.0.0.1${path}`;
    await waitFor(async () => {
      last = await tryInside(holder, 'curl', ['-sk', '--resolve', `${host}:443:127.0.0.1`, '-H', `Host: ${host}`, url]);
      return last.code === 0 && want.test(last.stdout);
    }, { timeoutMs: 20000, what: `${url} for ${host} to show ${want}` }).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(last)}`));
    return last.stdout;
  }

  const statOf = (path) => inside(holder, 'stat', ['-c', '%U:%G %a', path]).trim();
  const siteRoot = `${WWW}/${SITE}`;
  // The lines sftp printed for the batch command `command`, up to the next one.
  const outputOf = (stdout, command) => {
    const lines = stdout.split('\n');
    const start = lines.indexOf(`sftp> ${command}`);
    assert.ok(start >= 0, stdout);
    const end = lines.findIndex((l, i) => i > start && l.startsWith('sftp> '));
    return lines.slice(start + 1, end < 0 ? undefined : end).filter((l) => l);
  };

  it('with a key, files and a directory uploaded in two sessions are served by nginx and run by PHP as the site\'s user', async () => {
    loggedIn(await sftp(USER, ['cd public', `put ${upload}/hello.txt`, `put -r ${upload}/docs`], { key: keys.site }), 'first session');
    loggedIn(await sftp(USER, ['cd public/docs', `put ${upload}/second.txt`], { key: keys.site }), 'second session');

    assert.equal(await fetchSite(SITE, '/hello.txt', /erste/), 'Hallo aus der ersten Sitzung\n');
    assert.equal(await fetchSite(SITE, '/docs/second.txt', /zweite/), 'Hallo aus der zweiten Sitzung\n');
    assert.equal(await fetchSite(SITE, '/docs/who.php', /^php:/), `php:${USER}\n`);
    // Owned by the user, readable for nginx's group through public/'s set-group-id bit, which
    // the client's mode changes could not clear.
    assert.equal(statOf(`${siteRoot}/public/docs`), `${USER}:www-data 2750`);
    assert.equal(statOf(`${siteRoot}/public/docs/second.txt`), `${USER}:www-data 640`);
  });

  it('a session sees the site\'s tree as / and nothing else: ls, cd .., get /etc/passwd', async () => {
    const got = join(dir, 'got');
    const r = await sftp(USER, ['ls -1a', 'cd ..', 'pwd', 'ls -1a', '-cd /etc', `-get /etc/passwd ${got}-1`,
      `-get ../../../etc/passwd ${got}-2`, `-get /proc/self/environ ${got}-3`], { key: keys.site });
    loggedIn(r, 'session');
    assert.deepEqual(outputOf(r.stdout, 'ls -1a'), ['.', '..', 'logs', 'private', 'public', 'tmp']);
    assert.deepEqual(outputOf(r.stdout, 'pwd'), ['Remote working directory: /']);
    assert.equal(r.stdout.split('\n').filter((l) => l === 'sftp> ls -1a').length, 2);
    assert.deepEqual(outputOf(r.stdout.slice(r.stdout.lastIndexOf('sftp> pwd')), 'ls -1a'),
      ['.', '..', 'logs', 'private', 'public', 'tmp']);
    for (const n of [1, 2, 3]) assert.equal(existsSync(`${got}-${n}`), false, `get ${n}: ${r.stdout}${r.stderr}`);
    assert.match(r.stderr, /File "\/etc\/passwd" not found/);
  });

  it('with the password the same login works, and after the password is removed it fails', async () => {
    const { password } = await call('sftp.password', { domain: SITE });
    assert.match(password, /^[A-Za-z0-9]{24}$/);
    assert.equal((await call('sftp.get', { domain: SITE })).password, true);
    const r = await sftp(USER, ['cd public', `put ${upload}/password.txt`, 'ls -1a /'], { password });
    loggedIn(r, 'password login');
    await sshdSaid(r, new RegExp(`Accepted password for ${USER} `), 'the password login');
    assert.equal(await fetchSite(SITE, '/password.txt', /Passwort/), 'Hallo mit Passwort\n');
    await refused(await sftp(USER, ['ls'], { password: `${password}x` }), 'a wrong password', 'password');

    await call('sftp.password.delete', { domain: SITE });
    assert.equal((await call('sftp.get', { domain: SITE })).password, false);
    await refused(await sftp(USER, ['ls'], { password }), 'the removed password', 'password');
    loggedIn(await sftp(USER, ['ls'], { key: keys.site }), 'the key after the password went');
  });

  it('after a PHP switch and a re-apply with a certificate the login still works: Root stays root\'s', async () => {
    await call('domain.apply', { domain: SITE, php: switched, www: false });
    assert.equal(statOf(siteRoot), `root:${USER} 751`);
    loggedIn(await sftp(USER, ['ls'], { key: keys.site }), `after the switch to PHP ${switched}`);
    assert.equal(await fetchSite(SITE, '/docs/who.php', /^php:/), `php:${USER}\n`);

    // What a certificate job does once certbot is done: the domain applied again with TLS.
    const live = `/etc/letsencrypt/live/${SITE}`;
    inside(holder, 'mkdir', ['-p', live]);
    inside(holder, 'openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-days', '2', '-subj', `/CN=${SITE}`, '-keyout', `${live}/privkey.pem`, '-out', `${live}/fullchain.pem`],
    { stdio: 'ignore' });
    await call('domain.apply', { domain: SITE, php: switched, www: false, ssl: true });
    assert.equal(statOf(siteRoot), `root:${USER} 751`);
    loggedIn(await sftp(USER, ['ls'], { key: keys.site }), 'after the certificate');
    assert.equal(await fetchSite(SITE, '/hello.txt', /erste/, 'https'), 'Hallo aus der ersten Sitzung\n');
  });

  it("another site's user and key do not get into this site", async () => {
    await refused(await sftp(USER, ['ls'], { key: keys.other }), "the other site's key on this site's user");
    await refused(await sftp(OTHER_USER, ['ls'], { key: keys.site }), "this site's key on the other site's user");
    const r = await sftp(OTHER_USER, ['ls -1a public'], { key: keys.other });
    loggedIn(r, "the other site's own login");
    assert.deepEqual(outputOf(r.stdout, 'ls -1a public'), ['public/.', 'public/..', 'public/index.html']);
  });

  it("sftp.key.add refuses options, a 1024-bit RSA key and garbage; the site's user cannot change its key file", async () => {
    const keyFile = `${KEYS}/${USER}`;
    const before = inside(holder, 'cat', [keyFile]);
    const pub = readFileSync(`${keys.site}.pub`, 'utf8').trim();
    const [type, blob] = pub.split(' ');
    const short = readFileSync(`${keyPair(dir, 'short', ['-t', 'rsa', '-b', '1024'])}.pub`, 'utf8');
    const cases = [
      [`command="/bin/sh" ${pub}`, /^Optionen vor dem Schlüssel/],
      [`restrict,port-forwarding ${pub}`, /^Optionen vor dem Schlüssel/],
      [short, /^RSA-Schlüssel mit 1024 Bit sind zu kurz/],
      ['das ist kein Schlüssel', /^Schlüsseltyp nicht unterstützt/],
      [`${type} ${blob.slice(0, 20)}`, /^Die Schlüsseldaten passen nicht zum Typ|^Die Schlüsseldaten fehlen/],
      [`${type} ${blob}\n${type} ${blob} zweite`, /^Der Schlüssel muss genau eine Zeile sein/],
    ];
    for (const [key, error] of cases) {
      const answer = await agent.call('sftp.key.add', { domain: SITE, key });
      assert.equal(answer.ok, false, JSON.stringify(key));
      assert.equal(answer.kind, 'refused', JSON.stringify(answer));
      assert.match(answer.error, error, JSON.stringify(key));
    }
    assert.equal(inside(holder, 'cat', [keyFile]), before);
    assert.equal(statOf(KEYS), 'root:root 755');
    assert.equal(statOf(keyFile), 'root:root 644');

    // As the site's user: no append, no file beside it, no rename, no removal.
    const planted = readFileSync(`${keys.other}.pub`, 'utf8').trim();
    for (const script of [
      `echo "$0" >> ${keyFile}`, `echo "$0" > ${keyFile}.new`, `mv -f ${keyFile} ${KEYS}/old`, `rm -f ${keyFile}`,
    ]) {
      const r = await tryInside(holder, 'runuser', ['-u', USER, '--', 'sh', '-c', script, planted]);
      assert.notEqual(r.code, 0, `${script}: ${JSON.stringify(r)}`);
      assert.match(r.stderr, new RegExp(`${KEYS}/\\S*: Permission denied`), script);
    }
    assert.equal(inside(holder, 'cat', [keyFile]), before);
    await refused(await sftp(USER, ['ls'], { key: keys.other }), 'the key the user tried to add');
  });

  it('switched off, neither the key nor a password gets in; switched on again, the kept key does', async () => {
    const { password } = await call('sftp.password', { domain: SITE });
    loggedIn(await sftp(USER, ['ls'], { password }), 'the password while on');
    assert.equal((await call('sftp.set', { domain: SITE, enabled: false })).enabled, false);
    const key = await sftp(USER, ['ls'], { key: keys.site });
    await refused(key, 'the key while off');
    await sshdSaid(key, new RegExp(`User ${USER} from 127\\.0\\.0\\.1 not allowed because none of user's groups are listed in AllowGroups`), 'the key while off');
    await refused(await sftp(USER, ['ls'], { password }), 'the password while off', 'password');
    loggedIn(await sftp(OTHER_USER, ['ls'], { key: keys.other }), 'the other site, still on');

    assert.equal((await call('sftp.set', { domain: SITE, enabled: true })).enabled, true);
    loggedIn(await sftp(USER, ['ls'], { key: keys.site }), 'the key once on again');
  });
});
