// The routing profiles (make one active, create, edit, delete) and WARP.
// Choosing a routing profile replaces the list by its editor.
import { html, useState, useEffect, useRef } from '../ui.js';
import { api } from '../client.js';
import { useStore, useBlocked, useResource, toast, toastError, confirmDialog } from '../store.js';
import { actions, loadStatus } from '../session.js';
import { Loading, ErrorBox, Notice, Dialog, Spinner } from '../components/common.js';
import { Icon } from '../components/icons.js';
import { kindLabel, fromGroup, WARP_MODES, warpModeLabel } from './route-model.js';
import { RouteEditor } from './route-editor.js';

const ADMIN_HINT = 'Needs admin rights on Ostrel';
// Where the terms are when Ostrel names no https address for them.
const WARP_TERMS_URL = 'https://www.cloudflare.com/application/terms/';
const RESTART_NOTE = ' It applies when the running profile restarts.';

function sourceName(route, groups) {
  const g = groups && groups.find((x) => x.id === route.source_group_id);
  return g ? g.name : '';
}

function RouteRow({ route, groups, running, single, acting, deleting, onEdit, onActivate, onDelete }) {
  const blocked = useBlocked();
  const denied = useStore((s) => s.adminDenied);
  const deleteHint = denied ? ADMIN_HINT : single ? 'Ostrel keeps at least one routing profile' : `Delete ${route.name}`;
  return html`<li class="route-item">
    <div class="route-main">
      <div class="route-title">
        <button type="button" class="link-button" onClick=${() => onEdit(route)}>${route.name}</button>
        ${route.active ? html`<span class="pill good">Active</span>` : null}
        ${route.in_use && running ? html`<span class="pill warn">In use</span>` : null}
        ${route.kind ? html`<span class="badge">${kindLabel(route.kind)}</span>` : null}
      </div>
      ${fromGroup(route)
        ? html`<p class="hint">From ${sourceName(route, groups) || 'a subscription group'}: its updates replace the rules</p>`
        : null}
    </div>
    <div class="route-actions">
      ${route.active
        ? null
        : html`<button type="button" class="btn small" disabled=${blocked || acting}
            title=${running ? 'Restarts the running profile unless its group has its own routing profile' : undefined}
            onClick=${() => onActivate(route)}>Make active</button>`}
      <button type="button" class="btn ghost icon-only small" aria-label=${`Edit ${route.name}`} title="Edit"
        onClick=${() => onEdit(route)}><${Icon} name="edit" size=${16} /></button>
      <button type="button" class="btn ghost icon-only small danger-outline" aria-label=${`Delete ${route.name}`}
        title=${deleteHint} disabled=${blocked || denied || single || deleting} onClick=${() => onDelete(route)}>
        <${Icon} name="trash" size=${16} /></button>
    </div>
  </li>`;
}

