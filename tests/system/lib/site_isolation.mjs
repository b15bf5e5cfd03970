// One site's user attacks another site through the real nginx and PHP-FPM: links from its own
// tree to the other's files, its own public/ swapped for a link to the other's (which only a tree
// of an earlier release let it do: Root is root's now), and LD_PRELOAD through putenv for the
// program that mail() starts. nginx's log files of a site are readable by no site and go into the
// archive with the site.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';

const A = 'a.test';
const B = 'b.test';
const root = (domain) => `/var/www/${domain}`;
const logsOf = (domain) => [`/var/log/nginx/${domain}.access.log`, `/var/log/nginx/${domain}.error.log`];

// Needs a logged-in api; leaves no domain behind.
export function siteIsolationTests(ctx) {
  // A shell script run as the site's own user, as its PHP or its SFTP login would act.
  const asSite = (domain, script) => ctx.sys.ok(
    `setpriv --reuid=w_${domain.replace('.', '_')} --regid=w_${domain.replace('.', '_')} --init-groups -- sh -seu`,
    { input: script });
  // One answer of nginx, whatever its status: the bytes are what matters.
  const get = async (host, path) => (await ctx.sys.ok(`curl -s -H 'Host: ${host}' http://127.0.0.1${path}`));
  const ownerAndMode = (path) => ctx.sys.ok(`stat -c '%U:%G %a' ${path}`).then((s) => s.trim());

  const secret = `geheim-${randomBytes(8).toString('hex')}`;
  const bStart = `<title>${B}</title>`;

  it("keeps one site's user from reading another site through links, and sets a swapped public/ aside", async () => {
    const { api, fetchSite, sys } = ctx;
    for (const domain of [A, B]) {
      const created = await api('POST', '/api/domains', { domain, php: '8.2', www: false });
      assert.equal(created.status, 201, created.text);
      await fetchSite(domain, '/', new RegExp(`<title>${domain.replace('.', '\\.')}</title>`));
    }
    // nginx's logs exist before nginx opens them, readable by no site's user.
    for (const log of [...logsOf(A), ...logsOf(B)]) assert.equal(await ownerAndMode(log), 'www-data:adm 640', log);

    await asSite(B, `
      printf '%s\\n' '${secret}' > ${root(B)}/public/wp-config.txt
      mkdir ${root(B)}/public/private
      printf '%s\\n' '${secret}' > ${root(B)}/public/private/db.txt
      printf '%s\\n' '${secret}' > ${root(B)}/logs/php-error.log`);
    // B's own site serves its file: the refusals below are the links', not a missing file.
    await fetchSite(B, '/wp-config.txt', new RegExp(secret));

    await asSite(A, `
      cd ${root(A)}/public
      ln -s ${root(B)}/public/wp-config.txt steal.txt
      ln -s ${root(B)}/public/private private-b
      ln -s ${root(B)}/logs logs-b
      printf 'eigene Datei\\n' > own.txt
      ln -s own.txt own-link.txt
      ln -s ${root(A)}/public/own.txt own-absolute.txt`);
    for (const path of ['/steal.txt', '/private-b/db.txt', '/logs-b/php-error.log']) {
      const body = await get(A, path);
      assert.ok(!body.includes(secret), `${path}: ${body}`);
    }
    // A link inside the site's own tree to its own file still works.
    await fetchSite(A, '/own-link.txt', /^eigene Datei$/m);
    await fetchSite(A, '/own-absolute.txt', /^eigene Datei$/m);

    // Root is root's: the user lists it but can neither swap public/ nor plant anything beside it.
    assert.equal(await ownerAndMode(root(A)), 'root:w_a_test 751');
    assert.equal(await ownerAndMode(`${root(A)}/private`), 'w_a_test:w_a_test 750');
    assert.equal((await asSite(A, `LC_ALL=C ls ${root(A)}`)).trim(), 'logs\nprivate\npublic\ntmp');
    for (const attempt of [`mv ${root(A)}/public ${root(A)}/public.before`, `mkdir ${root(A)}/.ssh`]) {
      const refused = await sys.sh(`setpriv --reuid=w_a_test --regid=w_a_test --init-groups -- ${attempt}`);
      assert.notEqual(refused.code, 0, attempt);
    }
    assert.notEqual((await sys.sh(`setpriv --reuid=w_b_test --regid=w_b_test --init-groups -- ls ${root(A)}`)).code, 0,
      "another site's user cannot list A's Root");

    // A tree as an earlier release left it: Root the user's, who planted a .ssh/ there and made
    // A's public/ itself a link to B's. Nothing of B is served under A's name.
    await sys.ok(`set -e
      chown w_a_test:www-data ${root(A)} && chmod 2750 ${root(A)} && rmdir ${root(A)}/private`);
    await asSite(A, `
      mkdir ${root(A)}/.ssh && printf 'ssh-ed25519 AAAA geplant\\n' > ${root(A)}/.ssh/authorized_keys
      mv ${root(A)}/public ${root(A)}/public.before && ln -s ${root(B)}/public ${root(A)}/public`);
    for (const path of ['/', '/index.html', '/wp-config.txt', '/private/db.txt']) {
      const body = await get(A, path);
      assert.ok(!body.includes(secret) && !body.includes(bStart), `${path}: ${body}`);
    }

    // An earlier release's vhost (no link refusal) and log files as nginx's master made them:
    // the agent's start renders the site again, which gives Root to root, moves what the user
    // planted beside the four directories into the archive, sets the link aside and makes
    // public/ and private/ again.
    await sys.ok(`set -e
      sed -i '/disable_symlinks/d' /etc/nginx/sites-available/zorna-${A}.conf
      chown root:root ${logsOf(A).join(' ')} && chmod 644 ${logsOf(A).join(' ')}
      systemctl restart zorna-agent`);
    let vhost = '';
    for (let i = 0; i < 100 && !vhost.includes('disable_symlinks if_not_owner;'); i++) {
      if (i) await ctx.sleep(100);
      vhost = await sys.ok(`cat /etc/nginx/sites-available/zorna-${A}.conf`);
    }
    assert.match(vhost, /^ {4}root \/var\/www\/a\.test\/public;\n {4}disable_symlinks if_not_owner;$/m);
    assert.equal((await sys.ok(`stat -c '%F %U' ${root(A)}/public`)).trim(), `directory w_a_test`);
    const aside = (await sys.ok(`ls -d /var/www/.deleted/${A}-public-link-*`)).trim().split('\n');
    assert.equal(aside.length, 1, aside.join('\n'));
    assert.match(aside[0], /\/a\.test-public-link-\d{8}-\d{6}$/);
    assert.equal((await sys.ok(`readlink ${aside[0]}`)).trim(), `${root(B)}/public`);
    assert.equal(await ownerAndMode(root(A)), 'root:w_a_test 751');
    assert.equal((await sys.ok(`LC_ALL=C ls -A ${root(A)}`)).trim(), 'logs\nprivate\npublic\ntmp');
    const removed = (await sys.ok(`ls -d /var/www/.deleted/${A}-entfernt-*`)).trim().split('\n');
    assert.equal(removed.length, 1, removed.join('\n'));
    assert.equal(await ctx.statOf(removed[0]), 'root:root 700 directory');
    assert.equal((await sys.ok(`LC_ALL=C ls -A ${removed[0]}`)).trim(), '.ssh\npublic.before');
    assert.equal((await sys.ok(`cat ${removed[0]}/.ssh/authorized_keys`)).trim(), 'ssh-ed25519 AAAA geplant');
    for (const log of logsOf(A)) assert.equal(await ownerAndMode(log), 'www-data:adm 640', log);
    await fetchSite(A, '/', /<title>a\.test<\/title>/);

    // A domain change sets a link aside just as well (only root can still put one there), and
    // its walk through the tree leaves Root root's.
    await sys.ok(`rm -rf ${root(A)}/logs && ln -s ${root(B)}/logs ${root(A)}/logs && chown -h w_a_test:w_a_test ${root(A)}/logs`);
    const changed = await api('POST', `/api/domains/${A}/php`, { php: '8.2' });
    assert.equal(changed.status, 200, changed.text);
    assert.equal((await sys.ok(`stat -c '%F' ${root(A)}/logs`)).trim(), 'directory');
    assert.equal((await sys.ok(`readlink /var/www/.deleted/${A}-logs-link-*`)).trim(), `${root(B)}/logs`);
    assert.equal((await sys.ok(`cat ${root(B)}/logs/php-error.log`)).trim(), secret, "B's logs stay B's");
    assert.equal(await ownerAndMode(root(A)), 'root:w_a_test 751');
  });

  it('stops PHP from starting a program through putenv and LD_PRELOAD, while mail() still sends', async () => {
    const { sys, fetchSite } = ctx;
    // A library that leaves a mark when the dynamic loader runs it, and a sendmail that records.
    await sys.ok(`set -e
      mkdir -p /srv/mail && chmod 1777 /srv/mail && rm -f /srv/mail/*
      cat > /tmp/preload.c <<'C'
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
__attribute__((constructor)) static void mark(void) {
    unsetenv("LD_PRELOAD");
    int fd = open("/srv/mail/preload-ran", O_WRONLY | O_CREAT, 0666);
    if (fd >= 0) { write(fd, "ran\\n", 4); close(fd); }
}
C
      gcc -shared -fPIC -o /usr/local/lib/preload-mark.so /tmp/preload.c
      printf '#!/bin/sh\\ncat > /srv/mail/$(id -un).eml\\n' > /usr/local/bin/record-mail
      chmod 755 /usr/local/bin/record-mail
      printf 'sendmail_path = /usr/local/bin/record-mail\\n' > /etc/php/8.2/fpm/conf.d/99-record-mail.ini
      systemctl restart php8.2-fpm`);
    await sys.ok(`cat > ${root(A)}/public/mail.php`, {
      input: `<?php
$set = 'putenv';
try { $set('LD_PRELOAD=/usr/local/lib/preload-mark.so'); echo "putenv:ran\\n"; }
catch (Error $e) { echo "putenv:refused\\n"; }
echo "mail:", mail('kunde@example.org', 'Bestellung', 'Hallo aus PHP') ? 'sent' : 'failed', "\\n";
$left = array_filter(['putenv', 'dl', 'pcntl_exec', 'pcntl_fork', 'proc_nice', 'posix_kill',
  'posix_setuid', 'posix_setgid'], 'function_exists');
echo "available:", implode(',', $left), "\\n";
`,
    });
    try {
      const out = await fetchSite(A, '/mail.php', /^available:/m);
      assert.match(out, /^putenv:refused$/m, out);
      assert.match(out, /^mail:sent$/m, out);
      assert.match(out, /^available:$/m, out);
      assert.match(await sys.ok('cat /srv/mail/w_a_test.eml'), /Subject: Bestellung[\s\S]*Hallo aus PHP/);
      assert.equal((await sys.sh('ls /srv/mail/preload-ran')).code, 2, 'the preloaded library never ran');
    } finally {
      await sys.ok('rm -f /etc/php/8.2/fpm/conf.d/99-record-mail.ini && systemctl restart php8.2-fpm');
    }
  });

  it("moves a site's nginx logs and their rotations into its archive when it is deleted", async () => {
    const { api, sys } = ctx;
    // What logrotate leaves beside the open files.
    await sys.ok(`set -e
      cd /var/log/nginx
      printf 'alt\\n' > ${A}.access.log.1 && printf 'alt\\n' | gzip > ${A}.error.log.2.gz
      chown www-data:adm ${A}.access.log.1 ${A}.error.log.2.gz && chmod 640 ${A}.access.log.1 ${A}.error.log.2.gz`);
    const deleted = await api('DELETE', `/api/domains/${A}`);
    assert.equal(deleted.status, 200, deleted.text);
    const { archive } = deleted.json;
    const names = [`${A}.access.log`, `${A}.access.log.1`, `${A}.error.log`, `${A}.error.log.2.gz`];
    assert.deepEqual((await sys.ok(`ls ${archive}/nginx`)).trim().split('\n'), names);
    assert.equal((await sys.sh(`ls /var/log/nginx/${A}.*`)).code, 2, 'no log of the site is left');
    assert.match(await sys.ok(`cat ${archive}/nginx/${A}.access.log`), /GET \/own-link\.txt/);
    const owners = await sys.ok(`find ${archive} -printf '%u:%g\\n' | sort -u`);
    assert.equal(owners.trim(), 'root:root');
    // B's logs stay where nginx writes them.
    for (const log of logsOf(B)) assert.equal(await ownerAndMode(log), 'www-data:adm 640', log);

    const other = await api('DELETE', `/api/domains/${B}`);
    assert.equal(other.status, 200, other.text);
    assert.deepEqual((await api('GET', '/api/domains')).json.domains, []);
  });
}
