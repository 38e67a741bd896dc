// The route editor: a form over one routing profile (general fields, the
// basic lists, the ordered rules, raw JSON, DNS) that sends only what changed.
import { html, useState, useEffect, useLayoutEffect, useMemo, useRef } from '../ui.js';
import { api } from '../client.js';
import { plural, timeAgo } from '../format.js';
import { useStore, useBlocked, useResource, useNow, toast, confirmDialog, guardLeaving } from '../store.js';
import { loadStatus } from '../session.js';
import { Loading, ErrorBox, Notice, Spinner } from '../components/common.js';
import { Icon } from '../components/icons.js';
import {
  kindLabel,
  fromGroup,
  readSchema,
  outboundNamer,
  outboundChoices,
  defaultOutboundChoices,
  conditionsSummary,
  actionSummary,
  newRule,
  keyed,
  workingCopy,
  changedFields,
  withOwnDns,
  rawRouteProblem,
  urlProblem,
  RULE_KEY,
} from './route-model.js';
import { RuleDialog, OutboundSelect } from './rule-dialog.js';

const RESTART_NOTE = ' It applies when the running profile restarts.';
const BASIC_BOXES = [
  ['proxy', 'Proxy'],
  ['direct', 'Direct'],
  ['block', 'Block'],
  ['warp_bypass', 'WARP bypass'],
];

function Section({ id, title, icon, extra, children }) {
  return html`<section class="card editor-card" aria-labelledby=${`editor-${id}`}>
    <header class="card-head">
      <h2 id=${`editor-${id}`}><${Icon} name=${icon} /><span>${title}</span></h2>
      ${extra}
    </header>
    <div class="card-body">${children}</div>
  </section>`;
}

function TextField({ id, label, value, onInput, readOnly, problem, hint, mono, type = 'text' }) {
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <input id=${id} type=${type} class=${mono ? 'mono' : undefined} value=${value} readOnly=${readOnly}
      aria-invalid=${problem ? 'true' : undefined} aria-describedby=${problem || hint ? `${id}-help` : undefined}
      onInput=${(e) => onInput(e.currentTarget.value)} />
    ${problem
      ? html`<p class="field-error" id=${`${id}-help`}>${problem}</p>`
      : hint
        ? html`<p class="hint" id=${`${id}-help`}>${hint}</p>`
        : null}
  </div>`;
}

function Check({ id, label, checked, disabled, onChange, hint }) {
  return html`<div class="check-field">
    <label class="check"><input id=${id} type="checkbox" checked=${!!checked} disabled=${disabled}
      aria-describedby=${hint ? `${id}-help` : undefined} onChange=${(e) => onChange(e.currentTarget.checked)} /> ${label}</label>
    ${hint ? html`<p class="hint" id=${`${id}-help`}>${hint}</p>` : null}
  </div>`;
}

function fetchedText(at, now) {
  const when = at > 0 ? `Fetched ${timeAgo(at, now / 1000)}.` : 'Not fetched yet.';
  return `${when} An update replaces the rules with the ones at the URL.`;
}

function GeneralSection({ work, base, schema, nameOf, readOnly, update }) {
  const now = useNow(60000);
  const nameProblem = work.name.trim() ? '' : 'Enter a name.';
  const withRules = work.kind !== 'raw';
  const endpoints = (base.endpoints || []).length;
  return html`<${Section} id="general" title="General" icon="sliders">
    <${TextField} id="route-name" label="Name" value=${work.name} readOnly=${readOnly} problem=${nameProblem}
      onInput=${(name) => update({ name })} />
    ${withRules
      ? html`<div class="field">
          <label for="route-default-outbound">Default outbound</label>
          <${OutboundSelect} id="route-default-outbound" value=${work.default_outbound} disabled=${readOnly}
            describedBy="route-default-outbound-help"
            choices=${{ fixed: defaultOutboundChoices(schema, work.default_outbound, nameOf), sections: [] }}
            onChange=${(id) => update({ default_outbound: id })} />
          <p class="hint" id="route-default-outbound-help">Where connections go that no rule matches.</p>
        </div>`
      : null}
    ${work.kind === 'remote'
      ? html`<${TextField} id="route-url" label="URL" type="url" mono value=${work.remote_url || ''} readOnly=${readOnly}
            problem=${urlProblem(work.remote_url)} hint=${fetchedText(base.remote_updated_at, now)}
            onInput=${(remote_url) => update({ remote_url })} />
          <${Check} id="route-auto-update" label="Update automatically" checked=${work.auto_update} disabled=${readOnly}
            onChange=${(auto_update) => update({ auto_update })} />`
      : null}
    ${endpoints
      ? html`<p class="hint">${endpoints === 1 ? 'An endpoint profile runs' : `${endpoints} endpoint profiles run`} alongside it. Only Ostrel's window edits them.</p>`
      : null}
  <//>`;
}

