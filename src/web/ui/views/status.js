// The dashboard: connection, modes and routing, live traffic, Ostrel's
// facts and the recent tests.
import { html, useState } from '../ui.js';
import { api } from '../client.js';
import { STATE_LABELS, KILL_SWITCH_ERRORS } from '../errors.js';
import { formatDate, formatDuration, plural, timeAgo } from '../format.js';
import { useStore, useBlocked, useResource, useNow, toast, toastError } from '../store.js';
import { actions, loadStatus } from '../session.js';
import { Spinner, Loading, ErrorBox } from '../components/common.js';
import { Icon } from '../components/icons.js';
import { RateChart, ChartLegend } from '../components/chart.js';
import { ProfileSummary } from '../components/profile-bits.js';

const JOB_KINDS = { latency: 'Latency test', ip: 'IP test', speed: 'Speed test' };
const JOB_STATES = { running: 'Running', done: 'Done', cancelled: 'Cancelled' };
const KILL_SWITCH_STATES = { off: 'Off', arming: 'Arming…', armed: 'Armed', failed: 'Failed' };

export const RATE_SERIES = [
  { key: 'proxyDown', label: 'Proxy download', fill: true },
  { key: 'proxyUp', label: 'Proxy upload' },
  { key: 'directDown', label: 'Direct download' },
];

// `id` names the heading when two cards of a view share an icon.
export function Card({ title, icon, id = icon, extra, children, className }) {
  return html`<section class=${`card${className ? ` ${className}` : ''}`} aria-labelledby=${`card-${id}`}>
    <header class="card-head">
      <h2 id=${`card-${id}`}><${Icon} name=${icon} /><span>${title}</span></h2>
      ${extra}
    </header>
    ${children}
  </section>`;
}

function StatePill({ state }) {
  return html`<span class=${`pill state-${state}`}>
    <span class=${`state-dot ${state}`} aria-hidden="true"></span>${STATE_LABELS[state] || state}
  </span>`;
}

function LastProfile({ id }) {
  const { data } = useResource(() => api.get(`api/v1/profiles/${id}`, undefined, { quiet: true }), {
    deps: [id],
    topics: ['profiles'],
    throttle: 3000,
  });
  return data ? html`<${ProfileSummary} profile=${data} />` : null;
}

function ConnectionCard({ status }) {
  const busy = useStore((s) => s.busyAction);
  const blocked = useBlocked();
  const disabled = blocked || !!busy;
  const state = status.state;
  const idle = state === 'idle';
  const lastId = status.last_profile_id;
  const transition = state === 'connecting' || state === 'stopping' || ['connect', 'disconnect', 'restart'].includes(busy);
  let profile = null;
  if (state !== 'idle' && status.profile) profile = html`<${ProfileSummary} profile=${status.profile} />`;
  else if (idle && lastId >= 0) profile = html`<${LastProfile} id=${lastId} />`;
  let buttons;
  if (transition) {
    buttons = html`<${Spinner} small label="Working…" />`;
  } else if (state === 'running') {
    buttons = html`
      <button type="button" class="btn" disabled=${disabled} onClick=${actions.disconnect}>
        <${Icon} name="stop" /><span>Disconnect</span></button>
      <button type="button" class="btn" disabled=${disabled} onClick=${actions.restartProfile}>
        <${Icon} name="restart" /><span>Restart</span></button>`;
  } else {
    buttons = html`<button type="button" class="btn primary" disabled=${disabled || !(lastId >= 0)}
        onClick=${actions.connectLast}><${Icon} name="play" /><span>Connect</span></button>`;
  }
  return html`<${Card} title="Connection" icon="power" extra=${html`<${StatePill} state=${state} />`}>
    <div class="card-body">
      ${profile}
      ${lastId >= 0 || status.profile
        ? idle
          ? html`<p class="muted">Connect starts this profile again.</p>`
          : null
        : html`<p class="muted">No profile has run yet. Pick one in <a href="#/profiles">Profiles</a>.</p>`}
      <div class="actions">${buttons}</div>
    </div>
  <//>`;
}

function Switch({ id, label, checked, disabled, onChange, description }) {
  return html`<div class="switch-row">
    <div class="switch-text">
      <label for=${id}>${label}</label>
      ${description ? html`<p class="hint" id=${`${id}-hint`}>${description}</p>` : null}
    </div>
    <input id=${id} type="checkbox" role="switch" class="switch" checked=${checked} disabled=${disabled}
      aria-describedby=${description ? `${id}-hint` : undefined}
      onChange=${(e) => onChange(e.currentTarget.checked)} />
  </div>`;
}

