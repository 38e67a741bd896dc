// See web_ui_restore.sh. Reuses the browser suite's fixtures; the archive
// is a backup of the simulator made with ostrelctl.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import os from 'node:os';
import { startStack, launchBrowser, signIn, CTL } from '../tests/e2e/harness.js';

const SIZE = 100 * 1024 * 1024;
const RUNS = 3;
const GOAL_MBPS = 80;

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

// Times of every upload the page starts (ms, the page's clock).
const INSTRUMENT = `(() => {
  const send = XMLHttpRequest.prototype.send;
  window.__uploads = [];
  XMLHttpRequest.prototype.send = function (body) {
    if (body instanceof Blob) {
      const u = { size: body.size };
      window.__uploads.push(u);
      this.upload.addEventListener('loadstart', () => (u.start = performance.now()));
      this.upload.addEventListener('load', () => (u.sent = performance.now()));
      this.addEventListener('load', () => (u.answered = performance.now()));
    }
    return send.call(this, body);
  };
})();`;

const stack = await startStack(['--backup-size', String(SIZE)]);
const browser = await launchBrowser();
try {
  const archive = path.join(stack.dir, 'bench.ostbackup');
  execFileSync(CTL, ['backup', 'create', '-o', archive], {
    env: { ...process.env, OSTREL_ADDR: stack.sim.addr, OSTREL_KEY_FILE: stack.sim.keyFile },
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  await context.addInitScript(INSTRUMENT);
  const page = await context.newPage();
  await signIn(page, stack.gateway);
  await page.goto(`${stack.gateway.url}#/backup`);
  const card = page.getByRole('region', { name: 'Restore' });
  const sent = [];
  const whole = [];
  for (let i = 0; i < RUNS; i++) {
    await card.getByLabel('Backup archive (.ostbackup)').setInputFiles(archive);
    await card.getByRole('button', { name: 'Upload' }).click();
    await card.getByRole('group', { name: 'Restore these parts' }).waitFor({ timeout: 120000 });
    const u = await page.evaluate(() => window.__uploads.at(-1));
    sent.push(u.sent - u.start);
    whole.push(u.answered - u.start);
    await card.getByRole('button', { name: 'Discard' }).click();
    await card.getByLabel('Backup archive (.ostbackup)').waitFor();
  }
  const mbps = (ms) => SIZE / 1e6 / (ms / 1000);
  console.log(
    `restore upload of ${SIZE / 1024 / 1024} MiB through the browser: to the gateway in ${median(sent).toFixed(0)} ms ` +
      `(${mbps(median(sent)).toFixed(0)} MB/s; goal >= ${GOAL_MBPS} MB/s), until the view shows the archive's parts ` +
      `${median(whole).toFixed(0)} ms (${mbps(median(whole)).toFixed(0)} MB/s); median of ${RUNS}; ` +
      `load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} processors`,
  );
  if (mbps(median(sent)) < GOAL_MBPS) process.exitCode = 1;
  await context.close();
} finally {
  await browser.close();
  await stack.stop();
}