function RoutesCard({ res, groups, onEdit, onNew }) {
  const blocked = useBlocked();
  const denied = useStore((s) => s.adminDenied);
  const switching = useStore((s) => s.busyAction === 'route');
  const busyAction = useStore((s) => s.busyAction);
  const running = useStore((s) => !!s.status && s.status.state === 'running');
  const [busy, setBusy] = useState(false);
  const routes = res.data ? res.data.routes || [] : null;

  const remove = async (route) => {
    const notes = [];
    if (route.active) notes.push('Another routing profile becomes the active one.');
    notes.push('Groups that use it follow the active routing profile again.');
    if (fromGroup(route)) notes.push(`${sourceName(route, groups) || 'Its subscription group'} stops importing a routing profile.`);
    const yes = await confirmDialog({
      title: 'Delete routing profile',
      message: `Delete ${route.name}? This cannot be undone. ${notes.join(' ')}`,
      confirmLabel: 'Delete',
      danger: true,
    });
    if (!yes) return;
    setBusy(true);
    try {
      const answer = await api.del(`api/v1/routes/${route.id}`);
      const note = answer.restart_needed ? ' The running profile changes routing when it restarts.' : '';
      toast(`Deleted ${route.name}.${note}`, { kind: 'success' });
      res.reload();
      loadStatus();
    } catch (e) {
      toastError(e, 'Delete failed');
    } finally {
      setBusy(false);
    }
  };

  let body;
  if (!routes) {
    body = res.error ? html`<${ErrorBox} error=${res.error} onRetry=${res.reload} compact />` : html`<${Loading} />`;
  } else if (!routes.length) {
    body = html`<p class="empty">No routing profiles.</p>`;
  } else {
    body = html`${res.error ? html`<${ErrorBox} error=${res.error} onRetry=${res.reload} compact />` : null}
      <ul class="route-list">
        ${routes.map(
          (r) => html`<${RouteRow} key=${r.id} route=${r} groups=${groups} running=${running}
            single=${routes.length <= 1} acting=${busy || !!busyAction} deleting=${busy}
            onEdit=${onEdit} onActivate=${(x) => actions.setRoute(x.id)} onDelete=${remove} />`,
        )}
      </ul>`;
  }
  return html`<section class="card routes-card" aria-labelledby="card-routes">
    <header class="card-head">
      <h2 id="card-routes"><${Icon} name="split" /><span>Routing profiles</span></h2>
      <button type="button" class="btn small primary" disabled=${blocked || denied}
        title=${denied ? ADMIN_HINT : undefined} onClick=${onNew}><${Icon} name="plus" size=${16} /><span>New</span></button>
    </header>
    <div class="card-body">
      ${switching ? html`<${Spinner} small label="Switching the routing profile…" />` : null}
      ${body}
    </div>
  </section>`;
}

const KIND_CHOICES = [
  ['rules', 'Rules', "Rules made in the rule editor, starting with the ones Ostrel's window gives a new routing profile."],
  ['raw', 'Raw JSON', 'A whole sing-box route object, written as JSON.'],
];

function NewRouteDialog({ onClose, onCreated }) {
  const [name, setName] = useState('');
  const [kind, setKind] = useState('rules');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const ready = name.trim() !== '';

  const submit = async (e) => {
    e.preventDefault();
    if (!ready || busy) return;
    setBusy(true);
    setError(null);
    try {
      const answer = await api.post('api/v1/routes', { kind, name: name.trim() });
      const route = answer.route || {};
      const warnings = answer.warnings || [];
      const message = `Added ${route.name || name.trim()}.`;
      if (warnings.length) toast(message, { detail: warnings.join('\n') });
      else toast(message, { kind: 'success' });
      onCreated(route.id);
    } catch (err) {
      setError(err);
      setBusy(false);
    }
  };

  const footer = html`<button type="button" class="btn" disabled=${busy} onClick=${onClose}>Cancel</button>
    <button type="submit" form="new-route-form" class="btn primary" disabled=${!ready || busy}>Create</button>`;
  return html`<${Dialog} title="New routing profile" busy=${busy} onClose=${onClose} footer=${footer}>
    <form id="new-route-form" class="form" onSubmit=${submit}>
      <div class="field">
        <label for="new-route-name">Name</label>
        <input id="new-route-name" required value=${name} onInput=${(e) => setName(e.currentTarget.value)} />
      </div>
      <fieldset class="choice-list">
        <legend>Kind</legend>
        ${KIND_CHOICES.map(
          ([id, label, help]) => html`<label class="choice">
            <input type="radio" name="new-route-kind" value=${id} checked=${kind === id}
              aria-describedby=${`new-route-${id}-help`} onChange=${() => setKind(id)} />
            <span><strong>${label}</strong><span class="hint" id=${`new-route-${id}-help`}>${help}</span></span>
          </label>`,
        )}
      </fieldset>
      ${error ? html`<${ErrorBox} error=${error} compact />` : null}
    </form>
  <//>`;
}

