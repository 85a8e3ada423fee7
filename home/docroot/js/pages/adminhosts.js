import { get, post } from '../api.js';
import { change } from '../change.js';
import { $, h, led, say } from '../dom.js';
import { DataTable, localPages } from '../table.js';

// A grant or condition that named only the hosts removed would select every host once emptied, so it goes;
// a role or rule left with none goes too, and with the role its users' membership.
const emptied = (which) => `A grant of a role or a condition of an alert rule that names ${which} (no other host, no host group) is deleted, and so is a role or alert rule left without any: users of such a role lose it.`;

const remove = (host) => change($('#list-message'), '/api/2/admin/hosts/delete', { id: host.id }, {
  // What goes and what stays: the events are the record of what happened, kept as long as Settings keep events.
  question: `Remove the host ${host.hostname}? Its services, their readings and its settings go, and it leaves its host groups, roles and alert rules. ${emptied('this host alone')} Its events and their notes stay, shown as of a removed host, until they are older than Settings keep events for.`,
  done: `${host.hostname} removed.`, after: () => table.refresh(),
});

const table = new DataTable($('#hosts'), {
  caption: 'Monitored hosts',
  pageSize: 25,
  sort: 'hostname',
  dir: 'asc',
  rowKey: (r) => r.id,
  empty: 'No host has reported yet.',
  load: localPages(async () => (await get('/api/2/admin/hosts/list')).records, { led: 'led', hostname: 'hostname', ipaddr: 'ipaddr', status: 'status', version: 'vigilversion' }),
  columns: [
    { label: 'State', sort: 'led', cell: (r) => led(r.led) },
    { label: 'Host', sort: 'hostname', cell: (r) => h('a', { href: `/admin/hosts/edit?id=${encodeURIComponent(r.id)}` }, r.hostname) },
    { label: 'Address', sort: 'ipaddr', cell: (r) => r.ipaddr },
    { label: 'Description', cell: (r) => r.description },
    { label: 'Agent', sort: 'version', cell: (r) => r.vigilversion },
    { label: 'Status', sort: 'status', cell: (r) => r.status },
    { label: 'Remove', cell: (r) => h('button', { type: 'button', class: 'danger', 'aria-label': `Remove ${r.hostname}`, on: { click: () => remove(r) } }, 'Remove') },
  ],
});
table.refresh();

$('#purge').addEventListener('submit', async (e) => {
  e.preventDefault();
  if (!window.confirm(`Remove every host not heard from for that long? Their services, their readings and their settings go, and they leave their host groups, roles and alert rules. ${emptied('only hosts removed here')} Their events and the events' notes stay, shown as of a removed host, until they are older than Settings keep events for.`)) return;
  try {
    const answer = await post('/api/2/admin/hosts/delete', { inactive: new FormData(e.target).get('inactive') });
    say($('#purge-message'), `${answer?.deleted ?? 0} hosts removed.`, 'ok');
    table.refresh();
  } catch (err) {
    say($('#purge-message'), err.message);
  }
});
