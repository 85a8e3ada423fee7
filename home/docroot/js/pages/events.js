import { get } from '../api.js';
import { change } from '../change.js';
import { $, h, attempt, date, param, say } from '../dom.js';
import { DataTable } from '../table.js';
import { eventHost } from '../hosts.js';
import { timeChart } from '../chart.js';

const STATES = { 0: 'Succeeded', 1: 'Failed', 2: 'Changed' };
// Filters given in the link that led here (from a host's services).
const fixed = {};
for (const name of ['hostid', 'servicenameid']) if (param(name)) fixed[name] = param(name);

// The list does not say which events this user dismissed: those dismissed here are remembered for the
// session, so that the lists that still show them (all events, active events) mark them.
const DISMISSED = 'corvan.dismissed';
const dismissed = new Set(JSON.parse(sessionStorage.getItem(DISMISSED) ?? '[]'));
const dismiss = (event) => change($('#list-message'), '/api/2/reports/events/dismiss', { id: event.id }, {
  done: `Event ${event.id} dismissed: it no longer shows among your active events.`,
  after: () => {
    dismissed.add(String(event.id));
    sessionStorage.setItem(DISMISSED, JSON.stringify([...dismissed]));
    return table.refresh();
  },
});

const table = new DataTable($('#events'), {
  caption: 'Recorded events',
  sort: 'date',
  rowKey: (r) => r.id,
  empty: 'No events.',
  load: (params) => get('/api/2/reports/events/list', params),
  columns: [
    { label: 'Date', sort: 'date', cell: (r) => h('a', { href: `/reports/events/details?id=${encodeURIComponent(r.id)}` }, date(r.date)) },
    { label: 'Host', sort: 'hostname', cell: (r) => eventHost(r.hostid, r.hostname, r.hostremoved) },
    { label: 'Service', sort: 'servicename', cell: (r) => r.servicename },
    { label: 'State', cell: (r) => STATES[r.eventtype] ?? String(r.eventtype) },
    { label: 'Event', sort: 'event', cell: (r) => r.event },
    { label: 'Note', sort: 'note', cell: (r) => (r.note ? 'yes' : '') },
    { label: 'Dismiss', cell: (r) => (dismissed.has(String(r.id)) ? h('span', { class: 'muted' }, 'Dismissed')
      : h('button', { type: 'button', class: 'secondary', 'aria-label': `Dismiss event ${r.id}`, on: { click: () => dismiss(r) } }, 'Dismiss')) },
  ],
});
table.filter({ ...fixed });

/** Says whose events the link that led here chose, with the way back to all of them. */
async function sayFixed() {
  if (!fixed.hostid) return;
  const host = (await get('/api/2/map/id/host')).map.id.host?.[fixed.hostid] ?? `host ${fixed.hostid}`;
  let what = `the events of ${host}`;
  if (fixed.servicenameid) {
    const services = (await get('/api/2/map/service', { hostid: fixed.hostid })).map.service ?? [];
    const service = services.find((x) => String(x.id) === String(fixed.servicenameid))?.name ?? `service ${fixed.servicenameid}`;
    what = `the events of ${service} on ${host}`;
  }
  const note = $('#fixed-filter');
  say(note, `Showing only ${what}. `, 'info');
  note.append(h('a', { href: '/reports/events/' }, 'Show all events'));
}
attempt(sayFixed);

$('#filter').addEventListener('submit', (e) => {
  e.preventDefault();
  const data = new FormData(e.target);
  table.filter({ ...fixed, active: data.get('active'), state: data.get('state') });
});

attempt(async () => {
  const answer = await get('/api/2/reports/events/summary');
  // The buckets come in seconds; the charts take milliseconds. A missing bucket had no event. The axis
  // spans the whole range asked, not only the buckets that had events. The bars of a half hour stand one
  // on another: 26 failed and 21 succeeded events read as such, not as the 21 in front.
  const series = (answer.events ?? []).map((s) => ({ label: s.label, data: s.data.map(([t, n]) => [t * 1000, n]) }));
  const span = Number.isFinite(answer.datefrom) && Number.isFinite(answer.dateto) ? [answer.datefrom, answer.dateto] : undefined;
  timeChart($('#summary'), 'Events per half hour', series, { fill: 0, bars: true, span, counts: true, period: 1800, stacked: true });
});
