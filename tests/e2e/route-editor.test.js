// The route editor against the simulator: what a save sends, the rule list
// and the rule dialog, raw JSON and URL checks, own DNS, leaving with
// unsaved changes, a failed save, and a read-only editor.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { useStack, startStack, openPage, signIn, eventually, screenshot, axeViolations, CTL, onOwnStack } from './harness.js';

const env = useStack();

async function openEditor(name, options = {}, stack = env.stack) {
  const p = await openPage(env.browser, options);
  await signIn(p.page, stack.gateway);
  await p.page.goto(`${stack.gateway.url}#/routing`);
  await p.page.locator('.route-item').getByRole('button', { name, exact: true }).click();
  await p.page.getByRole('heading', { level: 1, name }).waitFor();
  await p.page.getByLabel('Name', { exact: true }).waitFor();
  return p;
}

// The PUT of a save since `mark`.
function saved(id, mark) {
  return eventually(
    () => env.stack.sim.requests().slice(mark).find((r) => r.method === 'PUT' && r.path === `/v1/routes/${id}`),
    { message: `PUT /v1/routes/${id}` },
  );
}

const saveBar = (page) => page.getByRole('region', { name: 'Unsaved changes' });
const rule = (page, name) => page.locator('.rule-item', { has: page.locator('.rule-title strong', { hasText: name }) });
const isFocused = (locator) => locator.evaluate((el) => el === document.activeElement);

