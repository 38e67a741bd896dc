// Signing in and out against the real gateway: wrong password, the rate
// limit, success, a reload that keeps the session, sign-out.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, startStack, openPage, signIn, axeViolations, screenshot, eventually } from './harness.js';

const env = useStack();

test('no stored token: the sign-in view shows without any request', async () => {
  const p = await openPage(env.browser);
  const requests = [];
  p.page.on('request', (r) => requests.push(new URL(r.url()).pathname));
  await p.page.goto(env.stack.gateway.url);
  await p.page.getByLabel('Password').waitFor();
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'login-password');
  assert.ok(await p.page.getByRole('button', { name: 'Sign in' }).isDisabled(), 'empty password cannot be sent');
  assert.deepEqual(requests.filter((r) => r.startsWith('/auth/') || r.startsWith('/api/')), []);
  assert.deepEqual(await axeViolations(p.page), []);
  for (const scheme of ['light', 'dark']) {
    await p.page.emulateMedia({ colorScheme: scheme });
    await screenshot(p.page, `login-${scheme}`);
  }
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a wrong password is refused and stays selected; the right one signs in; reload keeps the session; sign out', async () => {
  const p = await openPage(env.browser);
  p.allow(/HTTP 401: POST .*\/auth\/login/);
  p.allow(/status of 401/);
  // A poll that is under way when the server ends the session is refused.
  p.allow(/HTTP 401: GET .*\/api\/v1\//);
  const { page } = p;
  await page.goto(env.stack.gateway.url);
  const field = page.getByLabel('Password');
  await field.fill('not the password');
  await field.press('Enter');
  await page.getByText('Wrong password.').waitFor();
  const selected = await page.evaluate(() => {
    const el = document.activeElement;
    return el.id === 'login-password' && el.selectionStart === 0 && el.selectionEnd === el.value.length;
  });
  assert.ok(selected, 'the wrong password is selected for retyping');

  await field.fill(env.stack.gateway.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('heading', { name: 'Status', level: 1 }).waitFor();
  assert.equal(await field.count(), 0);
  assert.ok(await page.evaluate(() => localStorage.getItem('ostrel-web-token')), 'the CSRF token is stored');

  await page.reload();
  await page.getByRole('heading', { name: 'Status', level: 1 }).waitFor();
  assert.equal(await page.getByLabel('Password').count(), 0, 'still signed in after a reload');

  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByLabel('Password').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('ostrel-web-token')), null);
  await page.reload();
  await page.getByLabel('Password').waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a token the gateway no longer knows leads to the sign-in view and is forgotten', async () => {
  const p = await openPage(env.browser);
  // The status is asked for beside the session check; with a stale token it is refused.
  p.allow(/HTTP 401: GET .*\/api\/v1\/status|status of 401/);
  const { page } = p;
  await page.goto(env.stack.gateway.url);
  await page.evaluate(() => localStorage.setItem('ostrel-web-token', 'stale'));
  await page.reload();
  await page.getByLabel('Password').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('ostrel-web-token')), null);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('after repeated failures the gateway rate-limits and the button counts down', async () => {
  // A gateway of its own: its limiter locks this address for a minute.
  const own = await startStack();
  const p = await openPage(env.browser);
  p.allow(/HTTP 40[1]|HTTP 429|status of 4(01|29)/);
  const { page } = p;
  try {
    await page.goto(own.gateway.url);
    const field = page.getByLabel('Password');
    const button = page.getByRole('button', { name: 'Sign in' });
    for (let i = 0; i < 5; i++) {
      await field.fill(`wrong ${i}`);
      await button.click();
      await page.getByText('Wrong password.').waitFor();
      await eventually(async () => (await button.textContent()).trim() === 'Sign in', { message: 'idle button' });
    }
    await field.fill(own.gateway.password);
    await button.click();
    const error = page.locator('#login-error');
    await eventually(async () => /^Too many failed attempts\. Try again in \d+ s\.$/.test(await error.textContent()), {
      message: 'the rate-limit text',
    });
    const first = Number(/in (\d+) s/.exec(await error.textContent())[1]);
    assert.ok(first > 50 && first <= 60, `about a minute to wait, got ${first}`);
    assert.ok(await button.isDisabled(), 'sign-in is blocked while waiting');
    await eventually(async () => Number(/in (\d+) s/.exec(await error.textContent())[1]) < first, {
      timeout: 3000,
      message: 'the countdown',
    });
    await screenshot(page, 'login-rate-limited');
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
    await own.stop();
  }
});

test('a rate-limit answer without a retry time blocks sign-in for 60 s', async () => {
  const p = await openPage(env.browser);
  p.allow(/HTTP 429|status of 429/);
  const { page } = p;
  await page.route(/\/auth\/login$/, (route) =>
    route.fulfill({
      status: 429,
      contentType: 'application/json',
      body: '{"error":{"code":"rate_limited","message":"Too many failed logins"}}',
    }),
  );
  await page.goto(env.stack.gateway.url);
  await page.getByLabel('Password').fill('anything');
  await page.getByLabel('Password').press('Enter');
  await page.getByText('Too many failed attempts. Try again in 60 s.').waitFor();
  assert.ok(await page.getByRole('button', { name: 'Sign in' }).isDisabled());
  await page.getByText('Too many failed attempts. Try again in 59 s.').waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a request refused during signing out is no expired session', async () => {
  const p = await openPage(env.browser);
  p.allow(/HTTP 401: GET .*\/api\/v1\/connections|status of 401/);
  const { page } = p;
  await signIn(page, env.stack.gateway);
  await page.getByRole('heading', { name: 'Status', level: 1 }).waitFor();
  // The server ends the session while the browser still waits for the
  // answer to the sign-out, and a request of the session is refused then.
  const hold = () => {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    return { held, release };
  };
  const request = hold();
  const answer = hold();
  const serverDone = hold();
  await page.route('**/api/v1/connections', async (route) => {
    await request.held;
    await route.continue();
  });
  await page.route('**/auth/logout', async (route) => {
    const response = await route.fetch();
    serverDone.release();
    await answer.held;
    await route.fulfill({ response });
  });
  await page.evaluate(() =>
    import('./client.js').then(({ api }) => {
      api.get('api/v1/connections').catch(() => {});
    }),
  );
  await page.getByRole('button', { name: 'Sign out' }).click();
  await serverDone.held;
  const refused = page.waitForResponse((r) => r.url().includes('/api/v1/connections'));
  request.release();
  assert.equal((await refused).status(), 401);
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
  answer.release();
  await page.getByLabel('Password').waitFor();
  assert.equal(await page.getByText('Your session has ended. Sign in again.').count(), 0);
  assert.deepEqual(p.problems, []);
  await p.close();
});