function WarpFacts({ warp }) {
  const addresses = warp.addresses || [];
  return html`<dl class="facts">
    <dt>Identity</dt><dd>${warp.configured ? 'Registered' : 'None'}</dd>
    <dt>Endpoint</dt><dd class="mono break">${warp.endpoint || '—'}</dd>
    <dt>Addresses</dt>
    <dd class="mono break">${addresses.length ? addresses.map((a) => html`<div>${a}</div>`) : '—'}</dd>
  </dl>`;
}

function termsMessage(warp) {
  const url = typeof warp.terms_url === 'string' && warp.terms_url.startsWith('https://') ? warp.terms_url : WARP_TERMS_URL;
  const link = html`<a href=${url} target="_blank" rel="noopener noreferrer">Cloudflare's WARP terms</a>`;
  return html`${'Registering a WARP device needs acceptance of '}${link}${'. Accept them and register?'}`;
}

function WarpCard() {
  // A load that started before a change reads what Ostrel had then: the
  // change's own answer is newer and stays.
  const changed = useRef({ seq: 0, answer: null });
  const res = useResource(
    () => {
      const seq = changed.current.seq;
      return api.get('api/v1/warp').then((data) => (changed.current.seq === seq ? data : changed.current.answer));
    },
    { topics: ['settings'] },
  );
  const apply = (answer) => {
    changed.current = { seq: changed.current.seq + 1, answer };
    res.setData(answer);
  };
  const blocked = useBlocked();
  const denied = useStore((s) => s.adminDenied);
  // The change being sent: the controls show it until Ostrel answers.
  const [changing, setChanging] = useState(null);
  const [sending, setSending] = useState(false);
  const warp = res.data;

  const change = async (body, message) => {
    setChanging(body);
    try {
      const answer = await api.put('api/v1/warp', body);
      apply(answer);
      toast(`${message}${answer.restart_needed ? RESTART_NOTE : ''}`, { kind: 'success' });
      loadStatus();
    } catch (e) {
      toastError(e, 'WARP not changed');
    } finally {
      setChanging(null);
    }
  };

  const register = async () => {
    const label = warpModeLabel(warp.mode);
    const body = { mode: warp.mode };
    if (!warp.terms_accepted) {
      const yes = await confirmDialog({ title: "Cloudflare's WARP terms", message: termsMessage(warp), confirmLabel: 'Accept and register' });
      if (!yes) return;
      body.accept_terms = true;
    } else if (warp.configured) {
      const yes = await confirmDialog({
        title: 'Register new identity',
        message: `Ostrel registers a new device with Cloudflare and replaces the ${label} identity it has.`,
        confirmLabel: 'Register',
      });
      if (!yes) return;
    }
    setSending(true);
    try {
      const answer = await api.post('api/v1/warp/register', body);
      apply(answer);
      if (answer.registering) toast('Cloudflare is still answering. This page updates once the registration ends.');
      else toast(`Registered a new ${label} identity.${answer.restart_needed ? RESTART_NOTE : ''}`, { kind: 'success' });
      if (answer.restart_needed) loadStatus();
    } catch (e) {
      toastError(e, 'Registration failed');
      res.reload();
    } finally {
      setSending(false);
    }
  };

  let body;
  if (!warp) {
    body = res.error ? html`<${ErrorBox} error=${res.error} onRetry=${res.reload} compact />` : html`<${Loading} />`;
  } else {
    const registering = sending || !!warp.registering;
    const disabled = blocked || denied || !!changing || registering;
    const shown = { ...warp, ...changing };
    const modes = Object.hasOwn(WARP_MODES, shown.mode) ? Object.keys(WARP_MODES) : [shown.mode, ...Object.keys(WARP_MODES)];
    body = html`
      ${res.error ? html`<${ErrorBox} error=${res.error} onRetry=${res.reload} compact />` : null}
      <div class="switch-row">
        <div class="switch-text">
          <label for="warp-switch">Enable WARP</label>
          <p class="hint" id="warp-switch-hint">Proxied traffic leaves through Cloudflare WARP, for services that refuse VPN addresses. Rules to warp-bypass skip it.</p>
        </div>
        <input id="warp-switch" type="checkbox" role="switch" class="switch" checked=${!!shown.enabled}
          disabled=${disabled || (!warp.enabled && !warp.configured)} aria-describedby="warp-switch-hint"
          onChange=${(e) => {
            const on = e.currentTarget.checked;
            change({ enabled: on }, on ? 'WARP is on.' : 'WARP is off.');
          }} />
      </div>
      ${warp.configured
        ? null
        : html`<p class="hint warn-text">Register an identity for ${warpModeLabel(warp.mode)} before turning WARP on.</p>`}
      <div class="field">
        <label for="warp-mode">Mode</label>
        <select id="warp-mode" value=${shown.mode} disabled=${disabled}
          onChange=${(e) => {
            const mode = e.currentTarget.value;
            change({ mode }, `WARP uses ${warpModeLabel(mode)}.`);
          }}>
          ${modes.map((m) => html`<option value=${m}>${warpModeLabel(m)}</option>`)}
        </select>
      </div>
      <${WarpFacts} warp=${warp} />
      <div class="actions">
        <button type="button" class="btn" disabled=${disabled} onClick=${register}>
          ${registering ? html`<${Spinner} small />` : html`<${Icon} name="key" />`}
          <span>${registering ? 'Registering…' : 'Register new identity'}</span>
        </button>
      </div>
      ${registering ? html`<p class="hint" role="status">Cloudflare can take up to a minute and a half to answer.</p>` : null}`;
  }
  return html`<section class="card warp-card" aria-labelledby="card-warp">
    <header class="card-head">
      <h2 id="card-warp"><${Icon} name="globe" /><span>WARP</span></h2>
      ${changing ? html`<${Spinner} small label="Applying" />` : null}
    </header>
    <div class="card-body">${body}</div>
  </section>`;
}

