import { get, post } from '../api.js';
import { change } from '../change.js';
import { $, h, clear, say } from '../dom.js';
import { sortedByName } from '../table.js';

const message = $('#groups-message');
const ORIGIN = ['added here', 'reported by the agent'];

const act = (path, params, done, question) => change(message, path, params, { done, question, after: load });

function group(g, hosts) {
  const names = new Map(hosts.map((x) => [x.id, x.name]));
  const members = new Set(g.hosts.map((m) => m.id));
  const listed = sortedByName(g.hosts.map((m) => ({ ...m, name: names.get(m.id) ?? `host ${m.id}` })));
  const id = `group-${g.id}`;
  const rename = h('input', { id: `${id}-name`, name: 'name', value: g.name, required: true, maxlength: 256 });
  const add = h('select', { id: `${id}-add`, name: 'hostid' }, hosts.filter((x) => !members.has(x.id)).map((x) => h('option', { value: String(x.id), title: x.name }, x.name)));
  return h('article', { class: 'panel', 'aria-labelledby': `${id}-title` },
    h('h3', { id: `${id}-title` }, g.name),
    h('ul', {}, listed.length ? listed.map((m) => h('li', {}, m.name, ' ', h('span', { class: 'muted' }, `(${ORIGIN[m.origin] ?? ''})`), ' ',
      m.origin === 0 ? h('button', { type: 'button', class: 'secondary', 'aria-label': `Remove ${m.name} from ${g.name}`,
        on: { click: () => act('/api/2/admin/groups/remove', { id: g.id, hostid: m.id }, 'Host removed from the group.') } }, 'Remove') : null))
      : h('li', { class: 'muted' }, 'No hosts.')),
    h('form', { class: 'toolbar', on: { submit: (e) => { e.preventDefault(); act('/api/2/admin/groups/add', { id: g.id, hostid: add.value }, 'Host added to the group.'); } } },
      h('label', { for: add.id }, 'Add host', add), h('button', { type: 'submit', disabled: !add.options.length }, 'Add')),
    h('form', { class: 'toolbar', on: { submit: (e) => { e.preventDefault(); act('/api/2/admin/groups/update', { id: g.id, name: rename.value }, 'Group renamed.'); } } },
      h('label', { for: rename.id }, 'Name', rename), h('button', { type: 'submit', class: 'secondary' }, 'Rename'),
      h('button', { type: 'button', class: 'danger', on: { click: () => act('/api/2/admin/groups/delete', { id: g.id }, 'Group deleted.', `Delete the group ${g.name}?`) } }, 'Delete')));
}

async function load() {
  const box = $('#groups');
  try {
    const list = await get('/api/2/admin/groups/list');
    const hosts = sortedByName(list.hosts);
    const groups = sortedByName(list.groups);
    clear(box).append(...(groups.length ? groups.map((g) => group(g, hosts)) : [h('p', { class: 'muted' }, 'No host groups yet.')]));
  } catch (e) {
    say(message, e.message);
  }
}

$('#create').addEventListener('submit', async (e) => {
  e.preventDefault();
  const name = $('#group-name').value.trim();
  try {
    await post('/api/2/admin/groups/create', { name });
    say($('#create-message'), `Group ${name} created.`, 'ok');
    e.target.reset();
    await load();
  } catch (err) {
    say($('#create-message'), err.message);
  }
});
load();
