// Sign-in state and everything that runs while signed in: the event
// stream, rate polling, the admin probe, recovery while Ostrel restarts,
// and the connection actions.
import { api, getToken, setToken, setApiHooks, openStream } from './client.js';
import { UNAVAILABLE_CODES } from './errors.js';
import {
  ALL_TOPICS,
  SIGNED_OUT,
  getState,
  setState,
  sessionDefaults,
  onTopics,
  emitTopics,
  toast,
  toastError,
  dismissAdminNoticeFlag,
} from './store.js';

const TOPIC_DELAY_MS = 300;
const GATEWAY_LOST_MS = 4000;
const STREAM_RETRY_MS = 3000;
const RATE_PERIOD_MS = 2000;
const RATE_KEEP_MS = 130000;
const RECOVERY_MS = 2000;

let current = null; // the session while signed in

function newSession() {
  return { alive: true, timers: new Set(), cleanups: [], recovering: false, restartToken: 0 };
}

// A timer that belongs to the session: dropped when the session ends.
function later(s, ms, fn) {
  const timer = setTimeout(() => {
    s.timers.delete(timer);
    if (s.alive) fn();
  }, ms);
  s.timers.add(timer);
  return timer;
}

function cancel(s, timer) {
  if (timer === null || timer === undefined) return;
  clearTimeout(timer);
  s.timers.delete(timer);
}

function stopSession() {
  const s = current;
  current = null;
  if (!s) return;
  s.alive = false;
  for (const timer of s.timers) clearTimeout(timer);
  s.timers.clear();
  for (const fn of s.cleanups.splice(0)) fn();
}

function signedOut() {
  setToken(null);
  const open = getState().confirm;
  if (open) open.answer(false);
  setState({ boot: 'ready', auth: SIGNED_OUT, ...sessionDefaults() });
}

function onApiError(error) {
  if (!current) return;
  if (error.code === 'unauthenticated') sessionExpired();
  else if (error.code === 'forbidden') setState({ adminDenied: true });
  else if (UNAVAILABLE_CODES.has(error.code)) markUnavailable(error);
}

export async function boot() {
  setApiHooks({ onError: onApiError });
  if (!getToken()) {
    setState({ boot: 'ready', bootError: null, auth: SIGNED_OUT });
    return;
  }
  setState({ boot: 'loading', bootError: null });
  // A stored token usually still holds: the status is asked for beside the
  // session check, so the first screen waits for one round trip less.
  const early = api.get('api/v1/status', undefined, { quiet: true }).catch(() => null);
  try {
    const answer = await api.get('auth/state', undefined, { quiet: true });
    if (answer.authenticated) {
      begin(answer, early);
    } else {
      signedOut();
    }
  } catch (error) {
    if (error.code === 'unauthenticated') signedOut();
    else setState({ boot: 'offline', bootError: error });
  }
}

// `earlyStatus`: a status request already under way (from `boot`).
export function begin(auth, earlyStatus) {
  if (auth.csrf) setToken(auth.csrf);
  stopSession();
  setState({
    boot: 'ready',
    bootError: null,
    auth: { authenticated: true, gateway: auth.gateway || null },
    ...sessionDefaults(),
  });
  const s = newSession();
  current = s;
  s.cleanups.push(
    onTopics((topics) => {
      if (topics.has('status')) loadStatus();
    }),
  );
  connectStream(s);
  pollRates(s);
  probeAdmin();
  if (!earlyStatus) {
    loadStatus();
    return;
  }
  earlyStatus.then((status) => {
    if (!s.alive) return;
    if (status) setState({ status, statusError: null });
    else loadStatus(); // failed quietly: ask again where failures are handled
  });
}

function endSession() {
  stopSession();
  signedOut();
}

export async function logout() {
  // The session's polls and streams end first: requests still in flight are
  // refused once the server has ended the session, and that is this sign-out,
  // not an expired session.
  stopSession();
  try {
    await api.post('auth/logout', undefined, { quiet: true });
  } catch {
    // signed out here either way
  }
  signedOut();
}

export function sessionExpired() {
  if (current) endSession();
  toast('Your session has ended. Sign in again.', { kind: 'error' });
}

