// The connections that the running profile carries, refreshed every second
// while the page is visible, with filtering, sorting and closing.
import { html, useState, useEffect, useMemo, useRef } from '../ui.js';
import { api } from '../client.js';
import { ADMIN_HELP } from '../errors.js';
import { formatBytes, formatRate, formatDuration, plural } from '../format.js';
import { useStore, useBlocked, toast, toastError, confirmDialog, storageGet, storageSet } from '../store.js';
import { Loading, ErrorBox, Notice, Spinner } from '../components/common.js';
import { Icon } from '../components/icons.js';

const PAGE = 200;
const POLL_MS = 1000;
const CLOSED_KEY = 'ostrel.connClosed';
const STOPPING_CODES = new Set(['forbidden', 'not_found', 'method_not_allowed']);
const FILTER_FIELDS = ['process', 'process_path', 'source', 'source_name', 'destination', 'domain', 'outbound', 'rule', 'network', 'protocol'];

// Made on first use: a collator costs milliseconds that the first screen should not pay.
let collator = null;
const compareText = (a, b) => {
  collator ||= new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
  return collator.compare(a, b);
};
const text = (v) => (v === undefined || v === null ? '' : String(v));

const COLUMNS = [
  { id: 'source', label: 'Process or source', value: (c) => text(c.process || c.source_name || c.source) },
  { id: 'destination', label: 'Destination', value: (c) => text(c.domain || c.destination) },
  { id: 'network', label: 'Network', value: (c) => `${text(c.network)} ${text(c.protocol)}` },
  { id: 'outbound', label: 'Outbound', value: (c) => text(c.outbound) },
  { id: 'rule', label: 'Rule', value: (c) => text(c.rule) },
  { id: 'speed', label: 'Speed', numeric: true, value: (c) => (c.download_speed || 0) + (c.upload_speed || 0) },
  { id: 'total', label: 'Total', numeric: true, value: (c) => (c.download || 0) + (c.upload || 0) },
  // Ascending age is newest first, so it sorts by the creation time reversed.
  { id: 'age', label: 'Age', numeric: true, value: (c) => -(c.created_at || 0) },
];
const COLUMN = Object.fromEntries(COLUMNS.map((c) => [c.id, c]));

export function sortConnections(list, sort) {
  if (!sort) return list;
  const col = COLUMN[sort.column];
  const dir = sort.desc ? -1 : 1;
  const keyed = list.map((c, i) => ({ c, i, v: col.value(c) }));
  keyed.sort((a, b) => {
    const d = col.numeric ? a.v - b.v : compareText(a.v, b.v);
    return d ? d * dir : a.i - b.i;
  });
  return keyed.map((k) => k.c);
}

function matches(c, needle) {
  return FILTER_FIELDS.some((f) => text(c[f]).toLowerCase().includes(needle));
}

// First click: numbers largest first, texts ascending; second reverses;
// third returns to Ostrel's order.
function nextSort(sort, id) {
  const numeric = !!COLUMN[id].numeric;
  if (!sort || sort.column !== id) return { column: id, desc: numeric, clicks: 1 };
  if (sort.clicks === 1) return { column: id, desc: !sort.desc, clicks: 2 };
  return null;
}

function usePolledList() {
  const [data, setData] = useState(null);
  const [error, setError] = useState(null);
  const [stopped, setStopped] = useState(false);
  const lost = useStore((s) => s.gatewayLost);
  const reachable = useStore((s) => s.ostrel.reachable);
  const unavailable = useStore((s) => s.unavailable);
  const restarting = useStore((s) => s.restartWait);
  const canPoll = !lost && reachable && !unavailable && !restarting && !stopped;
  const inFlight = useRef(false);
  const alive = useRef(true);

  const load = async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    try {
      const list = await api.get('api/v1/connections');
      if (!alive.current) return;
      setData(list);
      setError(null);
    } catch (e) {
      if (!alive.current) return;
      setError(e);
      if (STOPPING_CODES.has(e.code)) setStopped(true);
    } finally {
      inFlight.current = false;
    }
  };

  useEffect(() => {
    alive.current = true;
    load();
    return () => (alive.current = false);
  }, []);

  useEffect(() => {
    if (!canPoll) return undefined;
    const tick = () => {
      if (document.visibilityState === 'visible') load();
    };
    const timer = setInterval(tick, POLL_MS);
    document.addEventListener('visibilitychange', tick);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', tick);
    };
  }, [canPoll]);

  const retry = () => {
    setStopped(false);
    setError(null);
    load();
  };
  return { data, error, reload: load, retry };
}

function age(c, listTime) {
  const end = c.closed_at > 0 ? c.closed_at : listTime;
  return formatDuration(Math.max(0, (end - (c.created_at || end)) / 1000));
}

