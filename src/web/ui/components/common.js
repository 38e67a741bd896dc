// Shared components: spinners, error and notice boxes, dialogs, menus, the
// copy button and the admin hint.
import { html, useState, useEffect, useLayoutEffect, useRef } from '../ui.js';
import { describeError } from '../errors.js';
import { toastError } from '../store.js';
import { Icon } from './icons.js';

export function Spinner({ small, label }) {
  return html`<span class=${`spinner-wrap${small ? ' small' : ''}`} role=${label ? 'status' : undefined}>
    <span class="spinner" aria-hidden="true"></span>
    ${label ? html`<span class="spinner-label">${label}</span>` : null}
  </span>`;
}

export function Loading({ text }) {
  return html`<div class="loading"><${Spinner} label=${text || 'Loading…'} /></div>`;
}

export function ErrorBox({ error, onRetry, compact }) {
  if (!error) return null;
  const { title, detail } = describeError(error);
  const lines = detail ? detail.split('\n').filter((l) => l.trim()) : [];
  return html`<div class=${`error-box${compact ? ' compact' : ''}`} role="alert">
    <${Icon} name="alert" />
    <div class="error-body">
      <strong>${title}</strong>
      ${lines.length > 1
        ? html`<ul>${lines.map((l) => html`<li>${l}</li>`)}</ul>`
        : lines.length === 1
          ? html`<p>${lines[0]}</p>`
          : null}
    </div>
    ${onRetry ? html`<button type="button" class="btn small" onClick=${onRetry}>Retry</button>` : null}
  </div>`;
}

const NOTICE_ICONS = { info: 'info', warn: 'alert', bad: 'alert' };

export function Notice({ kind = 'info', icon, children, actions }) {
  return html`<div class=${`notice ${kind}`}>
    <${Icon} name=${icon || NOTICE_ICONS[kind] || 'info'} />
    <div class="notice-body">${children}</div>
    ${actions ? html`<div class="notice-actions">${actions}</div>` : null}
  </div>`;
}

const FOCUSABLE_FIELD = 'input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled])';

// A modal dialog on the native <dialog>: focus moves in when it opens and
// back to the opener when it closes; Esc, the close button and a click on
// the backdrop close it unless it is busy.
export function Dialog({ title, onClose, footer, wide, busy, children }) {
  const ref = useRef(null);
  const opener = useRef(null);
  const state = useRef({ busy, onClose, closing: false });
  state.current.busy = busy;
  state.current.onClose = onClose;

  useLayoutEffect(() => {
    const dialog = ref.current;
    opener.current = document.activeElement;
    dialog.showModal();
    const first = dialog.querySelector('[data-autofocus]') || dialog.querySelector(FOCUSABLE_FIELD);
    if (first) first.focus();
    return () => {
      state.current.closing = true;
      if (dialog.open) dialog.close();
      const back = opener.current;
      if (back && back.isConnected && typeof back.focus === 'function') back.focus();
    };
  }, []);

  const requestClose = () => {
    if (!state.current.busy && state.current.onClose) state.current.onClose();
  };
  const onCancel = (e) => {
    e.preventDefault();
    requestClose();
  };
  // The browser may close the dialog itself (a second Esc); keep it open
  // while busy, else treat it as a close request.
  const onNativeClose = () => {
    if (state.current.closing) return;
    if (state.current.busy) ref.current.showModal();
    else requestClose();
  };
  const down = useRef(false);
  const onMouseDown = (e) => (down.current = e.target === ref.current);
  const onMouseUp = (e) => {
    if (down.current && e.target === ref.current) requestClose();
    down.current = false;
  };

  const titleId = useRef(`dialog-${Math.random().toString(36).slice(2)}`).current;
  return html`<dialog ref=${ref} class=${`dialog${wide ? ' wide' : ''}`} aria-labelledby=${titleId}
      onCancel=${onCancel} onClose=${onNativeClose} onMouseDown=${onMouseDown} onMouseUp=${onMouseUp}>
    <div class="dialog-inner">
      <header class="dialog-head">
        <h2 id=${titleId}>${title}</h2>
        <button type="button" class="btn icon-only ghost" aria-label="Close" title="Close"
          disabled=${busy} onClick=${requestClose}><${Icon} name="x" /></button>
      </header>
      <div class="dialog-body">${children}</div>
      ${footer ? html`<footer class="dialog-foot">${footer}</footer>` : null}
    </div>
  </dialog>`;
}

