import { get, post } from '../api.js';
import { change as post1 } from '../change.js';
import { $, h, clear, say } from '../dom.js';
import { DataTable, localPages, sortedByName } from '../table.js';

const PERMISSIONS = [['1', 'Collector access'], ['2', 'View'], ['4', 'Service actions']];
const message = $('#roles-message');
let hosts = [];
let groups = [];
let users = [];

function select(name, label, choices, chosen = []) {
  const id = `${name}-choice`;
  return h('div', { class: 'field' }, h('label', { for: id }, label),
    h('select', { id, name, multiple: true, size: Math.min(6, Math.max(2, choices.length)) },
      choices.map(([v, t]) => h('option', { value: String(v), title: t, selected: chosen.map(String).includes(String(v)) }, t))));
}

function grant(index, row = { hosts: [], hostgroups: [], permission: ['2'] }) {
  return h('fieldset', {}, h('legend', {}, `Grant ${index + 1}`),
    select(`hosts${index}`, 'Hosts', hosts.map((x) => [x.id, x.name]), row.hosts),
    select(`hostgroups${index}`, 'Host groups', groups.map((g) => [g.id, g.name]), row.hostgroups),
    h('fieldset', {}, h('legend', {}, 'Permissions'), PERMISSIONS.map(([v, t]) => h('div', { class: 'field check' },
      h('input', { type: 'checkbox', id: `permission${index}-${v}`, name: `permission${index}`, value: v, checked: row.permission.map(String).includes(v) }),
      h('label', { for: `permission${index}-${v}` }, t)))));
}

function editor(role) {
  $('#role-heading').textContent = role ? `Change role ${role.name}` : 'New role';
  const grants = h('div');
  // A stored role shows the grants it has, none when it has none; a new one starts with one.
  (role ? role.rolerows ?? [] : [undefined]).forEach((r, i) => grants.append(grant(i, r)));
  const note = h('p', { class: 'message', role: 'status' });
  const check = (name, label, on) => h('div', { class: 'field check' }, h('input', { type: 'checkbox', id: `role-${name}`, name, value: '1', checked: on }), h('label', { for: `role-${name}` }, label));
  const form = h('form', { class: 'form' },
    h('div', { class: 'field' }, h('label', { for: 'role-name' }, 'Name ', h('span', { class: 'req', 'aria-hidden': 'true' }, '*')), h('input', { id: 'role-name', name: 'name', required: true, value: role?.name ?? '' })),
    h('div', { class: 'field' }, h('label', { for: 'role-description' }, 'Description'), h('input', { id: 'role-description', name: 'description', value: role?.description ?? '' })),
    check('admin', 'Members are administrators', role?.admin),
    check('active', 'In force', role ? role.active : true),
    grants,
    h('div', { class: 'actions' }, h('button', { type: 'button', class: 'secondary', on: { click: () => grants.append(grant(grants.children.length)) } }, 'Add a grant')),
    role ? null : select('userid', 'Members', users.map((u) => [u.id, u.fullname || u.uname])),
    note,
    h('div', { class: 'actions' }, h('button', { type: 'submit' }, role ? 'Save role' : 'Create role'),
      role ? h('button', { type: 'button', class: 'secondary', on: { click: () => editor(null) } }, 'Cancel') : null));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const data = new FormData(form);
    for (const flag of ['admin', 'active']) if (!data.get(flag)) data.set(flag, '0');
    data.set('rolerowscount', String(grants.children.length));
    if (role) data.set('id', role.id);
    try {
      await post(role ? '/api/2/admin/roles/update' : '/api/2/admin/roles/create', data);
      say(message, `Role ${data.get('name')} saved.`, 'ok');
      editor(null);
      table.refresh();
    } catch (err) {
      say(note, err.message);
    }
  });
  clear($('#role-editor')).append(form);
}

const change = (path, params, done) => post1(message, path, params, { done, after: () => table.refresh() });

function members(role) {
  const names = new Map(users.map((u) => [String(u.id), u.fullname || u.uname]));
  const add = h('select', { 'aria-label': `Add a member to ${role.name}` }, users.filter((u) => !role.members.users.includes(String(u.id))).map((u) => h('option', { value: String(u.id), title: u.fullname || u.uname }, u.fullname || u.uname)));
  return h('div', {},
    h('ul', {}, role.members.users.map((uid) => h('li', {}, names.get(String(uid)) ?? `user ${uid}`, ' ',
      h('button', { type: 'button', class: 'secondary', 'aria-label': `Remove ${names.get(String(uid)) ?? uid} from ${role.name}`, on: { click: () => change('/api/2/admin/roles/removeuser', { id: role.id, userid: uid }, 'Member removed.') } }, 'Remove')))),
    add.options.length ? h('div', { class: 'actions' }, add, h('button', { type: 'button', class: 'secondary', on: { click: () => change('/api/2/admin/roles/adduser', { id: role.id, userid: add.value }, 'Member added.') } }, 'Add')) : null);
}

const table = new DataTable($('#roles'), {
  caption: 'Roles',
  pageSize: 50,
  sort: 'name',
  dir: 'asc',
  rowKey: (r) => r.id,
  load: localPages(async () => (await get('/api/2/admin/roles/list')) ?? [], { name: 'name' }),
  columns: [
    { label: 'Role', sort: 'name', cell: (r) => [r.name, r.builtin ? h('span', { class: 'muted' }, ' (built in)') : ''] },
    { label: 'Description', cell: (r) => r.description },
    { label: 'Administrators', cell: (r) => (r.admin ? 'yes' : 'no') },
    { label: 'In force', cell: (r) => (r.builtin ? (r.active ? 'yes' : 'no') : h('input', { type: 'checkbox', checked: r.active, 'aria-label': `Role ${r.name} is in force`, on: { change: (e) => change('/api/2/admin/roles/updateactive', { id: r.id, active: e.target.checked ? 1 : 0 }, 'Saved.') } })) },
    { label: 'Members', cell: (r) => members(r) },
    { label: 'Change', cell: (r) => h('div', { class: 'actions' },
      h('button', { type: 'button', class: 'secondary', 'aria-label': `Change role ${r.name}`, on: { click: () => editor(r) } }, 'Change'),
      r.builtin ? null : h('button', { type: 'button', class: 'danger', 'aria-label': `Delete role ${r.name}`, on: { click: () => post1(message, '/api/2/admin/roles/delete', { id: r.id }, { question: `Delete the role ${r.name}?`, done: 'Role deleted.', after: () => table.refresh() }) } }, 'Delete')) },
  ],
});

(async () => {
  try {
    const list = await get('/api/2/admin/groups/list');
    hosts = sortedByName(list.hosts);
    groups = sortedByName(list.groups);
    users = (await get('/api/2/admin/users/list')) ?? [];
  } catch (e) {
    say(message, `Hosts, groups or users could not be read: ${e.message}`);
  }
  editor(null);
  table.refresh();
})();
