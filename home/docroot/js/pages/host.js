import { get } from '../api.js';
import { $, h, clear, led, param, pageMessage } from '../dom.js';
import { change } from '../change.js';
import { DataTable } from '../table.js';
import { kilobytes, reading, statisticType } from '../units.js';

const id = param('id');

function facts(dl, pairs) {
  clear(dl);
  for (const [term, value] of pairs) dl.append(h('dt', {}, term), h('dd', {}, value ?? ''));
}

// A statistic by the name of its type, with its descriptor when one tells several of a service apart.
const statisticName = (st) => {
  const { name } = statisticType(st.type);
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
    ['Up for', host.vigil.uptime ?? 'no reading since the start'],
  ]);
}

// What stops a service or its watching reaches the machine at once: asked first, as a delete is.
const ASKED = new Set(['stop', 'restart', 'unmonitor']);
let hostName = '';
const action = (service, word) => change($('#action-message'), '/api/2/admin/hosts/action', { id, service, action: word }, {
  question: ASKED.has(word) ? `${word[0].toUpperCase()}${word.slice(1)} the service ${service} on the host ${hostName}?` : undefined,
  done: `${word} sent for ${service}.`,
});

const columns = [
  { label: 'State', sort: 'led', cell: (s) => led(s.led) },
  { label: 'Service', sort: 'name', cell: (s) => s.name },
  { label: 'Type', sort: 'type', words: true, cell: (s) => s.type },
  { label: 'Status', sort: 'status', words: true, cell: (s) => s.status },
  { label: 'Events', sort: 'events', num: true, cell: (s) => h('a', { href: `/reports/events/?hostid=${encodeURIComponent(id)}&servicenameid=${encodeURIComponent(s.nameid)}` }, String(s.events)) },
  { label: 'Schedule', words: true, cell: (s) => s.every },
  { label: 'Statistics', cell: (s) => h('ul', { class: 'notes' }, s.statistics.map((st) => h('li', {}, `${statisticName(st)}: ${reading(st.type, st.value)}`))) },
];
// Shown to whom the server grants Service Actions on this host ("serviceactions"), administrator or not.
const actions = {
  label: 'Actions',
  cell: (s) => h('div', { class: 'actions' }, ['start', 'stop', 'restart', 'monitor', 'unmonitor'].map((word) =>
    h('button', { type: 'button', class: 'secondary', 'aria-label': `${word} ${s.name}`, on: { click: () => action(s.name, word) } }, word))),
};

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
      table.setColumns(answer.records.serviceactions ? [...columns, actions] : columns);
      showHost(answer.records.host);
      return { ...answer, records: answer.records.host.services };
    },
  });
  table.refresh();
}
