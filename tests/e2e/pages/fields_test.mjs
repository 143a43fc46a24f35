// Errors stand next to their fields and nothing is dropped silently: each
// failing field carries its own text right under it, linked to it; input
// over a limit is refused with the limit named, never cut short.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signedInAdminPage, openTab, settled, pageText, seedServers, screenshot, openPage } from '../harness.mjs';

let page;
signedInAdminPage(async (signedIn) => {
  page = signedIn;
  await seedServers(page, ['wg1']);
});

const text = (key, params) => pageText(page, key, params);
const fieldIssue = (label, issue) => page.evaluate(([l, i]) => fieldIssueText(l, i), [label, issue]);

// The text a field is linked to, and whether that text stands right under
// the field (its label's next sibling), with the field marked invalid.
async function linkedIssue(selector) {
  return page.$eval(selector, (input) => {
    const ids = (input.getAttribute('aria-describedby') || '').split(' ').filter(Boolean);
    const lines = ids.map((id) => document.getElementById(id)).filter((line) => line && !line.hidden);
    const holder = input.closest('label') || input;
    return {
      text: lines.map((line) => line.textContent).join(' '),
      under: lines.length > 0 && holder.nextElementSibling === lines[0],
      invalid: input.getAttribute('aria-invalid') === 'true' && input.classList.contains('invalid'),
    };
  });
}

test('the server editor names each failing field under it and catches a port another server holds', async () => {
  await openTab(page, 'servers');
  await page.click('#server-create');
  await page.fill('#server-editor input[name=name]', 'wg2');
  await page.fill('#server-editor input[name=listen_port]', '51830'); // wg1's
  await page.click('#server-editor button[type=submit]');
  await settled(page);
  const cases = [
    ['listen_port', 'listen_port', 'issue_port_in_use'],
    ['published_endpoint', 'public_endpoint', 'issue_endpoint'],
  ];
  for (const [name, label, issue] of cases) {
    const shown = await linkedIssue(`#server-editor input[name=${name}]`);
    assert.deepEqual(shown, { text: await fieldIssue(label, issue), under: true, invalid: true }, name);
  }
  const focused = await page.evaluate(() => document.activeElement.name);
  assert.equal(focused, 'listen_port', 'the first failing field has the focus');
  await screenshot(page, 'fields-server-en');
  await page.selectOption('#language', 'ru');
  await settled(page);
  for (const [name, label, issue] of cases) {
    assert.equal((await linkedIssue(`#server-editor input[name=${name}]`)).text, await fieldIssue(label, issue), `ru: ${name}`);
  }
  assert.equal(await page.$eval('#server-editor select[name=listen_address] option[value="0.0.0.0"]', (o) => o.textContent),
    await text('all_ipv4'), 'the choices follow the language too');
  await screenshot(page, 'fields-server-ru');
  await page.selectOption('#language', 'en');
  await settled(page);
  assert.equal(await page.locator('#server-list .card.server').count(), 1, 'nothing was created');
  await page.locator('#server-editor .server-form button', { hasText: 'Cancel' }).click();
});

test('a client name over the limit is marked and named, never cut', async () => {
  await page.locator('#server-list .card.server[data-server=wg1] button', { hasText: 'Clients' }).click();
  const name = '#server-editor input[name=client_name]';
  await page.fill(name, 'a-sixteen-chars!'.replace('!', 'x'));
  assert.equal(await page.inputValue(name), 'a-sixteen-charsx', 'all 16 characters stay');
  assert.deepEqual(await linkedIssue(name), { text: await fieldIssue('client_name', 'issue_name_rule'), under: true,
    invalid: true });
  assert.ok(await page.isDisabled('#server-editor .client-new button[type=submit]'));
  await screenshot(page, 'fields-client-en');
  await page.fill(name, 'phone');
  assert.deepEqual(await linkedIssue(name), { text: '', under: false, invalid: false });
  await page.locator('#server-editor .clients-view button', { hasText: 'Close' }).click();
});

test('the account editor shows every failing field at once, with the rules a new password breaks', async () => {
  await openTab(page, 'users');
  await page.click('#account-new');
  await page.fill('#account-username', '-bad');
  await page.fill('#account-password', 'short');
  await page.fill('#account-repeat', 'other');
  // Full administration is for scope "all" only.
  await page.click('#account-capabilities input[value="admin.full"]');
  await page.selectOption('#account-scope', 'owned');
  assert.deepEqual(await linkedIssue('#account-username'), { text: await text('INVALID_ACCOUNT'), under: true, invalid: true });
  const password = await linkedIssue('#account-password');
  assert.equal(password.text, [await text('PASSWORD_TOO_SHORT'), await text('PASSWORD_NEEDS_UPPER')].join(' '));
  assert.ok(password.under && password.invalid);
  assert.doesNotMatch(password.text, /current password/, 'a new account has no current password');
  assert.deepEqual(await linkedIssue('#account-repeat'), { text: await text('MISMATCH'), under: true, invalid: true });
  assert.equal(await page.textContent('#account-access-issue'), await text('INVALID_ACCESS'));
  await page.fill('#account-username', 'x'.repeat(65));
  assert.equal(await page.inputValue('#account-username'), 'x'.repeat(65), 'never cut');
  assert.match((await linkedIssue('#account-username')).text, /64/);
  await screenshot(page, 'fields-account-en');
  await page.click('#account-cancel');
});

test('group, route and sign-in fields over their limits are refused with the limit named', async () => {
  await openTab(page, 'settings');
  await page.click('#policy-new');
  await page.fill('#policy-name', 'n'.repeat(81));
  await page.fill('#policy-entries', '10.1.0.0/16');
  assert.equal(await page.inputValue('#policy-name'), 'n'.repeat(81));
  const group = await linkedIssue('#policy-name');
  assert.equal(group.text, await text('INVALID_GROUP'));
  assert.ok(group.under && group.invalid, 'under the name, which it is about');
  assert.ok(await page.isDisabled('#policy-save'));
  await page.click('#policy-cancel');

  await page.click('#settings-routes-toggle');
  await page.click('#route-new');
  await page.fill('#route-name', 'r'.repeat(81));
  await page.selectOption('#route-interface', '\u0000custom');
  await page.fill('#route-custom', 'i'.repeat(16));
  assert.equal(await page.inputValue('#route-name'), 'r'.repeat(81));
  assert.equal(await page.inputValue('#route-custom'), 'i'.repeat(16));
  const routeText = async (selector) => page.$eval(selector, (input) =>
    [input.getAttribute('aria-invalid'), document.getElementById(input.getAttribute('aria-describedby')).textContent]);
  assert.deepEqual(await routeText('#route-name'), ['true', await text('field_too_long', { limit: '80' })]);
  assert.deepEqual(await routeText('#route-custom'), ['true', await text('field_too_long', { limit: '15' })]);
  await page.click('#route-cancel');

  const signedOut = await openPage();
  const login = signedOut.page;
  await login.goto(page.url());
  await login.waitForSelector('#login-form:not([hidden])');
  await settled(login);
  await login.fill('#login-username', 'u'.repeat(65));
  await login.fill('#login-password', 'anything');
  assert.equal(await login.inputValue('#login-username'), 'u'.repeat(65));
  assert.ok(await login.isDisabled('#login-submit'), 'refused on the page');
  const shown = await login.$eval('#login-username', (input) => document.getElementById(input.getAttribute('aria-describedby')).textContent);
  assert.equal(shown, await login.evaluate(() => tooLongText(64)));
  await screenshot(login, 'fields-login-en');
  await signedOut.close();
});
