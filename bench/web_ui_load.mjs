// See web_ui.sh. Reuses the browser suite's fixtures.
import { execFileSync } from 'node:child_process';
import { startStack, launchBrowser, signIn, CTL } from '../tests/e2e/harness.js';

const LOADS = 10;
const GOAL_MS = 400;

const stack = await startStack();
const browser = await launchBrowser();
try {
  execFileSync(CTL, ['connect', 'last'], {
    env: { ...process.env, OSTREL_ADDR: stack.sim.addr, OSTREL_KEY_FILE: stack.sim.keyFile },
  });
  const profile = JSON.parse(
    execFileSync(CTL, ['--json', 'status'], {
      env: { ...process.env, OSTREL_ADDR: stack.sim.addr, OSTREL_KEY_FILE: stack.sim.keyFile },
    }).toString(),
  ).profile.name;

  // Signed in once; every load then starts from a fresh context (empty
  // cache) that carries the session cookie and the stored token.
  const first = await browser.newContext();
  const page = await first.newPage();
  await signIn(page, stack.gateway);
  const storageState = await first.storageState();
  await first.close();

  const times = [];
  let files = null;
  for (let i = 0; i < LOADS; i++) {
    const context = await browser.newContext({ storageState });
    const p = await context.newPage();
    const sizes = i === 0 ? await recordSizes(context, p) : null;
    await p.goto(stack.gateway.url, { waitUntil: 'commit' });
    // Milliseconds since the navigation started, when the running profile shows.
    const ms = await p.waitForFunction(
      (name) => {
        const el = document.querySelector('.card .profile-name');
        return el && el.textContent.includes(name) && performance.now();
      },
      profile,
      { polling: 'raf', timeout: 10000 },
    );
    times.push(await ms.jsonValue());
    if (sizes) files = await sizes();
    await context.close();
  }
  times.sort((a, b) => a - b);
  const median = (times[LOADS / 2 - 1] + times[LOADS / 2]) / 2;
  console.log(`status view with the running profile: median ${median.toFixed(0)} ms of ${LOADS} loads ` +
    `(min ${times[0].toFixed(0)}, max ${times[LOADS - 1].toFixed(0)}; goal <= ${GOAL_MS} ms)`);
  console.log('bytes transferred by the first load, per file:');
  let total = 0;
  for (const [url, bytes] of files) {
    total += bytes;
    console.log(`  ${String(bytes).padStart(7)}  ${url}`);
  }
  console.log(`  ${String(total).padStart(7)}  in all (${files.length} requests)`);
  if (median > GOAL_MS) process.exitCode = 1;
} finally {
  await browser.close();
  await stack.stop();
}

// Bytes on the wire (headers and body) of every request that finished.
async function recordSizes(context, page) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  const urls = new Map();
  const done = [];
  cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
  cdp.on('Network.loadingFinished', (e) => {
    const url = new URL(urls.get(e.requestId));
    done.push([`${url.pathname}${url.search.replace(/token=[^&]+/, 'token=…')}`, e.encodedDataLength]);
  });
  return async () => {
    await page.waitForLoadState('networkidle').catch(() => {});
    return done;
  };
}
