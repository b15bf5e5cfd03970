// Redraws keep the user's place: the dashboard's refresh and a table's reload after a change
// keep the keyboard focus on the same control, the scroll position and a text selection; dialogs
// are named by their titles and give the focus back; error lines are announced.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setupSuite, pauseClock } from './lib/suite.mjs';
import { realProblems } from './lib/browser.mjs';

const suite = setupSuite();

// Marks the current node, so a check can tell that it was drawn afresh.
function markOld(page, selector) {
  return page.locator(selector).evaluate((el) => { el.dataset.old = '1'; });
}

test('the dashboard refresh keeps focus, scroll position and a text selection', async () => {
  const { page, problems } = await suite.view('dashboard', 'Dashboard', {
    viewport: { width: 1280, height: 500 },
    prepare: (p) => p.clock.install(),
  });
  await page.locator('#dash .grid4').waitFor();
  await pauseClock(page);
  const button = page.getByRole('button', { name: 'ssh neu starten' });
  await button.focus();
  await button.evaluate((el) => { el.dataset.old = '1'; });
  // Scrolled so that the services card is in view, and an activity line selected.
  await page.evaluate(() => window.scrollTo(0, 180));
  const selected = await page.evaluate(() => {
    const text = document.querySelector('#dash .act span:last-child').firstChild;
    const range = document.createRange();
    range.setStart(text, 2);
    range.setEnd(text, 9);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    return getSelection().toString();
  });
  assert.equal(selected.length, 7);

  const answered = page.waitForResponse('**/api/dashboard');
  await page.clock.runFor(15000);
  await answered;
  await page.waitForFunction(() => !document.querySelector('[aria-label="ssh neu starten"]').dataset.old);
  const after = await page.evaluate(() => ({
    focus: document.activeElement.getAttribute('aria-label'),
    fresh: !document.activeElement.dataset.old,
    scroll: window.scrollY,
    selection: getSelection().toString(),
  }));
  assert.deepEqual(after, { focus: 'ssh neu starten', fresh: true, scroll: 180, selection: selected });
  assert.deepEqual(realProblems(problems), []);
});

test('a service table reloaded after a restart keeps the focus on the restarted service', async () => {
  const { page } = await suite.view('services', 'Dienste');
  await page.locator('#svc table').waitFor();
  const button = page.getByRole('button', { name: 'mariadb neu starten' });
  await button.focus();
  await page.keyboard.press('Enter');
  const dlg = page.getByRole('dialog', { name: 'mariadb neu starten?' });
  await dlg.waitFor();
  await markOld(page, '#svc table');
  const reload = page.waitForResponse((r) => r.url().endsWith('/api/services') && r.request().method() === 'GET');
  await dlg.getByRole('button', { name: 'Neu starten' }).press('Enter');
  await reload;
  await page.waitForFunction(() => !document.querySelector('#svc table').dataset.old);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'mariadb neu starten');
});

test('dialogs are named by their titles and their error lines are announced', async () => {
  const { page } = await suite.view('domains', 'Domains & Websites');
  await page.click('#adddom');
  const dlg = page.getByRole('dialog', { name: 'Domain hinzufügen' });
  await dlg.waitFor();
  await dlg.locator('input[name=domain]').fill('nicht gültig');
  await dlg.getByRole('button', { name: 'Anlegen' }).click();
  const alert = dlg.getByRole('alert');
  await alert.filter({ hasText: /\S/ }).waitFor();
  // Tab stays inside the open dialog.
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press('Tab');
    assert.ok(await page.evaluate(() => document.querySelector('#modal').contains(document.activeElement)), `tab ${i}`);
  }
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'adddom');
});

test('domain rows name their buttons, and a PHP switch keeps the focus on the row\'s list', async () => {
  for (const domain of ['a.example', 'b.example']) {
    assert.equal((await suite.api('POST', '/api/domains', { domain, php: '8.2', www: false })).status, 201);
  }
  const { page } = await suite.view('domains', 'Domains & Websites');
  await page.locator('#doms tbody tr').nth(1).waitFor();
  for (const [name, text] of [['b.example löschen', 'Löschen'], ['b.example öffnen', 'Öffnen'], ['SSL aktivieren für b.example', 'SSL aktivieren']]) {
    const control = page.getByRole(name.endsWith('öffnen') ? 'link' : 'button', { name, exact: true });
    assert.equal(await control.innerText(), text, name);
  }
  const select = page.getByLabel('PHP-Version für b.example');
  await select.focus();
  await select.evaluate((el) => { el.dataset.old = '1'; });
  await select.selectOption('8.3');
  // The reloaded list has a new list for the row.
  await page.waitForFunction(() => {
    const s = [...document.querySelectorAll('#doms select')].find((el) => el.labels[0]?.textContent === 'PHP-Version für b.example');
    return s && !s.dataset.old && !s.disabled;
  });
  const focus = await page.evaluate(() => ({ label: document.activeElement.labels?.[0]?.textContent, value: document.activeElement.value }));
  assert.deepEqual(focus, { label: 'PHP-Version für b.example', value: '8.3' });
});
