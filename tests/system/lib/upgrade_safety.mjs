// The package over an installation it did not make itself: the layout of the first install
// script, whose /etc/zorna belonged to the panel's user, and the package's removal while sites
// and certificates stay.
import { it } from 'node:test';
import assert from 'node:assert/strict';

const HOOK = '/etc/letsencrypt/renewal-hooks/deploy/zorna-reload-nginx';

async function unitActive(ctx, unit) {
  let state = '';
  for (let i = 0; i < 100 && state !== 'active'; i++) {
    if (i) await ctx.sleep(100);
    state = (await ctx.sys.sh(`systemctl is-active ${unit}`)).stdout.trim();
  }
  return state;
}

// Runs where the panel serves: an early install's /etc/zorna/tls replaced by the panel's user.
export function upgradeSafetyTests(ctx) {
  it("takes an early install's configuration back without following the panel user's link at tls/", async () => {
    const { sys, statOf } = ctx;
    // The first install script's layout, and what its panel user could do there: a link to a
    // directory whose files apt runs as root, in the place of the certificate's directory.
    await sys.ok(`set -e
      chown zorna:zorna /etc/zorna
      chmod 0750 /etc/zorna
      mv /etc/zorna/tls /root/tls.before
      runuser -u zorna -- ln -s /etc/apt/apt.conf.d /etc/zorna/tls`);
    const out = await sys.ok(`DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall ${ctx.pkg.deb}`);

    assert.equal(await statOf('/etc/apt/apt.conf.d'), 'root:root 755 directory');
    assert.equal((await sys.ok("find /etc/apt/apt.conf.d -not -user root -printf '%p\\n'")).trim(), '');
    const aside = (await sys.ok('ls -d /etc/zorna/tls.abgelegt-*')).trim().split('\n');
    assert.equal(aside.length, 1);
    assert.equal((await sys.ok(`readlink ${aside[0]}`)).trim(), '/etc/apt/apt.conf.d', 'the link itself is set aside');
    assert.match(out, new RegExp(`/etc/zorna/tls war kein\\(e\\) Verzeichnis und liegt jetzt unter ${aside[0]}`), out);
    assert.equal(await statOf('/etc/zorna'), 'root:zorna 750 directory');
    assert.equal(await statOf('/etc/zorna/tls'), 'zorna:zorna 700 directory');

    // The panel comes back with a certificate of its own in the new directory.
    assert.equal(await unitActive(ctx, 'zorna'), 'active');
    let health;
    for (let i = 0; i < 100; i++) {
      health = await sys.sh('curl -sk https://127.0.0.1:8443/api/health');
      if (health.code === 0) break;
      await ctx.sleep(100);
    }
    assert.equal(JSON.parse(health.stdout).ok, true, health.stdout + health.stderr);
    const files = (await sys.ok("find /etc/zorna/tls -mindepth 1 -printf '%u %y\\n' | sort -u")).trim();
    assert.equal(files, 'zorna f');
    await sys.ok(`rm -rf ${aside[0]} /root/tls.before`);
  });
}

// Runs last: the package purged while a site with a certificate stays.
export function purgeTests(ctx) {
  it('hands the deploy hook to the agent when upgrading from a package that shipped it', async () => {
    const { sys, statOf } = ctx;
    const conffiles = async () => sys.ok("dpkg-query -W -f='${Conffiles}' zorna");
    // What an earlier package left in dpkg's records: the hook among its files and among its
    // configuration files.
    const md5 = (await sys.ok(`md5sum ${HOOK}`)).split(' ')[0];
    await sys.ok(`set -e
      awk -v entry=' ${HOOK} ${md5}' '/^Package: /{p=$2} {print} p=="zorna" && /^Conffiles:$/{print entry}' \
        /var/lib/dpkg/status > /tmp/status
      cat /tmp/status > /var/lib/dpkg/status
      printf '%s\n' /etc/letsencrypt /etc/letsencrypt/renewal-hooks /etc/letsencrypt/renewal-hooks/deploy ${HOOK} \
        >> /var/lib/dpkg/info/zorna.list`);
    assert.match(await conffiles(), new RegExp(` ${HOOK} ${md5}$`, 'm'));

    await sys.ok(`DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall ${ctx.pkg.deb}`);
    assert.doesNotMatch(await conffiles(), /zorna-reload-nginx/, 'dpkg forgot it');
    assert.equal(await statOf(HOOK), 'root:root 755 regular file');
    assert.equal((await sys.sh('ls /etc/letsencrypt/renewal-hooks/.zorna-reload-nginx.dpkg-upgrade')).code, 2, 'nothing left aside');
  });

  it('leaves sites serving and their certificates renewing when the package is purged', async () => {
    const { sys, statOf } = ctx;
    assert.equal(await statOf(HOOK), 'root:root 755 regular file', 'written by the agent for the certificate');
    const purged = await sys.ok('DEBIAN_FRONTEND=noninteractive apt-get purge -y -q zorna');
    assert.equal((await sys.sh('ls /var/lib/zorna /opt/zorna')).code, 2, 'the panel is gone');
    // root's backup configuration and the repository that the backup cases made stay.
    assert.match(purged, /zorna: \/etc\/zorna\/backup und das Sicherungs-Repository \/var\/backups\/zorna bleiben erhalten; bei Bedarf von Hand löschen\./);
    assert.equal((await sys.ok('ls -A /etc/zorna')).trim(), 'backup');
    assert.equal(await statOf('/etc/zorna/backup/password'), 'root:root 600 regular file');
    assert.equal(await statOf('/var/backups/zorna/config'), 'root:root 400 regular file');
    assert.equal((await sys.sh('id zorna')).code, 1, 'and its user');

    assert.equal(await statOf(HOOK), 'root:root 755 regular file');
    const page = await sys.ok('curl -s --resolve cert.test:443:127.0.0.1 --insecure https://cert.test/');
    assert.match(page, /Diese Website wurde gerade eingerichtet\./);
    // A renewal still reaches nginx through the hook.
    const serial = async () => (await sys.sh('openssl s_client -connect 127.0.0.1:443 -servername cert.test </dev/null 2>/dev/null | openssl x509 -noout -serial')).stdout.trim();
    const first = await serial();
    assert.match(first, /^serial=/);
    await sys.ok('REQUESTS_CA_BUNDLE=/etc/acme-test/ca.pem certbot renew --force-renewal --no-random-sleep-on-renew --non-interactive');
    let now = first;
    for (let i = 0; i < 100 && now === first; i++) {
      await ctx.sleep(100);
      now = await serial();
    }
    assert.notEqual(now, first, 'the renewed certificate is served');
  });
}
