// The panel at saturation: wrk over HTTP/1.1 and h2load over HTTP/2 at once, with a mix of
// authenticated reads and a static file, get no error answer; then with 1,000 idle connections
// open beside the same load, a new client is still answered. The figures are
// bench/panel_load.mjs's; here the bounds are ones that load cannot reach.
//
// Ten seconds a phase, both tools side by side: on two cores either tool alone already keeps the
// panel saturated, so running them together halves the time and loses no load.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPanel, PROTOCOLS } from './lib/panel.mjs';
import { runWrk, runH2load, openIdle, timedGet } from './lib/load.mjs';

const SECONDS = 10;
let panel;
let cookie;
before(async () => {
  panel = await startPanel({ agent: false });
  cookie = (await panel.loggedIn('h2')).cookie;
});
after(async () => { await panel?.stop(); });

function saturate() {
  return Promise.all([
    runWrk(panel.url, { cookie, seconds: SECONDS }),
    runH2load(panel.url, { cookie, seconds: SECONDS }),
  ]);
}

function assertClean(results) {
  for (const [tool, r] of Object.entries(results)) {
    assert.ok(r.requests > 0, `${tool} made no requests:\n${r.output}`);
    assert.equal(r.bad, 0, `${tool}: answers outside 2xx:\n${r.output}`);
    assert.equal(r.errors, 0, `${tool}: failed requests:\n${r.output}\npanel (exit ${panel.exited}):\n${panel.log.slice(-8000)}`);
  }
}

// Far beyond anything a loaded machine takes for one request, and far below the 120 seconds in
// which the idle connections would be closed.
const NEW_CLIENT_BOUND_MS = 20000;

test('wrk and h2load at saturation over the read mix: every answer 2xx', { timeout: 120000 }, async () => {
  const [wrk, h2load] = await saturate();
  assertClean({ wrk, h2load });
  assert.equal(panel.exited, null, panel.log.slice(-8000));
});

test('1,000 idle connections beside the same load: no error, and a new client is answered', { timeout: 180000 }, async () => {
  const idle = await openIdle(panel.url, 1000);
  try {
    const load = saturate();
    // Into the middle of the load.
    await new Promise((r) => setTimeout(r, (SECONDS * 1000) / 2));
    for (const protocol of PROTOCOLS) {
      let timer;
      const answer = await Promise.race([
        timedGet(panel.url, protocol, '/api/me', cookie),
        new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${protocol}: no answer`)), NEW_CLIENT_BOUND_MS); }),
      ]).finally(() => clearTimeout(timer));
      assert.equal(answer.status, 200, protocol);
      assert.equal(answer.json.user, 'admin', protocol);
    }
    const [wrk, h2load] = await load;
    assertClean({ wrk, h2load });
    // They were idle, not closed: the panel keeps them for the idle timeout.
    assert.equal(idle.closed(), 0);
  } finally {
    idle.close();
  }
});
