// Backups and restores: the download of chosen parts, and a restore in four
// steps (upload, Ostrel's inspection, the choice of parts, applying with a
// restart). The restore lives in the store and this module, not in the
// view, so an upload carries on while another view is open.
import { html, useState, useRef, useEffect } from '../ui.js';
import { api, uploadFile, saveBlob, filenameFrom, ApiError } from '../client.js';
import { formatBytes, plural } from '../format.js';
import { getState, setState, useStore, useBlocked, toast, toastError, confirmDialog } from '../store.js';
import { waitForRestart } from '../session.js';
import { ErrorBox, Notice, Spinner } from '../components/common.js';
import { Icon } from '../components/icons.js';

export const PARTS = [
  ['profiles', 'Groups and profiles'],
  ['routes', 'Routing profiles and their rules'],
  ['settings', 'Settings'],
  ['otp', 'OTP accounts, secrets included'],
  ['ip_lists', 'IP lists and IP scans'],
  ['icons', 'Icon files'],
];
const PART_LABEL = Object.fromEntries(PARTS);
const PLATFORMS = { winnt: 'Windows', linux: 'Linux', darwin: 'macOS' };
export const MAX_UPLOAD = 512 * 1024 * 1024; // the gateway's limit
const FIRST_POLL_MS = 1000;
const POLL_MS = 1500;
const APPLY_GRACE_MS = 180000;
const DEVICE_NOTE =
  'Settings that belong to this device stay as they are: the Ostrel API, the inbound and ports, Tun, the kill switch, NTP, logging and the system proxy.';
const DEVICE_NOTE_CONFIRM =
  'Settings that belong to this device stay as they are: the Ostrel API, the inbound and ports, Tun, the kill switch, remembering the last profile, NTP, logging and the system proxy.';

const partLabel = (p) => PART_LABEL[p] || p;

// What a fresh archive preselects: all but settings and icons, which
// belong more to a device than to a person, unless that leaves nothing.
export function defaultParts(parts) {
  const chosen = parts.filter((p) => p !== 'settings' && p !== 'icons');
  return chosen.length ? chosen : [...parts];
}

// The restore in the store carries a token; a running upload or poll acts
// only while the store still holds its restore.
let lastToken = 0;
let running = null; // {token, abort}
let pollTimer = 0;
let pollToken = 0;

function current(token) {
  const r = getState().restore;
  return r && r.token === token ? r : null;
}

function patch(token, change) {
  setState((s) => (s.restore && s.restore.token === token ? { restore: { ...s.restore, ...change } } : null));
}

function stopPolling() {
  pollToken++;
  clearTimeout(pollTimer);
}

function failedAtOnce(file, code, detail) {
  setState({
    restore: {
      token: ++lastToken,
      phase: 'failed',
      fileName: file.name,
      size: file.size,
      progress: 0,
      upload: null,
      parts: [],
      error: new ApiError(0, code, detail),
    },
  });
}

export function startUpload(file) {
  stopPolling();
  if (file.size === 0) return failedAtOnce(file, 'empty_file', 'The file is empty.');
  if (file.size > MAX_UPLOAD) {
    return failedAtOnce(
      file,
      'too_large',
      `The web UI server takes archives up to ${formatBytes(MAX_UPLOAD)}; this one is ${formatBytes(file.size)}. Restore it in Ostrel's window.`,
    );
  }
  const token = ++lastToken;
  setState({
    restore: { token, phase: 'uploading', fileName: file.name, size: file.size, progress: 0, upload: null, parts: [], error: null },
  });
  const upload = uploadFile('api/restore', file, (progress) => {
    if (current(token)) patch(token, { progress });
    else upload.abort(); // the session ended
  });
  running = { token, abort: upload.abort };
  upload.promise.then(
    (answer) => {
      if (running && running.token === token) running = null;
      if (current(token)) judge(token, answer, FIRST_POLL_MS);
    },
    (error) => {
      if (running && running.token === token) running = null;
      if (!current(token)) return;
      if (error.name === 'AbortError') setState({ restore: null });
      else patch(token, { phase: 'failed', error });
    },
  );
}

// Where an answer about the upload leaves the restore.
function judge(token, upload, wait) {
  if (upload.state === 'complete' && upload.archive) {
    const parts = Array.isArray(upload.archive.parts) ? upload.archive.parts : [];
    patch(token, { phase: 'ready', progress: 1, upload, parts: defaultParts(parts), error: null });
  } else if (upload.state === 'failed') {
    patch(token, { phase: 'failed', upload, error: new ApiError(0, 'invalid_archive', upload.error || '') });
  } else {
    patch(token, { phase: 'inspecting', progress: 1, upload });
    poll(token, upload.id, wait);
  }
}

