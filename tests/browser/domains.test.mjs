// The domains view against the real panel and test-mode agent: add dialog, table, PHP switch,
// certificate job log and deletion.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setupSuite, patchJson } from './lib/suite.mjs';
import { realProblems } from './lib/browser.mjs';

const suite = setupSuite();

const heading = 'Domains & Websites';

async function domainsView(options) {
  const p = await suite.view('domains', heading, options);
  // The placeholder "Lade …" carries the class too: wait for what replaces it.
  await p.page.locator('#doms table').or(p.page.locator('#doms .empty', { hasNotText: 'Lade' })).first().waitFor();
  return p;
}

async function addDomain(page, name) {
  await page.click('#adddom');
  await page.fill('#modal input[name=domain]', name);
  await page.click('#modal button[type=submit]');
  await page.locator('#toasts .toast', { hasText: 'Domain angelegt' }).waitFor();
  await page.locator('#doms tr', { hasText: name }).waitFor();
}

function row(page, name) {
  return page.locator('#doms tbody tr', { has: page.locator('td:first-child strong', { hasText: new RegExp(`^${name.replace(/\./g, '\\.')}$`) }) });
}

// Waits for the reloaded row to show `php`, and checks the server stored that version.
async function expectPhp(page, name, php) {
  await page.waitForFunction(([n, v]) => {
    const s = [...document.querySelectorAll('#doms select')].find((el) => el.closest('tr').textContent.startsWith(n));
    return s && !s.disabled && s.value === v;
  }, [name, php]);
  const list = await suite.api('GET', '/api/domains');
  assert.equal(list.body.domains.find((d) => d.name === name).php, php);
}

function today() {
  return new Date().toLocaleDateString('de-DE', { timeZone: 'Europe/Berlin' });
}

test('the add dialog: fields, the www rule while typing, a refused name, then a new row', async () => {
  const { page, problems } = await domainsView();
  assert.equal(await page.locator('#doms .empty').innerText(), 'Noch keine Domains. Lege oben deine erste Website an.');
  await page.click('#adddom');
  const dlg = page.locator('#modal[open]');
  assert.equal(await dlg.locator('.mh h2').innerText(), 'Domain hinzufügen');
  const input = dlg.locator('input[name=domain]');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'domain');
  assert.equal(await input.getAttribute('autocomplete'), 'off');
  assert.ok(await input.getAttribute('placeholder'));
  assert.deepEqual(await dlg.locator('select[name=php] option').allInnerTexts(), ['8.2', '8.3']);
  assert.equal(await dlg.locator('select[name=php]').inputValue(), '8.3');
  assert.match(await dlg.locator('.small.muted').innerText(), /unter \/var\/www\/<domain>\/public\.$/);

  const label = dlg.locator('label.check');
  const www = dlg.locator('input[name=www]');
  assert.equal(await label.innerText(), 'auch www.domain bedienen');
  assert.equal(await www.isChecked(), true);
  // typed text -> label, checkbox
  const typing = [
    ['example.com', 'auch www.example.com bedienen', true],
    ['shop.example.com', 'auch www.shop.example.com bedienen', false],
    ['  beispiel.de  ', 'auch www.beispiel.de bedienen', true],
    ['', 'auch www.domain bedienen', true],
  ];
  for (const [text, expected, checked] of typing) {
    await input.fill(text);
    assert.equal(await label.innerText(), expected, JSON.stringify(text));
    assert.equal(await www.isChecked(), checked, JSON.stringify(text));
  }
  // The rule ran on the last input; the user may still change the box afterwards.
  await input.fill('sub.example.org');
  await www.check();
  assert.equal(await www.isChecked(), true);

  await input.fill('kein domainname');
  await dlg.locator('button[type=submit]').click();
  await dlg.locator('.err', { hasText: /^Bitte einen gültigen Domainnamen eingeben, z\. B\. / }).waitFor();
  assert.equal(await dlg.locator('button[type=submit]').isEnabled(), true);

  await input.fill('  Example.COM ');
  await dlg.locator('select[name=php]').selectOption('8.2');
  await dlg.locator('button[type=submit]').click();
  await page.locator('#toasts .toast', { hasText: 'Domain angelegt' }).waitFor();
  assert.equal(await page.locator('#modal').evaluate((m) => m.open), false);
  const r = row(page, 'example.com');
  await r.waitFor();
  assert.deepEqual(await page.locator('#doms thead th').allInnerTexts(),
    ['Domain', 'PHP', 'SSL', 'Systembenutzer', 'Angelegt', 'Aktionen']);
  assert.equal(await r.locator('td').nth(0).innerText(), 'example.com\n+ www.example.com');
  assert.equal(await r.locator('select').inputValue(), '8.2');
  assert.equal(await r.locator('label.sr').innerText(), 'PHP-Version für example.com');
  assert.equal(await r.locator('td').nth(2).innerText(), 'SSL aktivieren');
  assert.match(await r.locator('td.mono').innerText(), /\S/);
  assert.equal(await r.locator('td').nth(4).innerText(), today());
  const open = r.locator('a', { hasText: 'Öffnen' });
  assert.equal(await open.getAttribute('href'), 'http://example.com/');
  assert.equal(await open.getAttribute('target'), '_blank');
  assert.match(await open.getAttribute('rel'), /noopener/);

  // A second domain with www off, and the table stays sorted by name.
  await page.click('#adddom');
  await page.fill('#modal input[name=domain]', 'blog.example.com');
  await page.click('#modal button[type=submit]');
  await row(page, 'blog.example.com').waitFor();
  assert.deepEqual(await page.locator('#doms tbody td:first-child strong').allInnerTexts(), ['blog.example.com', 'example.com']);
  assert.equal(await row(page, 'blog.example.com').locator('td').nth(0).innerText(), 'blog.example.com');

  const dup = await suite.api('POST', '/api/domains', { domain: 'example.com', php: '8.2', www: true });
  assert.equal(dup.status, 400);
  assert.deepEqual(realProblems(problems), []);
});

