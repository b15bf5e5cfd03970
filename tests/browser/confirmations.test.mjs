// Questions before actions that interrupt something, the copy buttons, the dump path kept in
// the view, and toasts beside an open dialog. Every cancelled question must send nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setupSuite } from './lib/suite.mjs';
import { realProblems, PASSWORD } from './lib/browser.mjs';

const suite = setupSuite();

// Requests with a body (everything but GET and HEAD) the page sends from now on.
function changes(page) {
  const sent = [];
  page.on('request', (r) => { if (!['GET', 'HEAD'].includes(r.method())) sent.push(`${r.method()} ${new URL(r.url()).pathname}`); });
  return sent;
}

async function clipboard(page) {
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: suite.panel.url });
  return () => page.evaluate(() => navigator.clipboard.readText());
}

test('restarting a service asks first, saying what the restart interrupts; cancelling sends nothing', async () => {
  const table = [
    ['ssh', 'Offene SSH- und SFTP-Verbindungen können abbrechen.'],
    ['nginx', 'Alle Websites sind kurz nicht erreichbar.'],
    ['mariadb', 'Die Datenbankverbindungen aller Websites brechen ab.'],
    ['php8.3-fpm', 'Laufende PHP-Anfragen dieser Version werden abgebrochen.'],
    ['cron', 'Der Dienst cron wird neu gestartet.'],
  ];
  const { page, problems } = await suite.view('services', 'Dienste');
  await page.locator('#svc table').waitFor();
  const sent = changes(page);
  for (const [name, text] of table) {
    const button = page.getByRole('button', { name: `${name} neu starten`, exact: true });
    assert.equal(await button.innerText(), 'Neu starten');
    await button.click();
    const dlg = page.getByRole('dialog', { name: `${name} neu starten?` });
    await dlg.waitFor();
    assert.equal(await dlg.locator('.mb p').innerText(), text, name);
    assert.deepEqual(await dlg.locator('.mf button').allInnerTexts(), ['Abbrechen', 'Neu starten']);
    await dlg.getByRole('button', { name: 'Abbrechen' }).click();
    assert.equal(await page.locator('#modal[open]').count(), 0);
    // The focus is back on the button that asked.
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), `${name} neu starten`);
  }
  await page.waitForTimeout(200);
  assert.deepEqual(sent, []);
  // Escape cancels as well.
  await page.getByRole('button', { name: 'nginx neu starten' }).click();
  await page.getByRole('dialog', { name: 'nginx neu starten?' }).waitFor();
  await page.keyboard.press('Escape');
  await page.waitForTimeout(200);
  assert.deepEqual(sent, []);
  // Confirmed, the restart is sent once.
  await page.getByRole('button', { name: 'nginx neu starten' }).click();
  await page.locator('#modal[open] [data-ok]').click();
  await page.locator('#toasts .toast', { hasText: 'nginx: neu gestartet' }).waitFor();
  assert.deepEqual(sent, ['POST /api/services/action']);
  assert.deepEqual(realProblems(problems), []);
});

let seeded = false;
async function databasesView() {
  if (!seeded) {
    const res = await suite.api('POST', '/api/domains', { domain: 'example.com', php: '8.2', www: false });
    assert.equal(res.status, 201);
    seeded = true;
  }
  const p = await suite.view('databases', 'Datenbanken');
  await p.page.locator('#dbs table').waitFor();
  return p;
}

test('a new database password asks first; cancelling sends nothing; the PHP line has a copy button', async () => {
  const { page } = await databasesView();
  const read = await clipboard(page);
  const sent = changes(page);
  const ask = page.getByRole('button', { name: 'Neues Passwort für example_com_shop' });
  assert.equal(await ask.innerText(), 'Neues Passwort');
  await ask.click();
  const dlg = page.getByRole('dialog', { name: 'Neues Passwort für example_com_shop?' });
  await dlg.waitFor();
  assert.equal(await dlg.locator('.mb p').innerText(),
    'Die Anwendung, die dieses Passwort nutzt, verliert die Verbindung, bis ihr das neue eingetragen wird.');
  assert.deepEqual(await dlg.locator('.mf button').allInnerTexts(), ['Abbrechen', 'Neues Passwort']);
  await dlg.getByRole('button', { name: 'Abbrechen' }).click();
  await page.waitForTimeout(200);
  assert.deepEqual(sent, []);

  await ask.click();
  await page.locator('#modal[open] [data-ok]').click();
  const shown = page.getByRole('dialog', { name: 'Neues Passwort für example_com_shop' });
  await shown.locator('[data-php]').waitFor();
  assert.deepEqual(sent, ['POST /api/databases/example_com_shop/password']);
  const php = await shown.locator('[data-php]').innerText();
  await shown.getByRole('button', { name: 'PHP-Zeile kopieren' }).click();
  await page.locator('#toasts .toast', { hasText: 'PHP-Zeile kopiert' }).waitFor();
  assert.equal(await read(), php);
  await shown.getByRole('button', { name: 'Schließen' }).click();
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Neues Passwort für example_com_shop');
});

