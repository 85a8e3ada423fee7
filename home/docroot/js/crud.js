// A section that keeps a list of records: a table of them, a form to add one or change the chosen one,
// and a delete button per row. Used where the API offers list, create, update and delete.
import { get, post } from './api.js';
import { h, clear, say } from './dom.js';
import { Form } from './form.js';
import { DataTable, localPages } from './table.js';

/**
 * paths: { list, create, update, del } (list by GET, the others by POST); fields: the Form's fields;
 * columns: the table's; records(answer): the rows of the list answer; name(row): the row's label;
 * secrets: names of fields whose stored value is a secret that the list shows (never put in the form);
 * changed(): called after each record added, changed or deleted here.
 */
export function crudSection(container, { title, paths, fields, columns, records = (a) => a ?? [], name, secrets = [], extraButtons, changed }) {
  const message = h('p', { class: 'message', role: 'status' });
  const tableBox = h('div');
  const formBox = h('div');
  const heading = h('h3', {}, `Add ${title}`);
  const cancel = h('button', { type: 'button', class: 'secondary', hidden: true }, 'Cancel');
  clear(container).append(message, tableBox, heading, formBox);
  let editing = null;
  let form;

  function makeForm(row) {
    clear(formBox);
    form = new Form(formBox, {
      // The list says whether a secret is stored (NAMEset), never what it is.
      fields: fields.map((f) => ({ ...f, secret: secrets.includes(f.name) && Boolean(row?.[f.name] || row?.[`${f.name}set`]), value: secrets.includes(f.name) ? undefined : row?.[f.name] ?? f.value })),
      submitLabel: row ? 'Save' : 'Add',
      extraButtons: [cancel, ...(extraButtons ? extraButtons(() => form) : [])],
      onSubmit: async (data) => {
        if (editing) data.set('id', editing.id);
        // A secret left empty keeps the stored one: the list gave it, the form never shows it.
        for (const s of secrets) if (editing && !data.get(s)) data.set(s, editing[s] ?? '');
        await post(editing ? paths.update : paths.create, data);
        const done = editing ? `${name(editing)} saved.` : 'Added.';
        edit(null);
        // The form is made anew for the next record: the outcome is said in the new one, by its button.
        say(form.message, done, 'ok');
        table.refresh();
        changed?.();
        return done;
      },
    });
  }

  function edit(row) {
    editing = row;
    heading.textContent = row ? `Change ${name(row)}` : `Add ${title}`;
    cancel.hidden = !row;
    makeForm(row);
    if (row) form.fields.values().next().value.input.focus();
  }
  cancel.addEventListener('click', () => edit(null));

  async function remove(row) {
    if (!window.confirm(`Delete ${name(row)}?`)) return;
    try {
      await post(paths.del, { id: row.id });
      say(message, `${name(row)} deleted.`, 'ok');
      if (editing?.id === row.id) edit(null);
      table.refresh();
      changed?.();
    } catch (e) {
      say(message, e.message);
    }
  }

  const table = new DataTable(tableBox, {
    caption: `${title[0].toUpperCase()}${title.slice(1)}s`,
    pageSize: 50,
    rowKey: (r) => r.id,
    empty: `No ${title} yet.`,
    load: localPages(async () => records(await get(paths.list)), {}),
    columns: [...columns, {
      label: 'Change',
      cell: (r) => h('div', { class: 'actions' },
        h('button', { type: 'button', class: 'secondary', 'aria-label': `Change ${name(r)}`, on: { click: () => edit(r) } }, 'Change'),
        h('button', { type: 'button', class: 'danger', 'aria-label': `Delete ${name(r)}`, on: { click: () => remove(r) } }, 'Delete')),
    }],
  });
  edit(null);
  table.refresh();
  return table;
}
