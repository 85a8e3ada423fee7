// Reads the values of one host as an operator does, in Debian's Chromium through playwright-core: on the
// host page every statistic has a label that no other statistic of its service shares and a value with its
// unit (codes as words, sizes as the memory box shows them); on the analytics page the charts of values
// around 4,500,000 (download packets, a process's memory), of the host's memory over several hundred MB
// and of a response time label their value axis with whole short forms in their unit, at both widths (a
// size's labels read back exactly as their ticks, in at most three significant digits), each chart's
// heading names its unit, and every chart's time axis spans the range chosen, however few readings it
// has. The headings of the system's charts do not repeat the host's name. ReadingsTest posts the report
// with the known values and runs this script; one line per check passed, the first failed check ends it
// with 1.
//
// Usage: node readings.mjs BASE ADMIN PASSWORD ARTEFACTS PROFILE
import assert from 'node:assert/strict';
import { ok, run } from './browser.mjs';

const [base, admin, password, artefacts, profile] = process.argv.slice(2);
if (!profile) {
  console.error('Usage: node readings.mjs BASE ADMIN PASSWORD ARTEFACTS PROFILE');
  process.exit(2);
}
const hostName = 'db-01.example.net';

// What the host page shows of the known values, by service (readings of the generated system service vary).
const EXPECTED = {
  eth0: ['link state: up', 'link speed: 1 Gb/s', 'link duplex: full duplex', 'download packets: 4.5 M packets/s',
    'download packets total: 123,456,789', 'download bytes: 501.9 kB/s', 'download bytes total: 4.3 GB',
    'download errors total: 3', 'upload bytes: 2.0 kB/s', 'upload bytes total: 1.0 MB'],
  data: ['space usage: 42.5 %', 'space used: 1.0 GB', 'space total: 200.0 GB', 'inode usage: 1.5 %', 'inodes used: 98,304',
    'filesystem read bytes: 2.0 kB/s', 'filesystem read bytes total: 4.3 GB', 'filesystem read operations: 120 operations/s',
    'filesystem read operations total: 5,000', 'filesystem write bytes: 4.0 kB/s', 'filesystem write bytes total: 1.0 GB',
    'filesystem write operations: 80 operations/s', 'filesystem write operations total: 7,000',
    'filesystem service time (read): 1.5 ms', 'filesystem service time (write): 2.5 ms', 'filesystem type: ext4'],
  'db-server': ['process uptime: 27d, 11h, 48m', 'process memory used: 2.6 GB', 'process memory used total: 4.3 GB',
    'process memory usage: 8.2 %', 'process cpu usage: 12.5 %', 'process children: 3', 'process threads: 12', 'pid: 4242',
    'process read bytes: 1.0 kB/s', 'process write bytes total: 4.0 kB'],
  web: ['ping response time: 120 ms', 'port response time (www.example.org:443/ [HTTP/TCP]): 24.8 ms',
    'certificate valid days (www.example.org:443/ [HTTP/TCP]): 90 days'],
  config: ['size: 4.0 kB', 'checksum (SHA1): da39a3ee5e6b4b0d3255bfef95601890afd80709'],
};

// The charts of values around 4,500,000, of the host's memory and of a response time: heading, the form of
// every axis label and, for sizes, the kilobytes of each label's unit, to read the labels back by.
const SIZES = { kB: 1, MB: 1024, GB: 1024 ** 2 };
const CHARTS = [
  { service: 'eth0', heading: 'download packets [packets per second]', label: /^(0|\d+(\.\d+)? M\/s)$/ },
  { service: 'db-server', heading: 'process memory used total [bytes]', label: /^(0|\d+ MB|\d+(\.\d+)? GB)$/, sizes: SIZES },
  { service: 'system', heading: 'memory used [bytes]', label: /^(0|\d+ MB|\d+(\.\d+)? GB)$/, sizes: SIZES, shot: 'memory-chart' },
  { service: 'web', heading: 'ping response time [seconds]', label: /^(0|\d+(\.\d+)? ms)$/ },
];

