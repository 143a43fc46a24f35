// Static routes: a saved route waits for confirmation with a running
// countdown and stays once confirmed; an unconfirmed one is rolled back by
// the daemon when its window passes, and the page shows it gone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  signedInAdminPage, openTab, settled, run, screenshot, screenshotPages, recordTexts, shownTexts, pageText,
} from '../harness.mjs';

let page;
signedInAdminPage(async (signedIn) => {
  page = signedIn;
  await openTab(page, 'settings');
  await page.click('#settings-routes-toggle');
  await page.waitForSelector('#routes-section:not([hidden])');
});

const kernelRoutes = () => run('ip', ['-4', 'route', 'show', 'proto', '244']);
const secondsLeft = async () => Number((await page.textContent('#route-pending-text')).match(/\d+/)[0]);

async function addRoute(name, destination) {
  await page.click('#route-new');
  await page.fill('#route-name', name);
  await page.fill('#route-destination', destination);
  await page.selectOption('#route-interface', 'lan0');
  await page.click('#route-save');
  await settled(page);
}

test('the editor checks each field', async () => {
  await page.click('#route-new');
  assert.ok(await page.isDisabled('#route-save'));
  assert.equal(await page.textContent('#route-save-reason'), await pageText(page, 'save_fix_fields'),
    'a disabled save says why before any field is named');
  const cases = [
    { fill: { '#route-destination': '10.40.0.1/16' }, key: 'ROUTE_INVALID_DESTINATION' },
    { fill: { '#route-destination': '127.1.0.0/16' }, key: 'ROUTE_INVALID_DESTINATION' },
    { fill: { '#route-destination': '240.0.0.0/8', '#route-metric': '32766' }, key: 'ROUTE_INVALID_METRIC' },
    { mode: 'gateway', fill: { '#route-metric': '100', '#route-gateway': '240.0.0.1' }, key: 'ROUTE_INVALID_GATEWAY' },
  ];
  await page.fill('#route-name', 'check');
  for (const { fill, key, mode } of cases) {
    if (mode) await page.selectOption('#route-mode', mode);
    for (const [selector, value] of Object.entries(fill)) await page.fill(selector, value);
    const texts = await page.locator('#route-errors li').allTextContents();
    assert.ok(texts.includes(await page.evaluate((k) => t(k), key)), `${key}: ${texts}`);
    assert.ok(await page.isDisabled('#route-save'));
  }
  await page.fill('#route-gateway', '192.168.10.2');
  assert.equal(await page.locator('#route-errors li').count(), 0, 'a route to 240.0.0.0/8 passes');
  await page.click('#route-cancel');
});

test('a confirmed route stays, an unconfirmed one is rolled back', async () => {
  await addRoute('lab', '10.40.0.0/16');
  assert.ok(await page.isVisible('#route-pending'));
  const first = await secondsLeft();
  assert.ok(first > 0 && first <= 60, String(first));
  await page.waitForFunction((start) => Number(document.getElementById('route-pending-text').textContent.match(/\d+/)[0]) < start, first);
  assert.ok(await page.isDisabled('#route-new'), 'no new route while one awaits confirmation');
  await screenshot(page, 'routes-pending-en');
  await page.click('#route-confirm');
  await settled(page);
  assert.ok(await page.isHidden('#route-pending'));
  assert.match(kernelRoutes(), /10\.40\.0\.0\/16 dev lan0/);
  assert.match(await page.textContent('#route-list .card'), /10\.40\.0\.0\/16 → lan0/);

  await addRoute('lab2', '10.41.0.0/16');
  assert.match(kernelRoutes(), /10\.41\.0\.0\/16 dev lan0/);
  assert.equal(await page.locator('#route-list .card').count(), 2);
  await recordTexts(page, '#route-pending-text');
  await recordTexts(page, '#message');
  // The daemon rolls back after its 60 s window; the page reloads once it passed.
  await page.waitForSelector('#route-pending', { state: 'hidden', timeout: 100000 });
  const countdown = await shownTexts(page, '#route-pending-text');
  assert.ok(!countdown.includes(await pageText(page, 'route_pending', { seconds: '0' })), 'the countdown never sits at 0');
  assert.ok((await shownTexts(page, '#message')).includes(await pageText(page, 'route_rolled_back')),
    'the page says the change was rolled back');
  assert.deepEqual(await page.locator('#route-list .card .card-title').allTextContents(), ['lab']);
  assert.doesNotMatch(kernelRoutes(), /10\.41\.0\.0/);
  assert.match(kernelRoutes(), /10\.40\.0\.0\/16 dev lan0/);
  await screenshotPages(page, 'routes', ['settings']);
});

test('the countdown\'s Russian texts take the plural form of the number', async () => {
  await page.selectOption('#language', 'ru');
  await settled(page);
  const cases = [[1, 'route_pending_one'], [21, 'route_pending_one'], [3, 'route_pending_few'], [24, 'route_pending_few'],
    [5, 'route_pending'], [12, 'route_pending'], [60, 'route_pending']];
  for (const [seconds, key] of cases) {
    const shown = await page.evaluate((n) => pluralText('route_pending', n, { seconds: String(n) }), seconds);
    assert.equal(shown, await pageText(page, key, { seconds: String(seconds) }), String(seconds));
  }
  await page.selectOption('#language', 'en');
  await settled(page);
});
