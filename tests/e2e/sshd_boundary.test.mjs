// The sites' users against a real sshd. A live agent writes its drop-in into a private mount
// namespace whose /etc and /run are overlays (so its groupadd, the test's useradd and every file
// stay there), checks it with the real `sshd -t` against Debian's sshd_config and calls a
// stand-in systemctl. Two sshd of the test's own on loopback ports, one without the drop-in and
// one including it, then show: a key planted in the site's own tree opens a tunnel without the
// drop-in and is refused with it; a member of the SFTP group with a key in the root-owned key
// directory gets in, but only to the SFTP server, without forwarding or a terminal; the Match
// block binds w_* users only.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import {
  CLIENT_OPTIONS, DROP_IN, SSHD, freePort, inside, keyPair, sshdSkip, startAgentIn, startNamespace, startSshd, stop,
} from './lib/sshd.mjs';
import { waitFor } from './lib/agent.mjs';

const USER = 'w_sshd_boundary_test';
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

const skip = sshdSkip();

describe('site users against a real sshd', { skip }, () => {
  let dir;
  let holder;
  let agent;
  const sshds = [];
  let target;
  let marker;
  let ports;
  let key;
  const machineHadDropIn = existsSync(DROP_IN);
  // The site's home: sshd's chroot needs it and every directory above it root's.
  const www = '/run/zorna-test-www';
  const site = `${www}/site`;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'zorna-sshd-'));
    holder = await startNamespace(dir, { tmpfs: [www] });
    agent = await startAgentIn(holder);
    assert.ok(agent.calls().includes('ssh'), agent.log);

    // The site's user, as useradd makes it for a domain, with a key planted in its own .ssh/.
    inside(holder, 'useradd', ['--system', '--user-group', '--no-create-home', '--home-dir', site,
      '--shell', '/usr/sbin/nologin', USER]);
    // Without PAM sshd refuses a `!`-locked account before looking at keys; `*` locks only the
    // password, so a refused key below is refused for its own sake.
    inside(holder, 'usermod', ['-p', '*', USER]);
    key = keyPair(dir, 'client');
    inside(holder, 'install', ['-d', '-o', 'root', '-g', USER, '-m', '0751', site]);
    inside(holder, 'install', ['-d', '-o', USER, '-g', USER, '-m', '0700', `${site}/.ssh`]);
    inside(holder, 'install', ['-o', USER, '-g', USER, '-m', '0600', `${key}.pub`, `${site}/.ssh/authorized_keys`]);

    // What a tunnel would reach: a loopback service that names itself.
    marker = `loopback-service-${process.pid}`;
    target = net.createServer((s) => s.end(marker));
    await new Promise((r) => target.listen(0, '127.0.0.1', r));

    ports = { control: await freePort(), guarded: await freePort() };
    sshds.push(await startSshd(holder, 'control', `127.0.0.1:${ports.control}`, { includeDropIn: false }));
    sshds.push(await startSshd(holder, 'guarded', `127.0.0.1:${ports.guarded}`));
  });

  after(async () => {
    for (const s of sshds) await stop(s);
    await agent?.stop();
    await stop(holder);
    target?.close();
    agent?.tree.remove();
    if (dir) rmSync(dir, { recursive: true, force: true });
    // Everything the test made lived in the namespace's overlays.
    assert.equal(existsSync(DROP_IN), machineHadDropIn);
    assert.throws(() => execFileSync('id', [USER], { stdio: 'ignore' }));
  });

  // The session's standard input is closed: the SFTP server a forced session runs ends with it.
  const ssh = (port, args) => new Promise((resolve) => {
    const child = execFile('ssh', [
      ...CLIENT_OPTIONS, '-i', key, '-o', 'IdentitiesOnly=yes', '-o', 'BatchMode=yes',
      '-p', String(port), ...args, `${USER}@127.0.0.1`,
    ], { timeout: 20000, encoding: 'utf8' }, (err, stdout, stderr) => {
      resolve({ code: err ? err.code : 0, stdout, stderr });
    });
    child.stdin.end();
  });
  const tunnel = (port) => ssh(port, ['-W', `127.0.0.1:${target.address().port}`]);

  it('the agent wrote the drop-in and the empty group, and reloaded only after sshd -t passed', () => {
    assert.equal(inside(holder, 'cat', [DROP_IN]), WANT);
    assert.equal(inside(holder, 'stat', ['-c', '%U:%G %a', DROP_IN]).trim(), 'root:root 644');
    assert.match(inside(holder, 'getent', ['group', 'zorna-sftp']), /^zorna-sftp:x:\d+:$/m);
    inside(holder, SSHD, ['-t']); // Debian's own sshd_config with the drop-in included
    assert.equal(agent.calls(), 'try-reload-or-restart ssh\n');
  });

  it('without the drop-in a planted key opens a tunnel (the attack)', async () => {
    const r = await tunnel(ports.control);
    assert.equal(r.stdout, marker, JSON.stringify(r));
  });

  it('with the drop-in a planted key is refused, also once the user is in the SFTP group', async () => {
    for (const step of ['outside the group', 'in the group']) {
      if (step === 'in the group') inside(holder, 'usermod', ['-aG', 'zorna-sftp', USER]);
      const r = await tunnel(ports.guarded);
      assert.equal(r.code, 255, `${step}: ${JSON.stringify(r)}`);
      assert.match(r.stderr, /Permission denied/, step);
      assert.doesNotMatch(r.stdout, new RegExp(marker), step);
    }
  });

  it('a group member with a key in the root-owned directory gets in, to the SFTP server only, without forwarding or a terminal', async () => {
    inside(holder, 'install', ['-D', '-m', '0644', `${key}.pub`, `/etc/ssh/zorna-keys/${USER}`]);
    const guarded = sshds[1];
    const logStart = guarded.log.length;
    const direct = await tunnel(ports.guarded);
    assert.equal(direct.code, 255, JSON.stringify(direct));
    assert.match(direct.stderr, /stdio forwarding failed/);
    assert.doesNotMatch(direct.stdout, new RegExp(marker));
    const said = guarded.log.slice(logStart);
    assert.match(said, new RegExp(`Accepted publickey for ${USER} `), said);
    assert.match(said, /refused local port forward: originator 127\.0\.0\.1/, said);

    const remote = await ssh(ports.guarded, ['-N', '-o', 'ExitOnForwardFailure=yes', '-R', `0:127.0.0.1:${target.address().port}`]);
    assert.equal(remote.code, 255, JSON.stringify(remote));
    assert.match(remote.stderr, /remote port forwarding failed/);

    // Logged in, a session is the SFTP server whatever it asks for: sshd's own answer to a shell
    // (not the nologin shell's), and no terminal (ssh -tt ends on the refusal).
    const sessionStart = guarded.log.length;
    const plain = await ssh(ports.guarded, []);
    assert.deepEqual(plain, { code: 1, stdout: 'This service allows sftp connections only.\n', stderr: '' });
    const tty = await ssh(ports.guarded, ['-tt']);
    assert.equal(tty.code, 255, JSON.stringify(tty));
    assert.match(tty.stderr, /PTY allocation request failed/);
    // sshd's output may reach this process after the client's exit.
    const sessions = () => guarded.log.slice(sessionStart).match(/Starting session: .*/g) ?? [];
    await waitFor(() => sessions().length >= 2, { what: 'both sessions in the log' });
    assert.equal(sessions().length, 2, guarded.log.slice(sessionStart));
    for (const s of sessions()) assert.match(s, new RegExp(`^Starting session: forced-command \\(config\\) 'internal-sftp -u 0027 -P setstat,fsetstat,lsetstat' for ${USER} `));
  });

  it('the Match block binds w_* users only: the main file\'s settings stay for everyone else', () => {
    const effective = (user) => inside(holder, SSHD,
      ['-T', '-f', join(dir, 'guarded.conf'), '-C', `user=${user},host=localhost,addr=127.0.0.1`]);
    const site = effective(USER);
    for (const line of ['disableforwarding yes', 'permittty no', 'allowgroups zorna-sftp',
      'authorizedkeysfile /etc/ssh/zorna-keys/%u']) assert.match(site, new RegExp(`^${line}$`, 'm'), line);
    const admin = effective('root');
    for (const line of ['disableforwarding no', 'permittty yes', 'authorizedkeysfile .ssh/authorized_keys .ssh/authorized_keys2']) {
      assert.match(admin, new RegExp(`^${line}$`, 'm'), line);
    }
    assert.doesNotMatch(admin, /^allowgroups/m);
  });
});
