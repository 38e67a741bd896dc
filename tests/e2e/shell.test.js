// The frame: every navigation entry (with axe-core and screenshots in both
// schemes and at a phone width), the offline card, and the whole
// application under a sub-path behind a reverse proxy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';

import { useStack, openPage, signIn, axeViolations, screenshot, eventually } from './harness.js';

const VIEWS = ['Status', 'Profiles', 'Routing', 'Traffic', 'Connections', 'Logs', 'Settings', 'Backup', 'System'];

const env = useStack();

async function visitAll(p, shotSuffix, fullPage = true) {
  const { page } = p;
  const nav = page.getByRole('navigation', { name: 'Views' });
  for (const label of VIEWS) {
    const link = nav.getByRole('link', { name: label, exact: true });
    await link.click();
    await page.getByRole('heading', { level: 1, name: label }).waitFor();
    assert.equal(await link.getAttribute('aria-current'), 'page', `${label} is marked current`);
    assert.equal(await nav.locator('[aria-current]').count(), 1);
    assert.equal(await page.title(), `${label} · Ostrel`);
    assert.ok(await link.isVisible(), `${label} is visible in the navigation`);
    // Let loads settle so that the screenshot and axe see the finished view.
    await page.waitForLoadState('networkidle').catch(() => {});
    await page.locator('.loading').first().waitFor({ state: 'detached', timeout: 5000 }).catch(() => {});
    assert.deepEqual(await axeViolations(page), [], `${label}: axe`);
    await screenshot(page, `${label.toLowerCase()}-${shotSuffix}`, { fullPage });
  }
}