// A button that opens a list of actions, with the keyboard behaviour of a
// menu button.
export function Menu({ label, icon, items, disabled, ariaLabel, buttonClass, align = 'end' }) {
  const [open, setOpen] = useState(false);
  const root = useRef(null);
  const button = useRef(null);
  const entries = (items || []).filter(Boolean);

  useEffect(() => {
    if (!open) return undefined;
    const enabled = root.current.querySelectorAll('[role=menuitem]:not([disabled])');
    if (enabled.length) enabled[0].focus();
    const outside = (e) => {
      if (root.current && !root.current.contains(e.target)) setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open]);

  const close = (refocus) => {
    setOpen(false);
    if (refocus && button.current) button.current.focus();
  };
  const onKeyDown = (e) => {
    const list = [...root.current.querySelectorAll('[role=menuitem]:not([disabled])')];
    const at = list.indexOf(document.activeElement);
    const move = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: list.length - 1 }[e.key];
    if (e.key === 'Escape') {
      e.preventDefault();
      close(true);
    } else if (move !== undefined && list.length) {
      e.preventDefault();
      list[(move + list.length) % list.length].focus();
    } else if (e.key === 'Tab') {
      close(false);
    }
  };
  const choose = (item) => {
    close(true);
    item.onSelect();
  };

  return html`<div class=${`menu align-${align}`} ref=${root} onKeyDown=${open ? onKeyDown : undefined}>
    <button type="button" ref=${button} class=${buttonClass || 'btn'} disabled=${disabled}
      aria-haspopup="menu" aria-expanded=${open} aria-label=${ariaLabel}
      title=${ariaLabel} onClick=${() => setOpen(!open)}>
      ${icon ? html`<${Icon} name=${icon} />` : null}${label ? html`<span>${label}</span>` : null}
    </button>
    ${open
      ? html`<div class="menu-list" role="menu" aria-label=${ariaLabel || label}>
          ${entries.map((item) =>
            item.separator
              ? html`<div class="menu-sep" role="separator"></div>`
              : html`<button type="button" role="menuitem" class=${`menu-item${item.danger ? ' danger' : ''}`}
                  disabled=${item.disabled} title=${item.hint} onClick=${() => choose(item)}>
                  ${item.icon ? html`<${Icon} name=${item.icon} />` : html`<span class="icon-gap"></span>`}
                  <span>${item.label}</span>
                </button>`,
          )}
        </div>`
      : null}
  </div>`;
}

export function CopyButton({ text, label = 'Copy' }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return undefined;
    const t = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(t);
  }, [copied]);
  const copy = async () => {
    try {
      if (!navigator.clipboard) throw new Error('no clipboard');
      await navigator.clipboard.writeText(text);
      setCopied(true);
    } catch {
      toastError(new Error('Copying is not available here. Select the text and copy it.'));
    }
  };
  return html`<button type="button" class="btn small" onClick=${copy}>
    <${Icon} name=${copied ? 'check' : 'copy'} size=${16} />
    <span aria-live="polite">${copied ? 'Copied.' : label}</span>
  </button>`;
}

export function AdminHint({ show }) {
  if (!show) return null;
  return html`<p class="admin-hint"><${Icon} name="shield" size=${16} />
    Needs admin rights on Ostrel (see the notice at the top).</p>`;
}
