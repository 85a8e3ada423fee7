// Charts drawn by uPlot from the API's series {label, data: [[ms, value or null]]}: a null value is a
// gap and stays one. Each chart also keeps its points in a table for readers that cannot see it.
import uPlot from '/vendor/uplot/uPlot.esm.js';
import { h, clear } from './dom.js';
import { axisSteps, axisValues } from './units.js';

const COLOURS = ['#c62828', '#f9a825', '#2e7d32', '#1d5b96', '#6a1b9a', '#00838f', '#6b7480'];

function width(el) {
  return Math.max(280, Math.floor(el.getBoundingClientRect().width || el.parentElement?.clientWidth || 600) - 8);
}

/**
 * x values (seconds) and one column per series, aligned; missing points get fill (null: a gap). times
 * (ms) are x values too, where no series may have a point.
 */
export function align(series, fill = null, times = []) {
  const xs = [...new Set([...times, ...series.flatMap((s) => s.data.map(([ms]) => ms))])].sort((a, b) => a - b);
  const columns = series.map((s) => {
    const at = new Map(s.data.map(([ms, v]) => [ms, v]));
    return xs.map((x) => (at.has(x) ? at.get(x) : fill));
  });
  return [xs.map((ms) => ms / 1000), ...columns];
}

function pointsTable(title, series, text = String) {
  const rows = series.flatMap((s) => s.data.map(([ms, v]) =>
    h('tr', {}, h('td', {}, s.label), h('td', {}, new Date(ms).toLocaleString()), h('td', { class: 'num' }, v === null ? 'no data' : text(v)))));
  return h('details', { class: 'chart-data' }, h('summary', {}, `${title}: data`),
    h('div', { class: 'table-wrap' }, h('table', {}, h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Series'), h('th', { scope: 'col' }, 'Time'), h('th', { scope: 'col', class: 'num' }, 'Value'))), h('tbody', {}, rows))));
}

function keepWidth(plot, el) {
  new ResizeObserver(() => plot.setSize({ width: width(el), height: plot.height })).observe(el);
}

/**
 * The width of a value axis that holds its longest tick label whole (uPlot calls it with the labels of
 * each layout pass; the second pass keeps the size it found, so that the layout settles).
 */
function axisSize(u, values, axisIdx, cycleNum) {
  const axis = u.axes[axisIdx];
  if (cycleNum > 1) return axis._size;
  let size = axis.ticks.size + axis.gap;
  const longest = (values ?? []).reduce((a, v) => (String(v).length > a.length ? String(v) : a), '');
  if (longest) {
    u.ctx.font = axis.font[0];
    size += u.ctx.measureText(longest).width / devicePixelRatio;
  }
  return Math.ceil(size) + 4;
}

/** The steps of an axis of counts: whole numbers only. */
const COUNT_STEPS = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000, 500000, 1000000];

/** Stacked bars: for each series, where its bar starts (the sum of the series before it) and ends. */
function stack(u) {
  const below = u.data[0].map(() => 0);
  const ends = u.data.map((column, i) => {
    if (i === 0) return { y0: [], y1: [] };
    const y0 = [...below];
    const y1 = column.map((v, j) => (v === null || v === undefined ? v : (below[j] += v)));
    return { y0, y1 };
  });
  return ends;
}

const fmtStart = uPlot.fmtDate('{YYYY}-{MM}-{DD} {h}:{mm}{aa}');
const fmtEnd = uPlot.fmtDate('{h}:{mm}{aa}');

/**
 * A time chart of the series in el; fill is what a series lacks at another's time (null: a gap). unit
 * (of units.js) gives the value axis short labels with the unit ("4.5 M", "4.3 GB", "120 ms") and the
 * points their text. span ([from, to], seconds) is the time the chart covers, whatever its points cover;
 * a point outside it widens it. period (seconds) makes each point stand for the period that starts at
 * its time, as a count per half hour does: the chart has every period of the span (fill where no series
 * has a point), a bar covers its period, and the hover names the period under the cursor. stacked puts
 * the series' bars one on another, the first at the bottom, so that no count hides another.
 */
export function timeChart(el, title, series, { fill = null, height = 240, bars = false, unit, span, counts = false, period, stacked = false } = {}) {
  clear(el);
  el.setAttribute('role', 'figure');
  el.setAttribute('aria-label', title);
  const points = series.reduce((n, s) => n + s.data.length, 0);
  const holder = h('div', { class: 'chart', dataset: { points: String(points) } });
  el.append(holder, pointsTable(title, series, unit?.text));
  if (points === 0) {
    holder.append(h('p', { class: 'muted' }, 'No data in this range.'));
    return null;
  }
  const periods = [];
  if (period && span) for (let t = Math.ceil(span[0] / period) * period; t <= span[1]; t += period) periods.push(t * 1000);
  const data = align(series, fill, periods);
  const showPoints = !bars && data[0].length < 60;
  // The span's ends join the times as points without a value: the axis reaches them as it reaches any
  // point (the library's own range for a single time would be 1000 days), and a zoom and its undoing
  // work as usual. Undefined, not null: a bar's width follows the points that have a value.
  if (span && span[0] < data[0][0]) data.forEach((column, i) => column.unshift(i ? undefined : span[0]));
  if (span && span[1] > data[0].at(-1)) data.forEach((column, i) => column.push(i ? undefined : span[1]));
  const text = unit?.text ?? String;
  // A time the chart has no point of its own at (a span's end) had none of what a period counts.
  const value = (u, v, si, idx) => (idx === null ? '–' : v === null || v === undefined ? (period && fill !== null ? text(fill) : '–') : text(v));
  const ends = stacked ? stack({ data }) : null;
  const disp = stacked ? { y0: { unit: 1, values: (u, si) => ends[si].y0 }, y1: { unit: 1, values: (u, si) => ends[si].y1 } } : undefined;
  const incrs = counts ? COUNT_STEPS : axisSteps(unit);
  const top = stacked ? Math.max(1, ...ends.flatMap((e) => e.y1.filter((v) => Number.isFinite(v)))) : 0;
  const plot = new uPlot({
    width: width(el),
    height,
    legend: { show: true },
    // A period's bar starts at its time: the cursor is over the period that began last before it.
    cursor: period ? {
      dataIdx: (u, si, idx, x) => (idx > 0 && u.data[0][idx] > x ? idx - 1 : idx),
      points: { show: !stacked },
    } : {},
    scales: stacked ? { y: { range: () => uPlot.rangeNum(0, top, 0.1, true) } } : {},
    series: [period ? { value: (u, v, si, idx) => (idx === null || v === null ? '–' : periodText(v, period)) } : {},
      ...series.map((s, i) => ({
        label: s.label,
        stroke: COLOURS[i % COLOURS.length],
        fill: bars ? COLOURS[i % COLOURS.length] + '99' : undefined,
        width: 2,
        spanGaps: false,
        paths: bars ? uPlot.paths.bars({ size: [0.8, 40], align: period ? 1 : 0, disp }) : undefined,
        points: { show: showPoints },
        value: unit || period ? value : undefined,
      }))],
    // Counts go in whole steps: a few events never read as 0.2, 0.4; sizes in binary ones.
    axes: [{}, { size: axisSize, values: axisValues(unit), ...(incrs ? { incrs } : {}) }],
  }, data, holder);
  if (stacked) {
    // The legend says how the bars are laid, in the order they stand.
    holder.querySelector('.u-legend')?.prepend(h('caption', { class: 'chart-stacked' }, `Stacked bars, from the bottom: ${series.map((s) => s.label).join(', ')}`));
  }
  keepWidth(plot, el);
  // The figure keeps its chart, for whoever reads its scales and axes (the browser test does).
  el.chart = plot;
  return plot;
}

/** The period of length seconds in which the time t (seconds) falls: "2026-12-15 10:00pm – 10:30pm". */
function periodText(t, seconds) {
  const start = Math.floor(t / seconds) * seconds;
  return `${fmtStart(new Date(start * 1000))} – ${fmtEnd(new Date((start + seconds) * 1000))}`;
}

/** label broken into lines of about chars characters at blanks and after slashes; a word is never cut. */
export function wrapLabel(label, chars) {
  const lines = [];
  for (const word of String(label).split(/\s+|(?<=\/)/).filter(Boolean)) {
    const last = lines.length - 1;
    const gap = last >= 0 && !lines[last].endsWith('/') ? ' ' : '';
    if (last >= 0 && lines[last].length + gap.length + word.length <= chars) lines[last] += gap + word;
    else lines.push(word);
  }
  return lines.join('\n');
}

/**
 * Counts per category as horizontal bars, one a row with its label whole beside it: [{label, data, colour}]
 * (a bar without a colour takes the brand's). The counts are listed under the chart too.
 */
export function barChart(el, title, items, { height } = {}) {
  clear(el);
  el.setAttribute('role', 'figure');
  el.setAttribute('aria-label', title);
  const holder = h('div', { class: 'chart', dataset: { points: String(items.length) } });
  const list = h('ul', { class: 'chart-legend' }, items.map((i) => h('li', {}, `${i.label}: ${i.data}`)));
  el.append(holder, list);
  if (!items.length) {
    holder.append(h('p', { class: 'muted' }, 'No hosts.'));
    return null;
  }
  const labels = items.map((i) => wrapLabel(i.label ?? '', 16));
  const longest = Math.max(...labels.flatMap((l) => l.split('\n')).map((l) => l.length));
  const lineCount = Math.max(...labels.map((l) => l.split('\n').length));
  const colours = items.map((i) => i.colour ?? '#1e4060');
  const ys = items.map((_, i) => i);
  const plot = new uPlot({
    width: width(el),
    height: height ?? Math.max(180, items.length * (lineCount * 16 + 12) + 50),
    legend: { show: false },
    scales: {
      x: { time: false, ori: 1, dir: -1, range: [-0.5, items.length - 0.5] },
      y: { ori: 0, dir: 1, range: (u, min, max) => [0, Math.max(1, max)] },
    },
    series: [{}, {
      label: 'Hosts',
      width: 0,
      fill: colours[0],
      paths: uPlot.paths.bars({ size: [0.7, 60], disp: { fill: { unit: 3, values: () => colours } } }),
      points: { show: false },
    }],
    axes: [
      // The category names, left of their bars, at about 7 px a character of the axis font.
      { side: 3, splits: () => ys, size: longest * 7 + 16, gap: 6, values: (u, splits) => splits.map((y) => labels[y] ?? '') },
      { side: 2, size: 40, incrs: COUNT_STEPS },
    ],
  }, [ys, items.map((i) => i.data)], holder);
  keepWidth(plot, el);
  return plot;
}
