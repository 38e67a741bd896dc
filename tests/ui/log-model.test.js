// The logs view's model: the cap of 5000 lines in chunks of 200, the lines
// held while paused, and what a reconnection or a restart of Ostrel adds.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { LogModel, MAX_LINES, CHUNK_LINES, RESTART_NOTE, droppedNote } from '../../src/web/ui/views/log-model.js';

const lines = (from, to) => {
  const out = [];
  for (let seq = from; seq <= to; seq++) out.push({ seq, time: 1700000000, text: `line ${seq}` });
  return out;
};
const texts = (m) => m.shown('').map((l) => l.text);

test('lines fill chunks of 200; whole oldest chunks go beyond 5000, full chunks stay the same objects', () => {
  const m = new LogModel();
  m.open();
  m.lines({ lines: lines(1, 150), dropped: 0 });
  assert.equal(m.chunks.length, 1);
  m.lines({ lines: lines(151, 450), dropped: 0 });
  assert.deepEqual(m.chunks.map((c) => c.lines.length), [200, 200, 50]);
  const full = m.chunks[0];
  m.lines({ lines: lines(451, 460), dropped: 0 });
  assert.equal(m.chunks[0], full, 'a full chunk is not replaced');

  m.lines({ lines: lines(461, 5300), dropped: 0 });
  assert.ok(m.total <= MAX_LINES && m.total > MAX_LINES - CHUNK_LINES, `${m.total} lines`);
  const shown = texts(m);
  assert.equal(shown.at(-1), 'line 5300');
  assert.equal(shown[0], `line ${5300 - m.total + 1}`, 'the newest lines, in order');
  assert.ok(m.chunks.every((c) => c.lines.length <= CHUNK_LINES));
});

test('after a reconnection lines already shown are dropped; a restarted Ostrel gets its note', () => {
  const cases = [
    // name, lines after reopening, expected new texts
    ['overlap', lines(5, 12), ['line 11', 'line 12']],
    ['nothing new', lines(3, 10), []],
    ['restarted', lines(1, 3), [RESTART_NOTE, 'line 1', 'line 2', 'line 3']],
  ];
  for (const [name, again, want] of cases) {
    const m = new LogModel();
    m.open();
    m.lines({ lines: lines(1, 10), dropped: 0 });
    m.open();
    m.lines({ lines: again, dropped: 0 });
    assert.deepEqual(texts(m).slice(10), want, name);
    // Only the first event after the reconnection is checked against the old lines.
    m.lines({ lines: lines(20, 20), dropped: 0 });
    assert.equal(texts(m).at(-1), 'line 20', name);
  }
});

test('a reset adds the restart note once and numbering starts again', () => {
  const m = new LogModel();
  m.open();
  m.lines({ lines: lines(1, 5), dropped: 0 });
  m.reset();
  m.lines({ lines: lines(1, 2), dropped: 0 });
  assert.deepEqual(texts(m), ['line 1', 'line 2', 'line 3', 'line 4', 'line 5', RESTART_NOTE, 'line 1', 'line 2']);
  assert.equal(m.shown('').filter((l) => l.level === 'meta').length, 1);
});

test('an event with no lines and 7 dropped adds only the dropped note', () => {
  const m = new LogModel();
  m.open();
  m.lines({ lines: [], dropped: 7 });
  assert.deepEqual(texts(m), ['… 7 lines were dropped (Ostrel keeps the newest 5000).']);
  assert.equal(droppedNote(1), '… 1 line was dropped (Ostrel keeps the newest 5000).');
});

test('paused: 6000 lines are held as their newest 5000, appended on resume; clear empties both', () => {
  const m = new LogModel();
  m.open();
  m.lines({ lines: lines(1, 3), dropped: 0 });
  m.pause();
  for (let from = 4; from <= 6003; from += 500) m.lines({ lines: lines(from, from + 499), dropped: 0 });
  assert.equal(m.held.length, MAX_LINES);
  assert.equal(m.total, 3, 'nothing drawn while paused');
  m.clear();
  assert.equal(m.held.length, 0);
  m.pause();
  for (let from = 6004; from <= 12003; from += 500) m.lines({ lines: lines(from, from + 499), dropped: 0 });
  m.resume();
  const shown = texts(m);
  assert.equal(shown.length, MAX_LINES);
  assert.equal(shown[0], 'line 7004');
  assert.equal(shown.at(-1), 'line 12003');
});

test('lines are cleaned of terminal sequences and get their level; the filter reads the lower-case text', () => {
  const m = new LogModel();
  m.open();
  m.lines({
    lines: [
      { seq: 1, time: 0, text: '\x1b[31mERROR\x1b[0m[0001] dial failed' },
      { seq: 2, time: 1700000000, text: '\x1b[36mINFO\x1b[0m[0002] Router Up' },
    ],
    dropped: 0,
  });
  const [a, b] = m.shown('');
  assert.deepEqual([a.text, a.level, a.clock], ['ERROR[0001] dial failed', 'error', '']);
  assert.match(b.clock, /^\d\d:\d\d:\d\d$/);
  assert.deepEqual(m.shown('router up').map((l) => l.seq), [2]);
});