test('switching the PHP version shows the toast and reloads the row', async () => {
  const { page } = await domainsView();
  if (!(await row(page, 'example.com').count())) await addDomain(page, 'example.com');
  const select = row(page, 'example.com').locator('select');
  const target = (await select.inputValue()) === '8.3' ? '8.2' : '8.3';
  await select.selectOption(target);
  await page.locator('#toasts .toast', { hasText: `PHP ${target} für example.com aktiv` }).waitFor();
  await expectPhp(page, 'example.com', target);
});

test('a PHP version the agent refuses shows a bad toast and keeps the stored one', async () => {
  await suite.api('POST', '/api/domains', { domain: 'example.com', php: '8.2', www: true });
  const { page } = await domainsView({ prepare: (p) => patchJson(p, '**/api/php', (list) => [...list, '5.6']) });
  const before = await row(page, 'example.com').locator('select').inputValue();
  await row(page, 'example.com').locator('select').selectOption('5.6');
  await page.locator('#toasts .toast.bad').waitFor();
  await expectPhp(page, 'example.com', before);
});

test('a PHP version outside the list leaves the selection empty', async () => {
  const { page } = await domainsView({
    prepare: (p) => patchJson(p, '**/api/domains', (r) => {
      r.domains = [{ name: 'alt.example', php: '7.4', www: false, ssl: true, sys_user: 'alt', created: '2026-02-03T10:00:00+01:00' }];
    }),
  });
  const r = row(page, 'alt.example');
  assert.equal(await r.locator('select').evaluate((s) => s.selectedIndex), -1);
  assert.equal(await r.locator('td').nth(2).innerText(), 'aktiv');
  assert.equal(await r.locator('td .b').getAttribute('class'), 'b ok');
  assert.equal(await r.locator('a', { hasText: 'Öffnen' }).getAttribute('href'), 'https://alt.example/');
  assert.equal(await r.locator('td').nth(4).innerText(), '3.2.2026');
});

