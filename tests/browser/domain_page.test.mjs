// The page of one domain against the real panel and test-mode agent (whose SFTP state is sample
// data: access on, one key, no password): opened from the list, its head, the card "SFTP-Zugang"
// with its key form, one-time password and switch, the way back, an unknown domain, the states
// the test-mode agent never answers (routed), and the card's fit at three widths.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { setupSuite, patchJson } from './lib/suite.mjs';
import { artifact, realProblems } from './lib/browser.mjs';

const suite = setupSuite();

const domain = 'example.com';
// A comment without blanks, so only the table's own wrapping keeps a narrow card from scrolling.
const comment = 'deploy@build-server-build-server-build-server-build-server.example';
const key = `ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEFt3lj/wvAImM+7OOCD3jVFgCWYUgw+NbW4slCg+/lj ${comment}`;
// As ssh-keygen -l prints it: the unpadded base64 of the SHA-256 of the key's blob.
const fingerprint = 'SHA256:' + createHash('sha256').update(Buffer.from(key.split(' ')[1], 'base64')).digest('base64').replace(/=+$/, '');

let seeded = false;
async function seed() {
  if (seeded) return;
  const res = await suite.api('POST', '/api/domains', { domain, php: '8.3', www: true });
  assert.equal(res.status, 201, JSON.stringify(res.body));
  seeded = true;
}

// The domain page, opened by its fragment, once the card has loaded.
async function domainPage(options) {
  await seed();
  const p = await suite.view(`domains/${domain}`, domain, options);
  await card(p.page).locator('#sftpkey, .empty.err').first().waitFor();
  return p;
}

function card(page) {
  return page.locator('section.card', { has: page.locator('h3', { hasText: 'SFTP-Zugang' }) });
}

function keyRow(page, fp) {
  return card(page).locator('tbody tr', { hasText: fp });
}

async function values(page) {
  const rows = await card(page).locator('.kv').evaluateAll((els) => els.map((el) => [el.firstElementChild.innerText, el.lastElementChild.innerText]));
  return Object.fromEntries(rows);
}

async function addKey(page, text) {
  await card(page).locator('textarea[name=key]').fill(text);
  await card(page).locator('#sftpkey button[type=submit]').click();
}

const noLogin = 'SFTP ist eingeschaltet, aber ohne Schlüssel und Passwort ist keine Anmeldung möglich.';

test('the list opens the page by the name; its head, the card, and browser back to the list', async () => {
  await seed();
  const { page, problems } = await suite.view('domains', 'Domains & Websites');
  const link = page.locator('#doms tbody td:first-child a', { hasText: domain });
  assert.equal(await link.getAttribute('href'), `#/domains/${domain}`);
  await link.click();
  await page.locator('main#main .head h1', { hasText: domain }).waitFor();
  await card(page).locator('#sftpkey').waitFor();
  assert.equal(new URL(page.url()).hash, `#/domains/${domain}`);
  assert.deepEqual(await page.locator('.side a.on').allInnerTexts(), ['Domains & Websites']);
  const sys = (await suite.api('GET', '/api/domains')).body.domains.find((d) => d.name === domain).sys_user;
  assert.equal(await page.locator('main .head .muted').innerText(), `PHP 8.3 · SSL nicht aktiv · Systembenutzer ${sys} · + www.${domain}`);
  const open = page.locator('main .head a', { hasText: 'Website öffnen' });
  assert.equal(await open.getAttribute('href'), `http://${domain}/`);
  assert.equal(await open.getAttribute('target'), '_blank');
  assert.match(await open.getAttribute('rel'), /noopener/);
  await page.locator('main .head button', { hasText: 'SSL aktivieren' }).click();
  assert.equal(await page.locator('#modal[open] .mh h2').innerText(), `SSL für ${domain}`);
  await page.keyboard.press('Escape');

  // The sample state: on, the login line with host and port, one key, no password.
  const v = await values(page);
  assert.equal(v.Zugang, 'eingeschaltet');
  assert.equal(v.Anmeldung, `sftp -P 22 ${sys}@127.0.0.1`);
  assert.deepEqual([v.Benutzer, v.Server, v.Port, v.Passwort], [sys, '127.0.0.1', '22', 'nicht gesetzt']);
  assert.match(await card(page).innerText(), /Bereits geöffnete Sitzungen laufen weiter, wenn der Zugang ausgeschaltet oder ein Schlüssel entfernt wird\./);
  assert.deepEqual(await card(page).locator('thead th').allInnerTexts(), ['Typ', 'Fingerabdruck', 'Kommentar', 'Aktion']);
  assert.equal(await card(page).locator('tbody tr').count(), 1);

  await page.goBack();
  await page.locator('main#main .head h1', { hasText: 'Domains & Websites' }).waitFor();
  await page.locator('#doms tbody td:first-child a', { hasText: domain }).waitFor();
  assert.deepEqual(realProblems(problems), []);
});

