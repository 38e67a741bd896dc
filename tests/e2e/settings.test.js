// The settings view against the simulator: the schema's cards, checks as
// typed, saving only what changed (with the kill switch's question), a
// refusal shown under the field it names, the geo files and rule-sets, and
// the page without admin rights.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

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

function ctl(...args) {
  return execFileSync(CTL, args, {
    env: { ...process.env, OSTREL_ADDR: env.stack.sim.addr, OSTREL_KEY_FILE: env.stack.sim.keyFile },
  }).toString();
}

async function openView(options = {}) {
  const p = await openPage(env.browser, options);
  for (const re of options.allow || []) p.allow(re);
  await signIn(p.page, options.gateway || env.stack.gateway);
  await p.page.goto(`${(options.gateway || env.stack.gateway).url}#/settings`);
  await p.page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
  return p;
}

// The settings requests the simulator received after `from`.
const saves = (from) => env.stack.sim.requests().slice(from).filter((r) => r.method === 'PUT' && r.path === '/v1/settings');
const focused = (locator) => locator.evaluate((el) => el === document.activeElement);
const bar = (page) => page.getByRole('region', { name: 'Unsaved changes' });

test('the cards follow the schema; unknown keys, objects and odd choices still show', async () => {
  const p = await openView();
  const { page } = p;
  // Ostrel may report what this web UI does not know.
  await page.route(/\/api\/v1\/settings$/, async (route) => {
    const response = await route.fetch();
    const body = await response.json();
    Object.assign(body.settings, { shortcuts: { toggle: 'ctrl+t' }, log_level: '', xray_log_level: 'verbose' });
    await route.fulfill({ response, json: body });
  });
  await page.reload();
  await page.getByLabel('Port', { exact: true }).waitFor();
  const titles = await page.locator('.settings-cards .card-head h2').allTextContents();
  assert.deepEqual(titles, [
    'General',
    'Inbound',
    'Tests',
    'Subscriptions',
    'Tun',
    'DNS',
    'Core APIs',
    'NTP',
    'Kill switch',
    'Other',
    'Geo files and rule-sets',
  ]);
  const other = page.getByRole('region', { name: 'Other' });
  assert.ok(await other.getByRole('switch', { name: 'connection_stats' }).isChecked());
  assert.equal(await other.getByLabel('shortcuts').textContent(), '{\n  "toggle": "ctrl+t"\n}');
  assert.deepEqual(await page.getByLabel('Core log level').locator('option').allTextContents(), [
    '(empty)',
    'trace',
    'debug',
    'info',
    'warn',
    'error',
    'fatal',
    'panic',
  ]);
  assert.equal(await page.getByLabel('Xray log level').inputValue(), 'verbose');
  assert.equal(await page.getByLabel('Xray log level').locator('option').first().textContent(), 'verbose');
  await page.getByText('Applies when the running profile restarts, in Tun mode.').first().waitFor();
  await page.getByText(/^\s*Now: off\s*$/).waitFor();
  assert.equal(await bar(page).count(), 0, 'nothing to save yet');

  assert.deepEqual(await axeViolations(page), []);
  await screenshot(page, 'settings-all-light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await screenshot(page, 'settings-all-dark');
  await page.setViewportSize({ width: 375, height: 800 });
  await screenshot(page, 'settings-all-phone', { fullPage: false });
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('edits are checked as typed; only real changes are saved, together', async () => {
  const p = await openView();
  const { page } = p;
  const port = page.getByLabel('Port', { exact: true });
  const subs = page.getByLabel('Automatic subscription updates');
  await port.fill('2081');
  await bar(page).getByText('1 unsaved change').waitFor();
  await port.fill('2080');
  await bar(page).waitFor({ state: 'detached' });

  await subs.fill('10');
  await page.getByText('Enter 30 to 525600, or 0 to turn it off.').waitFor();
  assert.equal(await subs.getAttribute('aria-invalid'), 'true');
  await bar(page).getByText('1 unsaved change · fix the marked fields').waitFor();
  assert.ok(await bar(page).getByRole('button', { name: 'Save' }).isDisabled());
  await subs.fill('0');
  await port.fill('2081');
  await page.getByLabel('NTP server').fill('pool.ntp.org');
  await page.getByRole('switch', { name: 'IPv6' }).check();
  await bar(page).getByText('4 unsaved changes', { exact: true }).waitFor();
  await screenshot(page, 'settings-unsaved', { fullPage: false });
  await page.setViewportSize({ width: 375, height: 800 });
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.getByLabel('NTP server').scrollIntoViewIfNeeded();
  await screenshot(page, 'settings-unsaved-phone-dark', { fullPage: false });
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.emulateMedia({ colorScheme: 'light' });
  await bar(page).getByRole('button', { name: 'Discard' }).click();
  assert.equal(await port.inputValue(), '2080');
  assert.equal(await subs.inputValue(), '720');

  await port.fill('2081');
  await subs.fill(' 0 ');
  await page.getByLabel('Remote DNS').fill('https://dns.google/dns-query'); // the value it has: no change
  const mark = env.stack.sim.requests().length;
  await bar(page).getByRole('button', { name: 'Save' }).click();
  await page.getByText('Saved 2 settings.', { exact: true }).waitFor();
  const sent = await eventually(() => saves(mark)[0]);
  assert.deepEqual(sent.body, { settings: { inbound_port: 2081, sub_auto_update: 0 } });
  await bar(page).waitFor({ state: 'detached' });
  assert.equal(await port.inputValue(), '2081');
  assert.match(ctl('settings', 'get', 'inbound_port'), /2081/);

  // With a profile running, the toast says when the change applies.
  ctl('connect', 'last');
  await page.getByLabel('Core log level').selectOption('debug');
  await bar(page).getByRole('button', { name: 'Save' }).click();
  await page.getByText('Saved 1 setting. Some changes apply when the running profile restarts.').waitFor();
  await page.getByText('Some changes wait for the running profile to restart.').waitFor();
  ctl('disconnect');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('turning the kill switch on asks first; turning it off does not', async () => {
  const p = await openView();
  const { page } = p;
  const ks = page.getByRole('switch', { name: 'Kill switch' });
  const dialog = page.getByRole('dialog', { name: 'Turn on the kill switch' });
  await ks.check();
  const save = bar(page).getByRole('button', { name: 'Save' });
  await save.click();
  await dialog.getByText('other remote sessions, such as SSH from outside the local network, are cut off.', { exact: false }).waitFor();
  assert.ok(await focused(dialog.getByRole('button', { name: 'Turn on' })), 'the focus moves into the dialog');
  assert.deepEqual(await axeViolations(page), []);
  await screenshotSchemes(page, 'settings-kill-switch-confirm');
  const mark = env.stack.sim.requests().length;
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.ok(await focused(save), 'the focus returns to Save');
  assert.equal(saves(mark).length, 0, 'nothing saved after Escape');
  assert.ok(await ks.isChecked(), 'the edit stays');

  await save.click();
  await dialog.getByRole('button', { name: 'Turn on' }).click();
  await page.getByText('Saved 1 setting.').waitFor();
  assert.deepEqual((await eventually(() => saves(mark)[0])).body, { settings: { kill_switch: true } });
  await page.getByText(/^\s*Now: armed\s*$/).waitFor();

  await ks.uncheck();
  await bar(page).getByRole('button', { name: 'Save' }).click();
  await eventually(() => saves(mark).length === 2, { message: 'the second save' });
  assert.equal(await dialog.count(), 0, 'no question when turning it off');
  assert.deepEqual(saves(mark)[1].body, { settings: { kill_switch: false } });
  assert.deepEqual(p.problems, []);
  await p.close();
});

test("Ostrel's refusal shows in the bar and under the field it names, until that field is edited", async () => {
  const p = await openView({ allow: [/HTTP 400: PUT .*\/api\/v1\/settings|status of 400/] });
  const { page } = p;
  const port = page.getByLabel('Port', { exact: true });
  await port.fill('6450'); // the DNS server's port
  await bar(page).getByRole('button', { name: 'Save' }).click();
  const message = "inbound_port: port 6450 is the DNS server's port";
  await bar(page).getByRole('alert').getByText('Ostrel refused the request.').waitFor();
  const under = page.locator('#set-inbound_port-error');
  assert.equal(await under.textContent(), message);
  assert.match(await port.getAttribute('aria-describedby'), /set-inbound_port-error/);
  await screenshotSchemes(page, 'settings-refused');
  await port.fill('6451');
  await under.waitFor({ state: 'detached' });
  await bar(page).getByText('1 unsaved change').waitFor();
  await bar(page).getByRole('button', { name: 'Discard' }).click();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('geo files download one at a time and rule-sets update; their outcomes are told', async () => {
  const p = await openView();
  const { page } = p;
  const card = page.getByRole('region', { name: 'Geo files and rule-sets' });
  await card.getByText('geosite.db', { exact: true }).waitFor();
  await card.getByText('Missing', { exact: true }).waitFor();
  await card.getByText(/updated 4 d ago/).waitFor();
  await card.scrollIntoViewIfNeeded();
  await screenshot(page, 'settings-geo', { fullPage: false });

  let mark = env.stack.sim.requests().length;
  await card.getByRole('button', { name: 'Download missing' }).click();
  assert.ok(await card.getByRole('button', { name: 'Update all geo files' }).isDisabled(), 'one download at a time');
  await page.getByText('Geo files updated.').waitFor();
  const asked = (path) => env.stack.sim.requests().slice(mark).filter((r) => r.path === path);
  assert.deepEqual(asked('/v1/geo-assets/update')[0].body, { only_missing: true, timeout: 120 });
  await card.getByText('Missing', { exact: true }).waitFor({ state: 'detached' });
  assert.ok(await card.getByRole('button', { name: 'Download missing' }).isDisabled(), 'nothing is missing');

  mark = env.stack.sim.requests().length;
  await card.getByRole('button', { name: 'Update geoip.db' }).click();
  await eventually(() => asked('/v1/geo-assets/update').length === 1);
  assert.deepEqual(asked('/v1/geo-assets/update')[0].body, { only_missing: false, files: ['geoip'], timeout: 120 });
  await card.getByRole('button', { name: 'Update all geo files' }).click();
  await eventually(() => asked('/v1/geo-assets/update').length === 2);
  assert.deepEqual(asked('/v1/geo-assets/update')[1].body, { only_missing: false, timeout: 120 });

  await card.getByRole('button', { name: 'Update rule-sets' }).click();
  await page.getByText('4 rule-sets updated.').waitFor();
  assert.deepEqual(asked('/v1/rule-sets/update')[0].body, { timeout: 90 });
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('the outcomes of geo and rule-set updates that did not simply succeed', async () => {
  const p = await openView({ allow: [/HTTP 502: POST|status of 502/] });
  const { page } = p;
  const card = page.getByRole('region', { name: 'Geo files and rule-sets' });
  await card.getByText('geoip.db', { exact: true }).waitFor();
  let answer;
  await page.route(/\/api\/v1\/(geo-assets|rule-sets)\/update$/, (route) => route.fulfill(answer));
  const json = (body) => ({ contentType: 'application/json', body: JSON.stringify(body) });
  const cases = [
    {
      button: 'Update all geo files',
      answer: json({ files: [{ name: 'geoip.db', ok: true }, { name: 'geosite.db', ok: false, error: 'HTTP 404' }, { name: 'x.db', ok: false }] }),
      shown: ['geosite.db, x.db failed to download.', 'geosite.db: HTTP 404; x.db: failed'],
    },
    { button: 'Update all geo files', answer: json({ files: [{ name: 'geoip.db', ok: true, skipped: true }] }), shown: ['No file was missing.'] },
    { button: 'Update all geo files', answer: json({ state: 'downloading', files: [] }), shown: ['The downloads carry on in Ostrel.'] },
    {
      button: 'Update all geo files',
      answer: { status: 502, contentType: 'application/json', body: '{"error":{"code":"fetch_failed","message":"github.com: timeout"}}' },
      shown: ['Download failed: A download failed.', 'github.com: timeout'],
    },
    { button: 'Update rule-sets', answer: json({ state: 'updating', updated: 0, failures: [] }), shown: ['The rule-set update carries on in Ostrel.'] },
    {
      button: 'Update rule-sets',
      answer: json({ updated: 3, failures: [{ tag: 'geosite-cn', error: 'timeout' }] }),
      shown: ['3 rule-sets updated, 1 failed.', 'geosite-cn: timeout'],
    },
    { button: 'Update rule-sets', answer: json({ updated: 1, failures: [] }), shown: ['1 rule-set updated.'] },
    {
      button: 'Update rule-sets',
      answer: { status: 502, contentType: 'application/json', body: '{"error":{"code":"not_running","message":""}}' },
      shown: ['Rule-set update failed: No profile is running.'],
    },
  ];
  for (const c of cases) {
    answer = c.answer;
    await card.getByRole('button', { name: c.button }).click();
    for (const text of c.shown) await page.locator('.toast').getByText(text, { exact: true }).waitFor();
    await page.evaluate(async () => {
      const { getState, dismissToast } = await import('./store.js');
      for (const t of getState().toasts) dismissToast(t.id);
    });
    await eventually(() => card.getByRole('button', { name: c.button }).isEnabled());
  }
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('without admin rights the page says it is read-only and still shows the geo card', async () => {
  const own = await startStack(['--no-admin']);
  const p = await openView({ gateway: own.gateway, allow: [/HTTP 403|status of 403/] });
  const { page } = p;
  try {
    await page.getByText('Changing settings needs admin rights on Ostrel, so this page is read-only.').waitFor();
    await page.getByRole('button', { name: 'Retry' }).first().waitFor();
    await page.getByRole('region', { name: 'Geo files and rule-sets' }).waitFor();
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, 'settings-no-admin');
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
    await own.stop();
  }
});
