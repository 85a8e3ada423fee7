import { get } from '../api.js';
import { $, h, clear, led, param, pageMessage } from '../dom.js';
import { change } from '../change.js';
import { DataTable } from '../table.js';

const id = param('id');
const admin = document.body.dataset.admin === '1';

function facts(dl, pairs) {
  clear(dl);
  for (const [term, value] of pairs) dl.append(h('dt', {}, term), h('dd', {}, value ?? ''));
}

/** A statistic's value as the server gives it: a number, a text or a small object. */
function value(v) {
  if (v === null || v === undefined) return '';
  if (typeof v === 'object') return Object.entries(v).map(([k, x]) => `${k}: ${x}`).join(', ');
  return String(v);
}

/** A size the agent gives in kilobytes (1024 bytes), in the largest unit that shows it as 1.0 or more. */
function kilobytes(n) {
  const k = Number(n);
  if (!(k > 0)) return '';
  for (const [unit, div] of [['TB', 1024 ** 3], ['GB', 1024 ** 2], ['MB', 1024]]) {
    const shown = (k / div).toFixed(1);
    if (Number(shown) >= 1) return `${shown} ${unit}`;
  }
  return `${k} kB`;
}

// The statistic types' names with their units ("memory usage [kB]"), from the server's lookup map.
let typeNames = {};
const statisticName = (st) => {
  const name = typeNames[st.type] ?? `statistic ${st.type}`;
  return st.descriptor ? `${name} (${st.descriptor})` : name;
};

function showHost(host) {
  hostName = host.name;
  document.title = `${host.name} - Corvan`;
  $('h1').textContent = host.name;
  $('#uptime-link').setAttribute('href', `/reports/uptime/host/${encodeURIComponent(host.id)}`);
  $('#history-link').setAttribute('href', `/reports/analytics/?hostid=${encodeURIComponent(host.id)}`);
  facts($('#host'), [
    ['State', [led(host.led), host.status]],
    ['Platform', [host.platform.name, host.platform.release, host.platform.machine].filter(Boolean).join(' ')],
    ['Version', host.platform.version],
    ['CPUs', String(host.cpu.count)],
    ['Memory', kilobytes(host.memory.size)],
    ['Swap', kilobytes(host.swap.size)],
    ['Up for', host.uptime],
  ]);
  facts($('#agent'), [
    ['Id', host.vigil.id],
    ['Version', host.vigil.version],
    ['Control file', host.vigil.controlfile],
    ['Poll', `${host.vigil.poll} s`],
    ['Up for', host.vigil.uptime],
  ]);
}

// What stops a service or its watching reaches the machine at once: asked first, as a delete is.
const ASKED = new Set(['stop', 'restart', 'unmonitor']);
let hostName = '';
const action = (service, word) => change($('#action-message'), '/api/2/admin/hosts/action', { id, service, action: word }, {
  question: ASKED.has(word) ? `${word[0].toUpperCase()}${word.slice(1)} the service ${service} on the host ${hostName}?` : undefined,
  done: `${word} sent for ${service}.`,
});

let canAct = false;
const columns = [
  { label: 'State', sort: 'led', cell: (s) => led(s.led) },
  { label: 'Service', sort: 'name', cell: (s) => s.name },
  { label: 'Type', sort: 'type', words: true, cell: (s) => s.type },
  { label: 'Status', sort: 'status', words: true, cell: (s) => s.status },
  { label: 'Events', sort: 'events', num: true, cell: (s) => h('a', { href: `/reports/events/?hostid=${encodeURIComponent(id)}&servicenameid=${encodeURIComponent(s.nameid)}` }, String(s.events)) },
  { label: 'Schedule', words: true, cell: (s) => s.every },
  { label: 'Statistics', cell: (s) => h('ul', { class: 'notes' }, s.statistics.map((st) => h('li', {}, `${statisticName(st)}: ${value(st.value)}`))) },
];
if (admin) {
  columns.push({
    label: 'Actions',
    cell: (s) => (canAct ? h('div', { class: 'actions' }, ['start', 'stop', 'restart', 'monitor', 'unmonitor'].map((word) =>
      h('button', { type: 'button', class: 'secondary', 'aria-label': `${word} ${s.name}`, on: { click: () => action(s.name, word) } }, word))) : ''),
  });
}

if (!id) {
  pageMessage('No host was chosen: go back to the list of hosts.');
} else {
  const table = new DataTable($('#services'), {
    caption: 'Services of this host',
    pageSize: 1000,
    sort: 'type',
    rowKey: (s) => s.id,
    columns,
    load: async (params) => {
      const answer = await get('/api/2/status/hosts/get', { ...params, id });
      canAct = Boolean(answer.records.serviceactions);
      showHost(answer.records.host);
      return { ...answer, records: answer.records.host.services };
    },
  });
  (async () => {
    try {
      typeNames = (await get('/api/2/map/id/statisticstype')).map.id.statisticstype ?? {};
    } catch (e) {
      pageMessage(`The names of the statistics are not available: ${e.message}`, 'info');
    }
    table.refresh();
  })();
}
