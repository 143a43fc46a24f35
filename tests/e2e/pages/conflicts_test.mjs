// Two administrators at once: an editor whose data another one changed
// meanwhile never sends its older text again (a second Save after the
// conflict would undo the other change), and a failed create keeps what was
// typed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  signedInAdminPage, openPage, signInAdmin, openTab, settled, messageText, pageText, seedServers, screenshot,
} from '../harness.mjs';

let page;
let other;
signedInAdminPage(async (signedIn) => {
  page = signedIn;
  await seedServers(page, ['wg1']);
  other = (await openPage()).page;
  await signInAdmin(other);
});

const stale = () => pageText(page, 'STALE_REVISION');
const saveButton = (form) => page.locator(`${form} button[type=submit]`);

// Presses Save again when the page still offers it after the conflict.
async function saveAgainIfOffered(selector) {
  const button = page.locator(selector);
  if ((await button.count()) === 1 && (await button.isVisible()) && (await button.isEnabled())) {
    await button.click();
    await settled(page);
  }
}

test('a group changed by another administrator is not undone by a second Save', async () => {
  await openTab(page, 'settings');
  await page.click('#policy-new');
  await page.fill('#policy-name', 'Demo LAN');
  await page.fill('#policy-entries', '192.168.10.0/24');
  await page.click('#policy-save');
  await settled(page);

  const card = page.locator('#policy-list .card', { hasText: 'Demo LAN' });
  await card.locator('button', { hasText: 'Edit' }).click();
  await page.fill('#policy-entries', '192.168.10.0/24\n192.168.20.0/24');

  await other.reload();
  await other.waitForSelector('#dashboard:not([hidden])');
  await settled(other);
  await openTab(other, 'settings');
  await other.locator('#policy-list .card', { hasText: 'Demo LAN' }).locator('button', { hasText: 'Edit' }).click();
  await other.fill('#policy-entries', '10.40.0.0/16');
  await other.click('#policy-save');
  await settled(other);

  await page.click('#policy-save');
  await settled(page);
  assert.equal(await messageText(page), await stale());
  if (await page.isVisible('#policy-editor')) {
    assert.equal(await page.inputValue('#policy-entries'), '10.40.0.0/16', 'the editor holds the current entries');
  }
  await screenshot(page, 'conflicts-group-en');
  await saveAgainIfOffered('#policy-save');
  const stored = await page.evaluate(async () => {
    const reply = await api('/api/network-profiles');
    return Object.values(reply.catalog.groups).find((group) => group.name === 'Demo LAN').entries;
  });
  assert.equal(stored, '10.40.0.0/16', 'the network the other administrator cut off stays cut off');
  await page.click('#policy-cancel').catch(() => {});
});

test('a server changed by another administrator is not undone by a second Save', async () => {
  await openTab(page, 'servers');
  const card = page.locator('#server-list .card.server[data-server=wg1]');
  await card.locator('button', { hasText: 'Edit' }).click();
  await page.fill('#server-editor input[name=dns]', '9.9.9.9');

  await other.reload();
  await other.waitForSelector('#dashboard:not([hidden])');
  await settled(other);
  await openTab(other, 'servers');
  await other.locator('#server-list .card.server[data-server=wg1] button', { hasText: 'Edit' }).click();
  await other.fill('#server-editor input[name=dns]', '8.8.8.8');
  await other.click('#server-editor .server-form button[type=submit]');
  await settled(other);

  await saveButton('#server-editor .server-form').click();
  await settled(page);
  assert.equal(await messageText(page), await stale());
  if (await page.isVisible('#server-editor .server-form')) {
    assert.equal(await page.inputValue('#server-editor input[name=dns]'), '8.8.8.8', 'the editor holds the current DNS');
  }
  await saveAgainIfOffered('#server-editor .server-form button[type=submit]');
  const dns = await page.evaluate(async () => (await api('/api/runtime')).servers.wg1.input.dns);
  assert.deepEqual(dns, ['8.8.8.8']);
  await openTab(page, 'servers');
  const cancel = page.locator('#server-editor .server-form button', { hasText: 'Cancel' });
  if (await cancel.count()) await cancel.click();
});

