// The connections view against the simulator: the list, filtering,
// sorting, closing one and all, the remembered closed switch, and the
// notice that stops polling without admin rights.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { useStack, openPage, signIn, eventually, screenshot, axeViolations, CTL, onOwnStack } from './harness.js';

// A running profile, so that there are connections to list.
const env = useStack(({ stack }) => {
  execFileSync(CTL, ['connect', 'last'], {
    env: { ...process.env, OSTREL_ADDR: stack.sim.addr, OSTREL_KEY_FILE: stack.sim.keyFile },
  });
});

const rows = (page) => page.locator('table.conn-table tbody tr');
const firstCells = (page) => rows(page).locator('td:first-child > div:first-child').allTextContents();

async function openView(viewport) {
  const p = await openPage(env.browser, viewport ? { viewport } : {});
  await signIn(p.page, env.stack.gateway);
  await p.page.goto(`${env.stack.gateway.url}#/connections`);
  await rows(p.page).first().waitFor();
  return p;
}

test('filter, sort by a header through its three clicks, and the counts', async () => {
  const p = await openView();
  const { page } = p;
  const total = await rows(page).count();
  assert.ok(total >= 5, `the simulator lists connections (${total})`);
  const ostrelOrder = await firstCells(page);

  await page.getByLabel('Filter connections').fill('FIREFOX');
  await eventually(async () => (await rows(page).count()) < total, { message: 'filtering' });
  for (const name of await firstCells(page)) assert.equal(name, 'firefox');
  await page.getByText(/, \d+ shown\./).waitFor();
  await page.getByLabel('Filter connections').fill('no such thing');
  await page.getByText('No connection matches “no such thing”.').waitFor();
  await page.getByLabel('Filter connections').fill('');

  const speed = page.getByRole('button', { name: 'Speed', exact: true });
  await speed.click();
  assert.equal(await page.locator('th[aria-sort]').getAttribute('aria-sort'), 'descending');
  await speed.click();
  assert.equal(await page.locator('th[aria-sort]').getAttribute('aria-sort'), 'ascending');
  await speed.click();
  assert.equal(await page.locator('th[aria-sort]').count(), 0);
  assert.equal(await page.getByLabel('Sort').inputValue(), '');
  // The list refreshes every second; Ostrel's order of the names stays.
  assert.deepEqual((await firstCells(page)).slice(0, 3), ostrelOrder.slice(0, 3));

  await page.getByLabel('Sort').selectOption({ label: 'Process or source' });
  const sorted = await firstCells(page);
  const copy = [...sorted].sort((a, b) => a.localeCompare(b, undefined, { sensitivity: 'base', numeric: true }));
  assert.deepEqual(sorted, copy, 'sorted by process or source');
  await page.getByRole('button', { name: 'Reverse the order' }).click();
  assert.deepEqual(await firstCells(page), [...copy].reverse());
  await page.getByText('Updated every second while this page is visible.', { exact: false }).waitFor();
  assert.deepEqual(await axeViolations(page), []);
  await screenshot(page, 'connections-light');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('closing one connection and all of them reaches Ostrel; hidden closed ones stay hidden', async () => {
  const p = await openView();
  const { page } = p;
  let mark = env.stack.sim.requests().length;
  await rows(page).first().getByRole('button', { name: 'Close the connection' }).click();
  const one = await eventually(() =>
    env.stack.sim.requests().slice(mark).find((r) => r.method === 'DELETE' && r.path === '/v1/connections'),
  );
  assert.equal(one.body.ids.length, 1);

  await page.getByLabel('Show closed').uncheck();
  await page.reload();
  await rows(page).first().waitFor();
  assert.equal(await page.getByLabel('Show closed').isChecked(), false, 'remembered across a reload');
  assert.equal(await page.locator('tr.closed').count(), 0);

  const closeAll = page.getByRole('button', { name: 'Close all' });
  const dialog = page.getByRole('dialog', { name: 'Close all connections' });
  await closeAll.click();
  await dialog.waitFor();
  assert.ok(await dialog.getByRole('button', { name: 'Cancel' }).evaluate((el) => el === document.activeElement));
  await screenshot(page, 'connections-close-all');
  assert.deepEqual(await axeViolations(page), []);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.ok(await closeAll.evaluate((el) => el === document.activeElement), 'the focus returns to the opener');

  mark = env.stack.sim.requests().length;
  await closeAll.click();
  await dialog.getByRole('button', { name: 'Close all' }).click();
  const all = await eventually(() =>
    env.stack.sim.requests().slice(mark).find((r) => r.method === 'DELETE' && r.path === '/v1/connections'),
  );
  assert.deepEqual(all.body.all, true);
  await page.getByText(/^Closed \d+ connections?\.$/).waitFor();
  await page.getByLabel('Show closed').check();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('without admin rights the list is asked for once, with the notice and the admin banner', async () => {
  const allowed = [/HTTP 403: GET .*\/api\/v1\/(connections|logs)/, /status of 403/];
  await onOwnStack(env.browser, ['--no-admin'], 'connections', allowed, async (page, own) => {
    await page.getByText('The connection list needs admin rights.').waitFor();
    await page.getByText(/lacks admin rights, so Ostrel refuses/).first().waitFor();
    const asked = () => own.sim.requests().filter((r) => r.path === '/v1/connections').length;
    const before = asked();
    await page.waitForTimeout(2500);
    assert.equal(asked(), before, 'no polling after "forbidden"');
    await page.getByRole('button', { name: 'Try again' }).click();
    await eventually(() => asked() === before + 1, { message: 'one more request' });
    await screenshot(page, 'connections-forbidden-light');

    await page.getByRole('button', { name: 'Dismiss' }).click();
    await page.reload();
    await page.getByText('The connection list needs admin rights.').waitFor();
    assert.equal(await page.locator('.banner').count(), 0, 'the dismissed admin notice stays hidden');
  });
});