function Row({ c, listTime, closing, onClose }) {
  const closed = c.closed_at > 0;
  return html`<tr class=${closed ? 'closed' : ''}>
    <td>
      ${c.process
        ? html`<div title=${c.process_path || undefined}>${c.process}</div><div class="sub mono">${c.source}</div>`
        : html`<div class="mono">${c.source_name || c.source}</div>`}
    </td>
    <td>
      ${c.domain
        ? html`<div class="break">${c.domain}</div><div class="sub mono">${c.destination}</div>`
        : html`<div class="mono break">${c.destination}</div>`}
    </td>
    <td><span class="badge">${c.network}</span> <span class="sub">${c.protocol}</span></td>
    <td title=${c.outbound_tag || undefined}>${c.outbound}</td>
    <td title=${[c.rule, c.rule_item].filter(Boolean).join(': ') || undefined}>
      ${c.rule || 'Final outbound'}
    </td>
    <td class="num">
      ${closed
        ? '—'
        : html`<div><span class="sr-only">down </span>↓ ${formatRate(c.download_speed)}</div>
            <div><span class="sr-only">up </span>↑ ${formatRate(c.upload_speed)}</div>`}
    </td>
    <td class="num">
      <div><span class="sr-only">received </span>↓ ${formatBytes(c.download)}</div>
      <div><span class="sr-only">sent </span>↑ ${formatBytes(c.upload)}</div>
    </td>
    <td class="num">${age(c, listTime)}${closed ? html`<div class="sub">closed</div>` : null}</td>
    <td class="act">
      ${closed
        ? null
        : html`<button type="button" class="btn ghost icon-only small" aria-label="Close the connection"
            title="Close the connection" disabled=${closing} onClick=${() => onClose(c)}>
            ${closing ? html`<${Spinner} small />` : html`<${Icon} name="x" size=${16} />`}
          </button>`}
    </td>
  </tr>`;
}

function SortHeader({ col, sort, onSort }) {
  const active = sort && sort.column === col.id;
  const ariaSort = active ? (sort.desc ? 'descending' : 'ascending') : undefined;
  return html`<th scope="col" aria-sort=${ariaSort} class=${col.numeric ? 'num' : ''}>
    <button type="button" class="th-sort" onClick=${() => onSort(col.id)}>
      ${col.label}${active ? html`<${Icon} name=${sort.desc ? 'arrowDown' : 'arrowUp'} size=${14} />` : null}
    </button>
  </th>`;
}

function Toolbar({ filter, setFilter, sort, setSort, showClosed, setShowClosed, canCloseAll, onCloseAll }) {
  return html`<div class="toolbar">
    <div class="field inline grow">
      <label for="conn-filter" class="sr-only">Filter connections</label>
      <span class="input-icon"><${Icon} name="search" size=${16} /></span>
      <input id="conn-filter" type="search" placeholder="Filter" value=${filter}
        onInput=${(e) => setFilter(e.currentTarget.value)} />
    </div>
    <div class="field inline">
      <label for="conn-sort">Sort</label>
      <select id="conn-sort" value=${sort ? sort.column : ''}
        onChange=${(e) => {
          const id = e.currentTarget.value;
          setSort(id ? { column: id, desc: !!COLUMN[id].numeric, clicks: 1 } : null);
        }}>
        <option value="">Ostrel order</option>
        ${COLUMNS.map((c) => html`<option value=${c.id}>${c.label}</option>`)}
      </select>
      <button type="button" class="btn icon-only" aria-label="Reverse the order" title="Reverse the order"
        disabled=${!sort} onClick=${() => setSort({ ...sort, desc: !sort.desc, clicks: 2 })}>
        <${Icon} name="swap" />
      </button>
    </div>
    <label class="check">
      <input type="checkbox" checked=${showClosed} onChange=${(e) => setShowClosed(e.currentTarget.checked)} />
      Show closed
    </label>
    <button type="button" class="btn danger-outline" disabled=${!canCloseAll} onClick=${onCloseAll}>
      <${Icon} name="x" /><span>Close all</span>
    </button>
  </div>`;
}

function emptyText(filter) {
  return filter
    ? `No connection matches “${filter}”.`
    : 'No open connections. Show the closed ones to see the rest.';
}