test('the certificate dialog starts a job whose log reaches erfolgreich, then the row shows aktiv', async () => {
  const { page, problems } = await domainsView();
  if (!(await row(page, 'example.com').count())) await addDomain(page, 'example.com');
  await row(page, 'example.com').locator('button', { hasText: 'SSL aktivieren' }).click();
  const dlg = page.locator('#modal[open]');
  assert.equal(await dlg.locator('.mh h2').innerText(), 'SSL für example.com');
  assert.match(await dlg.locator('.mb p').innerText(), /^Es wird ein kostenloses Zertifikat von Let's Encrypt/);
  assert.equal(await page.evaluate(() => document.activeElement.name), 'email');
  assert.equal(await dlg.locator('button[type=submit]').innerText(), 'Zertifikat anfordern');

  // The agent refuses a malformed address; the dialog stays with the message.
  await dlg.locator('input[name=email]').fill('a@b');
  await dlg.locator('button[type=submit]').click();
  await dlg.locator('.err', { hasText: /\S/ }).waitFor();
  assert.equal(await dlg.locator('.mh h2').innerText(), 'SSL für example.com');

  await dlg.locator('input[name=email]').fill('admin@example.com');
  await dlg.locator('button[type=submit]').click();
  const badge = dlg.locator('.mh .b');
  await dlg.locator('pre.log').waitFor();
  await badge.filter({ hasText: 'erfolgreich' }).waitFor({ timeout: 20000 });
  assert.equal(await badge.getAttribute('class'), 'b ok');
  assert.match(await dlg.locator('pre.log').innerText(), /certbot/);
  assert.equal(await dlg.locator('.mf button').innerText(), 'Schließen');
  // The table reloads behind the open dialog once the panel has recorded the certificate.
  await page.waitForFunction(() => [...document.querySelectorAll('#doms tr')].some((tr) => tr.textContent.startsWith('example.com') && tr.querySelector('.b.ok')), null, { timeout: 20000 });
  await dlg.locator('.mf button', { hasText: 'Schließen' }).click();
  assert.equal(await page.locator('#modal').evaluate((m) => m.open), false);
  assert.equal(await row(page, 'example.com').locator('a', { hasText: 'Öffnen' }).getAttribute('href'), 'https://example.com/');
  assert.deepEqual(realProblems(problems), []);
});

test('the job log follows new lines only while scrolled to its end; closing stops polling', async () => {
  let polls = 0;
  let n = 0;
  const { page } = await domainsView({
    prepare: async (p) => {
      await p.route('**/api/jobs/*', (route) => {
        polls++;
        n += 30;
        const log = Array.from({ length: n }, (_, i) => `Zeile ${i} ${'x'.repeat(i % 3 ? 10 : 300)}`).join('\n');
        route.fulfill({ json: { id: 'j', status: 'running', log } });
      });
    },
  });
  await page.evaluate(async () => (await import('/js/ui.js')).jobModal('j-1', 'Probe', null));
  const log = page.locator('#modal pre.log');
  await log.filter({ hasText: 'Zeile 29' }).waitFor();
  const box = await log.boundingBox();
  assert.ok(box.height <= 340 + 0.5, `log block height ${box.height}`);
  const atEnd = () => log.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 20);
  assert.ok(await atEnd(), 'the first lines are followed');
  await log.filter({ hasText: 'Zeile 59' }).waitFor();
  assert.ok(await atEnd(), 'new lines are followed at the end');
  // No line runs out of the block sideways.
  assert.ok(await log.evaluate((el) => el.scrollWidth <= el.clientWidth));
  await log.evaluate((el) => { el.scrollTop = 0; });
  await log.filter({ hasText: 'Zeile 89' }).waitFor();
  assert.equal(await log.evaluate((el) => el.scrollTop), 0, 'a reader who scrolled up stays put');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#modal').evaluate((m) => m.open), false);
  const before = polls;
  await page.waitForTimeout(3500);
  assert.equal(polls, before, 'no polls after closing');
  assert.equal(await page.locator('#modal').evaluate((m) => m._poll), null);
});

test('a failed job shows fehlgeschlagen; a failed poll appends its message', async () => {
  const table = [
    [{ status: 200, json: { id: 'j', status: 'failed', log: 'FEHLER: kaputt' } }, 'fehlgeschlagen', 'b bad', 'FEHLER: kaputt'],
    [{ status: 404, json: { error: 'Job nicht gefunden (Agent neu gestartet?)' } }, 'läuft …', 'b info', 'Starte …\nJob nicht gefunden (Agent neu gestartet?)'],
  ];
  for (const [answer, text, cls, logText] of table) {
    const { page } = await domainsView({ prepare: (p) => p.route('**/api/jobs/*', (r) => r.fulfill(answer)) });
    await page.evaluate(async () => {
      const { jobModal } = await import('/js/ui.js');
      window.ended = null;
      jobModal('j-2', 'Probe', (job) => { window.ended = job.status; });
    });
    await page.locator('#modal pre.log', { hasText: logText.split('\n').at(-1) }).waitFor();
    const badge = page.locator('#modal .mh .b');
    assert.equal(await badge.innerText(), text);
    assert.equal(await badge.getAttribute('class'), cls);
    assert.equal(await page.locator('#modal pre.log').innerText(), logText);
    assert.equal(await page.evaluate(() => window.ended), answer.status === 200 ? 'failed' : null);
    assert.equal(await page.locator('#modal').evaluate((m) => m._poll), null);
  }
});

