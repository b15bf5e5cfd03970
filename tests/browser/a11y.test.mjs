// Accessibility of every view and dialog, checked by axe-core injected into the page, in the
// light and the dark colour scheme, at a phone's width and, where the shell differs (sidebar
// instead of top bar), at a desktop's; and the contrast of form-field borders, which axe leaves
// out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setupSuite, patchJson } from './lib/suite.mjs';
import { loginByApi, openView, realProblems, PASSWORD } from './lib/browser.mjs';

const suite = setupSuite();
const AXE = join(dirname(fileURLToPath(import.meta.url)), 'node_modules', 'axe-core', 'axe.min.js');
const DOMAIN = 'zugang.example';

let seeded = false;
async function seed() {
  if (seeded) return;
  seeded = true;
  for (const [path, data] of [
    ['/api/domains', { domain: DOMAIN, php: '8.3', www: true }],
    // The test-mode agent's sample databases belong to example.com.
    ['/api/domains', { domain: 'example.com', php: '8.2', www: false }],
    ['/api/account/tokens', { name: 'Auslieferung', scope: 'read', password: PASSWORD }],
  ]) {
    const res = await suite.api('POST', path, data);
    assert.equal(res.status, 201, `${path}: ${JSON.stringify(res.body)}`);
  }
}

// The apt card with packages to show, as the test-mode agent has none until checked.
function withPackages(u) {
  u.apt = { checked: '2027-01-02T10:00:00Z', reboot_required: true, packages: [
    { name: 'libssl3', from: '3.0.15-1~deb12u1', to: '3.0.16-1~deb12u1', security: true },
    { name: 'nginx-common', from: '1.22.1-9', to: '1.22.1-9+deb12u1', security: false },
  ] };
}

const dialog = (page) => page.locator('#modal[open]').waitFor();

// [what, route key, head title, what shows the view complete, how to open a dialog (none: the
// view itself)]
const views = [
  ['dashboard', 'dashboard', 'Dashboard', '#dash .grid4'],
  ['domain list', 'domains', 'Domains & Websites', '#doms tbody tr'],
  ['domain page', `domains/${DOMAIN}`, DOMAIN, '#tasks-title'],
  ['databases', 'databases', 'Datenbanken', '#dbs tbody tr'],
  ['services', 'services', 'Dienste', '#svc tbody tr'],
  ['updates', 'updates', 'Updates', '#aptup'],
  // The test-mode agent has no repository: the view says how to set one up.
  ['backups', 'backups', 'Sicherungen', '#bk .note'],
  ['account', 'account', 'Konto', '#toklist'],
];
let dbCount = 0;
const dialogs = [
  ['add domain', 'domains', 'Domains & Websites', '#doms tbody tr', (page) => page.click('#adddom')],
  ['SSL', 'domains', 'Domains & Websites', '#doms tbody tr', (page) =>
    page.locator('#doms tbody tr', { hasText: DOMAIN }).locator('[data-act="ssl"]').click()],
  ['delete confirmation', 'domains', 'Domains & Websites', '#doms tbody tr', (page) =>
    page.locator('#doms tbody tr', { hasText: DOMAIN }).locator('[data-act="del"]').click()],
  ['job log', 'updates', 'Updates', '#aptcheck', (page) => page.click('#aptcheck')],
  ['credentials', 'databases', 'Datenbanken', '#dbform', async (page) => {
    await page.fill('#dbform input[name="name"]', `a11y${++dbCount}`);
    await page.click('#dbform button[type="submit"]');
  }],
  ['task form', `domains/${DOMAIN}`, DOMAIN, '#tasks-title', (page) => page.click('[data-act="add"]')],
  ['update confirmation', 'updates', 'Updates', '#upform', async (page) => {
    await uploaded(page);
    await page.click('#install');
  }],
  ['update running', 'updates', 'Updates', '#upform', async (page) => {
    await uploaded(page);
    await page.click('#install');
    await page.click('#modal [data-ok]');
    await page.locator('#modal[open] .mh h2', { hasText: 'Update läuft' }).waitFor();
  }],
];

// An update package taken as valid, up to its installation, which the routes answer without
// installing anything; the health check goes on naming the old level, so the page stays.
async function uploaded(page) {
  await page.route('**/api/updates/upload', (route) => route.fulfill({ json: {
    file: 'update-1.zip', manifest: { name: 'Zorna', version: '0.1.1', level: '1', type: 'update', notes: 'Kleinere Korrekturen' },
  } }));
  await page.route('**/api/updates/install', (route) => route.fulfill({ json: {} }));
  await page.route('**/api/health', (route) => route.fulfill({ json: { level: '0' } }));
  await page.setInputFiles('#upform input[name="file"]', { name: 'update-1.zip', mimeType: 'application/zip', buffer: Buffer.from('PK') });
  await page.click('#upform button[type="submit"]');
  await page.locator('#install').waitFor();
}

