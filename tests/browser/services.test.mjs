// The services view against the real panel and test-mode agent: the table, restart and start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setupSuite, patchJson } from './lib/suite.mjs';
import { realProblems } from './lib/browser.mjs';

const suite = setupSuite();

async function servicesView(options) {
  const p = await suite.view('services', 'Dienste', options);
  await p.page.locator('#svc table, #svc .empty.err').first().waitFor();
  return p;
}

function row(page, name) {
  return page.locator('#svc tbody tr', { has: page.locator('td:first-child strong', { hasText: new RegExp(`^${name}$`) }) });
}

async function activityTexts() {
  const r = await suite.api('GET', '/api/activity');
  return (r.body ?? []).map((a) => a.text);
}

test('the table lists the permitted services and restarts one', async () => {
  const { page, problems } = await servicesView();
  assert.equal(await page.locator('main .head .muted').innerText(), 'Freigegebene Systemdienste dieses Servers');
  assert.deepEqual(await page.locator('#svc tbody td:first-child').allInnerTexts(),
    ['nginx', 'mariadb', 'postfix', 'dovecot', 'fail2ban', 'ssh', 'cron', 'php8.2-fpm', 'php8.3-fpm']);
  const button = row(page, 'nginx').locator('button');
  assert.equal(await button.innerText(), 'Neu starten');
  assert.equal(await button.getAttribute('class'), 'btn sm');
  const reload = page.waitForResponse((r) => r.url().endsWith('/api/services') && r.request().method() === 'GET');
  await button.click();
  await page.locator('#modal[open] [data-ok]').click();
  await page.locator('#toasts .toast', { hasText: 'nginx: neu gestartet' }).waitFor();
  await reload;
  assert.ok((await activityTexts()).includes('Dienst nginx: restart'));
  assert.deepEqual(realProblems(problems), []);
});

test('a stopped service offers Starten, which reaches the agent', async () => {
  const { page } = await servicesView({
    prepare: (p) => patchJson(p, '**/api/services', (list) => list.map((s) =>
      (s.name === 'cron' ? { ...s, active: 'inactive' } : s))),
  });
  const button = row(page, 'cron').locator('button');
  assert.equal(await row(page, 'cron').locator('.b').innerText(), 'gestoppt');
  assert.equal(await button.innerText(), 'Starten');
  assert.equal(await button.getAttribute('class'), 'btn sm pri');
  await button.click();
  await page.locator('#toasts .toast:not(.bad)', { hasText: 'cron: gestartet' }).waitFor();
  assert.ok((await activityTexts()).includes('Dienst cron: start'));
});

test('a refused action shows the agent message as a bad toast and redraws the button', async () => {
  const { page } = await servicesView({
    prepare: (p) => patchJson(p, '**/api/services', (list) => [...list, { name: 'telnetd', active: 'inactive', enabled: 'disabled' }]),
  });
  await row(page, 'telnetd').locator('button').click();
  await page.locator('#toasts .toast.bad', { hasText: 'Dienst ist nicht freigegeben' }).waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll('#svc button')].every((b) => !b.disabled));
  assert.ok(!(await activityTexts()).some((t) => t.includes('telnetd')));
});

test('an empty list and a failing list', async () => {
  const table = [
    [{ json: null }, '#svc td.empty', 'Keine Dienste gefunden'],
    [{ status: 502, json: { error: 'Agent nicht erreichbar' } }, '#svc .empty.err', 'Agent nicht erreichbar'],
  ];
  for (const [answer, selector, text] of table) {
    const { page } = await servicesView({ prepare: (p) => p.route('**/api/services', (r) => r.fulfill(answer)) });
    assert.equal(await page.locator(selector).innerText(), text);
  }
});
