// The store's file system failing under a running panel: the disk full, then the data directory
// read-only. Each time the old store.json stays whole, the request that saves answers with the
// store's error, the panel keeps serving, and saving works again once the fault is gone. Work
// the agent has done is answered as done all the same.
//
// The data directory is a small tmpfs in a mount namespace of the panel's own, so nothing of it
// outlives the panel; the test reaches into that namespace with nsenter.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, chownSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { reachableBin } from './lib/agent.mjs';
import { startPanel, PROTOCOLS, USER, PASSWORD } from './lib/panel.mjs';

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

// The site is made by the time the store would record it: the answer says so and the log tells of
// the lost write, which the next save makes up for. A logout is the store's work alone, so it
// answers the failure and leaves the cookie for another try.
test('the disk full: a domain the agent made is answered as made, a logout with the store\'s error', { skip }, async () => {
  const [{ error, on, off }] = cases;
  const storeError = error.replace('DATA', data);
  const other = await panel.loggedIn('http/1.1', USER, current);
  const sessions = () => Object.keys(JSON.parse(storeText()).sessions).length;
  const before = sessions();
  on();
  try {
    const made = await api.post('/api/domains', { domain: 'unsaved.example', php: '8.2' });
    assert.equal(made.status, 201, made.text);
    await panel.waitForLog(`Domain unsaved.example nicht gespeichert: ${storeError}`);
    const out = await other.post('/api/logout');
    assert.equal(out.status, 400, out.text);
    assert.deepEqual(out.json, { error: storeError });
    assert.deepEqual(out.headers['set-cookie'] ?? [], []);
  } finally {
    off();
  }
  const out = await other.post('/api/logout');
  assert.equal(out.status, 200, out.text);
  assert.equal(sessions(), before - 1);
  assert.ok(JSON.parse(storeText()).domains.some((d) => d.name === 'unsaved.example'));
});

// Read-only for the panel's own user, as it runs on a server: an atomic replace writes a new file
// beside the old one and renames it, so the file's mode does not matter; the directory's does.
describe('a panel running as an ordinary user', { skip: skip && 'switching users needs root' }, () => {
  const NOBODY = 65534;
  let own;
  let ownApi;
  before(async () => {
    own = await startPanel({
      agent: false,
      bin: reachableBin(),
      launch: ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'],
      async before(p) {
        chmodSync(p.tree.root, 0o755);
        for (const dir of [p.tree.env.PANEL_ETC, p.tree.env.PANEL_DATA]) {
          mkdirSync(dir, { recursive: true });
          chownSync(dir, NOBODY, NOBODY);
        }
        chownSync(p.storePath, NOBODY, NOBODY);
      },
    });
    ownApi = await own.loggedIn('h2');
  });
  after(async () => { await own?.stop(); });

  let password = PASSWORD;
  const change = (next) => ownApi.post('/api/account/password', { old: password, new: next });

  test('store.json of mode 0400 is replaced all the same', async () => {
    chmodSync(own.storePath, 0o400);
    const res = await change('ein-neues-passwort-1');
    assert.equal(res.status, 200, res.text);
    password = 'ein-neues-passwort-1';
    assert.equal(statSync(own.storePath).mode & 0o777, 0o600);
    assert.equal(JSON.parse(readFileSync(own.storePath, 'utf8')).activity[0].text, 'Passwort geändert');
  });

  test('a data directory it may not write: the save answers the store\'s error, serving goes on', async () => {
    const before = readFileSync(own.storePath, 'utf8');
    chmodSync(own.tree.env.PANEL_DATA, 0o550);
    try {
      const res = await change('ein-neues-passwort-2');
      assert.equal(res.status, 400, res.text);
      assert.deepEqual(res.json, { error: `open ${own.storePath}.tmp: Permission denied` });
      assert.equal(readFileSync(own.storePath, 'utf8'), before);
      for (const path of ['/api/me', '/api/domains']) assert.equal((await ownApi.get(path)).status, 200, path);
    } finally {
      chmodSync(own.tree.env.PANEL_DATA, 0o750);
    }
    password = 'ein-neues-passwort-2'; // held in memory since the failed save
    const res = await change('ein-neues-passwort-3');
    assert.equal(res.status, 200, res.text);
    const texts = JSON.parse(readFileSync(own.storePath, 'utf8')).activity.map((a) => a.text);
    assert.deepEqual(texts.slice(0, 3), ['Passwort geändert', 'Passwort geändert', 'Passwort geändert']);
    assert.equal(own.exited, null);
  });
});