export function dismissAdminNotice() {
  dismissAdminNoticeFlag();
}

let statusInFlight = false;
let statusAgain = false;

export async function loadStatus() {
  const s = current;
  if (!s) return;
  if (statusInFlight) {
    statusAgain = true;
    return;
  }
  statusInFlight = true;
  try {
    const status = await api.get('api/v1/status');
    if (s.alive) setState({ status, statusError: null });
  } catch (error) {
    if (s.alive) setState({ statusError: error });
  } finally {
    statusInFlight = false;
    if (statusAgain) {
      statusAgain = false;
      if (current) loadStatus();
    }
  }
}

function connectStream(s) {
  let pending = null;
  let lostTimer = null;
  let source = null;
  const flushTopics = () => {
    const topics = ALL_TOPICS.filter((t) => pending.has(t));
    pending = null;
    emitTopics(topics);
  };
  const open = () => {
    source = openStream('api/events', {
      events: {
        changes: (data) => {
          const list = Array.isArray(data.changes) ? data.changes : [];
          if (!list.length) return;
          if (!pending) {
            pending = new Set();
            later(s, TOPIC_DELAY_MS, flushTopics);
          }
          for (const t of list) pending.add(t);
        },
        ostrel: (data) => onOstrelState(data),
      },
      open: () => {
        cancel(s, lostTimer);
        lostTimer = null;
        if (getState().gatewayLost) setState({ gatewayLost: false });
      },
      failed: (closed) => {
        if (lostTimer === null && !getState().gatewayLost) {
          lostTimer = later(s, GATEWAY_LOST_MS, () => {
            lostTimer = null;
            setState({ gatewayLost: true });
          });
        }
        if (closed) {
          source.close();
          source = null;
          recheckSession(s, open);
        }
      },
    });
  };
  open();
  s.cleanups.push(() => {
    if (source) source.close();
  });
}

// The stream was refused for good (an HTTP error): still signed in? Then
// try again a little later; if not, the session is over.
async function recheckSession(s, reopen) {
  try {
    const answer = await api.get('auth/state', undefined, { quiet: true });
    if (!s.alive) return;
    if (!answer.authenticated) {
      sessionExpired();
      return;
    }
  } catch (error) {
    if (!s.alive) return;
    if (error.code === 'unauthenticated') {
      sessionExpired();
      return;
    }
  }
  later(s, STREAM_RETRY_MS, reopen);
}

function onOstrelState(data) {
  const before = getState().ostrel;
  if (data.reachable) {
    setState({ ostrel: { reachable: true, code: '', message: '' } });
    if (!before.reachable) probeAdmin();
  } else {
    setState({
      ostrel: { reachable: false, code: data.code || 'ostrel_unreachable', message: data.message || '' },
    });
  }
}

function pollRates(s) {
  const tick = async () => {
    if (document.visibilityState === 'visible') {
      const sample = await rateSample();
      if (!s.alive) return;
      if (sample) {
        setState((st) => {
          const rates = [...st.rates, sample];
          const oldest = sample.t - RATE_KEEP_MS;
          let cut = 0;
          while (cut < rates.length && rates[cut].t < oldest) cut++;
          return { rates: cut ? rates.slice(cut) : rates };
        });
      }
    }
    later(s, RATE_PERIOD_MS, tick);
  };
  tick();
}

async function rateSample() {
  const st = getState();
  const live = st.status && st.status.state === 'running' && st.ostrel.reachable && !st.unavailable && !st.restartWait;
  const zero = { t: Date.now(), proxyUp: 0, proxyDown: 0, directUp: 0, directDown: 0 };
  if (!live) return zero;
  try {
    const r = await api.get('api/v1/stats/live', undefined, { quiet: true });
    const n = (v) => (typeof v === 'number' && v > 0 ? v : 0);
    return {
      t: Date.now(),
      proxyUp: n(r.proxy && r.proxy.up),
      proxyDown: n(r.proxy && r.proxy.down),
      directUp: n(r.direct && r.direct.up),
      directDown: n(r.direct && r.direct.down),
    };
  } catch {
    return null;
  }
}

