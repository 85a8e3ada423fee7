import { get, post } from '../api.js';
import { $, h, clear, attempt, date, param, pageMessage } from '../dom.js';
import { change } from '../change.js';
import { Form } from '../form.js';
import { eventHost } from '../hosts.js';

const id = param('id');

async function load() {
  const e = await get('/api/2/reports/events/get', { id });
  const dl = clear($('#event'));
  for (const [term, value] of [
    ['Date', date(e.date)],
    ['Host', eventHost(e.hostid, e.host, e.hostremoved)],
    ['Service', e.servicename],
    ['Service type', e.servicetype],
    ['Event', e.event],
    ['Action', e.action],
    ['Message', e.message],
  ]) dl.append(h('dt', {}, term), h('dd', {}, value ?? ''));
  const notes = clear($('#notes'));
  for (const n of e.note) notes.append(h('li', {}, h('strong', {}, n.uname), ' ', h('span', { class: 'muted' }, date(n.date)), h('br'), n.message));
  if (!e.note.length) notes.append(h('li', { class: 'muted' }, 'No notes yet.'));
}

if (!id) {
  pageMessage('No event was chosen: go back to the list of events.');
} else {
  attempt(load);
  const form = new Form($('#note-form'), {
    submitLabel: 'Add note',
    fields: [
      { name: 'notice', label: 'New note', type: 'textarea', required: true, maxlength: 10240 },
    ],
    onSubmit: async (data) => {
      data.set('id', id);
      await post('/api/2/reports/events/notice', data);
      form.form.reset();
      await load();
      return 'Note added.';
    },
  });
  $('#dismiss').addEventListener('click', () => change($('#dismiss-message'), '/api/2/reports/events/dismiss', { id }, {
    done: 'Dismissed: the event no longer shows among your active events.',
  }));
}