function BasicSection({ work, readOnly, update }) {
  const simple = work.simple || {};
  return html`<${Section} id="basic" title="Basic" icon="list">
    <p class="hint" id="basic-help">
      One <code>prefix:value</code> per line. Prefixes: domain, suffix, keyword, regex, ruleset, ip, processName,
      processPath. For example <code>suffix:example.com</code> or <code>ip:192.168.0.0/16</code>.
    </p>
    <div class="basic-grid">
      ${BASIC_BOXES.map(
        ([box, label]) => html`<div class="field">
          <label for=${`basic-${box}`}>${label}</label>
          <textarea id=${`basic-${box}`} class="mono" rows="5" spellcheck="false" readOnly=${readOnly}
            aria-describedby="basic-help" value=${simple[box] || ''}
            onInput=${(e) => update({ simple: { ...simple, [box]: e.currentTarget.value } })}></textarea>
        </div>`,
      )}
    </div>
  <//>`;
}

function ruleNote(rule) {
  if (rule.type === 'endpoint_preferred_by') return "Follows the profile's endpoints, which only Ostrel's window edits.";
  return 'Its addresses and processes are edited in Basic.';
}

function RuleRow({ rule, index, count, schema, nameOf, readOnly, onChange, onMove, onEdit, onDelete }) {
  const label = rule.name || `Rule ${index + 1}`;
  const key = rule[RULE_KEY];
  const custom = rule.type === 'custom';
  const endpoint = rule.type === 'endpoint_preferred_by';
  return html`<li class=${`rule-item${rule.disabled ? ' off' : ''}`}>
    <span class="rule-num" aria-hidden="true">${index + 1}</span>
    <div class="rule-main">
      <div class="rule-title">
        <strong class="break"><span class="sr-only">${index + 1}. </span>${label}</strong>
        ${endpoint ? html`<span class="badge">Endpoint</span>` : custom ? null : html`<span class="badge">Basic</span>`}
        ${rule.disabled ? html`<span class="pill">Off</span>` : null}
      </div>
      <p class="rule-when break">${conditionsSummary(rule, schema)}</p>
      <p class="rule-then break">${actionSummary(rule, schema, nameOf)}</p>
      ${custom ? null : html`<p class="hint">${ruleNote(rule)}</p>`}
    </div>
    <div class="rule-controls">
      ${endpoint
        ? null
        : html`<input type="checkbox" role="switch" class="switch" checked=${!rule.disabled} disabled=${readOnly}
            aria-label=${`Use ${label}`} title=${rule.disabled ? 'Off: kept but left out of the configuration' : 'On'}
            onChange=${(e) => onChange({ ...rule, disabled: !e.currentTarget.checked })} />`}
      <button type="button" id=${`rule-${key}-up`} class="btn ghost icon-only small" aria-label=${`Move ${label} up`}
        title="Move up" disabled=${readOnly || index === 0} onClick=${() => onMove(index, -1)}>
        <${Icon} name="arrowUp" size=${16} /></button>
      <button type="button" id=${`rule-${key}-down`} class="btn ghost icon-only small" aria-label=${`Move ${label} down`}
        title="Move down" disabled=${readOnly || index === count - 1} onClick=${() => onMove(index, 1)}>
        <${Icon} name="arrowDown" size=${16} /></button>
      ${custom
        ? html`<button type="button" class="btn ghost icon-only small" aria-label=${`Edit ${label}`} title="Edit"
              disabled=${readOnly} onClick=${() => onEdit(index)}><${Icon} name="edit" size=${16} /></button>
            <button type="button" class="btn ghost icon-only small danger-outline" aria-label=${`Delete ${label}`}
              title="Delete" disabled=${readOnly} onClick=${() => onDelete(index)}><${Icon} name="trash" size=${16} /></button>`
        : null}
    </div>
  </li>`;
}