async function probeAdmin() {
  const s = current;
  if (!s) return;
  try {
    await api.get('api/v1/logs', { limit: 1 }, { quiet: true });
    if (s.alive) setState({ adminDenied: false });
  } catch (error) {
    if (s.alive && error.code === 'forbidden') setState({ adminDenied: true });
  }
}

// Ostrel answered "restarting", "starting" or "exiting": ask for the status
// every 2 s until it answers, then reload everything.
function markUnavailable(error) {
  const s = current;
  setState({ unavailable: { code: error.code, message: error.detail || '' } });
  if (!s || s.recovering) return;
  s.recovering = true;
  const attempt = async () => {
    try {
      const status = await api.get('api/v1/status', undefined, { quiet: true });
      if (!s.alive) return;
      s.recovering = false;
      setState({ unavailable: null, status, statusError: null });
      emitTopics(ALL_TOPICS);
    } catch (e) {
      if (!s.alive) return;
      if (e.code === 'unauthenticated') {
        sessionExpired();
        return;
      }
      if (UNAVAILABLE_CODES.has(e.code)) setState({ unavailable: { code: e.code, message: e.detail || '' } });
      later(s, RECOVERY_MS, attempt);
    }
  };
  later(s, RECOVERY_MS, attempt);
}

// Shows the restart overlay until Ostrel has gone down and answers again,
// or answers after `upGraceMs` without having been seen down.
export function waitForRestart(title, options = {}) {
  const s = current;
  if (!s) return;
  const grace = options.upGraceMs ?? 20000;
  const token = ++s.restartToken;
  const started = Date.now();
  let seenDown = false;
  setState({ restartWait: { title, started } });
  const check = async () => {
    if (s.restartToken !== token) return;
    try {
      const status = await api.get('api/v1/status', undefined, { quiet: true });
      if (!s.alive || s.restartToken !== token) return;
      if (seenDown || Date.now() - started > grace) {
        s.restartToken++;
        setState({ restartWait: null, unavailable: null, status, statusError: null });
        emitTopics(ALL_TOPICS);
        probeAdmin();
        toast('Ostrel is back.', { kind: 'success' });
        return;
      }
    } catch (e) {
      if (!s.alive || s.restartToken !== token) return;
      if (e.code === 'unauthenticated') {
        sessionExpired();
        return;
      }
      seenDown = true;
    }
    later(s, 1500, check);
  };
  later(s, 1000, check);
}

export function dismissRestartWait() {
  if (current) current.restartToken++;
  setState({ restartWait: null });
  loadStatus();
}

function looksLikeStatus(v) {
  return v && typeof v.state === 'string' && v.capabilities && typeof v.capabilities === 'object';
}

// One connection action at a time; the answer becomes the status when it
// is one, and the status is reloaded afterwards in any case.
async function guarded(kind, send, success) {
  if (getState().busyAction) return;
  setState({ busyAction: kind });
  try {
    const answer = await send();
    if (current && looksLikeStatus(answer)) setState({ status: answer, statusError: null });
    const message = typeof success === 'function' ? success(answer) : success;
    if (message) toast(message, { kind: 'success' });
  } catch (error) {
    toastError(error);
  } finally {
    setState({ busyAction: null });
    loadStatus();
  }
}

export const actions = {
  connect: (id) => guarded('connect', () => api.put('api/v1/connection', { profile: id })),
  connectLast: () => guarded('connect', () => api.put('api/v1/connection', { select: 'last' })),
  connectBest: (group, name) =>
    guarded(
      'connect',
      () => {
        const body = { select: 'lowest_latency', group, timeout: 120 };
        if (name) body.name = name;
        return api.put('api/v1/connection', body);
      },
      (answer) => (answer && answer.profile && answer.profile.name ? `Connected to ${answer.profile.name}` : ''),
    ),
  disconnect: () => guarded('disconnect', () => api.del('api/v1/connection')),
  restartProfile: () =>
    guarded('restart', () => api.put('api/v1/connection', { select: 'last', restart: true }), 'The profile restarted.'),
  setModes: (patch) => guarded('modes', () => api.put('api/v1/modes', patch)),
  setRoute: (id) => guarded('route', () => api.put('api/v1/routes/active', { id })),
};
