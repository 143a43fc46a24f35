// Where the administrator is kept: a route change awaiting confirmation
// shows its countdown and Confirm on every page, after a reload and a new
// sign-in too, and closes them once the window has passed; an ended session
// says so until the next sign-in, which brings back the page, the sub-pane
// and the open editors with what was typed. The page's clock is
// Playwright's, so the page's own timers are moved on, never waited for.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startGateway, stopGateway, launchBrowser, closeBrowser, openPage, signInAdmin, signIn, adminPassword, openTab,
  settled, messageText, pageText, screenshot, seedServers,
} from '../harness.mjs';

let handle;
let page;
before(async () => {
  await startGateway();
  await launchBrowser();
  handle = await openPage();
  page = handle.page;
  await page.clock.install();
  await signInAdmin(page);
  await seedServers(page, ['wg1']);
});
after(async () => {
  await closeBrowser();
  await stopGateway();
  assert.deepEqual(handle.errors(), [], 'no script error on the page');
});

const text = (key, params) => pageText(page, key, params);
const pendingShown = () => page.isVisible('#route-pending');

// The server forgets the session; the page learns it at its next request.
async function endSession() {
  await page.context().clearCookies();
}

async function signInAgain() {
  await page.waitForSelector('#login-form:not([hidden])');
  await settled(page);
  await signIn(page, 'admin', adminPassword);
  await page.waitForSelector('#dashboard:not([hidden])');
  await settled(page);
}

test('a pending route change shows on every page, after a reload and a new sign-in', async () => {
  await openTab(page, 'settings');
  await page.click('#settings-routes-toggle');
  await page.click('#route-new');
  await page.fill('#route-name', 'lab');
  await page.fill('#route-destination', '10.40.0.0/16');
  await page.selectOption('#route-interface', 'lan0');
  await page.click('#route-save');
  await settled(page);
  assert.ok(await pendingShown());

  for (const name of ['servers', 'users', 'updates']) {
    await openTab(page, name);
    assert.ok(await pendingShown(), `the countdown shows on ${name}`);
    assert.ok(await page.isEnabled('#route-confirm'), `Confirm is offered on ${name}`);
  }
  await openTab(page, 'servers');
  await page.reload();
  await page.waitForSelector('#dashboard:not([hidden])');
  await settled(page);
  assert.ok(await page.isVisible('#page-servers'), 'the stored page opens');
  assert.ok(await pendingShown(), 'after a reload');
  await screenshot(page, 'resume-pending-servers-en');

  await page.click('#sign-out');
  await settled(page);
  await signInAgain();
  assert.ok(await pendingShown(), 'after a new sign-in');
  assert.match(await page.textContent('#route-pending-text'), /\d+/);

  // Past the window, on the page's clock (the daemon's is still running):
  // Confirm is closed and the page says the window has passed.
  await page.clock.fastForward(61000);
  await page.waitForFunction((passed) => document.getElementById('route-pending-text').textContent === passed,
    await text('route_rolling_back'));
  assert.ok(await page.isDisabled('#route-confirm'), 'no Confirm after the window');
  assert.ok(await page.isDisabled('#route-rollback'));
  await screenshot(page, 'resume-pending-passed-en');
  await page.selectOption('#language', 'ru');
  await settled(page);
  assert.equal(await page.textContent('#route-pending-text'), await text('route_rolling_back'));
  await screenshot(page, 'resume-pending-passed-ru');
  await page.selectOption('#language', 'en');
  await settled(page);
  await page.evaluate(async () => {
    const view = await api('/api/runtime', { action: 'route-status' });
    if (view.pending_until > 0) await api('/api/runtime', { action: 'route-rollback', revision: view.revision });
  });
});

