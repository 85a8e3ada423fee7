// Loads corvan's dashboard in Debian's Chromium, headless, LOADS times with the session cookie given, and
// prints, one line a load, the milliseconds from navigation start until the page is filled and the CPU
// milliseconds the browser's processes used for the load (user and system, from /proc: on a busy machine
// the first figure grows with the wait for a CPU, the second much less); then the same two for a peer
// loaded right after each, the login page (static, no script) until its load event, which shows what any
// page costs the browser on this machine at this moment. Filled: the
// host table holds a row of a host and the summary chart has its canvas, and the browser has drawn the
// frame after that (the time is taken in the next animation frame). The first load fetches the scripts
// and the style sheet; the others find them in the browser's cache, as a person's next visit does.
//
// Usage: node dashboard.mjs BASE SESSION LOADS PROFILE
//   BASE     corvan's root, http://127.0.0.1:PORT
//   SESSION  the value of the vsessionid cookie of a logged-in user
//   PROFILE  an empty directory for the browser's profile
import { readFileSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';

const [base, session, loads, profile] = process.argv.slice(2);
if (!profile) {
  console.error('Usage: node dashboard.mjs BASE SESSION LOADS PROFILE');
  process.exit(2);
}
// playwright-core as the browser test installs it.
const { chromium } = createRequire(new URL('../../server/test/browser/package.json', import.meta.url))('playwright-core');

const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1366, height: 768 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const url = new URL(base);
await context.addCookies([{ name: 'vsessionid', value: session, domain: url.hostname, path: '/' }]);
await context.addInitScript(() => {
  let told;
  window.__filled = new Promise((resolve) => { told = resolve; });
  const filled = () => document.querySelector('#hosts tbody tr[data-key]') && document.querySelector('#summary .chart canvas');
  const observer = new MutationObserver(() => {
    if (!filled())
      return;
    observer.disconnect();
    requestAnimationFrame(() => told(performance.now()));
  });
  observer.observe(document, { childList: true, subtree: true });
});
/** CPU clock ticks (user and system) used so far by the processes below this one: the browser's. */
function browserTicks() {
  const parent = new Map(), ticks = new Map();
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    let stat;
    try {
      stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    } catch {
      continue; // gone meanwhile
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    parent.set(pid, fields[1]);
    ticks.set(pid, Number(fields[11]) + Number(fields[12]));
  }
  const mine = (pid) => {
    for (let p = parent.get(pid); p && p !== '0'; p = parent.get(p)) if (p === String(process.pid)) return true;
    return false;
  };
  return [...ticks].filter(([pid]) => mine(pid)).reduce((sum, [, t]) => sum + t, 0);
}
const tickMs = 1000 / 100; // USER_HZ, 100 on Linux

const page = await context.newPage();
let failed = false;
try {
  for (let i = 0; i < Number(loads); i++) {
    const before = browserTicks();
    await page.goto(`${base}/index.csp`);
    // Awaited in the page: polling from here would make the browser draw frames, and use CPU, meanwhile.
    const filled = await page.evaluate(() => window.__filled);
    const cpu = (browserTicks() - before) * tickMs;
    const peerBefore = browserTicks();
    await page.goto(`${base}/login.html`);
    const peer = await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd);
    console.log(`${filled.toFixed(1)} ${cpu.toFixed(0)} ${peer.toFixed(1)} ${((browserTicks() - peerBefore) * tickMs).toFixed(0)}`);
  }
} catch (e) {
  console.error(`dashboard: ${e.message}`);
  failed = true;
} finally {
  await context.close();
}
process.exit(failed ? 1 : 0);
