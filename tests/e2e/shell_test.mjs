// The page's shell, connection monitor and navigation in a real browser,
// against the real web server and the real daemon.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  requireTestNamespaces, startDaemon, WebServer, launchBrowser, closeBrowser, openPage, screenshotPath, signIn, messageText, settled,
  BASE_URL, DAEMON_SOCKET, sourceDir,
} from './harness.mjs';

const en = JSON.parse(readFileSync(join(sourceDir, 'frontend/locales/en.json'), 'utf8'));
const ru = JSON.parse(readFileSync(join(sourceDir, 'frontend/locales/ru.json'), 'utf8'));
const PASSWORD = 'Sturdy-Router-2026';

let daemon;
let server;
let initialPassword;
let browser;
let page;

before(async () => {
  requireTestNamespaces();
  daemon = await startDaemon();
  server = new WebServer(DAEMON_SOCKET);
  await server.start();
  initialPassword = server.initialPassword();
  await launchBrowser();
});

after(async () => {
  await closeBrowser();
  await server.stop();
  await daemon.stop();
});

beforeEach(async () => {
  browser = await openPage();
  page = browser.page;
});

afterEach(async () => {
  const problems = browser.problems();
  await browser.close();
  assert.deepEqual(problems, [], 'console errors or policy violations');
});

let passwordChanged = false;

// Each test may run alone: the first sign-in changes the initial password.
async function openSignedIn() {
  await page.goto(BASE_URL);
  await settled(page);
  if (!passwordChanged) {
    await signIn(page, 'admin', initialPassword);
    await page.waitForSelector('#dashboard:not([hidden])');
    await page.evaluate(({ current, next }) => api('/api/password', { current, next }), { current: initialPassword, next: PASSWORD });
    passwordChanged = true;
    await page.reload();
    await settled(page);
  }
  await signIn(page, 'admin', PASSWORD);
  await page.waitForSelector('#dashboard:not([hidden])');
  await settled(page);
}

test('the page loads under the policy, signed out, with the languages offered', async () => {
  await page.goto(BASE_URL);
  await settled(page);
  assert.equal(await page.title(), 'ЗУНД vpn-server');
  assert.ok(await page.isVisible('#login-form'));
  assert.ok(await page.isHidden('#dashboard'));
  assert.ok(await page.isEnabled('#language'));
  assert.deepEqual(await page.$$eval('#language option', (o) => o.map((x) => [x.value, x.textContent])),
    [['en', 'English'], ['ru', 'Русский']]);
  const version = await page.getAttribute('body', 'data-version');
  assert.match(version, /^[0-9a-f]{40}$|^unknown$/, 'the server put its revision into the page');
  assert.ok(await page.isDisabled('#login-submit'));
  await page.fill('#login-username', '  ');
  await page.fill('#login-password', 'x');
  assert.ok(await page.isDisabled('#login-submit'), 'a blank user name cannot sign in');
  await page.fill('#login-username', 'admin');
  assert.ok(await page.isEnabled('#login-submit'));
  const unexpected = browser.failedLoads().filter((m) => !(/status of 401/.test(m.text) && m.url.endsWith('/api/session')));
  assert.deepEqual(unexpected, [], 'only the signed-out session probe fails');
});