// The serious and critical findings, one line each.
async function axeFindings(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE });
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    const found = r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(' | ')}`);
    // A run that saw no text at all (an empty or hidden page) proves nothing.
    if (!r.passes.some((p) => p.id === 'color-contrast')) found.push('color-contrast: no text was checked');
    return found;
  });
}

async function sessionPage(scheme, width) {
  await seed();
  const p = await suite.page({ viewport: { width, height: 844 }, colorScheme: scheme, bypassCSP: true });
  await loginByApi(p.context, suite.panel.url);
  await patchJson(p.page, '**/api/updates', withPackages);
  return p;
}

async function show(page, key, title, ready) {
  await page.keyboard.press('Escape');
  await openView(page, suite.panel.url, key, title);
  await page.locator(ready).first().waitFor();
  await page.waitForLoadState('networkidle');
}

for (const scheme of ['light', 'dark']) {
  for (const width of [390, 1280]) {
    test(`views in the ${scheme} scheme at ${width} px: no serious or critical findings`, async () => {
      const { page, problems } = await sessionPage(scheme, width);
      const found = [];
      for (const [what, key, title, ready] of views) {
        await show(page, key, title, ready);
        for (const line of await axeFindings(page)) found.push(`${what}: ${line}`);
      }
      if (width < 800) {
        await page.click('header.top .menu');
        for (const line of await axeFindings(page)) found.push(`open menu: ${line}`);
      }
      const login = await suite.page({ viewport: { width, height: 844 }, colorScheme: scheme, bypassCSP: true });
      await login.page.goto(suite.url('/'));
      await login.page.locator('.login form').waitFor();
      for (const line of await axeFindings(login.page)) found.push(`login: ${line}`);
      assert.deepEqual(found, []);
      assert.deepEqual(realProblems(problems), []);
    });
  }

  // A dialog looks the same beside the sidebar as under the top bar: the phone's width only.
  test(`dialogs in the ${scheme} scheme: no serious or critical findings`, async () => {
    const { page, problems } = await sessionPage(scheme, 390);
    const found = [];
    for (const [what, key, title, ready, open] of dialogs) {
      await show(page, key, title, ready);
      await open(page);
      await dialog(page);
      await page.waitForLoadState('networkidle');
      for (const line of await axeFindings(page)) found.push(`${what}: ${line}`);
    }
    assert.deepEqual(found, []);
    assert.deepEqual(realProblems(problems), []);
  });
}

// Relative luminance and contrast ratio as WCAG defines them, of computed rgb() colours.
function contrast(a, b) {
  const lum = (rgb) => {
    const [r, g, bl] = rgb.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test('form fields stand out from what they sit on by at least 3:1 in both schemes', async (t) => {
  for (const scheme of ['light', 'dark']) {
    await t.test(scheme, async () => {
      const { page } = await sessionPage(scheme, 1280);
      const seen = [];
      for (const [key, title, ready, open] of [
        ['databases', 'Datenbanken', '#dbform', null],
        ['domains', 'Domains & Websites', '#domq', null],
        [`domains/${DOMAIN}`, DOMAIN, '#tasks-title', null],
        ['account', 'Konto', '#pwform', null],
        ['domains', 'Domains & Websites', '#domq', (p) => p.click('#adddom')],
      ]) {
        await show(page, key, title, ready);
        if (open) {
          await open(page);
          await dialog(page);
        }
        // Each visible field's border against the first ancestor with a background of its own.
        const fields = await page.evaluate((key) => [...document.querySelectorAll('input:not([type=checkbox]):not([type=radio]):not([type=file]), select, textarea')]
          .filter((el) => el.getClientRects().length && !el.closest('[inert]') && (!document.querySelector('#modal[open]') || el.closest('#modal')))
          .map((el) => {
            let under = el.parentElement;
            while (under && getComputedStyle(under).backgroundColor === 'rgba(0, 0, 0, 0)') under = under.parentElement;
            return {
              name: `${key} ${el.tagName.toLowerCase()}[name=${el.name || el.id}]`,
              border: getComputedStyle(el).borderTopColor,
              under: under ? getComputedStyle(under).backgroundColor : 'rgb(255, 255, 255)',
            };
          }), key);
        seen.push(...fields);
      }
      assert.ok(seen.length >= 8, `fields found: ${seen.length}`);
      const low = seen.filter((f) => contrast(f.border, f.under) < 3).map((f) => `${f.name}: ${f.border} on ${f.under}`);
      assert.deepEqual(low, []);
    });
  }
});

test('the dark scheme replaces the light palette; the light one keeps its colours', async () => {
  // [scheme, selector, property, expected]
  const table = [
    ['light', 'body', 'background-color', 'rgb(244, 245, 247)'],
    ['light', '#doms', 'background-color', 'rgb(255, 255, 255)'],
    ['light', '#domq', 'background-color', 'rgb(255, 255, 255)'],
    ['light', '#doms th', 'background-color', 'rgb(250, 251, 252)'],
    ['dark', 'body', 'background-color', 'rgb(15, 18, 23)'],
    ['dark', 'body', 'color', 'rgb(230, 233, 238)'],
    ['dark', '#doms', 'background-color', 'rgb(23, 27, 34)'],
    ['dark', '#domq', 'background-color', 'rgb(30, 35, 44)'],
    ['dark', '#doms th', 'background-color', 'rgb(28, 33, 41)'],
    ['dark', ':root', 'color-scheme', 'dark'],
  ];
  for (const scheme of ['light', 'dark']) {
    const { page } = await sessionPage(scheme, 1280);
    await show(page, 'domains', 'Domains & Websites', '#doms tbody tr');
    const rows = table.filter((r) => r[0] === scheme);
    const got = await page.evaluate((list) => list.map(([, sel, prop]) => getComputedStyle(document.querySelector(sel)).getPropertyValue(prop)), rows);
    rows.forEach(([, sel, prop, want], i) => assert.equal(got[i], want, `${scheme} ${sel} ${prop}`));
  }
});
