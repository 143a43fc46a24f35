// Time-outs and the lost-connection state against the real web server with
// a stand-in daemon that answers, refuses or holds each operation. The
// page's clock is Playwright's, so a minute of page time costs no waiting.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  requireTestNamespaces, WebServer, StandInDaemon, launchBrowser, closeBrowser, openPage, signIn, messageText, settled,
  waitFor, BASE_URL, sourceDir, inView, messageKind, screenshotPath,
} from './harness.mjs';

const en = JSON.parse(readFileSync(join(sourceDir, 'frontend/locales/en.json'), 'utf8'));
const PASSWORD = 'Sturdy-Router-2026';
const EMPTY_VIEW = { revision: 1, servers: {}, uplinks: {}, interfaces: [], tunnels: [], ports: [] };

// Actions whose answer the test holds until it releases them.
const held = new Map();
function hold(action) {
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  held.set(action, { released, release });
  return () => { held.delete(action); release(); };
}

const daemon = new StandInDaemon(async ({ mutation }) => {
  const action = mutation && mutation.action;
  if (held.has(action)) await held.get(action).released;
  if (action === 'status') return { status: 200, body: EMPTY_VIEW };
  if (action === 'refuse-with') return { status: 400, body: { error: mutation.server_id } };
  return { status: 200, body: { ok: true } };
});
let server;
let browser;
let page;

before(async () => {
  requireTestNamespaces();
  await daemon.start();
  server = new WebServer(daemon.path);
  await server.start();
  const initial = server.initialPassword();
  await launchBrowser();
  // The administrator's initial password is changed once, for every test.
  const first = await openPage();
  await first.page.goto(BASE_URL);
  await settled(first.page);
  await signIn(first.page, 'admin', initial);
  await first.page.waitForSelector('#dashboard:not([hidden])');
  await first.page.evaluate(({ current, next }) => api('/api/password', { current, next }), { current: initial, next: PASSWORD });
  await first.close();
});

after(async () => {
  for (const { release } of held.values()) release();
  await closeBrowser();
  await server.stop();
  await daemon.stop();
});

beforeEach(async () => {
  browser = await openPage();
  page = browser.page;
  await page.clock.install();
  await page.goto(BASE_URL);
  await settled(page);
  await signIn(page, 'admin', PASSWORD);
  await page.waitForSelector('#dashboard:not([hidden])');
  await settled(page);
  // From here page time moves only when a test moves it: seconds a busy
  // machine spends between two steps must not count against a limit.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
});

afterEach(async () => {
  const problems = browser.problems();
  await browser.close();
  assert.deepEqual(problems, []);
});

// Starts a request as a user action; its outcome lands in window.__outcome.
async function startUserRequest(path, body) {
  await page.evaluate(({ path: p, body: b }) => {
    window.__outcome = undefined;
    foreground(() => api(p, b)).then((reply) => { window.__outcome = reply === undefined ? 'failed' : reply; });
  }, { path, body });
}

const outcome = () => page.evaluate(() => window.__outcome);
const bannerShown = () => page.isVisible('#connection-banner');

// Five seconds of page time: one monitor tick, whose probe is let finish.
async function probeTick() {
  const probed = page.waitForEvent('requestfinished', { predicate: (r) => r.url().endsWith('/api/session'), timeout: 10000 })
    .catch(() => null);
  await page.clock.runFor(5000);
  await probed;
}

async function waitForRequest(action) {
  await waitFor(() => daemon.envelopes.some((e) => e.mutation.action === action), 10000, `the daemon to receive ${action}`);
}

test('daemon codes show their texts; a code without one shows the general text', async () => {
  const cases = [
    { code: 'ZUND_MODE_ONLY', text: en.ZUND_MODE_ONLY },
    { code: 'RUNTIME_OPERATION_FAILED', text: en.RUNTIME_OPERATION_FAILED },
    { code: 'A_CODE_NO_PAGE_KNOWS', text: en.ERROR },
  ];
  for (const c of cases) {
    await page.evaluate((code) => foreground(() => api('/api/runtime', { action: 'refuse-with', server_id: code })), c.code);
    assert.equal(await messageText(page), c.text, c.code);
  }
});

test('a slow change outlives the read time-out and the connection stays up while probes answer', async () => {
  const release = hold('server-create');
  try {
    await startUserRequest('/api/runtime', { action: 'server-create' });
    await waitForRequest('server-create');
    for (let i = 0; i < 9; i++) await probeTick(); // 45 s of page time
    assert.equal(await outcome(), undefined, 'still waiting for the daemon');
    assert.equal(await bannerShown(), false);
  } finally {
    release();
  }
  await waitFor(async () => (await outcome()) !== undefined, 10000, 'the change to finish');
  assert.deepEqual(await outcome(), { ok: true });
  assert.equal(await messageText(page), '');
  assert.equal(await bannerShown(), false);
});

