// A site's PHP values on the whole system: set through the panel's API, they reach the site's
// own PHP-FPM pool and nginx's body limit, so that PHP reports them and a 100 MiB upload that
// nginx refused under the default limit passes. The agent's restart keeps them; the domain's
// deletion takes the agent's state file along.
import { it } from 'node:test';
import assert from 'node:assert/strict';

const DOMAIN = 'php.test';
const STATE = `/var/lib/zorna-agent/sites/${DOMAIN}.json`;
const UPLOAD = '/root/php-upload.bin';

// Needs a logged-in api; leaves no domain behind.
export function sitePhpTests(ctx) {
  it("applies a site's PHP values set through the panel: PHP reports them and a 100 MiB upload passes", async () => {
    const { api, sys, fetchSite } = ctx;
    const created = await api('POST', '/api/domains', { domain: DOMAIN, php: '8.2', www: false });
    assert.equal(created.status, 201, created.text);
    try {
      await sys.ok(`set -e
        cat > /var/www/${DOMAIN}/public/ini.php <<'PHP'
<?php foreach (['memory_limit', 'upload_max_filesize', 'post_max_size', 'max_execution_time'] as $n) echo $n, '=', ini_get($n), "\\n";
PHP
        cat > /var/www/${DOMAIN}/public/upload.php <<'PHP'
<?php $f = $_FILES['f'] ?? null; echo $f ? "upload error={$f['error']} size={$f['size']}\\n" : "no upload\\n";
PHP
        head -c 104857600 /dev/zero > ${UPLOAD}`);
      const upload = () => sys.sh(`curl -s -o - -w ' status=%{http_code}' -H 'Host: ${DOMAIN}' -F f=@${UPLOAD} http://127.0.0.1/upload.php`, { timeoutMs: 120000 });

      assert.match(await fetchSite(DOMAIN, '/ini.php', /memory_limit=/), /^memory_limit=128M$/m);
      const refused = await upload();
      assert.match(refused.stdout, / status=413$/, 'nginx refuses 100 MiB at its default 64m');

      const settings = { memory_limit: 256, upload_max_filesize: 100, post_max_size: 128, max_execution_time: 120 };
      const set = await api('PUT', `/api/domains/${DOMAIN}/php`, { settings });
      assert.equal(set.status, 200, set.text);
      assert.deepEqual(set.json.php_settings, settings);

      const want = /^memory_limit=256M\nupload_max_filesize=100M\npost_max_size=128M\nmax_execution_time=120$/m;
      await fetchSite(DOMAIN, '/ini.php', want);
      // nginx's reload only signals its master: until the new workers run, the old limit answers
      // 413 to curl's "Expect: 100-continue", before the body is sent.
      let passed = await upload();
      for (let i = 0; i < 100 && / status=413$/.test(passed.stdout); i++) {
        await ctx.sleep(100);
        passed = await upload();
      }
      assert.equal(passed.stdout, 'upload error=0 size=104857600\n status=200', JSON.stringify(passed));

      assert.equal(await ctx.statOf(STATE), 'root:root 600 regular file');
      assert.equal(await ctx.statOf('/var/lib/zorna-agent/sites'), 'root:root 700 directory');
      assert.equal(await ctx.statOf('/var/lib/zorna-agent'), 'root:root 700 directory');

      // The agent's start renders a site whose pool differs from what it would write now again,
      // with the values it keeps.
      const poolFile = `/etc/php/8.2/fpm/pool.d/zorna-${DOMAIN}.conf`;
      const pool = await sys.ok(`cat ${poolFile}`);
      assert.match(pool, /^php_value\[memory_limit\] = 256M$/m);
      await sys.ok(`sed -i '/^php_value/d' ${poolFile} && systemctl reload php8.2-fpm && systemctl restart zorna-agent`);
      let now = '';
      for (let i = 0; i < 100 && now !== pool; i++) {
        if (i) await ctx.sleep(100);
        now = await sys.ok(`cat ${poolFile}`);
      }
      assert.equal(now, pool, 'the start wrote the kept values back');
      await fetchSite(DOMAIN, '/ini.php', want);
    } finally {
      await sys.sh(`rm -f ${UPLOAD}`);
      const deleted = await api('DELETE', `/api/domains/${DOMAIN}`);
      assert.equal(deleted.status, 200, deleted.text);
    }
    assert.equal((await sys.sh(`test -e ${STATE}`)).code, 1, 'the state file goes with the domain');
  });
}
