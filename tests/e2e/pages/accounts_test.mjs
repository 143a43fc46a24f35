// Accounts: the editor's presets and locked dependencies, and an account of
// the "clients" preset scoped to one server, signed in in a second context.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  signedInAdminPage, openPage, signInFromStart, openTab, settled, messageText, seedServers, screenshotPages,
} from '../harness.mjs';

let page;
signedInAdminPage(async (signedIn) => {
  page = signedIn;
  await seedServers(page, ['wg1', 'wg2']);
  await openTab(page, 'users');
});

const boxes = () => page.$$eval('#account-capabilities input', (list) =>
  Object.fromEntries(list.map((box) => [box.value, (box.checked ? 'on' : 'off') + (box.disabled ? ' locked' : '')])));

test('dependencies are checked and locked, full administration clears them', async () => {
  await page.click('#account-new');
  assert.equal(await page.inputValue('#account-preset'), 'read');
  assert.equal(await page.inputValue('#account-scope'), 'all');
  await page.click('#account-capabilities input[value="clients.manage"]');
  const locked = await boxes();
  for (const needed of ['clients.export', 'clients.read', 'servers.read', 'policies.read']) {
    assert.equal(locked[needed], 'on locked', needed);
  }
  assert.equal(await page.inputValue('#account-preset'), 'custom');
  await page.click('#account-capabilities input[value="admin.full"]');
  const cleared = await boxes();
  assert.equal(cleared['admin.full'], 'on');
  for (const [capability, state] of Object.entries(cleared)) {
    if (capability !== 'admin.full') assert.equal(state, 'off', capability);
  }
  await page.click('#account-cancel');
});

test('a "clients" account scoped to one server sees only that server', async () => {
  await page.click('#account-new');
  const passwordLabel = () => page.textContent('#account-password-label');
  assert.equal(await passwordLabel(), await page.evaluate(() => t('password')), 'a new account has no password to keep');
  assert.equal(await page.textContent('#account-save-reason'), await page.evaluate(() => t('save_fix_fields')),
    'why saving is off before anything is typed');
  await page.fill('#account-username', 'helpdesk');
  await page.fill('#account-password', 'Helpdesk-2026');
  await page.fill('#account-repeat', 'Helpdesk-2027');
  assert.equal(await page.textContent('#account-repeat-issue'), await page.evaluate(() => t('MISMATCH')));
  assert.ok(await page.isDisabled('#account-save'));
  await page.fill('#account-repeat', 'Helpdesk-2026');
  await page.selectOption('#account-preset', 'clients');
  await page.selectOption('#account-scope', 'selected');
  assert.ok(await page.isVisible('#account-scope-empty'), 'an empty selection is pointed out');
  await page.locator('#account-servers label', { hasText: 'wg1' }).locator('input').check();
  assert.ok(await page.isHidden('#account-scope-empty'));
  await page.click('#account-save');
  await settled(page);
  assert.equal(await messageText(page), await page.evaluate(() => t('ACCOUNT_SAVED')));
  const card = page.locator('#account-list .card[data-account=helpdesk]');
  assert.match(await card.textContent(), /wg1/);
  assert.equal(await page.inputValue('#account-password').catch(() => ''), '', 'password fields emptied');
  await card.locator('button', { hasText: 'Edit' }).click();
  assert.equal(await passwordLabel(), await page.evaluate(() => t('account_password')), 'an existing one keeps its password');
  assert.ok(await page.isDisabled('#account-save'));
  assert.equal(await page.textContent('#account-save-reason'), await page.evaluate(() => t('save_unchanged')));
  await page.click('#account-cancel');

  const second = await openPage();
  const other = second.page;
  await signInFromStart(other, 'helpdesk', 'Helpdesk-2026');
  await openTab(other, 'servers');
  assert.deepEqual(await other.locator('#server-list .card.server .card-title').allTextContents(), ['wg1']);
  assert.ok(await other.isDisabled('#server-create'), 'no server creation');
  const server = other.locator('#server-list .card.server[data-server=wg1]');
  assert.equal(await server.locator('button', { hasText: 'Edit' }).count(), 0);
  await server.locator('button', { hasText: 'Clients' }).click();
  assert.equal(await other.locator('#server-editor .client-new').count(), 1, 'clients.manage on its server');
  await openTab(other, 'users');
  assert.ok(await other.isHidden('#admin-section'), 'no account administration');
  assert.ok(await other.isHidden('#tab-updates'));
  await screenshotPages(other, 'accounts-scoped', ['servers', 'users']);
  assert.deepEqual(second.errors(), []);
  await second.close();
  await screenshotPages(page, 'accounts', ['users']);
});
