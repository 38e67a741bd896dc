// The browser suite's fixtures: the simulator and the gateway as processes,
// Chromium through playwright-core, and checks that every page stays free
// of console errors and failed requests.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, mkdirSync, existsSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = path.resolve(root, process.env.BUILD_DIR || 'build');
export const CTL = path.join(build, 'src/ostrelctl/ostrelctl');
export const SIM = path.join(build, 'sim/ostrel-sim');
export const SHOTS = process.env.SCREENSHOT_DIR || path.join(build, 'e2e-screenshots');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts a program and waits until a line of its output matches `ready`.
function startProcess(cmd, args, env, ready, stream = 'stdout') {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    const timer = setTimeout(() => fail(new Error(`${path.basename(cmd)} did not start:\n${out}`)), 10000);
    const fail = (err) => {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(err);
    };
    const onData = (chunk) => {
      out += chunk;
      const m = ready.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ child, match: m, output: () => out });
      }
    };
    child.stdout.on('data', (c) => (stream === 'stdout' ? onData(c) : (out += c)));
    child.stderr.on('data', (c) => (stream === 'stderr' ? onData(c) : (out += c)));
    child.on('exit', (code) => fail(new Error(`${path.basename(cmd)} exited with ${code}:\n${out}`)));
  });
}

// Stops a program started by startProcess and waits until its output has
// been read to the end.
function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode) return Promise.resolve();
  return new Promise((resolve) => {
    child.removeAllListeners('exit');
    child.on('close', () => resolve());
    child.kill('SIGTERM');
  });
}

// A sanitized build (BUILD_DIR=build-tsan) halts at its first report; the
// report in a program's output fails the test that stops the program, even
// when the program died long before.
const SANITIZER_REPORT = /ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|: runtime error: /;

async function stopChecked(started) {
  if (!started) return;
  await stopProcess(started.child);
  const out = started.output();
  if (SANITIZER_REPORT.test(out)) throw new Error(`${path.basename(started.child.spawnfile)} reported:\n${out}`);
}

// The simulator on a loopback port with a fresh key and a request record.
export class Sim {
  constructor(dir, args = []) {
    this.dir = dir;
    this.args = args;
    this.keyFile = path.join(dir, 'api.key');
    this.log = path.join(dir, 'requests.log');
    this.addr = '';
  }

  async start() {
    const listen = this.addr || '127.0.0.1:0';
    const args = ['--listen', listen, '--key-file', this.keyFile, '--request-log', this.log, ...this.args];
    const p = await startProcess(SIM, args, {}, /listening on (\S+)/);
    this.started = p;
    this.proc = p.child;
    this.addr = p.match[1];
  }

  stop() {
    return stopChecked(this.started);
  }

  // The requests the simulator received, oldest first: {method, path, body}.
  requests() {
    if (!existsSync(this.log)) return [];
    return readFileSync(this.log, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l));
  }
}

export class Gateway {
  // `args`: more flags of ostrelctl web, such as --password-file.
  constructor(dir, sim, args = []) {
    this.dir = dir;
    this.sim = sim;
    this.args = args;
  }

  // `samePort` starts it again where it listened before (its state folder,
  // and so its password, stays).
  async start({ samePort = false } = {}) {
    for (let attempt = 0; ; attempt++) {
      const port = samePort ? this.port : await freePort();
      const args = ['web', '--listen', `127.0.0.1:${port}`, '--state-dir', path.join(this.dir, 'web'), ...this.args];
      const env = { OSTREL_ADDR: this.sim.addr, OSTREL_KEY_FILE: this.sim.keyFile };
      try {
        const p = await startProcess(CTL, args, env, /serving on (\S+)/, 'stderr');
        this.started = p;
        this.proc = p.child;
        this.port = port;
        this.url = p.match[1].replace(/\/?$/, '/');
        const pw = /created the web UI password: (\S+)/.exec(p.output());
        if (pw) this.password = pw[1];
        return;
      } catch (e) {
        if (attempt >= 4) throw e;
      }
    }
  }

  stop() {
    return stopChecked(this.started);
  }
}

