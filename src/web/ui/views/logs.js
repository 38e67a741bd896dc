// Ostrel's log, live: the gateway's log stream drawn like a terminal, with
// a filter, pause, times, copying and clearing. Lines arrive by the
// thousand, so the model keeps them in chunks and the view redraws at most
// once a frame, and only the chunks that changed.
import { html, Component, useState, useEffect, useLayoutEffect, useRef, useReducer } from '../ui.js';
import { openStream } from '../client.js';
import { ADMIN_HELP } from '../errors.js';
import { plural } from '../format.js';
import { toast, toastError, storageGet, storageSet } from '../store.js';
import { Notice } from '../components/common.js';
import { Icon } from '../components/icons.js';
import { LogModel, MAX_LINES } from './log-model.js';

const TIME_KEY = 'ostrel.logTime';
const REOPEN_MS = 3000;
const FALLBACK_MS = 250; // hidden tabs run no frames
const FOLLOW_PX = 24;

const DOWN_TEXT = {
  ostrel_unreachable: 'Ostrel is not reachable.',
  ostrel_timeout: 'Ostrel does not answer.',
  ostrel_rejected: 'Ostrel refuses the web UI.',
  restarting: 'Ostrel is restarting.',
  starting: 'Ostrel is starting.',
  exiting: 'Ostrel is shutting down.',
};

export function downText(code) {
  return `${DOWN_TEXT[code] || DOWN_TEXT.ostrel_unreachable} The log carries on when it is back.`;
}

// One chunk of lines; drawn again only when its lines, the filter or the
// time switch change.
class Chunk extends Component {
  shouldComponentUpdate(next) {
    const p = this.props;
    return next.chunk !== p.chunk || next.needle !== p.needle || next.showTime !== p.showTime;
  }

  render({ chunk, needle, showTime }) {
    const lines = needle ? chunk.lines.filter((l) => l.lower.includes(needle)) : chunk.lines;
    return html`<div class="log-chunk">
      ${lines.map(
        (l) => html`<div key=${l.id} class=${l.level ? `log-line ${l.level}` : 'log-line'}>${showTime && l.clock
            ? html`<span class="log-time">${l.clock} </span>`
            : null}${l.text}</div>`,
      )}
    </div>`;
  }
}

// The stream and the model behind the view; `draw` is asked for after
// every change and coalesces them into one redraw per frame.
function useLogStream() {
  const model = useRef(null);
  if (!model.current) model.current = new LogModel();
  const [, redraw] = useReducer((n) => n + 1, 0);
  const [down, setDownState] = useState(null);
  const downRef = useRef(null);
  // Most events clear the note: only a change costs a render.
  const setDown = (code) => {
    if (downRef.current === code) return;
    downRef.current = code;
    setDownState(code);
  };
  const [failure, setFailure] = useState(null);
  const [attempt, setAttempt] = useState(0);

  const frame = useRef({ raf: 0, timer: 0 });
  const draw = () => {
    const f = frame.current;
    if (f.raf || f.timer) return;
    const run = () => {
      cancelAnimationFrame(f.raf);
      clearTimeout(f.timer);
      f.raf = 0;
      f.timer = 0;
      redraw();
    };
    f.raf = requestAnimationFrame(run);
    f.timer = setTimeout(run, FALLBACK_MS);
  };

  useEffect(() => {
    if (failure) return undefined;
    const m = model.current;
    let source = null;
    let reopen = 0;
    const start = () => {
      source = openStream('api/logs', {
        events: {
          lines: (data) => {
            setDown(null);
            m.lines(data);
            draw();
          },
          reset: () => {
            m.reset();
            draw();
          },
          error: (data) => {
            source.close();
            setFailure({ code: data.code || 'unknown', message: data.message || '' });
          },
          ostrel: (data) => setDown(data.reachable ? null : data.code || 'ostrel_unreachable'),
        },
        open: () => {
          m.open();
          setDown(null);
          draw();
        },
        failed: (closed) => {
          if (!closed) return; // the browser reconnects by itself
          source.close();
          reopen = setTimeout(start, REOPEN_MS);
        },
      });
    };
    start();
    return () => {
      clearTimeout(reopen);
      if (source) source.close();
      cancelAnimationFrame(frame.current.raf);
      clearTimeout(frame.current.timer);
      frame.current = { raf: 0, timer: 0 };
    };
  }, [failure, attempt]);

  const retry = () => {
    setFailure(null);
    setAttempt((n) => n + 1);
  };
  return { model: model.current, draw, down, failure, retry };
}

