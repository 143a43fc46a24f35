// The main road of the servers page against the real web server and daemon:
// a network group, a WireGuard server with the page's defaults, a client,
// its export (text, QR image, download), and the profile brought up in a
// client namespace reaching an allowed host through the gateway.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  signedInAdminPage, openTab, settled, screenshot, screenshotPages, inNamespace, run, work, messageText, messageKind, pageText,
} from '../harness.mjs';

let page;
signedInAdminPage(async (signedIn) => {
  page = signedIn;
});

function pings(namespace, host) {
  try {
    inNamespace(namespace, 'ping', ['-c', '1', '-W', '1', host]);
    return true;
  } catch {
    return false;
  }
}

function diagnostics() {
  const show = (label, command, args) => {
    try {
      return `--- ${label}\n` + run(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    } catch (error) {
      return `--- ${label}: ${error.message}`;
    }
  };
  return [show('gateway wg', 'wg', ['show']), show('client wg', 'ip', ['netns', 'exec', 'cli', 'wg', 'show']),
    show('gateway routes', 'ip', ['route']), show('client routes', 'ip', ['netns', 'exec', 'cli', 'ip', 'route']),
    show('gateway links', 'ip', ['-br', 'addr'])].join('\n');
}

// "Label: what is wrong" in the page's language, as a failing field is named.
const fieldIssue = (label, issue) => page.evaluate(([l, i]) => fieldIssueText(l, i), [label, issue]);
const saveReason = (form) => page.textContent(`#server-editor ${form} .save-reason`);

async function editorValues() {
  return page.$eval('#server-editor form', (form) => Object.fromEntries(
    [...form.querySelectorAll('input[name], select[name]')].map((input) => [input.name, input.value])));
}

test('a group with two networks, a server with the page defaults, a client, its export and the tunnel', async () => {
  await openTab(page, 'settings');
  await page.click('#policy-new');
  await page.fill('#policy-name', 'Lab <b>net</b>');
  await page.fill('#policy-entries', '192.168.10.0/24\n# the second floor\n192.168.30.0/24');
  await page.click('#policy-save');
  await settled(page);
  const card = page.locator('#policy-list .card');
  assert.equal(await card.locator('.card-title').textContent(), 'Lab <b>net</b>', 'the name is text, never markup');
  assert.equal(await page.locator('#policy-list b').count(), 0);

  await openTab(page, 'servers');
  await page.click('#server-create');
  const defaults = await editorValues();
  assert.equal(defaults.listen_port, '51820');
  assert.equal(defaults.server_address, '10.77.0.1/24');
  assert.equal(defaults.client_network, '10.77.0.0/24');
  assert.equal(defaults.dns, '1.1.1.1');
  assert.equal(defaults.listen_address, '0.0.0.0');

  // Submitting without an endpoint or a group marks the fields, names each
  // with what is wrong, in either language, and sends nothing.
  await page.fill('#server-editor input[name=name]', 'wg0');
  await page.click('#server-editor button[type=submit]');
  const issues = () => page.locator('#server-editor .field-issue:not([hidden])').allTextContents();
  for (const language of ['ru', 'en']) {
    await page.selectOption('#language', language);
    await settled(page);
    assert.deepEqual(await issues(), [await fieldIssue('public_endpoint', 'issue_endpoint'),
      await fieldIssue('network_groups', 'issue_groups_required')], language);
  }
  assert.match((await issues())[0], /^Public endpoint/);
  assert.ok(await page.$eval('#server-editor input[name=published_endpoint]', (input) => input.classList.contains('invalid')));
  assert.equal(await page.locator('#server-list .card.server').count(), 0);
  // A field that becomes wrong is named with its own fault.
  const cases = [
    { field: 'listen_port', value: '70000', label: 'listen_port', issue: 'issue_listen_port' },
    { field: 'server_address', value: '10.78.0.1/24', label: 'server_address', issue: 'issue_address_outside_network' },
    { field: 'client_network', value: '10.77.0.1/24', label: 'client_network', issue: 'issue_client_network' },
    { field: 'dns', value: '1.1.1.1/32', label: 'client_dns', issue: 'issue_dns' },
    { field: 'name', value: '-wg', label: 'object_name', issue: 'issue_name_rule' },
  ];
  for (const c of cases) {
    const before = await page.inputValue(`#server-editor input[name=${c.field}]`);
    await page.fill(`#server-editor input[name=${c.field}]`, c.value);
    assert.ok((await issues()).includes(await fieldIssue(c.label, c.issue)), `${c.field}: ${await issues()}`);
    await page.fill(`#server-editor input[name=${c.field}]`, before);
  }

  await page.fill('#server-editor input[name=published_endpoint]', '198.51.100.1:51820');
  await page.locator('#server-editor .groups label', { hasText: 'Lab <b>net</b>' }).locator('input').check();
  await page.click('#server-editor button[type=submit]');
  await settled(page);
  assert.equal(await messageText(page), 'The server wg0 was created.');
  assert.equal(await messageKind(page), 'success');
  const server = page.locator('#server-list .card.server[data-server=wg0]');
  assert.match(await server.locator('.meta').textContent(), /^WireGuard · 10\.77\.0\.0\/24 · .* · running$/);
  assert.equal(await server.locator('button', { hasText: 'Restart' }).count(), 1, 'autostart shows restart');
  assert.equal(await server.locator('button', { hasText: 'Delete' }).count(), 0, 'no delete while it autostarts');
  assert.equal(await server.locator('.autostart-hint').textContent(), await pageText(page, 'server_autostart_hint'),
    'it says how to stop and delete it');

  await server.locator('button', { hasText: 'Clients' }).click();
  assert.equal(await saveReason('.client-new'), await fieldIssue('client_name', 'issue_name_rule'), 'why the button is off');
  await page.fill('#server-editor input[name=client_name]', 'laptop');
  assert.ok(await page.isHidden('#server-editor .client-new .save-reason'));
  await page.click('#server-editor .client-new button[type=submit]');
  await settled(page);
  assert.equal(await messageText(page), await pageText(page, 'client_created', { name: 'laptop' }));
  assert.equal(await messageKind(page), 'success');
  const client = page.locator('#server-editor .card.client[data-client=laptop]');
  assert.equal(await client.locator('.card-title').textContent(), 'laptop');
  assert.match(await client.locator('.meta').textContent(), /10\.77\.0\.\d+\/32/);
  assert.equal(await client.locator('.client-open').textContent(), 'Show profile', 'the button says what it does');
  assert.ok(await page.$eval('#server-editor .client-new button[type=submit]', (button) => button.disabled),
    'the form is empty again');
  // A typed name that fails is named under the name; anything else by the button.
  const nameIssue = () => page.textContent('#server-editor .client-new .field-issue');
  const reasons = [
    { name: 'laptop', replace: false, text: await fieldIssue('client_name', 'issue_client_exists'), shown: nameIssue },
    { name: 'phone', replace: true, text: await fieldIssue('network_groups', 'issue_groups_required'),
      shown: () => saveReason('.client-new') },
  ];
  for (const c of reasons) {
    await page.fill('#server-editor input[name=client_name]', c.name);
    await page.locator('#server-editor .client-new .policy > label input').setChecked(c.replace);
    assert.ok(await page.isDisabled('#server-editor .client-new button[type=submit]'), c.name);
    assert.equal(await c.shown(), c.text, c.name);
  }
  await page.locator('#server-editor .client-new .policy > label input').setChecked(false);
  await page.fill('#server-editor input[name=client_name]', '');
  await screenshot(page, 'servers-clients-en');
  // Headings that join a name and a label follow the language while the view is open.
  await page.selectOption('#language', 'ru');
  await settled(page);
  assert.equal(await page.textContent('#server-editor .clients-view h3'), 'wg0 · Клиенты');
  await page.selectOption('#language', 'en');
  await settled(page);
  assert.equal(await page.textContent('#server-editor .clients-view h3'), 'wg0 · Clients');

  await client.locator('.client-open').click();
  await settled(page);
  await page.waitForSelector('#export-dialog[open]');
  assert.equal(await page.textContent('#export-title'), 'Client configuration · laptop', 'the dialog names the client');
  const config = await page.inputValue('#export-config');
  assert.match(config, /\[Interface\][\s\S]*Endpoint = 198\.51\.100\.1:51820/);
  assert.match(config, /AllowedIPs = 192\.168\.10\.0\/24, 192\.168\.30\.0\/24, 10\.77\.0\.1\/32/);
  await screenshot(page, 'servers-export-en');

  const qrFile = join(work, 'qr.png');
  await page.locator('#export-qr').screenshot({ path: qrFile });
  const decoded = run('zbarimg', ['--raw', '-q', qrFile]);
  assert.equal(decoded, config + '\n', 'the QR image holds the profile text (zbarimg adds a line feed)');

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-download')]);
  assert.equal(download.suggestedFilename(), 'laptop.conf');
  const downloaded = readFileSync(await download.path(), 'utf8');
  assert.equal(downloaded, config);

  await page.click('#export-copy');
  // The copy finishes after the click returns; its outcome is the status line.
  await page.waitForFunction(() => document.getElementById('export-status').textContent !== '');
  assert.equal(await page.textContent('#export-status'), await page.evaluate(() => t('copied')));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), config);

  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#export-dialog', (dialog) => dialog.open), false);
  assert.equal(await page.inputValue('#export-config'), '', 'closing empties the text');

  const profile = join(work, 'laptop.conf');
  writeFileSync(profile, downloaded, { mode: 0o600 });
  inNamespace('cli', 'wg-quick', ['up', profile]);
  let reached = false;
  for (let attempt = 0; attempt < 40 && !reached; attempt++) reached = pings('cli', '192.168.10.2');
  assert.ok(reached, 'the client reaches the allowed host through the gateway\n' + diagnostics());

  await page.reload();
  await page.waitForSelector('#dashboard:not([hidden])');
  await settled(page);
  assert.match(await page.locator('#server-list .card.server[data-server=wg0] .meta').textContent(), /running$/);
  await page.locator('#server-list .card.server[data-server=wg0] button', { hasText: 'Clients' }).click();
  assert.equal(await page.locator('#server-editor .card.client[data-client=laptop]').count(), 1);
  await screenshotPages(page, 'servers', ['servers']);
});