test('deleting asks first; cancelling keeps the domain, confirming removes it', async () => {
  const { page } = await domainsView();
  if (!(await row(page, 'example.com').count())) await addDomain(page, 'example.com');
  const remove = () => row(page, 'example.com').locator('button', { hasText: 'Löschen' }).click();
  await remove();
  const dlg = page.locator('#modal[open]');
  assert.equal(await dlg.locator('.mh h2').innerText(), 'Domain löschen');
  assert.equal(await dlg.locator('.mb p').innerText(),
    'example.com wird aus nginx und PHP entfernt. Die Dateien werden nicht gelöscht, sondern nach /var/www/.deleted/ verschoben.');
  assert.equal(await dlg.locator('.mb p strong').innerText(), 'example.com');
  assert.equal(await dlg.locator('.mb p .mono').innerText(), '/var/www/.deleted/');
  assert.deepEqual(await dlg.locator('.mf button').allInnerTexts(), ['Abbrechen', 'Endgültig entfernen']);
  assert.equal(await dlg.locator('.mf button').nth(1).getAttribute('class'), 'btn danger');
  await dlg.locator('.mf button', { hasText: 'Abbrechen' }).click();
  assert.equal(await page.locator('#modal').evaluate((m) => m.open), false);
  assert.equal(await row(page, 'example.com').count(), 1);
  assert.ok((await suite.api('GET', '/api/domains')).body.domains.some((d) => d.name === 'example.com'));

  await remove();
  await page.locator('#modal[open] .mf button', { hasText: 'Endgültig entfernen' }).click();
  // The test-mode agent dumps its two sample databases of example.com.
  await page.locator('#toasts .toast', { hasText: /^example\.com entfernt \(Datenbanken gesichert: \S+example_com_shop-\S+\.sql, \S+example_com_wp-\S+\.sql\)$/ }).waitFor();
  await row(page, 'example.com').waitFor({ state: 'detached' });
  assert.ok(!(await suite.api('GET', '/api/domains')).body.domains.some((d) => d.name === 'example.com'));
});

test('a refused deletion shows a bad toast; a failed list shows its message in the card', async () => {
  const { page } = await domainsView({
    prepare: (p) => patchJson(p, '**/api/domains', (r) => {
      r.domains = [{ name: 'weg.example', php: '8.2', www: false, ssl: false, sys_user: 'weg', created: '2026-02-03T10:00:00+01:00' }];
    }),
  });
  await row(page, 'weg.example').locator('button', { hasText: 'Löschen' }).click();
  await page.locator('#modal[open] .mf button', { hasText: 'Endgültig entfernen' }).click();
  const bad = page.locator('#toasts .toast.bad', { hasText: 'Domain nicht gefunden' });
  await bad.waitFor();

  const failing = await domainsView({
    prepare: (p) => p.route('**/api/domains', (r) => r.fulfill({ status: 500, body: 'nicht json' })),
  });
  const msg = failing.page.locator('#doms .empty.err');
  assert.equal(await msg.innerText(), 'Fehler 500');
});

test('the domain field drops a scheme and a path before the name is sent', async () => {
  const { page } = await domainsView();
  // typed -> sent
  const table = [
    ['https://bücher.de/', 'bücher.de'],
    ['  HTTPS://Shop.Example.com/pfad/seite?x=1 ', 'Shop.Example.com'],
    ['http://beispiel.de', 'beispiel.de'],
    ['beispiel.de/', 'beispiel.de'],
    ['beispiel.de#anker', 'beispiel.de'],
    ['ftp://beispiel.de', 'ftp:'],
    ['beispiel.de', 'beispiel.de'],
  ];
  const got = await page.evaluate(async (list) => {
    const { typedDomain } = await import('/js/domains.js');
    return list.map(([typed]) => typedDomain(typed));
  }, table);
  assert.deepEqual(got, table.map(([, sent]) => sent));
});