test('an ended session says so until the next sign-in, which brings back the page and the typed values', async () => {
  await page.reload();
  await page.waitForSelector('#dashboard:not([hidden])');
  await settled(page);
  // The routes sub-pane with a new route typed in, and a new server typed in.
  await openTab(page, 'servers');
  await page.click('#server-create');
  await page.fill('#server-editor input[name=name]', 'wg9');
  await page.fill('#server-editor input[name=published_endpoint]', 'vpn.example.net:51899');
  await openTab(page, 'settings');
  await page.click('#settings-routes-toggle');
  await page.waitForSelector('#routes-section:not([hidden])');
  await page.click('#route-new');
  await page.fill('#route-name', 'office');
  await page.fill('#route-destination', '10.50.0.0/16');
  await page.selectOption('#route-mode', 'gateway');
  await page.fill('#route-gateway', '192.168.10.2');

  await endSession();
  // The save meets the dead session.
  await page.click('#route-save');
  await page.waitForSelector('#login-form:not([hidden])');
  await settled(page);
  const ended = await text('SESSION_EXPIRED');
  assert.equal(await messageText(page), ended);
  await page.clock.runFor(11000);
  assert.equal(await messageText(page), ended, 'the reason outlives the message time-out');
  await page.selectOption('#language', 'ru');
  await settled(page);
  assert.equal(await messageText(page), await text('SESSION_EXPIRED'), 'and a change of language');
  await screenshot(page, 'resume-session-ended-ru');
  await page.selectOption('#language', 'en');
  await settled(page);
  await page.reload();
  await page.waitForSelector('#login-form:not([hidden])');
  await settled(page);
  assert.equal(await messageText(page), ended, 'and a reload');
  await screenshot(page, 'resume-session-ended-en');

  await signInAgain();
  assert.equal(await messageText(page), '', 'signed in again, the reason is gone');
  assert.ok(await page.isVisible('#page-settings'), 'back on the settings page');
  assert.ok(await page.isVisible('#routes-section'), 'on the routes sub-pane');
  assert.ok(await page.isVisible('#route-editor'));
  assert.equal(await page.inputValue('#route-name'), 'office');
  assert.equal(await page.inputValue('#route-destination'), '10.50.0.0/16');
  assert.equal(await page.inputValue('#route-mode'), 'gateway');
  assert.equal(await page.inputValue('#route-gateway'), '192.168.10.2');
  await screenshot(page, 'resume-routes-back-en');
  await openTab(page, 'servers');
  assert.equal(await page.inputValue('#server-editor input[name=name]'), 'wg9');
  assert.equal(await page.inputValue('#server-editor input[name=published_endpoint]'), 'vpn.example.net:51899');
  await page.locator('#server-editor .server-form button', { hasText: 'Cancel' }).click();
  await openTab(page, 'settings');
  await page.click('#route-cancel');
});

test('a password typed before the session ended is never kept', async () => {
  await openTab(page, 'users');
  await page.click('#account-new');
  await page.fill('#account-username', 'helpdesk');
  await page.fill('#account-password', 'Secret-Kept-Nowhere-1');
  await page.fill('#account-repeat', 'Secret-Kept-Nowhere-1');
  await endSession();
  await page.click('#account-save');
  await page.waitForSelector('#login-form:not([hidden])');
  const kept = await page.evaluate(() => JSON.stringify(sessionStorage));
  assert.doesNotMatch(kept, /Secret-Kept-Nowhere/);
  assert.match(kept, /helpdesk/, 'the rest of the form is kept');
  await signInAgain();
  assert.ok(await page.isVisible('#account-editor'));
  assert.equal(await page.inputValue('#account-username'), 'helpdesk');
  assert.equal(await page.inputValue('#account-password'), '');
  await page.click('#account-cancel');
});

test('another user signing in gets none of the kept work', async () => {
  await page.evaluate(async () => {
    const list = await api('/api/accounts');
    await api('/api/accounts', { action: 'create', revision: list.revision, username: 'viewer', password: 'Viewer-Pass-2026',
      disabled: false, access: { capabilities: ['admin.full'], scope: { mode: 'all', server_ids: [] } } });
  });
  await openTab(page, 'servers');
  await page.click('#server-create');
  await page.fill('#server-editor input[name=name]', 'wg8');
  await endSession();
  // The monitor's next probe finds the session gone.
  await page.clock.runFor(5000);
  await page.waitForSelector('#login-form:not([hidden])');
  await settled(page);
  await signIn(page, 'viewer', 'Viewer-Pass-2026');
  await page.waitForSelector('#dashboard:not([hidden])');
  await settled(page);
  assert.ok(await page.isHidden('#server-editor'), 'no editor of the other user');
  assert.equal(await page.evaluate(() => sessionStorage.length), 0);
});
