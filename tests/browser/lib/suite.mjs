// One panel and one browser per test file; a fresh browser context per page.
import { before, after, afterEach } from 'node:test';
import { startPanel } from './panel.mjs';
import { launchBrowser, newPage, loginByApi, openView } from './browser.mjs';

// `options` go to startPanel; `options.start`, when given, starts the panel in its place (one
// whose stop() stops all it started, such as one beside a scripted agent).
export function setupSuite(options) {
  const suite = { panel: null, browser: null, contexts: [] };
  before(async () => {
    suite.panel = await (options?.start ? options.start() : startPanel(options));
    suite.browser = await launchBrowser();
  });
  afterEach(async () => {
    for (const c of suite.contexts.splice(0)) await c.close().catch(() => {});
  });
  after(async () => {
    await suite.browser?.close();
    await suite.panel?.stop();
  });
  suite.url = (path = '/') => new URL(path, suite.panel.url).href;
  // A page without a session.
  suite.page = async (options) => {
    const p = await newPage(suite.browser, options);
    suite.contexts.push(p.context);
    return p;
  };
  // A page with a session, showing the view of `key` (its head titled `title`). `prepare`
  // runs before the first navigation (request routes, clock).
  suite.view = async (key, title, { prepare, ...options } = {}) => {
    const p = await suite.page(options);
    await loginByApi(p.context, suite.panel.url);
    if (prepare) await prepare(p.page);
    await openView(p.page, suite.panel.url, key, title);
    return p;
  };
  // The API as the test sees it, with its own session.
  suite.api = async (method, path, data) => {
    const p = await suite.page();
    await loginByApi(p.context, suite.panel.url);
    const res = await p.context.request.fetch(suite.url(path), {
      method, data, headers: { 'X-Requested-With': 'panel' },
    });
    const text = await res.text();
    return { status: res.status(), body: text ? JSON.parse(text) : null };
  };
  return suite;
}

// Answers `pattern` with the real server's JSON after `change` has edited it.
export async function patchJson(page, pattern, change) {
  await page.route(pattern, async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    const changed = change(body) ?? body;
    await route.fulfill({ response: res, json: changed });
  });
}

// Stops the page's installed clock from running on by itself, so only runFor moves time. The
// pause lies a little ahead, as the clock goes on ticking until it is reached.
export async function pauseClock(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 200);
}

// Waits up to 10 s for `predicate` (a check of what the test itself collects) to hold.
export async function until(predicate, what) {
  const end = Date.now() + 10000;
  while (!predicate()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