test('a failed client create keeps the typed name and group choice; a client policy is not undone', async () => {
  await openTab(page, 'servers');
  await page.locator('#server-list .card.server[data-server=wg1] button', { hasText: 'Clients' }).click();
  const form = '#server-editor .client-new';
  await page.fill(`${form} input[name=client_name]`, 'phone');
  await page.locator(`${form} .policy > label input`).check();
  await page.locator(`${form} .choices label`, { hasText: 'Lab' }).locator('input').check();

  // The other administrator adds a client first: the revision moves on.
  await other.evaluate(async () => {
    const view = await api('/api/runtime');
    await api('/api/runtime', { action: 'client-create', revision: view.revision, server_id: 'wg1', client_id: 'laptop',
      client: { groups_mode: 'inherit', group_ids: [] } });
  });
  await saveButton(form).click();
  await settled(page);
  assert.equal(await messageText(page), await stale());
  assert.equal(await page.inputValue(`${form} input[name=client_name]`), 'phone', 'the typed name stays');
  assert.ok(await page.locator(`${form} .policy > label input`).isChecked(), 'the replace choice stays');
  assert.ok(await page.locator(`${form} .choices label`, { hasText: 'Lab' }).locator('input').isChecked(),
    'the group choice stays');
  assert.equal(await page.locator('#server-editor .card.client[data-client=laptop]').count(), 1, 'the other client shows');
  await saveButton(form).click();
  await settled(page);
  assert.equal(await messageText(page), await pageText(page, 'client_created', { name: 'phone' }));

  // A client policy: the stale Save closes or refills the editor.
  await page.locator('#server-editor .card.client[data-client=laptop] button', { hasText: 'Edit' }).click();
  await page.locator('#server-editor .client-policy .policy > label input').check();
  await page.locator('#server-editor .client-policy .choices label', { hasText: 'Lab' }).locator('input').check();
  await other.evaluate(async () => {
    const view = await api('/api/runtime');
    await api('/api/runtime', { action: 'client-policy', revision: view.revision, server_id: 'wg1', client_id: 'laptop',
      client: { groups_mode: 'inherit', group_ids: [] } });
  });
  await saveButton('#server-editor .client-policy').click();
  await settled(page);
  assert.equal(await messageText(page), await stale());
  await saveAgainIfOffered('#server-editor .client-policy button[type=submit]');
  const policy = await page.evaluate(async () => (await api('/api/runtime')).servers.wg1.clients.laptop);
  assert.equal(policy.groups_mode, 'inherit');
});

test('a route changed by another administrator is not undone by a second Save', async () => {
  await openTab(page, 'settings');
  await page.click('#settings-routes-toggle');
  await page.click('#route-new');
  await page.fill('#route-name', 'lab');
  await page.fill('#route-destination', '10.40.0.0/16');
  await page.selectOption('#route-interface', 'lan0');
  await page.click('#route-save');
  await settled(page);
  await page.click('#route-confirm');
  await settled(page);

  await page.locator('#route-list .card', { hasText: 'lab' }).locator('button', { hasText: 'Edit' }).click();
  await page.fill('#route-metric', '200');
  // The other administrator moves the route and confirms it.
  await other.evaluate(async () => {
    let view = await api('/api/runtime', { action: 'route-status' });
    const route = { ...view.routes[0], destination: '10.41.0.0/16' };
    delete route.status;
    delete route.device;
    await api('/api/runtime', { action: 'route-save', revision: view.revision, route });
    view = await api('/api/runtime', { action: 'route-status' });
    await api('/api/runtime', { action: 'route-confirm', revision: view.revision });
  });
  await page.click('#route-save');
  await settled(page);
  assert.equal(await messageText(page), await stale());
  if (await page.isVisible('#route-editor')) {
    assert.equal(await page.inputValue('#route-destination'), '10.41.0.0/16', 'the editor holds the current route');
  }
  await saveAgainIfOffered('#route-save');
  const routes = await page.evaluate(async () => (await api('/api/runtime', { action: 'route-status' })).routes);
  assert.deepEqual(routes.map((route) => route.destination), ['10.41.0.0/16']);
  if (await page.isVisible('#route-pending')) {
    await page.click('#route-rollback');
    await settled(page);
  }
});
