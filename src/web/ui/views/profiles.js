// The profiles of one group at a time: filtering, sorting, selecting,
// connecting, tests with their progress, clearing results, deleting, and
// the subscription updates and deletion of groups.
import { html, useState, useEffect, useMemo, useRef } from '../ui.js';
import { api } from '../client.js';
import { plural, escapeRegExp, formatDuration, timeAgo, formatDate } from '../format.js';
import {
  useStore,
  useBlocked,
  useResource,
  useNow,
  toast,
  toastError,
  confirmDialog,
  storageGet,
  storageSet,
} from '../store.js';
import { actions } from '../session.js';
import { Loading, ErrorBox, Menu, Spinner } from '../components/common.js';
import { Icon } from '../components/icons.js';
import { Latency, Country, Speed, Traffic } from '../components/profile-bits.js';
import { ImportDialog, GroupDialog, EditDialog } from './profile-dialogs.js';

const PAGE = 300;
// Rows drawn in the first frame of a new list; the rest of the page follows
// right after that frame is painted, so a large group shows at once.
const FIRST_ROWS = 40;
const GROUP_KEY = 'ostrel.group';
const SORT_KEY = 'ostrel.sort';
const DESC_KEY = 'ostrel.sortDesc';
const ADMIN_HINT = 'Needs admin rights on Ostrel';

export const SORTS = [
  { id: 'order', label: 'Ostrel order' },
  { id: 'name', label: 'Name' },
  { id: 'latency', label: 'Latency' },
  { id: 'speed', label: 'Download speed' },
  { id: 'traffic', label: 'Traffic' },
  { id: 'type', label: 'Type' },
];
const TEST_KINDS = { latency: 'Latency test', ip: 'IP test', speed: 'Speed test' };
const SPEED_TEST_ASK = 10;

// Made on first sort: a collator costs milliseconds that opening the view should not pay.
let collator = null;
const compareNames = (a, b) => {
  collator ||= new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
  return collator.compare(a || '', b || '');
};

// Measured values: larger is better except for latency. Untested and failed
// profiles (0 or less) come last in either direction.
const MEASURES = {
  latency: { value: (p) => p.latency_ms || 0, smallFirst: true },
  speed: { value: (p) => p.download_bps || 0 },
  traffic: { value: (p) => (p.traffic_up || 0) + (p.traffic_down || 0) },
};

export function sortProfiles(list, sort, desc) {
  if (sort === 'order' || !sort) return desc ? [...list].reverse() : list;
  const dir = desc ? -1 : 1;
  let compare;
  if (sort === 'name') compare = (a, b) => compareNames(a.name, b.name) * dir;
  else if (sort === 'type') {
    compare = (a, b) => (compareNames(a.type, b.type) || compareNames(a.name, b.name)) * dir;
  } else {
    const m = MEASURES[sort];
    compare = (a, b) => {
      const x = m.value(a);
      const y = m.value(b);
      if (x <= 0 || y <= 0) return (x <= 0) - (y <= 0);
      return (m.smallFirst ? x - y : y - x) * dir;
    };
  }
  const keyed = list.map((p, i) => ({ p, i }));
  keyed.sort((a, b) => compare(a.p, b.p) || a.i - b.i);
  return keyed.map((k) => k.p);
}

export function matchesFilter(p, needle) {
  const lower = (v) => (v || '').toLowerCase();
  return (
    lower(p.name).includes(needle) ||
    lower(p.address).includes(needle) ||
    lower(p.type) === needle ||
    lower(p.ip_out).includes(needle) ||
    lower(p.country) === needle
  );
}

function groupHint(g) {
  return `${g.name}${g.subscription ? ' (subscription)' : ''}${g.archived ? ' (archived)' : ''}`;
}

