// The events page's chart of the last 24 hours, as an operator reads it in Debian's Chromium through
// playwright-core: its time axis runs from the summary's datefrom to its dateto, however few half hours
// had events, and each half hour with events has its bar; in the busiest half hour every state's count
// shows, stacked as the legend says, the hover names the half hour under the cursor with its counts, and
// the page says how often the counts are updated. EventsChartTest stores the counts and runs this script;
// one line per check passed, the first failed check ends it with 1.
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
  // A bar for each half hour with events, inside the plot: the middle column of pixels of its half hour
  // is painted.
  const painted = await page.evaluate((times) => {
    const plot = document.querySelector('#summary').chart;
    const ctx = plot.ctx;
    return times.map((t) => {
      const left = Math.round(plot.valToPos(t + 900, 'x', true));
      const column = ctx.getImageData(left, plot.bbox.top, 1, plot.bbox.height).data;
      let coloured = 0;
      for (let i = 0; i < column.length; i += 4) if (column[i + 3] > 0 && !(column[i] === column[i + 1] && column[i + 1] === column[i + 2])) coloured++;
      return coloured;
    });
  }, [...buckets]);
  assert.ok(painted.every((n) => n > 0), `each half hour with events has a bar: ${painted}`);
  ok('each half hour with events has its bar');

  // The busiest half hour: each state's count stands on the one before it (Failed at the bottom, then
  // Changed, then Succeeded), so the middle of each count's share of the bar has its colour.
  const count = (label, t) => new Map(summary.events.find((s) => s.label === label)?.data ?? []).get(t) ?? 0;
  const total = (t) => ['Failed', 'Changed', 'Succeeded'].reduce((n, label) => n + count(label, t), 0);
  const busiest = [...buckets].sort((a, b) => total(b) - total(a))[0];
  const [failed, changed, succeeded] = ['Failed', 'Changed', 'Succeeded'].map((label) => count(label, busiest));
  assert.ok(failed > 0 && succeeded > 0, `the busiest half hour has failed and succeeded events: ${JSON.stringify(summary.events)}`);
  const shares = await page.evaluate(({ t, middles }) => {
    const plot = document.querySelector('#summary').chart;
    const x = Math.round(plot.valToPos(t + 900, 'x', true));
    const colour = (v) => [...plot.ctx.getImageData(x, Math.round(plot.valToPos(v, 'y', true)), 1, 1).data];
    return { colours: middles.map(colour), top: plot.scales.y.max };
  }, { t: busiest, middles: [failed / 2, failed + changed + succeeded / 2] });
  const [red, green] = shares.colours;
  assert.ok(red[0] - red[1] > 40, `the failed events' share of the bar is red: rgba ${red}`);
  assert.ok(green[1] - green[0] > 20, `the succeeded events' share of the bar, above the failed, is green: rgba ${green}`);
  assert.ok(shares.top >= failed + changed + succeeded, `the count axis reaches the half hour's ${failed + changed + succeeded} events: ${shares.top}`);
  const caption = await page.locator('#summary .u-legend caption').textContent();
  assert.equal(caption, 'Stacked bars, from the bottom: Failed, Changed, Succeeded');
  ok(`${failed} failed and ${succeeded} succeeded events of one half hour both show, stacked as the legend says`);

  // The hover 29 minutes into the half hour names that half hour and its counts.
  const spot = await page.evaluate((t) => {
    const plot = document.querySelector('#summary').chart;
    const box = plot.over.getBoundingClientRect();
    const clock = (s) => {
      const d = new Date(s * 1000);
      return `${d.getHours() % 12 || 12}:${String(d.getMinutes()).padStart(2, '0')}${d.getHours() < 12 ? 'am' : 'pm'}`;
    };
    return { x: box.left + plot.valToPos(t + 29 * 60, 'x'), y: box.top + box.height / 2, from: clock(t), to: clock(t + 1800) };
  }, busiest);
  await page.mouse.move(spot.x, spot.y);
  const legend = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#summary .u-legend tr.u-series')]
    .map((tr, i) => [i === 0 ? 'time' : tr.querySelector('.u-label').textContent, tr.querySelector('.u-value').textContent])));
  assert.ok(legend.time.endsWith(` ${spot.from} – ${spot.to}`), `the hover names the half hour ${spot.from} – ${spot.to}: ${JSON.stringify(legend)}`);
  assert.deepEqual([legend.Failed, legend.Changed, legend.Succeeded], [failed, changed, succeeded].map(String), `the hover's counts: ${JSON.stringify(legend)}`);
  ok('the hover names the half hour under the cursor and its counts');
  await page.locator('#summary').screenshot({ path: `${artefacts}/events-chart-hover-desktop.png` });
  await page.mouse.move(0, 0);

  // The counts come once a minute, the list at once: the page says so under the chart.
  const note = await page.locator('#summary + p').textContent();
  assert.match(note, /updated once a minute/, 'under the chart, how often it is updated');
  ok('the page says under the chart how often its counts are updated');

  for (const [name, size] of [['desktop', { width: 1366, height: 768 }], ['phone', { width: 390, height: 844 }]]) {
    await page.setViewportSize(size);
    await page.waitForTimeout(100); // lets the chart take the new width
    await page.locator('#summary').screenshot({ path: `${artefacts}/events-chart-${name}.png` });
  }
  await page.setViewportSize({ width: 1366, height: 768 });
  await browser.checkPage(page, 'events-summary');
});