test('a rules profile: its parts, screenshots, and a save of the Block box alone', async () => {
  const tall = { width: 1280, height: 1900 };
  const p = await openEditor('Default', { viewport: tall });
  const { page } = p;
  await page.locator('.editor-head').getByText('Active', { exact: true }).waitFor();
  await page.getByText("An endpoint profile runs alongside it. Only Ostrel's window edits them.").waitFor();
  assert.equal(await page.getByLabel('Default outbound').inputValue(), '-1');
  await page.getByText('Ostrel checks the rules from the top; the first that matches decides.').waitFor();
  const endpoint = rule(page, 'Prefer direct for local names');
  await endpoint.locator('.badge', { hasText: 'Endpoint' }).waitFor();
  await endpoint.getByText("Follows the profile's endpoints, which only Ostrel's window edits.").waitFor();
  assert.equal(await endpoint.getByRole('switch').count(), 0, 'endpoint rules have no switch');
  assert.equal(await endpoint.getByRole('button', { name: /^Edit / }).count(), 0);
  await rule(page, 'Block QUIC').getByText('network: udp · port: 443').waitFor();
  await rule(page, 'Block QUIC').getByText('reject', { exact: true }).waitFor();
  await rule(page, 'Home Wi-Fi direct').getByText('route → direct').waitFor();
  assert.equal(await saveBar(page).count(), 0, 'nothing changed yet');
  assert.deepEqual(await axeViolations(page), []);
  // The sticky header and tab bar are seen as they are only without fullPage.
  await screenshot(page, 'route-editor-light', { fullPage: false });
  const dark = await openEditor('Bypass LAN and mainland China', { colorScheme: 'dark', viewport: tall });
  await screenshot(dark.page, 'route-editor-dark', { fullPage: false });
  const phone = await openEditor('Bypass LAN and mainland China', { viewport: { width: 375, height: 780 } });
  await screenshot(phone.page, 'route-editor-phone', { fullPage: false });
  await phone.page.getByLabel('Name', { exact: true }).fill('Bypass LAN');
  await phone.page.getByRole('heading', { name: 'Rules' }).evaluate((el) => el.scrollIntoView());
  await screenshot(phone.page, 'route-editor-phone-rules', { fullPage: false });
  for (const other of [dark, phone]) {
    assert.deepEqual(other.problems, []);
    await other.close();
  }

  const block = page.getByLabel('Block', { exact: true });
  await block.fill('ruleset:geosite-category-ads-all\nsuffix:tracker.example');
  await saveBar(page).getByText('Unsaved changes').waitFor();
  const mark = env.stack.sim.requests().length;
  await saveBar(page).getByRole('button', { name: 'Save' }).click();
  const put = await saved(1, mark);
  assert.deepEqual(put.body, { simple: { block: 'ruleset:geosite-category-ads-all\nsuffix:tracker.example' } });
  await page.getByText('Saved Default.').waitFor();
  await saveBar(page).waitFor({ state: 'detached' });
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('rules: on and off, moving by keyboard, an unknown attribute kept, a new rule, deleting', async () => {
  const p = await openEditor('Default');
  const { page } = p;
  const titles = () => page.locator('.rule-item .rule-title strong').allTextContents();
  const before = await titles();

  await rule(page, 'Block QUIC').getByRole('switch', { name: 'Use Block QUIC' }).uncheck();
  await rule(page, 'Block QUIC').getByText('Off', { exact: true }).waitFor();
  // The focus stays on the button that moved the rule, or on its twin at the end of the list.
  const down = page.getByRole('button', { name: 'Move Block QUIC down' });
  await down.focus();
  await page.keyboard.press('Enter');
  assert.ok(await isFocused(down));
  await page.keyboard.press('Enter');
  assert.ok(await isFocused(page.getByRole('button', { name: 'Move Block QUIC up' })), 'at the bottom the twin takes it');
  assert.equal((await titles()).at(-1), '3. Block QUIC');

  // Editing by keyboard: the focus moves in, Escape closes, the focus returns.
  const edit = page.getByRole('button', { name: 'Edit Home Wi-Fi direct' });
  await edit.focus();
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: 'Rule Home Wi-Fi direct' });
  assert.ok(await isFocused(dialog.getByLabel('Name')));
  await dialog.getByText('Also kept as they are: wifi_ssid: Home, Home 5G').waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.ok(await isFocused(edit), 'the focus returns to the edit button');
  await edit.click();
  await dialog.getByLabel('Name').fill('Home Wi-Fi through the proxy');
  await dialog.getByLabel('outbound', { exact: true }).selectOption({ label: 'proxy' });
  assert.deepEqual(await axeViolations(page), []);
  await screenshot(page, 'route-editor-rule', { fullPage: false });
  await dialog.getByRole('button', { name: 'Done' }).click();
  await rule(page, 'Home Wi-Fi through the proxy').getByText('route → proxy').waitFor();

  // A new rule: a condition takes the focus; removed and added again it keeps its value.
  await page.getByRole('button', { name: 'Add rule' }).click();
  const added = page.getByRole('dialog', { name: 'New rule' });
  assert.equal(await added.getByLabel('Name').inputValue(), 'rule_4');
  await added.getByText('No condition: the rule applies to every connection.').waitFor();
  await added.getByLabel('Add a condition').selectOption('domain_suffix');
  const suffixes = added.getByLabel('domain_suffix', { exact: true });
  assert.ok(await isFocused(suffixes));
  await suffixes.fill(' video.example \n\nstream.example ');
  await added.getByRole('button', { name: 'Remove domain_suffix' }).click();
  await added.getByLabel('Add a condition').selectOption('domain_suffix');
  assert.equal(await suffixes.inputValue(), ' video.example \n\nstream.example ');
  await added.getByLabel('Add a condition').selectOption('ip_is_private');
  assert.ok(await added.getByRole('checkbox', { name: 'ip_is_private' }).isChecked(), 'a flag starts as true');
  await added.getByRole('button', { name: 'Remove ip_is_private' }).click();
  await added.getByLabel('Action', { exact: true }).selectOption('resolve');
  await added.getByLabel('strategy').selectOption('prefer_ipv6');
  assert.equal(await added.getByLabel('outbound', { exact: true }).count(), 0, 'resolve takes no outbound');
  await screenshot(page, 'route-editor-new-rule', { fullPage: false });
  await added.getByRole('button', { name: 'Add rule' }).click();
  await rule(page, 'rule_4').getByText('resolve (strategy: prefer_ipv6)').waitFor();

  await page.getByRole('button', { name: 'Delete Block QUIC' }).click();
  const mark = env.stack.sim.requests().length;
  await saveBar(page).getByRole('button', { name: 'Save' }).click();
  const put = await saved(1, mark);
  assert.deepEqual(Object.keys(put.body), ['rules']);
  assert.deepEqual(
    put.body.rules.map((r) => [r.name, r.type, r.disabled]),
    [
      ['Prefer direct for local names', 'endpoint_preferred_by', false],
      ['Home Wi-Fi through the proxy', 'custom', false],
      ['rule_4', 'custom', false],
    ],
  );
  assert.deepEqual(put.body.rules[1].attributes, { wifi_ssid: ['Home', 'Home 5G'], action: 'route', outbound: -1 });
  assert.deepEqual(put.body.rules[2].attributes, {
    domain_suffix: ['video.example', 'stream.example'],
    action: 'resolve',
    strategy: 'prefer_ipv6',
  });
  await page.getByText('Saved Default.').waitFor();
  assert.notDeepEqual(await titles(), before);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a rule to an auto-selector profile shows its name but the profile is not offered', async () => {
  const p = await openEditor('Bypass LAN and mainland China');
  const { page } = p;
  const video = rule(page, 'Video through the fastest');
  await video.getByText('route → [Default] Fastest of Home VPS').waitFor();
  await video.getByText('domain_suffix: youtube.com, googlevideo.com, ytimg.com +2').waitFor();
  await rule(page, 'Direct list').locator('.badge', { hasText: 'Basic' }).waitFor();
  await rule(page, 'Direct list').getByText('Its addresses and processes are edited in Basic.').waitFor();

  await page.getByRole('button', { name: 'Edit Video through the fastest' }).click();
  const dialog = page.getByRole('dialog', { name: 'Rule Video through the fastest' });
  const labels = (select) => select.locator('option').allTextContents();
  const kept = await labels(dialog.getByLabel('outbound', { exact: true }));
  assert.equal(kept[0], '[Default] Fastest of Home VPS', 'kept as the first choice');
  assert.equal(kept.filter((l) => /Fastest of Home VPS/.test(l)).length, 1);
  await dialog.getByRole('button', { name: 'Cancel' }).click();

  await page.getByRole('button', { name: 'Add rule' }).click();
  const fresh = await labels(page.getByRole('dialog', { name: 'New rule' }).getByLabel('outbound', { exact: true }));
  assert.ok(fresh.includes('Home VPS (Reality)'), 'profiles are offered');
  assert.ok(!fresh.some((l) => /Fastest of Home VPS/.test(l)), 'auto-selectors are not');
  assert.deepEqual(fresh.slice(0, 3), ['proxy', 'direct', 'block']);
  await page.keyboard.press('Escape');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('own DNS: on and off again changes nothing; the defaults are sent when kept', async () => {
  const p = await openEditor('Bypass LAN and mainland China');
  const { page } = p;
  const own = page.getByRole('switch', { name: 'Own DNS settings' });
  await own.check();
  assert.equal(await page.getByRole('group', { name: 'Remote DNS' }).getByRole('textbox').inputValue(), 'https://1.1.1.1/dns-query');
  assert.equal(await page.getByRole('group', { name: 'Direct DNS' }).getByRole('textbox').inputValue(), 'localhost');
  await saveBar(page).waitFor();
  await page.getByLabel('Enable FakeIP').scrollIntoViewIfNeeded();
  await screenshot(page, 'route-editor-dns', { fullPage: false });
  await own.uncheck();
  await saveBar(page).waitFor({ state: 'detached' });

  await own.check();
  await page.getByRole('group', { name: 'Direct DNS' }).getByLabel('Disable IPv6').check();
  await page.getByLabel('Enable FakeIP').check();
  const mark = env.stack.sim.requests().length;
  await saveBar(page).getByRole('button', { name: 'Save' }).click();
  const put = await saved(2, mark);
  assert.deepEqual(put.body, {
    custom_dns: true,
    dns: {
      remote_dns: 'https://1.1.1.1/dns-query',
      remote_dns_disable_ipv6: false,
      direct_dns: 'localhost',
      direct_dns_disable_ipv6: true,
      dns_final_out: 'remote',
      enable_dns_routing: true,
      fake_dns: true,
      fakeip_disable_ipv6: false,
    },
  });
  await page.getByText('Saved Bypass LAN and mainland China.').waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('checks as typed: raw JSON, the remote URL and the name', async () => {
  const p = await openEditor('Streaming (raw)');
  const { page } = p;
  const raw = page.getByLabel('sing-box route object');
  const save = saveBar(page).getByRole('button', { name: 'Save' });
  for (const [text, message] of [
    ['{"rules": [', /^Not valid JSON: /],
    ['["final"]', /^It must be a JSON object\.$/],
  ]) {
    await raw.fill(text);
    await page.locator('#route-raw-help').getByText(message).waitFor();
    await saveBar(page).getByText('Fix the marked fields').waitFor();
    assert.ok(await save.isDisabled());
  }
  await raw.fill('');
  await saveBar(page).getByText('Unsaved changes').waitFor();
  assert.ok(await save.isEnabled(), 'blank is allowed');
  await page.getByLabel('Name', { exact: true }).fill('  ');
  await page.getByText('Enter a name.').waitFor();
  assert.ok(await save.isDisabled());
  await screenshot(page, 'route-editor-raw-invalid', { fullPage: false });
  await saveBar(page).getByRole('button', { name: 'Discard' }).click();
  assert.match(await raw.inputValue(), /netflix/);
  await p.close();

  const remote = await openEditor('Community list');
  const url = remote.page.getByLabel('URL');
  await remote.page.getByText(/^Fetched .+\. An update replaces the rules with the ones at the URL\.$/).waitFor();
  await url.fill('ftp://rules.example.org/x');
  await remote.page.getByText('Enter an http or https URL.').waitFor();
  assert.ok(await saveBar(remote.page).getByRole('button', { name: 'Save' }).isDisabled());
  await url.fill('https://rules.example.org/ostrel/other.json');
  await remote.page.getByLabel('Update automatically').uncheck();
  const mark = env.stack.sim.requests().length;
  await saveBar(remote.page).getByRole('button', { name: 'Save' }).click();
  assert.deepEqual((await saved(5, mark)).body, { remote_url: 'https://rules.example.org/ostrel/other.json', auto_update: false });
  assert.deepEqual(remote.problems, []);
  await remote.close();
});

test('leaving with unsaved changes asks; after Discard it does not', async () => {
  const p = await openEditor('Skyline VPN');
  const { page } = p;
  await page.getByText('A subscription group provides this routing profile: its next update replaces the rules.').waitFor();
  const back = page.getByRole('button', { name: 'Back to the routing profiles' });
  const ask = page.getByRole('dialog', { name: 'Discard changes' });
  await page.getByLabel('Proxy', { exact: true }).fill('suffix:changed.example');

  await back.click();
  await ask.getByText('Leave the routing profile without saving your changes?').waitFor();
  await screenshot(page, 'route-editor-leave', { fullPage: false });
  await ask.getByRole('button', { name: 'Cancel' }).click();
  await page.getByRole('navigation', { name: 'Views' }).getByRole('link', { name: 'Status' }).click();
  await ask.waitFor();
  await ask.getByRole('button', { name: 'Cancel' }).click();
  assert.match(page.url(), /#\/routing$/, 'the navigation waits for the answer');
  // The browser's Back asks too; after Cancel the editor and its address stay.
  await page.goBack();
  await ask.waitFor();
  await ask.getByRole('button', { name: 'Cancel' }).click();
  assert.match(page.url(), /#\/routing$/);
  assert.equal(await page.getByLabel('Proxy', { exact: true }).inputValue(), 'suffix:changed.example');
  await back.click();
  await ask.getByRole('button', { name: 'Discard' }).click();
  await page.getByRole('heading', { level: 1, name: 'Routing' }).waitFor();
  assert.ok(await isFocused(page.getByRole('heading', { level: 1, name: 'Routing' })), 'the focus is on the view title');

  await page.locator('.route-item').getByRole('button', { name: 'Skyline VPN', exact: true }).click();
  await page.getByLabel('Proxy', { exact: true }).fill('suffix:changed.example');
  await saveBar(page).getByRole('button', { name: 'Discard' }).click();
  await back.click();
  await page.getByRole('heading', { level: 1, name: 'Routing' }).waitFor();
  assert.equal(await ask.count(), 0);

  // Back with changes, answered Discard: the browser goes where it was asked to.
  await page.locator('.route-item').getByRole('button', { name: 'Skyline VPN', exact: true }).click();
  await page.getByLabel('Proxy', { exact: true }).fill('suffix:changed.example');
  await saveBar(page).getByText('Unsaved changes').waitFor();
  await page.goBack();
  await ask.getByRole('button', { name: 'Discard' }).click();
  await page.getByRole('heading', { level: 1, name: 'Status' }).waitFor();
  assert.doesNotMatch(page.url(), /#\/routing$/);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a save that fails shows its error under the form; saving with warnings lists them', async () => {
  const p = await openEditor('Bypass LAN and mainland China');
  const { page } = p;
  p.allow(/HTTP 404: PUT .*\/api\/v1\/routes\/\d+$/);
  p.allow(/status of 404/);
  await page.getByLabel('Name', { exact: true }).fill('Default');
  const mark = env.stack.sim.requests().length;
  await saveBar(page).getByRole('button', { name: 'Save' }).click();
  assert.deepEqual((await saved(2, mark)).body, { name: 'Default' });
  const warned = page.locator('.notice', { hasText: 'Saved with 1 warning' });
  await warned.getByText('another routing profile is also called "Default"').waitFor();
  await page.getByText('Saved Default.').waitFor();

  // Deleted elsewhere meanwhile: the save fails and stays unsaved.
  const created = JSON.parse(
    execFileSync(CTL, ['--json', 'call', 'POST', '/v1/routes', '--body', '{"kind":"rules","name":"Short-lived"}'], {
      env: { ...process.env, OSTREL_ADDR: env.stack.sim.addr, OSTREL_KEY_FILE: env.stack.sim.keyFile },
    }).toString(),
  );
  await page.getByRole('button', { name: 'Back to the routing profiles' }).click();
  await page.locator('.route-item').getByRole('button', { name: 'Short-lived', exact: true }).click();
  await page.getByRole('heading', { level: 1, name: 'Short-lived' }).waitFor();
  await rule(page, 'Private addresses direct').getByText('ip_is_private').waitFor();
  execFileSync(CTL, ['call', 'DELETE', `/v1/routes/${created.route.id}`], {
    env: { ...process.env, OSTREL_ADDR: env.stack.sim.addr, OSTREL_KEY_FILE: env.stack.sim.keyFile },
  });
  await page.getByLabel('Direct', { exact: true }).fill('ip:10.0.0.0/8');
  await saveBar(page).getByRole('button', { name: 'Save' }).click();
  await page.locator('.editor-error .error-box').getByText('Not found. It may have been deleted.').waitFor();
  await saveBar(page).getByText('Unsaved changes').waitFor();
  await screenshot(page, 'route-editor-save-failed', { fullPage: false });
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('without admin rights the editor is read-only', async () => {
  await onOwnStack(env.browser, ['--no-admin'], 'routing', [/HTTP 403: GET .*\/api\/v1\/logs/, /status of 403/], async (page) => {
    await page.getByRole('button', { name: 'Edit Default' }).click();
    await page.getByText('Editing routing profiles needs admin rights on Ostrel, so this page is read-only.').waitFor();
    assert.equal(await page.getByLabel('Name', { exact: true }).isEditable(), false);
    assert.equal(await page.getByLabel('Block', { exact: true }).isEditable(), false);
    assert.ok(await page.getByRole('button', { name: 'Add rule' }).isDisabled());
    assert.ok(await page.getByRole('button', { name: 'Edit Block QUIC' }).isDisabled());
    assert.ok(await page.getByRole('switch', { name: 'Own DNS settings' }).isDisabled());
  });
});

test('every dialog of the view and the editor, dark and at a phone width', async () => {
  for (const [suffix, options] of [
    ['dark', { colorScheme: 'dark' }],
    ['phone', { viewport: { width: 375, height: 780 } }],
  ]) {
    const p = await openPage(env.browser, options);
    const { page } = p;
    await signIn(page, env.stack.gateway);
    await page.goto(`${env.stack.gateway.url}#/routing`);
    await page.locator('.route-item').first().waitFor();
    const shots = [
      ['routing-new', () => page.getByRole('button', { name: 'New', exact: true }).click(), 'New routing profile'],
      ['routing-delete-confirm', () => page.getByRole('button', { name: 'Delete Streaming (raw)' }).click(), 'Delete routing profile'],
      ['routing-warp-register', () => page.getByRole('button', { name: 'Register new identity' }).click(), 'Register new identity'],
    ];
    for (const [name, open, title] of shots) {
      await open();
      await page.getByRole('dialog', { name: title }).waitFor();
      await screenshot(page, `${name}-${suffix}`, { fullPage: false });
      await page.keyboard.press('Escape');
      await page.getByRole('dialog', { name: title }).waitFor({ state: 'detached' });
    }
    await page.locator('.route-item').getByRole('button', { name: 'Skyline VPN', exact: true }).click();
    await page.getByLabel('Name', { exact: true }).waitFor();
    const editorShots = [
      ['route-editor-rule', () => page.getByRole('button', { name: 'Edit Skyline: streaming' }).click(), 'Rule Skyline: streaming'],
      ['route-editor-new-rule', () => page.getByRole('button', { name: 'Add rule' }).click(), 'New rule'],
      [
        'route-editor-leave',
        async () => {
          await page.getByLabel('WARP bypass').fill('suffix:bank.example');
          await page.getByRole('button', { name: 'Back to the routing profiles' }).click();
        },
        'Discard changes',
      ],
    ];
    for (const [name, open, title] of editorShots) {
      await open();
      await page.getByRole('dialog', { name: title }).waitFor();
      await screenshot(page, `${name}-${suffix}`, { fullPage: false });
      await page.keyboard.press('Escape');
      await page.getByRole('dialog', { name: title }).waitFor({ state: 'detached' });
    }
    assert.deepEqual(p.problems, []);
    await p.close();
  }
});

test('while a profile runs: the in-use badges, the hint on making another active, and the restart note', async () => {
  const ctlEnv = { ...process.env, OSTREL_ADDR: env.stack.sim.addr, OSTREL_KEY_FILE: env.stack.sim.keyFile };
  execFileSync(CTL, ['connect', '1'], { env: ctlEnv });
  const p = await openPage(env.browser);
  const { page } = p;
  try {
    await signIn(page, env.stack.gateway);
    await page.goto(`${env.stack.gateway.url}#/routing`);
    const active = page.locator('.route-item', { has: page.locator('.pill', { hasText: /^Active$/ }) });
    await active.getByText('In use', { exact: true }).waitFor();
    const other = page.getByRole('button', { name: 'Make active' }).first();
    assert.equal(await other.getAttribute('title'), 'Restarts the running profile unless its group has its own routing profile');

    await active.getByRole('button', { name: /^Edit / }).click();
    await page.locator('.editor-head').getByText('In use', { exact: true }).waitFor();
    await page.getByLabel('WARP bypass').fill('suffix:bank.example');
    await saveBar(page).getByRole('button', { name: 'Save' }).click();
    await page.getByText(/^Saved .+\. It applies when the running profile restarts\.$/).waitFor();

    await page.getByRole('button', { name: 'Back to the routing profiles' }).click();
    await active.getByRole('button', { name: /^Delete / }).click();
    await page.getByRole('dialog', { name: 'Delete routing profile' }).getByRole('button', { name: 'Delete' }).click();
    await page.getByText(/^Deleted .+\. The running profile changes routing when it restarts\.$/).waitFor();
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
    execFileSync(CTL, ['disconnect'], { env: ctlEnv });
  }
});
