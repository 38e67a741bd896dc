// Routing profiles as the routing view and the route editor work with them:
// labels, outbound names, rule summaries, the rule dialog's values, and the
// changes a save sends. Pure: tested in node.

export const KIND_LABELS = { rules: 'Rules', raw: 'Raw JSON', remote: 'Remote' };
export const WARP_MODES = { wireguard: 'WireGuard', amnezia: 'AmneziaWG', masque: 'MASQUE' };

export const kindLabel = (kind) => KIND_LABELS[kind] || kind || '';
export const warpModeLabel = (mode) => WARP_MODES[mode] || mode || '';

// What a routing profile gets when it first has DNS settings of its own.
export const DNS_DEFAULTS = {
  remote_dns: 'https://1.1.1.1/dns-query',
  remote_dns_disable_ipv6: false,
  direct_dns: 'localhost',
  direct_dns_disable_ipv6: false,
  dns_final_out: 'remote',
  enable_dns_routing: true,
  fake_dns: false,
  fakeip_disable_ipv6: false,
};

export const SIMPLE_BOXES = ['proxy', 'direct', 'block', 'warp_bypass'];
const EDITABLE = [
  'name',
  'default_outbound',
  'rules',
  'simple',
  'raw_route',
  'prevent_modifications',
  'remote_url',
  'auto_update',
  'custom_dns',
  'dns',
];

// A subscription group provides the routing profile (its updates replace the rules).
export const fromGroup = (route) => typeof route.source_group_id === 'number' && route.source_group_id >= 0;

// --- The schema ---

export function readSchema(schema) {
  const attributes = (schema && schema.attributes) || [];
  const byName = new Map(attributes.map((a) => [a.name, a]));
  const action = byName.get('action');
  return {
    attributes,
    byName,
    actions: ((action && action.values) || []).filter((v) => v !== ''),
    outbounds: (schema && schema.outbounds) || [],
  };
}

const isMatch = (schema, name) => !!(schema.byName.get(name) || {}).match;
const isOption = (schema, name) => name !== 'action' && schema.byName.has(name) && !schema.byName.get(name).match;

// The options of the action: every attribute that is not a condition, of
// this action or of all.
export function optionsOf(schema, action) {
  return schema.attributes.filter(
    (a) => !a.match && a.name !== 'action' && (!(a.actions || []).length || a.actions.includes(action)),
  );
}

// --- Outbounds ---

// Names outbound IDs: the fixed outbounds by name, profiles as "[group] name".
export function outboundNamer(schema, profiles, groups) {
  const fixed = new Map(schema.outbounds.map((o) => [o.id, o.name]));
  const byId = new Map((profiles || []).map((p) => [p.id, p]));
  const groupNames = new Map((groups || []).map((g) => [g.id, g.name]));
  const loaded = !!(profiles && groups);
  return (id) => {
    if (fixed.has(id)) return fixed.get(id);
    const p = byId.get(id);
    if (p) return `[${groupNames.get(p.group) ?? `group ${p.group}`}] ${p.name || '(no name)'}`;
    if (typeof id === 'number' && id < 0) return `outbound ${id}`;
    return loaded ? `Missing profile (id ${id})` : `Profile ${id}`;
  };
}

// The choices of a rule's outbound: the fixed outbounds, then the profiles
// by group (no auto-selectors). A value not offered stays as the first choice.
export function outboundChoices(schema, profiles, groups, current, nameOf) {
  const fixed = schema.outbounds.map((o) => ({ value: o.id, label: o.name }));
  const sections = (groups || [])
    .map((g) => ({
      label: g.name,
      options: (profiles || [])
        .filter((p) => p.group === g.id && p.type !== 'autoselector')
        .map((p) => ({ value: p.id, label: p.name || '(no name)' })),
    }))
    .filter((s) => s.options.length);
  const offered = fixed.some((o) => o.value === current) || sections.some((s) => s.options.some((o) => o.value === current));
  const extra = offered || current === undefined || current === null ? [] : [{ value: current, label: nameOf(current) }];
  return { fixed: [...extra, ...fixed], sections };
}

// The default outbound: the fixed outbounds only, plus the current value.
export function defaultOutboundChoices(schema, current, nameOf) {
  const fixed = schema.outbounds.map((o) => ({ value: o.id, label: o.name }));
  if (fixed.some((o) => o.value === current)) return fixed;
  return [{ value: current, label: nameOf(current) }, ...fixed];
}

// --- Rule summaries ---