test('an umlaut domain is created as typed and shown in Unicode over its ASCII form', async () => {
  const ascii = 'xn--bcher-kva.example';
  const unicode = 'bücher.example';
  const { page, problems } = await domainsView({
    // The databases view below shows one of the domain's databases.
    prepare: (p) => patchJson(p, '**/api/databases', (r) => {
      r.databases.push({ name: 'xn__bcher_kva_a', user: 'xn__bcher_kva_a', domain: ascii, size: 0 });
    }),
  });
  const sent = [];
  page.on('request', (req) => { if (req.method() === 'POST' && req.url().endsWith('/api/domains')) sent.push(req.postDataJSON().domain); });
  await page.click('#adddom');
  await page.fill('#modal input[name=domain]', 'https://Bücher.example/shop/');
  assert.equal(await page.locator('#modal label.check').innerText(), 'auch www.Bücher.example bedienen');
  await page.click('#modal button[type=submit]');
  await page.locator('#toasts .toast', { hasText: 'Domain angelegt' }).waitFor();
  assert.deepEqual(sent, ['Bücher.example']);

  const r = row(page, unicode);
  await r.waitFor();
  assert.equal(await r.locator('td').nth(0).innerText(), `${unicode}\n${ascii}\n+ www.${unicode}`);
  assert.equal(await r.locator('td:first-child .small.muted').first().innerText(), ascii);
  assert.equal(await r.locator('td:first-child a').getAttribute('href'), `#/domains/${ascii}`);
  assert.equal(await r.locator('a', { hasText: 'Öffnen' }).getAttribute('href'), `http://${ascii}/`);
  assert.equal(await r.locator('label.sr').innerText(), `PHP-Version für ${unicode}`);
  await page.fill('#domq', 'bücher');
  assert.equal(await page.locator('#doms tbody tr').count(), 1);
  await row(page, unicode).waitFor();

  await r.locator('td:first-child a').click();
  await page.locator('main .head h1', { hasText: unicode }).waitFor();
  assert.equal(await page.locator('main .head .muted > div').first().innerText(), ascii);
  assert.equal(await page.title(), `Zorna – ${unicode}`);

  await page.goto(suite.url('/#/databases'));
  const db = page.locator('#dbs tbody tr', { hasText: 'xn__bcher_kva_a' });
  await db.waitFor();
  assert.equal(await db.locator('td').nth(0).innerText(), `${unicode}\n${ascii}`);
  assert.ok((await page.locator('#dbform select[name=domain] option').allInnerTexts()).includes(unicode));

  await page.goto(suite.url('/#/domains'));
  await row(page, unicode).locator('button', { hasText: 'Löschen' }).click();
  assert.equal(await page.locator('#modal[open] .mb p strong').innerText(), unicode);
  await page.locator('#modal[open] .mf button', { hasText: 'Endgültig entfernen' }).click();
  await page.locator('#toasts .toast', { hasText: `${unicode} entfernt` }).waitFor();
  assert.ok(!(await suite.api('GET', '/api/domains')).body.domains.some((d) => d.name === ascii));
  assert.deepEqual(realProblems(problems), []);
});

test('a certificate shows the day it was issued beside its state, on the list and the page', async () => {
  const issued = { name: 'seit.example', php: '8.2', www: false, ssl: true, ssl_date: '2027-01-03T10:00:00+01:00', sys_user: 'w_seit_example', created: '2026-02-03T10:00:00+01:00' };
  const { page } = await domainsView({ prepare: (p) => patchJson(p, '**/api/domains', (r) => { r.domains = [issued]; }) });
  assert.equal(await row(page, 'seit.example').locator('td').nth(2).innerText(), 'aktiv seit 3. Januar 2027');

  await page.route('**/api/domains/seit.example', (route) => route.fulfill({ json: { ...issued, sftp: false, php_settings: {} } }));
  await page.goto(suite.url('/#/domains/seit.example'));
  await page.locator('main .head h1', { hasText: 'seit.example' }).waitFor();
  assert.match(await page.locator('main .head .muted').innerText(), /^PHP 8\.2 · SSL aktiv seit 3\. Januar 2027 · Systembenutzer w_seit_example$/);
});
