// The application's one state object (replaced on every change), topics,
// the data loader, routing, toasts, confirmations and local storage.
import { useState, useEffect, useLayoutEffect, useRef, useReducer, useCallback } from './ui.js';
import { describeError } from './errors.js';

export const ALL_TOPICS = ['status', 'groups', 'profiles', 'tests', 'settings'];
export const ROUTES = ['status', 'profiles', 'routing', 'traffic', 'connections', 'logs', 'settings', 'backup', 'system'];

const ADMIN_NOTICE_KEY = 'ostrel.adminNoticeDismissed';

export function storageGet(key, fallback) {
  try {
    const value = localStorage.getItem(key);
    return value === null ? fallback : value;
  } catch {
    return fallback;
  }
}

export function storageSet(key, value) {
  try {
    if (value === null || value === undefined) localStorage.removeItem(key);
    else localStorage.setItem(key, String(value));
  } catch {
    // not remembered without storage
  }
}

// Reset whenever a session begins or ends.
export function sessionDefaults() {
  return {
    status: null,
    statusError: null,
    ostrel: { reachable: true, code: '', message: '' },
    gatewayLost: false,
    unavailable: null,
    restartWait: null,
    adminDenied: false,
    busyAction: null,
    rates: [],
    restore: null,
  };
}

export const SIGNED_OUT = { authenticated: false, gateway: null };

let state = {
  boot: 'loading',
  bootError: null,
  auth: SIGNED_OUT,
  toasts: [],
  confirm: null,
  adminNoticeDismissed: storageGet(ADMIN_NOTICE_KEY, '') === '1',
  ...sessionDefaults(),
};
const listeners = new Set();

export function getState() {
  return state;
}

export function setState(patch) {
  const change = typeof patch === 'function' ? patch(state) : patch;
  if (!change) return;
  state = { ...state, ...change };
  for (const listener of [...listeners]) listener();
}

// Re-renders the component when the selected value changes (by identity).
export function useStore(selector) {
  const [, rerender] = useReducer((n) => n + 1, 0);
  const value = selector(state);
  const current = useRef({ selector, value });
  current.current = { selector, value };
  useLayoutEffect(() => {
    const check = () => {
      if (current.current.selector(state) !== current.current.value) rerender();
    };
    listeners.add(check);
    check();
    return () => listeners.delete(check);
  }, []);
  return value;
}

export function isBlocked(s) {
  return s.gatewayLost || !s.ostrel.reachable || !!s.unavailable || !!s.restartWait;
}

export function useBlocked() {
  return useStore(isBlocked);
}

const topicListeners = new Set();

export function onTopics(listener) {
  topicListeners.add(listener);
  return () => topicListeners.delete(listener);
}

export function emitTopics(topics) {
  const set = new Set(topics);
  for (const listener of [...topicListeners]) listener(set);
}

// Loads data with `loader` on mount, when `deps` change and when one of
// `topics` arrives (any topic after a failure). One load at a time; topic
// reloads are spaced by `throttle` ms.
export function useResource(loader, options = {}) {
  const { topics = [], deps = [], throttle = 0 } = options;
  const [result, setResult] = useState({ data: undefined, error: null, loading: true });
  const self = useRef(null);
  if (!self.current) {
    self.current = { gen: 0, inFlight: false, again: false, lastEnd: 0, timer: null, failed: false };
  }
  const loaderRef = useRef(loader);
  loaderRef.current = loader;
  const topicsRef = useRef(topics);
  topicsRef.current = topics;

  const run = useCallback(() => {
    const r = self.current;
    if (r.inFlight) {
      r.again = true;
      return;
    }
    clearTimeout(r.timer);
    r.timer = null;
    r.inFlight = true;
    const gen = r.gen;
    setResult((s) => (s.loading ? s : { ...s, loading: true }));
    const settle = (apply) => {
      if (gen !== r.gen) return;
      apply();
      r.inFlight = false;
      r.lastEnd = Date.now();
      if (r.again) {
        r.again = false;
        run();
      }
    };
    Promise.resolve()
      .then(() => loaderRef.current())
      .then(
        (data) =>
          settle(() => {
            r.failed = false;
            setResult({ data, error: null, loading: false });
          }),
        (error) =>
          settle(() => {
            r.failed = true;
            setResult((s) => ({ data: s.data, error, loading: false }));
          }),
      );
  }, []);

  useEffect(() => {
    const r = self.current;
    r.gen++;
    r.inFlight = false;
    r.again = false;
    clearTimeout(r.timer);
    r.timer = null;
    setResult({ data: undefined, error: null, loading: true });
    run();
    return () => {
      r.gen++;
      clearTimeout(r.timer);
    };
  }, deps);

  useEffect(
    () =>
      onTopics((arrived) => {
        const r = self.current;
        if (!r.failed && !topicsRef.current.some((t) => arrived.has(t))) return;
        if (r.inFlight) {
          r.again = true;
          return;
        }
        if (r.timer) return;
        const wait = Math.max(0, r.lastEnd + throttle - Date.now());
        r.timer = setTimeout(() => {
          r.timer = null;
          run();
        }, wait);
      }),
    [throttle],
  );

  const setData = useCallback(
    (update) => setResult((s) => ({ ...s, data: typeof update === 'function' ? update(s.data) : update })),
    [],
  );
  return { data: result.data, error: result.error, loading: result.loading, reload: run, setData };
}

