// The update endpoints over HTTPS: info, upload (real multipart bodies from curl -F), install
// and the update log, against the real serve and a test-mode agent.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import {
  existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startPanel, PROTOCOLS, readStore } from './lib/panel.mjs';
import { makePackage } from './lib/packages.mjs';

const run = promisify(execFile);
let panel, work, uploads;

before(async () => {
  panel = await startPanel();
  work = mkdtempSync(join(tmpdir(), 'zorna-upd-'));
  uploads = join(panel.env.PANEL_DATA, 'updates');
});
after(async () => {
  await panel.stop();
  rmSync(work, { recursive: true, force: true });
});

async function login() {
  const c = panel.client('http/1.1');
  await c.login();
  return c;
}

// Uploads `file` under the client file name `name` with curl -F over the given protocol.
async function curlUpload(c, file, name, { http2 = false, field = 'file' } = {}) {
  const args = ['-sk', http2 ? '--http2' : '--http1.1', '-o', '-', '-w', '\n%{http_code} %{http_version}',
    '-H', 'X-Requested-With: panel', '-H', `Cookie: ${c.cookie}`,
    '-F', `${field}=@${file};filename=${name}`, `${panel.url}api/updates/upload`];
  const { stdout } = await run('curl', args, { maxBuffer: 1 << 24 });
  const lines = stdout.trimEnd().split('\n');
  const [status, version] = lines.pop().split(' ');
  const text = lines.join('\n');
  return { status: Number(status), version, text, json: JSON.parse(text) };
}

test('GET /api/updates reports the running build and no apt member without a stored check', async () => {
  const c = await login();
  const res = await c.get('/api/updates');
  assert.equal(res.status, 200);
  assert.equal(res.text, '{"level":"0","name":"Zorna","version":"0.1.0"}\n');
  c.close();
});

