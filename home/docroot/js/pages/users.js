import { get } from '../api.js';
import { change } from '../change.js';
import { $, h } from '../dom.js';
import { DataTable, localPages } from '../table.js';

const message = $('#users-message');
const own = document.body.dataset.userId;

const remove = (user) => change(message, '/api/2/admin/users/delete', { id: user.id }, {
  question: `Delete the user ${user.uname}?`, done: `${user.uname} deleted.`, after: () => table.refresh(),
});

const table = new DataTable($('#users'), {
  caption: 'User accounts',
  pageSize: 50,
  sort: 'fullname',
  dir: 'asc',
  rowKey: (u) => u.id,
  load: localPages(() => get('/api/2/admin/users/list'), { fullname: 'fullname', uname: 'uname', email: 'email' }),
  columns: [
    { label: 'Picture', cell: (u) => h('img', { class: 'avatar', alt: '', src: u.image ? `/uploads/${encodeURIComponent(u.image)}` : `/${u.avatar || 'avatar-3.png'}` }) },
    { label: 'Name', sort: 'fullname', cell: (u) => h('a', { href: `/admin/users/edit?id=${encodeURIComponent(u.id)}` }, u.fullname || u.uname) },
    { label: 'User name', sort: 'uname', cell: (u) => u.uname },
    { label: 'Mail', sort: 'email', cell: (u) => u.email },
    { label: 'Password', cell: (u) => (u.unsafepassword ? 'unsafe: please change it' : '') },
    { label: 'Delete', cell: (u) => (String(u.id) === own ? '' : h('button', { type: 'button', class: 'danger', 'aria-label': `Delete ${u.uname}`, on: { click: () => remove(u) } }, 'Delete')) },
  ],
});
// Only administrators get this page: the server answers others with its refusal.
table.refresh();
