// The formatting functions, escaping and usage bars, imported and run inside the delivered page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setupSuite, pauseClock } from './lib/suite.mjs';

const suite = setupSuite();

const GB = 1024 ** 3;
const TB = 1024 ** 4;

// [function, arguments, expected]; the page runs in Europe/Berlin.
const cases = [
  ['fmtBytes', [0], '0 B'],
  ['fmtBytes', [undefined], '0 B'],
  ['fmtBytes', [null], '0 B'],
  ['fmtBytes', [1], '1 B'],
  ['fmtBytes', [1023], '1023 B'],
  ['fmtBytes', [1024], '1 KB'],
  ['fmtBytes', [1536], '2 KB'],
  ['fmtBytes', [1024 * 1024 * 5.4], '5 MB'],
  ['fmtBytes', [1.5 * GB], '1,5 GB'],
  ['fmtBytes', [GB], '1,0 GB'],
  ['fmtBytes', [1.25 * GB], '1,3 GB'],
  ['fmtBytes', [2.5 * TB], '2,5 TB'],
  ['fmtBytes', [5 * 1024 * TB], '5120,0 TB'],
  ['pct', [5, 0], 0],
  ['pct', [5, undefined], 0],
  ['pct', [0, 10], 0],
  ['pct', [1, 3], 33],
  ['pct', [2, 3], 67],
  ['pct', [1, 200], 1],
  ['pct', [1, 201], 0],
  ['pct', [10, 10], 100],
  ['pct', [30, 10], 100],
  ['fmtDate', [undefined], '–'],
  ['fmtDate', [''], '–'],
  ['fmtDate', ['0001-01-01T00:00:00Z'], '–'],
  ['fmtDate', ['2026-03-05T08:07:09.123456789+01:00'], '5.3.2026 08:07'],
  ['fmtDate', ['2026-07-01T23:30:00Z'], '2.7.2026 01:30'],
  ['fmtDate', ['2026-12-24T18:00:00+01:00'], '24.12.2026 18:00'],
  ['fmtDay', [undefined], 'unbefristet'],
  ['fmtDay', ['0001-01-01T00:00:00Z'], 'unbefristet'],
  ['fmtDay', ['2026-03-05T08:07:09+01:00'], '5.3.2026'],
  ['fmtDay', ['2026-12-31T23:30:00Z'], '1.1.2027'],
  ['fmtSince', [undefined], ''],
  ['fmtSince', ['0001-01-01T00:00:00Z'], ''],
  ['fmtSince', ['2027-01-03T10:00:00+01:00'], 'seit 3. Januar 2027'],
  ['fmtSince', ['2026-12-31T23:30:00Z'], 'seit 1. Januar 2027'],
  ['fmtSince', ['2027-03-09T08:00:00.5+01:00'], 'seit 9. März 2027'],
  ['fmtUptime', [0], '0 Std.'],
  ['fmtUptime', [3599], '0 Std.'],
  ['fmtUptime', [5 * 3600 + 59 * 60], '5 Std.'],
  ['fmtUptime', [86399], '23 Std.'],
  ['fmtUptime', [86400], '1 Tag'],
  ['fmtUptime', [2 * 86400], '2 Tage'],
  ['fmtUptime', [3 * 86400 + 23 * 3600], '3 Tage'],
  ['esc', [undefined], ''],
  ['esc', [null], ''],
  ['esc', [0], '0'],
  ['esc', [`<a href="x" title='y'>&amp;</a>`], '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;'],
];

async function loginPage() {
  const { page } = await suite.page();
  await page.goto(suite.url('/'));
  await page.locator('.login form').waitFor();
  return page;
}

test('formatting functions and escaping follow the German rules', async () => {
  const page = await loginPage();
  const results = await page.evaluate(async (list) => {
    const format = await import('/js/format.js');
    return list.map(([fn, args]) => format[fn](...args));
  }, cases);
  cases.forEach(([fn, args, expected], i) => {
    assert.equal(results[i], expected, `${fn}(${args.map((a) => JSON.stringify(a)).join(', ')})`);
  });
});

test('usage bars carry warn from 80 % and bad from 92 %, and fill to their percentage', async () => {
  const page = await loginPage();
  const table = [
    [0, ''], [79, ''], [80, 'warn'], [91, 'warn'], [92, 'bad'], [100, 'bad'],
  ];
  const got = await page.evaluate(async (list) => {
    const { bar, paintBars } = await import('/js/ui.js');
    const box = document.createElement('div');
    box.innerHTML = list.map(([p]) => bar(p)).join('');
    document.body.appendChild(box);
    // A bar repainted with another figure loses its old class.
    box.firstElementChild.classList.add('bad', 'warn');
    paintBars(box);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return [...box.children].map((el) => ({
      classes: [...el.classList].filter((c) => c !== 'bar').join(' '),
      width: el.firstElementChild.style.width,
      inline: el.getAttribute('style'),
    }));
  }, table);
  table.forEach(([p, cls], i) => {
    assert.equal(got[i].classes, cls, `classes at ${p} %`);
    assert.equal(got[i].width, `${p}%`, `fill width at ${p} %`);
    assert.equal(got[i].inline, null, 'the bar itself carries no style attribute');
  });
});

test('toasts stack in order and leave after 3.5 s, bad ones after 7 s', async () => {
  const { page } = await suite.page();
  await page.clock.install();
  await page.goto(suite.url('/'));
  await page.locator('.login form').waitFor();
  await pauseClock(page);
  await page.evaluate(async () => {
    const { toast } = await import('/js/ui.js');
    toast('eins'); toast('<b>zwei</b>', true); toast('drei');
  });
  const shown = () => page.locator('#toasts .toast').evaluateAll((els) => els.map((el) => `${el.className}:${el.textContent}`));
  assert.deepEqual(await shown(), ['toast:eins', 'toast bad:<b>zwei</b>', 'toast:drei']);
  await page.clock.runFor(3499);
  assert.equal((await shown()).length, 3);
  await page.clock.runFor(2);
  assert.deepEqual(await shown(), ['toast bad:<b>zwei</b>']);
  await page.clock.runFor(3500);
  assert.deepEqual(await shown(), []);
});