function RouteSelect({ status, disabled }) {
  const routes = useResource(() => api.get('api/v1/routes'), { topics: ['status'], throttle: 1500 });
  const list = (routes.data && routes.data.routes) || [];
  const active = status.route ? String(status.route.id) : '';
  return html`<div class="field">
    <label for="route-select">Routing profile</label>
    ${routes.error && !routes.data
      ? html`<${ErrorBox} error=${routes.error} onRetry=${routes.reload} compact />`
      : html`<select id="route-select" value=${active} disabled=${disabled || !list.length}
          onChange=${(e) => actions.setRoute(Number(e.currentTarget.value))}>
          ${!status.route ? html`<option value="">(none)</option>` : null}
          ${list.map((r) => html`<option value=${String(r.id)}>${r.name}</option>`)}
        </select>`}
  </div>`;
}

function ModesCard({ status }) {
  const busy = useStore((s) => s.busyAction);
  const blocked = useBlocked();
  const disabled = blocked || !!busy;
  const caps = status.capabilities || {};
  const applying = busy === 'modes' || busy === 'route';
  let tunHint = '';
  if (!status.tun && caps.tun === false) tunHint = 'Ostrel lacks the privileges Tun needs, so turning it on fails.';
  else if (!status.tun && (caps.tun === undefined || caps.tun === null)) tunHint = 'Ostrel does not know yet whether it can run Tun.';
  return html`<${Card} title="Modes and routing" icon="sliders"
      extra=${applying ? html`<${Spinner} small label="Applying" />` : null}>
    <div class="card-body">
      <${Switch} id="tun-switch" label="Tun mode" checked=${!!status.tun} disabled=${disabled}
        description="Sends all traffic of Ostrel's device through Ostrel. Changing it restarts a running profile."
        onChange=${(on) => actions.setModes({ tun: on })} />
      ${status.tun_conflict ? html`<p class="hint bad-text">${String(status.tun_conflict)}</p>` : null}
      ${tunHint ? html`<p class="hint">${tunHint}</p>` : null}
      ${caps.headless
        ? null
        : html`<${Switch} id="proxy-switch" label="System proxy" checked=${!!status.system_proxy}
            disabled=${disabled} description="Sets Ostrel's mixed inbound as the system proxy of Ostrel's device."
            onChange=${(on) => actions.setModes({ system_proxy: on })} />`}
      <${RouteSelect} status=${status} disabled=${disabled} />
    </div>
  <//>`;
}

function TrafficCard({ status }) {
  const rates = useStore((s) => s.rates);
  const latest = rates.length ? rates[rates.length - 1] : null;
  return html`<${Card} title="Live traffic" icon="chart" extra=${html`<a href="#/traffic" class="card-link">Details</a>`}>
    <div class="card-body">
      ${status.state === 'running'
        ? html`<${RateChart} samples=${rates} series=${RATE_SERIES} height=${90} label="Live traffic per second" />
            <${ChartLegend} series=${RATE_SERIES} sample=${latest} />`
        : html`<p class="muted">No profile is running.</p>`}
    </div>
  <//>`;
}

function OstrelCard({ status }) {
  const caps = status.capabilities || {};
  const ks = status.kill_switch || 'off';
  const inbound = status.inbound;
  return html`<${Card} title="Ostrel" icon="server" extra=${html`<span class="muted mono">${status.version}</span>`}>
    <div class="card-body">
      <dl class="facts">
        <dt>Core</dt>
        <dd><span class=${`pill ${status.core ? 'good' : 'neutral'}`}>${status.core ? 'Up' : 'Down'}</span></dd>
        <dt>Kill switch</dt>
        <dd>
          ${KILL_SWITCH_STATES[ks] || ks}
          ${ks === 'failed' && KILL_SWITCH_ERRORS[status.kill_switch_error]
            ? html`<span class="hint bad-text"> ${KILL_SWITCH_ERRORS[status.kill_switch_error]}</span>`
            : null}
          ${caps.kill_switch === false && ks === 'off' ? html`<span class="hint"> Not available on this device.</span>` : null}
        </dd>
        <dt>Mixed inbound</dt>
        <dd class="mono">${inbound && inbound.enabled ? `${inbound.address}:${inbound.port}` : 'Off'}</dd>
        <dt>Mode</dt>
        <dd>${caps.headless ? 'Headless' : 'With a window'}</dd>
      </dl>
      <p class="links"><a href="#/settings">Settings</a><a href="#/system">System</a></p>
    </div>
  <//>`;
}

