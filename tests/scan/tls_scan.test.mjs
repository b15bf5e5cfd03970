// The panel's TLS as testssl sees it, on loopback: no protocol below TLS 1.2, no weak or CBC
// cipher, forward secrecy, and nothing its vulnerability checks flag. No DNS and no contact to
// other servers (no --phone-out); each connection attempt is bounded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startPanel } from '../e2e/lib/panel.mjs';

let panel;
let dir;
before(async () => {
  panel = await startPanel({ agent: false, login: false });
  dir = mkdtempSync(join(tmpdir(), 'zorna-tls-scan-'));
});
after(async () => {
  await panel?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

function testssl(args) {
  return new Promise((resolve, reject) => {
    const child = spawn('testssl', args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('exit', (code, signal) => resolve({ code, signal, out }));
  });
}

test('testssl: TLS 1.2 and 1.3 only, AEAD suites with forward secrecy, nothing vulnerable', async () => {
  const json = join(dir, 'scan.json');
  const run = await testssl([
    '--quiet', '--color', '0', '--warnings', 'off', '--ip', '127.0.0.1', '--nodns', 'none',
    '--connect-timeout', '10', '--openssl-timeout', '10', '--fast',
    '--protocols', '--std', '--fs', '--vulnerable', '--jsonfile', json, `127.0.0.1:${panel.port}`,
  ]);
  const findings = JSON.parse(readFileSync(json, 'utf8'));
  const byId = new Map(findings.map((f) => [f.id, f]));
  const finding = (id) => {
    assert.ok(byId.has(id), `testssl reported no ${id}:\n${run.out}`);
    return byId.get(id).finding;
  };
  assert.ok(!findings.some((f) => f.severity === 'FATAL'), run.out); // the scan itself failed

  for (const id of ['SSLv2', 'SSLv3', 'TLS1', 'TLS1_1']) assert.match(finding(id), /^not offered/, id);
  for (const id of ['TLS1_2', 'TLS1_3']) assert.match(finding(id), /^offered/, id);
  // NULL, anonymous, export, 64-bit, 3DES/IDEA and "AVERAGE" (the obsolete CBC suites).
  for (const id of ['cipherlist_NULL', 'cipherlist_aNULL', 'cipherlist_EXPORT', 'cipherlist_LOW',
    'cipherlist_3DES_IDEA', 'cipherlist_AVERAGE']) assert.match(finding(id), /^not offered/, id);
  assert.match(finding('cipherlist_STRONG'), /^offered/);
  assert.match(finding('PFS'), /^offered/);
  // Each suite of TLS 1.2 has forward secrecy and an AEAD cipher.
  for (const suite of finding('PFS_ciphers').split(/\s+/).filter((s) => !s.startsWith('TLS_'))) {
    assert.match(suite, /^ECDHE-(ECDSA|RSA)-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305)$/, suite);
  }

  for (const id of ['heartbleed', 'CCS', 'ticketbleed', 'ROBOT', 'secure_renego',
    'secure_client_renego', 'CRIME_TLS', 'BREACH', 'POODLE_SSL', 'fallback_SCSV', 'SWEET32',
    'FREAK', 'DROWN', 'LOGJAM', 'BEAST', 'LUCKY13']) {
    assert.equal(byId.get(id)?.severity, 'OK', `${id}: ${byId.get(id)?.finding}`);
  }
  const flagged = findings.filter((f) => /VULNERABLE/.test(f.finding) ||
    ['LOW', 'MEDIUM', 'HIGH', 'CRITICAL'].includes(f.severity));
  assert.deepEqual(flagged, [], run.out);
});