function poll(token, id, wait) {
  stopPolling();
  const mine = pollToken;
  const still = () => mine === pollToken && current(token);
  pollTimer = setTimeout(async () => {
    if (!still()) return;
    try {
      const upload = await api.get(`api/v1/restores/${id}`);
      if (still()) judge(token, upload, POLL_MS);
    } catch (error) {
      if (still()) patch(token, { phase: 'failed', error });
    }
  }, wait);
}

export function discardRestore() {
  stopPolling();
  if (running) {
    running.abort(); // its rejection ends the restore
    return;
  }
  const r = getState().restore;
  setState({ restore: null });
  // An expired or refused upload is gone either way.
  if (r && r.upload && r.upload.id) api.del(`api/v1/restores/${r.upload.id}`, undefined, { quiet: true }).catch(() => {});
}

function choosePart(part, on) {
  const r = getState().restore;
  if (!r || r.phase !== 'ready') return;
  const chosen = new Set(r.parts);
  if (on) chosen.add(part);
  else chosen.delete(part);
  patch(r.token, { parts: r.upload.archive.parts.filter((p) => chosen.has(p)) });
}

async function applyRestore() {
  const r = getState().restore;
  if (!r || r.phase !== 'ready' || !r.parts.length) return;
  const withSettings = r.parts.includes('settings');
  const message = [
    `Ostrel replaces these parts of its data with the archive's: ${r.parts.map(partLabel).join(', ')}.`,
    'It stops the running profile first and restarts when it is done. This cannot be undone.',
    withSettings ? DEVICE_NOTE_CONFIRM : '',
  ];
  const yes = await confirmDialog({
    title: 'Restore from the archive',
    message: message.filter(Boolean).join(' '),
    confirmLabel: 'Restore and restart',
    danger: true,
  });
  if (!yes || !current(r.token)) return;
  const { token, parts } = r;
  patch(token, { phase: 'applying', error: null });
  try {
    const answer = await api.post(`api/v1/restores/${r.upload.id}/apply`, { parts, timeout: 60 });
    if (current(token)) setState({ restore: null });
    appliedNotes(answer);
  } catch (error) {
    patch(token, { phase: 'ready', error });
  }
}

function appliedNotes(answer) {
  if (answer.skipped_rules > 0) {
    toast(`${plural(answer.skipped_rules, 'routing rule')} of the archive could not be read and were skipped.`);
  }
  if (answer.restarting) waitForRestart('Ostrel is restarting after the restore…');
  // A state means the restore still runs; Ostrel restarts when it is done.
  else if (answer.state) waitForRestart('Ostrel is restoring, then restarts…', { upGraceMs: APPLY_GRACE_MS });
  else toast('Restored.', { kind: 'success' });
}