test('first sign-in forces the password change, then the new password signs in', async () => {
  await page.goto(BASE_URL);
  await settled(page);
  await signIn(page, 'admin', initialPassword);
  await page.waitForSelector('#dashboard:not([hidden])');
  await settled(page);
  assert.equal(await page.getAttribute('#tab-users', 'aria-selected'), 'true');
  assert.ok(await page.isVisible('#page-users'));
  for (const tab of ['servers', 'settings']) assert.ok(await page.isDisabled(`#tab-${tab}`), tab);
  assert.ok(await page.isHidden('#tab-updates'), 'no capabilities while the change is pending');
  assert.ok(await page.isVisible('#first-login'));
  assert.equal(await page.getAttribute('#password-panel', 'open'), '');
  assert.equal(await page.inputValue('#login-password'), '', 'the sign-in password is not kept');

  // The page's rules match the server's; each case keeps the button off.
  const cases = [
    { next: 'Short1', repeat: 'Short1', issues: ['PASSWORD_TOO_SHORT'] },
    { next: 'lowercase-only', repeat: 'lowercase-only', issues: ['PASSWORD_NEEDS_UPPER'] },
    { next: 'Ω'.repeat(513), repeat: 'Ω'.repeat(513), issues: ['PASSWORD_TOO_LONG'] },
    { next: PASSWORD, repeat: `${PASSWORD}x`, issues: [], mismatch: true },
  ];
  await page.fill('#password-current', initialPassword);
  for (const c of cases) {
    await page.fill('#password-next', c.next);
    await page.fill('#password-repeat', c.repeat);
    assert.ok(await page.isDisabled('#password-submit'), c.next.slice(0, 20));
    const issues = await page.$$eval('#password-next-issues li', (items) => items.map((i) => i.textContent));
    assert.deepEqual(issues, c.issues.map((code) => en[code]));
    assert.equal(await page.isVisible('#password-repeat-issue'), Boolean(c.mismatch));
  }
  // Eight characters whose only capital is Cyrillic pass, as on the server.
  await page.fill('#password-next', 'пароль-Ж');
  await page.fill('#password-repeat', 'пароль-Ж');
  assert.ok(await page.isEnabled('#password-submit'));

  // The change ends the session. The monitor's probe may meet that end
  // before the change's own answer arrives (a busy machine's order): the
  // answer is held here until the probe has had its 401.
  let probed;
  const probeMetTheEnd = new Promise((resolve) => { probed = resolve; });
  await page.route('**/api/password', async (route) => {
    const answer = await route.fetch();
    await page.evaluate(() => probeConnection());
    await probeMetTheEnd;
    await route.fulfill({ response: answer });
  });
  page.on('response', (response) => {
    if (/\/api\/session(\/activity)?$/.test(response.url()) && response.status() === 401) probed();
  });
  await page.fill('#password-next', PASSWORD);
  await page.fill('#password-repeat', PASSWORD);
  await page.click('#password-submit');
  await page.waitForSelector('#login-form:not([hidden])');
  passwordChanged = true;
  await page.unroute('**/api/password');
  await settled(page);
  assert.equal(await messageText(page), en.CHANGED);
  assert.equal(await page.evaluate(() => shell.reasonKey), '', 'a session the change ended did not expire');
  for (const id of ['#password-current', '#password-next', '#password-repeat']) {
    assert.equal(await page.inputValue(id), '', id);
  }

  await signIn(page, 'admin', PASSWORD);
  await page.waitForSelector('#dashboard:not([hidden])');
  await settled(page);
  assert.ok(await page.isHidden('#first-login'));
  assert.equal(await page.getAttribute('#tab-servers', 'aria-selected'), 'true');
  assert.ok(await page.isVisible('#tab-updates'), 'the administrator sees updates');
  assert.equal(await page.textContent('#session-user'), 'admin');
});

test('the language follows the choice, also after a reload; screenshots of both', async () => {
  await openSignedIn();
  await page.screenshot({ path: screenshotPath('signed-in-en'), fullPage: true });
  await page.selectOption('#language', 'ru');
  await settled(page);
  assert.equal(await page.getAttribute('html', 'lang'), 'ru');
  assert.equal(await page.textContent('#tab-servers'), ru.nav_servers);
  assert.equal(await page.getAttribute('#tabs', 'aria-label'), ru.main_navigation);
  await page.reload();
  await settled(page);
  assert.equal(await page.textContent('#sign-out'), ru.sign_out);
  assert.equal(await page.inputValue('#language'), 'ru');
  await page.screenshot({ path: screenshotPath('signed-in-ru'), fullPage: true });
  await page.click('#tab-users');
  await settled(page);
  await page.click('#password-panel summary');
  await page.screenshot({ path: screenshotPath('users-ru'), fullPage: true });
});

test('a stored Russian choice whose file fails to load falls back to English and stores it', async () => {
  await page.addInitScript(() => localStorage.setItem('zund-vpn-language', 'ru'));
  await page.route('**/locales/ru.json*', (route) => route.abort());
  await page.goto(BASE_URL);
  await settled(page);
  assert.equal(await page.inputValue('#language'), 'en');
  assert.equal(await page.textContent('#login-submit'), en.sign_in);
  assert.equal(await page.evaluate(() => localStorage.getItem('zund-vpn-language')), 'en');
  assert.equal(await messageText(page), '', 'no message for the fallback');
});