function RulesSection({ work, schema, nameOf, choicesFor, readOnly, update }) {
  const [editing, setEditing] = useState(null);
  const moved = useRef(null);
  const rules = work.rules;

  // The focus stays on the button that moved the rule, or its twin once
  // the rule reached an end of the list.
  useLayoutEffect(() => {
    if (!moved.current) return;
    const { key, dir } = moved.current;
    moved.current = null;
    const same = document.getElementById(`rule-${key}-${dir < 0 ? 'up' : 'down'}`);
    const other = document.getElementById(`rule-${key}-${dir < 0 ? 'down' : 'up'}`);
    const target = same && !same.disabled ? same : other;
    if (target) target.focus();
  });

  const setRules = (next) => update({ rules: next });
  const move = (index, dir) => {
    const to = index + dir;
    if (to < 0 || to >= rules.length) return;
    const next = [...rules];
    [next[index], next[to]] = [next[to], next[index]];
    moved.current = { key: rules[index][RULE_KEY], dir };
    setRules(next);
  };
  const save = (rule) => {
    if (editing.index < 0) setRules([...rules, keyed(rule)]);
    else setRules(rules.map((r, i) => (i === editing.index ? rule : r)));
    setEditing(null);
  };
  const add = html`<button type="button" class="btn small" disabled=${readOnly}
    onClick=${() => setEditing({ index: -1, rule: newRule(rules, schema) })}><${Icon} name="plus" size=${16} /><span>Add rule</span></button>`;
  return html`<${Section} id="rules" title="Rules" icon="split" extra=${add}>
    <p class="hint">Ostrel checks the rules from the top; the first that matches decides.</p>
    ${rules.length
      ? html`<ol class="rule-list">
          ${rules.map(
            (rule, i) => html`<${RuleRow} key=${rule[RULE_KEY]} rule=${rule} index=${i} count=${rules.length}
              schema=${schema} nameOf=${nameOf} readOnly=${readOnly}
              onChange=${(r) => setRules(rules.map((x, j) => (j === i ? r : x)))} onMove=${move}
              onEdit=${(index) => setEditing({ index, rule: rules[index] })}
              onDelete=${(index) => setRules(rules.filter((_, j) => j !== index))} />`,
          )}
        </ol>`
      : html`<p class="empty">No rules: every connection goes to the default outbound.</p>`}
    ${editing
      ? html`<${RuleDialog} rule=${editing.rule} isNew=${editing.index < 0} schema=${schema}
          outboundChoices=${choicesFor} onClose=${() => setEditing(null)} onSave=${save} />`
      : null}
  <//>`;
}

function RawSection({ work, readOnly, update }) {
  const problem = rawRouteProblem(work.raw_route);
  return html`<${Section} id="raw" title="Raw route" icon="file">
    <div class="field">
      <label for="route-raw">sing-box route object</label>
      <textarea id="route-raw" class="mono raw-route" rows="16" spellcheck="false" readOnly=${readOnly}
        aria-invalid=${problem ? 'true' : undefined} aria-describedby=${problem ? 'route-raw-help' : undefined}
        value=${work.raw_route || ''} onInput=${(e) => update({ raw_route: e.currentTarget.value })}></textarea>
      ${problem ? html`<p class="field-error" id="route-raw-help">${problem}</p>` : null}
    </div>
    <${Check} id="route-prevent" label="Prevent modifications" checked=${work.prevent_modifications} disabled=${readOnly}
      hint="Use the JSON as it is. Otherwise Ostrel still adds the rules its features need."
      onChange=${(prevent_modifications) => update({ prevent_modifications })} />
  <//>`;
}

