// See web_soak.sh. The gateway over HTTPS and HTTP/2 against ostrel-sim,
// both on loopback, for SOAK_MINUTES (10): 64 event and log streams held
// open, browser tabs that poll proxied calls and reload static files,
// sign-ins (one in four with a wrong password) followed by a few calls and
// a sign-out, and the simulator restarted on its address every minute.
import { execFile } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import http2 from 'node:http2';
import { setTimeout as sleep } from 'node:timers/promises';
import { startStack, CTL } from '../tests/e2e/harness.js';

const MINUTES = Number(process.env.SOAK_MINUTES || 10);
const STREAMS = 64; // half event streams, half log streams
const PER_CONN = 16; // streams per HTTP/2 connection (the gateway allows 32)
const TABS = 4;
const BACK_GOAL_MS = 5000;
const RSS_GOAL = 0.1;
const LOG_RATE = 20; // lines a second from each simulator

const stack = await startStack(['--test-controls'], ['--tls', 'on']);
const { sim, gateway } = stack;
const origin = gateway.url.replace(/\/$/, '');
const started = Date.now();
const until = started + MINUTES * 60000;
const now = () => Date.now() - started;
let running = true;

// ---- HTTP/2 requests ----

function connect() {
  const c = http2.connect(origin, { rejectUnauthorized: false });
  c.on('error', () => {}); // a request's own error says what went wrong
  return c;
}

function request(conn, method, path, { headers = {}, body } = {}) {
  return new Promise((resolve) => {
    let req;
    try {
      req = conn.request({ ':method': method, ':path': path, ...headers });
    } catch {
      resolve({ status: 0, body: '' });
      return;
    }
    const chunks = [];
    let status = 0;
    req.setTimeout(20000, () => req.close(http2.constants.NGHTTP2_CANCEL));
    req.on('response', (h) => (status = h[':status']));
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => resolve({ status, body: Buffer.concat(chunks).toString() }));
    req.on('error', () => resolve({ status: 0, body: '' }));
    req.on('close', () => resolve({ status, body: Buffer.concat(chunks).toString() }));
    req.end(body);
  });
}

// Status counts per kind of request: 2xx, 4xx, 5xx, or "failed" (no answer).
const counts = {};
function count(kind, status) {
  const k = (counts[kind] ||= { '2xx': 0, '4xx': 0, '5xx': 0, failed: 0 });
  if (status >= 200 && status < 300) k['2xx']++;
  else if (status >= 400 && status < 500) k['4xx']++;
  else if (status >= 500) k['5xx']++;
  else k.failed++;
}

async function wrongSignIn(conn) {
  const r = await request(conn, 'POST', '/auth/login', {
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ password: 'not-the-password' }),
  });
  count('wrong login', r.status);
}

// The session cookie comes in a header the plain request() does not keep.
async function signInWithCookie(conn) {
  return new Promise((resolve) => {
    const req = conn.request({ ':method': 'POST', ':path': '/auth/login', 'content-type': 'application/json' });
    let cookie = '';
    const chunks = [];
    req.on('response', (h) => {
      count('login', h[':status']);
      cookie = (h['set-cookie'] || []).map((c) => c.split(';')[0]).join('; ');
    });
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString();
      resolve(cookie ? { cookie, csrf: JSON.parse(body).csrf } : null);
    });
    req.on('error', () => resolve(null));
    req.end(JSON.stringify({ password: gateway.password }));
  });
}

const withSession = (s) => ({ cookie: s.cookie, 'x-csrf-token': s.csrf });

// ---- streams ----

// One server-sent event stream that comes back like a browser's
// EventSource when it ends. `back` holds, per restart, when the stream
// first showed the simulator's new instance.
class Stream {
  constructor(conn, session, kind) {
    this.conn = conn;
    this.session = session;
    this.kind = kind; // 'events' or 'logs'
    this.reopened = 0;
    this.back = new Map();
    this.open();
  }

