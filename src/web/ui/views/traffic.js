// The live rates that the shell samples, drawn larger, and Ostrel's
// traffic totals by profile or by application over a chosen period.
import { html, useState, useMemo } from '../ui.js';
import { api } from '../client.js';
import { formatBytes, formatDate, formatRate } from '../format.js';
import { useStore, useResource } from '../store.js';
import { Loading, ErrorBox, Notice } from '../components/common.js';
import { Icon } from '../components/icons.js';
import { RateChart, ChartLegend } from '../components/chart.js';
import { Card, RATE_SERIES } from './status.js';

const DAY = 86400;
const PAGE = 100;
export const TRAFFIC_SERIES = [...RATE_SERIES, { key: 'directUp', label: 'Direct upload' }];
const PERIODS = [
  { seconds: DAY, label: '24 hours' },
  { seconds: 7 * DAY, label: '7 days' },
  { seconds: 30 * DAY, label: '30 days' },
];
const GROUPINGS = [
  { by: 'profile', label: 'By profile', column: 'Profile' },
  { by: 'app', label: 'By app', column: 'App' },
];

function LiveCard() {
  const rates = useStore((s) => s.rates);
  const running = useStore((s) => !!s.status && s.status.state === 'running');
  const latest = rates.length ? rates[rates.length - 1] : null;
  const peak = rates.reduce((top, s) => Math.max(top, s.proxyDown || 0), 0);
  return html`<${Card} title="Live" icon="activity" className="wide-card"
      extra=${html`<span class="muted">Peak download <span class="mono">${formatRate(peak)}</span></span>`}>
    <div class="card-body">
      ${running ? null : html`<p class="muted">No profile is running, so there is no traffic through Ostrel.</p>`}
      <${RateChart} samples=${rates} series=${TRAFFIC_SERIES} height=${160} label="Traffic rate over the last two minutes" />
      <${ChartLegend} series=${TRAFFIC_SERIES} sample=${latest} />
      <p class="hint">Updated every 2 seconds while this page is visible.</p>
    </div>
  <//>`;
}

// Exclusive buttons: one of `options` is pressed.
function Choices({ label, options, value, keyOf, onChoose }) {
  return html`<div class="choices" role="group" aria-label=${label}>
    ${options.map(
      (o) => html`<button type="button" class="choice" aria-pressed=${keyOf(o) === value}
        onClick=${() => onChoose(keyOf(o))}>${o.label}</button>`,
    )}
  </div>`;
}

// Bars are relative to the largest total, and never narrower than 1 %.
export function barPercent(total, largest) {
  return largest > 0 ? Math.max(1, (total / largest) * 100) : 1;
}

function TotalsTable({ items, column }) {
  const [limit, setLimit] = useState(PAGE);
  const largest = useMemo(() => items.reduce((top, i) => Math.max(top, (i.up || 0) + (i.down || 0)), 0), [items]);
  // Focusable, so that the keyboard can scroll it sideways on a phone.
  return html`<div class="table-wrap" tabindex="0" role="region" aria-label="Traffic totals table">
      <table class="table totals-table">
        <caption class="sr-only">Traffic totals</caption>
        <thead><tr>
          <th scope="col">${column}</th>
          <th scope="col" class="num">Upload</th>
          <th scope="col" class="num">Download</th>
          <th scope="col" class="num">Total</th>
        </tr></thead>
        <tbody>
          ${items.slice(0, limit).map((i) => {
            const total = (i.up || 0) + (i.down || 0);
            return html`<tr>
              <td class="total-name">
                <div class="break">${i.name || '(unknown)'}</div>
                <div class="total-bar" aria-hidden="true">
                  <span style=${{ width: `${barPercent(total, largest).toFixed(2)}%` }}></span>
                </div>
              </td>
              <td class="num">${formatBytes(i.up || 0)}</td>
              <td class="num">${formatBytes(i.down || 0)}</td>
              <td class="num"><strong>${formatBytes(total)}</strong></td>
            </tr>`;
          })}
        </tbody>
      </table>
    </div>
    ${items.length > limit
      ? html`<button type="button" class="btn block" onClick=${() => setLimit(limit + PAGE)}>
          Show more (${items.length - limit} more)</button>`
      : null}`;
}

function Totals({ data, column }) {
  const items = Array.isArray(data.items) ? data.items : [];
  let up = 0;
  let down = 0;
  for (const i of items) {
    up += i.up || 0;
    down += i.down || 0;
  }
  return html`<p class="summary muted">
      ${formatDate(data.from)} – ${formatDate(data.to)} · ↑ ${formatBytes(up)} · ↓ ${formatBytes(down)}
    </p>
    ${items.length ? html`<${TotalsTable} items=${items} column=${column} />` : html`<p class="empty">No traffic in this period.</p>`}`;
}

function TotalsCard() {
  const [by, setBy] = useState('profile');
  const [period, setPeriod] = useState(DAY);
  const totals = useResource(
    () => {
      const to = Math.floor(Date.now() / 1000);
      return api.get('api/v1/stats/traffic', { by, from: to - period, to });
    },
    { deps: [by, period] },
  );
  const grouping = GROUPINGS.find((g) => g.by === by);
  const disabled = totals.error && totals.error.code === 'stats_disabled';
  let body;
  if (disabled) {
    body = html`<${Notice} kind="info">
      <p>Traffic statistics are turned off in Ostrel. Turn them on in Ostrel's settings to see totals here.</p><//>`;
  } else if (!totals.data) {
    body = totals.error ? html`<${ErrorBox} error=${totals.error} onRetry=${totals.reload} />` : html`<${Loading} />`;
  } else {
    // A new grouping or period starts the table again at 100 rows.
    body = html`${totals.error ? html`<${ErrorBox} error=${totals.error} onRetry=${totals.reload} compact />` : null}
      <${Totals} key=${`${by}-${period}`} data=${totals.data} column=${grouping.column} />`;
  }
  const refresh = html`<button type="button" class="btn ghost icon-only small" aria-label="Refresh totals"
    title="Refresh totals" disabled=${totals.loading} onClick=${totals.reload}><${Icon} name="refresh" size=${16} /></button>`;
  return html`<${Card} title="Totals" icon="chart" className="wide-card" extra=${refresh}>
    <div class="card-body">
      <div class="toolbar">
        <${Choices} label="Grouping" options=${GROUPINGS} value=${by} keyOf=${(g) => g.by} onChoose=${setBy} />
        <${Choices} label="Period" options=${PERIODS} value=${period} keyOf=${(p) => p.seconds} onChoose=${setPeriod} />
      </div>
      ${body}
    </div>
  <//>`;
}

export function TrafficView() {
  return html`<section class="view">
    <header class="view-head"><h1>Traffic</h1></header>
    <div class="cards">
      <${LiveCard} />
      <${TotalsCard} />
    </div>
  </section>`;
}
