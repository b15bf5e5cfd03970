// A certificate issued while challenges still went to the site's public/: its renewal file names
// that directory. The agent's start points it at root's own challenge directory, so the renewal
// succeeds and never follows a link the site's user put into public/.
import { it } from 'node:test';
import assert from 'node:assert/strict';

// Runs after the certificate case, with cert.test's certificate from the local ACME server.
export function oldCertificatesTests(ctx) {
  it("points an old certificate's renewal at the challenge directory at the agent's start, past the site's links", async () => {
    const { sys } = ctx;
    const conf = '/etc/letsencrypt/renewal/cert.test.conf';
    const target = '/etc/planted-by-site';
    const link = '/var/www/cert.test/public/.well-known';
    const issued = await sys.ok(`cat ${conf}`);
    assert.match(issued, /^webroot_path = \/var\/www\/\.acme,$/m);
    assert.match(issued, /^cert\.test = \/var\/www\/\.acme$/m);

    // Whatever happens here, the later cases find the certificate as issued.
    try {
      // The file as the release before wrote it, and a link the site's user planted where certbot
      // wrote the challenges then: followed by root, the challenge would land in root's directory.
      const old = issued.replaceAll('/var/www/.acme', '/var/www/cert.test/public');
      assert.notEqual(old, issued);
      await sys.ok(`cat > ${conf}`, { input: old });
      await sys.ok(`set -e
        mkdir -m 0755 ${target}
        runuser -u w_cert_test -- rm -rf ${link}
        runuser -u w_cert_test -- ln -s ${target} ${link}`);
      const targetBefore = await sys.ok(`stat -c '%y %z %h' ${target}`);
      const certBefore = await sys.ok('openssl x509 -noout -serial -in /etc/letsencrypt/live/cert.test/cert.pem');

      await sys.ok('systemctl restart zorna-agent');
      let now = old;
      for (let i = 0; i < 100 && now !== issued; i++) {
        if (i) await ctx.sleep(100);
        now = await sys.ok(`cat ${conf}`);
      }
      assert.equal(now, issued, 'every webroot is the challenge directory again, every other byte as before');
      assert.equal((await ctx.statOf(conf)).split(' ')[0], 'root:root');

      await sys.ok(`REQUESTS_CA_BUNDLE=/etc/acme-test/ca.pem certbot renew --cert-name cert.test --force-renewal \
        --no-random-sleep-on-renew --non-interactive`);
      const certAfter = await sys.ok('openssl x509 -noout -serial -in /etc/letsencrypt/live/cert.test/cert.pem');
      assert.notEqual(certAfter, certBefore, 'the certificate was renewed');

      // Neither a challenge nor a directory for one was ever made behind the link.
      assert.equal(await sys.ok(`find ${target} -mindepth 1`), '');
      assert.equal(await sys.ok(`stat -c '%y %z %h' ${target}`), targetBefore);
      assert.equal((await sys.ok(`readlink ${link}`)).trim(), target);
    } finally {
      await sys.ok(`rm -f ${link}; rm -rf ${target}`);
      await sys.ok(`cat > ${conf}`, { input: issued });
    }
  });
}
