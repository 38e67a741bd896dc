// The logs view against the simulator's log: the toolbar, following and
// "Jump to end", a burst larger than the view keeps, a restart of the
// simulator, and the error page without admin rights.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { useStack, startStack, openPage, signIn, eventually, screenshot, axeViolations, CTL, onOwnStack } from './harness.js';

const SIM_ARGS = ['--test-controls', '--log-capacity', '20000'];
const env = useStack(undefined, SIM_ARGS);

function ctl(stack, ...args) {
  return execFileSync(CTL, args, {
    env: { ...process.env, OSTREL_ADDR: stack.sim.addr, OSTREL_KEY_FILE: stack.sim.keyFile },
  }).toString();
}
const burst = (stack, n) => ctl(stack, 'call', 'POST', '/v1/sim/log', `lines=${n}`);

const logLines = (page) => page.locator('.log .log-line');
// The texts of the lines as shown, without their times.
const shownTexts = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.log .log-line')].map((el) =>
      [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join(''),
    ),
  );

async function openLogs(stack, options) {
  const p = await openPage(env.browser, options);
  await signIn(p.page, stack.gateway);
  await p.page.goto(`${stack.gateway.url}#/logs`);
  await logLines(p.page).first().waitFor();
  return p;
}

test('filter, time, pause with the held count, copy, clear and "Jump to end"', async () => {
  const p = await openLogs(env.stack);
  const { page } = p;
  await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  burst(env.stack, 300);
  await page.getByText('burst line 300 of 300').waitFor();
  assert.match(await logLines(page).last().textContent(), /^\d\d:\d\d:\d\d /, 'times are shown at first');

  await page.getByLabel('Filter lines').fill('  BURST LINE 29  ');
  await eventually(async () => (await logLines(page).count()) === 11, { message: 'filtered lines' });
  await page.getByText('(filtered view)').waitFor();
  await page.getByLabel('Time').uncheck();
  await page.getByRole('button', { name: 'Copy the shown lines' }).click();
  await page.getByText('Copied 11 lines.').waitFor();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied.split('\n').length, 11);
  assert.match(copied.split('\n')[0], /^INFO\[\d+\] burst line 29 of 300$/);
  await page.getByLabel('Filter lines').fill('no such line');
  await page.getByText('No line matches “no such line”.').waitFor();
  await page.getByLabel('Filter lines').fill('');

  await page.getByRole('button', { name: 'Pause' }).click();
  burst(env.stack, 40);
  // The simulator's own lines may be held too.
  await page.getByRole('button', { name: /^Resume \((4\d) new\)$/ }).waitFor();
  assert.equal(await page.getByText('burst line 40 of 40').count(), 0, 'held lines are not drawn');
  await page.getByRole('button', { name: /^Resume/ }).click();
  await page.getByText('burst line 40 of 40').waitFor();

  // Scrolling up stops following; the button goes back to the end.
  const jump = page.getByRole('button', { name: 'Jump to end' });
  await page.locator('.log').evaluate((el) => el.scrollTo(0, 0));
  await jump.waitFor();
  burst(env.stack, 5);
  await page.getByText('burst line 5 of 5').waitFor();
  assert.equal(await page.locator('.log').evaluate((el) => el.scrollTop), 0, 'not following');
  await screenshot(page, 'logs-jump-light', { fullPage: false });
  await jump.click();
  await jump.waitFor({ state: 'detached' });
  // Chunks that come into sight are laid out a frame later; the view follows them.
  const gap = () => page.locator('.log').evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
  await eventually(async () => (await gap()) <= 1, { message: 'at the end' });
  burst(env.stack, 300);
  await page.getByText('burst line 300 of 300').last().waitFor();
  await eventually(async () => (await gap()) <= 1, { message: 'still at the end' });
  assert.equal(await jump.count(), 0, 'still following');

  await page.reload();
  await logLines(page).first().waitFor();
  assert.equal(await page.getByLabel('Time').isChecked(), false, 'the time switch is remembered');
  assert.doesNotMatch(await logLines(page).last().textContent(), /^\d\d:\d\d:\d\d /);
  await page.getByLabel('Time').check();

  assert.deepEqual(await axeViolations(page), []);
  await screenshot(page, 'logs-light', { fullPage: false });
  await page.emulateMedia({ colorScheme: 'dark' });
  await screenshot(page, 'logs-dark', { fullPage: false });

  // The simulator logs lines of its own now and then: read the empty view and
  // its count from one drawing.
  await page.getByRole('button', { name: 'Clear the view' }).click();
  await page.getByText('No log lines yet.').waitFor();
  const cleared = await page.evaluate(() => document.querySelector('main').innerText);
  assert.match(cleared, /No log lines yet\./);
  assert.match(cleared, /^0 lines\. The view keeps the newest 5000\.$/m);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a scroll that arrives after the view has gone is ignored', async () => {
  const p = await openLogs(env.stack);
  const { page } = p;
  burst(env.stack, 250);
  await page.getByText('burst line 250 of 250').last().waitFor();
  // The scroll event is delivered at the next frame, after the route change
  // has taken the log away.
  await page.locator('.log').evaluate((el) => {
    el.scrollTo(0, 0);
    location.hash = '#/status';
    window.dispatchEvent(new HashChangeEvent('hashchange')); // at once, not a task later
  });
  await page.getByRole('heading', { level: 1, name: 'Status' }).waitFor();
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a burst larger than 5000 lines leaves the newest lines in order', async () => {
  const p = await openLogs(env.stack, { viewport: { width: 375, height: 740 } });
  const { page } = p;
  await page.getByLabel('Time').uncheck();
  burst(env.stack, 7000);
  await page.getByText('burst line 7000 of 7000').waitFor({ timeout: 20000 });
  // The lines and the count below them, read at one moment.
  const [shown, summary] = await page.evaluate(() => [
    [...document.querySelectorAll('.log .log-line')].map((el) => el.lastChild.textContent),
    document.querySelector('.logs-view .summary').textContent,
  ]);
  assert.ok(shown.length <= 5000 && shown.length > 4800, `${shown.length} lines kept`);
  // The simulator's own lines may come before or after the burst, never inside it.
  const numbers = shown.map((t) => Number(/burst line (\d+) of 7000$/.exec(t)?.[1])).filter((n) => n);
  const first = 7000 - numbers.length + 1;
  assert.ok(numbers.length > 4700, `${numbers.length} burst lines kept`);
  assert.deepEqual(numbers, Array.from({ length: numbers.length }, (_, i) => first + i));
  assert.equal(summary.trim(), `${shown.length} lines. The view keeps the newest 5000.`);
  await page.getByLabel('Time').check();
  await screenshot(page, 'logs-phone', { fullPage: false });
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('across a restart of the simulator: the unreachable note, one restart note, no line twice', async () => {
  const p = await openLogs(env.stack);
  p.allow(/HTTP 50[234]|status of 50[234]/);
  const { page } = p;
  await page.getByLabel('Time').uncheck();
  burst(env.stack, 50);
  await page.getByText('burst line 50 of 50').waitFor();

  await env.stack.sim.stop();
  await page.getByText('Ostrel is not reachable. The log carries on when it is back.').waitFor({ timeout: 15000 });
  await screenshot(page, 'logs-unreachable-light', { fullPage: false });
  await env.stack.sim.start();
  const NOTE = '— Ostrel restarted —';
  const newRun = (texts) => texts.findIndex((t, i) => i > texts.indexOf(NOTE) && /starting, instance /.test(t));
  await eventually(async () => newRun(await shownTexts(page)) > 0, { timeout: 15000, message: 'the new run' });
  await screenshot(page, 'logs-restarted-light', { fullPage: false });
  await page.getByText('Ostrel is not reachable. The log carries on when it is back.').waitFor({ state: 'detached' });
  burst(env.stack, 20);
  await page.getByText('burst line 20 of 20').waitFor();

  const shown = await shownTexts(page);
  assert.equal(shown.filter((t) => t === NOTE).length, 1);
  for (const t of shown) {
    if (/burst line|starting, instance/.test(t)) assert.equal(shown.filter((u) => u === t).length, 1, t);
  }
  const last = shown.findIndex((t) => t.endsWith('burst line 50 of 50'));
  assert.ok(last >= 0 && last < shown.indexOf(NOTE), 'the old run comes before the note');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('without admin rights the log shows the admin notice and no way to try again', async () => {
  await onOwnStack(env.browser, ['--no-admin'], 'logs', [/HTTP 403: GET .*\/api\/v1\/logs/, /status of 403/], async (page) => {
    await page.getByText('The log needs admin rights.').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Try again' }).count(), 0);
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, 'logs-forbidden-light');
  });
});
