// Screenshots of the dashboard and the domains view at two widths (kept under artifacts/), and
// the layout rules checked by element geometry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setupSuite } from './lib/suite.mjs';
import { artifact, realProblems } from './lib/browser.mjs';

const suite = setupSuite();

const longName = 'ein-ziemlich-langer-name-fuer-eine-breite-tabelle.kunden-webhosting-beispiel.de';

async function box(page, selector) {
  return page.locator(selector).first().boundingBox();
}

async function noPageScroll(page) {
  return page.evaluate(() => document.scrollingElement.scrollWidth <= document.scrollingElement.clientWidth);
}

async function settle(page) {
  await page.waitForLoadState('networkidle');
  // Bars animate for 0.4 s.
  await page.waitForTimeout(600);
}

test('wide screen: sidebar of 230 px beside the main area', async () => {
  const { page, problems } = await suite.view('dashboard', 'Dashboard', { viewport: { width: 1280, height: 800 } });
  await page.locator('#dash .grid4').waitFor();
  await settle(page);
  await page.screenshot({ path: artifact('dashboard-1280x800.png') });
  const side = await box(page, 'nav.side');
  const main = await box(page, 'main#main');
  // The sidebar's growth factor of 1 against the main area's 999 leaves it within a pixel of 230.
  assert.equal(side.x, 0);
  assert.ok(Math.abs(side.width - 230) < 1, `sidebar width ${side.width}`);
  assert.equal(main.x, side.width);
  assert.equal(main.y, side.y);
  assert.equal(main.x + main.width, 1280);
  assert.ok(side.height >= 800, `sidebar spans the viewport height (${side.height})`);
  assert.equal(await page.locator('main#main').evaluate((el) => getComputedStyle(el).padding), '32px');
  // Four resource cards side by side.
  const cards = await page.locator('#dash .grid4 .stat').evaluateAll((els) => els.map((el) => el.getBoundingClientRect().y));
  assert.equal(new Set(cards).size, 1);
  // The footer sits at the bottom of the sidebar.
  const foot = await box(page, '.side .foot');
  assert.ok(foot.y + foot.height >= side.y + side.height - 24 - 1, 'footer at the bottom');
  assert.ok(await noPageScroll(page));
  assert.deepEqual(realProblems(problems), []);
});

test('narrow screen: sidebar above the main area at full width, smaller paddings', async () => {
  const { page } = await suite.view('dashboard', 'Dashboard', { viewport: { width: 600, height: 900 } });
  await page.locator('#dash .grid4').waitFor();
  await settle(page);
  await page.screenshot({ path: artifact('dashboard-600x900.png'), fullPage: true });
  const side = await box(page, 'nav.side');
  const main = await box(page, 'main#main');
  assert.equal(side.width, 600);
  assert.equal(main.width, 600);
  assert.equal(main.x, 0);
  assert.ok(main.y >= side.y + side.height, 'main below the sidebar');
  assert.ok(side.height < 900, `the sidebar keeps its own height (${side.height})`);
  assert.equal(await page.locator('main#main').evaluate((el) => getComputedStyle(el).padding), '20px 16px');
  assert.equal(await page.locator('nav.side').evaluate((el) => getComputedStyle(el).padding), '16px 12px');
  assert.ok(await noPageScroll(page));
});

test('the switch happens where 230 px and 560 px no longer fit side by side', async () => {
  const { page } = await suite.view('account', 'Konto', { viewport: { width: 790, height: 700 } });
  const beside = await page.locator('main#main').boundingBox();
  assert.ok(Math.abs(beside.x - 230) < 1, `side by side at 790 px (${beside.x})`);
  await page.setViewportSize({ width: 789, height: 700 });
  const above = await page.locator('main#main').boundingBox();
  assert.equal(above.x, 0, 'stacked at 789 px');
});

test('domains view: a wide table scrolls inside its card, never the page', async () => {
  const created = await suite.api('POST', '/api/domains', { domain: longName, php: '8.3', www: true });
  assert.equal(created.status, 201, JSON.stringify(created.body));
  for (const [width, height] of [[1280, 800], [600, 900]]) {
    const { page, problems } = await suite.view('domains', 'Domains & Websites', { viewport: { width, height } });
    await page.locator('#doms table').waitFor();
    await settle(page);
    await page.screenshot({ path: artifact(`domains-${width}x${height}.png`), fullPage: true });
    assert.ok(await noPageScroll(page), `no sideways page scroll at ${width}`);
    const wrapper = page.locator('#doms .tw');
    const { scrollWidth, clientWidth } = await wrapper.evaluate((el) => ({ scrollWidth: el.scrollWidth, clientWidth: el.clientWidth }));
    const card = await box(page, '#doms');
    assert.ok(card.x + card.width <= width, 'the card fits the window');
    if (width === 600) assert.ok(scrollWidth > clientWidth, 'the table is wider than its card and scrolls');
    // The add dialog is 640 px wide, or the window less 32 px.
    await page.click('#adddom');
    const dlg = await box(page, '#modal[open]');
    assert.equal(Math.round(dlg.width), Math.min(640, width - 32));
    await page.screenshot({ path: artifact(`domains-dialog-${width}x${height}.png`) });
    await page.keyboard.press('Escape');
    assert.deepEqual(realProblems(problems), []);
  }
});

test('no generated element carries a style attribute other than the bar fills', async () => {
  const { page } = await suite.view('dashboard', 'Dashboard');
  await page.locator('#dash .grid4').waitFor();
  await settle(page);
  for (const key of ['dashboard', 'domains', 'services', 'updates', 'account']) {
    await page.goto(suite.url(`/#/${key}`));
    await page.waitForLoadState('networkidle');
    const styled = await page.evaluate(() => [...document.querySelectorAll('[style]')]
      .filter((el) => !el.parentElement?.classList.contains('bar'))
      .map((el) => el.outerHTML.slice(0, 80)));
    assert.deepEqual(styled, [], key);
  }
});
