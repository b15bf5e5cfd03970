// The store's file system failing under a running panel: the disk full, then the data directory
// read-only. Each time the old store.json stays whole, the request that saves answers with the
// store's error, the panel keeps serving, and saving works again once the fault is gone.
//
// The data directory is a small tmpfs in a mount namespace of the panel's own, so nothing of it
// outlives the panel; the test reaches into that namespace with nsenter.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { startPanel, PROTOCOLS, PASSWORD } from './lib/panel.mjs';

const skip = process.getuid() !== 0 ? 'mounting needs root' : false;

// Copies the store that `admin passwd` wrote onto the tmpfs mounted over the data directory.
const MOUNT_TMPFS = 'cp "$PANEL_DATA/store.json" "$PANEL_DATA.seed" && '
  + 'mount -t tmpfs -o size=256k,mode=0750 zorna-test "$PANEL_DATA" && '
  + 'cp "$PANEL_DATA.seed" "$PANEL_DATA/store.json" && rm "$PANEL_DATA.seed" && exec "$@"';

let panel;
let api;
let data;
before(async () => {
  if (skip) return;
  panel = await startPanel({
    agent: false,
    launch: ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', MOUNT_TMPFS, 'sh'],
  });
  data = panel.tree.env.PANEL_DATA;
  api = await panel.loggedIn('h2');
});
after(async () => { await panel?.stop(); });

// A command inside the panel's mount namespace.
function inside(...args) {
  const r = spawnSync('nsenter', ['-t', String(panel.child.pid), '-m', ...args], { encoding: 'utf8' });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}
function mustInside(...args) {
  const r = inside(...args);
  assert.equal(r.status, 0, `${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}
const storeText = () => mustInside('cat', `${data}/store.json`);

// The save's request: its store error is the answer.
let current = PASSWORD;
async function changePassword(next) {
  const res = await api.post('/api/account/password', { old: current, new: next });
  if (res.status === 200) current = next;
  return res;
}

async function assertServing() {
  for (const protocol of PROTOCOLS) {
    const c = panel.client(protocol);
    c.cookie = api.cookie;
    for (const path of ['/api/me', '/api/domains', '/api/activity']) {
      const res = await c.get(path);
      assert.equal(res.status, 200, `${protocol} ${path}: ${res.text}`);
    }
    c.close();
  }
  assert.equal(panel.exited, null);
}

const cases = [
  {
    fault: 'the disk full',
    error: `write ${'DATA'}/store.json.tmp: No space left on device`,
    // Fills what is left; dd ends with an error once nothing more fits.
    on() { inside('dd', 'if=/dev/zero', `of=${data}/filler`, 'bs=4k'); },
    off() { mustInside('rm', `${data}/filler`); },
  },
  {
    fault: 'the data directory read-only',
    error: `open ${'DATA'}/store.json.tmp: Read-only file system`,
    // Root writes past any file mode, so read-only is the mount's doing.
    on() { mustInside('mount', '-o', 'remount,ro', data); },
    off() { mustInside('mount', '-o', 'remount,rw', data); },
  },
];

for (const { fault, error, on, off } of cases) {
  test(`${fault}: store.json stays whole, the save answers the store's error, serving goes on`, { skip }, async () => {
    const before = storeText();
    on();
    try {
      const res = await changePassword(`neues-passwort-${fault.length}-a`);
      assert.equal(res.status, 400, res.text);
      assert.deepEqual(res.json, { error: error.replace('DATA', data) });
      assert.equal(storeText(), before);
      JSON.parse(before);
      await assertServing();
    } finally {
      off();
    }
    // The failed change stays in memory (the store is ahead of its file), so this one starts
    // from the password it set.
    current = `neues-passwort-${fault.length}-a`;
    const res = await changePassword(`neues-passwort-${fault.length}-b`);
    assert.equal(res.status, 200, res.text);
    const doc = JSON.parse(storeText());
    assert.deepEqual(doc.activity.slice(0, 2).map((a) => a.text), ['Passwort geändert', 'Passwort geändert']);
    const relogin = panel.client('http/1.1');
    await relogin.login(undefined, current);
    await assertServing();
  });
}
