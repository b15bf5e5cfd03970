// A site's own settings through the panel: its PHP values (PUT /api/domains/{name}/php) and its
// scheduled tasks (/api/domains/{name}/tasks…). Against a scripted agent, which records what the
// panel sends and answers refusals of every kind; then against the test-mode agent, whose answers
// show that both sides of the socket agree on the records.
import { describe, it, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { tempTree, waitFor } from './lib/agent.mjs';
import { startPanel, USER } from './lib/panel.mjs';
import { ok, panelWithScriptedAgent } from './lib/scripted_agent.mjs';
import { loggedIn, readStore, activityTexts } from './lib/endpoints.mjs';

// The panel writes times in its local offset, so that NEXT and LAST come back as written.
process.env.TZ = 'UTC';

const SITE = 'site.example';
const OTHER = 'other.example';
const NEXT = '2027-01-04T03:00:00Z';
const LAST = '2027-01-03T03:00:00.5Z';
const TASK_KEYS = ['id', 'kind', 'target', 'args', 'schedule', 'enabled', 'last_start', 'result', 'next'];
const STORED_TASK_KEYS = ['id', 'kind', 'target', 'args', 'schedule', 'enabled'];
const RFC3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/;
const refusal = (error, kind) => ({ ok: false, error, kind });

// The scripted agent's view of schedules: what systemd would normalise them to.
const NORMALISED = { daily: '*-*-* 00:00:00', hourly: '*-*-* *:00:00', '*:0/15': '*-*-* *:00/15:00' };

// hooks.beforeApply, when set, runs before "task.apply" is answered.
function taskScript(hooks = {}) {
  const applied = new Map(); // id → the parameters of the units the agent has
  return {
    'domain.apply': (p) => ok({ user: `w_${p.domain.replaceAll('.', '_')}` }),
    'task.apply': async (p) => {
      await hooks.beforeApply?.(p);
      if (p.target.startsWith('public/missing')) return refusal(`Skript nicht gefunden: ${p.target}`, 'refused');
      if (p.target.includes('://')) return refusal('nur Pfade der eigenen Website', 'refused');
      const schedule = Object.values(NORMALISED).includes(p.schedule) ? p.schedule : NORMALISED[p.schedule];
      if (!schedule) return refusal('ungültiger Zeitplan', 'refused');
      applied.set(p.id, p);
      return ok({ schedule, next: NEXT });
    },
    // systemd knows a run of each PHP task and nothing of URL tasks; and of one task the panel
    // does not know.
    'task.status': () => {
      const tasks = { zzzzzzzz: { last_start: LAST, result: 'success', status: 0, next: NEXT } };
      for (const [id, p] of applied)
        if (p.kind === 'php') tasks[id] = { last_start: LAST, result: 'exit-code', status: 2, next: NEXT };
      return ok({ tasks });
    },
    'task.delete': (p) => { applied.delete(p.id); return ok(); },
    'task.run': (p) => (p.id === lostId(applied) ? refusal('Aufgabe nicht gefunden', 'not_found') : ok()),
    'task.log': (p) => (applied.get(p.id)?.args.includes('nolog')
      ? refusal('Journal nicht lesbar')
      : ok({ lines: ['2027-01-03T03:00:00+0000 host php[1]: fertig', 'zweite <Zeile>'] })),
  };
}

// A task whose target names it lost has gone from the agent's side (a state file restored).
const lostId = (applied) => [...applied].find(([, p]) => p.target === 'private/lost.php')?.[0];

const PHP_TASK = { kind: 'php', target: 'private/cron.php', args: ['--full', '50%'], schedule: 'daily', enabled: true };
const URL_TASK = { kind: 'url', target: '/wp-cron.php', args: [], schedule: '*:0/15', enabled: false };

describe('Scheduled-task endpoints with a scripted agent', () => {
  let panel;
  let agent;
  let api;
  const hooks = {};
  const taskCalls = () => agent.requests.filter((r) => r.action.startsWith('task.'));
  const tasksUrl = (domain = SITE) => `/api/domains/${domain}/tasks`;
  const create = (body, domain) => api.post(tasksUrl(domain), body);
  const put = (id, body) => api.request('PUT', `${tasksUrl()}/${id}`, { body });
  const stored = (domain = SITE) => readStore(panel).domains.find((d) => d.name === domain);
  async function withTask(body = PHP_TASK) {
    const res = await create(body);
    assert.equal(res.status, 201, res.text);
    agent.requests.length = 0;
    return res.json;
  }

  before(async () => {
    ({ panel, agent } = await panelWithScriptedAgent(taskScript(hooks)));
    api = await loggedIn(panel, 'http/1.1');
    for (const domain of [SITE, OTHER])
      assert.equal((await api.post('/api/domains', { domain, php: '8.2', www: true })).status, 201);
  });
  after(async () => {
    await panel?.stop();
    await agent?.close();
  });
  beforeEach(() => { agent.requests.length = 0; });

  it('creates a task with an id of its own, the schedule as the agent normalised it, and a copy in the store', async () => {
    const recordBefore = JSON.stringify(stored());
    const listBefore = (await api.get('/api/domains')).text;
    const pageBefore = (await api.get(`/api/domains/${SITE}`)).text;

    const res = await create(PHP_TASK);
    assert.equal(res.status, 201, res.text);
    assert.deepEqual(Object.keys(res.json), TASK_KEYS);
    const { id } = res.json;
    assert.match(id, /^[a-z0-9]{8}$/);
    assert.deepEqual(res.json, { id, ...PHP_TASK, schedule: '*-*-* 00:00:00', last_start: null, result: null, next: NEXT });
    assert.deepEqual(taskCalls(), [{ action: 'task.apply', params: { domain: SITE, id, ...PHP_TASK } }]);
    assert.equal(activityTexts(panel)[0], `Geplante Aufgabe private/cron.php für ${SITE} angelegt`);
    assert.equal(readStore(panel).activity[0].user, USER);

    const record = stored();
    assert.deepEqual(Object.keys(record).slice(-1), ['tasks']);
    assert.deepEqual(record.tasks, [{ id, ...PHP_TASK, schedule: '*-*-* 00:00:00' }]);
    assert.deepEqual(Object.keys(record.tasks[0]), STORED_TASK_KEYS);
    assert.equal(stored(OTHER).tasks, undefined);
    // The domain list and the domain page keep their members.
    assert.equal((await api.get('/api/domains')).text, listBefore);
    assert.equal((await api.get(`/api/domains/${SITE}`)).text, pageBefore);

    // A task that is off has no next run; a second id is another one.
    const off = await create(URL_TASK);
    assert.equal(off.status, 201, off.text);
    assert.equal(off.json.next, null);
    assert.notEqual(off.json.id, id);
    assert.deepEqual(stored().tasks.map((t) => t.id), [id, off.json.id]);

    // Deleted again, the record is byte for byte the one before.
    for (const task of [res.json, off.json])
      assert.equal((await api.delete(`${tasksUrl()}/${task.id}`)).status, 200);
    assert.equal(JSON.stringify(stored()), recordBefore);
  });

  it('passes the agent\'s refusals on with 400 and stores nothing', async () => {
    const store = readFileSync(panel.storePath, 'utf8');
    for (const [body, error] of [
      [{ ...PHP_TASK, target: 'public/missing.php' }, 'Skript nicht gefunden: public/missing.php'],
      [{ ...URL_TASK, target: 'https://evil.example/x' }, 'nur Pfade der eigenen Website'],
      [{ ...PHP_TASK, schedule: 'minutely' }, 'ungültiger Zeitplan'],
    ]) {
      const res = await create(body);
      assert.equal(res.status, 400, res.text);
      assert.deepEqual(res.json, { error });
    }
    assert.equal(taskCalls().length, 3);
    assert.equal(readFileSync(panel.storePath, 'utf8'), store);
  });

  it('lists the stored tasks joined with what systemd knows of their runs, null where it knows nothing', async () => {
    assert.deepEqual((await api.get(tasksUrl())).json, { tasks: [] });
    const php = await withTask();
    const url = await withTask(URL_TASK);

    const res = await api.get(tasksUrl());
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(res.json.tasks.map((t) => Object.keys(t)), [TASK_KEYS, TASK_KEYS]);
    assert.deepEqual(res.json.tasks, [
      { ...php, last_start: LAST, result: 'exit-code', next: NEXT },
      { ...url, last_start: null, result: null, next: null },
    ]);
    assert.deepEqual(taskCalls(), [{ action: 'task.status', params: { domain: SITE } }]);
    assert.deepEqual((await api.get(tasksUrl(OTHER))).json, { tasks: [] });

    for (const t of [php, url]) await api.delete(`${tasksUrl()}/${t.id}`);
  });

  it('changes a task, keeping the members the body leaves out, and answers it with its last run', async () => {
    const task = await withTask();
    let res = await put(task.id, { Enabled: false, args: ['eins'] });
    assert.equal(res.status, 200, res.text);
    const changed = { ...PHP_TASK, schedule: '*-*-* 00:00:00', enabled: false, args: ['eins'] };
    assert.deepEqual(taskCalls(), [
      { action: 'task.apply', params: { domain: SITE, id: task.id, ...changed } },
      { action: 'task.status', params: { domain: SITE } },
    ]);
    assert.deepEqual(res.json, { ...task, ...changed, last_start: LAST, result: 'exit-code', next: null });
    assert.deepEqual(stored().tasks, [{ id: task.id, ...changed }]);
    assert.equal(activityTexts(panel)[0], `Geplante Aufgabe private/cron.php für ${SITE} geändert`);

    res = await put(task.id, { target: 'public/other.php', schedule: 'hourly', enabled: true });
    assert.equal(res.status, 200, res.text);
    assert.equal(res.json.schedule, '*-*-* *:00:00');
    assert.equal(res.json.next, NEXT);
    assert.equal(activityTexts(panel)[0], `Geplante Aufgabe public/other.php für ${SITE} geändert`);

    // A refused change leaves the stored task as it was.
    const record = JSON.stringify(stored());
    res = await put(task.id, { schedule: 'minutely' });
    assert.equal(res.status, 400, res.text);
    assert.deepEqual(res.json, { error: 'ungültiger Zeitplan' });
    assert.equal(JSON.stringify(stored()), record);
    await api.delete(`${tasksUrl()}/${task.id}`);
  });

  it('removes the units of a change whose task was deleted while the agent applied it', async () => {
    const task = await withTask();
    hooks.beforeApply = async () => {
      hooks.beforeApply = null;
      assert.equal((await api.delete(`${tasksUrl()}/${task.id}`)).status, 200);
    };
    const res = await put(task.id, { enabled: false });
    assert.equal(res.status, 404, res.text);
    assert.deepEqual(res.json, { error: 'Geplante Aufgabe nicht gefunden' });
    assert.deepEqual(taskCalls().map((r) => [r.action, r.params.id]),
      [['task.apply', task.id], ['task.delete', task.id], ['task.delete', task.id]]);
    assert.equal(stored().tasks, undefined);
    assert.equal(activityTexts(panel)[0], `Geplante Aufgabe private/cron.php für ${SITE} gelöscht`);
  });

  it('runs a task now, shows its output, deletes it, and passes the agent\'s errors on by their kind', async () => {
    const task = await withTask();
    let res = await api.post(`${tasksUrl()}/${task.id}/run`);
    assert.equal(res.status, 202, res.text);
    assert.deepEqual(res.json, { ok: true });
    assert.equal(activityTexts(panel)[0], `Geplante Aufgabe private/cron.php für ${SITE} gestartet`);

    res = await api.get(`${tasksUrl()}/${task.id}/log`);
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(res.json, { lines: ['2027-01-03T03:00:00+0000 host php[1]: fertig', 'zweite <Zeile>'] });
    assert.ok(res.text.includes('zweite \\u003cZeile\\u003e'), res.text);

    const lost = await withTask({ ...PHP_TASK, target: 'private/lost.php' });
    const silent = await withTask({ ...PHP_TASK, args: ['nolog'] });
    const activity = activityTexts(panel);
    res = await api.post(`${tasksUrl()}/${lost.id}/run`);
    assert.equal(res.status, 404, res.text);
    assert.deepEqual(res.json, { error: 'Aufgabe nicht gefunden' });
    res = await api.get(`${tasksUrl()}/${silent.id}/log`);
    assert.equal(res.status, 400, res.text);
    assert.deepEqual(res.json, { error: 'Journal nicht lesbar' });
    assert.deepEqual(activityTexts(panel), activity);

    agent.requests.length = 0;
    for (const t of [task, lost, silent]) {
      res = await api.delete(`${tasksUrl()}/${t.id}`);
      assert.equal(res.status, 200, res.text);
      assert.equal(res.text, '{"ok":true}\n');
    }
    assert.deepEqual(taskCalls().map((r) => r.params), [task, lost, silent].map((t) => ({ domain: SITE, id: t.id })));
    assert.deepEqual(taskCalls().map((r) => r.action), ['task.delete', 'task.delete', 'task.delete']);
    assert.equal(activityTexts(panel)[0], `Geplante Aufgabe private/cron.php für ${SITE} gelöscht`);
    assert.equal(stored().tasks, undefined);
  });

  it('keeps at most 50 tasks per site', async () => {
    const made = [];
    for (let i = 0; i < 50; i += 1) made.push(await withTask(URL_TASK));
    assert.equal(new Set(made.map((t) => t.id)).size, 50);
    const res = await create(URL_TASK);
    assert.equal(res.status, 400, res.text);
    assert.deepEqual(res.json, { error: 'höchstens 50 geplante Aufgaben je Website' });
    assert.deepEqual(taskCalls(), []);
    assert.equal((await create(URL_TASK, OTHER)).status, 201, 'per site');

    for (const t of made) await api.delete(`${tasksUrl()}/${t.id}`);
    const [other] = stored(OTHER).tasks;
    await api.delete(`${tasksUrl(OTHER)}/${other.id}`);
  });

  it('answers 404 for an unknown domain or task, and 400 for unreadable bodies, without asking the agent', async () => {
    const task = await withTask();
    const endpoints = (id) => [
      ['GET', '', undefined], ['POST', '', PHP_TASK], ['PUT', `/${id}`, { enabled: false }],
      ['DELETE', `/${id}`, undefined], ['POST', `/${id}/run`, undefined], ['GET', `/${id}/log`, undefined],
    ];
    for (const name of ['unknown.example', 'Site.Example']) {
      for (const [method, path, body] of endpoints(task.id)) {
        const res = await api.request(method, `${tasksUrl(name)}${path}`, { body });
        assert.equal(res.status, 404, `${method} ${name}${path}`);
        assert.deepEqual(res.json, { error: 'Domain nicht gefunden' });
      }
    }
    // Another site's task, another id, and one the agent alone has.
    for (const [domain, id] of [[OTHER, task.id], [SITE, 'abcdefgh'], [SITE, 'zzzzzzzz'], [SITE, task.id.toUpperCase()]]) {
      for (const [method, path, body] of endpoints(id).slice(2)) {
        const res = await api.request(method, `${tasksUrl(domain)}${path}`, { body });
        assert.equal(res.status, 404, `${method} ${domain}${path}`);
        assert.deepEqual(res.json, { error: 'Geplante Aufgabe nicht gefunden' });
      }
    }
    for (const [method, path, body] of [
      ['POST', '', undefined], ['POST', '', '{"args": "eins"}'], ['POST', '', '[]'],
      ['PUT', `/${task.id}`, '{"enabled": 1}'], ['PUT', `/${task.id}`, 'x'],
    ]) {
      const res = await api.request(method, `${tasksUrl()}${path}`, { body });
      assert.equal(res.status, 400, `${method} ${path} ${body}`);
      assert.deepEqual(res.json, { error: 'ungültige Anfrage' });
    }
    assert.deepEqual(taskCalls(), []);
    await api.delete(`${tasksUrl()}/${task.id}`);
  });

  it('refuses requests without a login, and changes without the panel header', async () => {
    const task = await withTask();
    for (const [method, path, body] of [
      ['GET', '', undefined], ['POST', '', PHP_TASK], ['PUT', `/${task.id}`, { enabled: false }],
      ['DELETE', `/${task.id}`, undefined], ['POST', `/${task.id}/run`, undefined], ['GET', `/${task.id}/log`, undefined],
    ]) {
      const url = `${tasksUrl()}${path}`;
      assert.equal((await api.request(method, url, { body, cookie: null })).status, 401, `${method} ${path}`);
      if (method === 'GET') continue;
      const forged = await api.request(method, url, { body, panelHeader: false });
      assert.equal(forged.status, 403, `${method} ${path}`);
    }
    assert.deepEqual(taskCalls(), []);
    await api.delete(`${tasksUrl()}/${task.id}`);
  });
});

// The numeric PHP values with their bounds.
const BOUNDS = [
  ['memory_limit', 32, 2048], ['upload_max_filesize', 1, 2048], ['post_max_size', 1, 2048],
  ['max_execution_time', 1, 3600], ['max_input_vars', 1000, 100000],
];
const SETTINGS = { memory_limit: 256, upload_max_filesize: 100, post_max_size: 128, max_execution_time: 120, display_errors: false };

describe('PHP values with a scripted agent', () => {
  let panel;
  let agent;
  let api;
  const applies = () => agent.of('domain.apply');
  const phpUrl = (domain = SITE) => `/api/domains/${domain}/php`;
  const setSettings = (settings, domain) => api.request('PUT', phpUrl(domain), { body: { settings } });
  const stored = () => readStore(panel).domains.find((d) => d.name === SITE);

  before(async () => {
    ({ panel, agent } = await panelWithScriptedAgent({
      'domain.apply': (p) => (p.php_settings?.memory_limit === 999
        ? refusal('ungültige PHP-Einstellung memory_limit', 'refused')
        : ok({ user: `w_${p.domain.replaceAll('.', '_')}` })),
    }));
    api = await loggedIn(panel, 'http/1.1');
    for (const domain of [SITE, OTHER])
      assert.equal((await api.post('/api/domains', { domain, php: '8.2', www: true })).status, 201);
  });
  after(async () => {
    await panel?.stop();
    await agent?.close();
  });
  beforeEach(() => { agent.requests.length = 0; });

  it('sets the values with the stored version, answers the domain page\'s record, and a PHP switch keeps them', async () => {
    const recordBefore = stored();
    const listBefore = (await api.get('/api/domains')).text;
    const listed = JSON.parse(listBefore).domains.find((d) => d.name === SITE);
    assert.deepEqual((await api.get(`/api/domains/${SITE}`)).json, { ...listed, sftp: false, php_settings: {} });

    // Sent in any order, answered and stored in the pool's.
    const sent = { display_errors: false, max_execution_time: 120, post_max_size: 128, upload_max_filesize: 100, memory_limit: 256 };
    let res = await setSettings(sent);
    assert.equal(res.status, 200, res.text);
    assert.equal(res.text, `${JSON.stringify({ ...listed, sftp: false, php_settings: SETTINGS })}\n`);
    assert.deepEqual(Object.keys(res.json.php_settings), Object.keys(SETTINGS));
    assert.equal((await api.get(`/api/domains/${SITE}`)).text, res.text);
    assert.deepEqual(applies().map((r) => r.params),
      [{ domain: SITE, php: '8.2', www: true, ssl: false, php_settings: SETTINGS }]);
    assert.equal(activityTexts(panel)[0], `PHP-Einstellungen für ${SITE} geändert`);
    assert.equal(readStore(panel).activity[0].user, USER);
    const record = stored();
    assert.deepEqual(Object.keys(record), [...Object.keys(recordBefore), 'php_settings']);
    assert.deepEqual(Object.keys(record.php_settings), Object.keys(SETTINGS));
    assert.equal(readStore(panel).domains.find((d) => d.name === OTHER).php_settings, undefined);
    assert.equal((await api.get('/api/domains')).text, listBefore);

    // The switch sends no values, so the agent keeps its own; the store keeps them too.
    agent.requests.length = 0;
    res = await api.post(phpUrl(), { php: '8.3' });
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(applies().map((r) => r.params), [{ domain: SITE, php: '8.3', www: true, ssl: false }]);
    assert.deepEqual(stored().php_settings, SETTINGS);
    assert.deepEqual((await api.get(`/api/domains/${SITE}`)).json.php_settings, SETTINGS);

    // {} clears them: sent as {}, and the record is again one that never had any.
    agent.requests.length = 0;
    res = await setSettings({});
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(res.json, { ...listed, php: '8.3', sftp: false, php_settings: {} });
    assert.deepEqual(applies()[0].params.php_settings, {});
    assert.equal(JSON.stringify(stored()), JSON.stringify({ ...recordBefore, php: '8.3' }));
  });

  it('refuses values out of their bounds, a smaller post_max_size, and unknown names or types, without asking the agent', async () => {
    const store = readFileSync(panel.storePath, 'utf8');
    const cases = [
      ...BOUNDS.flatMap(([name, min, max]) => [min - 1, max + 1].map((v) => [{ [name]: v }, `${name} muss zwischen ${min} und ${max} liegen`])),
      [{ upload_max_filesize: 100, post_max_size: 99 }, 'post_max_size muss mindestens so groß sein wie upload_max_filesize'],
      [{ opcache_enable: 1 }, 'ungültige PHP-Einstellung opcache_enable'],
      [{ Memory_Limit: 256 }, 'ungültige PHP-Einstellung Memory_Limit'],
      [{ memory_limit: '256M' }, 'ungültige PHP-Einstellung memory_limit'],
      [{ memory_limit: 256.5 }, 'ungültige PHP-Einstellung memory_limit'],
      [{ display_errors: 'on' }, 'ungültige PHP-Einstellung display_errors'],
    ];
    for (const [settings, error] of cases) {
      const res = await setSettings(settings);
      assert.equal(res.status, 400, JSON.stringify(settings));
      assert.deepEqual(res.json, { error }, JSON.stringify(settings));
    }
    for (const body of [undefined, '[]', '{"settings": [1]}', '{}']) {
      const res = await api.request('PUT', phpUrl(), { body });
      assert.equal(res.status, 400, `${body}`);
    }
    assert.deepEqual(applies(), []);
    assert.equal(readFileSync(panel.storePath, 'utf8'), store);
  });

  it('accepts each bound itself and a post_max_size equal to upload_max_filesize', async () => {
    for (const settings of [
      ...BOUNDS.flatMap(([name, min, max]) => [{ [name]: min }, { [name]: max }]),
      { upload_max_filesize: 64, post_max_size: 64, display_errors: true, max_input_vars: null },
    ]) {
      const res = await setSettings(settings);
      assert.equal(res.status, 200, `${JSON.stringify(settings)}: ${res.text}`);
      const expected = Object.fromEntries(Object.entries(settings).filter(([, v]) => v !== null));
      assert.deepEqual(res.json.php_settings, expected);
      assert.deepEqual(stored().php_settings, expected);
    }
    assert.equal((await setSettings({})).status, 200);
  });

  it('passes the agent\'s refusal on and keeps the stored values', async () => {
    assert.equal((await setSettings(SETTINGS)).status, 200);
    const store = readFileSync(panel.storePath, 'utf8');
    const res = await setSettings({ memory_limit: 999 });
    assert.equal(res.status, 400, res.text);
    assert.deepEqual(res.json, { error: 'ungültige PHP-Einstellung memory_limit' });
    assert.equal(readFileSync(panel.storePath, 'utf8'), store);
    assert.equal((await setSettings({})).status, 200);
  });

  it('answers 404 for an unknown domain, refuses requests without a login or the panel header, and a new domain starts without values', async () => {
    for (const name of ['unknown.example', 'Site.Example']) {
      const res = await setSettings(SETTINGS, name);
      assert.equal(res.status, 404, name);
      assert.deepEqual(res.json, { error: 'Domain nicht gefunden' });
    }
    assert.equal((await api.request('PUT', phpUrl(), { body: { settings: SETTINGS }, cookie: null })).status, 401);
    assert.equal((await api.request('PUT', phpUrl(), { body: { settings: SETTINGS }, panelHeader: false })).status, 403);
    assert.deepEqual(applies(), []);

    // Values sent along with a new domain are not the agent's to apply: the store would not know them.
    const res = await api.post('/api/domains', { domain: 'new.example', php: '8.2', php_settings: { memory_limit: 256 } });
    assert.equal(res.status, 201, res.text);
    assert.deepEqual(applies().map((r) => r.params), [{ domain: 'new.example', php: '8.2', www: false, ssl: false }]);
    assert.equal(readStore(panel).domains.find((d) => d.name === 'new.example').php_settings, undefined);
  });
});

describe('Site settings with the test-mode agent', () => {
  let tree;
  let panel;
  let api;
  const tasksUrl = `/api/domains/${SITE}/tasks`;
  before(async () => {
    // The sites' state in a directory of the test's own, so that test mode keeps it.
    tree = tempTree('zorna-panel-');
    panel = await startPanel({ tree, env: { PANEL_AGENT_STATE: join(tree.root, 'state') } });
    api = await loggedIn(panel, 'http/1.1');
    assert.equal((await api.post('/api/domains', { domain: SITE, php: '8.2' })).status, 201);
  });
  after(async () => {
    await panel?.stop();
    tree?.remove();
  });

  it('takes a task through creation, list, change, run, output and deletion with the agent\'s records', async () => {
    let res = await api.post(tasksUrl, { kind: 'php', target: 'public/cron.php', args: ['50%'], schedule: '*:0/15', enabled: true });
    assert.equal(res.status, 201, res.text);
    const { id } = res.json;
    assert.equal(res.json.schedule, '*-*-* *:00/15:00');
    assert.match(res.json.next, RFC3339);
    assert.deepEqual(readStore(panel).domains[0].tasks, [{ id, kind: 'php', target: 'public/cron.php', args: ['50%'], schedule: '*-*-* *:00/15:00', enabled: true }]);

    res = await api.get(tasksUrl);
    assert.equal(res.status, 200, res.text);
    const [listed] = res.json.tasks;
    assert.deepEqual(Object.keys(listed), TASK_KEYS);
    assert.equal(listed.id, id);
    assert.match(listed.last_start, RFC3339);
    assert.equal(typeof listed.result, 'string');
    assert.match(listed.next, RFC3339);

    res = await api.request('PUT', `${tasksUrl}/${id}`, { body: { enabled: false } });
    assert.equal(res.status, 200, res.text);
    assert.equal(res.json.enabled, false);
    assert.equal(res.json.next, null);
    // The agent's output reaches this process on its own pipe, possibly after the panel's answer.
    await waitFor(() => panel.agent.log.includes(`[test] systemctl disable --now zorna-task-w_site_example-${id}.timer`), { what: 'the timer disabled' });

    res = await api.post(`${tasksUrl}/${id}/run`);
    assert.equal(res.status, 202, res.text);
    await waitFor(() => panel.agent.log.includes(`[test] systemctl start --no-block zorna-task-w_site_example-${id}.service`), { what: 'the service started' });
    res = await api.get(`${tasksUrl}/${id}/log`);
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(Object.keys(res.json), ['lines']);
    assert.ok(res.json.lines.length > 0 && res.json.lines.every((l) => typeof l === 'string'), res.text);

    res = await api.delete(`${tasksUrl}/${id}`);
    assert.equal(res.status, 200, res.text);
    assert.deepEqual((await api.get(tasksUrl)).json, { tasks: [] });
    assert.equal(readStore(panel).domains[0].tasks, undefined);
    assert.deepEqual(activityTexts(panel).slice(0, 4), ['gelöscht', 'gestartet', 'geändert', 'angelegt']
      .map((what) => `Geplante Aufgabe public/cron.php für ${SITE} ${what}`));
  });

  it('sets PHP values, which the agent keeps through a PHP switch, and clears them', async () => {
    const phpUrl = `/api/domains/${SITE}/php`;
    const state = join(tree.root, 'state', 'sites', `${SITE}.json`);
    let res = await api.request('PUT', phpUrl, { body: { settings: SETTINGS } });
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(res.json.php_settings, SETTINGS);
    assert.deepEqual(JSON.parse(readFileSync(state, 'utf8')).php_settings, SETTINGS);

    res = await api.post(phpUrl, { php: '8.3' });
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(JSON.parse(readFileSync(state, 'utf8')).php_settings, SETTINGS);
    assert.deepEqual((await api.get(`/api/domains/${SITE}`)).json.php_settings, SETTINGS);

    res = await api.request('PUT', phpUrl, { body: { settings: {} } });
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(res.json.php_settings, {});
    assert.equal(existsSync(state), false);
    assert.equal(readStore(panel).domains[0].php_settings, undefined);
    assert.deepEqual(activityTexts(panel).slice(0, 3),
      [`PHP-Einstellungen für ${SITE} geändert`, `PHP für ${SITE} auf 8.3 umgestellt`, `PHP-Einstellungen für ${SITE} geändert`]);
  });

  it('passes the agent\'s refusals on with 400', async () => {
    const task = { kind: 'php', target: 'public/cron.php', args: [], schedule: 'hourly', enabled: true };
    for (const [over, error] of [
      [{ target: 'logs/cron.php' }, 'Skript nicht gefunden: logs/cron.php'],
      [{ target: 'public/../../other.example/public/x.php' }, 'Skript nicht gefunden: public/../../other.example/public/x.php'],
      [{ kind: 'url', target: 'https://evil.example/' }, 'nur Pfade der eigenen Website'],
      [{ schedule: '*:0/4' }, 'ungültiger Zeitplan'],
      [{ schedule: 'irgendwann' }, 'ungültiger Zeitplan'],
      [{ kind: 'shell' }, 'unbekannte Art der Aufgabe: shell'],
    ]) {
      const res = await api.post(tasksUrl, { ...task, ...over });
      assert.equal(res.status, 400, JSON.stringify(over));
      assert.deepEqual(res.json, { error }, JSON.stringify(over));
    }
    assert.equal(readStore(panel).domains[0].tasks, undefined);
  });
});
