import { get } from '../api.js';
import { $, h, clear, attempt, param, pageMessage } from '../dom.js';
import { timeChart } from '../chart.js';
import { statisticType } from '../units.js';

/** False when the link names a host that is not among them (removed since the page was made): the
 *  select would open on another host, whose charts would read as this one's. */
async function hosts() {
  const list = await get('/api/2/status/hosts/list', { results: 1000, sort: 'hostname', dir: 'asc' });
  const select = $('#hostid');
  for (const x of list.records) select.append(h('option', { value: String(x.id), title: x.hostname, selected: param('hostid') === String(x.id) }, x.hostname));
  const wanted = param('hostid');
  return !wanted || list.records.some((x) => String(x.id) === wanted);
}

const SYSTEM = 5;

/** One chart a statistic: their units differ. The server marks a gap with a null point. */
async function show() {
  const box = clear($('#charts'));
  const data = new FormData($('#filter'));
  const answer = await get('/reports/analytics/get', { hostid: data.get('hostid'), range: data.get('range') });
  // Every chart spans the range chosen (the answer's from and to, in ms), however few readings it has.
  const { from, to } = answer.records;
  const span = Number.isFinite(from) && Number.isFinite(to) ? [from / 1000, to / 1000] : undefined;
  for (const host of answer.records.hosts) {
    for (const service of host.services) {
      if (!service.statistics.length) continue;
      // The system's service carries the host's name: it is named by its kind instead.
      const section = h('section', { class: 'panel' }, h('h2', {}, `${host.name}: ${service.type === SYSTEM ? 'system' : service.name}`));
      box.append(section);
      for (const s of service.statistics) {
        // The server labels a statistic by its descriptor where it has one, else by its type's description.
        const { name, unit, described } = statisticType(s.type);
        const label = described && s.label && s.label !== name ? `${name} (${s.label})` : name;
        const chart = h('div', { class: 'analytics-chart' });
        section.append(h('h3', {}, `${label} [${unit.name}]`), chart);
        timeChart(chart, `${service.name}: ${label} in ${unit.name}`, [{ label, data: s.data }], { unit, span });
      }
    }
  }
  if (!box.children.length) box.append(h('p', { class: 'panel muted' }, 'No statistics in this range.'));
}

attempt(async () => {
  if (await hosts()) return show();
  pageMessage(`Host ${param('hostid')} does not exist: it may have been deleted. Choose a host to see its charts.`);
});
$('#filter').addEventListener('submit', (e) => {
  e.preventDefault();
  attempt(show);
});
