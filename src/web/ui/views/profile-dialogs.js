// The dialogs of the profiles view: importing profiles, adding a group or
// a subscription, and editing a profile.
import { html, useState } from '../ui.js';
import { api } from '../client.js';
import { plural, formatBytes } from '../format.js';
import { toast, useResource } from '../store.js';
import { loadStatus } from '../session.js';
import { Dialog, ErrorBox, Loading, Notice, CopyButton } from '../components/common.js';

export const IMPORT_LIMIT = 786432;
const URL_PATTERN = /^https?:\/\/\S+/i;

function groupLabel(g) {
  return `${g.name}${g.subscription ? ' (subscription)' : ''}${g.archived ? ' (archived)' : ''}`;
}

const importable = (g) => !g.subscription && !g.archived;

function ImportResult({ result, groups }) {
  if (result.state === 'queued') {
    return html`<div class="import-result" role="status">
      <p><strong>The import carries on in Ostrel.</strong></p><p>The profiles appear when it has finished.</p>
    </div>`;
  }
  const into = groups.find((g) => g.id === result.group);
  return html`<div class="import-result" role="status">
    <p><strong>${plural(result.imported || 0, 'profile')} imported${into ? ` into ${into.name}` : ''}</strong></p>
    ${result.failed > 0 ? html`<p>${result.failed} could not be imported.</p>` : null}
    ${result.warned > 0 ? html`<p>${result.warned} imported with a warning.</p>` : null}
    ${(result.errors || []).length ? html`<ul class="bad-text">${result.errors.map((e) => html`<li>${e}</li>`)}</ul>` : null}
    ${(result.issues || []).length
      ? html`<ul class="issues">
          ${result.issues.map(
            (i) => html`<li>
              <span class=${`pill${i.severity === 'error' ? ' bad' : ' warn'}`}>${i.severity === 'error' ? 'Not imported' : 'Warning'}</span>
              ${i.field ? html` <code>${i.field}</code>` : null} ${i.message}${i.count > 1 ? ` (${i.count}×)` : ''}
              ${(i.examples || []).length ? html`<ul class="examples mono">${i.examples.map((e) => html`<li>${e}</li>`)}</ul>` : null}
            </li>`,
          )}
        </ul>`
      : null}
  </div>`;
}

