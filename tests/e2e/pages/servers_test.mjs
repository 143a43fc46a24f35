// The main road of the servers page against the real web server and daemon:
// a network group, a WireGuard server with the page's defaults, a client,
// its export (text, QR image, download), and the profile brought up in a
// client namespace reaching an allowed host through the gateway.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  startGateway, stopGateway, closeBrowser, launchBrowser, openPage, signInAdmin, openTab, settled, screenshot, screenshotPages, inNamespace, run, work, messageText,
} from '../harness.mjs';

let handle;
let page;
before(async () => {
  await startGateway();
  await launchBrowser();
  handle = await openPage();
  page = handle.page;
  await signInAdmin(page);
});
after(async () => {
  await closeBrowser();
  await stopGateway();
  assert.deepEqual(handle.errors(), [], 'no script error on the page');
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

  // Submitting without an endpoint or a group marks the fields and sends nothing.
  await page.fill('#server-editor input[name=name]', 'wg0');
  await page.click('#server-editor button[type=submit]');
  assert.match(await page.textContent('#server-editor .field-error'), /\S/);
  assert.ok(await page.$eval('#server-editor input[name=published_endpoint]', (input) => input.classList.contains('invalid')));
  assert.equal(await page.locator('#server-list .card.server').count(), 0);

  await page.fill('#server-editor input[name=published_endpoint]', '198.51.100.1:51820');
  await page.locator('#server-editor .groups label', { hasText: 'Lab <b>net</b>' }).locator('input').check();
  await page.click('#server-editor button[type=submit]');
  await settled(page);
  assert.equal(await messageText(page), '');
  const server = page.locator('#server-list .card.server[data-server=wg0]');
  assert.match(await server.locator('.meta').textContent(), /wireguard · 10\.77\.0\.0\/24 · .* · running/);
  assert.equal(await server.locator('button', { hasText: 'Restart' }).count(), 1, 'autostart shows restart');
  assert.equal(await server.locator('button', { hasText: 'Delete' }).count(), 0, 'no delete while it autostarts');

  await server.locator('button', { hasText: 'Clients' }).click();
  await page.fill('#server-editor input[name=client_name]', 'laptop');
  await page.click('#server-editor .client-new button[type=submit]');
  await settled(page);
  const client = page.locator('#server-editor .card.client[data-client=laptop]');
  assert.match(await client.locator('.client-open').textContent(), /^laptop · 10\.77\.0\.\d+/);
  assert.ok(await page.$eval('#server-editor .client-new button[type=submit]', (button) => button.disabled),
    'the form is empty again');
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
