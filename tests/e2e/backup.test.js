// The backup view against the simulator: downloads of chosen parts, byte
// for byte the simulator's archive; a restore through its four steps,
// applied end to end; an upload that survives leaving the view and is
// cancelled; the browser's own refusals; a file Ostrel cannot restore.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync, openSync, ftruncateSync, closeSync } from 'node:fs';
import path from 'node:path';

import { useStack, openPage, signIn, eventually, screenshot, axeViolations, CTL, onOwnStack } from './harness.js';

const env = useStack(undefined, ['--backup-size', String(3 << 20)]);

function ctl(stack, ...args) {
  return execFileSync(CTL, args, {
    env: { ...process.env, OSTREL_ADDR: stack.sim.addr, OSTREL_KEY_FILE: stack.sim.keyFile },
  }).toString();
}

async function openBackup(options) {
  const p = await openPage(env.browser, options);
  await signIn(p.page, env.stack.gateway);
  await p.page.goto(`${env.stack.gateway.url}#/backup`);
  await p.page.getByRole('heading', { name: 'Backup and restore' }).waitFor();
  return p;
}

const since = (mark, method, pathRe) =>
  env.stack.sim.requests().slice(mark).filter((r) => r.method === method && pathRe.test(r.path));

// Ticks exactly the named parts of the back-up card.
async function tick(page, labels) {
  const card = page.getByRole('region', { name: 'Back up' });
  for (const box of await card.getByRole('checkbox').all()) {
    const name = (await box.evaluate((el) => el.parentElement.textContent)).trim();
    await box.setChecked(labels.includes(name));
  }
  return card;
}

async function download(page, labels) {
  const card = await tick(page, labels);
  const [file] = await Promise.all([
    page.waitForEvent('download'),
    card.getByRole('button', { name: 'Download backup' }).click(),
  ]);
  return file;
}

const restoreCard = (page) => page.getByRole('region', { name: 'Restore' });

async function upload(page, file) {
  await restoreCard(page).getByLabel('Backup archive (.ostbackup)').setInputFiles(file);
  await restoreCard(page).getByRole('button', { name: 'Upload' }).click();
}

