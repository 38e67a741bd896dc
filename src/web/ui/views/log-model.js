// What the logs view holds: at most 5000 lines in chunks of 200, the lines
// held while paused, and what the stream told so far. Pure, so node can
// test it; the view draws it.
//
// A chunk is replaced by a new object whenever its lines change, and full
// chunks never change, so the view redraws only the chunks whose identity
// changed.
import { formatClock, stripAnsi, logLevel } from '../format.js';

export const MAX_LINES = 5000;
export const CHUNK_LINES = 200;
export const RESTART_NOTE = '— Ostrel restarted —';

export function droppedNote(n) {
  return n === 1
    ? `… 1 line was dropped (Ostrel keeps the newest ${MAX_LINES}).`
    : `… ${n} lines were dropped (Ostrel keeps the newest ${MAX_LINES}).`;
}

export class LogModel {
  constructor() {
    this.chunks = []; // {key, lines}
    this.total = 0;
    this.nextId = 1;
    this.nextChunk = 1;
    this.lastSeq = 0;
    this.opened = false;
    this.reconnected = false;
    this.paused = false;
    this.held = [];
  }

  // The stream opened (again).
  open() {
    if (this.opened) this.reconnected = true;
    this.opened = true;
  }

  // A `lines` event: {lines: [{seq, time, text}], dropped}.
  lines(data) {
    let list = Array.isArray(data.lines) ? data.lines : [];
    const out = [];
    if (this.reconnected && list.length) {
      this.reconnected = false;
      const newest = list[list.length - 1].seq;
      if (newest < this.lastSeq) out.push(this.meta(RESTART_NOTE));
      else list = list.filter((l) => l.seq > this.lastSeq);
    }
    if (data.dropped > 0) out.push(this.meta(droppedNote(data.dropped)));
    for (const l of list) out.push(this.line(l));
    if (list.length) this.lastSeq = list[list.length - 1].seq;
    this.take(out);
  }

  // A `reset` event: Ostrel's log started again.
  reset() {
    this.lastSeq = 0;
    this.take([this.meta(RESTART_NOTE)]);
  }

  line(l) {
    const text = stripAnsi(l.text ?? '');
    return {
      id: this.nextId++,
      seq: l.seq,
      clock: l.time ? formatClock(l.time) : '',
      text,
      lower: text.toLowerCase(),
      level: logLevel(text),
    };
  }

  meta(text) {
    return { id: this.nextId++, seq: 0, clock: formatClock(Date.now() / 1000), text, lower: text.toLowerCase(), level: 'meta' };
  }

  take(lines) {
    if (!lines.length) return;
    if (this.paused) {
      const held = this.held.concat(lines);
      this.held = held.length > MAX_LINES ? held.slice(held.length - MAX_LINES) : held;
      return;
    }
    this.append(lines);
  }

  append(lines) {
    // Lines that the cap would drop at once are never put into chunks.
    let from = Math.max(0, lines.length - MAX_LINES);
    const last = this.chunks[this.chunks.length - 1];
    if (last && last.lines.length < CHUNK_LINES && from < lines.length) {
      const room = CHUNK_LINES - last.lines.length;
      const part = lines.slice(from, from + room);
      this.chunks[this.chunks.length - 1] = { key: last.key, lines: last.lines.concat(part) };
      this.total += part.length;
      from += part.length;
    }
    for (; from < lines.length; from += CHUNK_LINES) {
      const part = lines.slice(from, from + CHUNK_LINES);
      this.chunks.push({ key: this.nextChunk++, lines: part });
      this.total += part.length;
    }
    // Whole chunks go, so the full ones stay as they are.
    while (this.total > MAX_LINES && this.chunks.length > 1) {
      this.total -= this.chunks.shift().lines.length;
    }
  }

  pause() {
    this.paused = true;
  }

  resume() {
    this.paused = false;
    const held = this.held;
    this.held = [];
    this.append(held);
  }

  // Empties the view and the held lines; what the stream told stays.
  clear() {
    this.chunks = [];
    this.total = 0;
    this.held = [];
  }

  // The lines that a filter (lower case, trimmed; empty for none) shows.
  shown(needle) {
    const out = [];
    for (const c of this.chunks) {
      for (const l of c.lines) if (!needle || l.lower.includes(needle)) out.push(l);
    }
    return out;
  }
}
