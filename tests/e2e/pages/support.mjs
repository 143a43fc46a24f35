// Shared pieces of the page tests: the browser, signing in, waiting for the
// page to settle, screenshots, and commands in the test's namespaces.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export const url = process.env.ZUND_URL;
export const work = process.env.ZUND_WORK;
const shots = process.env.ZUND_SHOTS;
export const adminPassword = 'Gateway-Admin-2026';

export async function launch() {
  return chromium.launch({
    executablePath: process.env.ZUND_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-dev-shm-usage'],
  });
}

export async function newPage(browser, options = {}) {
  const context = await browser.newContext({
    ignoreHTTPSErrors: true,
    acceptDownloads: true,
    viewport: { width: 1000, height: 900 },
    ...options,
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: url });
  const page = await context.newPage();
  // A change may take the daemon its full time on a busy machine.
  page.setDefaultTimeout(90000);
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error.message));
  page.on('dialog', (dialog) => dialog.accept());
  return page;
}

// Resolves when no foreground action runs.
export async function settled(page) {
  await page.waitForFunction(() => document.getElementById('busy').hidden && !isBusy());
}

export async function signIn(page, username, password) {
  await page.goto(url + '/');
  await page.waitForSelector('#login-form:not([hidden])');
  await settled(page);
  await page.fill('#login-username', username);
  await page.fill('#login-password', password);
  await page.click('#login-submit');
  await settled(page);
  if (await page.isHidden('#dashboard')) throw new Error('sign-in failed: ' + (await messageText(page)));
}

// The first sign-in of the administrator changes its initial password.
export async function signInAdmin(page) {
  try {
    await signIn(page, 'admin', adminPassword);
    return;
  } catch {
    // still on its initial password
  }
  await signIn(page, 'admin', process.env.ZUND_INITIAL_PASSWORD);
  await page.fill('#password-current', process.env.ZUND_INITIAL_PASSWORD);
  await page.fill('#password-next', adminPassword);
  await page.fill('#password-repeat', adminPassword);
  await page.click('#password-submit');
  await page.waitForSelector('#login-form:not([hidden])');
  await signIn(page, 'admin', adminPassword);
}

export async function openTab(page, name) {
  await page.click('#tab-' + name);
  await settled(page);
}

export async function messageText(page) {
  return (await page.textContent('#message')).trim();
}

export async function screenshot(page, name) {
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, name + '.png'), fullPage: true });
}

// Each page in both languages, for looking at.
export async function screenshotPages(page, prefix, pages) {
  for (const language of ['en', 'ru']) {
    await page.selectOption('#language', language);
    await settled(page);
    for (const name of pages) {
      await openTab(page, name);
      await screenshot(page, `${prefix}-${name}-${language}`);
    }
  }
  await page.selectOption('#language', 'en');
  await settled(page);
}

export function inNamespace(namespace, command, args, options = {}) {
  return execFileSync('ip', ['netns', 'exec', namespace, command, ...args], { encoding: 'utf8', ...options });
}

export function run(command, args, options = {}) {
  return execFileSync(command, args, { encoding: 'utf8', ...options });
}

// Set-up through the page's own API calls: a group and servers that use it.
export async function seedServers(page, names) {
  await page.evaluate(async (servers) => {
    await api('/api/network-profiles', { revision: 0, action: 'group-create',
      group: { id: 'g-lab', name: 'Lab', entries: '192.168.10.0/24', uplink_id: '' } });
    for (const [index, name] of servers.entries()) {
      const view = await api('/api/runtime');
      const second = 80 + index;
      await api('/api/runtime', { action: 'server-create', revision: view.revision, server_id: '', server: serverRecord({
        name, listen_address: '0.0.0.0', listen_port: String(51830 + index), published_endpoint: '198.51.100.1:' + (51830 + index),
        server_address: `10.${second}.0.1/24`, client_network: `10.${second}.0.0/24`, dns: '1.1.1.1', autostart: false,
        group_ids: ['g-lab'] }) });
    }
    await loadSession();
  }, names);
  await settled(page);
}

// A unit of the systemd stand-in that runs the given shell script on start.
export function standInUnit(unit, script) {
  const dir = join(process.env.ZUND_FAKE_SYSTEMD_DIR, 'exec');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, unit), '#!/bin/sh\nset -e\numask 077\n' + script, { mode: 0o755 });
}
