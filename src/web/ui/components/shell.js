// The frame around the views: header, navigation, banners, the restart
// overlay, toasts and the confirmation dialog.
import { html, useEffect, useRef } from '../ui.js';
import {
  STATE_LABELS,
  DEGRADED,
  KILL_SWITCH_ERRORS,
  ADMIN_HELP,
  OSTREL_DOWN_TEXT,
  UNAVAILABLE_TEXT,
  UNAVAILABLE_CODES,
} from '../errors.js';
import { formatRate, formatDuration } from '../format.js';
import { useStore, useBlocked, useNow, dismissToast } from '../store.js';
import { actions, logout, dismissAdminNotice, dismissRestartWait } from '../session.js';
import { Icon } from './icons.js';
import { Spinner, Dialog } from './common.js';

export const NAV_ITEMS = [
  { route: 'status', label: 'Status', icon: 'activity' },
  { route: 'profiles', label: 'Profiles', icon: 'list' },
  { route: 'routing', label: 'Routing', icon: 'split' },
  { route: 'traffic', label: 'Traffic', icon: 'chart' },
  { route: 'connections', label: 'Connections', icon: 'link' },
  { route: 'logs', label: 'Logs', icon: 'terminal' },
  { route: 'settings', label: 'Settings', icon: 'sliders' },
  { route: 'backup', label: 'Backup', icon: 'archive' },
  { route: 'system', label: 'System', icon: 'server' },
];

const TRANSITIONS = new Set(['connecting', 'stopping']);

function ConnectButton() {
  const status = useStore((s) => s.status);
  const busy = useStore((s) => s.busyAction);
  const blocked = useBlocked();
  if (!status) {
    return html`<button type="button" class="btn primary" aria-label="Connect" disabled>
      <${Icon} name="play" /><span>Connect</span></button>`;
  }
  const stopping = status.state === 'stopping' || busy === 'disconnect';
  if (TRANSITIONS.has(status.state) || busy === 'connect' || busy === 'disconnect' || busy === 'restart') {
    const text = stopping ? 'Stopping…' : 'Connecting…';
    return html`<button type="button" class="btn" disabled aria-busy="true" aria-label=${text}>
      <${Spinner} small /><span>${text}</span></button>`;
  }
  const disabled = blocked || !!busy;
  if (status.state === 'running') {
    return html`<button type="button" class="btn" title="Stop the running profile" aria-label="Disconnect"
      disabled=${disabled} onClick=${actions.disconnect}><${Icon} name="stop" /><span>Disconnect</span></button>`;
  }
  const none = !(status.last_profile_id >= 0);
  return html`<button type="button" class="btn primary" aria-label="Connect"
      title=${none ? 'Choose a profile in Profiles first' : 'Start the last profile'}
      disabled=${disabled || none} onClick=${actions.connectLast}>
    <${Icon} name="play" /><span>Connect</span></button>`;
}

function ConnectionState() {
  const status = useStore((s) => s.status);
  const rates = useStore((s) => s.rates);
  const state = status ? status.state : '';
  const label = status ? STATE_LABELS[state] || state : 'Loading…';
  const latest = rates.length ? rates[rates.length - 1] : null;
  const ks = status && status.kill_switch && status.kill_switch !== 'off' ? status.kill_switch : '';
  return html`<div class="conn-state" aria-live="polite">
    <span class=${`state-dot ${state || 'unknown'}`} aria-hidden="true"></span>
    <div class="conn-text">
      <div class="conn-line">
        <span class="conn-label">${label}</span>
        ${status && status.tun ? html`<span class="tag">Tun</span>` : null}
        ${ks ? html`<span class="tag" title=${`Kill switch: ${ks}`}>KS</span>` : null}
      </div>
      ${status && status.state === 'running' && status.profile
        ? html`<div class="conn-profile">${status.profile.name || '(no name)'}</div>`
        : null}
    </div>
    ${state === 'running' && latest
      ? html`<div class="conn-rates" title="Proxy traffic per second">
          <span><span aria-hidden="true">↓</span><span class="sr-only">Download </span>${formatRate(latest.proxyDown)}</span>
          <span><span aria-hidden="true">↑</span><span class="sr-only">Upload </span>${formatRate(latest.proxyUp)}</span>
        </div>`
      : null}
  </div>`;
}

