// Backups with the real restic into a local repository of root's, by a live agent in a private
// mount namespace (its /etc and /run are overlays: the sites' users, vhost files and certificates
// stay there) against a MariaDB of the test's own: the run of every site and the panel, the list,
// the restore of a site whose files and rows changed (with its previous state kept and a planted
// link never followed), the settings and their refusals, the panel's extra members ignored, and
// the faults: restic killed mid-run, a full repository, a stopped database server, the retention.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  chmodSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync,
  rmSync, statSync, symlinkSync, unlinkSync, writeFileSync,
} from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startAgent, tempTree, waitFor } from './lib/agent.mjs';
import { startMariaDB } from './lib/mariadb.mjs';
import { inside, startNamespace, stop } from './lib/sshd.mjs';

const NOT_SET_UP = 'Sicherungen sind noch nicht eingerichtet: als root `zorna backup init` ausführen';
const BUSY = 'Es läuft bereits eine Sicherung oder Wiederherstellung';
const NOT_FOUND = 'Sicherung nicht gefunden';
const FLOOR = { daily: 3, weekly: 2, monthly: 1 };
const PASSWORD = 'test-passwort-0123456789';
// restic's uploads at this many KiB/s: a few MiB take long enough to kill restic in mid-run.
const UPLOAD_LIMIT = '256';

function skipReason() {
  if (process.getuid() !== 0) return 'needs root: a mount namespace, users and a repository of root\'s';
  for (const program of ['/usr/bin/restic', '/usr/sbin/mariadbd', '/usr/bin/mariadb-dump']) {
    if (!existsSync(program)) return `${program} is missing (scripts/setup)`;
  }
  return false;
}

