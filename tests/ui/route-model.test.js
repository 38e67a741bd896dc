// The route editor's pure parts: summaries, outbound names and choices, new
// rule names, the rule dialog's result, the changes a save sends, own DNS,
// and the field checks.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  readSchema,
  outboundNamer,
  outboundChoices,
  conditionsSummary,
  actionSummary,
  newRuleName,
  newRule,
  dialogState,
  ruleFromDialog,
  workingCopy,
  changedFields,
  withOwnDns,
  rawRouteProblem,
  urlProblem,
  DNS_DEFAULTS,
} from '../../src/web/ui/views/route-model.js';

const schema = readSchema({
  outbounds: [
    { id: -1, name: 'proxy' },
    { id: -2, name: 'direct' },
  ],
  attributes: [
    { name: 'action', kind: 'select', match: false, values: ['route', 'reject', 'resolve'] },
    { name: 'domain_suffix', kind: 'list', match: true },
    { name: 'network', kind: 'select', match: true, values: ['', 'tcp', 'udp'] },
    { name: 'ip_is_private', kind: 'bool', match: true },
    { name: 'outbound', kind: 'outbound', match: false, actions: ['route'] },
    { name: 'strategy', kind: 'select', match: false, values: ['prefer_ipv4'], actions: ['resolve'] },
    { name: 'override_port', kind: 'text', match: false },
  ],
});
const profiles = [
  { id: 7, group: 1, name: 'Home', type: 'vless' },
  { id: 8, group: 1, name: 'Fastest', type: 'autoselector' },
];
const groups = [{ id: 1, name: 'Default' }];

test('rule summaries: conditions and action', () => {
  const nameOf = outboundNamer(schema, profiles, groups);
  const cases = [
    [{}, 'Any connection', 'route'],
    [{ action: 'reject', ip_is_private: true, network: 'udp' }, 'ip_is_private · network: udp', 'reject'],
    [{ ip_is_private: false }, 'ip_is_private: false', 'route'],
    [{ domain_suffix: ['a', 'b', 'c', 'd', 'e'], outbound: 7 }, 'domain_suffix: a, b, c +2', 'route → [Default] Home'],
    [{ domain_suffix: ['a', 'b', 'c'], outbound: -2 }, 'domain_suffix: a, b, c', 'route → direct'],
    [{ action: 'resolve', strategy: 'prefer_ipv4', unknown_one: 1 }, 'Any connection', 'resolve (strategy: prefer_ipv4)'],
  ];
  for (const [attributes, conditions, action] of cases) {
    const rule = { type: 'custom', name: 'r', attributes };
    assert.equal(conditionsSummary(rule, schema), conditions, JSON.stringify(attributes));
    assert.equal(actionSummary(rule, schema, nameOf), action, JSON.stringify(attributes));
  }
});

test('outbound names, before and after profiles and groups are loaded', () => {
  const loaded = outboundNamer(schema, profiles, groups);
  const loading = outboundNamer(schema, null, null);
  const cases = [
    [-1, 'proxy', 'proxy'],
    [8, '[Default] Fastest', 'Profile 8'],
    [-9, 'outbound -9', 'outbound -9'],
    [99, 'Missing profile (id 99)', 'Profile 99'],
  ];
  for (const [id, after, before] of cases) {
    assert.equal(loaded(id), after);
    assert.equal(loading(id), before);
  }
});

test('outbound choices leave auto-selectors out but keep a current value that is not offered', () => {
  const nameOf = outboundNamer(schema, profiles, groups);
  const plain = outboundChoices(schema, profiles, groups, -1, nameOf);
  assert.deepEqual(plain.fixed.map((o) => o.value), [-1, -2]);
  assert.deepEqual(plain.sections, [{ label: 'Default', options: [{ value: 7, label: 'Home' }] }]);
  const kept = outboundChoices(schema, profiles, groups, 8, nameOf);
  assert.deepEqual(kept.fixed[0], { value: 8, label: '[Default] Fastest' });
});

test('a new rule takes the smallest free number from the count on', () => {
  const named = (...names) => names.map((name) => ({ name }));
  assert.equal(newRuleName([]), 'rule_1');
  assert.equal(newRuleName(named('a', 'b')), 'rule_3');
  assert.equal(newRuleName(named('rule_3', 'x', 'rule_4')), 'rule_5');
  assert.equal(newRuleName(named('rule_1', 'rule_2')), 'rule_3');
  assert.deepEqual(newRule([], schema).attributes, { action: 'route', outbound: -1 });
  const noRoute = readSchema({ attributes: [{ name: 'action', kind: 'select', values: ['reject', 'sniff'] }] });
  assert.equal(newRule([], noRoute).attributes.action, 'reject');
});

