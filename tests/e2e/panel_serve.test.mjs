// Starting serve: the certificate in <Etc>/tls, the start line and the errors that end it.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync, rmSync, statSync, mkdirSync, mkdtempSync } from 'node:fs';
import { X509Certificate } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import { startPanel, tempTree, freePort, servedCert, BIN } from './lib/panel.mjs';

const fileCert = (panel) => new X509Certificate(readFileSync(join(panel.tlsDir, 'cert.pem')));
const readTls = (panel, name) => readFileSync(join(panel.tlsDir, name), 'utf8');
const mode = (path) => statSync(path).mode & 0o7777;

// An already expired self-signed pair, made with the openssl tool's CA command.
function expiredPair() {
  const dir = mkdtempSync(join(tmpdir(), 'zorna-expired-'));
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  run('req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', 'key.pem', '-out', 'req.csr', '-subj', '/CN=abgelaufen');
  mkdirSync(join(dir, 'db'));
  writeFileSync(join(dir, 'db/index'), '');
  writeFileSync(join(dir, 'db/serial'), '01\n');
  writeFileSync(join(dir, 'ca.cnf'), [
    '[ca]', 'default_ca = d', '[d]', 'database = db/index', 'new_certs_dir = db',
    'serial = db/serial', 'default_md = sha256', 'policy = p', 'unique_subject = no',
    '[p]', 'commonName = supplied', '',
  ].join('\n'));
  run('ca', '-batch', '-config', 'ca.cnf', '-selfsign', '-keyfile', 'key.pem', '-in', 'req.csr',
    '-out', 'cert.pem', '-startdate', '20200101000000Z', '-enddate', '20210101000000Z', '-notext');
  const pair = { cert: readFileSync(join(dir, 'cert.pem'), 'utf8'), key: readFileSync(join(dir, 'key.pem'), 'utf8') };
  rmSync(dir, { recursive: true, force: true });
  return pair;
}

describe('certificate', () => {
  let panel;
  before(async () => { panel = await startPanel({ agent: false }); });
  after(async () => { await panel?.stop(); });

  test('created at the first start, with its modes, and presented', async () => {
    assert.match(panel.log, new RegExp(`^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Erzeuge selbstsigniertes Zertifikat in ${panel.tlsDir}$`, 'm'));
    assert.equal(mode(panel.tlsDir), 0o700);
    assert.equal(mode(join(panel.tlsDir, 'cert.pem')), 0o644);
    assert.equal(mode(join(panel.tlsDir, 'key.pem')), 0o600);
    assert.match(readTls(panel, 'key.pem'), /^-----BEGIN EC PRIVATE KEY-----\n/);
    const cert = fileCert(panel);
    assert.equal((await servedCert(panel.port)).fingerprint256, cert.fingerprint256);
    assert.match(cert.subjectAltName, /DNS:localhost/);
    assert.match(cert.subjectAltName, /IP Address:127\.0\.0\.1/);
    assert.equal(cert.ca, false);
    assert.deepEqual(cert.keyUsage, ['1.3.6.1.5.5.7.3.1']); // server authentication only
  });

  test('reloaded from the files at the next start', async () => {
    const before = readTls(panel, 'cert.pem') + readTls(panel, 'key.pem');
    await panel.restart();
    assert.ok(!panel.log.includes('Erzeuge selbstsigniertes Zertifikat'), panel.log);
    assert.equal(readTls(panel, 'cert.pem') + readTls(panel, 'key.pem'), before);
    assert.equal((await servedCert(panel.port)).fingerprint256, fileCert(panel).fingerprint256);
  });

  test('cert.pem deleted: both files are written anew', async () => {
    await panel.stopServe();
    const oldKey = readTls(panel, 'key.pem');
    const oldCert = fileCert(panel);
    rmSync(join(panel.tlsDir, 'cert.pem'));
    await panel.startServe();
    assert.ok(panel.log.includes(`Erzeuge selbstsigniertes Zertifikat in ${panel.tlsDir}`), panel.log);
    assert.notEqual(readTls(panel, 'key.pem'), oldKey);
    const cert = fileCert(panel);
    assert.notEqual(cert.fingerprint256, oldCert.fingerprint256);
    assert.equal((await servedCert(panel.port)).fingerprint256, cert.fingerprint256);
    assert.equal(mode(join(panel.tlsDir, 'cert.pem')), 0o644);
    assert.equal(mode(join(panel.tlsDir, 'key.pem')), 0o600);
  });

  test('damaged or mismatched files are replaced', async () => {
    const cases = [
      ['key.pem not PEM', () => writeFileSync(join(panel.tlsDir, 'key.pem'), 'kein Schlüssel\n')],
      ['key of another pair', () => writeFileSync(join(panel.tlsDir, 'key.pem'), expiredPair().key)],
    ];
    for (const [what, damage] of cases) {
      await panel.stopServe();
      const old = fileCert(panel).fingerprint256;
      damage();
      await panel.startServe();
      assert.ok(panel.log.includes('Erzeuge selbstsigniertes Zertifikat'), what);
      assert.notEqual(fileCert(panel).fingerprint256, old, what);
      assert.equal((await panel.client('h2').get('/api/health')).status, 200, what);
    }
  });

  test('an expired certificate is still used', async () => {
    await panel.stopServe();
    const pair = expiredPair();
    writeFileSync(join(panel.tlsDir, 'cert.pem'), pair.cert);
    writeFileSync(join(panel.tlsDir, 'key.pem'), pair.key);
    await panel.startServe();
    assert.ok(!panel.log.includes('Erzeuge selbstsigniertes Zertifikat'), panel.log);
    assert.equal(readTls(panel, 'cert.pem'), pair.cert);
    const served = await servedCert(panel.port);
    assert.equal(served.fingerprint256, new X509Certificate(pair.cert).fingerprint256);
    assert.ok(Date.parse(served.validTo) < Date.now());
    for (const protocol of ['http/1.1', 'h2'])
      assert.equal((await panel.client(protocol).get('/api/health')).status, 200);
  });
});

