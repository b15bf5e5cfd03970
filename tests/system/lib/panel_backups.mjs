// Backups through the panel's API on the whole system, once root has set a repository up: the
// state shows where they go, a run started from the panel backs a new site up, and its restore
// from the site's snapshot brings the changed file back while the state before it is kept
// below /var/www/.deleted, owned by root; the outcome reaches the activity log.
import { it } from 'node:test';
import assert from 'node:assert/strict';

const DOMAIN = 'panelsicherung.test';
const FIRST = 'Stand der Sicherung\n';
const SECOND = 'später geändert\n';

// Needs a logged-in api and a repository set up by root (siteBackupsTests); leaves no domain
// and no schedule behind.
export function panelBackupsTests(ctx) {
  async function jobEnd(id) {
    for (let i = 0; i < 1500; i++) {
      const job = await ctx.api('GET', `/api/jobs/${id}`);
      if (job.json?.status && job.json.status !== 'running') return job.json;
      await ctx.sleep(200);
    }
    assert.fail(`job ${id} did not end`);
  }

  it('backs a site up and restores it through the panel, keeping the state before', async () => {
    const { api, sys, statOf } = ctx;
    const marker = `/var/www/${DOMAIN}/public/marker.txt`;
    try {
      const state = await api('GET', '/api/backups');
      assert.equal(state.status, 200, state.text);
      assert.equal(state.json.repository, '/var/backups/zorna');

      assert.equal((await api('POST', '/api/domains', { domain: DOMAIN, php: '8.2', www: false })).status, 201);
      await sys.ok(`printf '%s' '${FIRST}' > ${marker}`);
      const run = await api('POST', '/api/backups/run');
      assert.equal(run.status, 202, run.text);
      const ran = await jobEnd(run.json.job);
      assert.equal(ran.status, 'done', `${ran.error}\n${ran.log}`);
      assert.equal(ran.result.sites[DOMAIN], 'ok');

      const listed = await api('GET', `/api/domains/${DOMAIN}/backups`);
      assert.equal(listed.status, 200, listed.text);
      assert.equal(listed.json.snapshots.length, 1, listed.text);
      const [snapshot] = listed.json.snapshots;
      assert.match(snapshot.id, /^[0-9a-f]{8}$/);

      await sys.ok(`printf '%s' '${SECOND}' > ${marker}`);
      const restore = await api('POST', `/api/domains/${DOMAIN}/backups/${snapshot.id}/restore`);
      assert.equal(restore.status, 202, restore.text);
      const restored = await jobEnd(restore.json.job);
      assert.equal(restored.status, 'done', `${restored.error}\n${restored.log}`);
      assert.equal(await sys.ok(`cat ${marker}`), FIRST);
      const { kept } = restored.result;
      assert.ok(kept.startsWith(`/var/www/.deleted/${DOMAIN}-vor-wiederherstellung-`), kept);
      assert.equal(await sys.ok(`cat ${kept}/public/marker.txt`), SECOND);
      assert.equal(await statOf(kept), 'root:root 700 directory');

      const entry = `Wiederherstellung von ${DOMAIN} abgeschlossen, vorheriger Stand in ${kept}`;
      let texts = [];
      for (let i = 0; i < 50 && !texts.includes(entry); i++) {
        await ctx.sleep(200);
        texts = ((await api('GET', '/api/activity')).json ?? []).map((a) => a.text);
      }
      assert.ok(texts.includes(entry), texts.slice(0, 6).join('\n'));
      assert.ok(texts.includes('Sicherung abgeschlossen'), texts.slice(0, 6).join('\n'));
    } finally {
      await api('DELETE', `/api/domains/${DOMAIN}`);
      await sys.sh(`rm -rf /var/www/.deleted/${DOMAIN}-*`);
    }
  });
}
