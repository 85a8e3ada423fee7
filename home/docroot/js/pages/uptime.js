import { get } from '../api.js';
import { $, h, say } from '../dom.js';
import { DataTable, localPages } from '../table.js';

// The overview lists hosts; a host's page (its id on the section) lists the host's services.
const hostId = $('#host-uptime')?.dataset.hostId;
let range = '0';
let last = null;

const table = new DataTable($('#uptime'), {
  caption: hostId ? 'Uptime of the services' : 'Uptime of the hosts',
  pageSize: 50,
  sort: 'uptime',
  dir: 'asc',
  rowKey: (r) => r.id,
  empty: 'Nothing was monitored in this range.',
  load: localPages(async () => {
    last = await get('/api/2/reports/uptime/list', hostId ? { id: hostId, range } : { range });
    say($('#average'), `On average ${last.uptime.toFixed(2)} % up, ${last.downtime} down, from ${new Date(last.datefrom * 1000).toLocaleString()} to ${new Date(last.dateto * 1000).toLocaleString()}.`, 'info');
    return last.items;
  }, { name: 'name', uptime: 'uptime', events: 'events' }),
  columns: [
    { label: hostId ? 'Service' : 'Host', sort: 'name', cell: (r) => (hostId ? r.name : h('a', { href: `/reports/uptime/host/${encodeURIComponent(r.id)}` }, r.name)) },
    { label: 'Monitored', cell: (r) => (r.active ? 'yes' : 'no') },
    { label: 'Uptime', sort: 'uptime', num: true, cell: (r) => `${Number(r.uptime).toFixed(2)} %` },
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