describe('start and its failures', () => {
  test('the start line names display name, version, level and address as configured', async () => {
    const panel = await startPanel({ agent: false, login: false });
    try {
      assert.match(panel.log, new RegExp(`^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Zorna 0\\.1\\.0 \\(Stand 0\\) läuft auf https://127\\.0\\.0\\.1:${panel.port}$`, 'm'));
      // Housekeeping ran at start and rewrote the store.
      assert.equal(JSON.parse(readFileSync(panel.storePath, 'utf8')).schema, 1);
    } finally {
      await panel.stop();
    }
  });

  const runServe = (env, timeout = 20000) => spawnSync(BIN, ['serve'], { env: { ...process.env, ...env }, encoding: 'utf8', timeout });

  test('an address in use ends serve after the start line', async () => {
    const blocker = net.createServer();
    await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
    const tree = tempTree('zorna-serve-');
    try {
      const address = `127.0.0.1:${blocker.address().port}`;
      const res = runServe({ ...tree.env, PANEL_LISTEN: address });
      assert.equal(res.status, 1, res.stderr);
      const lines = res.stderr.trim().split('\n');
      assert.match(lines.at(-2), new RegExp(`läuft auf https://${address}$`));
      assert.match(lines.at(-1), /^Fehler: /);
    } finally {
      blocker.close();
      tree.remove();
    }
  });

  test('a damaged store ends serve before anything else', async () => {
    const tree = tempTree('zorna-serve-');
    try {
      mkdirSync(tree.env.PANEL_DATA, { recursive: true });
      writeFileSync(join(tree.env.PANEL_DATA, 'store.json'), '{"schema": 1, "users": [');
      const res = runServe({ ...tree.env, PANEL_LISTEN: `127.0.0.1:${await freePort()}` });
      assert.equal(res.status, 1);
      assert.match(res.stderr, /^Fehler: store\.json ist beschädigt: /m);
      assert.ok(!res.stderr.includes('läuft auf'));
      assert.ok(!res.stderr.includes('Zertifikat'));
    } finally {
      tree.remove();
    }
  });

  test('a certificate that can be neither loaded nor created ends serve', async () => {
    const tree = tempTree('zorna-serve-');
    try {
      mkdirSync(tree.env.PANEL_ETC, { recursive: true });
      writeFileSync(join(tree.env.PANEL_ETC, 'tls'), 'a file where the directory belongs');
      const res = runServe({ ...tree.env, PANEL_LISTEN: `127.0.0.1:${await freePort()}` });
      assert.equal(res.status, 1);
      assert.match(res.stderr, /Erzeuge selbstsigniertes Zertifikat/);
      assert.match(res.stderr, /^Fehler: /m);
      assert.ok(!res.stderr.includes('läuft auf'));
    } finally {
      tree.remove();
    }
  });
});