  open() {
    if (this.conn.conn.destroyed || this.conn.conn.closed) this.conn.conn = connect();
    const path = `/api/${this.kind}?token=${encodeURIComponent(this.session.csrf)}`;
    let req;
    try {
      req = this.conn.conn.request({ ':path': path, cookie: this.session.cookie });
    } catch {
      this.again();
      return;
    }
    let buf = '';
    req.setEncoding('utf8');
    req.on('data', (d) => {
      buf += d;
      let end;
      while ((end = buf.indexOf('\n\n')) >= 0) {
        this.event(buf.slice(0, end));
        buf = buf.slice(end + 2);
      }
    });
    req.on('close', () => this.again());
    req.on('error', () => {});
    req.end();
    this.req = req;
  }

  again() {
    if (!running || this.closed) return;
    this.closed = true;
    this.reopened++;
    setTimeout(() => {
      this.closed = false;
      if (running) this.open();
    }, 1000);
  }

  event(text) {
    const name = /^event: (.*)$/m.exec(text)?.[1];
    const data = /^data: (.*)$/m.exec(text)?.[1] || '';
    const restart = restarts.at(-1);
    if (!restart || this.back.has(restart.at)) return;
    const sign =
      this.kind === 'events'
        ? name === 'changes' || (name === 'ostrel' && data.includes('"reachable":true'))
        : name === 'reset' || name === 'lines';
    if (sign && now() >= restart.at) this.back.set(restart.at, now() - restart.at);
  }

  stop() {
    this.req?.close();
  }
}

// ---- simulator ----

const restarts = [];

function feedLogs() {
  const env = { ...process.env, OSTREL_ADDR: sim.addr, OSTREL_KEY_FILE: sim.keyFile };
  const args = ['call', 'POST', '/v1/sim/log', `lines=${LOG_RATE * 70}`, `rate=${LOG_RATE}`];
  execFile(CTL, args, { env }, () => {});
}

async function restartSim() {
  await sim.stop();
  await sim.start();
  restarts.push({ at: now() });
  feedLogs();
}

// ---- the gateway's resources ----

function gatewayFigures() {
  const pid = gateway.proc.pid;
  const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  return { rss, fds: readdirSync(`/proc/${pid}/fd`).length };
}

// Taken with the tabs and sign-ins paused for longer than the gateway keeps
// an idle API connection, so that samples are taken in the same state.
const QUIET_MS = 11500;
let paused = false;
async function quietFigures() {
  paused = true;
  await sleep(QUIET_MS);
  const f = gatewayFigures();
  paused = false;
  return f;
}

// ---- traffic ----

const STATIC = ['/', '/app.js', '/style.css', '/ui.js', '/store.js', '/views/status.js', '/vendor/preact.js'];
const POLLED = ['/api/v1/status', '/api/v1/stats/live'];
const LOADED = ['/api/v1/groups', '/api/v1/profiles', '/api/v1/tests', '/api/v1/routes', '/api/v1/stats/traffic'];

async function tab(i) {
  const conn = connect();
  let session = null;
  while (!session && Date.now() < until) session = (await signInWithCookie(conn)) || (await sleep(1000));
  for (let tick = i; running && Date.now() < until; tick++) {
    await sleep(paused ? 200 : 500);
    if (paused) continue;
    const calls = [...POLLED];
    if (tick % 10 === 0) calls.push(...LOADED);
    const answers = await Promise.all(calls.map((p) => request(conn, 'GET', p, { headers: withSession(session) })));
    answers.forEach((r) => count('proxied', r.status));
    if (tick % 60 === 0) {
      const files = await Promise.all(STATIC.map((p) => request(conn, 'GET', p)));
      files.forEach((r) => count('static', r.status));
    }
  }
  conn.close();
}