test('upload of a valid package over both protocols: stored, manifest with numeric level', async () => {
  const pkg = makePackage(join(work, 'good.zip'), { 'bin/zorna-amd64': 'new program' }, { version: '0.2.0', level: 1, requires: 0 });
  const c = await login();
  for (const http2 of [false, true]) {
    const r = await curlUpload(c, pkg, 'some/dir/Zorna Update 2.zip', { http2 });
    assert.equal(r.status, 200, JSON.stringify(r.json));
    assert.equal(r.version, http2 ? '2' : '1.1');
    assert.equal(r.json.file, 'Zorna_Update_2.zip');
    assert.equal(r.json.manifest.level, 1);
    assert.equal(r.json.manifest.version, '0.2.0');
    assert.equal(r.json.blocked, undefined);
    assert.deepEqual(readFileSync(join(uploads, 'Zorna_Update_2.zip')), readFileSync(pkg));
    // Created like any new file: 0666 less the umask that serve inherited from this process.
    assert.equal(statSync(join(uploads, 'Zorna_Update_2.zip')).mode & 0o777, 0o666 & ~process.umask());
    assert.match(r.text, /^\{"file":"Zorna_Update_2\.zip","manifest":\{/);
  }
  // Nothing but the stored package is left in the folder.
  assert.deepEqual(readdirSync(uploads), ['Zorna_Update_2.zip']);
  c.close();
});

test('upload refusals and the blocked package', async () => {
  const c = await login();
  const unsigned = join(work, 'unsigned.zip');
  await run('sh', ['-c', `cd ${work} && printf '{}' > manifest.json && zip -q ${unsigned} manifest.json`]);
  const installed = makePackage(join(work, 'old.zip'), { 'bin/zorna-amd64': 'x' }, { version: '0.0.9', level: 0, requires: 0, type: 'full' });
  const cases = [
    { file: unsigned, name: 'unsigned.zip', status: 400, error: 'manifest.sig fehlt – Paket ist nicht signiert', stored: false },
    { file: unsigned, name: 'my package.ZIP', status: 400, error: 'bitte eine .zip-Datei hochladen', stored: false },
    { file: unsigned, name: '.zip', status: 400, error: 'manifest.sig fehlt – Paket ist nicht signiert', stored: false },
    { file: unsigned, name: 'no-file-field.zip', field: 'other', status: 400, error: 'keine Datei empfangen (max. 300 MB)', stored: false },
    // What a browser sends when no file was chosen.
    { file: unsigned, name: '', status: 400, error: 'keine Datei empfangen (max. 300 MB)', stored: false },
  ];
  for (const k of cases) {
    const r = await curlUpload(c, k.file, k.name, { field: k.field });
    assert.equal(r.status, k.status, k.name);
    assert.deepEqual(r.json, { error: k.error }, k.name);
    if (k.name) assert.equal(existsSync(join(uploads, k.name.replace(/[^A-Za-z0-9._-]/g, '_'))), k.stored, k.name);
  }
  const r = await curlUpload(c, installed, 'old.zip');
  assert.equal(r.status, 200);
  assert.equal(r.json.blocked, 'Stand 0 (Version 0.0.9) ist bereits installiert');
  assert.match(r.text, /^\{"blocked":"[^"]*","file":"old\.zip","manifest":\{/);
  assert.ok(existsSync(join(uploads, 'old.zip')), 'a blocked package stays stored');
  c.close();
});

test('bodies that are no readable form', async () => {
  const c = await login();
  for (const protocol of PROTOCOLS) {
    const h = protocol === 'h2' ? panel.client('h2') : c;
    if (h !== c) h.cookie = c.cookie;
    const cases = [
      { headers: { 'content-type': 'multipart/form-data' }, body: '--x\r\n' },
      { headers: { 'content-type': 'application/json' }, body: '{}' },
      { headers: { 'content-type': 'multipart/form-data; boundary=XyZ' },
        body: '--XyZ\r\nContent-Disposition: form-data; name="file"; filename="cut.zip"\r\n\r\nPK\x03\x04 and then it ends' },
    ];
    for (const k of cases) {
      const res = await h.request('POST', '/api/updates/upload', { headers: k.headers, body: k.body });
      assert.equal(res.status, 400, `${protocol} ${k.headers['content-type']}`);
      assert.deepEqual(res.json, { error: 'keine Datei empfangen (max. 300 MB)' });
    }
    assert.ok(!existsSync(join(uploads, 'cut.zip')));
    if (h !== c) h.close();
  }
  c.close();
});

test('a body past 300 MiB is refused without being stored', async () => {
  const c = await login();
  // A sparse file: 300 MiB + 1 of zeros costs no disk.
  const big = join(work, 'big.zip');
  await run('truncate', ['-s', String(314572800 + 1), big]);
  const r = await curlUpload(c, big, 'big.zip');
  assert.equal(r.status, 400);
  assert.deepEqual(r.json, { error: 'keine Datei empfangen (max. 300 MB)' });
  assert.ok(!existsSync(join(uploads, 'big.zip')));
  assert.deepEqual(readdirSync(uploads).filter((n) => n.startsWith('.upload-')), []);
  rmSync(big);
  c.close();
});

test('install: refusals, the activity entry, and the agent starting the update', async () => {
  const pkg = makePackage(join(work, 'inst.zip'), { 'bin/zorna-amd64': 'program' }, { version: '0.3.0', level: 1 });
  const c = await login();
  const up = await curlUpload(c, pkg, 'inst.zip');
  assert.equal(up.status, 200);
  const cases = [
    [{ file: 'never-uploaded.zip' }, 400, { error: 'keine gültige ZIP-Datei' }],
    [{ file: 'old.zip' }, 400, { error: 'Stand 0 (Version 0.0.9) ist bereits installiert' }],
    [{ file: 5 }, 400, { error: 'ungültige Anfrage' }],
    ['not json', 400, { error: 'ungültige Anfrage' }],
  ];
  for (const [body, status, answer] of cases) {
    const res = await c.post('/api/updates/install', body);
    assert.equal(res.status, status, JSON.stringify(body));
    assert.deepEqual(res.json, answer, JSON.stringify(body));
  }
  // The path is reduced to its last element before anything is looked up.
  const res = await c.post('/api/updates/install', { file: '../../etc/inst.zip' });
  assert.equal(res.status, 202, res.text);
  assert.equal(res.text, '{"level":1,"ok":true,"version":"0.3.0"}\n');
  // The last element of a path that ends in a slash is the name before it.
  const slash = await c.post('/api/updates/install', { file: 'some/inst.zip/' });
  assert.equal(slash.status, 202, slash.text);
  const log = await c.get('/api/activity');
  assert.equal(log.json[0].text, 'Panel-Update auf 0.3.0 (Stand 1) gestartet');
  assert.equal(log.json[0].user, 'admin');
  c.close();
});

test('with the agent down: install writes its entry and answers 502, the log answers null', async () => {
  const c = await login();
  await panel.agent.stop();
  const res = await c.post('/api/updates/install', { file: 'inst.zip' });
  assert.equal(res.status, 502);
  assert.deepEqual(res.json, { error: 'Agent nicht erreichbar – läuft der Dienst zorna-agent?' });
  const log = await c.get('/api/updates/log');
  assert.equal(log.status, 200);
  assert.equal(log.text, 'null\n');
  const activity = await c.get('/api/activity');
  assert.equal(activity.json[0].text, 'Panel-Update auf 0.3.0 (Stand 1) gestartet');
  c.close();
});
