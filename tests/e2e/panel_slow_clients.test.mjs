// Clients that open requests and never send their bodies, or send them a byte at a time, must
// not hold up anyone else: during each attack a login and a logged-in client's requests are
// still answered, over either protocol.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import tls from 'node:tls';
import { startPanel, PROTOCOLS } from './lib/panel.mjs';
import { startSlowBodyAttack } from './lib/slow_clients.mjs';
import { startTrickleAttack, ATTACK_H1, ATTACK_H2 } from './lib/slow_bodies.mjs';

let panel;
before(async () => { panel = await startPanel({ agent: false }); });
after(async () => { await panel?.stop(); });

// A bound that load cannot reach: without the protection the answer never comes while the
// attack lasts.
function within(ms, promise, what) {
  let timer;
  const expired = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms); });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

test('bodiless POSTs over HTTP/2 and HTTP/1.1 leave GET /api/info answered', { timeout: 120000 }, async () => {
  const clients = {};
  for (const protocol of PROTOCOLS) clients[protocol] = await panel.loggedIn(protocol);
  const attack = await startSlowBodyAttack(panel.url, { h2Connections: 17, streamsEach: 256, h1Connections: 64 });
  try {
    for (let round = 0; round < 3; round++) {
      for (const protocol of PROTOCOLS) {
        const res = await within(5000, clients[protocol].get('/api/info'), `${protocol} round ${round}`);
        assert.equal(res.status, 200, protocol);
        assert.equal(res.json.name, 'Zorna');
        const me = await within(5000, clients[protocol].get('/api/me'), `${protocol} /api/me`);
        assert.equal(me.status, 200, protocol);
      }
    }
  } finally {
    attack.close();
    for (const c of Object.values(clients)) c.close();
  }
});

// The body pace's window, shortened for this panel from 10 s (the rate stays 1 KiB/s).
const WINDOW_MS = 2000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('bodies trickling in from other addresses leave login and GET /api/info answered', { timeout: 180000 }, async () => {
  const slow = await startPanel({ agent: false, env: { ZORNA_TEST_BODY_PACE: `${WINDOW_MS}:1024` } });
  try {
    // 127.0.0.1 is exempt from the per-client limits, 127.0.0.7 is counted like the attackers.
    const measurers = ['127.0.0.1', '127.0.0.7'];
    const clients = [];
    for (const localAddress of measurers)
      for (const protocol of PROTOCOLS) {
        const c = slow.client(protocol, { localAddress });
        await c.login();
        clients.push({ c, protocol, localAddress });
      }
    const attacks = [
      { name: '3 HTTP/2 connections x 100 streams from one address', h2: ATTACK_H2, h1: { addresses: [], connectionsEach: 0 } },
      { name: '5 addresses x 64 HTTP/1.1 connections', h2: { ...ATTACK_H2, connections: 0 }, h1: ATTACK_H1 },
    ];
    for (const a of attacks) {
      const attack = startTrickleAttack(slow.url, { h2: a.h2, h1: a.h1 });
      try {
        // Through more than one window: the bodies ended are opened again at once.
        await sleep(WINDOW_MS + 2500);
        for (let round = 0; round < 2; round++) {
          for (const { c, protocol, localAddress } of clients) {
            const what = `${a.name}: ${protocol} from ${localAddress}`;
            const login = slow.client(protocol, { localAddress });
            const res = await within(5000, login.login(), `${what} login`);
            assert.equal(res.status, 200, what);
            login.close();
            const info = await within(5000, c.get('/api/info'), `${what} GET /api/info`);
            assert.equal(info.status, 200, what);
            assert.equal(info.json.name, 'Zorna');
          }
        }
        // The trickling bodies were ended, not only outwaited: by the pace check, well before the
        // 30-second body deadline. On a loaded machine the first ends may reach the attacker a
        // little after the rounds above.
        const ended = () => (!a.h1.connectionsEach || attack.stats.h1Timeouts > 0) && (!a.h2.connections || attack.stats.h2Resets > 0);
        for (const until = Date.now() + 12000; !ended() && Date.now() < until;) await sleep(100);
        if (a.h1.connectionsEach) assert.ok(attack.stats.h1Timeouts > 0, `${a.name}: no 408 ${JSON.stringify(attack.stats)}`);
        if (a.h2.connections) assert.ok(attack.stats.h2Resets > 0, `${a.name}: no reset ${JSON.stringify(attack.stats)}`);
      } finally {
        attack.close();
      }
    }

    // An upload is a streamed body, and ends the same way when it crawls.
    const [{ c: owner }] = clients;
    const cut = await within(WINDOW_MS + 5000, slowUpload(slow.url, 'http/1.1', owner.cookie), 'HTTP/1.1 upload');
    assert.match(cut, /^HTTP\/1\.1 408 /);
    const rst = await within(WINDOW_MS + 5000, slowUpload(slow.url, 'h2', owner.cookie), 'HTTP/2 upload');
    assert.equal(rst, http2.constants.NGHTTP2_CANCEL);
  } finally {
    await slow.stop();
  }
});

// A logged-in upload whose body crawls, from an address of its own: what the panel answered
// (HTTP/1.1) or the stream's reset code (HTTP/2).
function slowUpload(url, protocol, cookie) {
  const u = new URL(url);
  const localAddress = '127.0.0.8';
  const type = 'multipart/form-data; boundary=xyz';
  const start = '--xyz\r\nContent-Disposition: form-data; name="file"; filename="a.zpkg"\r\n\r\n';
  return new Promise((resolve, reject) => {
    let timer;
    if (protocol === 'http/1.1') {
      const socket = tls.connect({ host: u.hostname, port: Number(u.port), localAddress, ALPNProtocols: ['http/1.1'], rejectUnauthorized: false });
      let answer = '';
      socket.on('error', reject);
      socket.on('secureConnect', () => {
        socket.write(`POST /api/updates/upload HTTP/1.1\r\nHost: ${u.host}\r\nCookie: ${cookie}\r\nX-Requested-With: panel\r\nContent-Type: ${type}\r\nContent-Length: 1000000\r\n\r\n${start}`);
        timer = setInterval(() => socket.write('x'), 300);
      });
      socket.on('data', (d) => { answer += d; });
      socket.on('close', () => { clearInterval(timer); resolve(answer); });
      return;
    }
    const session = http2.connect(url, {
      rejectUnauthorized: false,
      createConnection: () => tls.connect({ host: u.hostname, port: Number(u.port), localAddress, ALPNProtocols: ['h2'], rejectUnauthorized: false }),
    });
    session.on('error', reject);
    const stream = session.request({ ':method': 'POST', ':path': '/api/updates/upload', cookie, 'x-requested-with': 'panel', 'content-type': type }, { endStream: false });
    stream.on('error', () => {});
    stream.on('response', () => {});
    stream.write(start);
    timer = setInterval(() => { if (!stream.destroyed) stream.write('x'); }, 300);
    stream.on('close', () => { clearInterval(timer); resolve(stream.rstCode); session.destroy(); });
  });
}
