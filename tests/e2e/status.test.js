// The status view against the simulator: its figures, and its actions as
// the simulator's request record sees them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { useStack, startStack, openPage, signIn, eventually, screenshot, CTL } from './harness.js';

const env = useStack();

function ctl(...args) {
  return ctlOf(env.stack, ...args);
}

function ctlOf(stack, ...args) {
  return execFileSync(CTL, args, {
    env: { ...process.env, OSTREL_ADDR: stack.sim.addr, OSTREL_KEY_FILE: stack.sim.keyFile },
  }).toString();
}

// Waits until the simulator has received a request like `want` after `from`.
function received(from, want, stack = env.stack) {
  return eventually(
    () =>
      stack.sim
        .requests()
        .slice(from)
        .find(
          (r) =>
            r.method === want.method &&
            (want.path instanceof RegExp ? want.path.test(r.path) : r.path === want.path) &&
            Object.entries(want.body || {}).every(([k, v]) => JSON.stringify(r.body?.[k]) === JSON.stringify(v)),
        ),
    { message: `${want.method} ${want.path} ${JSON.stringify(want.body || {})}` },
  );
}

test('the status view shows Ostrel as it is and its actions reach Ostrel', async () => {
  const p = await openPage(env.browser);
  const { page } = p;
  await signIn(page, env.stack.gateway);
  const connection = page.getByRole('region', { name: 'Connection' });
  const ostrel = page.getByRole('region', { name: 'Ostrel' });

  // Idle with a last profile: the card shows it and Connect starts it again.
  await connection.getByText('Connect starts this profile again.').waitFor();
  await connection.getByText('Warsaw 01').waitFor();
  await ostrel.getByText('127.0.0.1:2080').waitFor();
  assert.equal(await ostrel.getByText('Headless').count(), 1);
  assert.equal(await page.getByRole('switch', { name: 'System proxy' }).count(), 0, 'headless: no system proxy');
  assert.equal(await page.getByRole('region', { name: 'Live traffic' }).getByText('No profile is running.').count(), 1);

  let mark = env.stack.sim.requests().length;
  await connection.getByRole('button', { name: 'Connect' }).click();
  await received(mark, { method: 'PUT', path: '/v1/connection', body: { select: 'last' } });
  await connection.getByText('Connected').first().waitFor();
  await connection.getByRole('button', { name: 'Disconnect' }).waitFor();
  await page.locator('.rate-chart').waitFor();
  await page.getByRole('banner').getByText('Warsaw 01').waitFor();

  mark = env.stack.sim.requests().length;
  await page.getByRole('switch', { name: 'Tun mode' }).click();
  await received(mark, { method: 'PUT', path: '/v1/modes', body: { tun: true } });
  await eventually(() => page.getByRole('switch', { name: 'Tun mode' }).isChecked(), { message: 'Tun on' });
  await page.getByRole('banner').getByText('Tun', { exact: true }).waitFor();

  mark = env.stack.sim.requests().length;
  await page.getByLabel('Routing profile').selectOption({ label: 'Bypass LAN and mainland China' });
  await received(mark, { method: 'PUT', path: '/v1/routes/active', body: { id: 2 } });

  mark = env.stack.sim.requests().length;
  await connection.getByRole('button', { name: 'Restart' }).click();
  await received(mark, { method: 'PUT', path: '/v1/connection', body: { select: 'last', restart: true } });
  await page.getByText('The profile restarted.').waitFor();
  await screenshot(page, 'status-running-light');

  mark = env.stack.sim.requests().length;
  await connection.getByRole('button', { name: 'Disconnect' }).click();
  await received(mark, { method: 'DELETE', path: '/v1/connection' });
  await connection.getByRole('button', { name: 'Connect' }).waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a running test can be cancelled from the tests card', async () => {
  // A slow simulator, so that the test still runs however long the page takes.
  const slow = await startStack(['--speed', '0.05']);
  const p = await openPage(env.browser);
  const { page } = p;
  try {
    await signIn(page, slow.gateway);
    const tests = page.getByRole('region', { name: 'Tests' });
    ctlOf(slow, 'test', 'speed', '--group', '2', '--no-wait');
    await tests.getByText('Speed test').waitFor();
    const mark = slow.sim.requests().length;
    await tests.getByRole('button', { name: 'Cancel' }).click();
    await received(mark, { method: 'DELETE', path: /^\/v1\/tests\/\d+$/ }, slow);
    await page.getByText(/^The test (was cancelled|is stopping)\.$/).waitFor();
    await tests.getByText('Cancelled').waitFor();
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
    await slow.stop();
  }
});

test('two connection actions started quickly run only the first', async () => {
  const p = await openPage(env.browser);
  const { page } = p;
  await signIn(page, env.stack.gateway);
  await page.getByRole('region', { name: 'Connection' }).getByRole('button', { name: 'Connect' }).waitFor();
  const mark = env.stack.sim.requests().length;
  await page.evaluate(async () => {
    const { actions } = await import('./session.js');
    actions.connectLast();
    actions.disconnect();
  });
  await received(mark, { method: 'PUT', path: '/v1/connection' });
  await page.getByRole('region', { name: 'Connection' }).getByRole('button', { name: 'Disconnect' }).waitFor();
  assert.equal(
    env.stack.sim.requests().slice(mark).filter((r) => r.path === '/v1/connection' && r.method === 'DELETE').length,
    0,
  );
  ctl('disconnect');
  assert.deepEqual(p.problems, []);
  await p.close();
});
