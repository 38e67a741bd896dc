// Ostrel's settings in cards, checked as typed and saved together, and the
// card that downloads the geo files and updates the rule-sets.
import { html, useState, useMemo } from '../ui.js';
import { api } from '../client.js';
import { KILL_SWITCH_ERRORS } from '../errors.js';
import { formatBytes, formatDate, plural, timeAgo } from '../format.js';
import { useStore, useBlocked, useResource, useNow, toast, toastError, confirmDialog } from '../store.js';
import { loadStatus } from '../session.js';
import { Loading, ErrorBox, Notice, Spinner } from '../components/common.js';
import { Icon } from '../components/icons.js';
import { Card } from './status.js';
import { RESTART_TEXT, displayGroups, pendingChanges, rawOf, keyNamedIn } from '../settings-schema.js';

const GROUP_ICONS = {
  General: 'sliders',
  Inbound: 'link',
  Tests: 'zap',
  Subscriptions: 'rss',
  Tun: 'split',
  DNS: 'globe',
  'Core APIs': 'terminal',
  NTP: 'activity',
  'Kill switch': 'shield',
  Other: 'more',
};

const KILL_SWITCH_ON =
  'Ostrel then blocks every connection of its device that does not go through Ostrel, also while no profile runs. The Ostrel API and this web UI stay reachable, but other remote sessions, such as SSH from outside the local network, are cut off.';

// A field's help, restart note, error and changed mark, with their ids for
// aria-describedby: the label stays the field's name.
function notes(field, help, restart, error, changed) {
  const id = `set-${field.key}`;
  const ids = [changed && `${id}-changed`, help && `${id}-help`, restart && `${id}-restart`, error && `${id}-error`];
  const text = html`${changed ? html`<span class="sr-only" id=${`${id}-changed`}>Changed, not saved yet.</span>` : null}
    ${help ? html`<p class="hint" id=${`${id}-help`}>${help}</p>` : null}
    ${restart ? html`<p class="hint restart-note" id=${`${id}-restart`}><${Icon} name="restart" size=${14} />${restart}</p>` : null}
    ${error ? html`<p class="field-error" id=${`${id}-error`}>${error}</p>` : null}`;
  const describedBy = ids.filter(Boolean).join(' ');
  return { describedBy: describedBy || undefined, text };
}

function Control({ field, raw, disabled, invalid, describedBy, onEdit }) {
  const id = `set-${field.key}`;
  const aria = { 'aria-invalid': invalid ? 'true' : undefined, 'aria-describedby': describedBy };
  if (field.type === 'enum') {
    // A value outside the list stays choosable, as the first entry.
    const options = field.options.includes(raw) ? field.options : [raw, ...field.options];
    return html`<select id=${id} value=${raw} disabled=${disabled} ...${aria} onChange=${(e) => onEdit(e.currentTarget.value)}>
      ${options.map((o) => html`<option value=${o}>${o === '' ? '(empty)' : o}</option>`)}
    </select>`;
  }
  const input = html`<input id=${id} type="text" value=${raw} disabled=${disabled} spellcheck="false"
    class=${field.type === 'number' || field.check ? 'mono' : ''} inputmode=${field.type === 'number' && !field.generic ? 'numeric' : undefined}
    autocomplete="off" ...${aria} onInput=${(e) => onEdit(e.currentTarget.value)} />`;
  if (!field.unit) return input;
  return html`<div class="input-unit">${input}<span class="unit" aria-hidden="true">${field.unit}</span></div>`;
}