/** The significant digits of a label's number: "4400 MB" has 2, "0.25 GB" 2, "585.9375 MB" 7. */
const significant = (label) => label.split(' ')[0].replace('.', '').replace(/^0+/, '').replace(/0+$/, '').length;

await run({ base, artefacts, profile }, async (browser) => {
  const page = await browser.newPage();
  await browser.login(page, admin, password);
  const hosts = await page.evaluate(async () => (await (await fetch('/api/2/status/hosts/list')).json()).records);
  const host = hosts.find((x) => x.hostname === hostName);
  assert.ok(host, `the host ${hostName} is listed`);

  // ---- The host page: every statistic once a service, with its unit.
  await page.goto(`${base}/status/hosts/detail?id=${host.id}`);
  await page.locator('#services tbody tr[data-key]').first().waitFor();
  const shown = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#services tbody tr[data-key]')].map((tr) => {
    const cells = [...tr.querySelectorAll('td')];
    return [cells[1].textContent.trim(), [...tr.querySelectorAll('ul.notes li')].map((li) => li.textContent)];
  })));
  assert.deepEqual(Object.keys(shown).sort(), [hostName, 'vigil', 'config', 'data', 'db-server', 'eth0', 'web'].sort(), 'the services of the report and the agent\'s own');
  for (const [service, readings] of Object.entries(shown)) {
    const labels = readings.map((r) => r.slice(0, r.lastIndexOf(': ')));
    const twice = labels.filter((l, i) => labels.indexOf(l) !== i);
    assert.deepEqual(twice, [], `${service}: no label twice (${readings.join(' | ')})`);
    // The agent's own service logs the addresses it reported from, which a restart does not bring back.
    if (service !== 'vigil') assert.ok(readings.every((r) => !/: $/.test(r)), `${service}: every statistic has a value (${readings.join(' | ')})`);
  }
  ok('no two statistics of a service share a label');
  for (const [service, readings] of Object.entries(EXPECTED)) {
    for (const reading of readings) assert.ok(shown[service].includes(reading), `${service} shows "${reading}": ${shown[service].join(' | ')}`);
  }
  const system = shown[hostName];
  for (const pattern of [/^memory used: \d+(\.\d)? [kMG]B$/, /^memory usage: \d+(\.\d)? %$/, /^load average: \d+(\.\d+)?$/, /^cpu usage user: \d+(\.\d)? %$/]) {
    assert.ok(system.some((r) => pattern.test(r)), `the system shows ${pattern}: ${system.join(' | ')}`);
  }
  const memory = await page.evaluate(() => [...document.querySelectorAll('#host dt')].find((dt) => dt.textContent === 'Memory')?.nextElementSibling.textContent);
  assert.equal(memory, '15.6 GB', 'the memory box as before');
  ok('the host page shows the known values with their units, codes as words, sizes as the memory box does');
  await browser.checkPage(page, 'host-readings');

  // ---- The analytics charts: whole axis labels with their unit.
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url().startsWith(`${base}/reports/analytics/get`)),
    page.goto(`${base}/reports/analytics/?hostid=${host.id}`),
  ]);
  const range = (await answer.json()).records;
  await page.locator('#charts .analytics-chart .uplot').first().waitFor();
  const headings = await page.locator('#charts h2').allTextContents();
  assert.ok(headings.every((t) => t.startsWith(`${hostName}: `)), `every chart heading names the host first: ${headings}`);
  assert.ok(!headings.includes(`${hostName}: ${hostName}`), `no heading repeats the host's name: ${headings}`);
  assert.ok(headings.includes(`${hostName}: system`), `the system's charts are headed by their kind: ${headings}`);
  const axes = () => page.evaluate((charts) => charts.map(({ service, heading }) => {
    const section = [...document.querySelectorAll('#charts section')].find((s) => s.querySelector('h2').textContent.endsWith(`: ${service}`));
    const h3 = [...(section?.querySelectorAll('h3') ?? [])].find((x) => x.textContent === heading);
    const plot = h3?.nextElementSibling?.chart;
    if (!plot) return { heading, missing: [...(section?.querySelectorAll('h3') ?? [])].map((x) => x.textContent) };
    const axis = plot.axes[1];
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = axis.font[0];
    const widths = axis._values.map((v) => ctx.measureText(v).width / devicePixelRatio);
    return { heading, values: axis._values, splits: axis._splits, room: axis._size - axis.ticks.size - axis.gap, widest: Math.max(...widths) };
  }), CHARTS);
  const checkAxes = async (width) => {
    const seen = await axes();
    for (const [i, chart] of seen.entries()) {
      assert.ok(!chart.missing, `a chart "${chart.heading}" at ${width} (headings: ${chart.missing})`);
      assert.ok(chart.values.length >= 2, `${chart.heading}: the axis has labels at ${width}: ${chart.values}`);
      assert.ok(chart.widest <= chart.room, `${chart.heading}: the widest label (${chart.widest} px) fits its axis (${chart.room} px) at ${width}: ${chart.values}`);
      for (const v of chart.values) assert.match(v, CHARTS[i].label, `${chart.heading}: the label "${v}" is a short form with its unit at ${width}`);
      const { sizes } = CHARTS[i];
      if (!sizes) continue;
      // A size's label says its tick's value exactly (the ticks are kilobytes), in few digits.
      const back = chart.values.map((v) => (v === '0' ? 0 : Number(v.split(' ')[0]) * sizes[v.split(' ')[1]]));
      assert.deepEqual(back, chart.splits, `${chart.heading}: the labels read back as their ticks at ${width}: ${chart.values}`);
      assert.ok(chart.values.every((v) => significant(v) <= 3), `${chart.heading}: labels of at most three significant digits at ${width}: ${chart.values}`);
    }
  };
  // Each chart spans the range chosen ("Last hour"), however few of its readings there are.
  const spans = await page.evaluate(() => [...document.querySelectorAll('#charts .analytics-chart')].filter((c) => c.chart)
    .map((c) => ({ title: c.getAttribute('aria-label'), min: c.chart.scales.x.min, max: c.chart.scales.x.max })));
  assert.ok(spans.length >= CHARTS.length, `the charts are drawn: ${JSON.stringify(spans)}`);
  const off = spans.filter((x) => x.min !== range.from / 1000 || x.max !== range.to / 1000);
  assert.deepEqual(off, [], `every time axis spans ${new Date(range.from).toISOString()} to ${new Date(range.to).toISOString()}`);
  ok(`the time axes of all ${spans.length} charts span the hour chosen, those with two minutes of readings too`);
  // The chart under its heading, in its service's section (a heading may be part of another's).
  const chartOf = ({ service, heading }) => page.locator('#charts section')
    .filter({ has: page.locator('h2', { hasText: new RegExp(`: ${service}$`) }) })
    .locator('h3').filter({ hasText: new RegExp(`^${heading.replace(/[[\]]/g, '\\$&')}$`) }).locator('xpath=following-sibling::div[1]');
  const shoot = async (width) => {
    for (const [i, chart] of CHARTS.entries()) await chartOf(chart).screenshot({ path: `${artefacts}/${chart.shot ?? `chart-${i + 1}`}-${width}.png` });
  };
  await checkAxes(1366);
  await shoot('desktop');
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(200);
  await checkAxes(390);
  await shoot('phone');
  await page.setViewportSize({ width: 1366, height: 768 });
  ok('charts of values around 4,500,000, of the host\'s memory and of a response time show whole labels in their unit, named in the heading');
  await browser.checkPage(page, 'analytics-readings');
});
