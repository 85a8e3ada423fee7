// Loads corvan's dashboard in Debian's Chromium, headless, LOADS times with the session cookie given, and
// prints the milliseconds from navigation start until the page is filled, one line a load. Filled: the
// host table holds a row of a host and the summary chart has its canvas, and the browser has drawn the
// frame after that (the time is taken in the next animation frame). The first load fetches the scripts
// and the style sheet; the others find them in the browser's cache, as a person's next visit does.
//
// Usage: node dashboard.mjs BASE SESSION LOADS PROFILE
//   BASE     corvan's root, http://127.0.0.1:PORT
//   SESSION  the value of the vsessionid cookie of a logged-in user
//   PROFILE  an empty directory for the browser's profile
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
  const filled = () => document.querySelector('#hosts tbody tr[data-key]') && document.querySelector('#summary .chart canvas');
  const observer = new MutationObserver(() => {
    if (!filled())
      return;
    observer.disconnect();
    requestAnimationFrame(() => { window.__filled = performance.now(); });
  });
  observer.observe(document, { childList: true, subtree: true });
});
const page = await context.newPage();
let failed = false;
try {
  for (let i = 0; i < Number(loads); i++) {
    await page.goto(`${base}/index.csp`);
    await page.waitForFunction(() => window.__filled !== undefined, null, { timeout: 60000 });
    console.log((await page.evaluate(() => window.__filled)).toFixed(1));
  }
} catch (e) {
  console.error(`dashboard: ${e.message}`);
  failed = true;
} finally {
  await context.close();
}
process.exit(failed ? 1 : 0);