test('a QR value that is not standard base64 shows no image', async () => {
  for (const value of ['iVBORw0KGgo=" onerror="x', 'javascript:alert(1)', '-_-_', 'QUJD\nREVG']) {
    await page.route('**/api/runtime', async (route) => {
      const body = route.request().postDataJSON();
      if (!body || body.action !== 'client-export') return route.continue();
      const response = await route.fetch();
      const reply = await response.json();
      return route.fulfill({ response, json: { ...reply, qr_png: value } });
    });
    await page.locator('#server-editor .card.client[data-client=laptop] .client-open').click();
    await settled(page);
    assert.ok(await page.$eval('#export-qr', (image) => image.hidden && !image.getAttribute('src')), value);
    assert.match(await page.inputValue('#export-config'), /\[Interface\]/);
    await page.click('#export-close');
    await page.unrouteAll();
  }
});

test('the group the server uses cannot be deleted, and a server whose clients are shut out says why', async () => {
  await openTab(page, 'settings');
  const group = page.locator('#policy-list .card.group').first();
  await group.locator('button', { hasText: 'Delete' }).click();
  await page.click('#policy-delete-confirm');
  await settled(page);
  assert.equal(await messageKind(page), 'error');
  assert.equal(await messageText(page), await pageText(page, 'GROUP_IN_USE'));
  assert.equal(await page.locator('#policy-list .card.group').count(), 1, 'the group stays');
  await page.click('#policy-delete-cancel');

  // The daemon names what keeps wg0's clients out, and a server it cannot list.
  const broken = [{ file: 'runtime.json', code: 'GROUP_NOT_FOUND', server: 'wg0' },
    { file: 'wireguard--wg7.json', code: 'VPN_STATE_INVALID', server: 'wg7' }];
  await page.route('**/api/runtime', async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    // The whole view each time, never a 304, and no tag kept for it: the
    // records are added to it.
    const asked = { ...route.request().headers() };
    delete asked['if-none-match'];
    const response = await route.fetch({ headers: asked });
    const headers = { ...response.headers() };
    delete headers.etag;
    return route.fulfill({ response, headers, json: { ...(await response.json()), broken_records: broken } });
  });
  await openTab(page, 'servers');
  await page.evaluate(() => loadRuntime());
  await settled(page);
  const fault = (name) => page.locator(`#server-list .card.server[data-server=${name}] .server-fault`).allTextContents();
  for (const language of ['ru', 'en']) {
    await page.selectOption('#language', language);
    await settled(page);
    for (const record of broken) {
      const reason = await pageText(page, record.code);
      assert.deepEqual(await fault(record.server), [await pageText(page, 'server_fault', { reason, file: record.file })],
        `${language} ${record.server}`);
    }
    await screenshot(page, `servers-fault-${language}`);
  }
  assert.match((await fault('wg0'))[0], /^Its clients are shut out: The network group no longer exists\. \(runtime\.json\)$/);
  await page.unrouteAll({ behavior: 'wait' });
  await page.evaluate(() => loadRuntime());
  await settled(page);
  assert.equal(await page.locator('#server-list .server-fault').count(), 0);
});

