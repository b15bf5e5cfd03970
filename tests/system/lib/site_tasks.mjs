// Scheduled tasks on the whole system: a PHP script of a site, scheduled through the panel's API,
// runs under the real systemd as the site's user with every argument as sent, its timer set to
// the schedule, its result and journal lines back through the API. The unit's sandbox, with the
// program swapped for a shell probe by a drop-in, writes into the site's tree only and sees no
// other process. Scripts outside public/ and private/ or through a link are refused; switching a
// task off, deleting it and deleting the domain leave no unit behind.
import { it } from 'node:test';
import assert from 'node:assert/strict';

const DOMAIN = 'tasks.test';
const OTHER = 'tasks-other.test';
const USER = 'w_tasks_test';
const ROOT = `/var/www/${DOMAIN}`;
const UNITS = `zorna-task-${USER}-`;

// What systemd would otherwise read as quoting, escapes, specifiers, variables or a second
// command; each must reach the script as it is here.
const ARGS = ['50%', '%n %h %%', '$HOME', '${PATH}', '$$', '"quoted"', "it's", 'back\\slash', '\\n', 'end\\',
  ';', 'a;b', '\\;', 'two  words', ' ', '', '--', '-d', 'x=1', 'Grüße ✓'];

const SCRIPT = `<?php
file_put_contents(__DIR__ . '/ran.json', json_encode([
  'user' => posix_getpwuid(posix_geteuid())['name'],
  'cwd' => getcwd(),
  'argv' => array_slice($argv, 1),
]));
echo "Aufgabe gelaufen\\n";
exit(3);
`;

// Run by the task's own unit in place of PHP: what its sandbox lets a site's code do.
const PROBE = `#!/bin/sh
out=${ROOT}/private/probe.txt
: > $out
touch ${ROOT}/private/written && echo own-tree >> $out
touch /etc/zorna-task-probe 2>/dev/null && echo etc >> $out
touch /srv/open-to-all/probe 2>/dev/null && echo world-writable >> $out
touch /var/www/${OTHER}/public/probe 2>/dev/null && echo other-site >> $out
test -e /proc/1 && echo pid-1 >> $out
for p in /proc/[0-9]*; do owner=$(stat -c %U $p 2>/dev/null) || continue; [ $owner = ${USER} ] || echo "foreign $p" >> $out; done
exit 0
`;

