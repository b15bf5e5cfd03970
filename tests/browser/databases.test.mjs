// The databases view against the real panel and test-mode agent (whose databases are sample
// data): the table, the create form and its one-time credentials, new password, delete with
// confirmation, and the state without MariaDB (routed).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setupSuite } from './lib/suite.mjs';
import { realProblems } from './lib/browser.mjs';

const suite = setupSuite();

// The stored domain the sample databases belong to, added once the suite's panel runs.
let seeded = false;
async function seed() {
  if (seeded) return;
  const res = await suite.api('POST', '/api/domains', { domain: 'example.com', php: '8.2', www: false });
  assert.equal(res.status, 201);
  seeded = true;
}

async function databasesView(options) {
  await seed();
  const p = await suite.view('databases', 'Datenbanken', options);
  await p.page.locator('#dbs table').or(p.page.locator('#dbs h2')).first().waitFor();
  return p;
}

test('the sidebar lists the view after the domains, and the table shows the databases', async () => {
  const { page, problems } = await databasesView();
  const links = await page.locator('nav.side a').allInnerTexts();
  assert.equal(links[links.indexOf('Domains & Websites') + 1], 'Datenbanken');
  assert.equal(await page.locator('nav.side a.on').innerText(), 'Datenbanken');
  assert.deepEqual(await page.locator('#dbs thead th').allInnerTexts(), ['Domain', 'Datenbank', 'Benutzer', 'Größe', 'Aktionen']);
  const rows = await page.locator('#dbs tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].slice(0, 4).map((c) => c.innerText)));
  assert.deepEqual(rows.map((r) => r.slice(0, 3)), [
    ['example.com', 'example_com_shop', 'example_com_shop'],
    ['example.com', 'example_com_wp', 'example_com_wp'],
  ]);
  assert.notEqual(rows[0][3], '');
  assert.deepEqual(await page.locator('#dbform select[name=domain] option').allInnerTexts(), ['example.com']);
  assert.equal(await page.locator('#dbform button[type=submit]').innerText(), 'Datenbank anlegen');
  assert.deepEqual(realProblems(problems), []);
});

test('databases whose domain is gone are listed as "ohne Domain", after the others', async () => {
  const { page } = await databasesView({
    prepare: (p) => p.route('**/api/databases', (r) => r.fulfill({
      json: {
        installed: true, socket: '/run/mysqld/mysqld.sock', databases: [
          { name: 'gone_de_a', user: 'gone_de_a', domain: null, size: 0 },
          { name: 'example_com_b', user: 'example_com_b', domain: 'example.com', size: 2048 },
        ],
      },
    })),
  });
  const first = await page.locator('#dbs tbody tr td:first-child').allInnerTexts();
  assert.deepEqual(first, ['example.com', 'ohne Domain']);
  assert.equal(await page.locator('#dbs tbody tr').nth(1).locator('[data-act=del]').count(), 1);
});

test('creating shows the credentials once, with a copy button and the PHP line', async () => {
  const { page, problems } = await databasesView();
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: suite.panel.url });
  await page.fill('#dbform input[name=name]', 'Blog!');
  await page.click('#dbform button[type=submit]');
  await page.locator('#dbform .err', { hasText: 'Name ungültig' }).waitFor();

  await page.fill('#dbform input[name=name]', 'blog');
  await page.click('#dbform button[type=submit]');
  const dlg = page.locator('#modal[open]');
  await dlg.waitFor();
  assert.equal(await dlg.locator('.mh h2').innerText(), 'Datenbank angelegt');
  const values = await dlg.locator('.field code').allInnerTexts();
  assert.equal(values[0], 'example_com_blog');
  assert.equal(values[1], 'example_com_blog');
  assert.match(values[2], /^[A-Za-z0-9]{24}$/);
  assert.deepEqual(values.slice(3), ['localhost', '/run/mysqld/mysqld.sock']);
  const php = await dlg.locator('[data-php]').innerText();
  assert.ok(php.includes(`'${values[2]}'`) && php.includes('unix_socket=/run/mysqld/mysqld.sock;dbname=example_com_blog'), php);
  await dlg.locator('[data-copy]').click();
  await page.locator('#toasts .toast', { hasText: 'Passwort kopiert' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), values[2]);
  await dlg.locator('[data-close]').click();
  assert.equal(await page.locator('#modal[open]').count(), 0);
  assert.ok(!(await page.content()).includes(values[2]), 'the password stays in the page');
  assert.deepEqual(realProblems(problems), []);
});

test('"Neues Passwort" shows a new password the same way', async () => {
  const { page } = await databasesView();
  await page.locator('#dbs tbody tr').first().locator('[data-act=pw]').click();
  const dlg = page.locator('#modal[open]');
  await dlg.locator('.mh h2', { hasText: 'Neues Passwort für example_com_shop?' }).waitFor();
  await dlg.locator('[data-ok]').click();
  await dlg.locator('.mh h2', { hasText: /^Neues Passwort für example_com_shop$/ }).waitFor();
  const values = await dlg.locator('.field code').allInnerTexts();
  assert.deepEqual([values[0], values[1], values[3], values[4]], ['example_com_shop', 'example_com_shop', 'localhost', '/run/mysqld/mysqld.sock']);
  assert.match(values[2], /^[A-Za-z0-9]{24}$/);
  // Escape closes it as the button does: the password leaves the page in the same step.
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#modal[open]').count(), 0);
  assert.ok(!(await page.content()).includes(values[2]), 'the password stays in the page');
});

test('delete asks first: cancelling sends nothing, confirming deletes and names the dump', async () => {
  const { page } = await databasesView();
  const deletes = [];
  page.on('request', (r) => { if (r.method() === 'DELETE') deletes.push(r.url()); });
  const row = page.locator('#dbs tbody tr').first();
  await row.locator('[data-act=del]').click();
  const dlg = page.locator('#modal[open]');
  assert.equal(await dlg.locator('.mh h2').innerText(), 'Datenbank löschen');
  assert.match(await dlg.locator('.mb').innerText(), /example_com_shop/);
  await dlg.locator('[data-close]').click();
  await page.waitForTimeout(100);
  assert.deepEqual(deletes, []);

  await row.locator('[data-act=del]').click();
  await dlg.locator('[data-ok]').click();
  await page.locator('#toasts .toast', { hasText: /^example_com_shop gelöscht \(Sicherung .*\/\.deleted\/example_com_shop-\d{8}-\d{6}\.sql\)$/ }).waitFor();
  assert.equal(deletes.length, 1);
  assert.match(deletes[0], /\/api\/databases\/example_com_shop$/);
});

test('without MariaDB the view says so and names the install command', async () => {
  const { page } = await databasesView({
    prepare: (p) => p.route('**/api/databases', (r) => r.fulfill({ json: { installed: false, databases: [], socket: '/run/mysqld/mysqld.sock' } })),
  });
  assert.equal(await page.locator('#dbs h2').innerText(), 'MariaDB ist nicht installiert');
  assert.equal(await page.locator('#dbs pre').innerText(), 'apt install mariadb-server');
  assert.equal(await page.locator('#dbform').count(), 0);
});