async function signIns() {
  for (let n = 0; running && Date.now() < until; n++) {
    await sleep(2000);
    if (paused) continue;
    const conn = connect();
    const page = await request(conn, 'GET', '/');
    count('static', page.status);
    if (n % 4 === 3) {
      await wrongSignIn(conn);
    } else {
      const s = await signInWithCookie(conn);
      if (s) {
        count('proxied', (await request(conn, 'GET', '/api/v1/status', { headers: withSession(s) })).status);
        count('auth', (await request(conn, 'GET', '/auth/state', { headers: withSession(s) })).status);
        count('auth', (await request(conn, 'POST', '/auth/logout', { headers: withSession(s) })).status);
      }
    }
    conn.close();
  }
}

// ---- run ----

feedLogs();
const loginConn = connect();
const streamSession = await signInWithCookie(loginConn);
loginConn.close();
if (!streamSession) throw new Error('could not sign in');
const streamConns = [];
const streams = [];
for (let i = 0; i < STREAMS; i++) {
  if (i % PER_CONN === 0) streamConns.push({ conn: connect() });
  streams.push(new Stream(streamConns.at(-1), streamSession, i % 2 ? 'logs' : 'events'));
}
const work = [signIns(), ...Array.from({ length: TABS }, (_, i) => tab(i))];

const samples = [];
for (let minute = 1; minute <= MINUTES; minute++) {
  await sleep(Math.max(0, minute * 60000 - now() - QUIET_MS));
  samples.push({ minute, ...(await quietFigures()) });
  if (minute < MINUTES) await restartSim();
}
running = false;
await Promise.all(work);
for (const s of streams) s.stop();
for (const c of streamConns) c.conn.close();

// ---- report ----

const MiB = (kib) => (kib / 1024).toFixed(1);
console.log(`${MINUTES} minutes, ${STREAMS} streams, ${restarts.length} simulator restarts`);
for (const [kind, k] of Object.entries(counts))
  console.log(`  ${kind}: ${k['2xx']} 2xx, ${k['4xx']} 4xx, ${k['5xx']} 5xx, ${k.failed} without answer`);
console.log(`  gateway per minute, RSS MiB: ${samples.map((s) => MiB(s.rss)).join(' ')}`);
console.log(`  gateway per minute, descriptors: ${samples.map((s) => s.fds).join(' ')}`);
const first = samples[0];
const last = samples.at(-1);
const rssGrowth = last.rss / first.rss - 1;
const rssOK = rssGrowth <= RSS_GOAL;
const fdsOK = last.fds <= first.fds;
console.log(
  `resident memory: ${MiB(first.rss)} MiB after the first minute, ${MiB(last.rss)} MiB at the end ` +
    `(${(rssGrowth * 100).toFixed(1)} %, goal <= ${RSS_GOAL * 100} %)`,
);
console.log(`descriptors: ${first.fds} after the first minute, ${last.fds} at the end (goal: no growth)`);
let late = 0;
let slowest = 0;
restarts.forEach((r, i) => {
  const times = streams.map((s) => s.back.get(r.at));
  const missing = times.filter((t) => t === undefined || t > BACK_GOAL_MS).length;
  const worst = Math.max(...times.map((t) => t ?? Infinity));
  late += missing;
  slowest = Math.max(slowest, worst);
  console.log(
    `  restart ${i + 1} at ${(r.at / 1000).toFixed(0)} s: every stream back within ${
      Number.isFinite(worst) ? worst + ' ms' : 'never'
    }${missing ? `, ${missing} not within ${BACK_GOAL_MS / 1000} s` : ''}`,
  );
});
console.log(
  `streams back after each restart: slowest ${Number.isFinite(slowest) ? slowest + ' ms' : 'never'} ` +
    `(goal <= ${BACK_GOAL_MS} ms), ${late} late; streams reopened ${streams.reduce((n, s) => n + s.reopened, 0)} times`,
);
await stack.stop();
process.exit(rssOK && fdsOK && late === 0 ? 0 : 1);
