// Debian's chromium driven through playwright-core, and the page helpers the tests share.
import { chromium } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { USER, PASSWORD } from './panel.mjs';

export const CHROMIUM = process.env.ZORNA_CHROMIUM ?? '/usr/bin/chromium';
export const ARTIFACTS = join(dirname(fileURLToPath(import.meta.url)), '..', 'artifacts');

export async function launchBrowser() {
  const args = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  // Chromium refuses to start its sandbox as root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args });
}

// A fresh context (own cookies) with one page whose console errors, uncaught errors and
// content-security-policy violations are collected in `problems`. Further options go to the
// context (a colour scheme, or bypassCSP for a test that injects a checker script).
export async function newPage(browser, { viewport = { width: 1280, height: 800 }, ...contextOptions } = {}) {
  const context = await browser.newContext({
    ignoreHTTPSErrors: true, viewport, locale: 'de-DE', timezoneId: 'Europe/Berlin', ...contextOptions,
  });
  // Generous: the sanitizer build on a two-core machine is several times slower.
  context.setDefaultTimeout(20000);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()} @ ${m.location().url}`);
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return { context, page, problems };
}

// Logs in through the API, so the page starts with a session.
export async function loginByApi(context, url, user = USER, password = PASSWORD) {
  const res = await context.request.post(new URL('/api/login', url).href, {
    headers: { 'X-Requested-With': 'panel' },
    data: { user, password },
  });
  if (res.status() !== 200) throw new Error(`login failed: ${res.status()} ${await res.text()}`);
}

// Opens the application at a route with a session and waits for the view's head.
export async function openView(page, url, key, title) {
  await page.goto(new URL(`/#/${key}`, url).href);
  await page.locator('main#main .head h1', { hasText: title }).waitFor();
}

export function artifact(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, name);
}

// Problems worth failing a test for. An API error answer (a 401, a refused action) shows up as a
// failed resource in the console; that is the API at work, not a fault of the page.
export function realProblems(problems) {
  return problems.filter((p) => !/Failed to load resource.* @ \S*\/api\//.test(p));
}

export { USER, PASSWORD };