function GroupBar({ groups, current, onChoose }) {
  return html`<nav class="group-bar" aria-label="Groups">
    ${groups.map(
      (g) => html`<button type="button" key=${g.id} class="group-tab" aria-pressed=${g.id === current}
          title=${groupHint(g)} onClick=${() => onChoose(g.id)}>
        ${g.subscription ? html`<${Icon} name="rss" size=${14} />` : null}
        <span class="group-tab-name">${g.name}</span>
        <span class="count">${g.profile_count}</span>
      </button>`,
    )}
  </nav>`;
}

function updateSummary(u) {
  const parts = [`${u.added || 0} added`, `${u.updated || 0} updated`, `${u.removed || 0} removed`];
  if (u.kept > 0) parts.push(`${u.kept} kept`);
  return parts.join(', ');
}

function GroupHead({ group, groups, updating, onUpdate, onUpdateAll, onDelete, onDialog }) {
  const blocked = useBlocked();
  const denied = useStore((s) => s.adminDenied);
  const now = useNow(60000);
  const canUpdateAll = groups.some((g) => g.subscription && !g.archived) && !updating;
  const adminOnly = { disabled: blocked || denied, hint: denied ? ADMIN_HINT : undefined };
  const items = [
    { label: 'Add group', icon: 'plus', ...adminOnly, onSelect: () => onDialog('group') },
    { label: 'Add subscription', icon: 'rss', ...adminOnly, onSelect: () => onDialog('subscription') },
    canUpdateAll ? { label: 'Update all subscriptions', icon: 'refresh', onSelect: onUpdateAll, disabled: blocked } : null,
    {
      label: `Delete ${group.name}`,
      icon: 'trash',
      danger: true,
      disabled: blocked || denied || groups.length <= 1,
      hint: denied ? ADMIN_HINT : undefined,
      onSelect: onDelete,
    },
  ];
  return html`<div class="group-head">
    <div class="group-title">
      <h2>${group.name}</h2>
      ${group.subscription ? html`<span class="badge">Subscription</span>` : null}
      ${group.archived ? html`<span class="badge">Archived</span>` : null}
      <span class="muted">
        ${plural(group.profile_count, 'profile')}${group.subscription
          ? html` · updated <span title=${formatDate(group.updated_at)}>${timeAgo(group.updated_at, now)}</span>`
          : null}
      </span>
    </div>
    <div class="actions">
      ${group.subscription
        ? html`<button type="button" class="btn" disabled=${blocked || !!updating || group.archived} onClick=${onUpdate}>
            ${updating === group.id ? html`<${Spinner} small />` : html`<${Icon} name="refresh" />`}<span>Update</span>
          </button>`
        : null}
      <button type="button" class="btn" disabled=${blocked || denied} title=${denied ? ADMIN_HINT : undefined}
        onClick=${() => onDialog('import')}><${Icon} name="download" /><span>Import</span></button>
      <${Menu} icon="more" ariaLabel="More group actions" buttonClass="btn icon-only" items=${items} />
    </div>
  </div>`;
}

function JobBar({ job, profiles, onCancel }) {
  const now = useNow(1000);
  const label = TEST_KINDS[job.kind] || job.kind;
  const ids = job.profile_ids || [];
  const byId = new Map(profiles.map((p) => [p.id, p]));
  const loaded = job.kind === 'latency' && ids.length > 0 && ids.every((id) => byId.has(id));
  const done = loaded ? ids.filter((id) => byId.get(id).latency_at >= job.started_at).length : 0;
  const elapsed = Math.max(0, Math.round(now / 1000 - job.started_at));
  return html`<div class="job-bar" role="status">
    <${Spinner} small />
    <strong>${label} running</strong>
    ${loaded
      ? html`<span>${done} of ${ids.length}</span>
          <progress max=${ids.length} value=${done} aria-label=${`${label} progress`}></progress>`
      : html`<span>${plural(ids.length, 'profile')}</span>`}
    <span class="muted">${formatDuration(elapsed)}</span>
    <button type="button" class="btn small" onClick=${onCancel}>Cancel</button>
  </div>`;
}