export function RoutingView() {
  const routes = useResource(() => api.get('api/v1/routes'), { topics: ['status'], throttle: 1000 });
  const list = (routes.data && routes.data.routes) || [];
  const needGroups = list.some(fromGroup);
  const groupsRes = useResource(() => (needGroups ? api.get('api/v1/groups') : Promise.resolve(null)), {
    topics: ['groups'],
    throttle: 3000,
    deps: [needGroups],
  });
  const groups = groupsRes.data ? groupsRes.data.groups || [] : null;
  const denied = useStore((s) => s.adminDenied);
  const [editing, setEditing] = useState(null);
  const [creating, setCreating] = useState(false);
  const title = useRef(null);
  const wasEditing = useRef(false);

  // Back from the editor: the list again, with the focus on the view's title.
  useEffect(() => {
    if (editing === null && wasEditing.current && title.current) title.current.focus();
    wasEditing.current = editing !== null;
  }, [editing]);

  if (editing !== null) {
    const leave = () => {
      setEditing(null);
      routes.reload();
    };
    return html`<${RouteEditor} key=${editing} id=${editing} onLeave=${leave} />`;
  }
  return html`<section class="view routing-view">
    <header class="view-head"><h1 tabindex="-1" ref=${title}>Routing</h1></header>
    ${denied
      ? html`<${Notice} kind="info" icon="shield"><p>Creating, editing and deleting routing profiles, and changing WARP, need admin rights on Ostrel.</p><//>`
      : null}
    <div class="routing-cards">
      <${RoutesCard} res=${routes} groups=${groups} onEdit=${(r) => setEditing(r.id)} onNew=${() => setCreating(true)} />
      <${WarpCard} />
    </div>
    ${creating
      ? html`<${NewRouteDialog} onClose=${() => setCreating(false)}
          onCreated=${(id) => {
            setCreating(false);
            routes.reload();
            if (typeof id === 'number') setEditing(id);
          }} />`
      : null}
  </section>`;
}
