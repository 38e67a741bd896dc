// The settings schema: the checks of typed values, the groups shown for
// Ostrel's answer, what counts as an unsaved change, and which field a
// refusal names.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  SETTINGS_GROUPS,
  KNOWN_KEYS,
  displayGroups,
  genericField,
  keyNamedIn,
  parseValue,
  pendingChanges,
  rawOf,
} from '../../src/web/ui/settings-schema.js';

const field = (key) => SETTINGS_GROUPS.flatMap((g) => g.fields).find((f) => f.key === key);

test('typed values are checked by kind, with the texts the user sees', () => {
  const cases = [
    ['inbound_port', ' 8080 ', { value: 8080 }],
    ['inbound_port', '80.5', { error: 'Enter a whole number.' }],
    ['inbound_port', '', { error: 'Enter a whole number.' }],
    ['inbound_port', '0', { error: 'Enter 1 to 65535.' }],
    ['sub_auto_update', '0', { value: 0 }],
    ['sub_auto_update', '10', { error: 'Enter 30 to 525600, or 0 to turn it off.' }],
    ['sub_auto_update', '-30', { error: 'Enter 30 to 525600, or 0 to turn it off.' }],
    ['test_timeout_ms', '0', { value: 0 }],
    ['inbound_address', ' 0.0.0.0 ', { value: '0.0.0.0' }],
    ['inbound_address', '::1', { value: '::1' }],
    ['inbound_address', '256.1.1.1', { error: 'Enter an IP address.' }],
    ['inbound_address', 'localhost', { error: 'Enter an IP address.' }],
    ['test_url', 'HTTPS://example.com/x', { value: 'HTTPS://example.com/x' }],
    ['test_url', 'ftp://example.com', { error: 'Enter an http or https URL.' }],
    ['test_url', 'http:// x', { error: 'Enter an http or https URL.' }],
    ['tun_ipv4_cidr', '172.19.0.1/24', { value: '172.19.0.1/24' }],
    ['tun_ipv4_cidr', '172.19.0.1/33', { error: 'Enter an IPv4 address with a prefix length, such as 172.19.0.1/24.' }],
    ['tun_ipv4_cidr', '172.19.0.1', { error: 'Enter an IPv4 address with a prefix length, such as 172.19.0.1/24.' }],
    ['tun_ipv6_cidr', 'fdfe:dcba:9876::1/128', { value: 'fdfe:dcba:9876::1/128' }],
    ['tun_ipv6_cidr', 'fdfe::1/129', { error: 'Enter an IPv6 address with a prefix length, such as fdfe:dcba:9876::1/96.' }],
    ['ntp_interval', '', { value: '' }],
    ['ntp_interval', '1h30m', { value: '1h30m' }],
    ['ntp_interval', '1.5h', { value: '1.5h' }],
    ['ntp_interval', '250µs', { value: '250µs' }],
    ['ntp_interval', '30', { error: 'Enter a duration such as 30m or 1h.' }],
    ['ntp_interval', '30 m', { error: 'Enter a duration such as 30m or 1h.' }],
    ['remote_dns', '  tls://1.1.1.1 ', { value: '  tls://1.1.1.1 ' }],
    ['kill_switch', true, { value: true }],
    ['log_level', 'debug', { value: 'debug' }],
  ];
  for (const [key, raw, want] of cases) assert.deepEqual(parseValue(field(key), raw), want, `${key} ${JSON.stringify(raw)}`);
  const generic = genericField('ratio', 0.5);
  assert.deepEqual(parseValue(generic, '-1.25'), { value: -1.25 });
  assert.deepEqual(parseValue(generic, '1e3'), { error: 'Enter a number.' });
});

test('the groups keep the schema order, drop absent keys, and put unknown keys under Other', () => {
  const groups = displayGroups({ zeta: 'z', kill_switch: false, tun_mtu: 9000, alpha: { nested: 1 }, inbound_port: 2080, beta: 2 });
  assert.deepEqual(
    groups.map((g) => [g.title, g.fields.map((f) => f.key)]),
    [
      ['Inbound', ['inbound_port']],
      ['Tun', ['tun_mtu']],
      ['Kill switch', ['kill_switch']],
      ['Other', ['alpha', 'beta', 'zeta']],
    ],
  );
  const other = groups[3].fields;
  assert.deepEqual(
    other.map((f) => [f.label, f.type, !!f.readOnly]),
    [
      ['alpha', 'json', true],
      ['beta', 'number', false],
      ['zeta', 'string', false],
    ],
  );
  assert.equal(KNOWN_KEYS.size, 29);
  assert.equal(rawOf(genericField('nothing', null), null), 'null', 'a null of an unknown key reads null');
  assert.equal(rawOf(field('ntp_server'), null), '');
});

test('unsaved changes: only edits that differ or fail their check, with blanks alike', () => {
  const settings = { inbound_port: 2080, ntp_server: '', clash_listen_addr: null, kill_switch: false, alpha: { a: 1 } };
  const groups = displayGroups(settings);
  const keys = (edits) => pendingChanges(groups, settings, edits).map((c) => [c.field.key, c.error ? 'invalid' : c.value]);
  assert.deepEqual(keys({ inbound_port: '2080' }), [], 'typing the loaded value back is no change');
  assert.deepEqual(keys({ inbound_port: ' 2080' }), []);
  assert.deepEqual(keys({ ntp_server: '', clash_listen_addr: '' }), [], 'empty text equals null and empty');
  assert.deepEqual(keys({ kill_switch: false, alpha: 'edited' }), [], 'read-only values are never sent');
  assert.deepEqual(keys({ kill_switch: true, inbound_port: 'x', ntp_server: 'pool.ntp.org' }), [
    ['inbound_port', 'invalid'],
    ['ntp_server', 'pool.ntp.org'],
    ['kill_switch', true],
  ]);
  assert.deepEqual(keys({ missing_key: 'x' }), [], 'an edit of a key Ostrel does not report is not shown');
});

test('a refusal names the first shown key that occurs in it as a whole word', () => {
  const groups = displayGroups({ tun_ipv6: false, tun_ipv6_cidr: 'fd::1/126', inbound_port: 1, dns_in_port: 2 });
  assert.equal(keyNamedIn(groups, 'inbound_port: port 53 is in use'), 'inbound_port');
  assert.equal(keyNamedIn(groups, 'tun_ipv6_cidr: not a prefix'), 'tun_ipv6_cidr');
  assert.equal(keyNamedIn(groups, 'dns_in_port clashes with inbound_port'), 'inbound_port', 'display order decides');
  assert.equal(keyNamedIn(groups, 'something else went wrong'), '');
  assert.equal(keyNamedIn(groups, ''), '');
});
