// Formatters of sizes, rates, latencies, times and log text. Pure
// functions of their arguments (formatClock caches its last answer).

const BYTE_UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
const BIT_UNITS = ['bit/s', 'kbit/s', 'Mbit/s', 'Gbit/s', 'Tbit/s'];

function scaled(n, step, units) {
  let value = n;
  let unit = 0;
  while (value >= step && unit < units.length - 1) {
    value /= step;
    unit++;
  }
  // 99.96 rounds to 100 and so takes the whole-number form too.
  const text = unit === 0 || value >= 99.95 ? String(Math.round(value)) : value.toFixed(1);
  return `${text} ${units[unit]}`;
}

export function formatBytes(n) {
  const v = Number(n);
  if (!(v > 0)) return '0 B';
  return scaled(v, 1024, BYTE_UNITS);
}

export function formatRate(n) {
  return `${formatBytes(n)}/s`;
}

export function formatBits(n) {
  const v = Number(n);
  if (!(v > 0)) return '0 bit/s';
  return scaled(v, 1000, BIT_UNITS);
}

export function speedText(bps) {
  if (bps === -1) return 'N/A';
  if (!(bps > 0)) return '';
  return formatBits(bps);
}

export function latencyInfo(ms) {
  if (ms > 0) {
    const cls = ms < 300 ? 'good' : ms < 800 ? 'warn' : 'bad';
    return { text: `${ms} ms`, cls, hint: '' };
  }
  switch (ms) {
    case -1:
      return { text: 'failed', cls: 'bad', hint: 'The latency test failed' };
    case -2:
      return { text: 'test failed', cls: 'bad', hint: 'The tunnel came up but the test request failed' };
    case -3:
      return {
        text: 'unknown',
        cls: 'neutral',
        hint: 'The network was down during the test, so it says nothing about this profile',
      };
    default:
      return { text: '—', cls: 'neutral', hint: 'Not tested' };
  }
}

let dateFormat = null;

export function formatDate(sec) {
  if (!sec) return '—';
  // One formatter for all calls: toLocaleString sets up a new one each time.
  dateFormat ||= new Intl.DateTimeFormat(undefined, {
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    hour: 'numeric',
    minute: '2-digit',
    second: '2-digit',
  });
  return dateFormat.format(new Date(sec * 1000));
}

const two = (n) => String(n).padStart(2, '0');

let clockSecond = NaN;
let clockText = '';

export function formatClock(sec) {
  const whole = Math.floor(sec);
  if (whole !== clockSecond) {
    const d = new Date(whole * 1000);
    clockText = `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
    clockSecond = whole;
  }
  return clockText;
}

export function timeAgo(sec, now = Date.now() / 1000) {
  if (!sec) return 'never';
  const ago = now - sec;
  if (ago < 45) return 'just now';
  if (ago < 3600) return `${Math.max(1, Math.round(ago / 60))} min ago`;
  if (ago < 86400) return `${Math.round(ago / 3600)} h ago`;
  if (ago < 30 * 86400) return `${Math.round(ago / 86400)} d ago`;
  return formatDate(sec);
}

export function formatDuration(sec) {
  const total = Math.max(0, Math.floor(sec));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export function plural(n, one, many = `${one}s`) {
  return `${n} ${n === 1 ? one : many}`;
}

export function flagEmoji(code) {
  if (typeof code !== 'string' || !/^[a-zA-Z]{2}$/.test(code)) return '';
  const base = 0x1f1e6 - 'A'.charCodeAt(0);
  const up = code.toUpperCase();
  return String.fromCodePoint(base + up.charCodeAt(0), base + up.charCodeAt(1));
}

export function escapeRegExp(text) {
  return String(text).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// CSI sequences, OSC sequences ended by BEL or ST, other two-byte escapes,
// then every control character but tab and line feed.
const ANSI = /\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_]/g;
const CONTROL = /[\x00-\x08\x0b-\x1f\x7f]/g;

export function stripAnsi(text) {
  return String(text).replace(ANSI, '').replace(CONTROL, '');
}

const LEVELS = [
  ['fatal', /\[(?:fatal|panic)\]/i, /\b(?:FATAL|PANIC)\b/],
  ['error', /\[(?:error|err)\]/i, /\bERROR\b/],
  ['warn', /\[(?:warn|warning)\]/i, /\b(?:WARN|WARNING)\b/],
  ['debug', /\[(?:debug|trace)\]/i, /\b(?:DEBUG|TRACE)\b/],
];

export function logLevel(text) {
  for (const [level, tag, word] of LEVELS) {
    if (tag.test(text) || word.test(text)) return level;
  }
  return '';
}