function Row({ p, index, selected, connecting, onToggle, onConnect, edit, onEdit }) {
  const click = (e) => {
    if (e.target.closest('button, input, a, label')) return;
    onConnect(p);
  };
  return html`<tr class=${`${p.running ? 'running' : ''}${selected ? ' selected' : ''}`} onClick=${click}>
    <td class="sel">
      <input type="checkbox" checked=${selected} aria-label=${`Select ${p.name || '(no name)'}`}
        onClick=${(e) => onToggle(p, index, e.shiftKey)} />
    </td>
    <td class="name-cell">
      ${p.running ? html`<span class="state-dot running" title="Running"></span><span class="sr-only">Running: </span>` : null}
      ${connecting ? html`<${Spinner} small />` : null}
      <button type="button" class="link-button" onClick=${() => onConnect(p)}>${p.name || '(no name)'}</button>
    </td>
    <td><span class="badge">${p.type}</span></td>
    <td class="mono break">${p.address}</td>
    <td class=${p.latency_ms ? 'num' : 'num no-value'}><${Latency} ms=${p.latency_ms} at=${p.latency_at} /></td>
    <td class=${p.download_bps || p.upload_bps ? 'num' : 'num no-value'}>
      <${Speed} down=${p.download_bps} up=${p.upload_bps} compact /></td>
    <td class=${p.country || p.ip_out ? undefined : 'no-value'}>
      <${Country} code=${p.country} /> ${p.ip_out ? html`<span class="sub mono">${p.ip_out}</span>` : null}</td>
    <td class=${p.traffic_up || p.traffic_down ? 'num' : 'num no-value'}>
      <${Traffic} up=${p.traffic_up} down=${p.traffic_down} compact /></td>
    <td class="act">
      <button type="button" class="btn ghost icon-only small" disabled=${edit.disabled}
        aria-label=${`Edit ${p.name || '(no name)'}`} title=${edit.hint} onClick=${() => onEdit(p)}>
        <${Icon} name="edit" size=${16} /></button>
    </td>
  </tr>`;
}

// Test actions over a target, as menu items.
function testItems(run, clear, disabled, hint) {
  return [
    ...Object.entries(TEST_KINDS).map(([kind, label]) => ({ label, icon: 'zap', hint, disabled, onSelect: () => run(kind) })),
    { separator: true },
    { label: 'Clear results', icon: 'x', hint, disabled, onSelect: clear },
  ];
}

function useGroupChoice(groups) {
  const [chosen, setChosen] = useState(() => Number(storageGet(GROUP_KEY, '')) || null);
  const exists = groups && groups.some((g) => g.id === chosen);
  const id = exists ? chosen : groups && groups.length ? groups[0].id : null;
  const choose = (next) => {
    setChosen(next);
    storageSet(GROUP_KEY, next);
  };
  return [id, choose];
}

