// The network-group editor: the page's own checks with the faulty line
// named, and a stale revision when a second browser changed the catalog first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  signedInAdminPage, openPage, signInAdmin, openTab, settled, messageText, screenshotPages,
} from '../harness.mjs';

let page;
signedInAdminPage(async (signedIn) => {
  page = signedIn;
  await openTab(page, 'settings');
});

const text = (key, line) => page.evaluate(([k, l]) => t(k).replaceAll('{line}', l), [key, line || '']);

test('faulty entries are refused on the page, naming the line', async () => {
  const cases = [
    { entries: '10.0.0.0/8\n# a note\n192.168.010.0/24', key: 'NETWORK_LINE', line: '3' },
    { entries: '10.1.0.0/16\nfe80::1%eth0', key: 'NETWORK_LINE', line: '2' },
    { entries: '10.1.0.0/16\n10.2.0.0/33', key: 'NETWORK_LINE', line: '2' },
    { entries: '# only\n// comments\n', key: 'INVALID_GROUP' },
    { entries: '10.1.0.0/16\n2001:db8::/32', key: 'INVALID_GROUP' },
    { entries: '10.1.0.0/16\n' + '#'.repeat(8193), key: 'POLICY_TOO_LARGE' },
  ];
  await page.click('#policy-new');
  assert.ok(await page.isDisabled('#policy-save'));
  assert.equal(await page.textContent('#policy-save-reason'), await text('save_fix_fields'), 'why saving is off');
  await page.fill('#policy-name', 'Office');
  assert.ok(await page.isHidden('#policy-save-reason'), 'the problem itself is named now');
  for (const { entries, key, line } of cases) {
    await page.fill('#policy-entries', entries);
    assert.equal(await page.textContent('#policy-error'), await text(key, line), entries.slice(0, 40));
    assert.ok(await page.isDisabled('#policy-save'), entries.slice(0, 40));
    if (line) assert.equal(await page.getAttribute('#policy-entries', 'data-error-line'), line);
  }
  await page.fill('#policy-entries', '10.1.0.0/16 // the office\n192.168.5.7');
  assert.ok(await page.isHidden('#policy-error'));
  await page.fill('#policy-name', ' ');
  assert.equal(await page.textContent('#policy-error'), await text('INVALID_GROUP'));
  await page.fill('#policy-name', 'Office');
  await page.click('#policy-save');
  await settled(page);
  assert.equal(await page.locator('#policy-list .card').count(), 1);
  assert.ok(await page.isHidden('#policy-editor'));
});

test('a stale revision shows its text and reloads the list', async () => {
  const other = (await openPage()).page;
  await signInAdmin(other);
  await openTab(other, 'settings');

  await page.locator('#policy-list .card', { hasText: 'Office' }).locator('button', { hasText: 'Edit' }).click();
  assert.equal(await page.textContent('#policy-save-reason'), await text('save_unchanged'));
  await page.fill('#policy-name', 'Office mine');
  assert.ok(await page.isHidden('#policy-save-reason'));

  await other.locator('#policy-list .card', { hasText: 'Office' }).locator('button', { hasText: 'Edit' }).click();
  await other.fill('#policy-name', 'Office theirs');
  await other.click('#policy-save');
  await settled(other);

  await page.click('#policy-save');
  await settled(page);
  assert.equal(await messageText(page), await text('STALE_REVISION'));
  assert.deepEqual(await page.locator('#policy-list .card .card-title').allTextContents(), ['Office theirs']);
  await screenshotPages(page, 'groups', ['settings']);
  await other.context().close();
});