export function Header() {
  return html`<header class="topbar">
    <a class="brand" href="#/status" aria-label="Ostrel status">
      <img src="icon.svg" alt="" width="28" height="28" /><span class="brand-name">Ostrel</span>
    </a>
    <${ConnectionState} />
    <div class="topbar-actions">
      <${ConnectButton} />
      <button type="button" class="btn ghost icon-only" aria-label="Sign out" title="Sign out" onClick=${logout}>
        <${Icon} name="logout" />
      </button>
    </div>
  </header>`;
}

export function Nav({ route }) {
  const list = useRef(null);
  // After the frame is painted: scrolling needs a layout, which the first
  // paint should not wait for.
  useEffect(() => {
    const frame = requestAnimationFrame(() => {
      const el = list.current && list.current.querySelector('[aria-current="page"]');
      if (el) el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    });
    return () => cancelAnimationFrame(frame);
  }, [route]);
  return html`<nav class="nav" aria-label="Views">
    <ul ref=${list}>
      ${NAV_ITEMS.map(
        (item) => html`<li>
          <a href=${`#/${item.route}`} aria-current=${item.route === route ? 'page' : undefined}>
            <${Icon} name=${item.icon} /><span>${item.label}</span>
          </a>
        </li>`,
      )}
    </ul>
  </nav>`;
}

function Banner({ kind, icon, children, actions: buttons }) {
  return html`<div class=${`banner ${kind}`} role="status">
    <${Icon} name=${icon} />
    <div class="banner-body">${children}</div>
    ${buttons ? html`<div class="banner-actions">${buttons}</div>` : null}
  </div>`;
}

function reachabilityBanner(ostrel) {
  const unavailable = UNAVAILABLE_CODES.has(ostrel.code);
  const text = OSTREL_DOWN_TEXT[ostrel.code] || UNAVAILABLE_TEXT[ostrel.code] || OSTREL_DOWN_TEXT.ostrel_unreachable;
  return html`<${Banner} kind=${unavailable ? 'warn' : 'bad'} icon=${unavailable ? 'refresh' : 'alert'}>
    <strong>${text}</strong>
    ${ostrel.message ? html`<p class="banner-detail">${ostrel.message}</p>` : null}
  <//>`;
}

function StatusBanners({ status, busy, blocked }) {
  const out = [];
  if (status.degraded) {
    const extra =
      status.degraded === 'kill_switch_failed' && KILL_SWITCH_ERRORS[status.kill_switch_error]
        ? ` ${KILL_SWITCH_ERRORS[status.kill_switch_error]}`
        : '';
    const text = DEGRADED[status.degraded] || `Ostrel is degraded (${status.degraded}).`;
    const button =
      status.degraded === 'tun_unavailable'
        ? html`<button type="button" class="btn small" disabled=${blocked || !!busy}
            onClick=${() => actions.setModes({ tun: false })}>Turn Tun off</button>`
        : null;
    out.push(html`<${Banner} kind="bad" icon="alert" actions=${button}>${text}${extra}<//>`);
  }
  if (status.restart_needed && status.state === 'running') {
    out.push(html`<${Banner} kind="warn" icon="restart"
      actions=${html`<button type="button" class="btn small" disabled=${blocked || !!busy}
        onClick=${actions.restartProfile}>Restart profile</button>`}>
      Some changes wait for the running profile to restart.
    <//>`);
  }
  return out;
}

