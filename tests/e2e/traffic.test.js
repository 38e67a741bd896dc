// The traffic view against the simulator: the live chart with its four
// series, the totals by profile and by app over each period as the
// simulator's request record sees them, the rows shown a hundred at a time,
// and the states without figures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { useStack, openPage, signIn, eventually, screenshot, axeViolations, CTL } from './harness.js';

const env = useStack();

function ctl(...args) {
  return execFileSync(CTL, args, {
    env: { ...process.env, OSTREL_ADDR: env.stack.sim.addr, OSTREL_KEY_FILE: env.stack.sim.keyFile },
  }).toString();
}

// The totals requests the simulator received after `from`.
const totalsAsked = (from) => env.stack.sim.requests().slice(from).filter((r) => r.path === '/v1/stats/traffic');

async function openView(options = {}) {
  const p = await openPage(env.browser, options);
  for (const re of options.allow || []) p.allow(re);
  await signIn(p.page, env.stack.gateway);
  await p.page.goto(`${env.stack.gateway.url}#/traffic`);
  await p.page.getByRole('heading', { name: 'Traffic', level: 1 }).waitFor();
  return p;
}

const rows = (page) => page.locator('table.totals-table tbody tr');
const barWidths = (page) => page.locator('.total-bar > span').evaluateAll((spans) => spans.map((s) => s.style.width));

test('the live chart of a running profile and the totals by profile, a hundred rows at a time', async () => {
  ctl('connect', 'last');
  const mark = env.stack.sim.requests().length;
  const p = await openView();
  const { page } = p;
  try {
    const live = page.getByRole('region', { name: 'Live' });
    await live.getByRole('img', { name: 'Traffic rate over the last two minutes' }).waitFor();
    assert.deepEqual(await live.locator('.legend-label').allTextContents(), [
      'Proxy download',
      'Proxy upload',
      'Direct download',
      'Direct upload',
    ]);
    await eventually(async () => !/Peak download 0 B\/s/.test(await live.textContent()), { message: 'a peak above 0' });
    assert.equal(await live.getByText('No profile is running', { exact: false }).count(), 0);

    const totals = page.getByRole('region', { name: 'Totals', exact: true });
    await rows(page).first().waitFor();
    const asked = totalsAsked(mark);
    assert.equal(asked.length, 1);
    assert.equal(asked[0].query.by, 'profile');
    assert.equal(Number(asked[0].query.to) - Number(asked[0].query.from), 86400);
    assert.equal(await totals.getByRole('columnheader').first().textContent(), 'Profile');
    assert.equal(await totals.getByRole('button', { name: '24 hours' }).getAttribute('aria-pressed'), 'true');
    await totals.getByText(/ – .* · ↑ \d.* · ↓ \d/).waitFor();

    assert.equal(await rows(page).count(), 100);
    // A few samples, so that the chart shows lines.
    await eventually(async () => (await live.locator('.series.s1 .line').count()) === 1, { message: 'a line' });
    await page.waitForTimeout(4000);
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, 'traffic-running-light', { fullPage: false });
    await page.emulateMedia({ colorScheme: 'dark' });
    await screenshot(page, 'traffic-running-dark', { fullPage: false });
    await page.setViewportSize({ width: 375, height: 800 });
    await screenshot(page, 'traffic-running-phone', { fullPage: false });
    await page.evaluate(() => window.scrollTo(0, 600));
    await screenshot(page, 'traffic-phone-table', { fullPage: false });
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.emulateMedia({ colorScheme: 'light' });
    const widths = (await barWidths(page)).map((w) => parseFloat(w));
    assert.equal(Math.max(...widths), 100, 'the largest total fills its bar');
    assert.ok(widths.every((w) => w >= 1));
    await totals.getByRole('button', { name: /^Show more \(\d+ more\)$/ }).click();
    const all = await rows(page).count();
    assert.ok(all > 100, `all rows (${all})`);
    assert.equal(await totals.getByRole('button', { name: /^Show more/ }).count(), 0);

    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
    ctl('disconnect');
  }
});

test('by app, each period and the refresh button ask again; the rows start again at a hundred', async () => {
  const p = await openView();
  const { page } = p;
  const totals = page.getByRole('region', { name: 'Totals', exact: true });
  await rows(page).first().waitFor();
  await totals.getByRole('button', { name: /^Show more/ }).click();
  await page.getByText('No profile is running, so there is no traffic through Ostrel.').waitFor();

  const cases = [
    { press: 'By app', by: 'app', seconds: 86400, column: 'App' },
    { press: '7 days', by: 'app', seconds: 7 * 86400, column: 'App' },
    { press: '30 days', by: 'app', seconds: 30 * 86400, column: 'App' },
    { press: 'By profile', by: 'profile', seconds: 30 * 86400, column: 'Profile' },
    { press: 'Refresh totals', by: 'profile', seconds: 30 * 86400, column: 'Profile' },
  ];
  for (const c of cases) {
    const mark = env.stack.sim.requests().length;
    await totals.getByRole('button', { name: c.press }).click();
    const asked = await eventually(() => totalsAsked(mark)[0], { message: `the totals after ${c.press}` });
    assert.equal(asked.query.by, c.by, c.press);
    assert.equal(Number(asked.query.to) - Number(asked.query.from), c.seconds, c.press);
    await eventually(async () => (await totals.getByRole('columnheader').first().textContent()) === c.column);
    await rows(page).first().waitFor();
    if (c.by === 'app') await totals.getByRole('cell', { name: '(unknown)' }).waitFor();
  }
  assert.equal(await rows(page).count(), 100, 'a new grouping starts again at 100 rows');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('all totals 0 still draw bars of 1 %; no items say so', async () => {
  const p = await openView();
  const { page } = p;
  let items = [
    { id: 1, name: 'Idle one', up: 0, down: 0 },
    { id: 2, name: '', up: 0, down: 0 },
  ];
  await page.route(/\/api\/v1\/stats\/traffic\?/, (route) =>
    route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ by: 'profile', from: 1700000000, to: 1700086400, items }),
    }),
  );
  const totals = page.getByRole('region', { name: 'Totals', exact: true });
  await totals.getByRole('button', { name: 'Refresh totals' }).click();
  await totals.getByRole('cell', { name: 'Idle one' }).waitFor();
  assert.deepEqual(await barWidths(page), ['1%', '1%']);
  await totals.getByText('· ↑ 0 B · ↓ 0 B', { exact: false }).waitFor();
  items = [];
  await totals.getByRole('button', { name: 'Refresh totals' }).click();
  await totals.getByText('No traffic in this period.').waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('with statistics off in Ostrel the totals card says so, without an error box', async () => {
  ctl('settings', 'set', 'connection_stats=false');
  const p = await openView({ allow: [/HTTP 409: GET .*\/api\/v1\/stats\/traffic|status of 409/] });
  const { page } = p;
  try {
    const totals = page.getByRole('region', { name: 'Totals', exact: true });
    await totals
      .getByText("Traffic statistics are turned off in Ostrel. Turn them on in Ostrel's settings to see totals here.")
      .waitFor();
    assert.equal(await totals.locator('.error-box').count(), 0);
    await screenshot(page, 'traffic-stats-off-light');
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
    ctl('settings', 'set', 'connection_stats=true');
  }
});
