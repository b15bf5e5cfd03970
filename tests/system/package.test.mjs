// The Debian package on a whole system: built with dpkg-buildpackage, checked by lintian, installed
// with apt into a systemd booted in namespaces of its own, used through the panel's HTTPS API
// against the real nginx and PHP-FPM, and updated through the panel to a later release.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { bootSystem, namespacesUnavailable } from './lib/system.mjs';
import { buildPackage, buildRelease } from './lib/package.mjs';
import { oldCertificatesTests } from './lib/old_certificates.mjs';
import { upgradeSafetyTests, purgeTests } from './lib/upgrade_safety.mjs';
import { sshBoundaryTests } from './lib/ssh_boundary.mjs';
import { siteIsolationTests } from './lib/site_isolation.mjs';
import { siteDatabasesTests } from './lib/site_databases.mjs';
import { siteSftpTests } from './lib/site_sftp.mjs';
import { sitePhpTests } from './lib/site_php.mjs';
import { siteTasksTests } from './lib/site_tasks.mjs';
import { siteBackupsTests } from './lib/site_backups.mjs';
import { panelBackupsTests } from './lib/panel_backups.mjs';

const SOURCE = resolve(process.env.ZORNA_SOURCE_DIR ?? '.');
const WORK = resolve(process.env.ZORNA_BUILD_DIR ?? 'build', 'system-test');
const PASSWORD = 'richtig-geheim-1';
const skip = namespacesUnavailable();
if (skip) console.log(`# system test skipped: ${skip}`);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('Debian package under systemd', { skip }, () => {
  let pkg;
  let sys;
  let release;
  let level1; // the program of the installed update-1.zip

  // One HTTPS request to the panel from inside the system, with the session kept in a cookie jar;
  // `file` is sent as the form field "file", like the updates page's upload. While the panel
  // restarts, the status is 0.
  async function api(method, path, body, { file } = {}) {
    const args = [`rm -f /tmp/api.out; curl -sk -o /tmp/api.out -w '%{http_code}' -b /root/cookies -c /root/cookies`,
      `-X ${method} -H 'X-Requested-With: panel'`];
    if (body !== undefined) args.push(`-H 'Content-Type: application/json' --data-binary @-`);
    if (file !== undefined) args.push(`-F 'file=@${file};type=application/zip'`);
    args.push(`https://127.0.0.1:8443${path}; echo; cat /tmp/api.out 2>/dev/null || true`);
    const out = await sys.ok(args.join(' '), { input: body === undefined ? '' : JSON.stringify(body) });
    const [status, ...rest] = out.split('\n');
    const text = rest.join('\n');
    let json;
    try { json = JSON.parse(text); } catch { json = undefined; }
    return { status: Number(status), text, json };
  }

  // nginx's reload only signals its master, so a new site may take a moment to appear.
  async function fetchSite(host, path, want) {
    let last;
    for (let i = 0; i < 100; i++) {
      last = await sys.sh(`curl -s -H 'Host: ${host}' http://127.0.0.1${path}`);
      if (last.code === 0 && want.test(last.stdout)) return last.stdout;
      await sleep(100);
    }
    assert.fail(`http://${host}${path} did not show ${want}: ${last.stdout}${last.stderr}`);
  }

  async function statOf(path) {
    return (await sys.ok(`stat -c '%U:%G %a %F' ${path}`)).trim();
  }

  // What the test groups in lib/ get: each registers its own cases at the place it is called.
  const ctx = { get sys() { return sys; }, get pkg() { return pkg; }, api, fetchSite, statOf, sleep };

  before(async () => {
    mkdirSync(WORK, { recursive: true });
    pkg = buildPackage(SOURCE, WORK);
    // The release that the self-update installs compiles while the other tests run.
    release = buildRelease(pkg, WORK, { level: 1, version: '0.2.0' });
    sys = await bootSystem({ logPath: join(WORK, 'namespace.log') });
  });

  after(async () => {
    release?.stop();
    await sys?.stop();
  });

  it('passes lintian without errors', () => {
    const out = execFileSync('lintian', ['--fail-on', 'error', '--tag-display-limit', '0', pkg.deb]).toString();
    assert.doesNotMatch(out, /^E: /m, out);
  });

  it('installs with apt and starts both units', async () => {
    // A booted test system starts only what it is asked for; a server runs these already.
    await sys.ok('systemctl start nginx php8.2-fpm');
    await sys.ok(`DEBIAN_FRONTEND=noninteractive apt-get install -y -q ${pkg.deb}`);
    for (const unit of ['zorna-agent', 'zorna']) {
      let state = '';
      for (let i = 0; i < 100 && state !== 'active'; i++) {
        state = (await sys.sh(`systemctl is-active ${unit}`)).stdout.trim();
        if (state !== 'active') await sleep(100);
      }
      assert.equal(state, 'active', unit);
    }
    assert.equal((await sys.ok('systemctl is-enabled zorna zorna-agent')).trim(), 'enabled\nenabled');
  });

  it("keeps the panel's unit at an exposure of 2.5 or lower", async () => {
    const out = await sys.ok('systemd-analyze security zorna --no-pager');
    const level = Number(/Overall exposure level for zorna\.service: ([\d.]+)/.exec(out)?.[1]);
    assert.ok(level <= 2.5, out);
  });

  it('lays out files, owners and modes as packaged', async () => {
    const want = {
      '/opt/zorna/bin/zorna': 'root:root 755 regular file',
      '/usr/bin/zorna': 'root:root 777 symbolic link',
      '/etc/zorna': 'root:zorna 750 directory',
      '/etc/zorna/panel.env': 'root:zorna 640 regular file',
      '/etc/zorna/tls': 'zorna:zorna 700 directory',
      '/var/lib/zorna': 'zorna:zorna 750 directory',
      '/lib/systemd/system/zorna.service': 'root:root 644 regular file',
      '/lib/systemd/system/zorna-agent.service': 'root:root 644 regular file',
      '/run/zorna/agent.sock': 'root:zorna 660 socket',
    };
    for (const [path, expected] of Object.entries(want)) assert.equal(await statOf(path), expected, path);
    assert.match(await sys.ok('id zorna'), /uid=\d+\(zorna\) gid=\d+\(zorna\)/);
    assert.match(await sys.ok('/usr/bin/zorna version'), /^Zorna \S+ \(Stand 0\)$/m);
    assert.match(await sys.ok('dpkg-query -W -f=\'${Conffiles}\' zorna'), /\/etc\/zorna\/panel\.env/);
  });

  it('creates a login from the command line and serves the panel over HTTPS', async () => {
    await sys.ok(`zorna admin passwd admin '${PASSWORD}'`);
    assert.equal((await sys.ok('systemctl is-active zorna')).trim(), 'active');
    let health;
    for (let i = 0; i < 100; i++) {
      health = await sys.sh('curl -sk https://127.0.0.1:8443/api/health');
      if (health.code === 0) break;
      await sleep(100);
    }
    assert.equal(JSON.parse(health.stdout).ok, true);
    const login = await api('POST', '/api/login', { user: 'admin', password: PASSWORD });
    assert.equal(login.status, 200, login.text);
    assert.equal((await api('GET', '/api/me')).json.user, 'admin');
  });

  upgradeSafetyTests(ctx);
  siteDatabasesTests(ctx); // starts MariaDB: a domain's deletion checks its databases

  it('hosts a domain through nginx and its own PHP-FPM pool, then archives it for root', async () => {
    const created = await api('POST', '/api/domains', { domain: 'site.test', php: '8.2', www: false });
    assert.equal(created.status, 201, created.text);
    await fetchSite('site.test', '/', /Diese Website wurde gerade eingerichtet\./);

    await sys.ok(`cat > /var/www/site.test/public/who.php <<'PHP'
<?php echo "php:", posix_getpwuid(posix_geteuid())['name'], "\\n";
PHP`);
    assert.match(await fetchSite('site.test', '/who.php', /php:/), /^php:w_site_test$/m);

    const deleted = await api('DELETE', '/api/domains/site.test');
    assert.equal(deleted.status, 200, deleted.text);
    const archived = (await sys.ok('ls -d /var/www/.deleted/site.test-*')).trim().split('\n');
    assert.equal(archived.length, 1);
    const owners = await sys.ok(`find ${archived[0]} -printf '%u:%g\\n' | sort -u`);
    assert.equal(owners.trim(), 'root:root');
    assert.equal((await sys.sh('id w_site_test')).code, 1, 'the site user is removed');
  });

  sshBoundaryTests(ctx);
  siteIsolationTests(ctx);
  siteSftpTests(ctx);
  sitePhpTests(ctx);
  siteTasksTests(ctx);
  siteBackupsTests(ctx); // leaves root's backup configuration and repository for the purge
  panelBackupsTests(ctx);

  async function jobEnd(id) {
    for (let i = 0; i < 600; i++) {
      const job = await api('GET', `/api/jobs/${id}`);
      if (job.json?.status && job.json.status !== 'running') return job.json;
      await sleep(200);
    }
    assert.fail(`job ${id} did not end`);
  }

  it('fails the package check when the mirrors cannot be reached', async () => {
    const started = await api('POST', '/api/updates/apt-check');
    assert.equal(started.status, 202, started.text);
    const job = await jobEnd(started.json.job);
    assert.equal(job.status, 'failed', job.log);
    const activity = (await api('GET', '/api/activity')).json.map((a) => a.text);
    assert.ok(!activity.includes('Paketquellen geprüft'), activity.join('\n'));
  });

  it('offers only PHP versions whose PHP-FPM is installed', async () => {
    await sys.ok('mkdir -p /etc/php/7.4/fpm/pool.d');
    const php = await api('GET', '/api/php');
    assert.equal(php.status, 200, php.text);
    assert.deepEqual(php.json, ['8.2']);
  });

  it('leaves nothing of a new domain behind when nginx refuses the configuration', async () => {
    await sys.ok("echo 'this is not nginx;' > /etc/nginx/conf.d/broken.conf");
    try {
      const created = await api('POST', '/api/domains', { domain: 'broken.test', php: '8.2', www: false });
      assert.equal(created.status, 400, created.text);
      assert.match(created.json.error, /nginx-Konfiguration ungültig/);
    } finally {
      await sys.ok('rm -f /etc/nginx/conf.d/broken.conf');
    }
    assert.equal((await sys.sh('id w_broken_test')).code, 1, 'no user');
    assert.equal((await sys.sh('ls /var/www/broken.test')).code, 2, 'no tree');
    assert.equal((await sys.sh('ls /etc/nginx/sites-enabled/ | grep broken')).code, 1, 'no vhost link');
    assert.equal((await api('GET', '/api/domains')).json.domains.length, 0);
  });

  it("gives a site a MariaDB database that the site's PHP uses", async () => {
    await sys.ok('systemctl start mariadb');
    const domain = await api('POST', '/api/domains', { domain: 'shop.test', php: '8.2', www: false });
    assert.equal(domain.status, 201, domain.text);
    const db = await api('POST', '/api/databases', { domain: 'shop.test', name: 'laden' });
    assert.equal(db.status, 201, db.text);
    const { name, user, password, socket } = db.json;
    assert.equal(socket, '/run/mysqld/mysqld.sock');

    const php = `<?php
$db = new mysqli('localhost', ${JSON.stringify(user)}, ${JSON.stringify(password)}, ${JSON.stringify(name)});
$db->query("CREATE TABLE IF NOT EXISTS notiz (text VARCHAR(40))");
$db->query("INSERT INTO notiz VALUES ('aus PHP geschrieben')");
echo "zeile:", $db->query("SELECT text FROM notiz")->fetch_row()[0], "\n";
`;
    await sys.ok('cat > /var/www/shop.test/public/db.php', { input: php });
    assert.match(await fetchSite('shop.test', '/db.php', /zeile:/), /^zeile:aus PHP geschrieben$/m);

    const listed = await api('GET', '/api/databases');
    assert.deepEqual(listed.json.databases.map((d) => [d.name, d.domain]), [[name, 'shop.test']]);
    const dropped = await api('DELETE', `/api/databases/${name}`);
    assert.equal(dropped.status, 200, dropped.text);
    assert.match(await sys.ok(`cat ${dropped.json.dump}`), /aus PHP geschrieben/);
  });

  // The served certificate's serial, read from nginx on loopback with the site's name.
  async function servedSerial(host) {
    const out = await sys.sh(`openssl s_client -connect 127.0.0.1:443 -servername ${host} </dev/null 2>/dev/null | openssl x509 -noout -serial`);
    return out.stdout.trim();
  }

  it('issues a certificate from a local ACME server, serves it and loads its renewal', async () => {
    // A local ACME server: pebble, with pebble-challtestsrv answering every name with 127.0.0.1.
    await sys.ok(`set -e
      mkdir -p /etc/acme-test && cd /etc/acme-test
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=acme-test-ca \
        -keyout ca.key -out ca.pem 2>/dev/null
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
        -keyout key.pem -out req.csr 2>/dev/null
      printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > san.ext
      openssl x509 -req -in req.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out cert.pem 2>/dev/null
      cat > pebble.json <<'JSON'
{"pebble": {"listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000",
  "certificate": "/etc/acme-test/cert.pem", "privateKey": "/etc/acme-test/key.pem",
  "httpPort": 80, "tlsPort": 443, "ocspResponderURL": "", "externalAccountBindingRequired": false}}
JSON
      systemd-run --quiet --unit=acme-dns pebble-challtestsrv -defaultIPv4 127.0.0.1 -defaultIPv6 "" \
        -dns01 127.0.0.1:8053 -http01 "" -https01 "" -tlsalpn01 "" -management 127.0.0.1:8055
      systemd-run --quiet --unit=acme -E PEBBLE_VA_NOSLEEP=1 -E PEBBLE_WFE_NONCEREJECT=0 \
        pebble -config /etc/acme-test/pebble.json -dnsserver 127.0.0.1:8053
      printf 'server = https://localhost:14000/dir\n' >> /etc/letsencrypt/cli.ini
      mkdir -p /etc/systemd/system/zorna-agent.service.d
      printf '[Service]\nEnvironment=REQUESTS_CA_BUNDLE=/etc/acme-test/ca.pem\n' \
        > /etc/systemd/system/zorna-agent.service.d/acme-test.conf
      systemctl daemon-reload
      systemctl restart zorna-agent
      for i in $(seq 100); do curl -sf --cacert ca.pem https://localhost:14000/dir >/dev/null && break; sleep 0.1; done
      curl -sf --cacert ca.pem https://localhost:14000/dir >/dev/null`);

    const created = await api('POST', '/api/domains', { domain: 'cert.test', php: '8.2', www: false });
    assert.equal(created.status, 201, created.text);
    await fetchSite('cert.test', '/', /Diese Website wurde gerade eingerichtet\./);
    const started = await api('POST', '/api/domains/cert.test/ssl', { email: 'admin@cert.test' });
    assert.equal(started.status, 202, started.text);
    const job = await jobEnd(started.json.job);
    assert.equal(job.status, 'done', job.log);

    // The TLS vhost is live once nginx's workers have taken the reload.
    let redirect;
    for (let i = 0; i < 100 && redirect !== '301 https://cert.test/'; i++) {
      if (i) await sleep(100);
      redirect = await sys.ok("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -H 'Host: cert.test' http://127.0.0.1/");
    }
    assert.equal(redirect, '301 https://cert.test/');
    const page = await sys.ok('curl -s --resolve cert.test:443:127.0.0.1 --insecure https://cert.test/');
    assert.match(page, /Diese Website wurde gerade eingerichtet\./);
    const issuer = await sys.ok('openssl s_client -connect 127.0.0.1:443 -servername cert.test </dev/null 2>/dev/null | openssl x509 -noout -issuer');
    assert.match(issuer, /Pebble/i);
    const first = await servedSerial('cert.test');
    assert.match(first, /^serial=/);

    await sys.ok('REQUESTS_CA_BUNDLE=/etc/acme-test/ca.pem certbot renew --force-renewal --no-random-sleep-on-renew --non-interactive');
    let now = first;
    for (let i = 0; i < 100 && now === first; i++) {
      await sleep(100);
      now = await servedSerial('cert.test');
    }
    assert.notEqual(now, first, 'the renewed certificate is served');
  });

  oldCertificatesTests(ctx);

  it('upgrades a package from a local repository through the upgrade job', async () => {
    // Only a local file repository: the machine's own sources are unreachable from here.
    await sys.ok(`set -e
      mkdir -p /etc/apt/sources.list.d.machine
      mv /etc/apt/sources.list.d/* /etc/apt/sources.list.d.machine/
      rm -f /etc/apt/sources.list
      rm -rf /var/lib/apt/lists/*
      mkdir -p /srv/repo /srv/build
      for v in 1.0 2.0; do
        d=/srv/build/zorna-dummy-$v
        mkdir -p $d/DEBIAN $d/usr/share/zorna-dummy
        printf 'Package: zorna-dummy\nVersion: %s\nArchitecture: all\nMaintainer: Test <test@localhost>\nDescription: test package\n' $v > $d/DEBIAN/control
        echo $v > $d/usr/share/zorna-dummy/version
        dpkg-deb --build --root-owner-group $d /srv/build/zorna-dummy_$v.deb >/dev/null
      done
      dpkg -i /srv/build/zorna-dummy_1.0.deb >/dev/null
      cp /srv/build/zorna-dummy_2.0.deb /srv/repo/
      cd /srv/repo && apt-ftparchive packages . > Packages
      echo 'deb [trusted=yes] file:/srv/repo ./' > /etc/apt/sources.list.d/local.list`);

    const check = await jobEnd((await api('POST', '/api/updates/apt-check')).json.job);
    assert.equal(check.status, 'done', check.log);
    assert.deepEqual(check.result.packages.map((p) => [p.name, p.from, p.to]), [['zorna-dummy', '1.0', '2.0']]);

    const started = await api('POST', '/api/updates/apt-upgrade');
    assert.equal(started.status, 202, started.text);
    const job = await jobEnd(started.json.job);
    assert.equal(job.status, 'done', job.log);
    assert.equal((await sys.ok("dpkg-query -W -f='${Version}' zorna-dummy")).trim(), '2.0');
    assert.equal((await sys.ok('cat /usr/share/zorna-dummy/version')).trim(), '2.0');
  });

  // A signed update package as the maker makes one: the program stripped as a package build
  // strips it and a post-update hook, signed by zorna-pack over the payload folder.
  async function makeUpdate(name, { program, hook }, { version, level, requires }) {
    const { pack } = await release.done;
    const payload = join(WORK, name, 'payload');
    rmSync(join(WORK, name), { recursive: true, force: true });
    mkdirSync(join(payload, 'bin'), { recursive: true });
    mkdirSync(join(payload, 'hooks'));
    const shipped = join(payload, 'bin', 'zorna-amd64');
    if (Buffer.isBuffer(program)) writeFileSync(shipped, program, { mode: 0o755 });
    else execFileSync('strip', ['--strip-unneeded', '-o', shipped, program]);
    writeFileSync(join(payload, 'hooks', 'post-update.sh'), hook);
    const zip = join(WORK, `${name}.zip`);
    rmSync(zip, { force: true });
    execFileSync(pack, ['build', '--key', pkg.key, '--type', 'update', '--version', version,
      '--level', String(level), '--requires', String(requires), '--out', zip, payload]);
    return { zip, program: shipped };
  }

  const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
  const installedSha256 = async () => (await sys.ok('sha256sum /opt/zorna/bin/zorna')).split(' ')[0];

  // The browser's wait for a restarted panel: /api/health until it reports the level.
  async function panelAtLevel(level) {
    let last;
    for (let i = 0; i < 600; i++) {
      last = await sys.sh('curl -sk --max-time 3 https://127.0.0.1:8443/api/health');
      try { if (JSON.parse(last.stdout).level === level) return; } catch { /* restarting */ }
      await sleep(200);
    }
    assert.fail(`the panel did not come back at level ${level}: ${last.stdout}${last.stderr}`);
  }

  // The lines of the installation of `file` in the update log as the updates page reads it,
  // without their times, once its last line is in: "Fertig: …" or the command's "Fehler: …".
  async function installationLog(file) {
    let log = '';
    for (let i = 0; i < 900; i++) {
      const got = await api('GET', '/api/updates/log');
      if (got.status === 200 && got.json) log = got.json.log;
      const lines = log.split('\n');
      const start = lines.findLastIndex((l) => l.endsWith(`Prüfe ${file} …`));
      const mine = start < 0 ? [] : lines.slice(start).filter((l) => l)
        .map((l) => l.replace(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d {2}/, ''));
      if (mine.some((l) => /^(Fertig|Fehler): /.test(l))) return mine;
      await sleep(200);
    }
    assert.fail(`the installation of ${file} did not end:\n${log}`);
  }

  it('installs a signed update through the panel: systemd-run runs the installer, the panel comes back at level 1', async () => {
    // Release packages carry the configuration layout's hook.
    const { zip, program } = await makeUpdate('update-1', {
      program: (await release.done).program,
      hook: readFileSync(join(pkg.src, 'packaging', 'post-update.sh')),
    }, { version: '0.2.0', level: 1, requires: 0 });
    level1 = program;

    const uploaded = await api('POST', '/api/updates/upload', undefined, { file: zip });
    assert.equal(uploaded.status, 200, uploaded.text);
    assert.equal(uploaded.json.file, 'update-1.zip');
    assert.equal(uploaded.json.manifest.level, 1);
    assert.equal(uploaded.json.blocked, undefined, uploaded.text);
    const started = await api('POST', '/api/updates/install', { file: 'update-1.zip' });
    assert.equal(started.status, 202, started.text);
    assert.deepEqual(started.json, { ok: true, version: '0.2.0', level: 1 });

    const lines = await installationLog('update-1.zip');
    assert.deepEqual(lines.map((l) => l.replace(/: \/opt\/zorna\/backup\/stand-0-\d{8}-\d{6}$/, ': <backup>')), [
      'Prüfe update-1.zip …',
      'Paket ok: Zorna 0.2.0 (Stand 1, Typ update)',
      'Backup angelegt: <backup>',
      'Führe post-update.sh aus …',
      'Starte Dienste neu …',
      'Fertig: Zorna 0.2.0 (Stand 1) läuft.',
    ]);
    await panelAtLevel('1');

    // The agent handed the installation to the service manager as a unit of its own.
    const journal = await sys.ok("journalctl --no-pager -q -o cat -u 'zorna-update-*'");
    assert.match(journal, /Started zorna-update-\d+\.service.*\/opt\/zorna\/bin\/zorna update \/var\/lib\/zorna\/updates\/update-1\.zip/, journal);
    const info = await api('GET', '/api/updates');
    assert.equal(info.status, 200, info.text);
    assert.deepEqual([info.json.version, info.json.level], ['0.2.0', '1']);
    assert.match(await sys.ok('zorna version'), /^Zorna 0\.2\.0 \(Stand 1\)$/m);
    assert.equal(await installedSha256(), sha256(readFileSync(program)));
    const backups = (await sys.ok('ls -d /opt/zorna/backup/stand-0-*')).trim().split('\n');
    assert.equal(backups.length, 1);
    assert.match(await sys.ok(`${backups[0]}/zorna version`), /^Zorna 0\.1\.0 \(Stand 0\)$/m);

    // Both services run again under systemd, with the session kept and the layout as packaged.
    for (const unit of ['zorna', 'zorna-agent']) assert.equal((await sys.ok(`systemctl is-active ${unit}`)).trim(), 'active', unit);
    assert.equal((await api('GET', '/api/me')).json.user, 'admin');
    const activity = (await api('GET', '/api/activity')).json.map((a) => a.text);
    assert.ok(activity.includes('Panel-Update auf 0.2.0 (Stand 1) gestartet'), activity.join('\n'));
    assert.equal(await statOf('/etc/zorna'), 'root:zorna 750 directory');
    assert.equal(await statOf('/etc/zorna/panel.env'), 'root:zorna 640 regular file');
    assert.equal(await statOf('/etc/zorna/tls'), 'zorna:zorna 700 directory');
  });

  it('rolls a package whose post-update script fails back to level 1, with its store', async () => {
    // The script breaks the store before it fails, as a migration that stops halfway would; the
    // package's program only names its release, so a program left in place would show.
    const script = `echo "Migration von Stand $PANEL_OLD_LEVEL auf $PANEL_NEW_LEVEL"
printf '{"users": [' > /var/lib/zorna/store.json
exit 3
`;
    const { zip } = await makeUpdate('update-2', {
      program: Buffer.from("#!/bin/sh\necho 'Zorna 0.3.0 (Stand 2)'\n"), hook: script,
    }, { version: '0.3.0', level: 2, requires: 1 });
    const uploaded = await api('POST', '/api/updates/upload', undefined, { file: zip });
    assert.equal(uploaded.status, 200, uploaded.text);
    assert.equal(uploaded.json.blocked, undefined, uploaded.text);
    const started = await api('POST', '/api/updates/install', { file: 'update-2.zip' });
    assert.equal(started.status, 202, started.text);

    const lines = await installationLog('update-2.zip');
    assert.deepEqual(lines.map((l) => l.replace(/: \/opt\/zorna\/backup\/stand-1-\d{8}-\d{6}$/, ': <backup>')), [
      'Prüfe update-2.zip …',
      'Paket ok: Zorna 0.3.0 (Stand 2, Typ update)',
      'Backup angelegt: <backup>',
      'Führe post-update.sh aus …',
      'Migration von Stand 1 auf 2',
      'FEHLER: post-update.sh: exit status 3 – stelle alte Version wieder her …',
      'Fehler: Update abgebrochen, alte Version wiederhergestellt: post-update.sh: exit status 3',
    ]);

    await panelAtLevel('1');
    assert.equal(await installedSha256(), sha256(readFileSync(level1)));
    for (const unit of ['zorna', 'zorna-agent']) assert.equal((await sys.ok(`systemctl is-active ${unit}`)).trim(), 'active', unit);
    assert.equal(await statOf('/var/lib/zorna/store.json'), 'zorna:zorna 600 regular file');
    // The restored store still holds the session and the domains.
    assert.equal((await api('GET', '/api/me')).json.user, 'admin');
    assert.deepEqual((await api('GET', '/api/domains')).json.domains.map((d) => d.name), ['cert.test', 'shop.test']);
    const info = await api('GET', '/api/updates');
    assert.deepEqual([info.json.version, info.json.level], ['0.2.0', '1']);
  });

  it('keeps the self-updated program when the older package is installed again', async () => {
    const out = await sys.ok(`DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall ${pkg.deb}`);
    assert.match(out, /das installierte Programm \(Stand 1\) ist neuer als das Paket \(Stand 0\) und bleibt\./, out);
    assert.equal(await installedSha256(), sha256(readFileSync(level1)));
    assert.equal(await statOf('/opt/zorna/bin/zorna'), 'root:root 755 regular file');
    assert.equal((await sys.sh('ls /opt/zorna/bin/.zorna.before-package')).code, 2, 'no copy left behind');
    await panelAtLevel('1');
    assert.equal((await api('GET', '/api/me')).json.user, 'admin');
  });

  // Last: the package is gone afterwards.
  purgeTests(ctx);
});