test('every navigation entry shows its view, marked current, without axe violations', async () => {
  const p = await openPage(env.browser);
  await signIn(p.page, env.stack.gateway);
  await visitAll(p, 'light');
  await p.page.emulateMedia({ colorScheme: 'dark' });
  await visitAll(p, 'dark');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('at a phone width all nine entries stay reachable in the tab bar', async () => {
  const p = await openPage(env.browser, { viewport: { width: 375, height: 740 } });
  await signIn(p.page, env.stack.gateway);
  await visitAll(p, 'phone', false);
  const overflow = await p.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the page does not scroll sideways (${overflow} px)`);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a route change moves the focus to the main area; Skip to content does too', async () => {
  const p = await openPage(env.browser);
  const { page } = p;
  await signIn(page, env.stack.gateway);
  await page.getByRole('navigation', { name: 'Views' }).getByRole('link', { name: 'Logs' }).click();
  await page.getByRole('heading', { level: 1, name: 'Logs' }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'main');
  await page.goto(`${env.stack.gateway.url}#/nonsense`);
  await page.reload();
  await page.getByRole('heading', { level: 1, name: 'Status' }).waitFor();
  await page.keyboard.press('Tab');
  const skip = page.getByRole('link', { name: 'Skip to content' });
  assert.ok(await skip.evaluate((el) => el === document.activeElement), 'the skip link comes first');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'main');
  assert.ok(page.url().endsWith('#/nonsense'), 'the skip link leaves the route alone');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a gateway that cannot be asked at boot shows the offline card; Try again boots again', async () => {
  const p = await openPage(env.browser);
  const { page } = p;
  p.allow(/request failed: GET .*\/auth\/state/);
  p.allow(/ERR_CONNECTION_REFUSED/);
  p.allow(/HTTP 401: GET .*\/api\/v1\/status|status of 401/); // the status asked for beside the check
  await page.goto(env.stack.gateway.url);
  await page.evaluate(() => localStorage.setItem('ostrel-web-token', 'some token'));
  await page.route(/\/auth\/state$/, (route) => route.abort('connectionrefused'));
  await page.reload();
  await page.getByText('Cannot reach the web UI server.').waitFor();
  await screenshot(page, 'offline-light');
  await page.unroute(/\/auth\/state$/);
  await page.getByRole('button', { name: 'Try again' }).click();
  await page.getByLabel('Password').waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

// A reverse proxy that serves the gateway under /ostrel/.
function subPathProxy(target) {
  const upstream = new URL(target);
  const server = http.createServer((req, res) => {
    if (!req.url.startsWith('/ostrel/')) {
      res.writeHead(404).end('not here');
      return;
    }
    const headers = { ...req.headers, host: upstream.host };
    if (headers.origin) headers.origin = upstream.origin;
    const out = http.request(
      { host: upstream.hostname, port: upstream.port, method: req.method, path: req.url.slice('/ostrel'.length), headers },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      },
    );
    out.on('error', () => res.destroy());
    req.pipe(out);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

test('the application works under a sub-path', async () => {
  const proxy = await subPathProxy(env.stack.gateway.url);
  const base = `http://127.0.0.1:${proxy.address().port}/ostrel/`;
  const p = await openPage(env.browser);
  const { page } = p;
  const outside = [];
  page.on('request', (r) => {
    if (!new URL(r.url()).pathname.startsWith('/ostrel/')) outside.push(r.url());
  });
  try {
    await signIn(page, { url: base, password: env.stack.gateway.password });
    await page.getByRole('heading', { level: 1, name: 'Status' }).waitFor();
    await page.getByText('Mixed inbound').waitFor();
    await page.getByRole('navigation', { name: 'Views' }).getByRole('link', { name: 'Connections' }).click();
    await page.getByRole('heading', { level: 1, name: 'Connections' }).waitFor();
    await page.reload();
    await page.getByRole('heading', { level: 1, name: 'Connections' }).waitFor();
    assert.deepEqual(outside, [], 'every request stays under the sub-path');
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
    proxy.closeAllConnections();
    proxy.close();
  }
});

test('a sixth toast pushes out the oldest; the gateway’s own "error" event is an event, not a failure', async () => {
  const p = await openPage(env.browser);
  const { page } = p;
  await page.goto(env.stack.gateway.url);
  await page.getByLabel('Password').waitFor();
  await page.evaluate(async () => {
    const { toast } = await import('./store.js');
    for (let i = 1; i <= 6; i++) toast(`Message ${i}`, { timeout: 0 });
  });
  await page.getByText('Message 6').waitFor();
  assert.equal(await page.locator('.toast').count(), 5);
  assert.equal(await page.getByText('Message 1', { exact: true }).count(), 0);

  await page.route(/\/test-stream/, (route) =>
    route.fulfill({
      status: 200,
      contentType: 'text/event-stream',
      body: 'retry: 60000\n\nevent: error\ndata: {"code":"x"}\n\nevent: changes\ndata: {"changes":["tests"]}\n\n',
    }),
  );
  const seen = await page.evaluate(async () => {
    const { openStream } = await import('./client.js');
    const log = [];
    const source = openStream('test-stream', {
      events: { error: (d) => log.push(`error ${d.code}`), changes: (d) => log.push(`changes ${d.changes}`) },
      failed: () => log.push('failed'),
    });
    await new Promise((r) => setTimeout(r, 500));
    source.close();
    return log;
  });
  assert.deepEqual(seen.slice(0, 2), ['error x', 'changes tests']);
  assert.ok(seen.slice(2).every((s) => s === 'failed'), 'only the end of the body counts as a failure');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a burst of changes reaches the views as one set of topics', async () => {
  const p = await openPage(env.browser);
  const { page } = p;
  let release;
  const ready = new Promise((r) => (release = r));
  await page.route(/\/api\/events/, async (route) => {
    await ready;
    await route.fulfill({
      status: 200,
      contentType: 'text/event-stream',
      body:
        'retry: 60000\n\n' +
        ['tests', 'status', 'profiles'].map((t) => `event: changes\ndata: {"changes":["${t}"]}\n\n`).join(''),
    });
  });
  await signIn(page, env.stack.gateway);
  await page.evaluate(async () => {
    const { onTopics } = await import('./store.js');
    window.topicSets = [];
    onTopics((set) => window.topicSets.push([...set]));
  });
  release();
  await eventually(() => page.evaluate(() => window.topicSets.length > 0), { message: 'topics' });
  await page.waitForTimeout(600);
  assert.deepEqual(await page.evaluate(() => window.topicSets), [['status', 'profiles', 'tests']]);
  await p.close();
});

test('an upload can be cancelled, and says so', async () => {
  const p = await openPage(env.browser);
  const { page } = p;
  await signIn(page, env.stack.gateway);
  const outcome = await page.evaluate(async () => {
    const { uploadFile } = await import('./client.js');
    const { promise, abort } = uploadFile('api/restore', new Blob([new Uint8Array(8 << 20)]), () => {});
    abort();
    return promise.then(
      () => 'finished',
      (e) => `${e.name}: ${e.message}`,
    );
  });
  assert.equal(outcome, 'AbortError: The upload was cancelled.');
  assert.deepEqual(p.problems, []);
  await p.close();
});
