// A server with a thousand clients, the size the daemon accepts, through a
// stand-in daemon that serves its view: the new-client form above the list,
// one page of the list at a time with a filter, and an open clients view
// that follows the data without rebuilding its rows. The refresh is run by
// the test itself, never left to the page's timer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  requireTestNamespaces, WebServer, StandInDaemon, launchBrowser, closeBrowser, openPage, signIn, settled, BASE_URL,
  scaleView, screenshot,
} from '../harness.mjs';

const PASSWORD = 'Sturdy-Router-2026';
const ROUTES = { current: [], revision: 1, routes: [], interfaces: [], pending_until: 0 };
let view = scaleView(1, 1000);

const daemon = new StandInDaemon(async ({ mutation }) => {
  const action = mutation && mutation.action;
  if (action === 'status') return { status: 200, body: view };
  if (action === 'route-status') return { status: 200, body: ROUTES };
  return { status: 200, body: { ok: true } };
});
let server;
let handle;
let page;

before(async () => {
  requireTestNamespaces();
  await daemon.start();
  server = new WebServer(daemon.path);
  await server.start();
  await launchBrowser();
  handle = await openPage();
  page = handle.page;
  await page.goto(BASE_URL);
  await settled(page);
  await signIn(page, 'admin', server.initialPassword());
  await page.waitForSelector('#dashboard:not([hidden])');
  await page.evaluate(({ current, next }) => api('/api/password', { current, next }),
    { current: server.initialPassword(), next: PASSWORD });
  await page.goto(BASE_URL);
  await settled(page);
  await signIn(page, 'admin', PASSWORD);
  await settled(page);
  await page.click('#tab-servers');
  await settled(page);
  // The test runs each refresh itself: the page's own timer is stopped.
  await page.evaluate(() => clearInterval(runtimeState.refreshTimer));
  await page.waitForFunction(() => !runtimeState.refreshing);
});

after(async () => {
  await closeBrowser();
  await daemon.stop();
  await server.stop();
  assert.deepEqual(handle.errors(), [], 'no script error on the page');
});

const rows = () => page.locator('#server-editor .card.client .card-title').allTextContents();
const names = (from, to) => Array.from({ length: to - from }, (_, i) => `c${String(from + i).padStart(5, '0')}`);

test('a thousand clients: the form above the list, one page at a time and a filter that finds any', async () => {
  await page.getByRole('button', { name: 'Clients wg0' }).click();
  await settled(page);
  const top = (selector) => page.$eval(selector, (element) => element.getBoundingClientRect().top);
  assert.ok(await top('#server-editor .client-new') < await top('#server-editor ul.clients'),
    'the new-client form comes before the list');
  assert.deepEqual(await rows(), names(0, 50));
  assert.equal(await page.textContent('#server-editor .list-range'), '1–50 of 1000');
  await screenshot(page, 'clients-scale-1000');

  await page.getByRole('button', { name: 'Next' }).click();
  assert.deepEqual(await rows(), names(50, 100));
  assert.equal(await page.textContent('#server-editor .list-range'), '51–100 of 1000');
  await page.getByRole('button', { name: 'Previous' }).click();
  assert.deepEqual(await rows(), names(0, 50));

  const filter = page.locator('#server-editor input[name=client_filter]');
  await filter.fill('c00999');
  assert.deepEqual(await rows(), ['c00999']);
  await filter.fill('10.80.3.');
  assert.deepEqual(await rows(), names(768, 818), 'an address finds its clients too');
  await filter.fill('nobody');
  assert.deepEqual(await rows(), []);
  assert.equal((await page.textContent('#server-editor .clients-view > .note')).trim(), 'No client matches.');
  await filter.fill('');
  assert.deepEqual(await rows(), names(0, 50));
});

test('an open clients view follows the data: kept rows, another administrator\'s client, typed text, a 304', async () => {
  const statuses = [];
  const stored = [];
  page.on('response', (response) => {
    if (!response.url().endsWith('/api/runtime') || response.request().method() !== 'GET') return;
    statuses.push(response.status());
    stored.push(response.allHeaders());
  });
  await page.evaluate(() => {
    window.firstRow = document.querySelector('#server-editor .card.client[data-client="c00000"]');
    window.heldView = runtimeState.view;
  });
  await page.fill('#server-editor input[name=client_name]', 'typed');

  // Nothing changed: the server answers 304 and the page keeps what it holds.
  await page.evaluate(() => refreshServers());
  assert.deepEqual(statuses, [304]);
  assert.ok(await page.evaluate(() => runtimeState.view === window.heldView));
  assert.match((await stored[0])['cache-control'], /no-store/, 'never kept by the browser');

  // Another administrator adds a client: it shows in the open view, the
  // rows that did not change are the same elements, and the form keeps
  // what was typed in it.
  view = scaleView(1, 1000, 2);
  view.servers.wg0.peers.unshift({ name: 'a-new', address: '10.80.9.9/32', created_at: '2026-01-02T03:04:05Z',
    can_download: true });
  await page.evaluate(() => refreshServers());
  assert.deepEqual(statuses, [304, 200]);
  assert.deepEqual(await rows(), ['a-new', ...names(0, 49)]);
  assert.equal(await page.textContent('#server-editor .list-range'), '1–50 of 1001');
  assert.ok(await page.evaluate(() =>
    document.querySelector('#server-editor .card.client[data-client="c00000"]') === window.firstRow), 'row kept');
  assert.equal(await page.inputValue('#server-editor input[name=client_name]'), 'typed');
  await page.fill('#server-editor input[name=client_name]', 'a-new');
  assert.ok(await page.isDisabled('#server-editor .client-new button[type=submit]'), 'the new name is taken now');
});