test('the rule dialog gives unknown attributes, conditions, action and options in that order', () => {
  const rule = {
    type: 'custom',
    name: 'old',
    disabled: true,
    attributes: { action: 'route', wifi_ssid: ['Home'], network: 'tcp', outbound: -2, strategy: 'prefer_ipv4' },
  };
  const state = dialogState(rule, schema);
  assert.deepEqual(state.conditions, ['network']);
  state.name = '  renamed  ';
  state.conditions.push('domain_suffix', 'ip_is_private');
  state.values.domain_suffix = ' a.example \n\n b.example ';
  state.values.ip_is_private = false;
  state.values.override_port = '  ';
  const out = ruleFromDialog(rule, state, schema);
  assert.equal(out.name, 'renamed');
  assert.equal(out.disabled, true);
  assert.deepEqual(Object.entries(out.attributes), [
    ['wifi_ssid', ['Home']],
    ['network', 'tcp'],
    ['domain_suffix', ['a.example', 'b.example']],
    ['action', 'route'],
    ['outbound', -2],
  ]);
  // An action without an outbound option drops it; an outbound option is always written.
  assert.deepEqual(ruleFromDialog(rule, { ...state, action: 'resolve' }, schema).attributes.strategy, 'prefer_ipv4');
  const fresh = ruleFromDialog({ type: 'custom', name: 'n', attributes: {} }, { name: 'n', conditions: [], action: 'route', values: {} }, schema);
  assert.deepEqual(fresh.attributes, { action: 'route', outbound: -1 });
});

test('changes: the trimmed name, only the basic boxes that differ, rules without their keys', () => {
  const base = { name: 'Home', simple: { proxy: 'a', direct: 'b', block: 'c', warp_bypass: '' }, rules: [{ name: 'x' }], dns: null };
  const work = workingCopy(base);
  assert.deepEqual(changedFields(base, work), {}, 'the local keys do not count');
  assert.deepEqual(changedFields(base, { ...work, name: ' Home ' }), {});
  assert.deepEqual(changedFields(base, { ...work, name: ' Away ' }), { name: 'Away' });
  assert.deepEqual(changedFields(base, { ...work, simple: { ...work.simple, block: '' } }), { simple: { block: '' } });
  const moved = { ...work, rules: [...work.rules, { name: 'y' }] };
  assert.deepEqual(JSON.parse(JSON.stringify(changedFields(base, moved))), { rules: [{ name: 'x' }, { name: 'y' }] });
});

test('own DNS on and off again leaves a profile without DNS unchanged', () => {
  const base = workingCopy({ name: 'n', custom_dns: false, dns: null });
  const on = withOwnDns(base, base, true);
  assert.deepEqual(on.dns, DNS_DEFAULTS);
  assert.deepEqual(changedFields(base, withOwnDns(base, on, false)), {});
  const touched = { ...on, dns: { ...on.dns, direct_dns: '9.9.9.9' } };
  assert.equal(withOwnDns(base, touched, false).dns.direct_dns, '9.9.9.9', 'edited settings stay');
  const own = { name: 'n', custom_dns: true, dns: { ...DNS_DEFAULTS, remote_dns: 'tls://x' } };
  assert.equal(withOwnDns(own, { ...own, custom_dns: false }, true).dns.remote_dns, 'tls://x', 'its own settings come back');
});

test('field checks: the raw route and the URL', () => {
  for (const [text, want] of [
    ['', ''],
    ['  ', ''],
    ['{"rules": []}', ''],
    ['[1]', 'It must be a JSON object.'],
    ['null', 'It must be a JSON object.'],
  ]) {
    assert.equal(rawRouteProblem(text), want, text);
  }
  assert.match(rawRouteProblem('{"rules": '), /^Not valid JSON: /);
  for (const [text, want] of [
    ['', ''],
    ['https://rules.example/x.json', ''],
    ['http://10.0.0.1:8080/r', ''],
    ['ftp://rules.example/x', 'Enter an http or https URL.'],
    ['rules.example/x', 'Enter an http or https URL.'],
  ]) {
    assert.equal(urlProblem(text), want, text);
  }
});