function Setting({ field, ostrelValue, edits, change, ostrelError, disabled, onEdit }) {
  const id = `set-${field.key}`;
  const raw = Object.hasOwn(edits, field.key) ? edits[field.key] : rawOf(field, ostrelValue);
  const error = (change && change.error) || ostrelError || '';
  const restart = RESTART_TEXT[field.restart] || '';
  const { describedBy, text } = notes(field, field.help, restart, error, !!change);
  const cls = `setting${change ? ' changed' : ''}${error ? ' invalid' : ''}`;
  if (field.type === 'json') {
    return html`<div class=${cls}>
      <div class="field">
        <span class="label" id=${`${id}-label`}>${field.label}</span>
        <pre class="json-value mono" tabindex="0" aria-labelledby=${`${id}-label`}>${raw}</pre>
      </div>
    </div>`;
  }
  if (field.type === 'bool') {
    return html`<div class=${cls}>
      <div class="switch-row">
        <div class="switch-text">
          <label for=${id}>${field.label}</label>
          ${text}
        </div>
        <input id=${id} type="checkbox" role="switch" class="switch" checked=${!!raw} disabled=${disabled}
          aria-describedby=${describedBy} onChange=${(e) => onEdit(e.currentTarget.checked)} />
      </div>
    </div>`;
  }
  return html`<div class=${cls}>
    <div class="field">
      <label for=${id}>${field.label}</label>
      <${Control} field=${field} raw=${raw} disabled=${disabled} invalid=${!!error} describedBy=${describedBy} onEdit=${onEdit} />
      ${text}
    </div>
  </div>`;
}

function KillSwitchState() {
  const status = useStore((s) => s.status);
  if (!status) return null;
  const state = String(status.kill_switch || 'off').toLowerCase();
  const failed = state === 'failed' && KILL_SWITCH_ERRORS[status.kill_switch_error];
  const missing = status.capabilities && status.capabilities.kill_switch === false;
  return html`<p class="kill-switch-now">
    Now: <strong>${state}</strong>${failed ? ` — ${failed}` : ''}${missing ? ' (not available on this device)' : ''}
  </p>`;
}

function KillSwitchText() {
  return html`<p class="hint">
      While the kill switch is on, Ostrel blocks every connection of its device that does not go through Ostrel, also
      while no profile runs. Loopback stays open, and so does the local network unless Ostrel is set otherwise.
      Replies to clients of the Ostrel API still get out, so this web UI keeps working; other programs, such as an SSH
      session from outside the local network, are cut off when it arms.
    </p>
    <p class="hint">When it is on but cannot work, Ostrel refuses to start profiles until it works or is turned off.</p>`;
}

function SaveBar({ changes, saveError, saving, canSave, onDiscard, onSave }) {
  const invalid = changes.some((c) => c.error);
  return html`<div class="save-bar" role="region" aria-label="Unsaved changes">
    <div class="save-text" aria-live="polite">
      ${saveError
        ? html`<${ErrorBox} error=${saveError} compact />`
        : html`<span><strong>${plural(changes.length, 'unsaved change')}</strong>${invalid ? ' · fix the marked fields' : ''}</span>`}
    </div>
    <div class="save-actions">
      <button type="button" class="btn" disabled=${saving} onClick=${onDiscard}>Discard</button>
      <button type="button" class="btn primary" disabled=${!canSave || invalid} onClick=${onSave}>
        ${saving ? html`<${Spinner} small /><span>Saving…</span>` : html`<${Icon} name="check" /><span>Save</span>`}
      </button>
    </div>
  </div>`;
}

function useSettingsEditor(resource) {
  const values = resource.data && resource.data.settings && typeof resource.data.settings === 'object' ? resource.data.settings : null;
  const [edits, setEdits] = useState({});
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState(null);
  const [fieldErrors, setFieldErrors] = useState({});
  const groups = useMemo(() => (values ? displayGroups(values) : []), [values]);
  const changes = useMemo(() => (values ? pendingChanges(groups, values, edits) : []), [groups, values, edits]);

  const edit = (key, raw) => {
    setEdits((e) => ({ ...e, [key]: raw }));
    setSaveError(null);
    setFieldErrors((f) => {
      if (!Object.hasOwn(f, key)) return f;
      const { [key]: _, ...rest } = f;
      return rest;
    });
  };
  const discard = () => {
    setEdits({});
    setSaveError(null);
    setFieldErrors({});
  };
  const save = async () => {
    if (saving || !changes.length || changes.some((c) => c.error)) return;
    const sent = Object.fromEntries(changes.map((c) => [c.field.key, c.value]));
    if (sent.kill_switch === true) {
      const yes = await confirmDialog({ title: 'Turn on the kill switch', message: KILL_SWITCH_ON, confirmLabel: 'Turn on' });
      if (!yes) return;
    }
    setSaving(true);
    setSaveError(null);
    try {
      const answer = await api.put('api/v1/settings', { settings: sent });
      const next = answer.settings && typeof answer.settings === 'object' ? answer.settings : { ...values, ...sent };
      resource.setData((d) => ({ ...d, settings: next }));
      setEdits({});
      setFieldErrors({});
      const n = Array.isArray(answer.changed) ? answer.changed.length : Object.keys(sent).length;
      if (n === 0) toast('Nothing changed.');
      else {
        const later = answer.restart_needed ? ' Some changes apply when the running profile restarts.' : '';
        toast(`Saved ${plural(n, 'setting')}.${later}`, { kind: 'success' });
      }
      loadStatus();
    } catch (error) {
      setSaveError(error);
      const key = error.code === 'bad_request' ? keyNamedIn(groups, error.detail) : '';
      setFieldErrors(key ? { [key]: error.detail } : {});
    } finally {
      setSaving(false);
    }
  };
  return { values, groups, edits, changes, saving, saveError, fieldErrors, edit, discard, save };
}

