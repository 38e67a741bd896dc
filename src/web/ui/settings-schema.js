// The settings that the settings view knows: their groups, labels, types,
// limits and help, the checks of typed values, and what counts as a change.
// Ostrel checks every value again and has the last word.
import { escapeRegExp } from './format.js';

const PROFILE = 'profile';
const TUN = 'tun';

export const RESTART_TEXT = {
  [PROFILE]: 'Applies when the running profile restarts.',
  [TUN]: 'Applies when the running profile restarts, in Tun mode.',
};

const bool = (key, label, help, restart) => ({ key, label, type: 'bool', help, restart });
const choice = (key, label, options, restart) => ({ key, label, type: 'enum', options, restart });
const number = (key, label, min, max, extra = {}) => ({ key, label, type: 'number', min, max, ...extra });
const text = (key, label, check, help, restart) => ({ key, label, type: 'string', check, help, restart });

export const SETTINGS_GROUPS = [
  {
    title: 'General',
    fields: [
      bool(
        'remember_enable',
        'Remember the running profile',
        'Start it again when Ostrel starts. Headless Ostrel does that either way, unless it was started with --no-resume.',
      ),
      choice('log_level', 'Core log level', ['trace', 'debug', 'info', 'warn', 'error', 'fatal', 'panic'], PROFILE),
      choice('xray_log_level', 'Xray log level', ['debug', 'info', 'warning', 'error', 'none'], PROFILE),
    ],
  },
  {
    title: 'Inbound',
    fields: [
      bool(
        'inbound_enabled',
        'Mixed inbound',
        "Ostrel's SOCKS and HTTP proxy. It cannot be turned off while the system proxy is on.",
        PROFILE,
      ),
      text(
        'inbound_address',
        'Listen address',
        'ip',
        'An IP address, such as 127.0.0.1 for this device only or 0.0.0.0 for every network.',
        PROFILE,
      ),
      number('inbound_port', 'Port', 1, 65535, {
        help: "1 to 65535, and none of Ostrel's other ports. Changing it turns off the random port.",
        restart: PROFILE,
      }),
    ],
  },
  {
    title: 'Tests',
    fields: [
      text('test_url', 'URL test address', 'url', 'The http or https URL the latency test requests.'),
      number('test_concurrency', 'Profiles tested at once', 1, 499),
      number('test_timeout_ms', 'URL test timeout', 0, 60000, {
        unit: 'ms',
        help: "0 to 60000 milliseconds; 0 uses the core's default.",
      }),
    ],
  },
  {
    title: 'Subscriptions',
    fields: [
      number('sub_auto_update', 'Automatic subscription updates', 30, 525600, {
        zeroOff: true,
        unit: 'min',
        help: 'Minutes between updates, 30 to 525600; 0 turns them off.',
      }),
      bool('sub_respect_server_interval', "Use the subscription's own interval", 'Use the update interval a subscription asks for.'),
      number('route_auto_update', 'Automatic routing profile updates', 30, 525600, {
        zeroOff: true,
        unit: 'min',
        help: 'Minutes between updates of remote routing profiles, 30 to 525600; 0 turns them off.',
      }),
    ],
  },
  {
    title: 'Tun',
    fields: [
      bool('tun_strict_route', 'Strict routing', '', TUN),
      bool('tun_auto_redirect', 'Auto redirect', 'Linux only.', TUN),
      number('tun_mtu', 'MTU', 1000, 10000, { restart: TUN }),
      bool('tun_ipv6', 'IPv6', 'Tun takes IPv6 traffic.', TUN),
      text(
        'tun_ipv4_cidr',
        'IPv4 address',
        'cidr4',
        "Tun's IPv4 address with its prefix length, such as 172.19.0.1/24: a range that no network of the computer uses.",
        TUN,
      ),
      text(
        'tun_ipv6_cidr',
        'IPv6 address',
        'cidr6',
        "Tun's IPv6 address with its prefix length, such as fdfe:dcba:9876::1/96, used while IPv6 is on.",
        TUN,
      ),
    ],
  },
  {
    title: 'DNS',
    fields: [
      text('remote_dns', 'Remote DNS', '', 'DNS server for proxied traffic, such as https://1.1.1.1/dns-query.', PROFILE),
      text('direct_dns', 'Direct DNS', '', 'DNS server for direct traffic, such as localhost.', PROFILE),
      number('dns_in_port', 'DNS server port', 1, 65535, {
        help: "Port of the core's DNS server (TCP and UDP), and none of Ostrel's other ports.",
        restart: PROFILE,
      }),
      bool(
        'dns_in_lan',
        'Allow other devices to use the DNS server',
        'Listen on every address instead of 127.0.0.1, for example for a router that sends its DNS through this computer. Anyone who reaches the port can resolve names through your DNS settings.',
        PROFILE,
      ),
    ],
  },
  {
    title: 'Core APIs',
    fields: [
      number('clash_api_port', 'Clash API port', 1, 65535, { zeroOff: true, help: '0 turns the Clash API off.', restart: PROFILE }),
      text(
        'clash_listen_addr',
        'Clash API listen address',
        '',
        "An IP address or host name; empty for 127.0.0.1. An address other than loopback needs a secret, which is set only in Ostrel's settings window: anyone who reaches the Clash API controls the core.",
        PROFILE,
      ),
      number('singbox_api_port', 'sing-box API port', 1, 65535, {
        zeroOff: true,
        help: 'On 127.0.0.1; 0 turns it off.',
        restart: PROFILE,
      }),
    ],
  },
  {
    title: 'NTP',
    fields: [
      bool('ntp_enabled', 'Keep time with NTP', 'The core keeps its time with NTP.', PROFILE),
      text('ntp_server', 'NTP server', '', "A host; empty for the core's default.", PROFILE),
      text('ntp_interval', 'Interval', 'duration', 'How often NTP runs, such as 30m or 1h.', PROFILE),
    ],
  },
  { title: 'Kill switch', fields: [bool('kill_switch', 'Kill switch', '')] },
];

