// Charts drawn by uPlot from the API's series {label, data: [[ms, value or null]]}: a null value is a
// gap and stays one. Each chart also keeps its points in a table for readers that cannot see it.
import uPlot from '/vendor/uplot/uPlot.esm.js';
import { h, clear } from './dom.js';

const COLOURS = ['#c62828', '#f9a825', '#2e7d32', '#1d5b96', '#6a1b9a', '#00838f', '#6b7480'];

function width(el) {
  return Math.max(280, Math.floor(el.getBoundingClientRect().width || el.parentElement?.clientWidth || 600) - 8);
}

/** x values (seconds) and one column per series, aligned; missing points get fill (null: a gap). */
export function align(series, fill = null) {
  const xs = [...new Set(series.flatMap((s) => s.data.map(([ms]) => ms)))].sort((a, b) => a - b);
  const columns = series.map((s) => {
    const at = new Map(s.data.map(([ms, v]) => [ms, v]));
    return xs.map((x) => (at.has(x) ? at.get(x) : fill));
  });
  return [xs.map((ms) => ms / 1000), ...columns];
}

function pointsTable(title, series) {
  const rows = series.flatMap((s) => s.data.map(([ms, v]) =>
    h('tr', {}, h('td', {}, s.label), h('td', {}, new Date(ms).toLocaleString()), h('td', { class: 'num' }, v === null ? 'no data' : String(v)))));
  return h('details', { class: 'chart-data' }, h('summary', {}, `${title}: data`),
    h('div', { class: 'table-wrap' }, h('table', {}, h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Series'), h('th', { scope: 'col' }, 'Time'), h('th', { scope: 'col', class: 'num' }, 'Value'))), h('tbody', {}, rows))));
}

function keepWidth(plot, el) {
  new ResizeObserver(() => plot.setSize({ width: width(el), height: plot.height })).observe(el);
}

/** A time chart of the series in el; fill is what a series lacks at another's time (null: a gap). */
export function timeChart(el, title, series, { fill = null, height = 240, bars = false } = {}) {
  clear(el);
  el.setAttribute('role', 'figure');
  el.setAttribute('aria-label', title);
  const data = align(series, fill);
  const holder = h('div', { class: 'chart', dataset: { points: String(series.reduce((n, s) => n + s.data.length, 0)) } });
  el.append(holder, pointsTable(title, series));
  if (data[0].length === 0) {
    holder.append(h('p', { class: 'muted' }, 'No data in this range.'));
    return null;
  }
  const plot = new uPlot({
    width: width(el),
    height,
    legend: { show: true },
    series: [{}, ...series.map((s, i) => ({
      label: s.label,
      stroke: COLOURS[i % COLOURS.length],
      fill: bars ? COLOURS[i % COLOURS.length] + '99' : undefined,
      width: 2,
      spanGaps: false,
      paths: bars ? uPlot.paths.bars({ size: [0.8, 40] }) : undefined,
      points: { show: data[0].length < 60 },
    }))],
    axes: [{}, { size: 60 }],
  }, data, holder);
  keepWidth(plot, el);
  return plot;
}

/** label on at most two lines of chars characters each, words kept whole where they fit, cut with "…". */
export function fitLabel(label, chars) {
  const lines = [];
  // A line may break after a slash too, which stays.
  for (const word of label.split(/\s+|(?<=\/)/).filter(Boolean)) {
    const last = lines.length - 1;
    const gap = last >= 0 && !lines[last].endsWith('/') ? ' ' : '';
    if (last >= 0 && lines[last].length + gap.length + word.length <= chars) lines[last] += gap + word;
    else lines.push(word);
  }
  const cut = (text, more) => (text.length > chars || more ? `${text.slice(0, Math.max(1, Math.min(text.length, chars - 1)))}…` : text);
  return lines.slice(0, 2).map((line, i) => cut(line, i === 1 && lines.length > 2)).join('\n');
}

/** Counts per category as bars: [{label, data: N}]; the full labels are listed under the chart. */
export function barChart(el, title, items, { height = 220 } = {}) {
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
  const xs = items.map((_, i) => i);
  const plot = new uPlot({
    width: width(el),
    height,
    legend: { show: false },
    scales: { x: { time: false, range: [-0.5, items.length - 0.5] }, y: { range: (u, min, max) => [0, Math.max(1, max)] } },
    series: [{}, {
      label: 'Hosts',
      stroke: '#1e4060',
      fill: '#1e406099',
      paths: uPlot.paths.bars({ size: [0.7, 80] }),
      points: { show: false },
    }],
    axes: [
      // Each bar's room at about 7 px a character of the axis font.
      { splits: () => xs, size: 44, values: (u, splits) => splits.map((x) => fitLabel(items[x]?.label ?? '', Math.max(4, Math.floor(u.width * 0.85 / items.length / 7)))) },
      { size: 40, incrs: [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000] },
    ],
  }, [xs, items.map((i) => i.data)], holder);
  keepWidth(plot, el);
  return plot;
}