export function ProfilesView() {
  const blocked = useBlocked();
  const denied = useStore((s) => s.adminDenied);
  const busyAction = useStore((s) => s.busyAction);
  const groupsRes = useResource(() => api.get('api/v1/groups'), { topics: ['groups'], throttle: 1000 });
  const groups = groupsRes.data ? groupsRes.data.groups || [] : null;
  const [groupId, chooseGroupId] = useGroupChoice(groups);
  const profilesRes = useResource(
    () => (groupId === null ? Promise.resolve({ profiles: [] }) : api.get('api/v1/profiles', { group: groupId })),
    { topics: ['profiles'], throttle: 1500, deps: [groupId] },
  );
  const jobsRes = useResource(() => api.get('api/v1/tests'), { topics: ['tests'] });

  const [filter, setFilter] = useState('');
  const [sort, setSortState] = useState(() => storageGet(SORT_KEY, 'order'));
  const [desc, setDescState] = useState(() => storageGet(DESC_KEY, '') === '1');
  const [selection, setSelection] = useState(() => new Set());
  const anchor = useRef(null);
  const [limit, setLimit] = useState(PAGE);
  const [connecting, setConnecting] = useState(null);
  const [updating, setUpdating] = useState(null);
  const [dialog, setDialog] = useState(null);

  const setSort = (s) => {
    setSortState(s);
    storageSet(SORT_KEY, s === 'order' ? null : s);
  };
  const setDesc = (d) => {
    setDescState(d);
    storageSet(DESC_KEY, d ? '1' : null);
  };
  const chooseGroup = (id) => {
    chooseGroupId(id);
    setSelection(new Set());
    anchor.current = null;
    setLimit(PAGE);
  };
  useEffect(() => setLimit(PAGE), [filter, sort, desc]);

  const profiles = (profilesRes.data && profilesRes.data.profiles) || [];
  const needle = filter.trim().toLowerCase();
  const shown = useMemo(() => {
    const list = needle ? profiles.filter((p) => matchesFilter(p, needle)) : profiles;
    return sortProfiles(list, sort, desc);
  }, [profilesRes.data, needle, sort, desc]);

  // Profiles that left the list leave the selection.
  useEffect(() => {
    if (!selection.size) return;
    const ids = new Set(profiles.map((p) => p.id));
    if ([...selection].some((id) => !ids.has(id))) setSelection(new Set([...selection].filter((id) => ids.has(id))));
  }, [profilesRes.data]);

  const group = groups && groups.find((g) => g.id === groupId);
  const jobs = (jobsRes.data && jobsRes.data.jobs) || [];
  const job = [...jobs].reverse().find((j) => j.state === 'running');

  const head = html`<header class="view-head"><h1>Profiles</h1></header>`;
  if (!groups) {
    const body = groupsRes.error
      ? html`<${ErrorBox} error=${groupsRes.error} onRetry=${groupsRes.reload} />`
      : html`<${Loading} />`;
    return html`<section class="view">${head}${body}</section>`;
  }
  if (!group) return html`<section class="view">${head}<p class="empty">Ostrel has no groups.</p></section>`;

  const filtering = needle !== '';
  const selected = shown.filter((p) => selection.has(p.id));
  const selectedAll = profiles.filter((p) => selection.has(p.id));
  let target;
  if (selectedAll.length) {
    target = { body: { profiles: selectedAll.map((p) => p.id) }, count: selectedAll.length, hint: `${selectedAll.length} selected`, whole: false };
  } else if (filtering) {
    target = { body: { profiles: shown.map((p) => p.id) }, count: shown.length, hint: `${shown.length} shown`, whole: false };
  } else {
    target = { body: { group: group.id }, count: profiles.length, hint: `all ${profiles.length} in the group`, whole: true };
  }

  const reloadLists = () => {
    profilesRes.reload();
    groupsRes.reload();
  };

  const runTest = async (kind, over = target) => {
    const label = TEST_KINDS[kind];
    if (kind === 'speed' && over.count > SPEED_TEST_ASK) {
      const yes = await confirmDialog({
        title: 'Speed test',
        message: `Run a speed test on ${plural(over.count, 'profile')}? It downloads data through each of them, one after another, and takes a while.`,
        confirmLabel: 'Start',
      });
      if (!yes) return;
    }
    try {
      const started = await api.post('api/v1/tests', { kind, ...over.body });
      const n = started && started.profile_ids ? started.profile_ids.length : over.count;
      toast(`${label} started for ${plural(n, 'profile')}.`);
      jobsRes.reload();
    } catch (e) {
      toastError(e, `${label} not started`);
    }
  };

  const clearResults = async (over = target) => {
    if (over.whole) {
      const yes = await confirmDialog({
        title: 'Clear test results',
        message: `Clear the latency, speed, country and exit IP results of all ${plural(over.count, 'profile')} in ${group.name}?`,
        confirmLabel: 'Clear results',
      });
      if (!yes) return;
    }
    try {
      const answer = await api.del('api/v1/results', over.body);
      const n = answer && typeof answer.cleared === 'number' ? answer.cleared : over.count;
      toast(`Cleared the results of ${plural(n, 'profile')}.`, { kind: 'success' });
      profilesRes.reload();
    } catch (e) {
      toastError(e, 'Clearing failed');
    }
  };

  const deleteSelected = async () => {
    const running = selectedAll.some((p) => p.running);
    const yes = await confirmDialog({
      title: 'Delete profiles',
      message: `Delete ${plural(selectedAll.length, 'profile')} from ${group.name}? This cannot be undone.${running ? ' The running profile is among them: Ostrel stops it first.' : ''}`,
      confirmLabel: 'Delete',
      danger: true,
    });
    if (!yes) return;
    try {
      const answer = await api.del('api/v1/profiles', { profiles: selectedAll.map((p) => p.id) });
      if (answer.state === 'stopping') toast('Ostrel stops the running profile, then deletes the profiles.');
      else toast(`Deleted ${plural(answer.deleted || 0, 'profile')}.`, { kind: 'success' });
      setSelection(new Set());
      anchor.current = null;
      reloadLists();
    } catch (e) {
      toastError(e, 'Delete failed');
    }
  };

  const cancelJob = async () => {
    try {
      await api.del(`api/v1/tests/${job.id}`);
      jobsRes.reload();
    } catch (e) {
      toastError(e, 'Cancel failed');
    }
  };

  const connect = async (p) => {
    if (blocked || busyAction || connecting !== null || p.running) return;
    setConnecting(p.id);
    try {
      await actions.connect(p.id);
    } finally {
      setConnecting(null);
    }
  };

  const updateGroup = async () => {
    const name = group.name;
    setUpdating(group.id);
    try {
      const answer = await api.post(`api/v1/groups/${group.id}/update`, { timeout: 60 });
      const u = answer && answer.update;
      if (!u) toast(`${name}: the update carries on in Ostrel.`);
      else if (!u.ok) toast(`${name}: the update failed.`, { kind: 'error', detail: u.error || '' });
      else toast(`${name} updated: ${updateSummary(u)}.`, { kind: 'success' });
      reloadLists();
    } catch (e) {
      toastError(e, `${name}: update failed`);
    } finally {
      setUpdating(null);
    }
  };

  const updateAll = async () => {
    setUpdating('all');
    try {
      const answer = await api.post('api/v1/groups/update', { timeout: 120 });
      const results = answer.results || [];
      if (answer.queued && answer.queued.length) toast('The subscription updates carry on in Ostrel.');
      else if (!results.length) toast('There is no subscription to update.');
      else {
        const failed = results.filter((r) => !r.ok);
        if (failed.length) {
          const nameOf = (id) => (groups.find((g) => g.id === id) || { name: `Group ${id}` }).name;
          const detail = failed.map((r) => `${nameOf(r.id)}: ${r.error || 'failed'}`).join('; ');
          toast(`${failed.length} of ${plural(results.length, 'subscription')} failed to update.`, { kind: 'error', detail });
        } else toast(`${plural(results.length, 'subscription')} updated.`, { kind: 'success' });
      }
      reloadLists();
    } catch (e) {
      toastError(e, 'Update failed');
    } finally {
      setUpdating(null);
    }
  };

  const deleteGroup = async () => {
    const { id, name } = group;
    const yes = await confirmDialog({
      title: 'Delete group',
      message: `Delete ${name} and its ${plural(group.profile_count, 'profile')}? This cannot be undone.`,
      confirmLabel: 'Delete group',
      danger: true,
    });
    if (!yes) return;
    try {
      const answer = await api.del(`api/v1/groups/${id}`);
      if (answer.state === 'stopping') toast(`Ostrel stops the running profile, then deletes ${name}.`);
      else toast(`Deleted ${name}.`, { kind: 'success' });
      groupsRes.reload();
    } catch (e) {
      toastError(e, 'Delete failed');
    }
  };

  const toggle = (p, index, shift) => {
    const on = !selection.has(p.id);
    const next = new Set(selection);
    if (shift && anchor.current !== null) {
      const [from, to] = [Math.min(anchor.current, index), Math.max(anchor.current, index)];
      for (const q of shown.slice(from, to + 1)) on ? next.add(q.id) : next.delete(q.id);
    } else if (on) next.add(p.id);
    else next.delete(p.id);
    anchor.current = index;
    setSelection(next);
  };
  const allShownSelected = shown.length > 0 && selected.length === shown.length;
  const toggleAll = () => {
    const next = new Set(selection);
    for (const p of shown) allShownSelected ? next.delete(p.id) : next.add(p.id);
    setSelection(next);
  };

  const testsDisabled = blocked || target.count === 0;
  const bestDisabled = blocked || !!busyAction || connecting !== null || profiles.length === 0;
  const problem = profilesRes.error
    ? html`<${ErrorBox} error=${profilesRes.error} onRetry=${profilesRes.reload} compact />`
    : null;

  return html`<section class="view profiles-view">
    ${head}
    ${groupsRes.error ? html`<${ErrorBox} error=${groupsRes.error} onRetry=${groupsRes.reload} compact />` : null}
    <${GroupBar} groups=${groups} current=${group.id} onChoose=${chooseGroup} />
    <${GroupHead} group=${group} groups=${groups} updating=${updating}
      onUpdate=${updateGroup} onUpdateAll=${updateAll} onDelete=${deleteGroup} onDialog=${setDialog} />
    ${job ? html`<${JobBar} job=${job} profiles=${profiles} onCancel=${cancelJob} />` : null}
    <div class="toolbar">
      <div class="field inline grow">
        <label for="profile-filter" class="sr-only">Filter profiles</label>
        <span class="input-icon"><${Icon} name="search" size=${16} /></span>
        <input id="profile-filter" type="search" placeholder="Filter by name, address, type, IP or country"
          value=${filter} onInput=${(e) => setFilter(e.currentTarget.value)} />
      </div>
      <div class="field inline">
        <label for="profile-sort">Sort</label>
        <select id="profile-sort" value=${sort} onChange=${(e) => setSort(e.currentTarget.value)}>
          ${SORTS.map((s) => html`<option value=${s.id}>${s.label}</option>`)}
        </select>
        <button type="button" class="btn icon-only" aria-label="Reverse the order" title="Reverse the order"
          aria-pressed=${desc} onClick=${() => setDesc(!desc)}><${Icon} name="swap" /></button>
      </div>
      <${Menu} label="Test" icon="zap" disabled=${testsDisabled}
        items=${testItems(runTest, () => clearResults(), testsDisabled, target.hint)} />
      <button type="button" class="btn primary" disabled=${bestDisabled}
        title=${filtering ? 'Test the profiles whose name matches the filter, then start the fastest' : 'Test the group, then start the fastest profile'}
        onClick=${() => actions.connectBest(group.id, filtering ? escapeRegExp(filter.trim()) : undefined)}>
        <${Icon} name="zap" /><span>Connect best</span>
      </button>
    </div>
    ${selectedAll.length
      ? html`<div class="selection-bar" role="region" aria-label="Selection">
          <strong>${selectedAll.length} selected</strong>
          <button type="button" class="btn small" disabled=${blocked} onClick=${() => runTest('latency')}>Latency</button>
          <button type="button" class="btn small" disabled=${blocked} onClick=${() => runTest('ip')}>IP</button>
          <button type="button" class="btn small" disabled=${blocked} onClick=${() => runTest('speed')}>Speed</button>
          <button type="button" class="btn small" disabled=${blocked} onClick=${() => clearResults()}>Clear results</button>
          <button type="button" class="btn small danger-outline" disabled=${blocked || denied}
            title=${denied ? ADMIN_HINT : undefined} onClick=${deleteSelected}>
            <${Icon} name="trash" size=${16} /><span>Delete</span></button>
          <button type="button" class="btn small ghost" onClick=${() => setSelection(new Set())}>Clear selection</button>
        </div>`
      : null}
    ${problem}
    ${!profilesRes.data && profilesRes.loading
      ? html`<${Loading} />`
      : html`<${ProfileTable} shown=${shown} total=${profiles.length} filter=${filter.trim()} group=${group}
          selection=${selection} allShownSelected=${allShownSelected} someSelected=${selected.length > 0}
          onToggleAll=${toggleAll} onToggle=${toggle} connecting=${connecting} onConnect=${connect}
          edit=${{ disabled: blocked || denied, hint: denied ? ADMIN_HINT : 'Edit the profile' }}
          onEdit=${(p) => setDialog({ edit: p })} limit=${limit} onMore=${() => setLimit(limit + PAGE)}
          order=${`${sort} ${desc}`} />`}
    ${dialog === 'import'
      ? html`<${ImportDialog} groups=${groups} current=${group.id} onClose=${() => setDialog(null)} onImported=${reloadLists} />`
      : null}
    ${dialog && dialog.edit
      ? html`<${EditDialog} profile=${dialog.edit} onClose=${() => setDialog(null)}
          onSaved=${() => {
            setDialog(null);
            profilesRes.reload();
          }} />`
      : null}
    ${dialog === 'group' || dialog === 'subscription'
      ? html`<${GroupDialog} subscription=${dialog === 'subscription'} onClose=${() => setDialog(null)}
          onAdded=${(id) => {
            setDialog(null);
            groupsRes.reload();
            if (id) chooseGroup(id);
          }} />`
      : null}
  </section>`;
}