const stem = (name) => name.replace(/\.[^.]*$/, '');

// An address wraps after its slashes rather than inside its words.
const slashBreaks = (url) => url.split('/').flatMap((part, i) => (i ? ['/', html`<wbr />`, part] : [part]));

function reportGeo(answer) {
  if (answer.state === 'downloading') {
    toast('The downloads carry on in Ostrel.');
    return;
  }
  const files = Array.isArray(answer.files) ? answer.files : [];
  const failed = files.filter((f) => f.ok === false);
  if (failed.length) {
    toast(`${failed.map((f) => f.name).join(', ')} failed to download.`, {
      kind: 'error',
      detail: failed.map((f) => `${f.name}: ${f.error || 'failed'}`).join('; '),
    });
  } else if (files.length && files.every((f) => f.skipped)) {
    toast('No file was missing.');
  } else {
    toast('Geo files updated.', { kind: 'success' });
  }
}

function reportRuleSets(answer) {
  const failures = Array.isArray(answer.failures) ? answer.failures : [];
  const updated = answer.updated || 0;
  if (answer.state === 'updating') toast('The rule-set update carries on in Ostrel.');
  else if (failures.length) {
    toast(`${updated} rule-sets updated, ${failures.length} failed.`, {
      kind: 'error',
      detail: failures.map((f) => `${f.tag}: ${f.error}`).join('; '),
    });
  } else toast(`${plural(updated, 'rule-set')} updated.`, { kind: 'success' });
}

function GeoFile({ file, now, busy, disabled, onDownload }) {
  return html`<li class="geo-file">
    <div class="geo-main">
      <div class="geo-title">
        <strong class="mono">${file.name}</strong>
        ${file.present
          ? html`<span class="muted">${formatBytes(file.size)} · updated <span title=${formatDate(file.updated_at)}>${timeAgo(file.updated_at, now / 1000)}</span></span>`
          : html`<span class="pill warn">Missing</span>`}
      </div>
      <div class="sub mono break">${slashBreaks(file.url || '')}</div>
    </div>
    <button type="button" class="btn small" disabled=${disabled} aria-label=${`${file.present ? 'Update' : 'Download'} ${file.name}`}
      onClick=${() => onDownload(file.name, { only_missing: false, files: [stem(file.name)] })}>
      ${busy ? html`<${Spinner} small />` : html`<${Icon} name="download" size=${16} />`}
      <span>${file.present ? 'Update' : 'Download'}</span>
    </button>
  </li>`;
}

