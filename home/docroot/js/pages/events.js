import { get } from '../api.js';
import { change } from '../change.js';
import { $, h, attempt, date, param } from '../dom.js';
import { DataTable } from '../table.js';
import { timeChart } from '../chart.js';

const STATES = { 0: 'Succeeded', 1: 'Failed', 2: 'Changed' };
// Filters given in the link that led here (from a host's services).
const fixed = {};
for (const name of ['hostid', 'servicenameid']) if (param(name)) fixed[name] = param(name);

const dismiss = (event) => change($('#list-message'), '/api/2/reports/events/dismiss', { id: event.id }, {
  done: `Event ${event.id} dismissed: it no longer shows among your active events.`, after: () => table.refresh(),
});

const table = new DataTable($('#events'), {
  caption: 'Recorded events',
  sort: 'date',
  rowKey: (r) => r.id,
  empty: 'No events.',
  load: (params) => get('/api/2/reports/events/list', params),
  columns: [
    { label: 'Date', sort: 'date', cell: (r) => h('a', { href: `/reports/events/details?id=${encodeURIComponent(r.id)}` }, date(r.date)) },
    { label: 'Host', sort: 'hostname', cell: (r) => h('a', { href: `/status/hosts/detail?id=${encodeURIComponent(r.hostid)}` }, r.hostname) },
    { label: 'Service', sort: 'servicename', cell: (r) => r.servicename },
    { label: 'State', cell: (r) => STATES[r.eventtype] ?? String(r.eventtype) },
    { label: 'Event', sort: 'event', cell: (r) => r.event },
    { label: 'Note', sort: 'note', cell: (r) => (r.note ? 'yes' : '') },
    { label: 'Dismiss', cell: (r) => h('button', { type: 'button', class: 'secondary', 'aria-label': `Dismiss event ${r.id}`, on: { click: () => dismiss(r) } }, 'Dismiss') },
  ],
});
table.filter({ ...fixed });

$('#filter').addEventListener('submit', (e) => {
  e.preventDefault();
  const data = new FormData(e.target);
  table.filter({ ...fixed, active: data.get('active'), state: data.get('state') });
});

attempt(async () => {
  const answer = await get('/api/2/reports/events/summary');
  // The buckets come in seconds; the charts take milliseconds. A missing bucket had no event.
  const series = (answer.events ?? []).map((s) => ({ label: s.label, data: s.data.map(([t, n]) => [t * 1000, n]) }));
  timeChart($('#summary'), 'Events per half hour', series, { fill: 0, bars: true });
});