export function useNow(period = 1000, enabled = true) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!enabled) return undefined;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), period);
    return () => clearInterval(timer);
  }, [period, enabled]);
  return now;
}

export function routeOf(hash) {
  const m = /^#\/([a-z]+)$/.exec(hash || '');
  return m && ROUTES.includes(m[1]) ? m[1] : 'status';
}

// A view with unsaved work registers a guard: an async function that asks
// whether to leave. The browser's Back and Forward and an address typed in
// change the hash before anyone can ask, so the view's address is put back
// while the question is open, and the navigation is made again after yes.
let leaveGuard = null;
let asking = false;
let shownHash = location.hash;

export function guardLeaving(ask) {
  leaveGuard = ask;
  return () => {
    if (leaveGuard === ask) leaveGuard = null;
  };
}

export function useRoute() {
  const [route, setRoute] = useState(() => routeOf(location.hash));
  useEffect(() => {
    const update = async () => {
      const next = location.hash;
      if (leaveGuard && routeOf(next) !== routeOf(shownHash)) {
        const ask = leaveGuard;
        history.pushState(null, '', `${location.pathname}${location.search}${shownHash}`);
        if (asking) return;
        asking = true;
        const leave = await ask().finally(() => {
          asking = false;
        });
        if (!leave) return;
        if (leaveGuard === ask) leaveGuard = null;
        location.hash = next;
        return;
      }
      shownHash = next;
      setRoute(routeOf(next));
    };
    window.addEventListener('hashchange', update);
    return () => window.removeEventListener('hashchange', update);
  }, []);
  return route;
}

let toastSeq = 0;
const toastTimers = new Map();

export function dismissToast(id) {
  clearTimeout(toastTimers.get(id));
  toastTimers.delete(id);
  setState((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
}

export function toast(message, options = {}) {
  const kind = options.kind || 'info';
  const timeout = options.timeout ?? (kind === 'error' ? 10000 : 5000);
  const id = ++toastSeq;
  const entry = { id, kind, message, detail: options.detail || '' };
  setState((s) => {
    const kept = [...s.toasts, entry];
    for (const gone of kept.splice(0, Math.max(0, kept.length - 5))) {
      clearTimeout(toastTimers.get(gone.id));
      toastTimers.delete(gone.id);
    }
    return { toasts: kept };
  });
  if (timeout > 0) toastTimers.set(id, setTimeout(() => dismissToast(id), timeout));
  return id;
}

export function toastError(error, context) {
  if (!error || error.name === 'AbortError' || error.code === 'unauthenticated') return;
  const { title, detail } = describeError(error);
  toast(context ? `${context}: ${title}` : title, { kind: 'error', detail });
}

// Opens the confirmation dialog; resolves true or false. A newer one
// answers the open one "no".
export function confirmDialog(options) {
  const open = state.confirm;
  if (open) open.answer(false);
  return new Promise((resolve) => {
    const entry = {
      options,
      answer(yes) {
        if (state.confirm === entry) setState({ confirm: null });
        resolve(!!yes);
      },
    };
    setState({ confirm: entry });
  });
}

export function dismissAdminNoticeFlag() {
  storageSet(ADMIN_NOTICE_KEY, '1');
  setState({ adminNoticeDismissed: true });
}
