import { get } from '../api.js';
import { $, h, say } from '../dom.js';
import { DataTable, localPages } from '../table.js';

// The overview lists hosts; a host's page (its id on the section) lists the host's services.
const hostId = $('#host-uptime')?.dataset.hostId;
let range = '0';
let last = null;

const when = (seconds) => new Date(seconds * 1000).toLocaleString();
/** A row whose percentage is over a shorter time than the period: first seen after the period began. */
const shorter = (r) => Number.isFinite(r.countedfrom) && last && r.countedfrom > last.datefrom;

const table = new DataTable($('#uptime'), {
  caption: hostId ? 'Uptime of the services' : 'Uptime of the hosts',
  pageSize: 50,
  sort: 'uptime',
  dir: 'asc',
  rowKey: (r) => r.id,
  empty: 'Nothing was monitored in this range.',
  load: localPages(async () => {
    last = await get('/api/2/reports/uptime/list', hostId ? { id: hostId, range } : { range });
    const later = last.items.some(shorter) ? ` ${hostId ? 'Services' : 'Hosts'} first seen after the start are counted from then on.` : '';
    say($('#average'), `On average ${last.uptime.toFixed(2)} % up, ${last.downtime} down, from ${when(last.datefrom)} to ${when(last.dateto)}.${later}`, 'info');
    return last.items;
  }, { name: 'name', uptime: 'uptime', events: 'events' }),
  columns: [
    { label: hostId ? 'Service' : 'Host', sort: 'name', cell: (r) => (hostId ? r.name : h('a', { href: `/reports/uptime/host/${encodeURIComponent(r.id)}` }, r.name)) },
    { label: 'Monitored', cell: (r) => (r.active ? 'yes' : 'no') },
    // A figure over less than the period says over which time: 1 minute down reads 78.18 % over 275 s.
    { label: 'Uptime', sort: 'uptime', num: true, cell: (r) => h('span', {}, `${Number(r.uptime).toFixed(2)} %`,
      shorter(r) ? h('span', { class: 'since muted' }, r.countedfrom < last.dateto ? `counted since first seen, ${when(r.countedfrom)}` : 'first seen after this range') : null) },
    { label: 'Downtime', num: true, cell: (r) => r.downtime },
    { label: 'Events', sort: 'events', num: true, cell: (r) => String(r.events) },
  ],
});
table.refresh();
$('#filter').addEventListener('submit', (e) => {
  e.preventDefault();
  range = new FormData(e.target).get('range');
  table.filter({});
});