test('server codes show their texts with the line; codes without a text show the general one', async () => {
  await openSignedIn();
  const { revision } = (await page.evaluate(() => api('/api/network-profiles'))).catalog;
  const cases = [
    { name: 'line code', path: '/api/network-profiles',
      body: { revision, action: 'group-create', group: { id: 'g-1', name: 'LAN', entries: '10.1.0.0/24\n10.300.0.0/24', uplink_id: '' } },
      text: en.NETWORK_LINE.replace('{line}', '2') },
    { name: 'POST to a page path', path: '/', body: {}, text: en.ERROR },
    { name: 'unknown API path', path: '/api/no-such-route', text: en.ERROR },
  ];
  for (const language of ['en', 'ru']) {
    if (language === 'ru') {
      await page.selectOption('#language', 'ru');
      await settled(page);
    }
    for (const c of cases) {
      await page.evaluate(({ path, body }) => foreground(() => api(path, body)), c);
      const expected = language === 'en' ? c.text : c.text === en.ERROR ? ru.ERROR : ru.NETWORK_LINE.replace('{line}', '2');
      assert.equal(await messageText(page), expected, `${language}: ${c.name}`);
    }
  }
});

test('the busy lock disables every control and restores exactly the states it found', async () => {
  await openSignedIn();
  const result = await page.evaluate(() => {
    const box = document.createElement('div');
    box.id = 'lock-fixture';
    const made = {};
    const add = (id, tag, disabled, parent = box) => {
      const element = document.createElement(tag);
      element.id = id;
      if (tag === 'input') element.type = 'text';
      element.toggleAttribute('disabled', disabled);
      parent.append(element);
      made[id] = element;
      return element;
    };
    add('on-input', 'input', false);
    add('off-input', 'input', true);
    add('on-button', 'button', false);
    add('off-button', 'button', true);
    add('on-select', 'select', false);
    add('on-textarea', 'textarea', false);
    const details = document.createElement('details');
    box.append(details);
    add('on-summary', 'summary', false, details);
    add('wish-off', 'button', false);
    add('wish-on', 'button', true);
    document.getElementById('page-servers').append(box);
    const states = () => Object.fromEntries(Object.entries(made).map(([id, e]) => [id, e.hasAttribute('disabled')]));
    const busyShown = () => !document.getElementById('busy').hidden;
    lock(true);
    lock(true);
    const locked = states();
    const busyWhileLocked = busyShown();
    setDisabled(made['wish-off'], true);
    setDisabled(made['wish-on'], false);
    const created = add('created-while-locked', 'button', false);
    setDisabled(created, false);
    lock(false);
    const afterInner = states();
    lock(false);
    const restored = states();
    const busyAfter = busyShown();
    box.remove();
    return { locked, busyWhileLocked, afterInner, restored, busyAfter };
  });
  assert.ok(Object.values(result.locked).every(Boolean), JSON.stringify(result.locked));
  assert.ok(result.busyWhileLocked);
  assert.ok(Object.values(result.afterInner).every(Boolean), 'an inner unlock keeps everything disabled');
  assert.deepEqual(result.restored, {
    'on-input': false, 'off-input': true, 'on-button': false, 'off-button': true, 'on-select': false,
    'on-textarea': false, 'on-summary': false, 'wish-off': true, 'wish-on': false, 'created-while-locked': false,
  });
  assert.equal(result.busyAfter, false);
  assert.ok(await page.isEnabled('#sign-out'), 'the page\'s own controls come back');
});

