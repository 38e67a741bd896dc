// The formatters, as tables of input and expected text.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import * as f from '../../src/web/ui/format.js';

function table(name, fn, cases) {
  test(name, () => {
    for (const [input, want] of cases) assert.deepEqual(fn(...input), want, `${name}(${input.join(', ')})`);
  });
}

table('formatBytes', f.formatBytes, [
  [[0], '0 B'],
  [[-5], '0 B'],
  [[undefined], '0 B'],
  [[1], '1 B'],
  [[1023], '1023 B'],
  [[1024], '1.0 KiB'],
  [[1536], '1.5 KiB'],
  [[153600], '150 KiB'],
  [[102349], '100 KiB'],
  [[102297], '99.9 KiB'],
  [[1048576], '1.0 MiB'],
  [[5 * 2 ** 40], '5.0 TiB'],
  [[3 * 2 ** 60], '3072 PiB'],
]);

table('formatRate', f.formatRate, [
  [[0], '0 B/s'],
  [[2048], '2.0 KiB/s'],
]);

table('formatBits', f.formatBits, [
  [[0], '0 bit/s'],
  [[999], '999 bit/s'],
  [[1500], '1.5 kbit/s'],
  [[250e6], '250 Mbit/s'],
  [[12e15], '12000 Tbit/s'],
]);

table('speedText', f.speedText, [
  [[-1], 'N/A'],
  [[-2], ''],
  [[0], ''],
  [[undefined], ''],
  [[2e6], '2.0 Mbit/s'],
]);

table('latencyInfo', (ms) => [f.latencyInfo(ms).text, f.latencyInfo(ms).cls], [
  [[250], ['250 ms', 'good']],
  [[299], ['299 ms', 'good']],
  [[300], ['300 ms', 'warn']],
  [[500], ['500 ms', 'warn']],
  [[900], ['900 ms', 'bad']],
  [[-1], ['failed', 'bad']],
  [[-2], ['test failed', 'bad']],
  [[-3], ['unknown', 'neutral']],
  [[0], ['—', 'neutral']],
  [[-7], ['—', 'neutral']],
]);

const now = 1_800_000_000;
table('timeAgo', f.timeAgo, [
  [[0, now], 'never'],
  [[now - 30, now], 'just now'],
  [[now - 44, now], 'just now'],
  [[now - 45, now], '1 min ago'],
  [[now - 150, now], '3 min ago'],
  [[now - 3600, now], '1 h ago'],
  [[now - 5 * 3600 - 1000, now], '5 h ago'],
  [[now - 86400 * 3, now], '3 d ago'],
  [[now - 86400 * 40, now], f.formatDate(now - 86400 * 40)],
]);

table('formatDuration', f.formatDuration, [
  [[0], '0:00'],
  [[59.9], '0:59'],
  [[61], '1:01'],
  [[3599], '59:59'],
  [[3600], '1:00:00'],
  [[36061], '10:01:01'],
]);

table('plural', f.plural, [
  [[1, 'connection'], '1 connection'],
  [[0, 'connection'], '0 connections'],
  [[2, 'match', 'matches'], '2 matches'],
]);

table('flagEmoji', f.flagEmoji, [
  [['PL'], '🇵🇱'],
  [['fi'], '🇫🇮'],
  [['P'], ''],
  [['P1'], ''],
  [[undefined], ''],
]);

table('stripAnsi', f.stripAnsi, [
  [['\x1b[31mred\x1b[0m text'], 'red text'],
  [['\x1b]0;title\x07after'], 'after'],
  [['\x1b]8;;http://x\x1b\\link'], 'link'],
  [['a\x1bMb'], 'ab'],
  [['tab\tand\nline\r\x00\x7f'], 'tab\tand\nline'],
]);

table('logLevel', f.logLevel, [
  [['+0800 2026 [Panic] core died'], 'fatal'],
  [['FATAL[0000] x'], 'fatal'],
  [['[ERR] dial failed'], 'error'],
  [['something ERROR here'], 'error'],
  [['[Warning] slow'], 'warn'],
  [['WARN outbound'], 'warn'],
  [['[trace] bytes'], 'debug'],
  [['error in lower case is no level'], ''],
  [['INFO started'], ''],
  [['[error] and [warn]'], 'error'],
]);

test('escapeRegExp makes any text match itself', () => {
  for (const text of ['a.b*c', '(x)|[y]', 'end$^', 'back\\slash', '{1,2}?+']) {
    assert.ok(new RegExp(`^${f.escapeRegExp(text)}$`).test(text), text);
    assert.ok(new RegExp(`^${f.escapeRegExp(text)}$`, 'u').test(text), text);
  }
});

test('formatClock gives a 24-hour clock and the same text within a second', () => {
  const noon = new Date(2026, 0, 2, 13, 4, 5).getTime() / 1000;
  assert.equal(f.formatClock(noon), '13:04:05');
  assert.equal(f.formatClock(noon + 0.9), '13:04:05');
  assert.equal(f.formatClock(noon + 1), '13:04:06');
});