function StreamFailure({ failure, onRetry }) {
  const tryAgain = html`<button type="button" class="btn" onClick=${onRetry}>Try again</button>`;
  if (failure.code === 'forbidden') {
    return html`<${Notice} kind="warn" icon="shield">
      <p><strong>The log needs admin rights.</strong></p><p>${ADMIN_HELP}</p><//>`;
  }
  const old = failure.code === 'not_found' || failure.code === 'method_not_allowed';
  if (old) {
    return html`<${Notice} kind="warn" actions=${failure.code === 'method_not_allowed' ? tryAgain : null}>
      <p>This Ostrel is too old to share its log with the web UI.</p><//>`;
  }
  return html`<${Notice} kind="bad" actions=${tryAgain}>
    <p><strong>The log stream stopped.</strong></p><p>${failure.message || failure.code}</p><//>`;
}

function Toolbar({ filter, setFilter, paused, held, onPause, showTime, setShowTime, onCopy, onClear }) {
  return html`<div class="toolbar">
    <div class="field inline grow">
      <label for="log-filter" class="sr-only">Filter lines</label>
      <span class="input-icon"><${Icon} name="search" size=${16} /></span>
      <input id="log-filter" type="search" placeholder="Filter lines…" value=${filter}
        onInput=${(e) => setFilter(e.currentTarget.value)} />
    </div>
    <button type="button" class="btn" aria-pressed=${paused} onClick=${onPause}>
      <${Icon} name=${paused ? 'play' : 'pause'} />
      <span>${paused ? (held ? `Resume (${held} new)` : 'Resume') : 'Pause'}</span>
    </button>
    <label class="check">
      <input type="checkbox" checked=${showTime} onChange=${(e) => setShowTime(e.currentTarget.checked)} />
      Time
    </label>
    <button type="button" class="btn" aria-label="Copy the shown lines" title="Copy the shown lines" onClick=${onCopy}>
      <${Icon} name="copy" /><span class="label-wide">Copy the shown lines</span>
    </button>
    <button type="button" class="btn" aria-label="Clear the view" title="Clear the view" onClick=${onClear}>
      <${Icon} name="trash" /><span class="label-wide">Clear the view</span>
    </button>
  </div>`;
}

function copyText(lines, showTime) {
  return lines.map((l) => (showTime && l.clock ? `${l.clock} ${l.text}` : l.text)).join('\n');
}

const gapBelow = (el) => el.scrollHeight - el.scrollTop - el.clientHeight;