// Resolves with the job as Ostrel answered, or null.
async function cancelJob(job) {
  try {
    const answer = await api.del(`api/v1/tests/${job.id}`);
    toast(answer && answer.state === 'cancelled' ? 'The test was cancelled.' : 'The test is stopping.', { kind: 'success' });
    return answer && answer.id === job.id ? answer : null;
  } catch (error) {
    toastError(error, 'Cancel failed');
    return null;
  }
}

function JobRow({ job, now, onChanged }) {
  const [cancelling, setCancelling] = useState(false);
  const running = job.state === 'running';
  const end = running || !job.finished_at ? now / 1000 : job.finished_at;
  const count = Array.isArray(job.profile_ids) ? job.profile_ids.length : 0;
  const cancel = async () => {
    setCancelling(true);
    const answer = await cancelJob(job);
    setCancelling(false);
    // The card shows the answer at once rather than waiting for the change
    // to come back through the event stream.
    if (answer) onChanged(answer);
  };
  return html`<li class="job">
    <div class="job-main">
      <strong>${JOB_KINDS[job.kind] || job.kind}</strong>
      <span class="muted">${plural(count, 'profile')}</span>
    </div>
    <div class="job-meta">
      <span class=${`pill ${running ? 'warn' : job.state === 'done' ? 'good' : 'neutral'}`}>${JOB_STATES[job.state] || job.state}</span>
      <span class="muted" title=${formatDate(job.started_at)}>${timeAgo(job.started_at, now / 1000)}</span>
      <span class="mono">${formatDuration(Math.max(0, end - job.started_at))}</span>
      ${running
        ? html`<button type="button" class="btn small" disabled=${cancelling} onClick=${cancel}>Cancel</button>`
        : null}
    </div>
  </li>`;
}

export function TestsCard() {
  const tests = useResource(() => api.get('api/v1/tests'), { topics: ['tests'] });
  const jobs = ((tests.data && tests.data.jobs) || []).slice().sort((a, b) => b.started_at - a.started_at || b.id - a.id).slice(0, 10);
  const anyRunning = jobs.some((j) => j.state === 'running');
  const now = useNow(1000, anyRunning);
  const changed = (job) =>
    tests.setData((d) => d && { ...d, jobs: (d.jobs || []).map((j) => (j.id === job.id ? job : j)) });
  const refresh = html`<button type="button" class="btn ghost icon-only small" aria-label="Refresh the tests"
    title="Refresh" onClick=${tests.reload}><${Icon} name="refresh" size=${16} /></button>`;
  let body;
  if (tests.error && !tests.data) body = html`<${ErrorBox} error=${tests.error} onRetry=${tests.reload} compact />`;
  else if (!tests.data) body = html`<${Loading} />`;
  else if (!jobs.length) body = html`<p class="muted">No tests yet. Start them from <a href="#/profiles">Profiles</a>.</p>`;
  else body = html`<ul class="jobs">${jobs.map((j) => html`<${JobRow} key=${j.id} job=${j} now=${now} onChanged=${changed} />`)}</ul>`;
  return html`<${Card} title="Tests" icon="zap" extra=${refresh}>
    <div class="card-body">
      ${tests.error && tests.data ? html`<${ErrorBox} error=${tests.error} onRetry=${tests.reload} compact />` : null}
      ${body}
    </div>
  <//>`;
}

export function StatusView() {
  const status = useStore((s) => s.status);
  const statusError = useStore((s) => s.statusError);
  if (!status) {
    return html`<section class="view">
      <header class="view-head"><h1>Status</h1></header>
      ${statusError ? html`<${ErrorBox} error=${statusError} onRetry=${loadStatus} />` : html`<${Loading} />`}
    </section>`;
  }
  return html`<section class="view">
    <header class="view-head"><h1>Status</h1></header>
    <div class="cards">
      <${ConnectionCard} status=${status} />
      <${ModesCard} status=${status} />
      <${TrafficCard} status=${status} />
      <${OstrelCard} status=${status} />
      <${TestsCard} />
    </div>
  </section>`;
}