// A simulator and a gateway in a temporary folder.
// The stack and a browser for all tests of a file: started before the first
// test (then `ready(env)`, if given) and stopped after the last. Read
// env.stack and env.browser in tests. `simArgs` go to the simulator.
export function useStack(ready, simArgs = []) {
  const env = { stack: null, browser: null };
  before(async () => {
    env.stack = await startStack(simArgs);
    env.browser = await launchBrowser();
    await ready?.(env);
  });
  after(async () => {
    await env.browser?.close();
    await env.stack?.stop();
  });
  return env;
}

export async function startStack(simArgs = [], webArgs = []) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'ostrel-e2e-'));
  const sim = new Sim(dir, simArgs);
  await sim.start();
  const gateway = new Gateway(dir, sim, webArgs);
  await gateway.start();
  return {
    dir,
    sim,
    gateway,
    async stop() {
      try {
        await gateway.stop();
      } finally {
        await sim.stop();
        rmSync(dir, { recursive: true, force: true });
      }
    },
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

// A page that records every console error, uncaught exception and failed
// request. `allow` lists patterns of expected ones (a wrong password's 401).
export async function openPage(browser, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1280, height: 860 },
    colorScheme: options.colorScheme || 'light',
    reducedMotion: 'reduce',
    ignoreHTTPSErrors: !!options.ignoreHTTPSErrors, // the gateway's self-signed certificate
  });
  const page = await context.newPage();
  const problems = [];
  const allowed = [];
  const note = (text) => {
    if (!allowed.some((re) => re.test(text))) problems.push(text);
  };
  page.on('console', (msg) => {
    if (msg.type() === 'error') note(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => note(`exception: ${err.message}`));
  page.on('requestfailed', (req) => {
    const failure = req.failure() ? req.failure().errorText : '';
    // Streams and polls cut off by a navigation or a closing page are not failures.
    if (failure === 'net::ERR_ABORTED') return;
    note(`request failed: ${req.method()} ${req.url()} ${failure}`);
  });
  page.on('response', (res) => {
    if (res.status() >= 400) note(`HTTP ${res.status()}: ${res.request().method()} ${res.url()}`);
  });
  return {
    page,
    context,
    allow(re) {
      allowed.push(re);
    },
    problems,
    async close() {
      await context.close();
    },
  };
}

export async function signIn(page, gateway, password = gateway.password) {
  await page.goto(gateway.url);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('navigation', { name: 'Views' }).waitFor();
}

const axeSource = readFileSync(path.join(root, 'node_modules/axe-core/axe.min.js'), 'utf8');

// axe-core's serious and critical findings on the page as it stands. The
// script is evaluated over the debugging protocol, which the page's
// Content-Security-Policy does not govern.
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.help}\n  ${v.nodes.map((n) => n.target.join(' ')).join('\n  ')}`);
}

// Screenshots land in $SCREENSHOT_DIR (build/e2e-screenshots) for a person
// to look at. A phone's fixed tab bar is seen as it is only without fullPage.
export async function screenshot(page, name, { fullPage = true } = {}) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage });
}

// Polls `fn` until it returns something truthy.
export async function eventually(fn, { timeout = 10000, interval = 100, message = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${message}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// The viewport as it stands in light, in dark and at a phone width (an open
// dialog is seen as a person sees it), then back to light at its size.
export async function screenshotSchemes(page, name) {
  const size = page.viewportSize();
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await screenshot(page, `${name}-${scheme}`, { fullPage: false });
  }
  await page.setViewportSize({ width: 375, height: 800 });
  await screenshot(page, `${name}-phone`, { fullPage: false });
  await page.setViewportSize(size);
  await page.emulateMedia({ colorScheme: 'light' });
}

// Runs `body(page, stack)` in a page signed in to a stack of its own (started with
// the simulator arguments `simArgs`, e.g. --no-admin) and open at `route`;
// the page's problems must be none but `allowed`. Stops both afterwards.
export async function onOwnStack(browser, simArgs, route, allowed, body) {
  const own = await startStack(simArgs);
  const p = await openPage(browser);
  for (const re of allowed) p.allow(re);
  try {
    await signIn(p.page, own.gateway);
    await p.page.goto(`${own.gateway.url}#/${route}`);
    await body(p.page, own);
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
    await own.stop();
  }
}
