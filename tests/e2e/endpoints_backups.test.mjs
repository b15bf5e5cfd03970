// The backup endpoints against a scripted agent: the answers passed on, the settings checked
// against root's floor before the agent is asked, not set up and busy as 409, the activity of
// runs and restores with their outcome, and the parameters the panel sends, which never carry a
// repository, a path or restic options whatever the request holds; then the test-mode agent
// without a repository, whose answers the panel passes on alike.
import { describe, it, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { startPanel, USER, PASSWORD, waitFor } from './lib/panel.mjs';
import { ok, panelWithScriptedAgent } from './lib/scripted_agent.mjs';
import { loggedIn, activityTexts } from './lib/endpoints.mjs';
import { backupActions, BUSY, DEFAULT_KEEP, NOT_SET_UP, NOT_SET_UP_STATUS } from './lib/backups.mjs';

const SITE = 'site.example';
const SNAPSHOT = '4f2a9c01';
const SNAPSHOTS = [
  { id: SNAPSHOT, time: '2027-01-03T02:31:00Z', size: 1048576, files: 1234 },
  { id: '0badc0de', time: '2026-12-01T02:30:40Z', size: null, files: null },
];
const KEPT = `/var/www/.deleted/${SITE}-vor-wiederherstellung-20270103-121500`;
const NEW_PASSWORD = 'Vt8qW3zLm5Rk2Xn7Bp4Hc9Jd';
// A floor other than the default, so a check against the default would let 7 pass.
const FLOOR = { daily: 10, weekly: 5, monthly: 12 };

// What each action may be sent; the whole run's requests are checked against it.
const ALLOWED = {
  'backup.status': [],
  'backup.run': [],
  'backup.snapshots': ['domain'],
  'backup.restore': ['domain', 'snapshot'],
  'backup.settings': ['schedule', 'keep'],
};

const agentState = {};
function resetAgent() {
  Object.assign(agentState, {
    setUp: true,
    busy: false,
    job: { status: 'done' },
    settingsRefusal: null,
    snapshots: SNAPSHOTS,
    status: {
      repository: 'sftp:backup@store.example:/srv/zorna',
      schedule: '03:30',
      keep: { daily: 10, weekly: 6, monthly: 12 },
      floor: FLOOR,
      // As the panel writes them back: in UTC (it runs with TZ=UTC), the sites by their key.
      last: { started: '2027-01-03T02:30:05Z', ended: '2027-01-03T02:41:10.25Z', result: 'failed',
        sites: { panel: 'ok', 'shop.example': 'mariadb-dump: Verbindung abgelehnt', [SITE]: 'ok' } },
      next: '2027-01-04T02:30:00Z',
    },
  });
}

const SCRIPT = {
  'domain.apply': (p) => ok({ user: `w_${p.domain.replaceAll('.', '_')}` }),
  ...backupActions(agentState),
};

describe('backup endpoints with a scripted agent', () => {
  let panel;
  let agent;
  let api;
  const backupCalls = () => agent.requests.filter((r) => r.action.startsWith('backup.'));
  const storeText = () => readFileSync(panel.storePath, 'utf8');
  // The entry a job adds once the watcher has seen its end; each case's are its own.
  const outcome = (text) => waitFor(() => activityTexts(panel).includes(text), { timeoutMs: 15000, what: text });

  before(async () => {
    resetAgent();
    ({ panel, agent } = await panelWithScriptedAgent(SCRIPT));
    api = await loggedIn(panel, 'h2');
    for (const domain of [SITE, 'shop.example'])
      assert.equal((await api.post('/api/domains', { domain, php: '8.2', www: true })).status, 201);
  });
  after(async () => {
    // Every backup request of the whole run carried only its own members.
    for (const { action, params } of agent?.requests ?? []) {
      if (!ALLOWED[action]) continue;
      assert.deepEqual(Object.keys(params ?? {}).filter((k) => !ALLOWED[action].includes(k)), [], action);
      if (params?.keep) assert.deepEqual(Object.keys(params.keep), ['daily', 'weekly', 'monthly']);
    }
    await panel?.stop();
    await agent?.close();
  });
  beforeEach(() => {
    resetAgent();
    agent.requests.length = 0;
  });

  it('answers the state as the agent has it, set up or not', async () => {
    let res = await api.get('/api/backups');
    assert.equal(res.status, 200, res.text);
    assert.equal(res.text, `${JSON.stringify(agentState.status)}\n`);
    agentState.setUp = false;
    res = await api.get('/api/backups');
    assert.equal(res.status, 200, res.text);
    assert.equal(res.text, `${JSON.stringify(NOT_SET_UP_STATUS)}\n`);
    assert.deepEqual(backupCalls().map((r) => r.action), ['backup.status', 'backup.status']);
  });

  it('starts a run and records its start and its outcome under the user', async () => {
    let res = await api.post('/api/backups/run');
    assert.equal(res.status, 202, res.text);
    assert.deepEqual(Object.keys(res.json), ['job']);
    assert.equal(activityTexts(panel)[0], 'Sicherung gestartet');
    agentState.job = { status: 'failed', error: 'shop.example: mariadb-dump: Verbindung abgelehnt' };
    const first = res.json.job;
    res = await api.post('/api/backups/run');
    assert.equal(res.status, 202, res.text);
    await outcome('Sicherung fehlgeschlagen: shop.example: mariadb-dump: Verbindung abgelehnt');
    await outcome('Sicherung abgeschlossen');
    const texts = activityTexts(panel);
    assert.equal(texts.slice(0, 4).filter((t) => t === 'Sicherung gestartet').length, 2);
    assert.deepEqual(JSON.parse(storeText()).activity.slice(0, 4).map((a) => a.user), [USER, USER, USER, USER]);
    assert.deepEqual(agent.of('job.get').map((r) => r.params.id).sort(), [first, res.json.job].sort());
  });

  it('passes not set up and busy on as 409 for every change, writing no activity', async () => {
    const changes = [
      ['POST', '/api/backups/run', undefined],
      ['PUT', '/api/backups/settings', { schedule: '04:00', keep: FLOOR }],
      ['POST', `/api/domains/${SITE}/backups/${SNAPSHOT}/restore`, undefined],
    ];
    const activity = activityTexts(panel);
    for (const [change, error] of [[{ setUp: false }, NOT_SET_UP], [{ busy: true }, BUSY]]) {
      for (const [method, path, body] of changes) {
        resetAgent();
        Object.assign(agentState, change);
        const res = await api.request(method, path, { body });
        assert.equal(res.status, 409, `${error} ${method} ${path}`);
        assert.deepEqual(res.json, { error }, `${error} ${method} ${path}`);
      }
    }
    assert.deepEqual(activityTexts(panel), activity);
    // Without a repository the settings are not even sent.
    assert.equal(agent.of('backup.settings').length, 1);
  });

  it('refuses settings outside the schedule\'s range or below the status\'s floor before the agent sees them', async () => {
    const keep = { daily: 10, weekly: 5, monthly: 12 };
    const activity = activityTexts(panel);
    for (const [body, error] of [
      [{ schedule: '24:00', keep }, 'ungültige Uhrzeit'],
      [{ schedule: '3:30', keep }, 'ungültige Uhrzeit'],
      [{ schedule: '12:60', keep }, 'ungültige Uhrzeit'],
      [{ schedule: '', keep }, 'ungültige Uhrzeit'],
      [{ schedule: '04:00', keep: { ...keep, daily: 9 } }, 'keep-daily muss mindestens 10 sein'],
      [{ keep: { weekly: 4 } }, 'keep-weekly muss mindestens 5 sein'],
      [{ keep: { monthly: 6 } }, 'keep-monthly muss mindestens 12 sein'],
      [{ keep: { daily: 1001 } }, 'keep-daily darf höchstens 1000 sein'],
      [{ keep: { daily: 'viele' } }, 'ungültige Anfrage'],
      [{ schedule: 330 }, 'ungültige Anfrage'],
      ['[]', 'ungültige Anfrage'],
      ['kein json', 'ungültige Anfrage'],
    ]) {
      const res = await api.request('PUT', '/api/backups/settings', { body });
      assert.deepEqual([res.status, res.json], [400, { error }], JSON.stringify(body));
    }
    assert.deepEqual(agent.of('backup.settings'), []);
    assert.deepEqual(activityTexts(panel), activity);

    // The agent checks again; its refusal is passed on.
    agentState.settingsRefusal = 'keep-daily muss mindestens 14 sein';
    const res = await api.request('PUT', '/api/backups/settings', { body: { schedule: '04:00', keep } });
    assert.deepEqual([res.status, res.json], [400, { error: 'keep-daily muss mindestens 14 sein' }]);
    assert.deepEqual(activityTexts(panel), activity);
  });

  it('changes the settings, keeping what the request leaves out, and answers the new state', async () => {
    const sent = () => agent.of('backup.settings').at(-1).params;
    for (const [body, params] of [
      [{ schedule: '04:15', keep: { daily: 14, weekly: 5, monthly: 24 } }, { schedule: '04:15', keep: { daily: 14, weekly: 5, monthly: 24 } }],
      [{ Keep: { Daily: 20 } }, { schedule: '03:30', keep: { daily: 20, weekly: 6, monthly: 12 } }],
      [{ schedule: null }, { schedule: null, keep: { daily: 10, weekly: 6, monthly: 12 } }],
      [{ schedule: '00:00', keep: { daily: 1000, weekly: 1000, monthly: 1000 } }, { schedule: '00:00', keep: { daily: 1000, weekly: 1000, monthly: 1000 } }],
      [{ schedule: '23:59', keep: FLOOR }, { schedule: '23:59', keep: FLOOR }],
    ]) {
      resetAgent();
      const res = await api.request('PUT', '/api/backups/settings', { body });
      assert.equal(res.status, 200, `${JSON.stringify(body)}: ${res.text}`);
      assert.deepEqual(sent(), params, JSON.stringify(body));
      assert.equal(res.text, `${JSON.stringify(agentState.status)}\n`);
      assert.equal(activityTexts(panel)[0], 'Sicherungseinstellungen geändert');
    }
  });

  it('sends no repository, path or options the request carries', async () => {
    agentState.job = { status: 'failed', error: 'Probe' };
    const extra = { repository: '/tmp/elsewhere', path: '/etc', options: ['sftp.command=sh -c id'], snapshot: 'latest', domain: 'other.example' };
    const body = { schedule: '05:00', keep: { ...FLOOR, ...extra }, ...extra };
    assert.equal((await api.request('PUT', '/api/backups/settings', { body })).status, 200);
    assert.equal((await api.post('/api/backups/run', extra)).status, 202);
    assert.equal((await api.get('/api/backups?repository=%2Ftmp&path=%2F')).status, 200);
    assert.equal((await api.get(`/api/domains/${SITE}/backups?path=%2Fetc`)).status, 200);
    assert.equal((await api.post(`/api/domains/${SITE}/backups/${SNAPSHOT}/restore`, extra)).status, 202);
    assert.deepEqual(backupCalls().map((r) => [r.action, r.params ?? {}]), [
      ['backup.status', {}],
      ['backup.settings', { schedule: '05:00', keep: FLOOR }],
      ['backup.run', {}],
      ['backup.status', {}],
      ['backup.snapshots', { domain: SITE }],
      ['backup.restore', { domain: SITE, snapshot: SNAPSHOT }],
    ]);
    // Both jobs' outcomes are in before the next case looks at the activity.
    await outcome('Sicherung fehlgeschlagen: Probe');
    await outcome(`Wiederherstellung von ${SITE} fehlgeschlagen: Probe`);
  });

  it('lists a stored site\'s snapshots as the agent has them', async () => {
    const res = await api.get(`/api/domains/${SITE}/backups`);
    assert.equal(res.status, 200, res.text);
    assert.equal(res.text, `${JSON.stringify({ snapshots: SNAPSHOTS })}\n`);
    assert.deepEqual(agent.of('backup.snapshots').map((r) => r.params), [{ domain: SITE }]);
    agentState.setUp = false;
    const refused = await api.get(`/api/domains/${SITE}/backups`);
    assert.deepEqual([refused.status, refused.json], [409, { error: NOT_SET_UP }]);
  });

  it('restores a snapshot, recording start and outcome, and keeps the new passwords out of the store', async () => {
    agentState.job = { status: 'done', result: { kept: KEPT, databases: [{ name: 'w_site_shop', user: 'w_site_shop', password: NEW_PASSWORD }] } };
    let res = await api.post(`/api/domains/${SITE}/backups/${SNAPSHOT}/restore`);
    assert.equal(res.status, 202, res.text);
    assert.deepEqual(Object.keys(res.json), ['job']);
    assert.deepEqual(agent.of('backup.restore').map((r) => r.params), [{ domain: SITE, snapshot: SNAPSHOT }]);
    assert.equal(activityTexts(panel)[0], `Wiederherstellung von ${SITE} gestartet`);
    // The browser reads the passwords from the job's record.
    const record = await api.get(`/api/jobs/${res.json.job}`);
    assert.equal(record.json.result.databases[0].password, NEW_PASSWORD);
    await outcome(`Wiederherstellung von ${SITE} abgeschlossen, vorheriger Stand in ${KEPT}`);

    agentState.job = { status: 'failed', error: 'restic: Verbindung zum Repository abgebrochen' };
    res = await api.post(`/api/domains/${SITE}/backups/${SNAPSHOT}/restore`);
    assert.equal(res.status, 202, res.text);
    await outcome(`Wiederherstellung von ${SITE} fehlgeschlagen: restic: Verbindung zum Repository abgebrochen`);
    assert.equal(storeText().includes(NEW_PASSWORD), false);
    assert.equal(panel.log.includes(NEW_PASSWORD), false);
  });

  it('answers 404 for an unknown domain or a malformed snapshot id without asking the agent', async () => {
    for (const name of ['unknown.example', 'Site.Example']) {
      for (const [method, path] of [['GET', '/backups'], ['POST', `/backups/${SNAPSHOT}/restore`]]) {
        const res = await api.request(method, `/api/domains/${name}${path}`);
        assert.deepEqual([res.status, res.json], [404, { error: 'Domain nicht gefunden' }], `${method} ${name}${path}`);
      }
    }
    for (const id of ['latest', '4F2A9C01', '4f2a9c0', '4f2a9c012', '4f2a9c0g', '..%2F..%2Fx', '4f2a9c01%00']) {
      const res = await api.post(`/api/domains/${SITE}/backups/${id}/restore`);
      assert.deepEqual([res.status, res.json], [404, { error: 'Sicherung nicht gefunden' }], id);
    }
    assert.deepEqual(backupCalls(), []);
    // One of the right form the agent does not know: its refusal passes on with its kind.
    const res = await api.post(`/api/domains/${SITE}/backups/deadbeef/restore`);
    assert.deepEqual([res.status, res.json], [404, { error: 'Sicherung nicht gefunden' }]);
    assert.equal(agent.of('backup.restore').length, 1);
  });

  it('refuses requests without a login, changes without the panel header, and changes by a read token', async () => {
    const routes = [
      ['GET', '/api/backups'], ['POST', '/api/backups/run'], ['PUT', '/api/backups/settings', { schedule: null }],
      ['GET', `/api/domains/${SITE}/backups`], ['POST', `/api/domains/${SITE}/backups/${SNAPSHOT}/restore`],
    ];
    const made = await api.post('/api/account/tokens', { name: 'nur lesen', scope: 'read', password: PASSWORD });
    assert.equal(made.status, 201, made.text);
    for (const [method, path, body] of routes) {
      assert.equal((await api.request(method, path, { body, cookie: null })).status, 401, `${method} ${path}`);
      const read = await api.request(method, path, { body, cookie: null, panelHeader: false, headers: { authorization: `Bearer ${made.json.token}` } });
      if (method === 'GET') {
        assert.equal(read.status, 200, `${method} ${path} ${read.text}`);
        continue;
      }
      assert.equal(read.status, 403, `${method} ${path}`);
      assert.equal((await api.request(method, path, { body, panelHeader: false })).status, 403, `${method} ${path}`);
    }
    assert.deepEqual(backupCalls().map((r) => r.action), ['backup.status', 'backup.snapshots']);
  });
});

describe('backup endpoints with the test-mode agent', () => {
  let panel;
  let api;
  before(async () => {
    panel = await startPanel();
    api = await loggedIn(panel, 'http/1.1');
    assert.equal((await api.post('/api/domains', { domain: SITE, php: '8.2' })).status, 201);
  });
  after(async () => {
    await panel?.stop();
  });

  it('answers the agent\'s state without a repository, and 409 for every change', async () => {
    const res = await api.get('/api/backups');
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(Object.keys(res.json), ['repository', 'schedule', 'keep', 'floor', 'last', 'next']);
    assert.equal(res.json.repository, null);
    assert.deepEqual(res.json.floor, DEFAULT_KEEP);
    const activity = activityTexts(panel);
    for (const [method, path, body] of [
      ['POST', '/api/backups/run', undefined],
      ['PUT', '/api/backups/settings', { schedule: '04:00', keep: DEFAULT_KEEP }],
      ['GET', `/api/domains/${SITE}/backups`, undefined],
      ['POST', `/api/domains/${SITE}/backups/${SNAPSHOT}/restore`, undefined],
    ]) {
      const refused = await api.request(method, path, { body });
      assert.deepEqual([refused.status, refused.json], [409, { error: NOT_SET_UP }], `${method} ${path}`);
    }
    assert.deepEqual(activityTexts(panel), activity);
  });
});
