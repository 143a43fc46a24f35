// The updates page and backup and recovery, with stand-in units for the
// updater and the restore tool that report through their status files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { rmSync, writeFileSync as writeFile } from 'node:fs';
import {
  signedInAdminPage, openTab, settled, messageText, standInUnit, work, screenshot, screenshotPages, messageKind, inView, binaryDir, screenshotPath,
} from '../harness.mjs';

let page;
signedInAdminPage(async (signedIn) => {
  page = signedIn;
});

const text = (key) => page.evaluate((k) => t(k), key);
const updateStatus = (fields) => `mkdir -p /var/lib/zund-vpn-update
cat >/var/lib/zund-vpn-update/status.json <<'JSON'
${JSON.stringify({ schema: 1, repository: 'https://packages.zund-vpn.net/zund/development', installed_version: '0.1.0~zund19', ...fields })}
JSON
`;

test('opening the updates page runs a check and shows the daemon\'s update status', async () => {
  standInUnit('zund-vpn-update-check.service', updateStatus({ phase: 'available', candidate_version: '0.1.1~zund20',
    started_at: '2026-12-15T10:00:00Z', finished_at: 'not a time' }));
  standInUnit('zund-vpn-update.service', updateStatus({ phase: 'running', candidate_version: '0.1.1~zund20',
    started_at: '2026-12-15T11:00:00Z' }));
  await openTab(page, 'updates');
  assert.equal(await page.textContent('#update-status'), await text('update_phase_available'));
  assert.equal(await page.textContent('#update-candidate'), '0.1.1~zund20');
  assert.equal(await page.textContent('#update-installed'), '0.1.0~zund19');
  assert.equal(await page.textContent('#update-repository'), 'https://packages.zund-vpn.net/zund/development');
  assert.equal(await page.textContent('#update-finished'), 'not a time', 'a time that does not parse stays raw');
  assert.ok(await page.isHidden('#update-relogin'));
  await screenshot(page, 'updates-available-en');

  await page.click('#update-install');
  await settled(page);
  assert.equal(await page.textContent('#update-status'), await text('update_phase_running'));
  assert.ok(await page.isVisible('#update-relogin'), 'the note that the session ends');
  assert.ok(await page.isDisabled('#update-install'));
  await screenshotPages(page, 'updates', ['updates']);
});

test('without an update source the page says so and how one is set, with no repository and no install', async () => {
  // The netns /etc is an overlay: the host's own source, if any, stays.
  rmSync('/etc/apt/sources.list.d/zund-vpn.sources', { force: true });
  // The install before left its record at "running", which holds off any check.
  rmSync('/var/lib/zund-vpn-update/status.json', { force: true });
  const updater = join(binaryDir, 'cmd/zund-vpn-updater/zund-vpn-updater');
  standInUnit('zund-vpn-update-check.service', `mkdir -p /var/lib/zund-vpn-update\nexec ${updater} -check\n`);
  for (const language of ['en', 'ru']) {
    await page.selectOption('#language', language);
    await settled(page);
    await openTab(page, 'servers');
    await openTab(page, 'updates');
    assert.equal(await messageText(page), await text('UPDATE_SOURCE_INVALID'), language);
    assert.equal(await messageKind(page), 'error');
    assert.equal(await page.textContent('#update-status'), await text('update_phase_failed'), `${language}: read again`);
    assert.equal(await page.textContent('#update-no-source'), await text('update_no_source'));
    assert.ok(await page.isVisible('#update-no-source'), 'how a source is set');
    assert.match(await page.textContent('#update-no-source'), /KEYRING=/);
    assert.equal(await page.textContent('#update-repository'), '—', 'no repository that is not configured');
    assert.ok(await page.isHidden('#update-install'), 'no install offered');
    assert.ok(await page.isEnabled('#update-check'), `${language}: a new check may be asked for`);
    await screenshot(page, `updates-check-failed-${language}`);
  }
  await page.selectOption('#language', 'en');
  await settled(page);
});

