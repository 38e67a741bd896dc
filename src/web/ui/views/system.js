// Facts about Ostrel and the gateway, the web UI's password, restarting and
// shutting down Ostrel, and signing out.
import { html, useState } from '../ui.js';
import { api } from '../client.js';
import { errorText } from '../errors.js';
import { useStore, useBlocked, confirmDialog, toast, toastError } from '../store.js';
import { logout, waitForRestart } from '../session.js';
import { CopyButton, Notice } from '../components/common.js';
import { Icon } from '../components/icons.js';
import { Card } from './status.js';

const MIN_PASSWORD = 8;

const yesNo = (v) => (v === true ? 'Yes' : v === false ? 'No' : 'Unknown yet');
const codePoints = (text) => [...text].length;

function OstrelFacts() {
  const status = useStore((s) => s.status);
  const adminDenied = useStore((s) => s.adminDenied);
  if (!status) {
    return html`<${Card} title="Ostrel" icon="server"><div class="card-body"><p class="muted">Not known yet.</p></div><//>`;
  }
  const caps = status.capabilities || {};
  const inbound = status.inbound;
  return html`<${Card} title="Ostrel" icon="server">
    <div class="card-body">
      <dl class="facts">
        <dt>Version</dt><dd class="mono">${status.version}</dd>
        <dt>Mode</dt><dd>${caps.headless ? 'Headless' : 'With a window'}</dd>
        <dt>Core</dt>
        <dd><span class=${`pill ${status.core ? 'good' : 'neutral'}`}>${status.core ? 'Up' : 'Down'}</span></dd>
        <dt>Can run Tun</dt><dd>${yesNo(caps.tun)}</dd>
        <dt>Kill switch works here</dt><dd>${yesNo(caps.kill_switch)}</dd>
        <dt>Mixed inbound</dt>
        <dd class="mono">${inbound && inbound.enabled ? `${inbound.address}:${inbound.port}` : 'Off'}</dd>
        <dt>Admin rights</dt><dd>${adminDenied ? 'No' : 'Yes'}</dd>
      </dl>
    </div>
  <//>`;
}

// A fingerprint wraps only between its pairs.
const breakable = (hex) => hex.split(':').flatMap((pair, i) => (i ? [':', html`<wbr />`, pair] : [pair]));

function GatewayFacts() {
  const gateway = useStore((s) => s.auth.gateway) || {};
  return html`<${Card} title="Web UI server" icon="globe">
    <div class="card-body">
      <dl class="facts">
        <dt>ostrelctl</dt><dd class="mono">${gateway.version}</dd>
        <dt>Ostrel address</dt><dd class="mono break">${gateway.ostrel}</dd>
        <dt>HTTPS</dt>
        <dd>${gateway.tls ? 'On' : html`<span class="pill warn">Off</span>`}</dd>
        ${gateway.fingerprint
          ? html`<dt>Certificate SHA-256</dt><dd class="mono fingerprint">${breakable(gateway.fingerprint)}</dd>`
          : null}
      </dl>
      ${gateway.fingerprint
        ? html`<div class="actions"><${CopyButton} text=${gateway.fingerprint} label="Copy the fingerprint" /></div>
            <p class="hint">Compare it with the one ostrelctl web printed at its start before you trust the certificate.</p>`
        : null}
    </div>
  <//>`;
}

function PasswordForm() {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState(null); // {ok, text}

  const tooShort = next !== '' && codePoints(next) < MIN_PASSWORD;
  const differ = again !== '' && again !== next;
  const ready = current !== '' && codePoints(next) >= MIN_PASSWORD && next === again && !busy;
  const edit = (set) => (e) => {
    set(e.currentTarget.value);
    setOutcome(null);
  };

  const submit = async (e) => {
    e.preventDefault();
    if (!ready) return;
    setBusy(true);
    setOutcome(null);
    try {
      await api.post('auth/password', { current, new: next });
      setCurrent('');
      setNext('');
      setAgain('');
      setOutcome({ ok: true, text: 'Password changed. Other sessions were signed out.' });
    } catch (err) {
      setOutcome({ ok: false, text: err.code === 'bad_password' ? 'The current password is wrong.' : errorText(err) });
    } finally {
      setBusy(false);
    }
  };

  return html`<form class="form" onSubmit=${submit} novalidate>
    <input type="text" name="username" value="ostrel" autocomplete="username" class="visually-hidden-field"
      tabindex="-1" aria-hidden="true" readonly />
    <div class="field">
      <label for="pw-current">Current password</label>
      <input id="pw-current" type="password" autocomplete="current-password" value=${current}
        onInput=${edit(setCurrent)} />
    </div>
    <div class="field">
      <label for="pw-new">New password</label>
      <input id="pw-new" type="password" autocomplete="new-password" value=${next} onInput=${edit(setNext)}
        aria-invalid=${tooShort ? 'true' : undefined} aria-describedby="pw-new-help" />
      <p id="pw-new-help" class=${tooShort ? 'hint field-error' : 'hint'}>At least 8 characters.</p>
    </div>
    <div class="field">
      <label for="pw-again">New password again</label>
      <input id="pw-again" type="password" autocomplete="new-password" value=${again} onInput=${edit(setAgain)}
        aria-invalid=${differ ? 'true' : undefined} aria-describedby=${differ ? 'pw-again-error' : undefined} />
      ${differ ? html`<p id="pw-again-error" class="hint field-error">The passwords differ.</p>` : null}
    </div>
    <div class="actions form-end">
      <button type="submit" class="btn primary" disabled=${!ready}>${busy ? 'Changing…' : 'Change password'}</button>
      <p class=${`form-outcome${outcome ? (outcome.ok ? ' good-text' : ' bad-text') : ''}`}
        role=${outcome && !outcome.ok ? 'alert' : 'status'}>${outcome ? outcome.text : ''}</p>
    </div>
  </form>`;
}

