// Every screen and dialog checked by axe-core in both languages (no critical
// or serious finding), the road by keyboard with the focus always on a
// control, buttons named with the row they act on, fields whose borders
// stand out, and the tabs on a phone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  signedInAdminPage, openPage, openTab, settled, seedServers, sourceDir, signIn, BASE_URL, screenshot, adminPassword,
} from '../harness.mjs';

let page;
signedInAdminPage(async (signedIn) => {
  page = signedIn;
  await seedServers(page, ['wg0']);
  await page.evaluate(async () => {
    const view = await api('/api/runtime');
    await api('/api/runtime', { action: 'client-create', revision: view.revision, server_id: 'wg0', client_id: 'laptop',
      client: { groups_mode: 'inherit', group_ids: [] } });
    await loadSession();
  });
  await settled(page);
});

const axeSource = readFileSync(join(sourceDir, 'tests/e2e/node_modules/axe-core/axe.min.js'), 'utf8');

// The critical and serious findings of axe-core on what the page shows now.
async function violations(target) {
  if (!(await target.evaluate(() => typeof axe === 'object'))) await target.evaluate(axeSource);
  const found = await target.evaluate(async () => (await axe.run(document)).violations
    .filter((v) => v.impact === 'critical' || v.impact === 'serious')
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
  return found;
}

// The same screen in both languages; what it finds, named by the screen.
async function check(name, findings, target = page) {
  for (const language of ['en', 'ru']) {
    await target.selectOption('#language', language);
    await settled(target);
    for (const finding of await violations(target)) findings.push(`${name} (${language}): ${finding}`);
  }
  await target.selectOption('#language', 'en');
  await settled(target);
}

// A row's button found by its text, as the page showed it before rows named them.
const rowControl = (kind, name, text) => page.locator(`.card.${kind}[data-${kind}="${name}"] button`, { hasText: text });

const focused = (target = page) => target.evaluate(() => {
  const element = document.activeElement;
  if (!element || element === document.body) return 'body';
  return element.id || element.getAttribute('aria-label') || element.name || element.textContent.trim();
});

test('no critical or serious finding on any screen or dialog, in either language', async () => {
  const findings = [];
  const signedOut = await openPage();
  await signedOut.page.goto(BASE_URL);
  await settled(signedOut.page);
  await check('sign-in', findings, signedOut.page);
  await signedOut.close();

  await openTab(page, 'servers');
  await check('servers', findings);
  await page.click('#server-create');
  await check('new server', findings);
  await page.locator('#server-editor button', { hasText: 'Cancel' }).click();
  await rowControl('server', 'wg0', 'Edit').click();
  await check('edit server', findings);
  await page.locator('#server-editor button', { hasText: 'Cancel' }).click();
  await rowControl('server', 'wg0', 'Clients').click();
  await check('clients', findings);
  await rowControl('client', 'laptop', 'Show profile').click();
  await settled(page);
  await check('profile dialog', findings);
  await page.keyboard.press('Escape');
  await rowControl('client', 'laptop', 'Edit').click();
  await check('client policy', findings);
  await page.locator('#server-editor button', { hasText: 'Cancel' }).click();
  await page.locator('#server-editor button', { hasText: 'Close' }).click();

  await openTab(page, 'settings');
  await check('network groups', findings);
  await page.locator('#policy-list .card.group button', { hasText: 'Edit' }).click();
  await check('group editor', findings);
  await page.click('#policy-cancel');
  await page.click('#settings-routes-toggle');
  await settled(page);
  await check('routes', findings);
  await page.click('#route-new');
  await page.fill('#route-destination', '10.1.0.0/33');
  await page.fill('#route-metric', 'x');
  await check('route editor with errors', findings);
  await page.click('#route-cancel');

  await openTab(page, 'updates');
  await check('updates', findings);
  await openTab(page, 'users');
  await page.click('#account-new');
  await check('account editor', findings);
  await page.click('#account-cancel');
  await page.click('#password-panel summary');
  await check('password change', findings);
  await page.click('#password-panel summary');
  assert.deepEqual(findings, []);
});

test('the page has one main landmark and field borders stand out from their background', async () => {
  await openTab(page, 'servers');
  assert.equal(await page.locator('main').count(), 1);
  await page.click('#server-create');
  const ratios = await page.$$eval('#server-editor input:not([type=checkbox]), #server-editor select', (fields) => {
    const luminance = (color) => {
      const [r, g, b] = color.match(/[\d.]+/g).slice(0, 3).map((v) => {
        const c = Number(v) / 255;
        return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const background = (element) => {
      for (let at = element.parentElement; at; at = at.parentElement) {
        const color = getComputedStyle(at).backgroundColor;
        if (!/rgba\(.*, 0\)$/.test(color) && color !== 'transparent') return color;
      }
      return 'rgb(255, 255, 255)';
    };
    return fields.map((field) => {
      const [a, b] = [luminance(getComputedStyle(field).borderTopColor), luminance(background(field))];
      return { name: field.name, ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) };
    });
  });
  assert.ok(ratios.length > 5);
  for (const { name, ratio } of ratios) assert.ok(ratio >= 3, `${name}: ${ratio.toFixed(2)}:1`);
  await page.locator('#server-editor button', { hasText: 'Cancel' }).click();
});

test('by keyboard: the focus is always on a control, the profile dialog opens on one and gives it back', async () => {
  await openTab(page, 'servers');
  await page.getByRole('button', { name: 'Clients wg0' }).click();
  await settled(page);
  const show = page.getByRole('button', { name: 'Show profile laptop' });
  await show.focus();
  await page.keyboard.press('Enter');
  await page.waitForSelector('#export-dialog[open]');
  await settled(page);
  const inDialog = await page.evaluate(() => {
    const element = document.activeElement;
    return { inside: document.getElementById('export-dialog').contains(element), tag: element.tagName };
  });
  assert.deepEqual(inDialog, { inside: true, tag: 'BUTTON' }, 'the dialog opens on one of its buttons');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#export-dialog'), false);
  assert.equal(await focused(), 'Show profile laptop', 'Escape gives the focus back to its opener');

  // A new client by keyboard: the form is ready for the next one.
  await page.focus('#server-editor input[name=client_name]');
  await page.keyboard.type('phone');
  await page.keyboard.press('Enter');
  await settled(page);
  assert.equal(await page.locator('#server-editor .card.client[data-client=phone]').count(), 1);
  assert.equal(await focused(), 'client_name');
  await page.getByRole('button', { name: 'Close' }).click();
  assert.notEqual(await focused(), 'body', 'closing the clients view');

  // A new server: the focus goes to its card.
  await page.click('#server-create');
  await page.fill('#server-editor input[name=name]', 'wg1');
  await page.fill('#server-editor input[name=published_endpoint]', '198.51.100.1:51900');
  await page.fill('#server-editor input[name=listen_port]', '51900');
  await page.locator('#server-editor .groups input').first().check();
  await page.locator('#server-editor input[name=name]').press('Enter');
  await settled(page);
  assert.equal(await page.locator('#server-list .card.server[data-server=wg1]').count(), 1);
  assert.equal(await focused(), 'Clients wg1');

  // A new group and a new account.
  await openTab(page, 'settings');
  await page.click('#settings-groups-toggle');
  await page.click('#policy-new');
  await page.fill('#policy-name', 'Office');
  await page.fill('#policy-entries', '192.168.40.0/24');
  await page.click('#policy-save');
  await settled(page);
  assert.notEqual(await focused(), 'body', 'after a new group');
  await openTab(page, 'users');
  await page.click('#account-new');
  await page.fill('#account-username', 'viewer');
  await page.fill('#account-password', 'Viewer-Pass-2026');
  await page.fill('#account-repeat', 'Viewer-Pass-2026');
  await page.locator('#account-editor button[type=submit]').click();
  await settled(page);
  assert.notEqual(await focused(), 'body', 'after a new account');
  assert.equal(await page.getByRole('button', { name: 'Edit viewer' }).count(), 1, 'buttons named with their row');

  // Sign-in and a password change, in a page of their own.
  const other = await openPage();
  await other.page.goto(BASE_URL);
  await settled(other.page);
  await signIn(other.page, 'viewer', 'Viewer-Pass-2026');
  await settled(other.page);
  assert.notEqual(await focused(other.page), 'body', 'after sign-in');
  if (await other.page.isVisible('#password-current')) {
    await other.page.fill('#password-current', 'Viewer-Pass-2026');
    await other.page.fill('#password-next', 'Viewer-Pass-2027');
    await other.page.fill('#password-repeat', 'Viewer-Pass-2027');
    await other.page.click('#password-submit');
    await settled(other.page);
    assert.equal(await focused(other.page), 'login-username', 'after a password change');
  }
  await other.close();
});

test('on a phone every tab fits the screen, in Russian too', async () => {
  const phone = await openPage({ viewport: { width: 390, height: 844 } });
  await phone.page.goto(BASE_URL);
  await settled(phone.page);
  await signIn(phone.page, 'admin', adminPassword);
  await settled(phone.page);
  await phone.page.selectOption('#language', 'ru');
  await settled(phone.page);
  const overflow = await phone.page.$$eval('#tabs [role=tab]:not([hidden])', (tabs) => tabs
    .filter((tab) => tab.getBoundingClientRect().right > document.getElementById('tabs').getBoundingClientRect().right + 0.5
      || tab.getBoundingClientRect().right > window.innerWidth)
    .map((tab) => tab.textContent));
  await screenshot(phone.page, 'phone-tabs-ru');
  assert.deepEqual(overflow, []);
  assert.ok(await phone.page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
  // Too wide for a phone, the table of current routes scrolls: by keyboard too.
  await phone.page.click('#tab-settings');
  await phone.page.click('#settings-routes-toggle');
  await settled(phone.page);
  assert.deepEqual(await violations(phone.page), []);
  await phone.close();
});
