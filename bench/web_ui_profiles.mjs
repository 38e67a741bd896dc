// See web_ui_profiles.sh. Reuses the browser suite's fixtures.
import { startStack, launchBrowser, signIn } from '../tests/e2e/harness.js';

const RUNS = 10;
const GOAL_MS = 100;
const GROUP = 'Public relays';

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2;
};

// Runs `act` in the page and resolves with the milliseconds until the frame
// after `done()` holds: the condition is checked on each animation frame,
// and the time is taken in the next one, once the frame has been painted.
function timed(page, act, done) {
  return page.evaluate(
    ([actSrc, doneSrc]) =>
      new Promise((resolve) => {
        const act = new Function(actSrc);
        const done = new Function(doneSrc);
        const start = performance.now();
        act();
        const check = () => {
          if (!done()) return requestAnimationFrame(check);
          requestAnimationFrame(() => resolve(performance.now() - start));
        };
        requestAnimationFrame(check);
      }),
    [act, done],
  );
}

// As `timed`, for two conditions that hold one after the other: the times
// to the painted frames after each first holds.
function timedTwice(page, act, first, second) {
  return page.evaluate(
    ([actSrc, firstSrc, secondSrc]) =>
      new Promise((resolve) => {
        const act = new Function(actSrc);
        const conditions = [new Function(firstSrc), new Function(secondSrc)];
        const times = [];
        let stage = 0;
        const start = performance.now();
        act();
        const check = () => {
          while (stage < 2 && conditions[stage]()) {
            const which = stage++;
            requestAnimationFrame(() => {
              times[which] = performance.now() - start;
              if (times[0] !== undefined && times[1] !== undefined) resolve(times);
            });
          }
          if (stage < 2) requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }),
    [act, first, second],
  );
}

const stack = await startStack();
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  await signIn(page, stack.gateway);
  await page.goto(`${stack.gateway.url}#/profiles`);
  await page.locator('table.profile-table tbody tr').first().waitFor();

  const open = [];
  const whole = [];
  const filter = [];
  for (let i = 0; i < RUNS; i++) {
    // Another group first, so that choosing the big one draws its list anew.
    await page.getByRole('navigation', { name: 'Groups' }).getByRole('button').first().click();
    await page.waitForFunction(() => document.querySelectorAll('table.profile-table tbody tr').length < 300);
    // The list shows when its rows fill the window; the rest of the 300 are
    // drawn in the frames after.
    const [first, all] = await timedTwice(
      page,
      `[...document.querySelectorAll('.group-tab')].find((b) => b.textContent.includes(${JSON.stringify(GROUP)})).click()`,
      `const rows = document.querySelectorAll('table.profile-table tbody tr');
       return rows.length > 0 && (rows.length === 300 || rows[rows.length - 1].getBoundingClientRect().top > innerHeight)`,
      "return document.querySelectorAll('table.profile-table tbody tr').length === 300",
    );
    open.push(first);
    whole.push(all);
    const input = page.getByLabel('Filter profiles');
    await input.focus();
    // One keystroke as the browser delivers it: the value changes, then input fires.
    filter.push(
      await timed(
        page,
        `const el = document.getElementById('profile-filter');
         el.value = 'tokyo'; el.dispatchEvent(new InputEvent('input', { bubbles: true, data: 'o' }));`,
        "const rows = document.querySelectorAll('table.profile-table tbody tr'); return rows.length > 0 && rows.length < 300",
      ),
    );
    await input.fill('');
  }
  const line = (what, xs) =>
    `${what}: median ${median(xs).toFixed(1)} ms of ${RUNS} (min ${Math.min(...xs).toFixed(1)}, ` +
    `max ${Math.max(...xs).toFixed(1)}; goal <= ${GOAL_MS} ms)`;
  console.log(line('opening the group of 300 to its painted list', open));
  console.log(`  (all 300 rows drawn: median ${median(whole).toFixed(1)} ms)`);
  console.log(line('a keystroke in the filter to the painted filtered list', filter));
  if (median(open) > GOAL_MS || median(filter) > GOAL_MS) process.exitCode = 1;
  await context.close();
} finally {
  await browser.close();
  await stack.stop();
}
