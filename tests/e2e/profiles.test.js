// The profiles view against the simulator: groups, filtering and sorting a
// group of 300, selection, tests with their progress, clearing, deleting,
// connecting, subscription updates, and the API's refusals as toasts.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  useStack,
  openPage,
  signIn,
  eventually,
  screenshot,
  screenshotSchemes,
  axeViolations,
  onOwnStack,
} from './harness.js';

const env = useStack();

const rows = (page) => page.locator('table.profile-table tbody tr');
const names = (page) => rows(page).locator('.name-cell .link-button').allTextContents();

async function openView(options = {}, setup) {
  const p = await openPage(env.browser, options);
  await signIn(p.page, env.stack.gateway);
  if (setup) await p.page.evaluate(setup);
  await p.page.goto(`${env.stack.gateway.url}#/profiles`);
  await rows(p.page).first().waitFor();
  return p;
}

// Waits until the list is drawn whole: the rows of a long list after its
// first ones come a frame later.
function drawnRows(page, n) {
  return page.waitForFunction((want) => document.querySelectorAll('table.profile-table tbody tr').length === want, n);
}

async function chooseGroup(page, name) {
  await page.getByRole('navigation', { name: 'Groups' }).getByRole('button', { name: new RegExp(`^${name}`) }).click();
  await page.getByRole('heading', { level: 2, name }).waitFor();
  await rows(page).first().waitFor();
}

// The requests of one kind that the simulator received since `mark`.
function sent(method, path, mark) {
  return eventually(() => env.stack.sim.requests().slice(mark).find((r) => r.method === method && r.path === path), {
    message: `${method} ${path}`,
  });
}