function DnsServer({ id, label, value, noIpv6, readOnly, onValue, onIpv6 }) {
  return html`<fieldset class="dns-server">
    <legend id=${`${id}-label`}>${label}</legend>
    <input id=${id} type="text" class="mono" aria-labelledby=${`${id}-label`} value=${value || ''} readOnly=${readOnly}
      onInput=${(e) => onValue(e.currentTarget.value)} />
    <${Check} id=${`${id}-no-ipv6`} label="Disable IPv6" checked=${noIpv6} disabled=${readOnly} onChange=${onIpv6} />
  </fieldset>`;
}

function DnsSection({ work, base, readOnly, update, replace }) {
  const dns = work.dns || {};
  const set = (patch) => update({ dns: { ...dns, ...patch } });
  return html`<${Section} id="dns" title="DNS" icon="globe">
    <div class="switch-row">
      <div class="switch-text">
        <label for="route-own-dns">Own DNS settings</label>
        <p class="hint" id="route-own-dns-help">Replace the global DNS servers while this routing profile is in use.</p>
      </div>
      <input id="route-own-dns" type="checkbox" role="switch" class="switch" checked=${!!work.custom_dns}
        disabled=${readOnly} aria-describedby="route-own-dns-help"
        onChange=${(e) => replace(withOwnDns(base, work, e.currentTarget.checked))} />
    </div>
    ${work.custom_dns
      ? html`<div class="dns-grid">
          <${DnsServer} id="dns-remote" label="Remote DNS" value=${dns.remote_dns} noIpv6=${dns.remote_dns_disable_ipv6}
            readOnly=${readOnly} onValue=${(remote_dns) => set({ remote_dns })}
            onIpv6=${(remote_dns_disable_ipv6) => set({ remote_dns_disable_ipv6 })} />
          <${DnsServer} id="dns-direct" label="Direct DNS" value=${dns.direct_dns} noIpv6=${dns.direct_dns_disable_ipv6}
            readOnly=${readOnly} onValue=${(direct_dns) => set({ direct_dns })}
            onIpv6=${(direct_dns_disable_ipv6) => set({ direct_dns_disable_ipv6 })} />
          <fieldset class="dns-server">
            <legend id="dns-final-label">Default DNS server</legend>
            <select id="dns-final" aria-labelledby="dns-final-label" value=${dns.dns_final_out || 'remote'}
              disabled=${readOnly} onChange=${(e) => set({ dns_final_out: e.currentTarget.value })}>
              <option value="remote">remote</option>
              <option value="direct">direct</option>
            </select>
            <${Check} id="dns-routing" label="DNS routing: resolve the domains this profile sends direct with the direct DNS"
              checked=${dns.enable_dns_routing} disabled=${readOnly} onChange=${(enable_dns_routing) => set({ enable_dns_routing })} />
          </fieldset>
          <fieldset class="dns-server">
            <legend>FakeIP</legend>
            <${Check} id="dns-fakeip" label="Enable FakeIP" checked=${dns.fake_dns} disabled=${readOnly}
              onChange=${(fake_dns) => set({ fake_dns })} />
            <${Check} id="dns-fakeip-no-ipv6" label="No fake IPv6 addresses" checked=${dns.fakeip_disable_ipv6}
              disabled=${readOnly} onChange=${(fakeip_disable_ipv6) => set({ fakeip_disable_ipv6 })} />
          </fieldset>
        </div>`
      : null}
    <p class="hint">Local override, the hosts file, predefined answers and the advanced DNS settings always come from Ostrel's routing settings.</p>
  <//>`;
}