export const KNOWN_KEYS = new Set(SETTINGS_GROUPS.flatMap((g) => g.fields.map((f) => f.key)));

// The definition of a key that the schema lacks follows its JSON value.
export function genericField(key, value) {
  const type =
    typeof value === 'boolean' ? 'bool' : typeof value === 'number' ? 'number' : typeof value === 'string' ? 'string' : 'json';
  return { key, label: key, type, generic: true, readOnly: type === 'json' };
}

// The groups to show for Ostrel's settings: known keys in schema order,
// only those present, then the unknown ones under "Other", sorted by key.
export function displayGroups(settings) {
  const present = (key) => Object.hasOwn(settings, key);
  const groups = SETTINGS_GROUPS.map((g) => ({ title: g.title, fields: g.fields.filter((f) => present(f.key)) }));
  const other = Object.keys(settings)
    .filter((k) => !KNOWN_KEYS.has(k))
    .sort()
    .map((k) => genericField(k, settings[k]));
  groups.push({ title: 'Other', fields: other });
  return groups.filter((g) => g.fields.length);
}

const IPV4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

function isIPv4(t) {
  const m = IPV4.exec(t);
  return !!m && m.slice(1).every((p) => Number(p) <= 255);
}

const isIPv6 = (t) => t.includes(':') && /^[0-9a-f:.]+$/i.test(t);

function withPrefix(t, isAddress, most) {
  const cut = t.lastIndexOf('/');
  if (cut < 0) return false;
  const prefix = t.slice(cut + 1);
  return isAddress(t.slice(0, cut)) && /^\d{1,3}$/.test(prefix) && Number(prefix) <= most;
}

const CHECKS = {
  ip: { ok: (t) => isIPv4(t) || isIPv6(t), message: 'Enter an IP address.' },
  url: { ok: (t) => /^https?:\/\/\S+$/i.test(t), message: 'Enter an http or https URL.' },
  cidr4: {
    ok: (t) => withPrefix(t, isIPv4, 32),
    message: 'Enter an IPv4 address with a prefix length, such as 172.19.0.1/24.',
  },
  cidr6: {
    ok: (t) => withPrefix(t, isIPv6, 128),
    message: 'Enter an IPv6 address with a prefix length, such as fdfe:dcba:9876::1/96.',
  },
  duration: {
    ok: (t) => t === '' || /^(\d+(\.\d+)?(ns|us|µs|ms|s|m|h))+$/.test(t),
    message: 'Enter a duration such as 30m or 1h.',
  },
};

function parseNumber(field, raw) {
  const t = String(raw ?? '').trim();
  const shape = field.generic ? /^-?\d+(\.\d+)?$/ : /^-?\d+$/;
  if (!shape.test(t)) return { error: field.generic ? 'Enter a number.' : 'Enter a whole number.' };
  const value = Number(t);
  if (field.zeroOff && value === 0) return { value };
  const below = field.min !== undefined && value < field.min;
  const above = field.max !== undefined && value > field.max;
  if (below || above) {
    return { error: `Enter ${field.min} to ${field.max}${field.zeroOff ? ', or 0 to turn it off' : ''}.` };
  }
  return { value };
}

// The value to send for a typed one, or the message that says what is wrong.
export function parseValue(field, raw) {
  switch (field.type) {
    case 'bool':
    case 'enum':
      return { value: raw };
    case 'number':
      return parseNumber(field, raw);
    case 'string': {
      const check = CHECKS[field.check];
      if (!check) return { value: raw ?? '' };
      const t = String(raw ?? '').trim();
      return check.ok(t) ? { value: t } : { error: check.message };
    }
    default:
      return { value: raw };
  }
}

// What a field shows for a value of Ostrel's.
export function rawOf(field, value) {
  if (field.type === 'bool') return !!value;
  if (field.type === 'json') return JSON.stringify(value ?? null, null, 2);
  if (value === null || value === undefined) return '';
  return String(value);
}

const blank = (v) => v === '' || v === null || v === undefined;
const same = (a, b) => (blank(a) && blank(b)) || a === b;

// The edited keys that differ from Ostrel's values or fail their check, in
// display order: [{field, value, error}].
export function pendingChanges(groups, settings, edits) {
  const out = [];
  for (const g of groups) {
    for (const field of g.fields) {
      if (field.readOnly || !Object.hasOwn(edits, field.key)) continue;
      const parsed = parseValue(field, edits[field.key]);
      if (parsed.error) out.push({ field, error: parsed.error });
      else if (!same(parsed.value, settings[field.key])) out.push({ field, value: parsed.value });
    }
  }
  return out;
}

// The first shown key, in display order, that a refusal's message names as
// a whole word: "tun_ipv6_cidr" does not name "tun_ipv6".
export function keyNamedIn(groups, message) {
  if (!message) return '';
  for (const g of groups) {
    for (const f of g.fields) {
      const at = new RegExp(`(^|[^A-Za-z0-9_])${escapeRegExp(f.key)}($|[^A-Za-z0-9_])`);
      if (at.test(message)) return f.key;
    }
  }
  return '';
}
