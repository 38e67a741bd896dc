// Ostrel and the gateway going away and coming back: the banners, the
// restart overlay, and the end of a session the gateway forgot.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, openPage, signIn, eventually, screenshot, axeViolations } from './harness.js';

const env = useStack();

// While Ostrel or the gateway is down, requests fail on purpose.
function allowOutage(p) {
  p.allow(/HTTP 50[234]|status of 50[234]/);
  p.allow(/ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET/);
  p.allow(/HTTP 401|status of 401/);
}

test('the red banner shows while Ostrel is unreachable and goes when it is back', async () => {
  const p = await openPage(env.browser);
  allowOutage(p);
  const { page } = p;
  await signIn(page, env.stack.gateway);
  const connect = page.getByRole('region', { name: 'Connection' }).getByRole('button', { name: 'Connect' });
  await connect.waitFor();
  assert.ok(await connect.isEnabled());

  await env.stack.sim.stop();
  const banner = page.locator('.banner.bad');
  await banner.getByText('Ostrel is not reachable. Retrying…').waitFor({ timeout: 15000 });
  await banner.getByText(/is not reachable: /).waitFor();
  assert.ok(await connect.isDisabled(), 'changing buttons are disabled while Ostrel is away');
  await screenshot(page, 'banner-unreachable-light');
  assert.deepEqual(await axeViolations(page), []);
  await page.emulateMedia({ colorScheme: 'dark' });
  await screenshot(page, 'banner-unreachable-dark');

  await env.stack.sim.start();
  await banner.waitFor({ state: 'detached', timeout: 15000 });
  await eventually(() => connect.isEnabled(), { message: 'Connect enabled again' });
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('the restart overlay waits until Ostrel went down and answers again', async () => {
  const p = await openPage(env.browser);
  allowOutage(p);
  const { page } = p;
  await signIn(page, env.stack.gateway);
  await page.getByText('Mixed inbound').waitFor();
  await page.evaluate(async () => {
    const { waitForRestart } = await import('./session.js');
    waitForRestart('Restarting Ostrel…');
  });
  const overlay = page.getByRole('dialog', { name: 'Restarting Ostrel…' });
  await overlay.waitFor();
  await overlay.getByText(/The page carries on when Ostrel answers again\. 0:0\d/).waitFor();
  await screenshot(page, 'restart-overlay-light');
  assert.deepEqual(await axeViolations(page), []);
  await env.stack.sim.stop();
  await page.waitForTimeout(2500);
  assert.ok(await overlay.isVisible(), 'still waiting while Ostrel is down');
  await env.stack.sim.start();
  await overlay.waitFor({ state: 'hidden', timeout: 15000 });
  await page.getByText('Ostrel is back.').waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('the gateway going away shows its banner; coming back without the session ends it', async () => {
  const p = await openPage(env.browser);
  allowOutage(p);
  const { page } = p;
  await signIn(page, env.stack.gateway);
  await page.getByText('Mixed inbound').waitFor();
  await env.stack.gateway.stop();
  await page
    .locator('.banner.bad')
    .getByText('Lost the connection to the web UI server. Reconnecting…')
    .waitFor({ timeout: 15000 });
  await screenshot(page, 'banner-gateway-lost-light');
  // Sessions live in the gateway's memory: a restarted gateway knows none.
  await env.stack.gateway.start({ samePort: true });
  await page.getByLabel('Password').waitFor({ timeout: 20000 });
  await page.getByText('Your session has ended. Sign in again.').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('ostrel-web-token')), null);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('an answer "restarting" shows the amber banner until a status request succeeds', async () => {
  const p = await openPage(env.browser);
  allowOutage(p);
  const { page } = p;
  await signIn(page, env.stack.gateway);
  await page.getByText('Mixed inbound').waitFor();
  let refusing = true;
  await page.route(/\/api\/v1\/status$/, (route) =>
    refusing
      ? route.fulfill({
          status: 503,
          contentType: 'application/json',
          body: '{"error":{"code":"restarting","message":"Ostrel restarts after a restore"}}',
        })
      : route.fallback(),
  );
  await page.evaluate(async () => (await import('./session.js')).loadStatus());
  const banner = page.locator('.banner.warn');
  await banner.getByText('Ostrel is restarting…').waitFor();
  await banner.getByText('The page carries on once Ostrel answers again.').waitFor();
  assert.ok(await page.getByRole('switch', { name: 'Tun mode' }).isDisabled(), 'changes wait while Ostrel restarts');
  await screenshot(page, 'banner-restarting-light');
  refusing = false;
  await banner.waitFor({ state: 'detached', timeout: 10000 });
  await eventually(async () => !(await page.getByRole('switch', { name: 'Tun mode' }).isDisabled()), {
    message: 'Tun switch enabled again',
  });
  assert.deepEqual(p.problems, []);
  await p.close();
});