// The same bar as the settings view's.
function SaveBar({ invalid, saving, disabled, onDiscard, onSave }) {
  return html`<div class="save-bar" role="region" aria-label="Unsaved changes">
    <div class="save-text" aria-live="polite">
      <strong>${invalid ? 'Fix the marked fields' : 'Unsaved changes'}</strong>
    </div>
    <div class="save-actions">
      <button type="button" class="btn" disabled=${saving} onClick=${onDiscard}>Discard</button>
      <button type="button" class="btn primary" disabled=${invalid || saving || disabled} onClick=${onSave}>
        ${saving ? html`<${Spinner} small /><span>Saving…</span>` : html`<${Icon} name="check" /><span>Save</span>`}
      </button>
    </div>
  </div>`;
}

const LEAVE_QUESTION = {
  title: 'Discard changes',
  message: 'Leave the routing profile without saving your changes?',
  confirmLabel: 'Discard',
  danger: true,
};

// While there are unsaved changes, leaving asks first: the navigation's
// links (held before the address changes), Back and Forward (the route's
// guard), and closing the page. A layout effect: the guard is in place as
// soon as the change is drawn, not a frame later.
function useLeaveGuard(dirty) {
  useLayoutEffect(() => {
    if (!dirty) return undefined;
    const release = guardLeaving(() => confirmDialog(LEAVE_QUESTION));
    const onClick = async (e) => {
      const link = e.target.closest && e.target.closest('a[href^="#/"]');
      if (!link || e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey) return;
      e.preventDefault();
      const href = link.getAttribute('href');
      if (await confirmDialog(LEAVE_QUESTION)) {
        release();
        location.hash = href;
      }
    };
    const onUnload = (e) => {
      e.preventDefault();
      e.returnValue = '';
    };
    document.addEventListener('click', onClick, true);
    window.addEventListener('beforeunload', onUnload);
    return () => {
      release();
      document.removeEventListener('click', onClick, true);
      window.removeEventListener('beforeunload', onUnload);
    };
  }, [dirty]);
}

function useOutbounds(needed, schema) {
  const profiles = useResource(() => (needed ? api.get('api/v1/profiles') : Promise.resolve(null)), {
    topics: ['profiles'],
    throttle: 5000,
    deps: [needed],
  });
  const groups = useResource(() => (needed ? api.get('api/v1/groups') : Promise.resolve(null)), {
    topics: ['groups'],
    throttle: 5000,
    deps: [needed],
  });
  const p = profiles.data ? profiles.data.profiles || [] : null;
  const g = groups.data ? groups.data.groups || [] : null;
  return useMemo(() => {
    if (!schema) return null;
    const nameOf = outboundNamer(schema, p, g);
    return { nameOf, choicesFor: (current) => outboundChoices(schema, p, g, current, nameOf) };
  }, [schema, profiles.data, groups.data]);
}