function valueText(value) {
  if (Array.isArray(value)) {
    const shown = value.slice(0, 3).map(valueText).join(', ');
    return value.length > 3 ? `${shown} +${value.length - 3}` : shown;
  }
  if (value !== null && typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

// A value as it is, lists whole.
export function plainValue(value) {
  if (Array.isArray(value)) return value.map(plainValue).join(', ');
  if (value !== null && typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

export function attributeText(name, value) {
  if (value === true) return name;
  return `${name}: ${valueText(value)}`;
}

export function conditionsSummary(rule, schema) {
  const parts = Object.entries(rule.attributes || {})
    .filter(([name]) => isMatch(schema, name))
    .map(([name, value]) => attributeText(name, value));
  return parts.length ? parts.join(' · ') : 'Any connection';
}

export function actionSummary(rule, schema, nameOf) {
  const attrs = rule.attributes || {};
  let text = attrs.action || 'route';
  if (attrs.outbound !== undefined && attrs.outbound !== null) text += ` → ${nameOf(attrs.outbound)}`;
  const options = Object.entries(attrs)
    .filter(([name]) => name !== 'outbound' && isOption(schema, name))
    .map(([name, value]) => attributeText(name, value));
  return options.length ? `${text} (${options.join(', ')})` : text;
}

// Attributes the schema does not describe, which the editor keeps as they are.
export function unknownAttributes(rule, schema) {
  return Object.entries(rule.attributes || {}).filter(([name]) => !schema.byName.has(name));
}

// --- New rules ---

export function newRuleName(rules) {
  const taken = new Set(rules.map((r) => r.name));
  let n = rules.length + 1;
  while (taken.has(`rule_${n}`)) n++;
  return `rule_${n}`;
}

export function newRule(rules, schema) {
  const action = schema.actions.includes('route') || !schema.actions.length ? 'route' : schema.actions[0];
  return { type: 'custom', name: newRuleName(rules), disabled: false, attributes: { action, outbound: -1 } };
}

// --- The rule dialog's values: lists as text, one value per line ---

export function toForm(kind, value) {
  if (kind === 'bool') return value === true;
  if (kind === 'outbound') return typeof value === 'number' ? value : -1;
  if (kind === 'list') return Array.isArray(value) ? value.join('\n') : value == null ? '' : String(value);
  return value == null ? '' : String(value);
}

export function fromForm(kind, value) {
  if (kind === 'bool') return value === true;
  if (kind === 'outbound') return Number(value);
  if (kind === 'list') {
    return String(value)
      .split('\n')
      .map((l) => l.trim())
      .filter(Boolean);
  }
  return kind === 'select' ? String(value) : String(value).trim();
}

const isBlank = (value) => value === '' || value === false || (Array.isArray(value) && !value.length);

// What a condition starts as when it is added.
export function startValue(attr) {
  if (attr.kind === 'bool') return true;
  if (attr.kind === 'select') return ((attr.values || []).find((v) => v !== '') ?? '');
  return toForm(attr.kind, undefined);
}

// The dialog's state for a rule.
export function dialogState(rule, schema) {
  const attrs = rule.attributes || {};
  const values = {};
  for (const [name, value] of Object.entries(attrs)) {
    const attr = schema.byName.get(name);
    if (attr && name !== 'action') values[name] = toForm(attr.kind, value);
  }
  return {
    name: rule.name || '',
    conditions: Object.keys(attrs).filter((name) => isMatch(schema, name)),
    action: attrs.action || 'route',
    values,
  };
}

// The rule the dialog gives back: the unknown attributes, the conditions
// that are not blank, the action, then its options that are not blank
// (outbound options always). Type and other fields stay.
export function ruleFromDialog(rule, state, schema) {
  const attributes = {};
  for (const [name, value] of unknownAttributes(rule, schema)) attributes[name] = value;
  for (const name of state.conditions) {
    const value = fromForm(schema.byName.get(name).kind, state.values[name]);
    if (!isBlank(value)) attributes[name] = value;
  }
  attributes.action = state.action;
  for (const attr of optionsOf(schema, state.action)) {
    const form = state.values[attr.name] ?? toForm(attr.kind, undefined);
    const value = fromForm(attr.kind, form);
    if (attr.kind === 'outbound' || !isBlank(value)) attributes[attr.name] = value;
  }
  return { ...rule, name: state.name.trim(), attributes };
}

// --- The editor's working copy and its changes ---

// Each rule of the working copy carries a local key so that rows keep their
// identity while they move. A symbol: JSON leaves it out when comparing and sending.
export const RULE_KEY = Symbol('rule');
let ruleSeq = 0;

export const keyed = (rule) => ({ ...rule, [RULE_KEY]: ++ruleSeq });

export function workingCopy(route) {
  return { ...route, rules: (route.rules || []).map(keyed), simple: { ...(route.simple || {}) } };
}

const same = (a, b) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

// The fields to send: those whose JSON differs from the loaded route; of
// `simple` only the boxes that differ.
export function changedFields(base, work) {
  const out = {};
  for (const field of EDITABLE) {
    if (field === 'name') {
      const name = (work.name || '').trim();
      if (name !== (base.name || '').trim()) out.name = name;
    } else if (field === 'simple') {
      const boxes = {};
      for (const box of SIMPLE_BOXES) {
        const now = (work.simple || {})[box] || '';
        if (now !== ((base.simple || {})[box] || '')) boxes[box] = now;
      }
      if (Object.keys(boxes).length) out.simple = boxes;
    } else if (!same(work[field], base[field])) {
      out[field] = work[field];
    }
  }
  return out;
}

// Own DNS on keeps the profile's DNS settings or takes the defaults; off
// drops them again when the loaded profile had none and they are untouched.
export function withOwnDns(base, work, on) {
  if (on) return { ...work, custom_dns: true, dns: work.dns || { ...DNS_DEFAULTS } };
  const untouched = !base.dns && same(work.dns, DNS_DEFAULTS);
  return { ...work, custom_dns: false, dns: untouched ? null : work.dns };
}

// --- Field checks ---

export function rawRouteProblem(text) {
  if (!text || !text.trim()) return '';
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return `Not valid JSON: ${e.message}`;
  }
  return value && typeof value === 'object' && !Array.isArray(value) ? '' : 'It must be a JSON object.';
}

export function urlProblem(text) {
  const t = (text || '').trim();
  if (!t) return '';
  try {
    const url = new URL(t);
    if ((url.protocol === 'http:' || url.protocol === 'https:') && url.host) return '';
  } catch {
    // not a URL at all
  }
  return 'Enter an http or https URL.';
}
