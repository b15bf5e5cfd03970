// Backups on the whole system: root's `zorna backup init` into the default repository, the
// agent's timer after a schedule is set (listed by systemd), its service run once for real, and
// `zorna backup restore-all` on a server whose site, its user, its vhost and root's backup
// configuration are gone (the fresh server is made inside the same system: a second one would
// cost another boot and package install): connected to the old repository again, the site serves
// its files again. root's configuration and the repository stay for the purge at the end.
import { it } from 'node:test';
import assert from 'node:assert/strict';

const DOMAIN = 'backup.test';
const MARKER = 'gesichert am ersten Tag\n';

// Needs a logged-in api and MariaDB; leaves no domain behind.
export function siteBackupsTests(ctx) {
  // One request to the agent's socket, as root (the panel's endpoints are not this test's).
  async function agentCall(action, params) {
    const line = JSON.stringify(params === undefined ? { action } : { action, params });
    const out = await ctx.sys.ok(`python3 -c 'import socket,sys
s = socket.socket(socket.AF_UNIX)
s.connect("/run/zorna/agent.sock")
s.sendall(sys.stdin.buffer.read())
print(s.makefile().read())'`, { input: `${line}\n` });
    return JSON.parse(out);
  }
  let password;

  it('sets backups up with zorna backup init and runs the timer\'s service for real', async () => {
    const { api, sys, statOf } = ctx;
    const init = await sys.sh('zorna backup init');
    assert.equal(init.code, 0, init.stderr);
    password = init.stdout.match(/^Passwort: (\S+)$/m)?.[1];
    assert.ok(password, init.stdout);
    assert.match(init.stdout, /^Repository angelegt: \/var\/backups\/zorna$/m);
    assert.equal(await statOf('/etc/zorna/backup'), 'root:root 700 directory');
    for (const name of ['repository', 'password', 'env', 'options', 'limits'])
      assert.equal(await statOf(`/etc/zorna/backup/${name}`), 'root:root 600 regular file', name);
    assert.equal(await statOf('/var/backups/zorna'), 'root:root 700 directory');

    const created = await api('POST', '/api/domains', { domain: DOMAIN, php: '8.2', www: false });
    assert.equal(created.status, 201, created.text);
    await sys.ok(`printf '%s' '${MARKER}' > /var/www/${DOMAIN}/public/marker.txt`);

    const set = await agentCall('backup.settings', { schedule: '04:10', keep: { daily: 7, weekly: 4, monthly: 6 } });
    assert.equal(set.ok, true, JSON.stringify(set));
    assert.equal(set.data.schedule, '04:10');
    const timers = await sys.ok('systemctl list-timers --all --no-legend zorna-backup.timer');
    assert.match(timers, /zorna-backup\.timer\s+zorna-backup\.service/, timers);

    // A oneshot: start returns when `zorna backup run` has ended.
    const ran = await sys.sh('systemctl start zorna-backup.service');
    assert.equal(ran.code, 0, `${ran.stderr}${(await sys.sh('journalctl -u zorna-backup.service --no-pager | tail -40')).stdout}`);
    assert.equal((await sys.ok('systemctl show -P Result zorna-backup.service')).trim(), 'success');
    const status = await agentCall('backup.status');
    assert.equal(status.data.last.result, 'ok', JSON.stringify(status.data.last));
    assert.equal(status.data.last.sites[DOMAIN], 'ok');
    const snapshots = await sys.ok('zorna backup snapshots');
    assert.match(snapshots, /^[0-9a-f]{8} {2}\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n$/);
  });

  it('restores a whole server with zorna backup connect and restore-all: the site serves again', async () => {
    const { api, sys, fetchSite } = ctx;
    assert.ok(password, 'set up by the case before');
    try {
      // The dead disk: the site, its user and vhost, its entry in the store and root's backup
      // configuration are gone; only the repository is left.
      const deleted = await api('DELETE', `/api/domains/${DOMAIN}`);
      assert.equal(deleted.status, 200, deleted.text);
      await sys.ok(`rm -rf /var/www/.deleted/${DOMAIN}-* /etc/zorna/backup`);
      assert.equal((await sys.sh(`id w_${DOMAIN.replace('.', '_')}`)).code, 1);

      const connected = await sys.sh('zorna backup connect /var/backups/zorna', { input: `${password}\n` });
      assert.equal(connected.code, 0, connected.stderr);
      const restored = await sys.sh('zorna backup restore-all');
      assert.equal(restored.code, 0, `${restored.stdout}${restored.stderr}`);
      assert.match(restored.stdout, new RegExp(`^ {2}${DOMAIN.replace('.', '\\.')}: ok`, 'm'), restored.stdout);

      assert.equal(await fetchSite(DOMAIN, '/marker.txt', /gesichert/), MARKER);
      for (let i = 0; i < 100 && (await sys.sh('curl -sk https://127.0.0.1:8443/api/health')).code !== 0; i++) await ctx.sleep(100);
      const listed = await api('GET', '/api/domains');
      assert.ok(listed.json.domains.some((d) => d.name === DOMAIN), listed.text);
      assert.equal((await sys.ok(`stat -c %U /var/www/${DOMAIN}/public/marker.txt`)).trim(), `w_${DOMAIN.replace('.', '_')}`);
    } finally {
      await agentCall('backup.settings', { schedule: null, keep: { daily: 7, weekly: 4, monthly: 6 } });
      await api('DELETE', `/api/domains/${DOMAIN}`);
    }
    assert.match(await sys.ok('systemctl is-enabled zorna-backup.timer || true'), /disabled/);
  });
}