function BackupCard({ disabled }) {
  const [chosen, setChosen] = useState(() => new Set(PARTS.map(([p]) => p)));
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  useEffect(() => () => (alive.current = false), []);

  const toggle = (part, on) => {
    const next = new Set(chosen);
    if (on) next.add(part);
    else next.delete(part);
    setChosen(next);
  };
  const download = async () => {
    setBusy(true);
    try {
      const parts = PARTS.map(([p]) => p).filter((p) => chosen.has(p));
      const response = await api.post('api/backup', { parts }, { raw: true });
      const blob = await response.blob();
      saveBlob(blob, filenameFrom(response, 'ostrel-backup.ostbackup'));
      toast(`Backup saved (${formatBytes(blob.size)}).`, { kind: 'success' });
    } catch (error) {
      toastError(error, 'Backup failed');
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  return html`<section class="card" aria-labelledby="backup-title">
    <header class="card-head"><h2 id="backup-title"><${Icon} name="download" />Back up</h2></header>
    <div class="card-body">
      <fieldset class="part-list">
        <legend>Parts</legend>
        ${PARTS.map(
          ([part, label]) => html`<label class="check">
            <input type="checkbox" checked=${chosen.has(part)} disabled=${disabled || busy}
              onChange=${(e) => toggle(part, e.currentTarget.checked)} />
            ${label}
          </label>`,
        )}
      </fieldset>
      <div class="actions">
        <button type="button" class="btn primary" disabled=${disabled || busy || !chosen.size} onClick=${download}>
          ${busy ? html`<${Spinner} small />` : html`<${Icon} name="download" />`}
          <span>${busy ? 'Building the archive…' : 'Download backup'}</span>
        </button>
      </div>
    </div>
  </section>`;
}

function ChooseFile({ restore, disabled }) {
  const [file, setFile] = useState(null);
  const input = useRef(null);
  const upload = () => {
    const chosen = file;
    setFile(null);
    if (input.current) input.current.value = '';
    startUpload(chosen);
  };
  return html`
    <div class="field">
      <label for="restore-file">Backup archive (.ostbackup)</label>
      <input id="restore-file" ref=${input} type="file" class="file-input" accept=".ostbackup,application/octet-stream"
        disabled=${disabled} onChange=${(e) => setFile(e.currentTarget.files[0] || null)} />
    </div>
    ${restore && restore.error ? html`<${ErrorBox} error=${restore.error} />` : null}
    <div class="actions">
      <button type="button" class="btn primary" disabled=${disabled || !file} onClick=${upload}>
        <${Icon} name="upload" /><span>Upload</span>
      </button>
      ${restore ? html`<button type="button" class="btn" onClick=${discardRestore}>Dismiss</button>` : null}
    </div>`;
}

function Uploading({ restore }) {
  const percent = Math.floor(restore.progress * 100);
  return html`
    <p>Uploading <strong class="break">${restore.fileName}</strong> (${formatBytes(restore.size)})</p>
    <progress class="upload-progress" max="1" value=${restore.progress} aria-label="Upload progress"></progress>
    <p class="muted" aria-live="polite">${percent}%${percent >= 100 ? ' — Ostrel checks the archive…' : ''}</p>
    <div class="actions">
      <button type="button" class="btn" onClick=${discardRestore}>Cancel</button>
    </div>`;
}

function Inspecting() {
  return html`
    <${Spinner} label="Ostrel checks the archive…" />
    <div class="actions">
      <button type="button" class="btn" onClick=${discardRestore}>Discard</button>
    </div>`;
}

function Ready({ restore, disabled }) {
  const archive = restore.upload.archive;
  const applying = restore.phase === 'applying';
  return html`
    <dl class="facts">
      <dt>File</dt><dd class="break">${restore.fileName}</dd>
      <dt>Made</dt><dd>${archive.created_at || '—'}</dd>
      <dt>On</dt><dd>${PLATFORMS[archive.platform] || archive.platform || '—'}</dd>
      <dt>Size</dt><dd>${formatBytes(restore.upload.size)}</dd>
    </dl>
    <fieldset class="part-list">
      <legend>Restore these parts</legend>
      ${(archive.parts || []).map(
        (part) => html`<label class="check">
          <input type="checkbox" checked=${restore.parts.includes(part)} disabled=${disabled || applying}
            onChange=${(e) => choosePart(part, e.currentTarget.checked)} />
          ${partLabel(part)}
        </label>`,
      )}
    </fieldset>
    ${restore.parts.includes('settings') ? html`<p class="hint">${DEVICE_NOTE}</p>` : null}
    ${restore.error ? html`<${ErrorBox} error=${restore.error} />` : null}
    <div class="actions">
      <button type="button" class="btn danger" disabled=${disabled || applying || !restore.parts.length}
        onClick=${applyRestore}>
        ${applying ? html`<${Spinner} small />` : html`<${Icon} name="restart" />`}
        <span>${applying ? 'Restoring…' : 'Restore and restart'}</span>
      </button>
      <button type="button" class="btn" disabled=${applying} onClick=${discardRestore}>Discard</button>
    </div>`;
}

function RestoreCard({ disabled }) {
  const restore = useStore((s) => s.restore);
  const phase = restore ? restore.phase : 'none';
  let body;
  if (phase === 'uploading') body = html`<${Uploading} restore=${restore} />`;
  else if (phase === 'inspecting') body = html`<${Inspecting} />`;
  else if (phase === 'ready' || phase === 'applying') body = html`<${Ready} restore=${restore} disabled=${disabled} />`;
  else body = html`<${ChooseFile} restore=${restore} disabled=${disabled} />`;
  return html`<section class="card" aria-labelledby="restore-title">
    <header class="card-head"><h2 id="restore-title"><${Icon} name="upload" />Restore</h2></header>
    <div class="card-body">${body}</div>
  </section>`;
}

export function BackupView() {
  const adminDenied = useStore((s) => s.adminDenied);
  const blocked = useBlocked();
  const disabled = adminDenied || blocked;
  return html`<section class="view">
    <header class="view-head"><h1>Backup and restore</h1></header>
    <${Notice} kind="warn" icon="shield">
      <p><strong>Archives hold credentials in plain text.</strong></p>
      <p>They contain the profiles' credentials and the OTP secrets. Keep them where only you can read them.</p>
    <//>
    ${adminDenied ? html`<${Notice} kind="info" icon="shield"><p>Backups and restores need admin rights on Ostrel.</p><//>` : null}
    <div class="cards backup-cards">
      <${BackupCard} disabled=${disabled} />
      <${RestoreCard} disabled=${disabled} />
    </div>
  </section>`;
}