test('while an install runs the page reads the status again until it ends', async () => {
  const release = join(work, 'update-may-end');
  rmSync(release, { force: true });
  standInUnit('zund-vpn-update.service', updateStatus({ phase: 'running', candidate_version: '0.1.1~zund20',
    started_at: '2026-12-15T11:00:00Z' }) + `while [ ! -e ${release} ]; do sleep 0.1; done
${updateStatus({ phase: 'complete', installed_version: '0.1.1~zund20', candidate_version: '0.1.1~zund20',
    started_at: '2026-12-15T11:00:00Z', finished_at: '2026-12-15T11:05:00Z' })}`);
  // A source again: the check finds the update, and Install is offered.
  standInUnit('zund-vpn-update-check.service', updateStatus({ phase: 'available', candidate_version: '0.1.1~zund20' }));
  await openTab(page, 'servers');
  await openTab(page, 'updates');
  assert.ok(await page.isVisible('#update-install'));
  await page.click('#update-install');
  await settled(page);
  assert.equal(await page.textContent('#update-status'), await text('update_phase_running'));
  assert.ok(await page.isDisabled('#update-check'));
  writeFile(release, '');
  const complete = await text('update_phase_complete');
  await page.waitForFunction((done) => document.getElementById('update-status').textContent === done, complete,
    { timeout: 30000 });
  assert.equal(await page.textContent('#update-installed'), '0.1.1~zund20');
  assert.ok(await page.isEnabled('#update-check'), 'the job ended');
});

test('a backup is downloaded, checked, and restored with its status shown until it ends', async () => {
  standInUnit('zund-vpn-restore.service', `mkdir -p /var/lib/zund-vpn-restore
echo '{"schema":1,"phase":"running"}' >/var/lib/zund-vpn-restore/status.json
sleep 3
echo '{"schema":1,"phase":"complete"}' >/var/lib/zund-vpn-restore/status.json
`);
  await openTab(page, 'settings');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#backup-download')]);
  await settled(page);
  // The server's Content-Disposition names the file; it wins over the link's own name.
  assert.equal(download.suggestedFilename(), 'zund-vpn-backup.tar.gz');
  assert.equal(await messageText(page), await text('backup_ready'));
  const archive = join(work, 'backup.tar.gz');
  await download.saveAs(archive);

  assert.ok(await page.isDisabled('#restore-check'));
  await page.setInputFiles('#restore-file', archive);
  assert.ok(await page.isEnabled('#restore-check'));
  assert.ok(await page.isDisabled('#restore-apply'));
  // The answer shows where the button is, however far down the page: on a
  // low window the button is far below the top.
  await page.setViewportSize({ width: 1100, height: 480 });
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  assert.ok(await page.evaluate(() => window.scrollY > 300), 'the page is scrolled down');
  await page.click('#restore-check');
  await settled(page);
  assert.equal(await messageText(page), await text('backup_valid'));
  assert.equal(await messageKind(page), 'success');
  assert.ok(await inView(page, '#message'), 'the answer is in view');
  await page.screenshot({ path: screenshotPath('backup-checked-viewport-en') });
  await page.setViewportSize({ width: 1100, height: 800 });
  assert.ok(await page.isVisible('#backup-summary'));
  assert.equal(await page.textContent('#backup-summary-version'), '0.1.0~zund19');
  assert.ok(Number(await page.textContent('#backup-summary-files')) > 0);
  await screenshot(page, 'backup-checked-en');

  await page.click('#restore-apply');
  await settled(page);
  assert.equal(await messageText(page), await text('restore_started'));
  assert.ok(await page.isDisabled('#restore-apply'));
  const complete = await text('restore_state_complete');
  await page.waitForFunction((done) => document.getElementById('restore-status').textContent === done, complete,
    { timeout: 30000 });
  await screenshotPages(page, 'backup', ['settings']);
});

test('an archive the daemon refuses shows its code and no summary', async () => {
  const broken = join(work, 'broken.tar.gz');
  const { writeFileSync } = await import('node:fs');
  writeFileSync(broken, 'not an archive');
  await page.setInputFiles('#restore-file', broken);
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await page.click('#restore-check');
  await settled(page);
  assert.equal(await messageText(page), await text('BACKUP_INVALID'));
  assert.equal(await messageKind(page), 'error');
  assert.ok(await inView(page, '#message'));
  assert.ok(await page.isHidden('#backup-summary'));
  assert.ok(await page.isDisabled('#restore-apply'));
});