// Keeps the log scrolled to its end after every redraw until the user
// scrolls up more than 24 px; scrolling back down, or `jump`, resumes it.
// Only a scroll above where the view last put the end counts as the user's:
// chunks that come into sight are laid out a frame later and may move the
// end without anyone scrolling, so the view scrolls again then.
function useFollow(box) {
  const [following, setFollowing] = useState(true);
  const state = useRef({ following: true, pinned: 0, frame: 0 });
  const set = (on) => {
    state.current.following = on;
    setFollowing(on);
  };
  const toEnd = () => {
    const el = box.current;
    if (!el) return;
    el.scrollTop = el.scrollHeight;
    state.current.pinned = el.scrollTop;
  };
  const settle = (tries) => {
    cancelAnimationFrame(state.current.frame);
    state.current.frame = requestAnimationFrame(() => {
      const el = box.current;
      if (!el || !state.current.following || gapBelow(el) <= 1) return;
      toEnd();
      if (tries > 1) settle(tries - 1);
    });
  };
  useLayoutEffect(() => {
    if (!state.current.following) return;
    toEnd();
    settle(3);
  });
  useEffect(() => () => cancelAnimationFrame(state.current.frame), []);
  const onScroll = () => {
    // A scroll event is delivered a frame late and may arrive after the
    // view has gone (the ref is null by then).
    const el = box.current;
    if (!el) return;
    const s = state.current;
    if (s.following) {
      if (el.scrollTop < s.pinned - 2 && gapBelow(el) > FOLLOW_PX) set(false);
    } else if (gapBelow(el) <= FOLLOW_PX) {
      set(true);
    }
  };
  const jump = () => {
    set(true);
    toEnd();
    settle(3);
  };
  return { following, onScroll, jump };
}

export function LogsView() {
  const { model, draw, down, failure, retry } = useLogStream();
  const [filter, setFilter] = useState('');
  const [showTime, setShowTimeState] = useState(() => storageGet(TIME_KEY, '') !== '0');
  const box = useRef(null);
  const { following, onScroll, jump } = useFollow(box);
  const needle = filter.trim().toLowerCase();

  const setShowTime = (on) => {
    setShowTimeState(on);
    storageSet(TIME_KEY, on ? null : '0');
  };
  const onPause = () => {
    if (model.paused) model.resume();
    else model.pause();
    draw();
  };
  const onClear = () => {
    model.clear();
    draw();
  };
  const onCopy = async () => {
    const lines = model.shown(needle);
    try {
      if (!navigator.clipboard) throw new Error('no clipboard');
      await navigator.clipboard.writeText(copyText(lines, showTime));
      toast(`Copied ${plural(lines.length, 'line')}.`, { kind: 'success', timeout: 2500 });
    } catch {
      toastError(new Error('Copying is not available here. Select the lines and copy them.'));
    }
  };

  const head = html`<header class="view-head"><h1>Logs</h1></header>`;
  if (failure) {
    return html`<section class="view">${head}<${StreamFailure} failure=${failure} onRetry=${retry} /></section>`;
  }
  const empty = model.total === 0;
  const hidden = !empty && needle && !model.chunks.some((c) => c.lines.some((l) => l.lower.includes(needle)));
  return html`<section class="view logs-view">
    ${head}
    ${down ? html`<${Notice} kind="warn" icon="refresh"><p>${downText(down)}</p><//>` : null}
    <${Toolbar} filter=${filter} setFilter=${setFilter} paused=${model.paused} held=${model.held.length}
      onPause=${onPause} showTime=${showTime} setShowTime=${setShowTime} onCopy=${onCopy} onClear=${onClear} />
    <div class="log-wrap">
      <div class="log" ref=${box} role="log" aria-live="off" aria-label="Ostrel's log" tabindex="0" onScroll=${onScroll}>
        ${empty
          ? html`<p class="log-empty">${model.opened ? 'No log lines yet.' : 'Connecting to the log…'}</p>`
          : model.chunks.map((c) => html`<${Chunk} key=${c.key} chunk=${c} needle=${needle} showTime=${showTime} />`)}
        ${hidden ? html`<p class="log-empty">No line matches “${filter.trim()}”.</p>` : null}
      </div>
      ${following
        ? null
        : html`<button type="button" class="btn primary small log-jump" onClick=${jump}>
            <${Icon} name="toEnd" size=${16} /><span>Jump to end</span></button>`}
    </div>
    <p class="muted summary">
      ${plural(model.total, 'line')}${needle ? ' (filtered view)' : ''}. The view keeps the newest ${MAX_LINES}.
    </p>
  </section>`;
}
