// The system view against the gateway and the simulator: the facts, the
// password change (signing the other sessions out) and its refusals, the
// password-file case, restart and shutdown with their confirmations.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  useStack,
  startStack,
  openPage,
  signIn,
  eventually,
  screenshot,
  screenshotSchemes,
  axeViolations,
  CTL,
} from './harness.js';

const env = useStack();

function ctl(stack, ...args) {
  return execFileSync(CTL, args, {
    env: { ...process.env, OSTREL_ADDR: stack.sim.addr, OSTREL_KEY_FILE: stack.sim.keyFile },
  }).toString();
}

async function openView(gateway, options = {}) {
  const p = await openPage(env.browser, options);
  for (const re of options.allow || []) p.allow(re);
  await signIn(p.page, gateway, options.password);
  await p.page.goto(`${gateway.url}#/system`);
  await p.page.getByRole('heading', { name: 'System', level: 1 }).waitFor();
  return p;
}

const focused = (locator) => locator.evaluate((el) => el === document.activeElement);

test('the facts of Ostrel and of a gateway without TLS, in light, dark and at phone width', async () => {
  const p = await openView(env.stack.gateway);
  const { page } = p;
  const ostrel = page.getByRole('region', { name: 'Ostrel' });
  await ostrel.getByText('Headless').waitFor();
  const facts = async (region) =>
    Object.fromEntries(
      await region.locator('dt').evaluateAll((dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])),
    );
  const o = await facts(ostrel);
  assert.match(o.Version, /^\d+\.\d+/);
  assert.equal(o.Core, 'Down', 'no profile runs');
  assert.equal(o['Mixed inbound'], '127.0.0.1:2080');
  assert.equal(o['Admin rights'], 'Yes');
  assert.match(o['Can run Tun'], /^(Yes|No|Unknown yet)$/);

  const web = page.getByRole('region', { name: 'Web UI server' });
  const g = await facts(web);
  assert.equal(g.HTTPS, 'Off');
  assert.equal(g['Ostrel address'], env.stack.sim.addr);
  assert.equal(g['Certificate SHA-256'], undefined, 'no certificate without TLS');
  assert.equal(await web.getByRole('button', { name: 'Copy the fingerprint' }).count(), 0);
  assert.equal(await page.getByRole('region', { name: 'Password' }).getByLabel('Current password').count(), 1);
  await page.getByText('Sessions end after 12 hours without use, and after 7 days at most.').waitFor();

  assert.deepEqual(await axeViolations(page), []);
  await screenshot(page, 'system-facts-light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await screenshot(page, 'system-facts-dark');
  await page.setViewportSize({ width: 375, height: 800 });
  await screenshot(page, 'system-facts-phone');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('the password form checks as typed and shows the gateway\'s refusals', async () => {
  const p = await openView(env.stack.gateway);
  p.allow(/HTTP 40[01]: POST .*\/auth\/password|status of 40[01]/);
  const { page } = p;
  const card = page.getByRole('region', { name: 'Password' });
  const change = card.getByRole('button', { name: 'Change password' });
  const help = card.locator('#pw-new-help');

  await card.getByLabel('Current password').fill(env.stack.gateway.password);
  await card.getByLabel('New password', { exact: true }).fill('1234567');
  await card.getByLabel('New password again').fill('1234567');
  assert.ok(await change.isDisabled(), '7 characters are too few');
  assert.match(await help.getAttribute('class'), /field-error/);
  assert.equal(await card.getByLabel('New password', { exact: true }).getAttribute('aria-invalid'), 'true');
  // Eight characters, counted as characters, not bytes.
  await card.getByLabel('New password', { exact: true }).fill('ÿÿÿÿÿÿÿÿ');
  assert.doesNotMatch(await help.getAttribute('class'), /field-error/);
  await card.getByText('The passwords differ.').waitFor();
  assert.ok(await change.isDisabled());
  await screenshotSchemes(page, 'system-password-invalid');

  const cases = [
    { current: 'not the password', next: 'a new password', shown: 'The current password is wrong.' },
    // The gateway's own rule: at most 4096 bytes.
    { current: env.stack.gateway.password, next: 'x'.repeat(5000), shown: 'Ostrel refused the request. The password is longer than 4096 bytes' },
  ];
  for (const c of cases) {
    await card.getByLabel('Current password').fill(c.current);
    await card.getByLabel('New password', { exact: true }).fill(c.next);
    await card.getByLabel('New password again').fill(c.next);
    await change.click();
    await card.getByRole('alert').getByText(c.shown).waitFor();
    assert.equal(await card.getByLabel('Current password').inputValue(), c.current, 'the fields stay after a refusal');
  }
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('changing the password keeps this browser signed in and signs the other sessions out', async () => {
  const { gateway } = env.stack;
  const other = await openPage(env.browser);
  other.allow(/HTTP 401|status of 401/);
  await signIn(other.page, gateway);
  const p = await openView(gateway);
  const { page } = p;
  const card = page.getByRole('region', { name: 'Password' });
  const fresh = 'a much better password';
  await card.getByLabel('Current password').fill(gateway.password);
  await card.getByLabel('New password', { exact: true }).fill(fresh);
  await card.getByLabel('New password again').fill(fresh);
  await card.getByRole('button', { name: 'Change password' }).click();
  await card.getByText('Password changed. Other sessions were signed out.').waitFor();
  for (const label of ['Current password', 'New password', 'New password again'])
    assert.equal(await card.getByLabel(label, { exact: true }).inputValue(), '', `${label} emptied`);

  // The other browser learns it from its event stream.
  await other.page.getByLabel('Password').waitFor({ timeout: 15000 });
  await other.page.getByText('Your session has ended. Sign in again.').waitFor();
  await signIn(other.page, gateway, fresh);

  await page.reload();
  await page.getByRole('heading', { name: 'System', level: 1 }).waitFor();
  assert.equal(await page.locator('#login-password').count(), 0, 'this browser is still signed in');
  gateway.password = fresh;
  assert.deepEqual(p.problems, []);
  assert.deepEqual(other.problems, []);
  await other.close();
  await p.close();
});

test('a password file, HTTPS with its fingerprint, and no admin rights', async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'ostrel-e2e-pw-'));
  const file = path.join(dir, 'password');
  writeFileSync(file, 'from the secret file\n');
  const own = await startStack(['--no-admin'], ['--password-file', file, '--tls', 'on']);
  const p = await openView(own.gateway, {
    password: 'from the secret file',
    ignoreHTTPSErrors: true,
    allow: [/HTTP 403: GET .*\/api\/v1\/logs|status of 403/],
  });
  const { page } = p;
  try {
    await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const card = page.getByRole('region', { name: 'Password' });
    await card.getByText('The password comes from a password file (--password-file). Change it there and restart ostrelctl web.').waitFor();
    assert.equal(await card.locator('input').count(), 0, 'no password form');

    const web = page.getByRole('region', { name: 'Web UI server' });
    await web.getByText('On', { exact: true }).waitFor();
    const fingerprint = await web.locator('.fingerprint').textContent();
    assert.match(fingerprint, /^[0-9A-Fa-f:]{64,}$/);
    await web.getByRole('button', { name: 'Copy the fingerprint' }).click();
    await web.getByText('Copied.').waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), fingerprint);
    await web.getByText('Compare it with the one ostrelctl web printed at its start before you trust the certificate.').waitFor();

    const program = page.getByRole('region', { name: 'Program' });
    await program.getByText('Restart and shut down need admin rights on Ostrel.').waitFor();
    assert.ok(await program.getByRole('button', { name: 'Restart Ostrel' }).isDisabled());
    assert.ok(await program.getByRole('button', { name: 'Shut down Ostrel' }).isDisabled());
    const admin = await page.getByRole('region', { name: 'Ostrel' }).locator('dt:text-is("Admin rights") + dd').textContent();
    assert.equal(admin, 'No');
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, 'system-password-file-light');
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
    await own.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('restart and shut down ask first, then reach Ostrel', async () => {
  // Slowed down, so that the restart is seen going down and coming back.
  const own = await startStack(['--speed', '0.1']);
  ctl(own, 'connect', 'last');
  const p = await openView(own.gateway);
  p.allow(/HTTP 50[234]|status of 50[234]|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET/);
  const { page } = p;
  try {
    const program = page.getByRole('region', { name: 'Program' });
    const restart = program.getByRole('button', { name: 'Restart Ostrel' });
    const dialog = page.getByRole('dialog', { name: 'Restart Ostrel' });
    await restart.click();
    await dialog.getByText('Ostrel restarts and the connection drops for a moment.', { exact: false }).waitFor();
    assert.ok(await focused(dialog.getByRole('button', { name: 'Restart' })), 'the focus moves into the dialog');
    await screenshotSchemes(page, 'system-restart-confirm');
    assert.deepEqual(await axeViolations(page), []);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.ok(await focused(restart), 'the focus returns to the opener');
    assert.equal(own.sim.requests().filter((r) => r.path === '/v1/restart').length, 0, 'nothing sent after Escape');

    await restart.click();
    await dialog.getByRole('button', { name: 'Restart' }).click();
    const overlay = page.getByRole('dialog', { name: 'Ostrel is restarting and resumes the running profile…' });
    await overlay.waitFor();
    await screenshot(page, 'system-restart-overlay');
    await overlay.waitFor({ state: 'hidden', timeout: 20000 });
    await page.getByText('Ostrel is back.').waitFor();
    assert.equal(own.sim.requests().filter((r) => r.method === 'POST' && r.path === '/v1/restart').length, 1);

    const shutdown = program.getByRole('button', { name: 'Shut down Ostrel' });
    const ask = page.getByRole('dialog', { name: 'Shut down Ostrel' });
    await eventually(() => shutdown.isEnabled(), { message: 'Shut down enabled' });
    await shutdown.click();
    await ask.getByText('The web UI cannot start it again', { exact: false }).waitFor();
    assert.ok(await focused(ask.getByRole('button', { name: 'Cancel' })), 'a dangerous question focuses Cancel');
    await screenshotSchemes(page, 'system-shutdown-confirm');
    await ask.getByRole('button', { name: 'Shut down' }).click();
    await page.getByText('Ostrel is shutting down.').waitFor();
    assert.equal(own.sim.requests().filter((r) => r.method === 'POST' && r.path === '/v1/shutdown').length, 1);
    await eventually(() => own.sim.proc.exitCode !== null, { message: 'the simulator exits' });
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
    await own.stop();
  }
});