test('keys: removing asks first, a refused one shows the agent\'s reason, an added one its fingerprint', async () => {
  const { page, problems } = await domainPage();
  const [sample] = (await suite.api('GET', `/api/domains/${domain}/sftp`)).body.keys;
  const deletes = [];
  page.on('request', (r) => { if (r.method() === 'DELETE') deletes.push(new URL(r.url()).pathname); });
  const remove = keyRow(page, sample.fingerprint).locator('button');
  assert.equal(await remove.getAttribute('aria-label'), `Schlüssel ${sample.fingerprint} entfernen`);
  await remove.click();
  const dlg = page.locator('#modal[open]');
  assert.equal(await dlg.locator('.mh h2').innerText(), 'Schlüssel entfernen');
  assert.ok((await dlg.locator('.mb').innerText()).includes(sample.fingerprint));
  await dlg.locator('[data-close]').click();
  await page.waitForTimeout(100);
  assert.deepEqual(deletes, []);
  assert.equal(await card(page).locator('.note', { hasText: noLogin }).count(), 0);
  await remove.click();
  await dlg.locator('[data-ok]').click();
  await keyRow(page, sample.fingerprint).waitFor({ state: 'detached' });
  assert.deepEqual(deletes, [`/api/domains/${domain}/sftp/keys/${sample.id}`]);
  // With the last key gone and no password, access is on but of no use.
  await card(page).locator('.note', { hasText: noLogin }).waitFor();
  assert.equal(await card(page).locator('tbody').innerText(), 'Noch keine Schlüssel');

  const form = card(page).locator('#sftpkey');
  await addKey(page, 'kein Schlüssel');
  await form.locator('.err', { hasText: /\S/ }).waitFor();
  const refused = await suite.api('POST', `/api/domains/${domain}/sftp/keys`, { key: 'kein Schlüssel' });
  assert.equal(refused.status, 400);
  assert.equal(await form.locator('.err').innerText(), refused.body.error);
  assert.equal(await form.locator('textarea').inputValue(), 'kein Schlüssel', 'the text stays for a correction');

  // A key pasted with its line end, as a file's content comes.
  await addKey(page, key + '\n');
  await page.locator('#toasts .toast', { hasText: `SFTP-Schlüssel ${fingerprint} hinzugefügt` }).waitFor();
  const row = keyRow(page, fingerprint);
  await row.waitFor();
  assert.deepEqual(await row.locator('td').allInnerTexts(), ['ssh-ed25519', fingerprint, comment, 'Entfernen']);
  assert.equal(await form.locator('textarea').inputValue(), '');
  assert.equal(await form.locator('.err').innerText(), '');
  assert.equal(await card(page).locator('.note', { hasText: noLogin }).count(), 0);
  assert.deepEqual(realProblems(problems), []);
});