export function ConnectionsView() {
  const { data, error, reload, retry } = usePolledList();
  const blocked = useBlocked();
  const [filter, setFilter] = useState('');
  const [sort, setSort] = useState(null);
  const [showClosed, setShowClosedState] = useState(() => storageGet(CLOSED_KEY, '1') !== '0');
  const [limit, setLimit] = useState(PAGE);
  const [closing, setClosing] = useState(() => new Set());

  const setShowClosed = (on) => {
    setShowClosedState(on);
    storageSet(CLOSED_KEY, on ? null : '0');
  };
  useEffect(() => setLimit(PAGE), [filter, sort, showClosed]);

  const all = (data && data.connections) || [];
  const needle = filter.trim().toLowerCase();
  const shown = useMemo(() => {
    let list = showClosed ? all : all.filter((c) => !(c.closed_at > 0));
    if (needle) list = list.filter((c) => matches(c, needle));
    return sortConnections(list, sort);
  }, [data, needle, sort, showClosed]);
  const open = all.filter((c) => !(c.closed_at > 0)).length;
  const closedCount = all.length - open;

  const closeOne = async (c) => {
    setClosing((s) => new Set(s).add(c.id));
    try {
      await api.del('api/v1/connections', { ids: [c.id] });
      reload();
    } catch (e) {
      toastError(e, 'Closing failed');
    } finally {
      setClosing((s) => {
        const next = new Set(s);
        next.delete(c.id);
        return next;
      });
    }
  };
  const closeAll = async () => {
    const yes = await confirmDialog({
      title: 'Close all connections',
      message: `Close all ${plural(open, 'open connection')}? Programs usually open new ones right away.`,
      confirmLabel: 'Close all',
      danger: true,
    });
    if (!yes) return;
    try {
      const answer = await api.del('api/v1/connections', { all: true });
      toast(`Closed ${plural(answer.closed || 0, 'connection')}.`, { kind: 'success' });
      reload();
    } catch (e) {
      toastError(e, 'Closing failed');
    }
  };
  const onSort = (id) => setSort(nextSort(sort, id));

  const head = html`<header class="view-head"><h1>Connections</h1></header>`;
  const problem = viewProblem(data, error, retry, reload);
  if (problem) return html`<section class="view">${head}${problem}</section>`;

  const listTime = data.updated_at || Date.now();
  return html`<section class="view">
    ${head}
    ${error ? html`<${ErrorBox} error=${error} onRetry=${reload} compact />` : null}
    <${Toolbar} filter=${filter} setFilter=${setFilter} sort=${sort} setSort=${setSort}
      showClosed=${showClosed} setShowClosed=${setShowClosed}
      canCloseAll=${data.running && open > 0 && !blocked} onCloseAll=${closeAll} />
    <p class="muted summary" aria-live="polite">
      ${plural(open, 'open connection')}, ${closedCount} closed${needle ? `, ${shown.length} shown` : ''}.
      Updated every second while this page is visible.
    </p>
    ${shown.length
      ? html`<div class="table-wrap">
          <table class="table conn-table">
            <caption class="sr-only">Connections</caption>
            <thead><tr>
              ${COLUMNS.map((col) => html`<${SortHeader} col=${col} sort=${sort} onSort=${onSort} />`)}
              <th scope="col" class="act"><span class="sr-only">Actions</span></th>
            </tr></thead>
            <tbody>
              ${shown.slice(0, limit).map(
                (c) => html`<${Row} key=${c.id} c=${c} listTime=${listTime} closing=${closing.has(c.id)} onClose=${closeOne} />`,
              )}
            </tbody>
          </table>
        </div>
        ${shown.length > limit
          ? html`<button type="button" class="btn block" onClick=${() => setLimit(limit + PAGE)}>
              Show more (${shown.length - limit} more)</button>`
          : null}`
      : html`<p class="empty">${emptyText(filter.trim())}</p>`}
  </section>`;
}

// What the view shows instead of the list, in order of precedence.
function viewProblem(data, error, retry, reload) {
  const tryAgain = html`<button type="button" class="btn" onClick=${retry}>Try again</button>`;
  if (error && error.code === 'forbidden') {
    return html`<${Notice} kind="warn" icon="shield" actions=${tryAgain}>
      <p><strong>The connection list needs admin rights.</strong></p><p>${ADMIN_HELP}</p><//>`;
  }
  if (error && (error.code === 'not_found' || error.code === 'method_not_allowed')) {
    return html`<${Notice} kind="warn" actions=${tryAgain}><p>This Ostrel is too old to list its connections.</p><//>`;
  }
  if (!data && error && error.code === 'stats_disabled') {
    return html`<${Notice} kind="info">
      <p>Ostrel lists connections only while connection statistics are on in its basic settings.</p><//>`;
  }
  if (!data && error) return html`<${ErrorBox} error=${error} onRetry=${reload} />`;
  if (!data) return html`<${Loading} />`;
  if (!data.running) return html`<p class="empty">No profile is running, so there are no connections.</p>`;
  if (!data.updated_at) return html`<${Loading} text="Waiting for Ostrel's first list…" />`;
  if (!(data.connections || []).length) return html`<p class="empty">No connections yet.</p>`;
  return null;
}