// Needs a logged-in api; leaves no domain behind.
export function siteTasksTests(ctx) {
  const asSite = (command, input) => ctx.sys.ok(
    `setpriv --reuid=${USER} --regid=${USER} --init-groups -- sh -c '${command}'`, { input });
  const unitFiles = async () => (await ctx.sys.sh(`ls /etc/systemd/system/ | grep '^${UNITS}'`)).stdout.trim();
  const loadedUnits = async () => (await ctx.sys.ok(`systemctl list-units --all --plain --no-legend '${UNITS}*'`)).trim();
  async function tasks() {
    const listed = await ctx.api('GET', `/api/domains/${DOMAIN}/tasks`);
    assert.equal(listed.status, 200, listed.text);
    return listed.json.tasks;
  }

  it("runs a site's PHP script as its user on its schedule, in a sandbox that keeps it in its tree", async () => {
    const { api, sys } = ctx;
    for (const domain of [DOMAIN, OTHER]) {
      const created = await api('POST', '/api/domains', { domain, php: '8.2', www: false });
      assert.equal(created.status, 201, created.text);
    }
    try {
      await asSite(`cat > ${ROOT}/private/job.php`, SCRIPT);
      const created = await api('POST', `/api/domains/${DOMAIN}/tasks`,
        { kind: 'php', target: 'private/job.php', args: ARGS, schedule: '*-*-* 03:17', enabled: true });
      assert.equal(created.status, 201, created.text);
      const { id } = created.json;
      const unit = `${UNITS}${id}`;
      assert.equal(created.json.schedule, '*-*-* 03:17:00');
      assert.match(created.json.next, /^\d{4}-\d\d-\d\dT03:17:00(Z|[+-]\d\d:\d\d)$/, created.text);

      // The timer is armed for exactly what the answer says, at 03:17 of the machine's zone.
      assert.equal((await sys.ok(`systemctl is-enabled ${unit}.timer; systemctl is-active ${unit}.timer`)).trim(), 'enabled\nactive');
      const elapse = (await sys.ok(`systemctl show -P NextElapseUSecRealtime ${unit}.timer`)).trim();
      const seconds = Number((await sys.ok(`date -d '${elapse}' +%s`)).trim());
      assert.equal(seconds * 1000, Date.parse(created.json.next), elapse);
      assert.equal((await sys.ok(`date -d @${seconds} +%H:%M:%S`)).trim(), '03:17:00');
      const verified = await sys.sh(`systemd-analyze verify /etc/systemd/system/${unit}.service /etc/systemd/system/${unit}.timer`);
      assert.equal(verified.code, 0, verified.stderr);
      assert.ok(!`${verified.stdout}${verified.stderr}`.includes(unit), verified.stderr);

      const run = await api('POST', `/api/domains/${DOMAIN}/tasks/${id}/run`);
      assert.equal(run.status, 202, run.text);
      let task;
      for (let i = 0; i < 100; i++) {
        task = (await tasks()).find((t) => t.id === id);
        if (task?.result && task.result !== 'success') break;
        await ctx.sleep(100);
      }
      assert.equal(task.result, 'exit-code', JSON.stringify(task));
      assert.ok(Date.parse(task.last_start) > Date.now() - 120000, JSON.stringify(task));
      assert.equal(Date.parse(task.next), Date.parse(created.json.next));
      const ran = JSON.parse(await sys.ok(`cat ${ROOT}/private/ran.json`));
      assert.deepEqual(ran, { user: USER, cwd: ROOT, argv: ARGS });
      assert.equal(await ctx.statOf(`${ROOT}/private/ran.json`), `${USER}:${USER} 640 regular file`);
      const log = await api('GET', `/api/domains/${DOMAIN}/tasks/${id}/log`);
      assert.equal(log.status, 200, log.text);
      assert.ok(log.json.lines.some((l) => l.endsWith('Aufgabe gelaufen')), log.text);

      // The same unit with a shell probe for its program.
      await asSite(`cat > ${ROOT}/private/probe.sh && chmod 755 ${ROOT}/private/probe.sh`, PROBE);
      await sys.ok(`set -e
        mkdir -p -m 1777 /srv/open-to-all
        mkdir -p /run/systemd/system/${unit}.service.d
        printf '[Service]\\nExecStart=\\nExecStart=/bin/sh ${ROOT}/private/probe.sh\\n' > /run/systemd/system/${unit}.service.d/probe.conf
        systemctl daemon-reload
        systemctl start ${unit}.service
        rm -r /run/systemd/system/${unit}.service.d
        systemctl daemon-reload`);
      assert.equal((await sys.ok(`cat ${ROOT}/private/probe.txt`)).trim(), 'own-tree');
      assert.equal((await sys.sh('ls /etc/zorna-task-probe /srv/open-to-all/probe')).code, 2);

      // Off: the timer stops; the units stay for the next switch.
      const off = await api('PUT', `/api/domains/${DOMAIN}/tasks/${id}`,
        { kind: 'php', target: 'private/job.php', args: [], schedule: '*-*-* 03:17', enabled: false });
      assert.equal(off.status, 200, off.text);
      assert.equal((await sys.sh(`systemctl is-enabled ${unit}.timer; systemctl is-active ${unit}.timer`)).stdout.trim(), 'disabled\ninactive');

      const deleted = await api('DELETE', `/api/domains/${DOMAIN}/tasks/${id}`);
      assert.equal(deleted.status, 200, deleted.text);
      assert.equal(await unitFiles(), '');
      assert.equal(await loadedUnits(), '');
    } finally {
      await sys.sh('rm -rf /srv/open-to-all');
      const deleted = await api('DELETE', `/api/domains/${OTHER}`);
      assert.equal(deleted.status, 200, deleted.text);
    }
  });

  it('refuses scripts outside public/ and private/ or through a link, and takes the units along with the domain', async () => {
    const { api, sys } = ctx;
    try {
      await asSite(`set -e
        printf "<?php\\n" > ${ROOT}/logs/x.php && printf "<?php\\n" > ${ROOT}/tmp/x.php
        ln -s ../private/job.php ${ROOT}/public/link.php
        ln -s ../private ${ROOT}/public/dir
        ln -s /var/www/${OTHER} ${ROOT}/private/other`);
      for (const target of ['logs/x.php', 'tmp/x.php', 'public/link.php', 'public/dir/job.php', 'private/other/public/index.html',
        'public/../private/job.php', `${ROOT}/private/job.php`, 'public/missing.php']) {
        const r = await api('POST', `/api/domains/${DOMAIN}/tasks`, { kind: 'php', target, args: [], schedule: 'hourly', enabled: true });
        assert.equal(r.status, 400, `${target}: ${r.text}`);
        assert.equal(r.json.error, `Skript nicht gefunden: ${target}`);
      }
      const url = await api('POST', `/api/domains/${DOMAIN}/tasks`, { kind: 'url', target: 'https://evil.example/', args: [], schedule: 'hourly', enabled: true });
      assert.equal(url.status, 400, url.text);
      assert.equal(url.json.error, 'nur Pfade der eigenen Website');

      for (const enabled of [true, false]) {
        const kept = await api('POST', `/api/domains/${DOMAIN}/tasks`, { kind: 'url', target: '/index.html', args: [], schedule: 'hourly', enabled });
        assert.equal(kept.status, 201, kept.text);
      }
      assert.equal((await unitFiles()).split('\n').length, 4);
      assert.notEqual(await loadedUnits(), '');
    } finally {
      const deleted = await api('DELETE', `/api/domains/${DOMAIN}`);
      assert.equal(deleted.status, 200, deleted.text);
    }
    assert.equal(await unitFiles(), '');
    assert.equal(await loadedUnits(), '');
    assert.equal((await sys.sh(`ls /etc/systemd/system/timers.target.wants/ | grep '^${UNITS}'`)).stdout, '');
  });
}
