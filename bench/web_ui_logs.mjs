// See web_ui_logs.sh. Reuses the browser suite's fixtures; the simulator's
// test controls feed the lines.
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import { startStack, launchBrowser, signIn, CTL } from '../tests/e2e/harness.js';

const RATE = 2000;
const SECONDS = 10;
const TASK_GOAL_MS = 50;
const HEAP_GOAL = 0.1;
const MiB = 1024 * 1024;

const stack = await startStack(['--test-controls', '--log-capacity', String(RATE * SECONDS * 2)]);
const browser = await launchBrowser();

const feed = () =>
  execFileSync(CTL, ['call', 'POST', '/v1/sim/log', `lines=${RATE * SECONDS}`, `rate=${RATE}`], {
    env: { ...process.env, OSTREL_ADDR: stack.sim.addr, OSTREL_KEY_FILE: stack.sim.keyFile },
  });

async function openLogs() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  await signIn(page, stack.gateway);
  await page.goto(`${stack.gateway.url}#/logs`);
  await page.locator('.log .log-line').first().waitFor();
  return { context, page };
}

const linesShown = (page) =>
  page.evaluate(() => Number(/^(\d+) line/.exec(document.querySelector('.logs-view .summary').textContent)?.[1]));

// The renderer's main-thread tasks between two moments of a trace: wall
// time and the thread's own time (ms). On a shared machine the wall time
// also counts the time that other processes held the processor.
function mainThreadTasks(trace, from, to) {
  const events = trace.traceEvents;
  const mains = new Set(
    events
      .filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args.name === 'CrRendererMain')
      .map((e) => `${e.pid}:${e.tid}`),
  );
  const tasks = events.filter((e) => e.name === 'RunTask' && e.ph === 'X' && mains.has(`${e.pid}:${e.tid}`));
  // The busiest renderer is the page's.
  const perPid = new Map();
  for (const t of tasks) perPid.set(t.pid, (perPid.get(t.pid) || 0) + t.dur);
  const pid = [...perPid.entries()].sort((a, b) => b[1] - a[1])[0][0];
  return tasks
    .filter((t) => t.pid === pid && t.ts >= from && t.ts <= to)
    .map((t) => ({ wall: t.dur / 1000, own: (t.tdur ?? t.dur) / 1000 }));
}

async function tasksRun() {
  const { context, page } = await openLogs();
  await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
  // Trace timestamps are the browser's monotonic clock in µs; bracket the feed with marks.
  await page.evaluate(() => console.timeStamp('feed-start'));
  const startTs = Date.now();
  feed();
  await page.waitForTimeout(SECONDS * 1000 + 500);
  const trace = JSON.parse((await browser.stopTracing()).toString());
  const marks = trace.traceEvents.filter((e) => e.name === 'TimeStamp');
  const from = marks.length ? marks[0].ts : 0;
  const tasks = mainThreadTasks(trace, from, from + (Date.now() - startTs) * 1000);
  const shown = await linesShown(page);
  const followed = await page.evaluate(() => {
    const el = document.querySelector('.log');
    return !document.querySelector('.log-jump') && el.scrollHeight - el.scrollTop - el.clientHeight <= 1;
  });
  await context.close();
  return { tasks, shown, followed };
}

async function heapRun() {
  const { context, page } = await openLogs();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const sample = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const { usedSize } = await cdp.send('Runtime.getHeapUsage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    return { heap: usedSize, nodes: metrics.find((m) => m.name === 'Nodes').value, lines: await linesShown(page) };
  };
  const start = Date.now();
  feed();
  while ((await linesShown(page)) < 4800) await page.waitForTimeout(100);
  await page.waitForTimeout(500);
  const first = await sample();
  await page.waitForTimeout(Math.max(0, start + SECONDS * 1000 + 500 - Date.now()));
  const last = await sample();
  await context.close();
  return { first, last };
}

try {
  const { tasks, shown, followed } = await tasksRun();
  const longest = (key) => Math.max(...tasks.map((t) => t[key]));
  const long = (key) => tasks.filter((t) => t[key] >= TASK_GOAL_MS).length;
  console.log(
    `main-thread tasks while ${RATE} lines/s arrive for ${SECONDS} s: ${tasks.length} tasks; ` +
      `longest ${longest('own').toFixed(1)} ms of the thread's own time, ${long('own')} of ${TASK_GOAL_MS} ms or more ` +
      `(goal: none); longest ${longest('wall').toFixed(1)} ms of wall time, ${long('wall')} of ${TASK_GOAL_MS} ms or more; ` +
      `${shown} lines in view at the end, ${followed ? 'still' : 'NOT'} following; load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} processors`,
  );
  const { first, last } = await heapRun();
  const growth = (last.heap - first.heap) / first.heap;
  console.log(
    `JS heap after GC: ${(first.heap / MiB).toFixed(2)} MiB with ${first.lines} lines in view, ` +
      `${(last.heap / MiB).toFixed(2)} MiB at the end (${(growth * 100).toFixed(1)} %; goal within ${HEAP_GOAL * 100} %); ` +
      `DOM nodes ${first.nodes} and ${last.nodes}`,
  );
  if (long('own') > 0 || !followed || growth > HEAP_GOAL) process.exitCode = 1;
} finally {
  await browser.close();
  await stack.stop();
}