const restic = (repo, args, options = {}) => execFileSync('restic', ['-r', repo, '--password-file', options.passwordFile, '--no-cache', ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
const modeOf = (path) => lstatSync(path).mode & 0o7777;

// Every file below dir with its content and mode, by relative path; links by their target.
function snapshotOf(dir) {
  const out = {};
  const walk = (rel) => {
    for (const name of readdirSync(join(dir, rel)).sort()) {
      const r = rel ? `${rel}/${name}` : name;
      const st = lstatSync(join(dir, r));
      if (st.isDirectory()) {
        out[`${r}/`] = modeOf(join(dir, r));
        walk(r);
      } else if (st.isSymbolicLink()) {
        out[r] = `-> ${readlinkSync(join(dir, r))}`;
      } else {
        out[r] = [readFileSync(join(dir, r), 'utf8'), st.mode & 0o7777];
      }
    }
  };
  walk('');
  return out;
}

// The processes the agent's threads started.
function childrenOf(pid) {
  return readdirSync(`/proc/${pid}/task`)
    .flatMap((task) => readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim().split(/\s+/))
    .filter(Boolean).map(Number);
}
function cmdline(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8');
  } catch {
    return '';
  }
}

describe('backups with restic into a local repository', { skip: skipReason() }, () => {
  let dir; let etc; let tree; let holder; let agent; let db; let shop;
  let repo; let passwordFile;
  const www = () => tree.env.PANEL_WWW;
  const site = (domain) => join(www(), domain);
  const calls = () => (existsSync(join(dir, 'systemctl.calls')) ? readFileSync(join(dir, 'systemctl.calls'), 'utf8') : '');

  async function job(id, timeoutMs = 120000) {
    let found;
    await waitFor(async () => {
      const answer = await agent.call('job.get', { id });
      assert.equal(answer.ok, true, JSON.stringify(answer));
      found = answer.data;
      return found.status !== 'running';
    }, { timeoutMs, intervalMs: 100, what: `end of job ${id}` });
    return found;
  }
  async function started(action, params) {
    const answer = await agent.call(action, params);
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return answer.data.job;
  }
  const status = async () => {
    const answer = await agent.call('backup.status');
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return answer.data;
  };
  const snapshots = async (domain) => {
    const answer = await agent.call('backup.snapshots', { domain });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return answer.data.snapshots;
  };
  const writeEtc = (name, text) => inside(holder, 'sh', ['-c', `umask 077 && cat > "$1"`, 'sh', join(etc, 'backup', name)], { input: text });

  // A site as the agent leaves one: its user, Root root's 0751 with public/, private/, logs/ and
  // tmp/ the user's, and a vhost file that makes the domain present.
  function makeSite(domain, files) {
    const user = `w_${domain.replaceAll('.', '_')}`;
    inside(holder, 'useradd', ['--system', '--user-group', '--no-create-home', '--home-dir', site(domain), '--shell', '/usr/sbin/nologin', user]);
    writeFileSync(join(dir, `${domain}.conf`), '# Testseite\n');
    inside(holder, 'cp', [join(dir, `${domain}.conf`), `/etc/nginx/sites-available/zorna-${domain}.conf`]);
    for (const sub of ['public', 'private', 'logs', 'tmp']) mkdirSync(join(site(domain), sub), { recursive: true });
    for (const [path, [text, mode]] of Object.entries(files)) {
      mkdirSync(join(site(domain), path, '..'), { recursive: true });
      writeFileSync(join(site(domain), path), text);
      chmodSync(join(site(domain), path), mode);
    }
    chmodSync(site(domain), 0o751);
    inside(holder, 'chown', ['-R', `${user}:${user}`, join(site(domain), 'public'), join(site(domain), 'private'), join(site(domain), 'logs'), join(site(domain), 'tmp')]);
    return user;
  }

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'zorna-backup-'));
    tree = tempTree('zorna-backup-tree-');
    mkdirSync(www(), { recursive: true, mode: 0o755 });
    chmodSync(tree.root, 0o755);
    // root's configuration where a root process accepts it: below /run, in no directory others write.
    etc = mkdtempSync('/run/zorna-test-etc-');
    repo = join(dir, 'repo');
    mkdirSync(join(etc, 'backup'), { mode: 0o700 });
    passwordFile = join(etc, 'backup', 'password');
    writeFileSync(passwordFile, `${PASSWORD}\n`, { mode: 0o600 });
    writeFileSync(join(etc, 'backup', 'repository'), `${repo}\n`, { mode: 0o600 });
    writeFileSync(join(etc, 'backup', 'limits'), 'keep-daily=3\nkeep-weekly=2\nkeep-monthly=1\nexclude-larger-than=8M\n', { mode: 0o600 });
    restic(repo, ['init'], { passwordFile });

    db = await startMariaDB();
    holder = await startNamespace(dir, { dirs: ['/etc/nginx/sites-available'] });
    const bin = join(dir, 'bin');
    mkdirSync(bin);
    writeFileSync(join(bin, 'systemctl'), `#!/bin/sh\necho "$*" >> ${join(dir, 'systemctl.calls')}\n`);
    chmodSync(join(bin, 'systemctl'), 0o755);
    agent = await startAgent({
      tree,
      dryRun: false,
      launcher: ['nsenter', ...holder.enter],
      env: {
        PANEL_DRYRUN: '',
        PANEL_ETC: etc,
        PATH: `${bin}:${process.env.PATH}`,
        PANEL_DB_SOCKET: db.socket,
        PANEL_AGENT_STATE: join(tree.root, 'state'),
        PANEL_SYSTEMD_DIR: join(tree.root, 'systemd'),
        PANEL_SSH_KEYS_DIR: join(tree.root, 'keys'),
        PANEL_BACKUP_CACHE: join(tree.root, 'cache'),
        ZORNA_TEST_RESTIC_LIMIT_UPLOAD: UPLOAD_LIMIT,
      },
    });

    makeSite('example.com', {
      'public/index.php': ['<?php echo "Hallo";\n', 0o640],
      'public/img/logo.svg': ['<svg/>\n', 0o644],
      'private/notes.txt': ['geheim\n', 0o600],
      'private/huge.bin': ['', 0o640],
    });
    // Sparse: restic leaves it out by its size without reading it.
    execFileSync('truncate', ['-s', '9M', join(site('example.com'), 'private', 'huge.bin')]);
    makeSite('plain.site', { 'public/index.html': ['<p>schlicht</p>\n', 0o644] });
    const made = await agent.call('db.create', { sys_user: 'w_example_com', name: 'shop' });
    assert.equal(made.ok, true, JSON.stringify(made));
    shop = made.data;
    await db.sql('CREATE TABLE t (id INT PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, \'eins\'), (2, \'zwei\')', { user: shop.user, password: shop.password, database: shop.name });
  });

  after(async () => {
    await agent?.stop();
    await stop(holder);
    await db?.stop();
    tree?.remove();
    if (etc) rmSync(etc, { recursive: true, force: true });
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('answers every action but status with "not set up" while root has no repository', async () => {
    const bare = await startAgent();
    try {
      const st = await bare.call('backup.status');
      assert.equal(st.ok, true, JSON.stringify(st));
      assert.equal(st.data.repository, null);
      for (const [action, params] of [
        ['backup.run', undefined],
        ['backup.snapshots', { domain: 'example.com' }],
        ['backup.restore', { domain: 'example.com', snapshot: '0123abcd' }],
        ['backup.settings', { schedule: '03:30', keep: { daily: 7, weekly: 4, monthly: 6 } }],
      ]) {
        assert.deepEqual(await bare.call(action, params), { ok: false, error: NOT_SET_UP, kind: 'conflict' }, action);
      }
    } finally {
      await bare.stop();
      bare.tree.remove();
    }
  });

  it('shows root\'s repository, the defaults and the floor; refuses settings below the floor', async () => {
    assert.deepEqual(await status(), {
      repository: repo, schedule: '03:30', keep: FLOOR, floor: FLOOR, last: null, next: null,
    });
    for (const [params, error] of [
      [{ schedule: '24:00', keep: FLOOR }, 'ungültige Uhrzeit'],
      [{ schedule: '3:30', keep: FLOOR }, 'ungültige Uhrzeit'],
      [{ schedule: '03:30', keep: { ...FLOOR, daily: 2 } }, 'keep-daily muss mindestens 3 sein'],
      [{ schedule: '03:30', keep: { ...FLOOR, weekly: 1 } }, 'keep-weekly muss mindestens 2 sein'],
      [{ schedule: null, keep: { ...FLOOR, monthly: 0 } }, 'keep-monthly muss mindestens 1 sein'],
    ]) {
      assert.deepEqual(await agent.call('backup.settings', params), { ok: false, error, kind: 'refused' }, JSON.stringify(params));
    }
    assert.equal(existsSync(join(tree.root, 'systemd', 'zorna-backup.timer')), false);
  });

  it('writes and enables the timer for a schedule, disables it for none; the panel\'s repository, path and options are ignored', async () => {
    const before = readFileSync(join(etc, 'backup', 'repository'), 'utf8');
    const set = await agent.call('backup.settings', {
      schedule: '04:15', keep: { daily: 9, weekly: 4, monthly: 2 }, repository: join(dir, 'elsewhere'), path: '/', options: ['sftp.command=sh'],
    });
    assert.equal(set.ok, true, JSON.stringify(set));
    assert.equal(set.data.schedule, '04:15');
    assert.equal(set.data.repository, repo);
    assert.deepEqual(set.data.keep, { daily: 9, weekly: 4, monthly: 2 });
    const timer = readFileSync(join(tree.root, 'systemd', 'zorna-backup.timer'), 'utf8');
    for (const line of ['OnCalendar=*-*-* 04:15:00', 'Persistent=true', 'RandomizedDelaySec=15min']) assert.ok(timer.split('\n').includes(line), timer);
    const service = readFileSync(join(tree.root, 'systemd', 'zorna-backup.service'), 'utf8');
    assert.ok(service.split('\n').includes(`ExecStart="${tree.env.PANEL_OPT}/bin/zorna" backup run`), service);
    assert.match(calls(), /^enable --now zorna-backup\.timer$/m);
    assert.equal(readFileSync(join(etc, 'backup', 'repository'), 'utf8'), before);

    const off = await agent.call('backup.settings', { schedule: null, keep: FLOOR });
    assert.equal(off.ok, true, JSON.stringify(off));
    assert.equal(off.data.schedule, null);
    assert.match(calls(), /^disable --now zorna-backup\.timer$/m);
    assert.equal((await status()).schedule, null);
    assert.equal(existsSync(join(dir, 'elsewhere')), false);
  });

  let firstId;
  it('backs up every site and the panel, lists a site\'s snapshots with their figures', async () => {
    const id = await started('backup.run', { repository: join(dir, 'elsewhere'), options: ['x'] });
    const done = await job(id);
    assert.equal(done.status, 'done', done.log);
    assert.deepEqual(done.result.sites, { 'example.com': 'ok', panel: 'ok', 'plain.site': 'ok' });
    assert.equal(done.result.result, 'ok');
    assert.match(done.log, /^\d+ % \(\d+ von \d+ Dateien\)$/m);
    assert.ok(done.log.includes(`ausgelassen, größer als 8388608 Bytes: ${join(site('example.com'), 'private', 'huge.bin')}`), done.log);
    assert.equal(existsSync(join(dir, 'elsewhere')), false);

    const last = (await status()).last;
    assert.equal(last.result, 'ok');
    assert.deepEqual(last.sites, done.result.sites);

    const list = await snapshots('example.com');
    assert.equal(list.length, 1);
    assert.match(list[0].id, /^[0-9a-f]{8}$/);
    assert.ok(list[0].size > 0 && list[0].files >= 4, JSON.stringify(list[0]));
    firstId = list[0].id;
    const asked = await agent.call('backup.snapshots', { domain: 'example.com', repository: join(dir, 'elsewhere'), options: ['x'] });
    assert.deepEqual(asked, { ok: true, data: { snapshots: list } });

    // The dumps were made below root's cache, and are gone with the snapshot.
    const cache = join(tree.root, 'cache');
    assert.equal(modeOf(cache), 0o700);
    assert.equal(modeOf(join(cache, 'staging')), 0o700);
    assert.deepEqual(readdirSync(join(cache, 'staging')), []);
    const files = restic(repo, ['ls', '--json', firstId], { passwordFile });
    assert.ok(files.includes(`${join(cache, 'staging', 'example.com', 'db', 'example_com_shop.sql')}"`), 'no dump in the snapshot');
    assert.ok(!files.includes('huge.bin'));
    const panel = JSON.parse(restic(repo, ['snapshots', '--json', '--tag', 'panel'], { passwordFile }));
    assert.equal(panel.length, 1);
    assert.ok(panel[0].paths.includes(etc));
    const panelFiles = restic(repo, ['ls', panel[0].short_id], { passwordFile });
    assert.ok(!panelFiles.includes(join(etc, 'backup')), 'root\'s backup configuration is in the panel snapshot');
  });

  it('restores a site: files byte for byte with their modes, rows back, a missing user made again, the previous state kept, a planted link never followed', async () => {
    const root = site('example.com');
    const original = { public: snapshotOf(join(root, 'public')), private: snapshotOf(join(root, 'private')) };
    delete original.private['huge.bin'];
    const as = { user: shop.user, password: shop.password, database: shop.name };
    writeFileSync(join(root, 'public', 'index.php'), '<?php echo "gehackt";\n');
    writeFileSync(join(root, 'public', 'new.txt'), 'neu\n');
    unlinkSync(join(root, 'private', 'notes.txt'));
    await db.sql('DELETE FROM t WHERE id = 2', as);
    await db.sql(`DROP USER '${shop.user}'@'localhost'`);
    // A link of the site's user to a file of root's: nothing of the restore may write through it.
    const victim = join(dir, 'victim');
    writeFileSync(victim, 'root\n', { mode: 0o600 });
    symlinkSync(victim, join(root, 'public', 'planted'));
    symlinkSync(victim, join(root, 'private', 'notes.txt.lnk'));

    for (const snapshot of ['ffffffff', '../../x', firstId.slice(0, 7)]) {
      assert.deepEqual(await agent.call('backup.restore', { domain: 'example.com', snapshot }), { ok: false, error: NOT_FOUND, kind: 'not_found' }, snapshot);
    }
    const plainId = (await snapshots('plain.site'))[0].id;
    assert.deepEqual(await agent.call('backup.restore', { domain: 'example.com', snapshot: plainId }), { ok: false, error: NOT_FOUND, kind: 'not_found' });
    assert.equal((await agent.call('backup.restore', { domain: 'nowhere.site', snapshot: firstId })).kind, 'not_found');

    const done = await job(await started('backup.restore', { domain: 'Example.COM ', snapshot: firstId, path: '/' }));
    assert.equal(done.status, 'done', done.log);
    const { kept, databases } = done.result;
    assert.match(kept, new RegExp(`^${www()}/\\.deleted/example\\.com-vor-wiederherstellung-\\d{8}-\\d{6}$`));
    for (const step of ['zurückgeholt', 'Bisheriger Stand wird nach', 'Wiederhergestellte Dateien werden eingesetzt', 'Besitzer und Rechte werden gesetzt', 'Datenbank example_com_shop wird eingespielt']) {
      assert.ok(done.log.includes(step), `${step}\n${done.log}`);
    }

    assert.deepEqual(snapshotOf(join(root, 'public')), original.public);
    assert.deepEqual(snapshotOf(join(root, 'private')), original.private);
    const uid = Number(inside(holder, 'id', ['-u', 'w_example_com']).trim());
    assert.equal(statSync(join(root, 'public', 'index.php')).uid, uid);
    assert.equal(modeOf(join(root, 'public')), 0o2750);
    assert.equal(modeOf(join(root, 'private')), 0o750);

    assert.equal(databases.length, 1);
    assert.deepEqual([databases[0].name, databases[0].user], ['example_com_shop', 'example_com_shop']);
    assert.notEqual(databases[0].password, shop.password);
    shop = databases[0];
    assert.deepEqual(await db.sql('SELECT id, v FROM t ORDER BY id', { user: shop.user, password: shop.password, database: shop.name }), [['1', 'eins'], ['2', 'zwei']]);

    // The state before: its files as they were, the link a link, the database's dump; all root's.
    assert.equal(readFileSync(join(kept, 'public', 'index.php'), 'utf8'), '<?php echo "gehackt";\n');
    assert.equal(readFileSync(join(kept, 'public', 'new.txt'), 'utf8'), 'neu\n');
    assert.equal(readlinkSync(join(kept, 'public', 'planted')), victim);
    assert.match(readFileSync(join(kept, 'example_com_shop.sql'), 'utf8'), /INSERT INTO `t` VALUES\s*\(1,'eins'\);/);
    for (const path of [kept, join(kept, 'public', 'index.php'), join(kept, 'example_com_shop.sql')]) assert.equal(lstatSync(path).uid, 0, path);
    assert.equal(modeOf(kept), 0o700);
    assert.equal(readFileSync(victim, 'utf8'), 'root\n');
    assert.equal(statSync(victim).uid, 0);
    assert.equal(modeOf(victim), 0o600);
    assert.deepEqual(readdirSync(www()).filter((n) => n.startsWith('.restore-')), []);
  });

  it('refuses a second backup while one runs; after restic is killed with -9 the next run succeeds and the repository checks', async () => {
    const big = join(site('plain.site'), 'private', 'big.bin');
    writeFileSync(big, randomBytes(6 << 20));
    const id = await started('backup.run');
    assert.deepEqual(await agent.call('backup.run'), { ok: false, error: BUSY, kind: 'conflict' });
    assert.deepEqual(await agent.call('backup.restore', { domain: 'example.com', snapshot: firstId }), { ok: false, error: BUSY, kind: 'conflict' });
    // restic of plain.site's snapshot, a child of the agent, once it has begun to upload.
    let pid;
    await waitFor(async () => {
      const log = (await agent.call('job.get', { id })).data.log;
      if (!log.includes(`--tag site:plain.site`)) return false;
      pid = childrenOf(agent.child.pid).find((p) => cmdline(p).includes('site:plain.site'));
      return pid !== undefined;
    }, { timeoutMs: 60000, intervalMs: 50, what: 'restic of plain.site' });
    await new Promise((r) => setTimeout(r, 1500));
    process.kill(pid, 'SIGKILL');
    const killed = await job(id);
    assert.equal(killed.status, 'failed', killed.log);
    assert.match(killed.error, /plain\.site/);
    const last = (await status()).last;
    assert.equal(last.result, 'failed');
    assert.match(last.sites['plain.site'], /signal: killed/);
    assert.equal(last.sites['example.com'], 'ok');

    unlinkSync(big);
    const again = await job(await started('backup.run'));
    assert.equal(again.status, 'done', again.log);
    assert.match(again.log, /restic unlock/);
    restic(repo, ['check'], { passwordFile });
  });

  it('thins old snapshots by the keep counts, per tag, as restic\'s dry run foretold', async () => {
    const domain = 'plain.site';
    const layout = ['public', 'private'].map((d) => join(site(domain), d)).concat(join(tree.root, 'cache', 'staging', domain, 'db'));
    mkdirSync(layout[2], { recursive: true });
    const day = 24 * 3600 * 1000;
    const old = {};
    for (const daysAgo of [60, 45, 33, 25, 18, 9, 4, 2]) {
      const time = new Date(Date.now() - daysAgo * day).toISOString().slice(0, 19).replace('T', ' ');
      const out = restic(repo, ['backup', '--json', '--host', 'zorna', '--tag', `site:${domain}`, '--time', time, ...layout], { passwordFile });
      old[daysAgo] = JSON.parse(out.trim().split('\n').pop()).snapshot_id;
    }
    rmSync(join(tree.root, 'cache', 'staging', domain), { recursive: true });
    const keepArgs = ['--group-by', 'tags', '--keep-daily', '3', '--keep-weekly', '2', '--keep-monthly', '1'];
    const plan = JSON.parse(restic(repo, ['forget', '--dry-run', '--json', ...keepArgs], { passwordFile }))
      .find((g) => g.tags.includes(`site:${domain}`));
    // Neither a day, a week nor the current month keeps these two, whatever the hour.
    const removed = plan.remove.map((s) => s.short_id);
    for (const daysAgo of [60, 45]) assert.ok(removed.includes(old[daysAgo]), `${daysAgo} days: ${JSON.stringify(plan.remove)}`);
    const listed = await snapshots(domain);
    assert.ok(listed.length >= 9, JSON.stringify(listed));
    assert.ok(listed.every((s, i) => i === 0 || s.time <= listed[i - 1].time), 'not newest first');
    assert.ok(listed.some((s) => s.size === null && s.files === null), 'snapshots made elsewhere have no figures');

    const done = await job(await started('backup.run'));
    assert.equal(done.status, 'done', done.log);
    const after = await snapshots(domain);
    const ids = after.map((s) => s.id);
    for (const id of removed) assert.ok(!ids.includes(id), id);
    assert.ok(after.length <= 6, JSON.stringify(after));
    assert.ok(after[0].size !== null);
    // The agent forgot with these counts, by tags: restic finds nothing more to remove.
    const rest = JSON.parse(restic(repo, ['forget', '--dry-run', '--json', ...keepArgs], { passwordFile }));
    assert.ok(rest.length >= 3 && rest.every((g) => !g.remove || g.remove.length === 0), JSON.stringify(rest));
  });

  it('fails with restic\'s message on a full repository and leaves the site untouched', async () => {
    const small = join(dir, 'small');
    mkdirSync(small);
    inside(holder, 'mount', ['-t', 'tmpfs', '-o', 'size=2m', 'tmpfs', small]);
    try {
      const tinyRepo = join(small, 'repo');
      inside(holder, 'restic', ['init', '-q', '-r', tinyRepo, '--password-file', passwordFile]);
      inside(holder, 'sh', ['-c', `dd if=/dev/zero of=${join(small, 'fill')} bs=64k 2>/dev/null; true`]);
      writeEtc('repository', `${tinyRepo}\n`);
      const before = snapshotOf(site('plain.site'));
      writeFileSync(join(site('plain.site'), 'public', 'more.bin'), randomBytes(256 << 10));
      before['public/more.bin'] = [readFileSync(join(site('plain.site'), 'public', 'more.bin'), 'utf8'), modeOf(join(site('plain.site'), 'public', 'more.bin'))];
      const done = await job(await started('backup.run'));
      assert.equal(done.status, 'failed', done.log);
      const last = (await status()).last;
      assert.match(last.sites['plain.site'], /no space left on device/i);
      assert.deepEqual(snapshotOf(site('plain.site')), before);
    } finally {
      writeEtc('repository', `${repo}\n`);
      inside(holder, 'umount', [small]);
      unlinkSync(join(site('plain.site'), 'public', 'more.bin'));
    }
  });

  it('with the database server stopped, fails the sites with databases and backs up the others', async () => {
    await db.stop();
    const done = await job(await started('backup.run'));
    assert.equal(done.status, 'failed');
    assert.match(done.error, /example\.com/);
    const { sites } = (await status()).last;
    assert.match(sites['example.com'], /MariaDB nicht erreichbar/);
    assert.equal(sites['plain.site'], 'ok');
    assert.equal(sites.panel, 'ok');
  });
});
