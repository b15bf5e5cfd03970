// SFTP for a site on the whole system: the package with Debian's own ssh.service (PAM and all),
// access switched on and a key added through the panel's API, then a real login with that key
// lands in the site's tree, and a file put into public/ there is served by nginx. Deleting the
// domain takes the key file along.
import { it } from 'node:test';
import assert from 'node:assert/strict';

const DOMAIN = 'sftp.test';
const USER = 'w_sftp_test';
const KEY_FILE = `/etc/ssh/zorna-keys/${USER}`;

// Needs a logged-in api; leaves no domain behind.
export function siteSftpTests(ctx) {
  it("lets a site's owner in over SFTP with a key added through the panel, into the site's tree only", async () => {
    const { api, sys, fetchSite } = ctx;
    const created = await api('POST', '/api/domains', { domain: DOMAIN, php: '8.2', www: false });
    assert.equal(created.status, 201, created.text);
    try {
      // The test system masks ssh and boots to basic.target only, where PAM's nologin keeps every
      // user but root out; a server runs ssh and reaches multi-user.target, whose
      // systemd-user-sessions lets users in.
      await sys.ok('systemctl unmask ssh.service ssh.socket && systemctl start systemd-user-sessions.service ssh.service');
      await sys.ok(`set -e
        rm -rf /root/sftp-test && mkdir -m 0700 /root/sftp-test && cd /root/sftp-test
        ssh-keygen -q -t ed25519 -N '' -C owner@sftp.test -f key
        printf 'Hochgeladen per SFTP\\n' > upload.txt
        printf 'ls -1a\\ncd public\\nput upload.txt\\n-get /etc/passwd passwd\\n' > batch`);

      const on = await api('POST', `/api/domains/${DOMAIN}/sftp`, { enabled: true });
      assert.equal(on.status, 200, on.text);
      assert.equal(on.json.enabled, true, on.text);
      assert.equal(on.json.user, USER);
      assert.equal(on.json.port, 22);
      const pub = (await sys.ok('cat /root/sftp-test/key.pub')).trim();
      const key = await api('POST', `/api/domains/${DOMAIN}/sftp/keys`, { key: pub });
      assert.equal(key.status, 201, key.text);
      const fingerprint = (await sys.ok('ssh-keygen -lf /root/sftp-test/key.pub')).split(' ')[1];
      assert.deepEqual([key.json.type, key.json.fingerprint, key.json.comment], ['ssh-ed25519', fingerprint, 'owner@sftp.test']);
      assert.equal(await ctx.statOf(KEY_FILE), 'root:root 644 regular file');

      const session = await sys.sh(`cd /root/sftp-test && sftp -F /dev/null -i key -o IdentitiesOnly=yes \
        -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
        -o ConnectTimeout=10 -b batch ${USER}@127.0.0.1`, { timeoutMs: 60000 });
      assert.equal(session.code, 0, JSON.stringify(session));
      const lines = session.stdout.split('\n');
      const listed = lines.slice(lines.indexOf('sftp> ls -1a') + 1, lines.indexOf('sftp> cd public'));
      assert.deepEqual(listed, ['.', '..', 'logs', 'private', 'public', 'tmp'], session.stdout);
      assert.match(session.stderr, /File "\/etc\/passwd" not found/);
      assert.equal((await sys.sh('test -e /root/sftp-test/passwd')).code, 1, 'nothing outside the tree was fetched');

      assert.equal(await fetchSite(DOMAIN, '/upload.txt', /Hochgeladen/), 'Hochgeladen per SFTP\n');
      assert.equal(await ctx.statOf(`/var/www/${DOMAIN}/public/upload.txt`), `${USER}:www-data 640 regular file`);
      const journal = await sys.ok('journalctl -u ssh.service --no-pager -o cat');
      assert.match(journal, new RegExp(`Accepted publickey for ${USER} from 127\\.0\\.0\\.1`), journal);
    } finally {
      await sys.sh('systemctl stop ssh.service; rm -rf /root/sftp-test');
      const deleted = await api('DELETE', `/api/domains/${DOMAIN}`);
      assert.equal(deleted.status, 200, deleted.text);
    }
    assert.equal((await sys.sh(`test -e ${KEY_FILE}`)).code, 1, 'the key file goes with the domain');
  });
}