test('a password is shown once, gone with its dialog; removing it asks first; the switch', async () => {
  const { page, problems } = await domainPage();
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: suite.panel.url });
  const setButton = card(page).locator('[data-act=setpw]');
  assert.equal(await setButton.getAttribute('aria-label'), 'SFTP-Passwort setzen');
  await setButton.click();
  const dlg = page.locator('#modal[open]');
  await dlg.waitFor();
  assert.equal(await dlg.locator('.mh h2').innerText(), `SFTP-Passwort für ${domain}`);
  const shown = await dlg.locator('.field code').allInnerTexts();
  const { user } = (await suite.api('GET', `/api/domains/${domain}/sftp`)).body;
  assert.deepEqual([shown[0], shown[2], shown[3]], [user, '127.0.0.1', '22']);
  const password = shown[1];
  assert.match(password, /^[A-Za-z0-9]{24}$/);
  await dlg.locator('[data-copy]').click();
  await page.locator('#toasts .toast', { hasText: 'Passwort kopiert' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), password);
  await dlg.locator('[data-close]').click();
  assert.equal(await page.locator('#modal[open]').count(), 0);
  assert.ok(!(await page.content()).includes(password), 'the password stays in the page');
  assert.equal((await values(page)).Passwort, 'gesetzt');

  const removeButton = card(page).locator('[data-act=delpw]');
  await removeButton.click();
  assert.equal(await dlg.locator('.mh h2').innerText(), 'Passwort entfernen');
  await dlg.locator('[data-ok]').click();
  await removeButton.waitFor({ state: 'detached' });
  assert.equal((await values(page)).Passwort, 'nicht gesetzt');

  // [button text, its accessible name, state shown after the click]
  const toggles = [
    ['Ausschalten', 'SFTP ausschalten', 'ausgeschaltet'],
    ['Einschalten', 'SFTP einschalten', 'eingeschaltet'],
  ];
  for (const [label, name, after] of toggles) {
    const toggle = card(page).locator('[data-act=toggle]');
    assert.equal(await toggle.innerText(), label);
    assert.equal(await toggle.getAttribute('aria-label'), name);
    await toggle.click();
    await page.locator('#toasts .toast', { hasText: `SFTP für ${domain} ${after}` }).waitFor();
    await card(page).locator('.kv .b', { hasText: new RegExp(`^${after}$`) }).waitFor();
  }
  assert.equal((await suite.api('GET', `/api/domains/${domain}`)).body.sftp, true);
  assert.deepEqual(realProblems(problems), []);
});

test('an unknown domain and a missing OpenSSH server show the error line; password logins off are said', async () => {
  const table = [
    ['unknown domain', 'nicht-da.example', null, 'main .card .empty.err', 'Domain nicht gefunden'],
    ['OpenSSH missing', domain, (p) => p.route('**/api/domains/*/sftp', (r) => r.fulfill({ status: 400, json: { error: 'OpenSSH-Server ist nicht installiert' } })),
      'section[aria-labelledby=sftp-title] .empty.err', 'OpenSSH-Server ist nicht installiert'],
    ['password logins off', domain, (p) => patchJson(p, '**/api/domains/*/sftp', (s) => { s.password_login = false; }),
      'section[aria-labelledby=sftp-title] .note', 'Passwort-Anmeldung ist auf diesem Server ausgeschaltet'],
  ];
  await seed();
  for (const [what, name, prepare, selector, text] of table) {
    const { page, problems } = await suite.view(`domains/${name}`, name, { prepare });
    await page.locator(selector, { hasText: text }).waitFor();
    assert.equal(await page.locator(selector).innerText(), text, what);
    assert.deepEqual(await page.locator('.side a.on').allInnerTexts(), ['Domains & Websites'], what);
    assert.deepEqual(realProblems(problems), [], what);
  }
});

test('the card fits 1280, 800 and 600 px without sideways scrolling', async () => {
  for (const [width, height] of [[1280, 800], [800, 700], [600, 900]]) {
    const { page } = await domainPage({ viewport: { width, height } });
    await addKey(page, key);
    await keyRow(page, fingerprint).waitFor();
    await page.screenshot({ path: artifact(`domain-page-${width}x${height}.png`), fullPage: true });
    const fit = await card(page).evaluate((el) => {
      const r = el.getBoundingClientRect();
      const widest = Math.max(...[...el.querySelectorAll('*')].map((e) => e.getBoundingClientRect().right));
      const tw = el.querySelector('.tw');
      return { left: r.left, right: r.right, widest, table: tw.scrollWidth - tw.clientWidth, page: document.scrollingElement.scrollWidth - document.scrollingElement.clientWidth };
    });
    assert.ok(fit.left >= 0 && fit.right <= width, `the card lies inside the window at ${width} (${fit.left}..${fit.right})`);
    assert.ok(fit.widest <= fit.right, `nothing sticks out of the card at ${width} (${fit.widest})`);
    assert.equal(fit.table, 0, `the key table does not scroll at ${width}`);
    assert.equal(fit.page, 0, `the page does not scroll at ${width}`);
  }
});
