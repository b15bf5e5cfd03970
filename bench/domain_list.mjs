// The domain list with 2,000 domains in Chromium: the time from the list's answer to its first rows
// and the time of one keystroke in the filter. Not part of the test run.
//   ZORNA_BIN=build/zorna node bench/domain_list.mjs [rounds]
// The answer comes from page.route, so only the browser's side is measured. "first rows" ends when
// the rows are in the document and laid out, "painted" a frame later; a keystroke is the input
// event's handler, the style and the layout it causes.
import { startPanel } from '../tests/browser/lib/panel.mjs';
import { launchBrowser, loginByApi, newPage } from '../tests/browser/lib/browser.mjs';

const rounds = Number(process.argv[2] ?? 5);
const count = 2000;

const domains = Array.from({ length: count }, (_, i) => {
  const n = String(i).padStart(4, '0');
  return {
    name: `${['shop', 'blog', 'site', 'mail'][i % 4]}${n}.example.com`,
    www: i % 3 === 0,
    php: ['8.2', '8.3'][i % 2],
    ssl: i % 5 !== 0,
    sys_user: `web${String((i * 7) % count).padStart(4, '0')}`,
    created: new Date(Date.UTC(2025, 0, 1) + i * 3600e3).toISOString(),
  };
}).sort((a, b) => (a.name < b.name ? -1 : 1));

// What is typed, one keystroke at a time: a name growing and shrinking, a system user, a version.
const typing = ['shop0', 'shop01', 'shop012', 'shop01', 'shop0', 'shop', 's', '', 'w', 'we', 'web1', 'web19', '8', '8.', '8.3', ''];

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

const panel = await startPanel();
const browser = await launchBrowser();
try {
  const first = [];
  const painted = [];
  const keys = [];
  for (let round = 0; round < rounds; round++) {
    const { context, page } = await newPage(browser);
    await loginByApi(context, panel.url);
    await page.route('**/api/domains', (route) => route.fulfill({ json: { domains } }));
    await page.addInitScript(() => {
      const fetchOriginal = window.fetch;
      window.fetch = async (...args) => {
        const res = await fetchOriginal(...args);
        if (String(args[0]).endsWith('/api/domains')) window.__answer = performance.now();
        return res;
      };
      new MutationObserver((_, observer) => {
        if (!document.querySelector('#doms tbody tr')) return;
        observer.disconnect();
        void document.body.offsetHeight;
        window.__rows = performance.now();
        requestAnimationFrame(() => setTimeout(() => { window.__painted = performance.now(); }));
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(new URL('/#/domains', panel.url).href);
    await page.waitForFunction(() => window.__painted !== undefined);
    const t = await page.evaluate(() => [window.__rows - window.__answer, window.__painted - window.__answer]);
    first.push(t[0]);
    painted.push(t[1]);
    keys.push(...await page.evaluate((texts) => {
      const input = document.querySelector('#domq');
      input.focus();
      return texts.map((text) => {
        const start = performance.now();
        input.value = text;
        input.dispatchEvent(new InputEvent('input', { bubbles: true }));
        void document.body.offsetHeight;
        return performance.now() - start;
      });
    }, typing));
    await context.close();
  }
  const f = (n) => n.toFixed(1);
  console.log(`${count} domains, ${rounds} rounds: first rows ${f(median(first))} ms after the answer ` +
    `(max ${f(Math.max(...first))}), painted ${f(median(painted))} ms (max ${f(Math.max(...painted))}); ` +
    `a keystroke ${f(median(keys))} ms median, ${f(Math.max(...keys))} ms max over ${keys.length}`);
} finally {
  await browser.close();
  await panel.stop();
}