test('requests give up after 65 s for changes and 30 s for reads', async () => {
  const cases = [
    { name: 'change', action: 'server-toggle', body: { action: 'server-toggle' }, limitTicks: 13 },
    { name: 'read', action: 'status', body: undefined, limitTicks: 6 },
    { name: 'daemon read by POST', action: 'route-status', body: { action: 'route-status' }, limitTicks: 6 },
  ];
  for (const c of cases) {
    daemon.envelopes.length = 0;
    const release = hold(c.action);
    try {
      await startUserRequest('/api/runtime', c.body);
      await waitForRequest(c.action);
      for (let i = 1; i < c.limitTicks; i++) await probeTick();
      assert.equal(await outcome(), undefined, `${c.name}: not aborted ${5 * (c.limitTicks - 1)} s in`);
      await probeTick();
      await waitFor(async () => (await outcome()) !== undefined, 10000, `${c.name} to be aborted`);
      assert.equal(await outcome(), 'failed');
      assert.equal(await messageText(page), en.NETWORK_ERROR, c.name);
    } finally {
      release();
    }
    await probeTick();
    assert.equal(await bannerShown(), false, `${c.name}: the next good probe clears the lost state`);
  }
});

test('probes that wait behind the user\'s own change do not mark the connection lost', async () => {
  const { revision } = (await page.evaluate(() => api('/api/network-profiles'))).catalog;
  const release = hold('reconcile');
  try {
    await startUserRequest('/api/network-profiles', {
      revision, action: 'group-create', group: { id: 'g-lan', name: 'LAN', entries: '192.168.10.0/24', uplink_id: '' },
    });
    await waitForRequest('reconcile');
    // The server holds its store while the daemon reconciles, so each probe
    // times out after its 5 s.
    for (let i = 0; i < 4; i++) await page.clock.runFor(5000), await page.waitForTimeout(100);
    assert.equal(await outcome(), undefined);
    assert.equal(await bannerShown(), false);
  } finally {
    release();
  }
  await waitFor(async () => (await outcome()) !== undefined, 10000, 'the group change to finish');
  assert.deepEqual(await outcome(), { ok: true });
  assert.equal(await bannerShown(), false);
});

// An outage after fresh input: the probe first reports the input, and that
// report gives up after its own 30 s, not after the long limit of a change.
// A paused server (SIGSTOP) lets every request hang; a stopped one refuses.
test('an outage shows the banner within the probe limits after input, for a paused and a stopped server', async () => {
  const cases = [
    { name: 'paused', down: () => process.kill(server.process.child.pid, 'SIGSTOP'),
      up: () => process.kill(server.process.child.pid, 'SIGCONT') },
    { name: 'stopped', down: () => server.stop(), up: () => server.start() },
  ];
  // Off the servers page, whose periodic read would also notice the outage.
  await page.click('#tab-users');
  await settled(page);
  const reports = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/session/activity')) reports.push(r); });
  for (const c of cases) {
    reports.length = 0;
    await page.keyboard.press('Shift');
    await c.down();
    try {
      await page.clock.runFor(5000);
      await waitFor(() => reports.length > 0, 10000, `${c.name}: the activity report`);
      await page.clock.runFor(30000);
      await page.waitForSelector('#connection-banner:not([hidden])', { timeout: 10000 });
      assert.equal(await page.textContent('#connection-banner'), en.CONNECTION_LOST, c.name);
      assert.ok(await page.$eval('#main', (m) => m.inert), `${c.name}: the page is inert`);
    } finally {
      await c.up();
    }
    await waitFor(async () => { await probeTick(); return !(await bannerShown()); }, 60000, `${c.name}: the banner to lift`);
    if (c.name === 'paused') {
      // The inert page dropped the focus: the keyboard gets its place back.
      assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-users', 'the focus after the outage');
    }
  }
  // The restarted server no longer knows the session.
  await page.waitForSelector('#login-form:not([hidden])');
  assert.equal(await messageText(page), en.SESSION_EXPIRED);
});

test('the busy indicator and the answer stay in view on a scrolled page; a success looks unlike a failure', async () => {
  await page.evaluate(() => {
    const filler = document.createElement('div');
    filler.style.height = '4000px';
    document.getElementById('page-servers').append(filler);
    window.scrollTo(0, document.body.scrollHeight);
  });
  assert.ok(await page.evaluate(() => window.scrollY > 3000), 'scrolled far down');
  const release = hold('server-toggle');
  try {
    await startUserRequest('/api/runtime', { action: 'server-toggle' });
    await waitForRequest('server-toggle');
    assert.ok(await page.isVisible('#busy'));
    assert.ok(await inView(page, '#busy'), 'the busy indicator is in view');
  } finally {
    release();
  }
  await waitFor(async () => (await outcome()) !== undefined, 10000, 'the change to finish');
  const looks = () => page.$eval('#message', (line) => getComputedStyle(line).backgroundColor);
  await page.evaluate(() => foreground(() => api('/api/runtime', { action: 'refuse-with', server_id: 'ZUND_MODE_ONLY' })));
  assert.equal(await messageText(page), en.ZUND_MODE_ONLY);
  assert.equal(await messageKind(page), 'error');
  assert.ok(await inView(page, '#message'), 'the failure is in view');
  const failure = await looks();
  await page.screenshot({ path: screenshotPath('message-failure-scrolled-en') });
  await page.evaluate(() => foreground(async () => { await api('/api/runtime', { action: 'server-toggle' }); notice('SERVER_CHECKED'); }));
  assert.equal(await messageText(page), en.SERVER_CHECKED);
  assert.equal(await messageKind(page), 'success');
  assert.ok(await inView(page, '#message'), 'the success is in view');
  assert.notEqual(await looks(), failure, 'a success is drawn unlike a failure');
  await page.screenshot({ path: screenshotPath('message-success-scrolled-en') });
});