test('an autostarted server is stopped and deleted the way its hint says; a disabled save says why', async () => {
  await openTab(page, 'servers');
  const card = () => page.locator('#server-list .card.server[data-server=wg0]');
  await card().locator('button', { hasText: 'Edit' }).click();
  assert.ok(await page.isDisabled('#server-editor .server-form button[type=submit]'));
  assert.equal(await saveReason('.server-form'), await pageText(page, 'save_unchanged'));
  // Moving the network regenerates the one client's configuration: said in the singular.
  await page.fill('#server-editor input[name=server_address]', '10.90.0.1/24');
  await page.fill('#server-editor input[name=client_network]', '10.90.0.0/24');
  const warning = () => page.textContent('#server-editor .server-form .warning');
  assert.match(await warning(), /regenerate the configuration of 1 client\./);
  await page.selectOption('#language', 'ru');
  await settled(page);
  assert.match(await warning(), /конфигурацию 1 клиента\./);
  await page.selectOption('#language', 'en');
  await settled(page);
  await page.fill('#server-editor input[name=server_address]', '10.77.0.1/24');
  await page.fill('#server-editor input[name=client_network]', '10.77.0.0/24');
  assert.equal(await saveReason('.server-form'), await pageText(page, 'save_unchanged'), 'back to the stored values');

  await page.locator('#server-editor .server-form button', { hasText: 'Cancel' }).click();
  // A client's policy editor says why its save is off.
  await card().locator('button', { hasText: 'Clients' }).click();
  await page.locator('#server-editor .card.client[data-client=laptop] button', { hasText: 'Edit' }).click();
  assert.equal(await saveReason('.client-policy'), await pageText(page, 'save_unchanged'));
  await page.locator('#server-editor .client-policy .policy > label input').check();
  assert.ok(await page.isDisabled('#server-editor .client-policy button[type=submit]'));
  assert.equal(await saveReason('.client-policy'), await fieldIssue('network_groups', 'issue_groups_required'));
  await page.locator('#server-editor .client-policy button', { hasText: 'Cancel' }).click();
  await page.locator('#server-editor .clients-view button', { hasText: 'Close' }).click();
  await card().locator('button', { hasText: 'Edit' }).click();

  // The hint's steps: untick autostart and apply, then Stop, then Delete.
  await page.locator('#server-editor .server-form label.check', { hasText: 'Start automatically' }).locator('input').uncheck();
  assert.ok(await page.isHidden('#server-editor .server-form .save-reason'));
  await page.click('#server-editor .server-form button[type=submit]');
  await settled(page);
  assert.equal(await card().locator('.autostart-hint').count(), 0);
  await card().locator('button', { hasText: 'Stop' }).click();
  await settled(page);
  assert.match(await card().locator('.meta').textContent(), /stopped$/);
  await card().locator('button', { hasText: 'Delete' }).click();
  await settled(page);
  assert.equal(await card().count(), 0, 'the server is gone');
});