export function RouteEditor({ id, onLeave }) {
  const detail = useResource(() => api.get(`api/v1/routes/${id}`), { deps: [id] });
  const schemaRes = useResource(() => api.get('api/v1/routes/schema'));
  const blocked = useBlocked();
  const denied = useStore((s) => s.adminDenied);
  const running = useStore((s) => !!s.status && s.status.state === 'running');
  const [base, setBase] = useState(null);
  const [work, setWork] = useState(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState(null);
  const [warnings, setWarnings] = useState([]);
  const errorRef = useRef(null);
  const title = useRef(null);
  const schema = useMemo(() => (schemaRes.data ? readSchema(schemaRes.data) : null), [schemaRes.data]);
  const outbounds = useOutbounds(!!base && base.kind !== 'raw', schema);

  useEffect(() => {
    if (!detail.data) return;
    setBase(detail.data);
    setWork(workingCopy(detail.data));
  }, [detail.data]);
  useEffect(() => {
    if (title.current) title.current.focus();
  }, [!!(base && schema)]);
  useEffect(() => {
    if (error && errorRef.current) errorRef.current.scrollIntoView({ block: 'nearest' });
  }, [error]);

  const changes = base && work ? changedFields(base, work) : {};
  const dirty = Object.keys(changes).length > 0;
  useLeaveGuard(dirty);

  const back = async () => {
    if (dirty && !(await confirmDialog(LEAVE_QUESTION))) return;
    onLeave();
  };
  const backButton = html`<button type="button" class="btn ghost icon-only" aria-label="Back to the routing profiles"
    title="Back to the routing profiles" onClick=${back}><${Icon} name="back" /></button>`;

  if (!base || !work || !schema) {
    const failed = detail.error || schemaRes.error;
    const retry = () => {
      detail.reload();
      schemaRes.reload();
    };
    return html`<section class="view route-editor">
      <header class="view-head editor-head">${backButton}<div class="editor-title"><h1>Routing profile</h1></div></header>
      ${failed ? html`<${ErrorBox} error=${failed} onRetry=${retry} />` : html`<${Loading} />`}
    </section>`;
  }

  const readOnly = denied;
  const update = (patch) => setWork((w) => ({ ...w, ...patch }));
  const invalid =
    !work.name.trim() ||
    (work.kind === 'remote' && !!urlProblem(work.remote_url)) ||
    (work.kind === 'raw' && !!rawRouteProblem(work.raw_route));

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      const answer = await api.put(`api/v1/routes/${id}`, changes);
      const route = answer.route;
      // An answer without the route: what Ostrel stored is read again.
      if (route) {
        setBase(route);
        setWork(workingCopy(route));
      } else detail.reload();
      setWarnings(answer.warnings || []);
      const name = route ? route.name : changes.name || base.name;
      toast(`Saved ${name}.${answer.restart_needed ? RESTART_NOTE : ''}`, { kind: 'success' });
      loadStatus();
    } catch (e) {
      setError(e);
    } finally {
      setSaving(false);
    }
  };
  const discard = () => {
    setWork(workingCopy(base));
    setError(null);
  };

  const withRules = work.kind !== 'raw';
  return html`<section class="view route-editor">
    <header class="view-head editor-head">
      ${backButton}
      <div class="editor-title">
        <h1 tabindex="-1" ref=${title} class="break">${base.name || 'Routing profile'}</h1>
        ${base.kind ? html`<span class="badge">${kindLabel(base.kind)}</span>` : null}
        ${base.active ? html`<span class="pill good">Active</span>` : null}
        ${base.in_use && running ? html`<span class="pill warn">In use</span>` : null}
      </div>
    </header>
    ${readOnly
      ? html`<${Notice} kind="info" icon="shield"><p>Editing routing profiles needs admin rights on Ostrel, so this page is read-only.</p><//>`
      : null}
    ${fromGroup(base)
      ? html`<${Notice} kind="warn"><p>A subscription group provides this routing profile: its next update replaces the rules.</p><//>`
      : null}
    ${warnings.length
      ? html`<${Notice} kind="warn">
          <p><strong>Saved with ${plural(warnings.length, 'warning')}</strong></p>
          <ul>${warnings.map((w) => html`<li>${w}</li>`)}</ul>
        <//>`
      : null}
    <div class="editor-sections">
      <${GeneralSection} work=${work} base=${base} schema=${schema} nameOf=${outbounds.nameOf} readOnly=${readOnly} update=${update} />
      ${withRules ? html`<${BasicSection} work=${work} readOnly=${readOnly} update=${update} />` : null}
      ${withRules
        ? html`<${RulesSection} work=${work} schema=${schema} nameOf=${outbounds.nameOf} choicesFor=${outbounds.choicesFor}
            readOnly=${readOnly} update=${update} />`
        : html`<${RawSection} work=${work} readOnly=${readOnly} update=${update} />`}
      <${DnsSection} work=${work} base=${base} readOnly=${readOnly} update=${update} replace=${setWork} />
    </div>
    ${error ? html`<div class="editor-error" ref=${errorRef}><${ErrorBox} error=${error} /></div>` : null}
    ${dirty
      ? html`<${SaveBar} invalid=${invalid} saving=${saving} disabled=${blocked || readOnly} onDiscard=${discard} onSave=${save} />`
      : null}
  </section>`;
}
