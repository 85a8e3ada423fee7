// What every browser walk of corvan's pages shares: Debian's Chromium, headless, through playwright-core;
// a watch on each page for console errors, script errors and failed requests; the checks of every page
// (no script from server text, no serious or critical axe-core violation, nothing wider than the window,
// a screenshot at 1366x768 and 390x844); the login form; and the one-line-per-check output that the
// C++ side prints. A walk ends with 1 at its first failed check (run()).
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

const axeSource = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
export const ok = (what) => console.log(`ok - ${what}`);
export const skip = (what) => console.log(`skip - ${what}`);

// The machine has no network: without these switches Chromium keeps trying to reach its services.
export const chromiumArgs = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

export class Browser {
  /** A browser on its own profile folder, for corvan at base (http://127.0.0.1:PORT); screenshots go to artefacts. */
  static async open({ base, artefacts, profile }) {
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      timeout: 60000,
      viewport: { width: 1366, height: 768 },
      args: chromiumArgs,
    });
    context.setDefaultTimeout(30000);
    return new Browser(context, base, artefacts);
  }

  constructor(context, base, artefacts) {
    this.context = context;
    this.base = base;
    this.artefacts = artefacts;
    this.shots = 0;
  }

  /** A new page of this browser, watched. */
  async newPage() {
    return this.watch(await this.context.newPage());
  }

  /**
   * Watches a page for console errors, script errors and failed requests to corvan. A page's `expected`
   * (a response predicate) and `expectedConsole` (a pattern) let a walk ask for an error answer.
   */
  watch(page) {
    const problems = [];
    // The browser's own note of an answer the test asked for (a 404 page) is no fault either.
    page.on('console', (m) => {
      if (m.type() === 'error' && !page.expectedConsole?.test(m.text())) problems.push(`console: ${m.text()}`);
    });
    page.on('pageerror', (e) => problems.push(`script: ${e.message}`));
    // A request cut short because the page went elsewhere is no fault of the page.
    page.on('requestfailed', (r) => {
      if (r.failure()?.errorText !== 'net::ERR_ABORTED') problems.push(`failed: ${r.method()} ${r.url()} ${r.failure()?.errorText}`);
    });
    page.on('response', (r) => {
      if (r.url().startsWith(this.base) && r.status() >= 400 && !page.expected?.(r)) problems.push(`status ${r.status()}: ${r.request().method()} ${r.url()}`);
    });
    page.problems = problems;
    return page;
  }

  /** The checks of every page, once its content has loaded; screenshots named NN-NAME-desktop/phone.png. */
  async checkPage(page, name) {
    await page.waitForLoadState('networkidle');
    assert.equal(await page.evaluate(() => window.__xss), undefined, `${name}: server text ran as script`);
    assert.equal(await page.locator('img[src="x"]').count(), 0, `${name}: server text became an element`);
    await page.addScriptTag({ path: axeSource });
    const accessible = async (width) => {
      const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
      const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
      assert.deepEqual(bad.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`), [], `${name}: accessibility at ${width}`);
    };
    // Long names wrap or are cut: the page keeps to the window, and no table hides columns to the side.
    const fits = async (width) => {
      const over = await page.evaluate(() => ({
        page: document.documentElement.scrollWidth - window.innerWidth,
        tables: [...document.querySelectorAll('.table-wrap')].filter((w) => w.offsetParent && w.scrollWidth > w.clientWidth + 1)
          .map((w) => w.querySelector('caption')?.textContent ?? w.closest('section')?.querySelector('h2')?.textContent ?? 'a table'),
      }));
      assert.ok(over.page <= 0, `${name}: the page is ${over.page} px wider than the window at ${width}`);
      assert.deepEqual(over.tables, [], `${name}: tables that scroll sideways at ${width}`);
    };
    // The pictures first, so that a failed check has them.
    const size = page.viewportSize();
    const n = String(++this.shots).padStart(2, '0');
    await page.screenshot({ path: `${this.artefacts}/${n}-${name}-desktop.png`, fullPage: true });
    await accessible('1366');
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(100); // lets the charts take the new width before the picture
    await page.screenshot({ path: `${this.artefacts}/${n}-${name}-phone.png`, fullPage: true });
    await accessible('390');
    await fits('390');
    // A data table's rows stack at phone width: none has columns hidden to the side.
    const sideways = await page.evaluate(() => [...document.querySelectorAll('table.stack')]
      .filter((t) => t.parentElement.scrollWidth > t.parentElement.clientWidth + 1).map((t) => t.querySelector('caption')?.textContent ?? t.id));
    assert.deepEqual(sideways, [], `${name}: tables that scroll sideways at phone width`);
    await page.setViewportSize(size);
    await page.waitForTimeout(100);
    await fits('1366');
    assert.deepEqual(page.problems, [], `${name}: console errors or failed requests`);
    ok(`${name}: no script from server text, no serious accessibility fault, no error; screenshots taken`);
  }

  /** Logs in through the login form and waits for the landing page (the dashboard by default). */
  async login(page, name, password, landing = `${this.base}/index.csp`) {
    await page.goto(`${this.base}/`);
    assert.equal(await page.title(), 'Corvan - Login', 'the login page comes first');
    await page.fill('#v_username', name);
    await page.fill('#v_password', password);
    await Promise.all([page.waitForURL(landing), page.click('button[type=submit]')]);
  }

  /** Logs out by the page's button (a POST with the token) and waits for the login page. */
  async logout(page) {
    const [out] = await Promise.all([page.waitForResponse((r) => r.url() === `${this.base}/session/invalidate`), page.click('#logout button')]);
    assert.equal(out.request().method(), 'POST');
    await page.waitForURL(/\/login\.html$|\/$/);
  }

  /** Whether a route is still the stand-in that answers 503 (built on another branch). */
  async standIn(page, path) {
    return (await page.request.get(`${this.base}${path}`)).status() === 503;
  }

  async close() {
    await this.context.close();
  }
}

/**
 * Runs a walk with a browser and ends the process: 0 when every check passed, 1 at the first failed one
 * (its stack on standard error as "not ok - ...").
 */
export async function run(options, walk) {
  const browser = await Browser.open(options);
  let failed = false;
  try {
    await walk(browser);
  } catch (e) {
    console.error(`not ok - ${e.stack ?? e}`);
    failed = true;
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
}