// How many of `count` rows to draw: FIRST_ROWS when `key` (the list being
// shown) changes, all of them from the frame after. A refresh of the same
// list draws every row at once.
function useDrawnRows(count, key) {
  const [drawn, setDrawn] = useState({ key, all: false });
  const all = drawn.key === key && drawn.all;
  useEffect(() => {
    if (all || count <= FIRST_ROWS) return undefined;
    let timer;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setDrawn({ key, all: true }));
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [key, all, count]);
  return all ? count : Math.min(count, FIRST_ROWS);
}

function ProfileTable(props) {
  const { shown, total, filter, group, selection, allShownSelected, someSelected, limit } = props;
  const drawn = useDrawnRows(Math.min(shown.length, limit), `${group.id}\n${filter}\n${props.order}`);
  if (!total) {
    return html`<p class="empty">This group is empty. Import profiles into it${group.subscription ? ', or update its subscription' : ''}.</p>`;
  }
  const count = filter ? `${shown.length} of ${total} shown` : plural(total, 'profile');
  return html`<div class="list-line">
      <label class="check">
        <input type="checkbox" checked=${allShownSelected} indeterminate=${someSelected && !allShownSelected}
          disabled=${!shown.length} onChange=${props.onToggleAll} />
        ${filter ? 'Select all shown' : 'Select all'}
      </label>
      <span class="muted" aria-live="polite">${count}</span>
    </div>
    ${shown.length
      ? html`<div class="table-wrap">
          <table class="table profile-table">
            <caption class="sr-only">Profiles of ${group.name}</caption>
            <thead><tr>
              <th scope="col" class="sel"><span class="sr-only">Selected</span></th>
              <th scope="col">Name</th><th scope="col">Type</th><th scope="col">Address</th>
              <th scope="col" class="num">Latency</th><th scope="col" class="num">Speed</th>
              <th scope="col">Exit</th><th scope="col" class="num">Traffic</th>
              <th scope="col" class="act"><span class="sr-only">Edit</span></th>
            </tr></thead>
            <tbody>
              ${shown.slice(0, drawn).map(
                (p, i) => html`<${Row} key=${p.id} p=${p} index=${i} selected=${selection.has(p.id)}
                  connecting=${props.connecting === p.id} onToggle=${props.onToggle} onConnect=${props.onConnect}
                  edit=${props.edit} onEdit=${props.onEdit} />`,
              )}
            </tbody>
          </table>
        </div>
        ${shown.length > limit
          ? html`<button type="button" class="btn block" onClick=${props.onMore}>Show more (${shown.length - limit} more)</button>`
          : null}`
      : html`<p class="empty">No profile matches “${filter}”.</p>`}`;
}