test('the dump of a deleted database stays named in the view, with a copy button', async () => {
  const { page } = await databasesView();
  const read = await clipboard(page);
  const name = await page.locator('#dbs tbody tr').last().locator('td.mono').first().innerText();
  await page.getByRole('button', { name: `${name} löschen` }).click();
  await page.locator('#modal[open] [data-ok]').click();
  const note = page.locator('#dbs [data-dump]');
  await note.waitFor();
  const path = await note.locator('.mono').innerText();
  assert.match(path, new RegExp(`/\\.deleted/${name}-\\d{8}-\\d{6}\\.sql$`));
  assert.equal(await note.innerText(), `${name} gelöscht. Sicherung: ${path} Kopieren`);
  await note.getByRole('button', { name: 'Pfad der Sicherung kopieren' }).click();
  assert.equal(await read(), path);
});

test('the two-factor set-up copies the secret and offers the otpauth link beside the QR code', async () => {
  const { page } = await suite.view('account', 'Konto');
  const read = await clipboard(page);
  await page.click('#tfasetup');
  await page.fill('#tfapwform input[name=password]', PASSWORD);
  await page.click('#tfapwform button[type=submit]');
  const secret = (await page.locator('#tfa .secret').innerText()).replaceAll(' ', '');
  await page.getByRole('button', { name: 'Schlüssel kopieren' }).click();
  await page.locator('#toasts .toast', { hasText: 'Schlüssel kopiert' }).waitFor();
  assert.equal(await read(), secret);
  const link = page.locator('#tfa a[data-otpauth]');
  const href = await link.getAttribute('href');
  assert.match(href, new RegExp(`^otpauth://totp/[^?]+\\?secret=${secret}&`));
  await page.getByRole('button', { name: 'Einrichtungslink kopieren' }).click();
  assert.equal(await read(), href);
  // Beside the QR code: in the same row of the set-up block.
  const qr = await page.locator('#tfa img.qr').boundingBox();
  const at = await link.boundingBox();
  assert.ok(at.x >= qr.x + qr.width, `link at ${at.x}, QR code ends at ${qr.x + qr.width}`);
});

test('toasts over an open dialog are seen and keep clear of its buttons', async () => {
  for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
    const { page } = await suite.view('account', 'Konto', { viewport });
    await clipboard(page);
    await page.evaluate(async () => {
      const { credentialsDialog } = await import('/js/ui.js');
      credentialsDialog('Probe', [{ label: 'Name', value: 'x' }, { label: 'Token', value: 'y'.repeat(40), copy: true }], '');
    });
    const dlg = page.locator('#modal[open]');
    for (let i = 0; i < 3; i++) await dlg.locator('[data-copy]').click();
    const toasts = page.locator('#toasts .toast');
    await toasts.nth(2).waitFor();
    const buttons = await dlg.locator('button').evaluateAll((els) => els.map((b) => b.getBoundingClientRect().toJSON()));
    for (const t of await toasts.evaluateAll((els) => els.map((el) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      return { box: r.toJSON(), seen: el.contains(hit) };
    }))) {
      assert.ok(t.seen, `a toast at ${JSON.stringify(t.box)} is hidden at ${viewport.width} px`);
      for (const b of buttons) {
        const apart = t.box.right <= b.left || b.right <= t.box.left || t.box.bottom <= b.top || b.bottom <= t.box.top;
        assert.ok(apart, `toast ${JSON.stringify(t.box)} covers button ${JSON.stringify(b)} at ${viewport.width} px`);
      }
    }
    // Closed, the toasts return to their corner.
    await dlg.getByRole('button', { name: 'Schließen' }).click();
    assert.equal(await page.locator('#toasts').evaluate((el) => el.classList.contains('over') || el.parentElement !== document.body), false);
  }
});