export function ImportDialog({ groups, current, onClose, onImported }) {
  const allowed = groups.filter(importable);
  const initial = allowed.some((g) => g.id === current) ? current : allowed.length ? allowed[0].id : '';
  const [source, setSource] = useState('text');
  const [text, setText] = useState('');
  const [url, setUrl] = useState('');
  const [fileText, setFileText] = useState(null);
  const [fileError, setFileError] = useState('');
  const [group, setGroup] = useState(initial);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [result, setResult] = useState(null);

  const ready =
    group !== '' &&
    (source === 'text' ? text.trim() !== '' : source === 'url' ? URL_PATTERN.test(url.trim()) : fileText !== null);

  const readFile = (e) => {
    const file = e.currentTarget.files[0];
    setFileText(null);
    setFileError('');
    if (!file) return;
    if (file.size > IMPORT_LIMIT) {
      setFileError(
        `The file is ${formatBytes(file.size)}; the web UI sends at most ${formatBytes(IMPORT_LIMIT)}. Import it with ostrelctl or in Ostrel's window.`,
      );
      return;
    }
    file.text().then(setFileText, () => setFileError('The browser could not read the file.'));
  };

  const submit = async (e) => {
    e.preventDefault();
    if (!ready || busy) return;
    const body = source === 'url' ? { as: 'url', url: url.trim() } : { as: 'profiles', text: source === 'file' ? fileText : text };
    body.group = Number(group);
    body.timeout = 60;
    setBusy(true);
    setError(null);
    try {
      const answer = await api.post('api/v1/import', body);
      setResult(answer);
      if (answer.state !== 'queued') toast(`${plural(answer.imported || 0, 'profile')} imported.`, { kind: 'success' });
      onImported();
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  const again = () => {
    setResult(null);
    setText('');
    setUrl('');
    setFileText(null);
  };

  const footer = result
    ? html`<button type="button" class="btn" onClick=${again}>Import more</button>
        <button type="button" class="btn primary" data-autofocus onClick=${onClose}>Done</button>`
    : html`<button type="button" class="btn" disabled=${busy} onClick=${onClose}>Cancel</button>
        <button type="submit" form="import-form" class="btn primary" disabled=${!ready || busy}>
          ${busy ? 'Importing…' : 'Import'}</button>`;

  return html`<${Dialog} title="Import profiles" wide busy=${busy} onClose=${onClose} footer=${footer}>
    ${result
      ? html`<${ImportResult} result=${result} groups=${groups} />`
      : html`<form id="import-form" class="form" onSubmit=${submit}>
          <fieldset class="segmented">
            <legend>Source</legend>
            ${[['text', 'Text'], ['file', 'File'], ['url', 'URL']].map(
              ([id, label]) => html`<label class="check">
                <input type="radio" name="import-source" value=${id} checked=${source === id}
                  onChange=${() => setSource(id)} /> ${label}</label>`,
            )}
          </fieldset>
          ${source === 'text'
            ? html`<div class="field">
                <label for="import-text">Share links, a subscription body, or a Clash, sing-box, Xray, WireGuard or OpenVPN configuration</label>
                <textarea id="import-text" class="mono" rows="8" value=${text} onInput=${(e) => setText(e.currentTarget.value)}></textarea>
              </div>`
            : null}
          ${source === 'file'
            ? html`<div class="field">
                <label for="import-file">File</label>
                <input id="import-file" type="file" onChange=${readFile} />
                <p class="hint">Read in this browser and sent as text, up to ${formatBytes(IMPORT_LIMIT)}.</p>
                ${fileError ? html`<p class="field-error" role="alert">${fileError}</p>` : null}
              </div>`
            : null}
          ${source === 'url'
            ? html`<div class="field">
                <label for="import-url">URL</label>
                <input id="import-url" type="url" class="mono" placeholder="https://" value=${url}
                  onInput=${(e) => setUrl(e.currentTarget.value)} />
                <p class="hint">Ostrel downloads it once and imports what it returns. For a subscription, add a subscription group instead.</p>
              </div>`
            : null}
          <div class="field">
            <label for="import-group">Into group</label>
            <select id="import-group" value=${group} onChange=${(e) => setGroup(e.currentTarget.value)}>
              ${groups.map((g) => html`<option value=${g.id} disabled=${!importable(g)}>${groupLabel(g)}</option>`)}
            </select>
          </div>
          ${error ? html`<${ErrorBox} error=${error} compact />` : null}
        </form>`}
  <//>`;
}

function addedToast(name, answer, asked) {
  const u = answer.update;
  if (u && !u.ok) toast(`Added ${name}, but its first update failed.`, { kind: 'error', detail: u.error || '' });
  else if (u) toast(`Added ${name}: ${plural(u.added || 0, 'profile')}.`, { kind: 'success' });
  else if (asked) toast(`Added ${name}. Its first update carries on in Ostrel.`);
  else toast(`Added ${name}.`, { kind: 'success' });
}

export function GroupDialog({ subscription, onClose, onAdded }) {
  const [name, setName] = useState('');
  const [url, setUrl] = useState('');
  const [autoUpdate, setAutoUpdate] = useState(true);
  const [updateNow, setUpdateNow] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const ready = name.trim() !== '' && (!subscription || URL_PATTERN.test(url.trim()));

  const submit = async (e) => {
    e.preventDefault();
    if (!ready || busy) return;
    const body = { name: name.trim() };
    if (subscription) Object.assign(body, { url: url.trim(), auto_update: autoUpdate, update: updateNow, timeout: 60 });
    setBusy(true);
    setError(null);
    try {
      const answer = await api.post('api/v1/groups', body);
      addedToast(body.name, answer, subscription && updateNow);
      onAdded(answer.group && answer.group.id);
    } catch (err) {
      setError(err);
      setBusy(false);
    }
  };

  const title = subscription ? 'Add subscription' : 'Add group';
  const footer = html`<button type="button" class="btn" disabled=${busy} onClick=${onClose}>Cancel</button>
    <button type="submit" form="group-form" class="btn primary" disabled=${!ready || busy}>${title}</button>`;
  return html`<${Dialog} title=${title} busy=${busy} onClose=${onClose} footer=${footer}>
    <form id="group-form" class="form" onSubmit=${submit}>
      <div class="field">
        <label for="group-name">Name</label>
        <input id="group-name" required value=${name} onInput=${(e) => setName(e.currentTarget.value)} />
      </div>
      ${subscription
        ? html`<div class="field">
              <label for="group-url">Subscription URL</label>
              <input id="group-url" type="url" class="mono" required placeholder="https://" value=${url}
                autocomplete="off" onInput=${(e) => setUrl(e.currentTarget.value)} />
              <p class="hint">An http or https URL. The web UI never shows it again.</p>
            </div>
            <label class="check"><input type="checkbox" checked=${autoUpdate}
              onChange=${(e) => setAutoUpdate(e.currentTarget.checked)} /> Take part in automatic updates</label>
            <label class="check"><input type="checkbox" checked=${updateNow}
              onChange=${(e) => setUpdateNow(e.currentTarget.checked)} /> Download it now</label>`
        : null}
      ${error ? html`<${ErrorBox} error=${error} compact />` : null}
    </form>
  <//>`;
}

// The outbound's text checked as typed: a message, or null when it is an object.
export function outboundProblem(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return `Not valid JSON: ${e.message}`;
  }
  return value && typeof value === 'object' && !Array.isArray(value) ? null : 'The outbound must be a JSON object.';
}

function savedToast(answer) {
  const p = answer.profile || {};
  let message = `Saved ${p.name || 'the profile'}.`;
  if (answer.restart_needed) {
    message += ' It applies when the running profile restarts.';
    loadStatus();
  }
  const warnings = answer.warnings || [];
  if (warnings.length) toast(message, { detail: `${plural(warnings.length, 'warning')}:\n${warnings.join('\n')}` });
  else toast(message, { kind: 'success' });
}

export function EditDialog({ profile, onClose, onSaved }) {
  const config = useResource(() => api.get(`api/v1/profiles/${profile.id}/config`), { deps: [profile.id] });
  const [text, setText] = useState(null);
  const [link, setLink] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const data = config.data;
  const loadedText = data ? JSON.stringify(data.outbound, null, 2) : '';
  const current = text === null ? loadedText : text;
  const currentLink = link === null ? (data && data.link) || '' : link;
  const problem = data ? outboundProblem(current) : null;
  const editable = !!(data && data.editable);

  const save = async (body) => {
    setBusy(true);
    setError(null);
    try {
      const answer = await api.put(`api/v1/profiles/${profile.id}/config`, body);
      savedToast(answer);
      onSaved();
    } catch (err) {
      setError(err);
      setBusy(false);
    }
  };
  const canSave = editable && !busy && !problem && current !== loadedText;
  const trimmedLink = currentLink.trim();
  const canReplace = editable && !busy && trimmedLink !== '' && trimmedLink !== ((data && data.link) || '');

  const footer = html`<button type="button" class="btn" disabled=${busy} onClick=${onClose}>Cancel</button>
    ${editable
      ? html`<button type="button" class="btn primary" disabled=${!canSave}
          onClick=${() => save({ outbound: JSON.parse(current) })}>Save</button>`
      : null}`;
  let body;
  if (!data) {
    body = config.error ? html`<${ErrorBox} error=${config.error} onRetry=${config.reload} />` : html`<${Loading} />`;
  } else {
    body = html`<div class="form">
      ${editable
        ? null
        : html`<${Notice} kind="info"><p>${data.reason || "Only Ostrel's window can edit this profile."}</p><//>`}
      <div class="field">
        <label for="edit-outbound">Outbound (${data.type})</label>
        <textarea id="edit-outbound" class="mono" rows="14" spellcheck="false" readonly=${!editable}
          aria-describedby="edit-outbound-help" aria-invalid=${problem ? 'true' : undefined}
          value=${current} onInput=${(e) => setText(e.currentTarget.value)}></textarea>
        <p id="edit-outbound-help" class=${problem ? 'field-error' : 'hint'}>
          ${problem || `The profile as Ostrel stores it. Its type stays ${data.type}.`}</p>
      </div>
      <div class="field">
        <label for="edit-link">Share link</label>
        <div class="input-row">
          <input id="edit-link" type="text" class="mono" readonly=${!editable} placeholder="This type has no share link"
            value=${currentLink} onInput=${(e) => setLink(e.currentTarget.value)} />
          <${CopyButton} text=${currentLink} label="Copy the link" />
        </div>
        ${editable
          ? html`<div class="input-row">
              <p class="hint">Paste another ${data.type} link and replace the profile with it.</p>
              <button type="button" class="btn small" disabled=${!canReplace}
                onClick=${() => save({ link: trimmedLink })}>Replace from link</button>
            </div>`
          : null}
      </div>
      ${error ? html`<${ErrorBox} error=${error} compact />` : null}
    </div>`;
  }
  return html`<${Dialog} title=${`Edit ${profile.name || 'profile'}`} wide busy=${busy} onClose=${onClose} footer=${footer}>
    ${body}
  <//>`;
}
