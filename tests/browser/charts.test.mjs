// The dashboard's history charts with a day of samples served in place of the panel's own (which
// starts empty): the lines with their gap, German labels, hover and keyboard readouts, the range
// selector, the 15 s refresh, and the layout at 1280, 800 and 600 px.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setupSuite, pauseClock } from './lib/suite.mjs';
import { realProblems } from './lib/browser.mjs';

const suite = setupSuite();

const TITLES = ['CPU', 'Arbeitsspeicher', 'Last', 'Festplatte', 'Netzwerk ein', 'Netzwerk aus', 'Anfragen/min'];
const POINTS = 1440;
const GAP = [600, 660]; // the panel down for an hour

function fixture() {
  const step = 60;
  const start = (Math.floor(Date.now() / 60000) - (POINTS - 1)) * 60;
  const series = (f) => Array.from({ length: POINTS }, (_, i) => (i >= GAP[0] && i < GAP[1] ? null : f(i)));
  return {
    step,
    start: new Date(start * 1000).toISOString().replace('.000Z', 'Z'),
    series: {
      cpu: series((i) => Math.round((30 + 20 * Math.sin(i / 50)) * 100) / 100),
      mem: series(() => 42.5),
      load: series((i) => 0.5 + (i % 7) / 10),
      disk: series(() => 61),
      net_in: series((i) => 1500000 + i * 1000),
      net_out: series((i) => 200000 + i * 10),
      requests: series((i) => i % 30),
    },
  };
}

// One decimal, German.
const de = (v) => String(Math.round(v * 10) / 10).replace('.', ',');

async function dashboardWithHistory(viewport) {
  const asked = [];
  const data = fixture();
  const p = await suite.view('dashboard', 'Dashboard', {
    viewport,
    prepare: async (page) => {
      await page.clock.install();
      await page.route('**/api/metrics?*', (route) => {
        asked.push(new URL(route.request().url()).search);
        return route.fulfill({ json: data });
      });
    },
  });
  await p.page.locator('#charts figure.chart').nth(TITLES.length - 1).waitFor();
  await p.page.locator('#dash .grid4').waitFor(); // its refresh timer set
  return { ...p, asked, data };
}

// The readout after the pointer rests over step `i` of a chart's plot.
async function hoverStep(chart, i) {
  await chart.scrollIntoViewIfNeeded();
  const box = await chart.locator('rect.hit').boundingBox();
  await chart.page().mouse.move(box.x + (box.width * i) / (POINTS - 1), box.y + box.height / 2);
  return chart.locator('.cv').innerText();
}

test('a chart per figure: German labels, the gap, hover and keyboard readouts', async () => {
  const { page, problems, data } = await dashboardWithHistory();
  assert.deepEqual(await page.locator('#charts figure .ct').allInnerTexts(), TITLES);
  const cpu = page.locator('#charts figure[data-key=cpu]');
  // One segment before the gap and one after it.
  const d = await cpu.locator('path.line').getAttribute('d');
  assert.equal(d.match(/M/g).length, 2);
  assert.deepEqual(await cpu.locator('text.ax').allTextContents().then((t) => t.slice(0, 3)), ['0 %', '50 %', '100 %']);
  const netLabels = await page.locator('#charts figure[data-key=net_in] text.ax').allTextContents();
  assert.deepEqual(netLabels.slice(0, 3), ['0 B/s', '2,5 MB/s', '5 MB/s']);
  // The newest value stands in the caption until the pointer is over the chart.
  assert.equal(await cpu.locator('.cv').innerText(), `${de(data.series.cpu[POINTS - 1])} %`);

  const first = await hoverStep(cpu, 100);
  assert.match(first, /^\d\d:\d\d · \d+(,\d)? %$/);
  assert.equal(first.split(' · ')[1], `${de(data.series.cpu[100])} %`);
  assert.match(await hoverStep(cpu, 630), /^\d\d:\d\d · keine Daten$/);
  assert.equal(await cpu.locator('circle.dot').getAttribute('visibility'), 'hidden');
  const load = page.locator('#charts figure[data-key=load]');
  assert.match(await hoverStep(load, 3), / · 0,8$/);

  // Keyboard: focus shows a step, the arrows and Home/End move it.
  await page.mouse.move(0, 0);
  const requests = page.locator('#charts figure[data-key=requests]');
  await requests.locator('svg').focus();
  await page.keyboard.press('Home');
  assert.match(await requests.locator('.cv').innerText(), / · 0$/);
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.match(await requests.locator('.cv').innerText(), / · 2$/);
  assert.deepEqual(realProblems(problems), []);
});

test('the range selector and the 15 s refresh ask for the history again', async () => {
  const { page, asked } = await dashboardWithHistory();
  assert.deepEqual(asked, ['?range=24h']);
  await pauseClock(page);
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/metrics?range=7d'));
  await page.selectOption('#chart-range', '7d');
  await answered;
  const refreshed = page.waitForResponse((r) => r.url().endsWith('/api/metrics?range=7d'));
  await page.clock.runFor(15100);
  await refreshed;
  assert.deepEqual(asked, ['?range=24h', '?range=7d', '?range=7d']);
});

test('the charts fit 1280, 800 and 600 px without sideways scrolling', async () => {
  for (const [width, height] of [[1280, 800], [800, 700], [600, 900]]) {
    const { page, context } = await dashboardWithHistory({ width, height });
    const fit = await page.evaluate(() => {
      const doc = document.scrollingElement;
      const figures = [...document.querySelectorAll('#charts figure')].map((f) => {
        const svg = f.querySelector('svg').getBoundingClientRect();
        const r = f.getBoundingClientRect();
        return { left: svg.left - r.left, right: r.right - svg.right, width: svg.width };
      });
      return { page: doc.scrollWidth - doc.clientWidth, main: document.querySelector('main').getBoundingClientRect().right, figures };
    });
    assert.equal(fit.page, 0, `${width} px`);
    assert.ok(fit.main <= width, `${width} px`);
    for (const f of fit.figures) {
      assert.ok(f.left >= -0.5 && f.right >= -0.5, `${width} px: ${JSON.stringify(f)}`);
      assert.ok(f.width >= 240, `${width} px: readable, ${f.width} px wide`);
    }
    await context.close();
  }
});
