// The routing view against the simulator: the list with its badges, making
// a routing profile active, deleting with the confirmation's notes, a new
// routing profile, WARP with its terms and identities, and a connection
// without admin rights.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';

import { useStack, startStack, openPage, signIn, eventually, screenshot, axeViolations, onOwnStack } from './harness.js';

const env = useStack();

async function openView(options = {}, stack = env.stack) {
  const p = await openPage(env.browser, options);
  await signIn(p.page, stack.gateway);
  await p.page.goto(`${stack.gateway.url}#/routing`);
  await p.page.locator('.route-item').first().waitFor();
  await p.page.locator('#warp-switch').waitFor();
  return p;
}

// The request the simulator received since `mark`.
function sent(method, path, mark, stack = env.stack) {
  return eventually(() => stack.sim.requests().slice(mark).find((r) => r.method === method && r.path === path), {
    message: `${method} ${path}`,
  });
}

const item = (page, name) => page.locator('.route-item', { has: page.getByRole('button', { name, exact: true }) });
const isFocused = (locator) => locator.evaluate((el) => el === document.activeElement);

test('the list: badges, the group that provides one, making one active, screenshots', async () => {
  const p = await openView();
  const { page } = p;
  const names = await page.locator('.route-item .route-title .link-button').allTextContents();
  assert.deepEqual(names, ['Default', 'Bypass LAN and mainland China', 'Skyline VPN', 'Streaming (raw)', 'Community list']);
  await item(page, 'Default').getByText('Active', { exact: true }).waitFor();
  assert.equal(await item(page, 'Default').getByRole('button', { name: 'Make active' }).count(), 0);
  await item(page, 'Skyline VPN').getByText('From Skyline VPN: its updates replace the rules').waitFor();
  for (const [name, kind] of [
    ['Streaming (raw)', 'Raw JSON'],
    ['Community list', 'Remote'],
    ['Default', 'Rules'],
  ]) {
    await item(page, name).locator('.badge', { hasText: kind }).waitFor();
  }
  assert.deepEqual(await axeViolations(page), []);
  await screenshot(page, 'routing-light');
  for (const [name, options] of [
    ['routing-dark', { colorScheme: 'dark' }],
    ['routing-phone', { viewport: { width: 375, height: 780 } }],
  ]) {
    const other = await openView(options);
    await screenshot(other.page, name);
    assert.deepEqual(other.problems, []);
    await other.close();
  }

  const mark = env.stack.sim.requests().length;
  await item(page, 'Streaming (raw)').getByRole('button', { name: 'Make active' }).click();
  const put = await sent('PUT', '/v1/routes/active', mark);
  assert.equal(put.body.id, 4);
  await item(page, 'Streaming (raw)').getByText('Active', { exact: true }).waitFor();
  await eventually(async () => (await item(page, 'Default').getByText('Active', { exact: true }).count()) === 0, {
    message: 'Default no longer active',
  });
  await item(page, 'Default').getByRole('button', { name: 'Make active' }).click();
  await item(page, 'Default').getByText('Active', { exact: true }).waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('deleting asks with the notes that apply, by keyboard, and reaches Ostrel', async () => {
  const p = await openView();
  const { page } = p;
  const dialog = page.getByRole('dialog', { name: 'Delete routing profile' });
  const del = page.getByRole('button', { name: 'Delete Skyline VPN' });
  await del.focus();
  await page.keyboard.press('Enter');
  await dialog
    .getByText(
      'Delete Skyline VPN? This cannot be undone. Groups that use it follow the active routing profile again. Skyline VPN stops importing a routing profile.',
    )
    .waitFor();
  assert.ok(await isFocused(dialog.getByRole('button', { name: 'Cancel' })), 'a dangerous question focuses Cancel');
  assert.deepEqual(await axeViolations(page), []);
  await screenshot(page, 'routing-delete-confirm', { fullPage: false });
  let mark = env.stack.sim.requests().length;
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.ok(await isFocused(del), 'the focus returns to the delete button');

  await del.click();
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await sent('DELETE', '/v1/routes/3', mark);
  assert.equal(env.stack.sim.requests().slice(mark).filter((r) => r.method === 'DELETE').length, 1, 'Escape sent nothing');
  await page.getByText('Deleted Skyline VPN.').waitFor();
  await item(page, 'Skyline VPN').waitFor({ state: 'detached' });

  // The active one: another takes its place.
  await page.getByRole('button', { name: 'Make active', exact: true }).first().waitFor();
  await item(page, 'Community list').getByRole('button', { name: 'Make active' }).click();
  await item(page, 'Community list').getByText('Active', { exact: true }).waitFor();
  await page.getByRole('button', { name: 'Delete Community list' }).click();
  await dialog
    .getByText(
      'Delete Community list? This cannot be undone. Another routing profile becomes the active one. Groups that use it follow the active routing profile again.',
    )
    .waitFor();
  mark = env.stack.sim.requests().length;
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await sent('DELETE', '/v1/routes/5', mark);
  await page.getByText('Deleted Community list.').waitFor();
  await item(page, 'Default').getByText('Active', { exact: true }).waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a new routing profile: the dialog by keyboard, its warnings, and the editor opens on it', async () => {
  const p = await openView();
  const { page } = p;
  const open = page.getByRole('button', { name: 'New', exact: true });
  const dialog = page.getByRole('dialog', { name: 'New routing profile' });
  await open.focus();
  await page.keyboard.press('Enter');
  assert.ok(await isFocused(dialog.getByLabel('Name')), 'the focus moves to the name');
  assert.ok(await dialog.getByRole('button', { name: 'Create' }).isDisabled(), 'a name is required');
  assert.ok(await dialog.getByLabel('Rules').isChecked(), 'rules by default');
  await dialog.getByText("Rules made in the rule editor, starting with the ones Ostrel's window gives a new routing profile.").waitFor();
  await dialog.getByText('A whole sing-box route object, written as JSON.').waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.ok(await isFocused(open), 'the focus returns to New');

  await open.click();
  await dialog.getByLabel('Name').fill('  Default  ');
  await dialog.getByLabel('Raw JSON').check();
  assert.deepEqual(await axeViolations(page), []);
  await screenshot(page, 'routing-new', { fullPage: false });
  const mark = env.stack.sim.requests().length;
  await dialog.getByRole('button', { name: 'Create' }).click();
  const post = await sent('POST', '/v1/routes', mark);
  assert.deepEqual(post.body, { kind: 'raw', name: 'Default' });
  const toast = page.locator('.toast', { hasText: 'Added Default.' });
  await toast.getByText('another routing profile is also called "Default"').waitFor();
  assert.equal(await toast.getAttribute('class'), 'toast info', 'warnings make it informational');
  await page.getByRole('heading', { level: 1, name: 'Default' }).waitFor();
  await page.locator('.editor-head .badge', { hasText: 'Raw JSON' }).waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('WARP: on and off, a mode without identity, registering, and a refusal as its toast', async () => {
  const p = await openView();
  const { page } = p;
  p.allow(/HTTP 409: PUT .*\/api\/v1\/warp$/);
  p.allow(/status of 409/);
  const onOff = page.getByRole('switch', { name: 'Enable WARP' });
  let mark = env.stack.sim.requests().length;
  await onOff.check();
  assert.deepEqual((await sent('PUT', '/v1/warp', mark)).body, { enabled: true });
  await page.getByText('WARP is on.').waitFor();

  // Ostrel refuses a mode without identity while WARP is on.
  await page.getByLabel('Mode').selectOption('amnezia');
  await page.getByText('WARP not changed: WARP has no identity for this mode yet. Register one first.').waitFor();
  await eventually(async () => (await page.getByLabel('Mode').inputValue()) === 'wireguard', { message: 'the mode stays' });

  await onOff.uncheck();
  await page.getByText('WARP is off.').waitFor();
  mark = env.stack.sim.requests().length;
  await page.getByLabel('Mode').selectOption('amnezia');
  assert.deepEqual((await sent('PUT', '/v1/warp', mark)).body, { mode: 'amnezia' });
  await page.getByText('WARP uses AmneziaWG.').waitFor();
  await page.getByText('Register an identity for AmneziaWG before turning WARP on.').waitFor();
  assert.ok(await onOff.isDisabled(), 'no identity, no WARP');
  const facts = page.locator('.warp-card .facts');
  await facts.getByText('None', { exact: true }).waitFor();

  // No identity yet and the terms accepted: no question.
  const register = page.getByRole('button', { name: 'Register new identity' });
  mark = env.stack.sim.requests().length;
  await register.click();
  assert.deepEqual((await sent('POST', '/v1/warp/register', mark)).body, { mode: 'amnezia' });
  await page.getByText('Registered a new AmneziaWG identity.').waitFor();
  await facts.getByText('Registered', { exact: true }).waitFor();
  assert.ok(await onOff.isEnabled());

  // Replacing an identity asks; Escape sends nothing.
  await register.focus();
  await page.keyboard.press('Enter');
  const ask = page.getByRole('dialog', { name: 'Register new identity' });
  await ask.getByText('Ostrel registers a new device with Cloudflare and replaces the AmneziaWG identity it has.').waitFor();
  await screenshot(page, 'routing-warp-register', { fullPage: false });
  mark = env.stack.sim.requests().length;
  await page.keyboard.press('Escape');
  await ask.waitFor({ state: 'detached' });
  assert.ok(await isFocused(register), 'the focus returns to the button');
  await register.click();
  await ask.getByRole('button', { name: 'Register' }).click();
  await sent('POST', '/v1/warp/register', mark);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('one routing profile cannot be deleted; the WARP terms link, and a registration Cloudflare still answers', async () => {
  const dir = env.stack.dir;
  const canned = (name, body) => {
    const file = path.join(dir, name);
    writeFileSync(file, JSON.stringify(body));
    return file;
  };
  const warp = {
    enabled: false,
    mode: 'masque',
    configured: false,
    registering: false,
    terms_accepted: false,
    terms_url: 'http://terms.example/',
    endpoint: '',
    addresses: [],
    restart_needed: false,
  };
  const routes = canned('routes.json', { routes: [{ id: 1, name: 'Only one', active: true, in_use: false, source_group_id: -1, kind: 'rules' }] });
  const warpFile = canned('warp.json', warp);
  const registering = canned('registering.json', { ...warp, registering: true, terms_accepted: true });
  const own = await startStack([
    '--answer', `GET /v1/routes=${routes}`,
    '--answer', `GET /v1/warp=${warpFile}`,
    '--answer', `POST /v1/warp/register=${registering}`,
  ]);
  const p = await openView({}, own);
  const { page } = p;
  try {
    const del = page.getByRole('button', { name: 'Delete Only one' });
    assert.ok(await del.isDisabled());
    assert.equal(await del.getAttribute('title'), 'Ostrel keeps at least one routing profile');
    await page.getByText('Register an identity for MASQUE before turning WARP on.').waitFor();
    await page.locator('.warp-card .facts').getByText('—').first().waitFor();

    await page.getByRole('button', { name: 'Register new identity' }).click();
    const ask = page.getByRole('dialog', { name: "Cloudflare's WARP terms" });
    await ask.getByText('Registering a WARP device needs acceptance of').waitFor();
    // Only an https address is linked; anything else gives Cloudflare's own page.
    assert.equal(
      await ask.getByRole('link', { name: "Cloudflare's WARP terms" }).getAttribute('href'),
      'https://www.cloudflare.com/application/terms/',
    );
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, 'routing-warp-terms', { fullPage: false });
    for (const [suffix, options] of [
      ['dark', { colorScheme: 'dark' }],
      ['phone', { viewport: { width: 375, height: 780 } }],
    ]) {
      const other = await openView(options, own);
      await other.page.getByRole('button', { name: 'Register new identity' }).click();
      await other.page.getByRole('dialog', { name: "Cloudflare's WARP terms" }).waitFor();
      await screenshot(other.page, `routing-warp-terms-${suffix}`, { fullPage: false });
      assert.deepEqual(other.problems, []);
      await other.close();
    }
    const mark = own.sim.requests().length;
    await ask.getByRole('button', { name: 'Accept and register' }).click();
    assert.deepEqual((await sent('POST', '/v1/warp/register', mark, own)).body, { mode: 'masque', accept_terms: true });
    await page.getByText('Cloudflare is still answering. This page updates once the registration ends.').waitFor();
    await page.getByRole('button', { name: 'Registering…' }).waitFor();
    await page.getByText('Cloudflare can take up to a minute and a half to answer.').waitFor();
    assert.ok(await page.getByRole('switch', { name: 'Enable WARP' }).isDisabled());
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
    await own.stop();
  }
});

test('without admin rights: the notice, and creating, deleting and WARP are disabled', async () => {
  await onOwnStack(env.browser, ['--no-admin'], 'routing', [/HTTP 403: GET .*\/api\/v1\/logs/, /status of 403/], async (page) => {
    await page.getByText('Creating, editing and deleting routing profiles, and changing WARP, need admin rights on Ostrel.').waitFor();
    const fresh = page.getByRole('button', { name: 'New', exact: true });
    assert.ok(await fresh.isDisabled());
    assert.equal(await fresh.getAttribute('title'), 'Needs admin rights on Ostrel');
    assert.ok(await page.getByRole('button', { name: 'Delete Default' }).isDisabled());
    assert.ok(await page.getByRole('switch', { name: 'Enable WARP' }).isDisabled());
    assert.ok(await page.getByRole('button', { name: 'Register new identity' }).isDisabled());
    assert.ok(await page.getByRole('button', { name: 'Make active' }).first().isEnabled(), 'switching needs no admin rights');
  });
});

test('a WARP reload that started before a change does not undo it on the page', async () => {
  const p = await openView();
  const { page } = p;
  const onOff = page.getByRole('switch', { name: 'Enable WARP' });
  const wasOn = await onOff.isChecked();
  // Every reload of WARP is held; the first one is read from Ostrel before the change.
  const held = [];
  await page.route('**/api/v1/warp', async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    const response = await route.fetch();
    held.push(() => route.fulfill({ response }));
  });
  await page.evaluate(async () => (await import('./store.js')).emitTopics(['settings']));
  await eventually(() => held.length === 1, { message: 'the reload is held' });
  await onOff.setChecked(!wasOn);
  await page.getByText(wasOn ? 'WARP is off.' : 'WARP is on.').waitFor();
  held[0]();
  await eventually(() => held.length === 2, { message: 'the next reload runs' });
  assert.equal(await onOff.isChecked(), !wasOn, 'the stale answer did not turn the switch back');
  held[1]();
  await page.unroute('**/api/v1/warp');
  assert.deepEqual(p.problems, []);
  await p.close();
});