test('a download of chosen parts is byte for byte the archive the simulator made', async () => {
  const p = await openBackup();
  const { page } = p;
  await page.getByText('Archives hold credentials in plain text.').waitFor();
  await screenshot(page, 'backup-light');
  assert.deepEqual(await axeViolations(page), []);

  let mark = env.stack.sim.requests().length;
  const all = await download(page, [
    'Groups and profiles',
    'Routing profiles and their rules',
    'Settings',
    'OTP accounts, secrets included',
    'IP lists and IP scans',
    'Icon files',
  ]);
  assert.match(all.suggestedFilename(), /^ostrel-backup-\d{8}-\d{6}\.ostbackup$/);
  await page.getByText('Backup saved (3.0 MiB).').waitFor();
  const [made] = since(mark, 'POST', /^\/v1\/backups$/);
  assert.deepEqual(made.body.parts, ['profiles', 'routes', 'settings', 'otp', 'ip_lists', 'icons']);
  const bytes = readFileSync(await all.path());
  const log = ctl(env.stack, 'logs', '-n', '1000');
  const sha = [...log.matchAll(/backup \d+ is ready, SHA-256 ([0-9a-f]{64})/g)].at(-1)[1];
  assert.equal(bytes.length, 3 << 20);
  assert.equal(createHash('sha256').update(bytes).digest('hex'), sha);

  mark = env.stack.sim.requests().length;
  await download(page, ['Settings']);
  assert.deepEqual(since(mark, 'POST', /^\/v1\/backups$/)[0].body.parts, ['settings']);

  await tick(page, []);
  assert.ok(await page.getByRole('button', { name: 'Download backup' }).isDisabled(), 'no part, no download');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('an upload survives leaving the view; cancelling it leaves no restore and no inspection', async () => {
  const p = await openBackup();
  const { page } = p;
  const file = path.join(env.stack.dir, 'slow.ostbackup');
  writeFileSync(file, Buffer.alloc(24 << 20, 7));
  // The upload has to last long enough to leave the view and come back.
  const cdp = await p.context.newCDPSession(page);
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false,
    latency: 0,
    downloadThroughput: -1,
    uploadThroughput: 4 << 20,
  });
  const mark = env.stack.sim.requests().length;
  await upload(page, file);
  await restoreCard(page).getByText('Uploading slow.ostbackup (24.0 MiB)').waitFor();
  await page.getByRole('link', { name: 'Status', exact: true }).click();
  await page.getByRole('heading', { name: 'Status', exact: true }).waitFor();
  await page.getByRole('link', { name: 'Backup', exact: true }).click();
  await restoreCard(page).getByText('Uploading slow.ostbackup (24.0 MiB)').waitFor();
  const bar = restoreCard(page).getByRole('progressbar', { name: 'Upload progress' });
  await eventually(async () => Number(await bar.getAttribute('value')) > 0.1, { message: 'progress' });
  await screenshot(page, 'backup-uploading-light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await screenshot(page, 'backup-uploading-dark');
  await page.emulateMedia({ colorScheme: 'light' });

  await restoreCard(page).getByRole('button', { name: 'Cancel' }).click();
  await restoreCard(page).getByLabel('Backup archive (.ostbackup)').waitFor();
  assert.equal(await page.evaluate(async () => (await import('./store.js')).getState().restore), null);
  await page.waitForTimeout(2000);
  assert.deepEqual(since(mark, 'GET', /^\/v1\/restores\//), [], 'no inspection poll');
  assert.deepEqual(since(mark, 'POST', /^\/v1\/restores/), [], 'nothing reached Ostrel');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('the browser refuses empty and oversized files itself; Ostrel refuses a file that is no archive', async () => {
  const p = await openBackup({ viewport: { width: 375, height: 780 } });
  p.allow(/HTTP 422: POST .*\/api\/restore|status of 422/);
  const { page } = p;
  const card = restoreCard(page);
  const empty = path.join(env.stack.dir, 'empty.ostbackup');
  writeFileSync(empty, '');
  const huge = path.join(env.stack.dir, 'huge.ostbackup');
  const fd = openSync(huge, 'w');
  ftruncateSync(fd, 512 * 1024 * 1024 + 1); // sparse: no disk used
  closeSync(fd);
  const mark = env.stack.sim.requests().length;

  await upload(page, empty);
  await card.getByText('The file is empty.').waitFor();
  await card.getByRole('button', { name: 'Dismiss' }).click();
  await card.getByRole('button', { name: 'Dismiss' }).waitFor({ state: 'detached' });

  await upload(page, huge);
  await card.getByText('It is too large to send.').waitFor();
  await card
    .getByText("The web UI server takes archives up to 512 MiB; this one is 512 MiB. Restore it in Ostrel's window.")
    .waitFor();
  await page.getByText('Archives hold credentials in plain text.').scrollIntoViewIfNeeded();
  await screenshot(page, 'backup-phone', { fullPage: false });
  assert.deepEqual(since(mark, 'POST', /^\/v1\/restores/), [], 'no request for either');

  const junk = path.join(env.stack.dir, 'junk.ostbackup');
  writeFileSync(junk, Buffer.from('not an archive at all, just some words'));
  await upload(page, junk);
  await card.getByText('Ostrel cannot restore from this file.').waitFor();
  assert.deepEqual(await axeViolations(page), []);
  await card.getByRole('button', { name: 'Dismiss' }).scrollIntoViewIfNeeded();
  await screenshot(page, 'backup-failed-phone', { fullPage: false });
  await page.emulateMedia({ colorScheme: 'dark' });
  await screenshot(page, 'backup-failed-phone-dark', { fullPage: false });
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a restore of a downloaded backup: inspection, choice of parts, confirmation and the restart', async () => {
  const p = await openBackup();
  p.allow(/HTTP 50[234]|status of 50[234]|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE/);
  const { page } = p;
  const card = restoreCard(page);

  // Settings and icons alone are preselected both.
  const small = await download(page, ['Settings', 'Icon files']);
  const smallFile = path.join(env.stack.dir, 'small.ostbackup');
  await small.saveAs(smallFile);
  await upload(page, smallFile);
  await card.getByRole('group', { name: 'Restore these parts' }).waitFor();
  assert.ok(await card.getByLabel('Settings').isChecked());
  assert.ok(await card.getByLabel('Icon files').isChecked());
  await card.getByRole('button', { name: 'Discard' }).click();
  await card.getByLabel('Backup archive (.ostbackup)').waitFor();

  const full = await download(page, [
    'Groups and profiles',
    'Routing profiles and their rules',
    'Settings',
    'OTP accounts, secrets included',
    'IP lists and IP scans',
    'Icon files',
  ]);
  const file = path.join(env.stack.dir, 'full.ostbackup');
  await full.saveAs(file);
  let mark = env.stack.sim.requests().length;
  await upload(page, file);
  const parts = card.getByRole('group', { name: 'Restore these parts' });
  await parts.waitFor();
  await card.getByText('full.ostbackup').waitFor();
  await card.getByText('3.0 MiB').waitFor();
  const checked = await parts.getByRole('checkbox').evaluateAll((els) =>
    els.map((el) => [el.parentElement.textContent.trim(), el.checked]),
  );
  assert.deepEqual(checked, [
    ['Groups and profiles', true],
    ['Routing profiles and their rules', true],
    ['Settings', false],
    ['OTP accounts, secrets included', true],
    ['IP lists and IP scans', true],
    ['Icon files', false],
  ]);
  const [started] = since(mark, 'POST', /^\/v1\/restores$/);
  assert.equal(started.body.size, 3 << 20);
  assert.equal(started.body.sha256, createHash('sha256').update(readFileSync(file)).digest('hex'));

  await parts.getByLabel('Settings').check();
  await parts.getByLabel('OTP accounts, secrets included').uncheck();
  await card.getByText(/^Settings that belong to this device stay as they are/).waitFor();
  await screenshot(page, 'backup-ready-light');
  assert.deepEqual(await axeViolations(page), []);

  // The question: focus on Cancel, Escape closes it and gives the focus back.
  const apply = card.getByRole('button', { name: 'Restore and restart' });
  const dialog = page.getByRole('dialog', { name: 'Restore from the archive' });
  await apply.click();
  await dialog.waitFor();
  await dialog
    .getByText(
      "Ostrel replaces these parts of its data with the archive's: Groups and profiles, Routing profiles and their rules, Settings, IP lists and IP scans. It stops the running profile first",
      { exact: false },
    )
    .waitFor();
  await dialog.getByText('remembering the last profile', { exact: false }).waitFor();
  assert.ok(await dialog.getByRole('button', { name: 'Cancel' }).evaluate((el) => el === document.activeElement));
  assert.deepEqual(await axeViolations(page), []);
  await screenshot(page, 'backup-confirm-light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await screenshot(page, 'backup-confirm-dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.ok(await apply.evaluate((el) => el === document.activeElement), 'the focus returns to the button');
  await page.setViewportSize({ width: 375, height: 780 });
  await apply.scrollIntoViewIfNeeded();
  await screenshot(page, 'backup-ready-phone', { fullPage: false });
  await apply.click();
  await dialog.waitFor();
  await screenshot(page, 'backup-confirm-phone', { fullPage: false });
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.setViewportSize({ width: 1280, height: 860 });

  mark = env.stack.sim.requests().length;
  await apply.click();
  await dialog.getByRole('button', { name: 'Restore and restart' }).click();
  const [applied] = await eventually(() => {
    const found = since(mark, 'POST', /^\/v1\/restores\/\d+\/apply$/);
    return found.length ? found : null;
  });
  assert.deepEqual(applied.body.parts, ['profiles', 'routes', 'settings', 'ip_lists']);
  await page.getByRole('dialog', { name: 'Ostrel is restarting after the restore…' }).waitFor();
  await page.getByText('Ostrel is back.').waitFor({ timeout: 40000 });
  await card.getByLabel('Backup archive (.ostbackup)').waitFor();
  assert.equal(await page.evaluate(async () => (await import('./store.js')).getState().restore), null);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test("the apply answer's notes: skipped rules in the singular, done without a restart, still restoring", async () => {
  const p = await openBackup();
  const { page } = p;
  const card = restoreCard(page);
  const file = path.join(env.stack.dir, 'notes.ostbackup');
  await (await download(page, ['Groups and profiles', 'Routing profiles and their rules'])).saveAs(file);
  // Ostrel's answer is replaced on its way to the page; the simulator skips no rules.
  const cases = [
    [{ restored: ['routes'], skipped_rules: 1, restarting: false }, ['1 routing rule of the archive could not be read and were skipped.', 'Restored.'], ''],
    [{ state: 'restoring', restored: [], skipped_rules: 0, restarting: false }, [], 'Ostrel is restoring, then restarts…'],
  ];
  for (const [answer, toasts, overlay] of cases) {
    await page.route('**/api/v1/restores/*/apply', (route) => route.fulfill({ json: answer }));
    await upload(page, file);
    await card.getByRole('group', { name: 'Restore these parts' }).waitFor();
    await card.getByRole('button', { name: 'Restore and restart' }).click();
    await page.getByRole('dialog', { name: 'Restore from the archive' }).getByRole('button', { name: 'Restore and restart' }).click();
    for (const text of toasts) await page.locator('.toast').getByText(text, { exact: true }).waitFor();
    if (overlay) {
      await page.getByRole('dialog', { name: overlay }).waitFor();
      await page.evaluate(async () => (await import('./session.js')).dismissRestartWait());
    }
    await card.getByLabel('Backup archive (.ostbackup)').waitFor();
    await page.unroute('**/api/v1/restores/*/apply');
  }
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('without admin rights both cards are disabled under the notice', async () => {
  const allowed = [/HTTP 403: GET .*\/api\/v1\/logs|status of 403/];
  await onOwnStack(env.browser, ['--no-admin'], 'backup', allowed, async (page) => {
    await page.getByText('Backups and restores need admin rights on Ostrel.').waitFor();
    assert.ok(await page.getByRole('button', { name: 'Download backup' }).isDisabled());
    assert.ok(await page.getByLabel('Backup archive (.ostbackup)').isDisabled());
    assert.ok(await page.getByLabel('Settings').isDisabled());
  });
});