function PasswordCard() {
  const fromFile = useStore((s) => !!(s.auth.gateway && s.auth.gateway.password_file));
  return html`<${Card} title="Password" icon="key">
    <div class="card-body">
      ${fromFile
        ? html`<p>The password comes from a password file (<code>--password-file</code>). Change it there and restart ostrelctl web.</p>`
        : html`<${PasswordForm} />`}
    </div>
  <//>`;
}

const RESTART_TEXT =
  'Ostrel restarts and the connection drops for a moment. A headless Ostrel under a service manager exits and is started again by it.';
const SHUTDOWN_TEXT =
  'Ostrel exits and the connection through it ends. The web UI cannot start it again: its service manager or container restart policy may, or you start it yourself.';

function ProgramCard() {
  const blocked = useBlocked();
  const adminDenied = useStore((s) => s.adminDenied);
  const busyAction = useStore((s) => s.busyAction);
  const [running, setRunning] = useState(null);
  const disabled = blocked || adminDenied || !!running || !!busyAction;

  const run = async (kind, ask, send) => {
    if (!(await confirmDialog(ask))) return;
    setRunning(kind);
    try {
      await send();
    } finally {
      setRunning(null);
    }
  };
  const restart = () =>
    run('restart', { title: 'Restart Ostrel', message: RESTART_TEXT, confirmLabel: 'Restart' }, async () => {
      try {
        const answer = await api.post('api/v1/restart');
        waitForRestart(
          answer && answer.resume ? 'Ostrel is restarting and resumes the running profile…' : 'Ostrel is restarting…',
        );
      } catch (error) {
        toastError(error, 'Restart failed');
      }
    });
  const shutdown = () =>
    run('shutdown', { title: 'Shut down Ostrel', message: SHUTDOWN_TEXT, confirmLabel: 'Shut down', danger: true }, async () => {
      try {
        await api.post('api/v1/shutdown');
        toast('Ostrel is shutting down.');
      } catch (error) {
        toastError(error, 'Shut down failed');
      }
    });

  return html`<${Card} title="Program" icon="power">
    <div class="card-body">
      ${adminDenied
        ? html`<${Notice} kind="warn" icon="shield"><p>Restart and shut down need admin rights on Ostrel.</p><//>`
        : null}
      <div class="actions">
        <button type="button" class="btn" disabled=${disabled} onClick=${restart}>
          <${Icon} name="restart" /><span>Restart Ostrel</span></button>
        <button type="button" class="btn danger-outline" disabled=${disabled} onClick=${shutdown}>
          <${Icon} name="power" /><span>Shut down Ostrel</span></button>
      </div>
    </div>
  <//>`;
}

function SessionCard() {
  return html`<${Card} title="Session" icon="logout">
    <div class="card-body">
      <p>Sessions end after 12 hours without use, and after 7 days at most.</p>
      <div class="actions">
        <button type="button" class="btn" onClick=${logout}><${Icon} name="logout" /><span>Sign out</span></button>
      </div>
    </div>
  <//>`;
}

export function SystemView() {
  return html`<section class="view">
    <header class="view-head"><h1>System</h1></header>
    <div class="cards">
      <${OstrelFacts} />
      <${GatewayFacts} />
      <${PasswordCard} />
      <${ProgramCard} />
      <${SessionCard} />
    </div>
  </section>`;
}
