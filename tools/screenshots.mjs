// The README's screenshots: a test-mode panel (the browser tests' harness) with a few demo
// domains, photographed by the browser tests' chromium at 1440×900, and the domains as cards at a
// phone's 390×844. Run through
// scripts/screenshots, which builds the program first; never part of the test run.
// The dashboard's host figures are those of a small demo server, so the picture does not show
// the machine that makes it (its name, kernel and load).
//
//   ZORNA_BIN=build-demo/zorna node tools/screenshots.mjs [folder, default docs]
import { mkdirSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { startPanel } from '../tests/browser/lib/panel.mjs';
import { launchBrowser, newPage, loginByApi, openView } from '../tests/browser/lib/browser.mjs';

const out = resolve(process.argv[2] ?? 'docs');
const domains = [
  { domain: 'beispiel-handwerk.de', php: '8.3', www: true, ssl: true },
  { domain: 'blog.beispiel-handwerk.de', php: '8.3', www: false, ssl: true },
  { domain: 'kanzlei-sommer.de', php: '8.2', www: true, ssl: false },
  { domain: 'shop.gartenfreunde.de', php: '8.2', www: false, ssl: false },
];
const demoHost = {
  hostname: 'web01', os: 'Debian GNU/Linux 12 (bookworm)', kernel: '6.1.0-28-amd64',
  uptime_sec: 12 * 86400 + 5 * 3600, cpus: 4, cpu_pct: 7.5, load: '0.21 0.17 0.12',
  mem_total: 8 * 2 ** 30, mem_used: 2.7 * 2 ** 30, swap_total: 2 ** 30, swap_used: 0.05 * 2 ** 30,
  disk_total: 80 * 2 ** 30, disk_used: 23.4 * 2 ** 30,
};
const desktop = { width: 1440, height: 900 };
const phone = { width: 390, height: 844 };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function call(context, url, method, path, data) {
  const res = await context.request.fetch(new URL(path, url).href, {
    method, data, headers: { 'X-Requested-With': 'panel' },
  });
  if (res.status() >= 300) throw new Error(`${method} ${path}: ${res.status()} ${await res.text()}`);
  return res.json();
}

// The certificate jobs end at once in test mode; the panel's job watcher records them.
async function withCertificates(context, url) {
  const want = domains.filter((d) => d.ssl).length;
  for (let i = 0; i < 100; i++) {
    const { domains: list } = await call(context, url, 'GET', '/api/domains');
    if (list.filter((d) => d.ssl).length === want) return;
    await sleep(200);
  }
  throw new Error('the certificate jobs did not finish');
}

async function shoot(browser, url, key, title, ready, file, viewport = desktop) {
  const { context, page } = await newPage(browser, { viewport });
  await loginByApi(context, url);
  await page.route('**/api/dashboard', async (route) => {
    const res = await route.fetch();
    await route.fulfill({ response: res, json: { ...(await res.json()), sys: demoHost } });
  });
  await openView(page, url, key, title);
  await page.locator(ready).waitFor();
  await page.waitForLoadState('networkidle');
  // The usage bars animate for 0.4 s.
  await page.waitForTimeout(600);
  await page.screenshot({ path: file });
  await context.close();
  console.log(`${file}: ${Math.round(statSync(file).size / 1024)} KB`);
}

const panel = await startPanel();
let browser;
try {
  browser = await launchBrowser();
  const { context } = await newPage(browser);
  await loginByApi(context, panel.url);
  for (const { domain, php, www, ssl } of domains) {
    await call(context, panel.url, 'POST', '/api/domains', { domain, php, www });
    if (ssl) await call(context, panel.url, 'POST', `/api/domains/${domain}/ssl`, { email: `admin@${domain}` });
  }
  await withCertificates(context, panel.url);
  await context.close();

  mkdirSync(out, { recursive: true });
  await shoot(browser, panel.url, 'dashboard', 'Dashboard', '#dash .grid4', join(out, 'dashboard.png'));
  await shoot(browser, panel.url, 'domains', 'Domains & Websites', '#doms table', join(out, 'domains.png'));
  await shoot(browser, panel.url, 'domains', 'Domains & Websites', '#doms table', join(out, 'domains-phone.png'), phone);
} finally {
  await browser?.close();
  await panel.stop();
}
