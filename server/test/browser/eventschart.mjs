// The events page's chart of the last 24 hours, as an operator reads it in Debian's Chromium through
// playwright-core: its time axis runs from the summary's datefrom to its dateto, however few half hours
// had events, and each half hour with events has its bar. EventsChartTest stores the counts and runs this
// script; one line per check passed, the first failed check ends it with 1.
//
// Usage: node eventschart.mjs BASE ADMIN PASSWORD ARTEFACTS PROFILE BARS
import assert from 'node:assert/strict';
import { ok, run } from './browser.mjs';

const [base, admin, password, artefacts, profile, bars] = process.argv.slice(2);
if (!bars) {
  console.error('Usage: node eventschart.mjs BASE ADMIN PASSWORD ARTEFACTS PROFILE BARS');
  process.exit(2);
}

await run({ base, artefacts, profile }, async (browser) => {
  const page = await browser.newPage();
  await browser.login(page, admin, password);
  // The summary the page itself asked for: its range is the one the chart must span.
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url().startsWith(`${base}/api/2/reports/events/summary`)),
    page.goto(`${base}/reports/events/`),
  ]);
  const summary = await answer.json();
  assert.equal(summary.dateto - summary.datefrom, 86400, 'the summary names the last 24 hours');
  const buckets = new Set(summary.events.flatMap((s) => s.data.map(([t]) => t)));
  assert.equal(buckets.size, Number(bars), `the summary has ${bars} half hours with events: ${JSON.stringify(summary.events)}`);
  await page.locator('#summary canvas').first().waitFor();
  const x = await page.evaluate(() => {
    const { min, max } = document.querySelector('#summary').chart.scales.x;
    return { min, max };
  });
  assert.deepEqual(x, { min: summary.datefrom, max: summary.dateto },
    `the time axis spans ${new Date(summary.datefrom * 1000).toISOString()} to ${new Date(summary.dateto * 1000).toISOString()}, ` +
    `not ${new Date(x.min * 1000).toISOString()} to ${new Date(x.max * 1000).toISOString()}`);
  ok(`with ${bars} half hour(s) of events the time axis spans the day the summary names`);
  // A few events are counted in whole numbers.
  const counts = await page.evaluate(() => {
    const plot = document.querySelector('#summary').chart;
    return plot.axes[1]._values ?? [];
  });
  assert.ok(counts.length > 0 && counts.every((v) => /^\d+$/.test(String(v))), `the count axis reads whole numbers: ${counts}`);
  ok('the count axis reads whole numbers');
  // A bar for each half hour with events, inside the plot: its middle column of pixels is painted.
  const painted = await page.evaluate((times) => {
    const plot = document.querySelector('#summary').chart;
    const ctx = plot.ctx;
    return times.map((t) => {
      const left = Math.round(plot.valToPos(t, 'x', true));
      const column = ctx.getImageData(left, plot.bbox.top, 1, plot.bbox.height).data;
      let coloured = 0;
      for (let i = 0; i < column.length; i += 4) if (column[i + 3] > 0 && !(column[i] === column[i + 1] && column[i + 1] === column[i + 2])) coloured++;
      return coloured;
    });
  }, [...buckets]);
  assert.ok(painted.every((n) => n > 0), `each half hour with events has a bar: ${painted}`);
  ok('each half hour with events has its bar');
  await browser.checkPage(page, 'events-summary');
});