test('tabs follow the keyboard, wrap around, and the page is remembered per user', async () => {
  await openSignedIn();
  const selected = () => page.$eval('[role="tab"][aria-selected="true"]', (t) => t.dataset.page);
  const focused = () => page.evaluate(() => document.activeElement.dataset.page);
  await page.focus('#tab-servers');
  const steps = [
    ['ArrowRight', 'settings'], ['End', 'users'], ['ArrowRight', 'servers'], ['ArrowLeft', 'users'],
    ['Home', 'servers'], ['ArrowLeft', 'users'], ['ArrowLeft', 'updates'], ['ArrowLeft', 'settings'],
  ];
  for (const [key, page_] of steps) {
    await page.keyboard.press(key);
    await settled(page);
    assert.equal(await selected(), page_, key);
    assert.equal(await focused(), page_, `${key} moves the focus`);
    assert.ok(await page.isVisible(`#page-${page_}`));
    assert.equal(await page.$$eval('[role="tabpanel"]:not([hidden])', (p) => p.length), 1);
  }
  assert.deepEqual(await page.$$eval('[role="tab"]', (tabs) => tabs.map((t) => t.tabIndex)), [-1, 0, -1, -1],
    'only the selected tab is in the tab order');
  await page.reload();
  await settled(page);
  assert.equal(await selected(), 'settings', 'the stored page opens again');
  assert.equal(await page.evaluate(() => localStorage.getItem('zund-vpn-page:admin')), 'settings');
});

test('a user name with markup is shown as text and creates no element', async () => {
  const hostile = '<img src=x onerror="window.__owned=1">';
  await page.route('**/api/session', async (route) => {
    const response = await route.fetch();
    const body = await response.json();
    if (body.username) body.username = hostile;
    await route.fulfill({ response, json: body });
  });
  await openSignedIn();
  assert.equal(await page.textContent('#session-user'), hostile);
  assert.equal(await page.$$eval('#main img', (images) => images.length), 1, 'only the logo');
  assert.equal(await page.evaluate(() => window.__owned), undefined);
});

test('only fresh input is reported as activity; passive polling never is', async () => {
  await page.clock.install();
  await openSignedIn();
  const reports = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/session/activity')) reports.push(JSON.parse(r.postData())); });
  await page.keyboard.press('Shift');
  await page.clock.runFor(5500);
  await waitForValue(() => reports.length, 1);
  assert.ok(reports[0].idle_ms >= 0 && reports[0].idle_ms <= 6000, JSON.stringify(reports[0]));
  await page.clock.runFor(10000);
  assert.equal(reports.length, 1, 'reported input is not reported again');
  await page.keyboard.press('Shift');
  await page.clock.fastForward(61000);
  await page.clock.runFor(5000);
  await page.waitForTimeout(300);
  assert.equal(reports.length, 1, 'input older than a minute is dropped');
});

test('a stopped server shows the banner and makes the page inert; its return lifts them', async () => {
  await openSignedIn();
  await server.stop();
  try {
    await page.waitForSelector('#connection-banner:not([hidden])', { timeout: 8000 });
    assert.equal(await page.textContent('#connection-banner'), en.CONNECTION_LOST);
    assert.ok(await page.$eval('#main', (m) => m.inert));
    assert.ok(await page.$eval('#export-dialog', (d) => d.inert));
  } finally {
    await server.start();
  }
  await page.waitForSelector('#connection-banner[hidden]', { state: 'attached', timeout: 8000 });
  assert.equal(await page.$eval('#main', (m) => m.inert), false);
  // The restarted server no longer knows the session.
  await page.waitForSelector('#login-form:not([hidden])');
  assert.equal(await messageText(page), en.SESSION_EXPIRED);
});

test('a session deadline that passes during an outage signs the page out before the network returns', async () => {
  await page.clock.install();
  await openSignedIn();
  await server.stop();
  try {
    await page.clock.runFor(5000);
    await page.waitForSelector('#connection-banner:not([hidden])', { timeout: 8000 });
    assert.ok(await page.isVisible('#dashboard'), 'the session is still shown while time is left');
    await page.clock.fastForward(3600 * 1000);
    await page.clock.runFor(5000);
    await page.waitForSelector('#login-form:not([hidden])', { timeout: 8000 });
    assert.equal(await messageText(page), en.SESSION_EXPIRED);
    assert.ok(await page.isHidden('#dashboard'));
  } finally {
    await server.start();
  }
});

async function waitForValue(read, expected) {
  const deadline = Date.now() + 8000;
  while (read() !== expected && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.equal(read(), expected);
}
