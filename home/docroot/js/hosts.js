// The host status table shared by the dashboard and the host status page.
import { get } from './api.js';
import { h, led } from './dom.js';
import { DataTable } from './table.js';

// null: the host has the value, but none came since the server started; said briefly, as the column
// is narrow, and whole in the title.
const usage = (v) =>
  v === null ? h('span', { title: 'No reading came since the server started' }, 'no reading yet') : Number(v) < 0 ? '–' : `${Number(v).toFixed(1)} %`;

/** The host of an event: a link to its status page, or, for a host removed since (whose page is gone and
 *  whose name may be too), words that say so. */
export function eventHost(id, name, removed) {
  if (removed) return h('span', { class: 'muted', title: `Host ${id} was removed; its events stay until they are purged.` }, 'removed host');
  return h('a', { href: `/status/hosts/detail?id=${encodeURIComponent(id)}` }, name);
}

export function hostTable(container, { pageSize = 15, filters = {} } = {}) {
  const table = new DataTable(container, {
    caption: 'Monitored hosts',
    pageSize,
    // LED 0 is red and 3 grey (switched off): ascending puts what fails first.
    sort: 'led',
    dir: 'asc',
    rowKey: (r) => r.id,
    empty: 'No host reports yet.',
    load: (params) => get('/api/2/status/hosts/list', { ...filters, ...params }),
    columns: [
      { label: 'State', sort: 'led', cell: (r) => led(r.led) },
      { label: 'Host', sort: 'hostname', cell: (r) => h('a', { href: `/status/hosts/detail?id=${encodeURIComponent(r.id)}` }, r.hostname) },
      { label: 'Status', sort: 'status', cell: (r) => r.status },
      { label: 'Events', sort: 'events', num: true, cell: (r) => String(r.events) },
      { label: 'CPU', sort: 'cpu', num: true, cell: (r) => usage(r.cpu) },
      { label: 'Memory', sort: 'mem', num: true, cell: (r) => usage(r.mem) },
    ],
  });
  table.refresh();
  return table;
}
