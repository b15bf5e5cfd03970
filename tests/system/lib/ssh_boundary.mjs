// A site's PHP can write Root/.ssh/authorized_keys, and its nologin shell does not stop a tunnel:
// the agent's drop-in for the system's own sshd keeps every site user out, and a key planted in
// the site's tree is never read.
import { it } from 'node:test';
import assert from 'node:assert/strict';

const DROP_IN = '/etc/ssh/sshd_config.d/zorna.conf';
const WANT = [
  '# verwaltet von zorna – Änderungen werden überschrieben',
  'Match User w_*',
  '    AllowGroups zorna-sftp',
  '    ChrootDirectory %h',
  '    ForceCommand internal-sftp -u 0027 -P setstat,fsetstat,lsetstat',
  '    AuthorizedKeysFile /etc/ssh/zorna-keys/%u',
  '    DisableForwarding yes',
  '    PermitTTY no',
  '',
].join('\n');

// Needs a logged-in api; leaves no domain behind.
export function sshBoundaryTests(ctx) {
  it("keeps a site's user out of the system's sshd, with a key planted in the site's tree", async () => {
    const { sys, api } = ctx;
    const created = await api('POST', '/api/domains', { domain: 'ssh.test', php: '8.2', www: false });
    assert.equal(created.status, 201, created.text);
    try {
      assert.equal(await sys.ok(`cat ${DROP_IN}`), WANT);
      assert.equal(await ctx.statOf(DROP_IN), 'root:root 644 regular file');
      assert.match(await sys.ok('getent group zorna-sftp'), /^zorna-sftp:x:\d+:$/m);
      await sys.ok('/usr/sbin/sshd -t');

      // The test system masks ssh; a server runs it.
      await sys.ok('systemctl unmask ssh.service ssh.socket && systemctl start ssh.service');
      await sys.ok(`set -e
        rm -f /root/zk /root/zk.pub
        ssh-keygen -q -t ed25519 -N '' -f /root/zk
        install -d -m 0700 /root/.ssh
        cp /root/zk.pub /root/.ssh/authorized_keys
        install -d -o w_ssh_test -g w_ssh_test -m 0700 /var/www/ssh.test/.ssh
        install -o w_ssh_test -g w_ssh_test -m 0600 /root/zk.pub /var/www/ssh.test/.ssh/authorized_keys`);
      const ssh = (user) => sys.sh(`ssh -F /dev/null -i /root/zk -o IdentitiesOnly=yes -o BatchMode=yes \
        -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ConnectTimeout=10 \
        ${user}@127.0.0.1 true </dev/null`);
      // The same key works where sshd is meant to read it: the refusal below is the drop-in's.
      const admin = await ssh('root');
      assert.equal(admin.code, 0, admin.stderr);
      const site = await ssh('w_ssh_test');
      assert.equal(site.code, 255, JSON.stringify(site));
      assert.match(site.stderr, /Permission denied/);
      const journal = await sys.ok('journalctl -u ssh.service --no-pager -o cat');
      assert.match(journal, /User w_ssh_test from 127\.0\.0\.1 not allowed because none of user's groups are listed in AllowGroups/);
    } finally {
      await sys.sh('systemctl stop ssh.service; rm -rf /root/zk /root/zk.pub /root/.ssh');
      const deleted = await api('DELETE', '/api/domains/ssh.test');
      assert.equal(deleted.status, 200, deleted.text);
    }
    // A domain change writes the drop-in again; it stays for the other sites.
    assert.equal(await sys.ok(`cat ${DROP_IN}`), WANT);
  });
}