function GeoCard() {
  const geo = useResource(() => api.get('api/v1/geo-assets'));
  const blocked = useBlocked();
  const now = useNow(60000);
  const [geoBusy, setGeoBusy] = useState(null);
  const [rulesBusy, setRulesBusy] = useState(false);
  const files = geo.data && Array.isArray(geo.data.files) ? geo.data.files : [];
  const missing = files.some((f) => !f.present);

  const download = async (which, body) => {
    if (geoBusy) return;
    setGeoBusy(which);
    try {
      reportGeo(await api.post('api/v1/geo-assets/update', { ...body, timeout: 120 }));
    } catch (error) {
      toastError(error, 'Download failed');
    } finally {
      setGeoBusy(null);
      geo.reload();
    }
  };
  const updateRuleSets = async () => {
    setRulesBusy(true);
    try {
      reportRuleSets(await api.post('api/v1/rule-sets/update', { timeout: 90 }));
    } catch (error) {
      toastError(error, 'Rule-set update failed');
    } finally {
      setRulesBusy(false);
    }
  };

  const geoDisabled = blocked || !!geoBusy;
  let list;
  if (geo.error && !geo.data) list = html`<${ErrorBox} error=${geo.error} onRetry=${geo.reload} compact />`;
  else if (!geo.data) list = html`<${Loading} />`;
  else if (!files.length) list = html`<p class="muted">Ostrel lists no geo files.</p>`;
  else {
    list = html`<ul class="geo-files">
      ${files.map(
        (f) => html`<${GeoFile} key=${f.name} file=${f} now=${now} busy=${geoBusy === f.name} disabled=${geoDisabled} onDownload=${download} />`,
      )}
    </ul>`;
  }
  return html`<${Card} title="Geo files and rule-sets" icon="download" id="geo">
    <div class="card-body">
      ${list}
      <div class="actions">
        <button type="button" class="btn" disabled=${geoDisabled || !files.length}
          onClick=${() => download('all', { only_missing: false })}>
          ${geoBusy === 'all' ? html`<${Spinner} small />` : html`<${Icon} name="refresh" />`}<span>Update all geo files</span>
        </button>
        <button type="button" class="btn" disabled=${geoDisabled || !missing}
          onClick=${() => download('missing', { only_missing: true })}>
          ${geoBusy === 'missing' ? html`<${Spinner} small />` : html`<${Icon} name="download" />`}<span>Download missing</span>
        </button>
      </div>
      <div class="rule-sets">
        <button type="button" class="btn" disabled=${blocked || rulesBusy} aria-describedby="rule-sets-hint"
          title="Download the remote rule-sets of the running profile again" onClick=${updateRuleSets}>
          ${rulesBusy ? html`<${Spinner} small />` : html`<${Icon} name="refresh" />`}<span>Update rule-sets</span>
        </button>
        <p class="hint" id="rule-sets-hint">Download the remote rule-sets of the running profile again</p>
      </div>
    </div>
  <//>`;
}

export function SettingsView() {
  const resource = useResource(() => api.get('api/v1/settings'), { topics: ['settings'], throttle: 1000 });
  const adminDenied = useStore((s) => s.adminDenied);
  const blocked = useBlocked();
  const ed = useSettingsEditor(resource);
  const disabled = adminDenied || blocked || ed.saving;
  const byKey = new Map(ed.changes.map((c) => [c.field.key, c]));

  let body;
  if (!ed.values) {
    body = html`${resource.error ? html`<${ErrorBox} error=${resource.error} onRetry=${resource.reload} />` : html`<${Loading} />`}
      <div class="cards"><${GeoCard} /></div>`;
  } else {
    body = html`${resource.error ? html`<${ErrorBox} error=${resource.error} onRetry=${resource.reload} compact />` : null}
      <div class="cards settings-cards">
        ${ed.groups.map(
          (g, i) => html`<${Card} key=${g.title} title=${g.title} icon=${GROUP_ICONS[g.title] || 'sliders'} id=${`settings-${i}`}>
            <div class="card-body settings-fields">
              ${g.title === 'Kill switch' ? html`<${KillSwitchText} />` : null}
              ${g.fields.map(
                (f) => html`<${Setting} key=${f.key} field=${f} ostrelValue=${ed.values[f.key]} edits=${ed.edits}
                  change=${byKey.get(f.key)} ostrelError=${ed.fieldErrors[f.key]} disabled=${disabled || f.readOnly}
                  onEdit=${(raw) => ed.edit(f.key, raw)} />`,
              )}
              ${g.title === 'Kill switch' ? html`<${KillSwitchState} />` : null}
            </div>
          <//>`,
        )}
        <${GeoCard} />
      </div>
      ${ed.changes.length
        ? html`<${SaveBar} changes=${ed.changes} saveError=${ed.saveError} saving=${ed.saving}
            canSave=${!ed.saving && !blocked && !adminDenied} onDiscard=${ed.discard} onSave=${ed.save} />`
        : null}`;
  }
  return html`<section class="view">
    <header class="view-head"><h1>Settings</h1></header>
    ${adminDenied
      ? html`<${Notice} kind="warn" icon="shield">
          <p>Changing settings needs admin rights on Ostrel, so this page is read-only.</p><//>`
      : null}
    ${body}
  </section>`;
}