test('a group of 300: filtering, sorting with untested last, the counts and screenshots', async () => {
  const p = await openView();
  const { page } = p;
  await chooseGroup(page, 'Public relays');
  await drawnRows(page, 300);
  await page.locator('.list-line').getByText('300 profiles', { exact: true }).waitFor();

  await page.getByLabel('Filter profiles').fill('TOKYO');
  await page.locator('.list-line').getByText(/^\d+ of 300 shown$/).waitFor();
  for (const n of await names(page)) assert.match(n, /Tokyo/);
  await page.getByLabel('Filter profiles').fill('jp');
  assert.ok((await rows(page).count()) > 0, 'a country code matches whole');
  await page.getByLabel('Filter profiles').fill('no such relay');
  await page.getByText('No profile matches “no such relay”.').waitFor();
  await page.getByLabel('Filter profiles').fill('');

  await page.getByLabel('Sort').selectOption({ label: 'Latency' });
  const latencies = async () =>
    (await rows(page).locator('td:nth-child(5)').allTextContents()).map((t) => (/^(\d+) ms$/.exec(t.trim()) || [])[1]);
  for (const reversed of [false, true]) {
    await drawnRows(page, 300);
    const values = await latencies();
    const tested = values.filter(Boolean).map(Number);
    const firstUntested = values.findIndex((v) => !v);
    assert.ok(firstUntested > 0, 'some are tested, some not');
    assert.ok(values.slice(firstUntested).every((v) => !v), `untested last (reversed: ${reversed})`);
    const order = [...tested].sort((a, b) => (reversed ? b - a : a - b));
    assert.deepEqual(tested, order);
    if (!reversed) await page.getByRole('button', { name: 'Reverse the order' }).click();
  }
  await page.getByLabel('Sort').selectOption({ label: 'Ostrel order' });
  await page.getByRole('button', { name: 'Reverse the order' }).click();

  assert.deepEqual(await axeViolations(page), []);
  await screenshot(page, 'profiles-light', { fullPage: false });
  for (const [name, options] of [
    ['profiles-dark', { colorScheme: 'dark' }],
    ['profiles-phone', { viewport: { width: 375, height: 780 } }],
  ]) {
    const other = await openView(options);
    await screenshot(other.page, name, { fullPage: false });
    assert.deepEqual(other.problems, []);
    await other.close();
  }
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a remembered group that is gone falls back to the first one', async () => {
  const p = await openView({}, () => localStorage.setItem('ostrel.group', '999'));
  const tabs = p.page.getByRole('navigation', { name: 'Groups' }).getByRole('button');
  assert.equal(await tabs.first().getAttribute('aria-pressed'), 'true');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('shift-click selects a range; tests start on the selection, the filter or the group', async () => {
  const p = await openView();
  const { page } = p;
  await chooseGroup(page, 'Public relays');
  const box = (i) => rows(page).nth(i).getByRole('checkbox');
  await box(1).click();
  await box(4).click({ modifiers: ['Shift'] });
  const picked = await page.locator('tr.selected .link-button').allTextContents();
  assert.deepEqual(picked, (await names(page)).slice(1, 5));
  await page.getByText('4 selected', { exact: true }).waitFor();

  let mark = env.stack.sim.requests().length;
  await page.getByRole('region', { name: 'Selection' }).getByRole('button', { name: 'Latency', exact: true }).click();
  const latency = await sent('POST', '/v1/tests', mark);
  assert.equal(latency.body.kind, 'latency');
  assert.equal(latency.body.profiles.length, 4);
  await page.getByText('Latency test started for 4 profiles.').waitFor();
  await page.getByText('Latency test running').waitFor();
  await page.getByText(/^\d of 4$/).waitFor();

  // A speed test of more than 10 profiles asks first.
  await page.getByRole('button', { name: 'Clear selection' }).click();
  for (const [count, asks] of [
    [10, false],
    [11, true],
  ]) {
    await box(0).click();
    await box(count - 1).click({ modifiers: ['Shift'] });
    mark = env.stack.sim.requests().length;
    await page.getByRole('region', { name: 'Selection' }).getByRole('button', { name: 'Speed', exact: true }).click();
    if (asks) {
      const dialog = page.getByRole('dialog', { name: 'Speed test' });
      await dialog.getByText(`Run a speed test on ${count} profiles?`, { exact: false }).waitFor();
      await dialog.getByRole('button', { name: 'Start' }).click();
    }
    const speed = await sent('POST', '/v1/tests', mark);
    assert.equal(speed.body.profiles.length, count);
    await page.getByRole('button', { name: 'Clear selection' }).click();
  }

  // Filtering without a selection: the shown profiles; else the whole group.
  await page.getByLabel('Filter profiles').fill('Paris');
  const shown = await rows(page).count();
  mark = env.stack.sim.requests().length;
  await page.getByRole('button', { name: 'Test' }).click();
  await page.getByRole('menuitem', { name: 'IP test' }).click();
  const ip = await sent('POST', '/v1/tests', mark);
  assert.equal(ip.body.profiles.length, shown);
  await page.getByLabel('Filter profiles').fill('');
  mark = env.stack.sim.requests().length;
  await page.getByRole('button', { name: 'Test' }).click();
  await page.getByRole('menuitem', { name: 'Latency test' }).click();
  const whole = await sent('POST', '/v1/tests', mark);
  assert.equal(typeof whole.body.group, 'number');
  assert.equal(whole.body.profiles, undefined);

  mark = env.stack.sim.requests().length;
  await page.getByRole('button', { name: 'Cancel', exact: true }).click();
  await eventually(() => env.stack.sim.requests().slice(mark).find((r) => r.method === 'DELETE' && r.path.startsWith('/v1/tests/')), {
    message: 'the cancel request',
  });
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('clearing asks only for the whole group; deleting asks and reaches Ostrel', async () => {
  const p = await openView();
  const { page } = p;
  await chooseGroup(page, 'Work');

  await rows(page).nth(0).getByRole('checkbox').click();
  let mark = env.stack.sim.requests().length;
  await page.getByRole('region', { name: 'Selection' }).getByRole('button', { name: 'Clear results' }).click();
  const one = await sent('DELETE', '/v1/results', mark);
  assert.equal(one.body.profiles.length, 1);
  await page.getByText('Cleared the results of 1 profile.').waitFor();
  await page.getByRole('button', { name: 'Clear selection' }).click();

  const test = page.getByRole('button', { name: 'Test' });
  await test.click();
  await page.getByRole('menuitem', { name: 'Clear results' }).click();
  const ask = page.getByRole('dialog', { name: 'Clear test results' });
  await ask.getByText('Clear the latency, speed, country and exit IP results of all 3 profiles in Work?').waitFor();
  assert.deepEqual(await axeViolations(page), []);
  await page.keyboard.press('Escape');
  await ask.waitFor({ state: 'detached' });
  mark = env.stack.sim.requests().length;
  await test.click();
  await page.getByRole('menuitem', { name: 'Clear results' }).click();
  await ask.getByRole('button', { name: 'Clear results' }).click();
  const group = await sent('DELETE', '/v1/results', mark);
  assert.equal(typeof group.body.group, 'number');

  const before = await names(page);
  await rows(page).nth(2).getByRole('checkbox').click();
  await page.getByRole('region', { name: 'Selection' }).getByRole('button', { name: 'Delete' }).click();
  const del = page.getByRole('dialog', { name: 'Delete profiles' });
  await del.getByText('Delete 1 profile from Work? This cannot be undone.').waitFor();
  assert.ok(await del.getByRole('button', { name: 'Cancel' }).evaluate((el) => el === document.activeElement));
  await screenshot(page, 'profiles-delete-confirm');
  mark = env.stack.sim.requests().length;
  await del.getByRole('button', { name: 'Delete' }).click();
  const gone = await sent('DELETE', '/v1/profiles', mark);
  assert.equal(gone.body.profiles.length, 1);
  await page.getByText('Deleted 1 profile.').waitFor();
  await eventually(async () => (await rows(page).count()) === before.length - 1, { message: 'the row goes' });
  assert.equal(await page.locator('.selection-bar').count(), 0, 'the selection is cleared');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('clicking a row connects it; a subscription updates with its summary', async () => {
  const p = await openView();
  const { page } = p;
  await chooseGroup(page, 'Nordic Relay');
  let mark = env.stack.sim.requests().length;
  const row = rows(page).nth(1);
  await row.locator('td:nth-child(4)').click();
  const put = await sent('PUT', '/v1/connection', mark);
  assert.equal(typeof put.body.profile, 'number');
  await row.locator('.state-dot.running').waitFor();

  mark = env.stack.sim.requests().length;
  await page.getByRole('button', { name: 'Update', exact: true }).click();
  const update = await eventually(() =>
    env.stack.sim.requests().slice(mark).find((r) => r.method === 'POST' && /^\/v1\/groups\/\d+\/update$/.test(r.path)),
  );
  assert.equal(update.body.timeout, 60);
  await page.getByText(/^Nordic Relay updated: \d+ added, \d+ updated, \d+ removed(, \d+ kept)?\.$/).waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('without admin rights: deleting is disabled with its hint, a refused update shows its toast', async () => {
  const allowed = [/HTTP 403: (GET|POST) .*\/api\/v1\/(logs|groups\/\d+\/update)/, /status of 403/];
  await onOwnStack(env.browser, ['--no-admin'], 'profiles', allowed, async (page) => {
    await page.getByText(/lacks admin rights, so Ostrel refuses/).first().waitFor();
    await rows(page).first().getByRole('checkbox').click();
    const del = page.getByRole('region', { name: 'Selection' }).getByRole('button', { name: 'Delete' });
    assert.ok(await del.isDisabled());
    assert.equal(await del.getAttribute('title'), 'Needs admin rights on Ostrel');

    await page.getByRole('navigation', { name: 'Groups' }).getByRole('button', { name: /^Nordic Relay/ }).click();
    await page.getByRole('button', { name: 'Update', exact: true }).click();
    await page
      .getByText("Nordic Relay: update failed: This needs admin rights that the web UI's connection to Ostrel does not have.")
      .waitFor();
  });
});

test('import: by keyboard, only plain groups receive it, a text with issues, a file over the limit', async () => {
  const p = await openView();
  const { page } = p;
  const open = page.getByRole('button', { name: 'Import', exact: true });
  const dialog = page.getByRole('dialog', { name: 'Import profiles' });
  await open.focus();
  await page.keyboard.press('Enter');
  await dialog.waitFor();
  assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)), 'the focus moves in');
  const options = await dialog.getByLabel('Into group').locator('option').evaluateAll((os) =>
    os.map((o) => ({ label: o.textContent, disabled: o.disabled })),
  );
  for (const o of options) assert.equal(o.disabled, /\((subscription|archived)\)/.test(o.label), o.label);
  assert.equal(await dialog.getByLabel('Into group').inputValue(), '1');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.ok(await open.evaluate((el) => el === document.activeElement), 'the focus returns to Import');

  // A file one byte over the limit never leaves the browser.
  await open.click();
  await dialog.getByLabel('File', { exact: true }).check();
  let mark = env.stack.sim.requests().length;
  await dialog.locator('#import-file').setInputFiles({ name: 'big.txt', mimeType: 'text/plain', buffer: Buffer.alloc(786433, 'a') });
  await dialog.getByText("The file is 768 KiB; the web UI sends at most 768 KiB. Import it with ostrelctl or in Ostrel's window.").waitFor();
  assert.ok(await dialog.getByRole('button', { name: 'Import', exact: true }).isDisabled());

  await dialog.getByLabel('Text', { exact: true }).check();
  const links = 'trojan://secret@one.example:443#Imported one\nvless://id@two.example:443\nnot a link';
  await dialog.getByLabel(/^Share links/).fill(links);
  await dialog.getByRole('button', { name: 'Import', exact: true }).click();
  await dialog.getByText('2 profiles imported into Default').waitFor();
  const sentBody = env.stack.sim.requests().slice(mark).find((r) => r.method === 'POST' && r.path === '/v1/import');
  assert.deepEqual(sentBody.body, { as: 'profiles', text: links, group: 1, timeout: 60 });
  await dialog.getByText('1 could not be imported.').waitFor();
  await dialog.getByText('Not imported').waitFor();
  await dialog.getByText('Warning', { exact: true }).waitFor();
  assert.deepEqual(await axeViolations(page), []);
  await screenshot(page, 'profiles-import-result');
  await dialog.getByRole('button', { name: 'Done' }).click();
  await page.getByText('2 profiles imported.').waitFor();
  await page.locator('.link-button', { hasText: 'Imported one' }).waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('adding a subscription sends its settings, reports the first update and shows the new group', async () => {
  const p = await openView({ colorScheme: 'dark' });
  const { page } = p;
  await page.getByRole('button', { name: 'More group actions' }).click();
  await page.getByRole('menuitem', { name: 'Add subscription' }).click();
  const dialog = page.getByRole('dialog', { name: 'Add subscription' });
  assert.ok(await dialog.getByLabel('Name').evaluate((el) => el === document.activeElement));
  await dialog.getByLabel('Name').fill('Harbor Net');
  await dialog.getByLabel('Subscription URL').fill('ftp://nope.example/');
  assert.ok(await dialog.getByRole('button', { name: 'Add subscription' }).isDisabled());
  await dialog.getByLabel('Subscription URL').fill('https://harbor.example/sub/1');
  await dialog.getByLabel('Take part in automatic updates').uncheck();
  await screenshot(page, 'profiles-add-subscription-dark');
  const mark = env.stack.sim.requests().length;
  await dialog.getByRole('button', { name: 'Add subscription' }).click();
  const post = await sent('POST', '/v1/groups', mark);
  assert.deepEqual(post.body, { name: 'Harbor Net', url: 'https://harbor.example/sub/1', auto_update: false, update: true, timeout: 60 });
  await page.getByText(/^Added Harbor Net: \d+ profiles\.$/).waitFor();
  await page.getByRole('heading', { level: 2, name: 'Harbor Net' }).waitFor();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('the profile editor: JSON checked as typed, saving, keyboard, and a read-only profile', async () => {
  const p = await openView();
  const { page } = p;
  await chooseGroup(page, 'Default');
  const edit = page.getByRole('button', { name: 'Edit Office WireGuard' });
  await edit.click();
  const dialog = page.getByRole('dialog', { name: 'Edit Office WireGuard' });
  const outbound = dialog.getByLabel('Outbound (wireguard)');
  await outbound.waitFor();
  const loaded = JSON.parse(await outbound.inputValue());
  assert.equal(loaded.type, 'wireguard');
  await dialog.getByText('The profile as Ostrel stores it. Its type stays wireguard.').waitFor();
  const save = dialog.getByRole('button', { name: 'Save' });
  assert.ok(await save.isDisabled(), 'nothing changed yet');
  for (const [typed, message] of [
    ['{"type": ', /^Not valid JSON: /],
    ['[1, 2]', /^The outbound must be a JSON object\.$/],
  ]) {
    await outbound.fill(typed);
    await dialog.getByText(message).waitFor();
    assert.ok(await save.isDisabled());
  }
  await outbound.fill(JSON.stringify({ ...loaded, tag: 'Office WG (new)' }, null, 2));
  assert.deepEqual(await axeViolations(page), []);
  await screenshot(page, 'profiles-edit');
  const mark = env.stack.sim.requests().length;
  await save.click();
  const put = await eventually(() =>
    env.stack.sim.requests().slice(mark).find((r) => r.method === 'PUT' && /^\/v1\/profiles\/\d+\/config$/.test(r.path)),
  );
  assert.equal(put.body.outbound.tag, 'Office WG (new)');
  await page.getByText('Saved Office WG (new).').waitFor();
  await dialog.waitFor({ state: 'detached' });
  await page.locator('.link-button', { hasText: 'Office WG (new)' }).waitFor();

  const custom = page.getByRole('button', { name: 'Edit Custom core config' });
  await custom.focus();
  await page.keyboard.press('Enter');
  const readOnly = page.getByRole('dialog', { name: 'Edit Custom core config' });
  await readOnly.getByText("custom core configurations are edited in Ostrel's window").waitFor();
  assert.equal(await readOnly.getByLabel('Outbound (custom)').isEditable(), false);
  assert.equal(await readOnly.getByRole('button', { name: 'Save' }).count(), 0);
  await page.keyboard.press('Escape');
  await readOnly.waitFor({ state: 'detached' });
  assert.ok(await custom.evaluate((el) => el === document.activeElement), 'the focus returns to the edit button');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('import from a URL and from a file; a failed download is listed', async () => {
  const p = await openView({ viewport: { width: 375, height: 780 } });
  const { page } = p;
  await chooseGroup(page, 'Default');
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Import profiles' });
  const importButton = dialog.getByRole('button', { name: 'Import', exact: true });
  await dialog.getByRole('radio', { name: 'URL' }).check();
  await dialog.locator('#import-url').fill('feeds.example/list');
  assert.ok(await importButton.isDisabled(), 'only http and https URLs');
  const cases = [
    { url: 'https://feeds.example/list', result: /^\d+ profiles? imported into Default$/, toast: /^\d+ profiles? imported\.$/ },
    { url: 'https://feeds.example/fail', result: /^0 profiles imported into Default$/, error: 'download https://feeds.example/fail: 404 Not Found' },
  ];
  for (const c of cases) {
    await dialog.locator('#import-url').fill(c.url);
    const mark = env.stack.sim.requests().length;
    await importButton.click();
    const post = await sent('POST', '/v1/import', mark);
    assert.deepEqual(post.body, { as: 'url', url: c.url, group: 1, timeout: 60 });
    await dialog.getByText(c.result).waitFor();
    if (c.error) await dialog.getByText(c.error).waitFor();
    if (c.toast) await page.getByText(c.toast).waitFor();
    await screenshot(page, `profiles-import-url-phone${c.error ? '-failed' : ''}`);
    await dialog.getByRole('button', { name: 'Import more' }).click();
    await dialog.getByRole('radio', { name: 'URL' }).check();
  }

  await dialog.getByLabel('File', { exact: true }).check();
  const file = 'trojan://pw@file-one.example:443#From a file\n';
  await dialog.locator('#import-file').setInputFiles({ name: 'links.txt', mimeType: 'text/plain', buffer: Buffer.from(file) });
  const mark = env.stack.sim.requests().length;
  await importButton.click();
  const post = await sent('POST', '/v1/import', mark);
  assert.deepEqual(post.body, { as: 'profiles', text: file, group: 1, timeout: 60 });
  await dialog.getByText('1 profile imported into Default').waitFor();
  await dialog.getByRole('button', { name: 'Done' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.locator('.link-button', { hasText: 'From a file' }).waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a group is added and deleted; all subscriptions update with one summary', async () => {
  const p = await openView();
  const { page } = p;
  const more = page.getByRole('button', { name: 'More group actions' });
  await more.click();
  await page.getByRole('menuitem', { name: 'Add group' }).click();
  const add = page.getByRole('dialog', { name: 'Add group' });
  await add.getByLabel('Name').fill('Scratch');
  await screenshot(page, 'profiles-add-group');
  let mark = env.stack.sim.requests().length;
  await add.getByRole('button', { name: 'Add group' }).click();
  assert.deepEqual((await sent('POST', '/v1/groups', mark)).body, { name: 'Scratch' });
  await page.getByRole('heading', { level: 2, name: 'Scratch' }).waitFor();
  await page.getByText('This group is empty. Import profiles into it.').waitFor();

  await more.click();
  await page.getByRole('menuitem', { name: 'Delete Scratch' }).click();
  const confirm = page.getByRole('dialog', { name: 'Delete group' });
  await confirm.getByText('Delete Scratch and its 0 profiles? This cannot be undone.').waitFor();
  await screenshot(page, 'profiles-delete-group-confirm');
  mark = env.stack.sim.requests().length;
  await confirm.getByRole('button', { name: 'Delete group' }).click();
  const del = await eventually(() =>
    env.stack.sim.requests().slice(mark).find((r) => r.method === 'DELETE' && /^\/v1\/groups\/\d+$/.test(r.path)),
  );
  assert.ok(del);
  await page.getByText('Deleted Scratch.').waitFor();
  await page.getByRole('navigation', { name: 'Groups' }).getByRole('button', { name: /^Scratch/ }).waitFor({ state: 'detached' });

  await more.click();
  mark = env.stack.sim.requests().length;
  await page.getByRole('menuitem', { name: 'Update all subscriptions' }).click();
  assert.deepEqual((await sent('POST', '/v1/groups/update', mark)).body, { timeout: 120 });
  await page.getByText(/^\d+ subscriptions? updated\.$/).waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a first load that fails offers to try again; a test that Ostrel refuses says why', async () => {
  const p = await openPage(env.browser);
  const { page } = p;
  p.allow(/status of (502|409)|HTTP 502: GET .*\/api\/v1\/groups|HTTP 409: POST .*\/api\/v1\/tests/);
  await signIn(page, env.stack.gateway);
  const refuse = (status, code, message) => (route) =>
    route.fulfill({ status, contentType: 'application/json', body: JSON.stringify({ error: { code, message } }) });
  await page.route('**/api/v1/groups', refuse(502, 'ostrel_unreachable', 'dial tcp: connection refused'));
  await page.goto(`${env.stack.gateway.url}#/profiles`);
  const failed = page.getByRole('main').locator('.error-box', { hasText: 'Ostrel is not reachable.' });
  await failed.waitFor();
  await screenshot(page, 'profiles-load-failed');
  await page.unroute('**/api/v1/groups');
  await failed.getByRole('button', { name: 'Retry' }).click();
  await rows(page).first().waitFor();

  await page.route('**/api/v1/tests', (route) =>
    route.request().method() === 'POST' ? refuse(409, 'busy', 'a test is running')(route) : route.continue(),
  );
  await page.getByRole('button', { name: 'Test', exact: true }).click();
  await page.getByRole('menuitem', { name: 'Latency test' }).click();
  await page
    .getByText('Latency test not started: Ostrel is busy with another start, stop, test, update, backup or restore. Try again in a moment.')
    .waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('the profile editor replaces a profile from a share link', async () => {
  const p = await openView({ colorScheme: 'dark' });
  const { page } = p;
  await chooseGroup(page, 'Default');
  await page.getByRole('button', { name: "Edit Friend's Shadowsocks" }).click();
  const dialog = page.getByRole('dialog', { name: "Edit Friend's Shadowsocks" });
  const replace = dialog.getByRole('button', { name: 'Replace from link' });
  await dialog.getByLabel('Outbound (shadowsocks)').waitFor();
  assert.ok(await replace.isDisabled(), 'no new link yet');
  const link = 'ss://YWVzLTI1Ni1nY206cHc@203.0.113.9:8388#Replaced friend';
  await dialog.getByLabel('Share link').fill(link);
  await screenshot(page, 'profiles-edit-dark');
  const mark = env.stack.sim.requests().length;
  await replace.click();
  const put = await eventually(() =>
    env.stack.sim.requests().slice(mark).find((r) => r.method === 'PUT' && /^\/v1\/profiles\/\d+\/config$/.test(r.path)),
  );
  assert.deepEqual(put.body, { link });
  await page.getByText(/^Saved Replaced friend/).waitFor();
  await page.locator('.link-button', { hasText: 'Replaced friend' }).waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a group of more than 300 draws 300 rows and shows the rest on request', async () => {
  const p = await openView();
  const { page } = p;
  await chooseGroup(page, 'Public relays');
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Import profiles' });
  await dialog.getByLabel(/^Share links/).fill('trojan://pw@extra.example:443#One more relay');
  await dialog.getByRole('button', { name: 'Import', exact: true }).click();
  await dialog.getByRole('button', { name: 'Done' }).click();
  const more = page.getByRole('button', { name: 'Show more (1 more)' });
  await more.waitFor();
  await drawnRows(page, 300);
  await more.click();
  await drawnRows(page, 301);
  await page.locator('.link-button', { hasText: 'One more relay' }).waitFor();
  assert.equal(await more.count(), 0);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('every profile dialog in light, dark and at a phone width', async () => {
  const p = await openView();
  const { page } = p;
  await chooseGroup(page, 'Default');
  const more = page.getByRole('button', { name: 'More group actions' });
  const dialogs = [
    ['import', 'Import profiles', () => page.getByRole('button', { name: 'Import', exact: true }).click()],
    ['add-group', 'Add group', async () => (await more.click(), page.getByRole('menuitem', { name: 'Add group' }).click())],
    ['add-subscription', 'Add subscription', async () => (await more.click(), page.getByRole('menuitem', { name: 'Add subscription' }).click())],
    // Earlier tests rename profiles: the first row's, whatever its name now.
    ['edit', /^Edit /, () => rows(page).first().getByRole('button', { name: /^Edit / }).click()],
    ['delete-group', 'Delete group', async () => (await more.click(), page.getByRole('menuitem', { name: 'Delete Default' }).click())],
  ];
  for (const [name, title, open] of dialogs) {
    await open();
    const dialog = page.getByRole('dialog', { name: title });
    await dialog.waitFor();
    if (name === 'edit') await dialog.locator('#edit-outbound').waitFor();
    await screenshotSchemes(page, `profiles-dialog-${name}`);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  }
  assert.deepEqual(p.problems, []);
  await p.close();
});