export function Banners() {
  const lost = useStore((s) => s.gatewayLost);
  const ostrel = useStore((s) => s.ostrel);
  const unavailable = useStore((s) => s.unavailable);
  const status = useStore((s) => s.status);
  const busy = useStore((s) => s.busyAction);
  const adminDenied = useStore((s) => s.adminDenied);
  const dismissed = useStore((s) => s.adminNoticeDismissed);
  const blocked = useBlocked();
  const list = [];
  if (lost) {
    list.push(html`<${Banner} kind="bad" icon="alert">
      <strong>Lost the connection to the web UI server. Reconnecting…</strong><//>`);
  } else if (!ostrel.reachable) {
    list.push(reachabilityBanner(ostrel));
  } else if (unavailable) {
    list.push(html`<${Banner} kind="warn" icon="refresh">
      <strong>${UNAVAILABLE_TEXT[unavailable.code] || 'Ostrel is not ready.'}</strong>
      <p class="banner-detail">The page carries on once Ostrel answers again.</p>
    <//>`);
  } else if (status) {
    list.push(...StatusBanners({ status, busy, blocked }));
  }
  if (adminDenied && !dismissed) {
    list.push(html`<${Banner} kind="info" icon="shield"
      actions=${html`<button type="button" class="btn small ghost" onClick=${dismissAdminNotice}>Dismiss</button>`}>
      ${ADMIN_HELP}
    <//>`);
  }
  if (!list.length) return null;
  return html`<div class="banners">${list}</div>`;
}

export function RestartOverlay() {
  const wait = useStore((s) => s.restartWait);
  const ref = useRef(null);
  const now = useNow(1000, !!wait);
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (wait && !dialog.open) dialog.showModal();
    if (!wait && dialog.open) dialog.close();
  }, [wait]);
  const elapsed = wait ? Math.max(0, (now - wait.started) / 1000) : 0;
  return html`<dialog ref=${ref} class="overlay" aria-labelledby="restart-title"
      onCancel=${(e) => e.preventDefault()}>
    ${wait
      ? html`<div class="overlay-card">
          <${Spinner} />
          <h2 id="restart-title">${wait.title}</h2>
          <p>The page carries on when Ostrel answers again. ${formatDuration(elapsed)}</p>
          ${elapsed > 180
            ? html`<p>This takes longer than expected. A headless Ostrel that exits to restart needs its
                service manager or container to start it again.</p>
                <button type="button" class="btn" onClick=${dismissRestartWait}>Stop waiting</button>`
            : null}
        </div>`
      : null}
  </dialog>`;
}

export function Toasts() {
  const toasts = useStore((s) => s.toasts);
  return html`<div class="toasts" role="status" aria-live="polite" aria-relevant="additions text">
    ${toasts.map(
      (t) => html`<div class=${`toast ${t.kind}`} key=${t.id}>
        <${Icon} name=${t.kind === 'error' ? 'alert' : t.kind === 'success' ? 'check' : 'info'} />
        <div class="toast-body">
          <span class="sr-only">${t.kind === 'error' ? 'Error: ' : ''}</span>
          <strong>${t.message}</strong>
          ${t.detail ? html`<p>${t.detail}</p>` : null}
        </div>
        <button type="button" class="btn ghost icon-only small" aria-label="Dismiss" title="Dismiss"
          onClick=${() => dismissToast(t.id)}><${Icon} name="x" size=${16} /></button>
      </div>`,
    )}
  </div>`;
}

export function ConfirmHost() {
  const open = useStore((s) => s.confirm);
  if (!open) return null;
  const o = open.options || {};
  const footer = html`
    <button type="button" class="btn" data-autofocus=${o.danger ? true : undefined}
      onClick=${() => open.answer(false)}>${o.cancelLabel || 'Cancel'}</button>
    <button type="button" class=${`btn ${o.danger ? 'danger' : 'primary'}`}
      data-autofocus=${o.danger ? undefined : true}
      onClick=${() => open.answer(true)}>${o.confirmLabel || 'OK'}</button>`;
  return html`<${Dialog} key=${open} title=${o.title || 'Confirm'} onClose=${() => open.answer(false)} footer=${footer}>
    <p>${o.message}</p>
  <//>`;
}
