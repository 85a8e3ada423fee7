import { get, post, postText } from '../api.js';
import { change } from '../change.js';
import { $, $$, h, clear, attempt, say } from '../dom.js';
import { Form, unknownOption } from '../form.js';
import { DataTable, localPages } from '../table.js';
import { crudSection } from '../crud.js';

const ACTIONS = [['0', 'Mail to users'], ['1', 'Mail to addresses'], ['2', 'XMPP to users'], ['3', 'XMPP to addresses'], ['4', 'Run a program'], ['5', 'Run an alert service']];
const STATES = [['1', 'Failed'], ['2', 'Changed'], ['0', 'Succeeded']];
const lines = (text) => String(text ?? '').split(/[\n,]/).map((s) => s.trim()).filter(Boolean);

// ---- Names for the rule editor's choices, from the map of this server.
let map = { id: {}, service: [], event: [], servicegroup: [], user: [], alertservice: [] };
const options = (object) => Object.entries(object ?? {}).map(([id, name]) => [id, name]).sort((a, b) => a[1].localeCompare(b[1]));

// ---- Rules
const ruleMessage = $('#rules-message');
let editing = null;

/** A list box of the choices with the chosen ones selected; a chosen value that no choice names is kept. */
function listBox(attrs, choices, chosen = []) {
  const picked = chosen.map(String);
  const known = new Set(choices.map(([value]) => String(value)));
  const unknown = picked.filter((v) => !known.has(v)).map((v) => {
    const o = unknownOption(v);
    o.setAttribute('selected', '');
    return o;
  });
  return h('select', { ...attrs, multiple: true, size: Math.min(6, Math.max(2, choices.length + unknown.length)) },
    choices.map(([value, text]) => h('option', { value, title: text, selected: picked.includes(String(value)) }, text)), unknown);
}

function multi(name, label, choices, chosen = []) {
  const id = `${name}-select`;
  return h('div', { class: 'field' }, h('label', { for: id }, label), listBox({ id, name }, choices, chosen));
}

/** The event states in the editor's order, then any other the map's table has. */
function stateChoices() {
  const states = new Map(STATES);
  for (const [code, name] of Object.entries(map.id?.statetype ?? {})) if (!states.has(code)) states.set(code, name);
  return [...states];
}

function rowEditor(index, row = {}) {
  const eventChoices = (map.event ?? []).map((e) => [String(e.id), e.name]);
  return h('fieldset', { class: 'rule-row' }, h('legend', {}, `Condition ${index + 1}`),
    multi(`hosts${index}`, 'Hosts (none: every host)', options(map.id?.host), row.hosts),
    multi(`hostgroups${index}`, 'Host groups', options(map.id?.hostgroup), row.hostgroups),
    multi(`services${index}`, 'Services', (map.service ?? []).map((s) => [String(s.id), s.name]), row.services),
    multi(`servicegroups${index}`, 'Service groups', (map.servicegroup ?? []).map((s) => [String(s.id), s.name]), row.servicegroups),
    multi(`states${index}`, 'Event states', stateChoices(), row.states),
    eventChoices.length || row.events?.length ? multi(`events${index}`, 'Events', eventChoices, row.events) : null);
}

// What an action's targets are, by its code: users and alert services are picked by name from the map
// (the server stores their ids), addresses and the program are written.
function targetChoices(code) {
  if (code === '0' || code === '2') {
    const contact = code === '0' ? 'mail' : 'im';
    return {
      label: 'Users',
      choices: (map.user ?? []).map((u) => [String(u.id), u[contact] ? `${u.name} (${u[contact]})` : `${u.name} (no ${code === '0' ? 'mail address' : 'XMPP address'})`]),
    };
  }
  if (code === '5') return { label: 'Alert service', choices: (map.alertservice ?? []).map((a) => [String(a.id), a.name]) };
  const label = { 1: 'Mail addresses (one per line)', 3: 'XMPP addresses (one per line)', 4: 'Program (its command line)' }[code] ?? 'To';
  return { label };
}

function targetsField(index, code, targets = []) {
  const id = `targets${index}`;
  const { label, choices } = targetChoices(code);
  if (choices && !choices.length && !targets.length) return h('p', { class: 'muted' }, `${label}: ${code === '5' ? 'none yet, add one under Alert services.' : 'none.'}`);
  if (!choices) {
    const box = Object.assign(h('textarea', { id, name: id }), { value: targets.join('\n') });
    // Saved as shown, the stored targets go back as they are: one per line cannot show every one.
    box.stored = { text: box.value, values: targets };
    return h('div', { class: 'field' }, h('label', { for: id }, label), box);
  }
  return h('div', { class: 'field' }, h('label', { for: id }, label), listBox({ id, name: id }, choices, targets));
}

/** The choices of a targets field (value and text of each option); none for written targets or none to pick. */
const choicesOf = (field) => [...(field.querySelector('select')?.options ?? [])].map((o) => `${o.value}\t${o.text}`).join('\n');

function actionEditor(index, action = { action: '1', repetition: 0, timeout: 0, targets: [], options: [] }) {
  const f = (name, label, input) => h('div', { class: 'field' }, h('label', { for: `${name}${index}` }, label), input);
  let targets = targetsField(index, String(action.action), action.targets ?? []);
  const code = h('select', { id: `action${index}`, name: `action${index}` }, ACTIONS.map(([v, t]) => h('option', { value: v, selected: String(action.action) === v }, t)));
  const replaceTargets = (next) => {
    targets.replaceWith(next);
    targets = next;
  };
  code.addEventListener('change', () => {
    replaceTargets(targetsField(index, code.value));
    // Users and alert services may have been added since the names were read.
    if (targetChoices(code.value).choices) refreshNames();
  });
  const row = h('fieldset', { class: 'action-row' }, h('legend', {}, `Action ${index + 1}`),
    f('action', 'Do', code),
    targets,
    f('repetition', 'Repeat every (seconds, 0: once)', h('input', { id: `repetition${index}`, name: `repetition${index}`, type: 'number', min: 0, value: String(action.repetition ?? 0) })),
    f('timeout', 'Program time-out (seconds)', h('input', { id: `timeout${index}`, name: `timeout${index}`, type: 'number', value: String(action.timeout ?? 0) })),
    f('options', 'Program environment (NAME=value; NAME=value)', storedInput(h('input', { id: `options${index}`, name: `options${index}` }), (action.options ?? []).map((o) => o.value), '; ')));
  // The names read anew: the choices follow them and what is picked stays picked.
  row.refreshTargets = () => {
    if (!targetChoices(code.value).choices) return;
    const picked = [...(targets.querySelector('select')?.selectedOptions ?? [])].map((o) => o.value);
    const next = targetsField(index, code.value, picked);
    if (next.tagName !== targets.tagName || choicesOf(next) !== choicesOf(targets)) replaceTargets(next);
  };
  return row;
}

/**
 * Reads the names of users and alert services again, as they may have been added, renamed or removed
 * since the page loaded (alert services in their section below, users on their page), and gives the
 * open editor's actions the new choices. Without an answer the names read before stay.
 */
async function refreshNames() {
  try {
    const [users, services] = await Promise.all([get('/api/2/map/user'), get('/api/2/map/alertservice')]);
    map.user = users.map?.user ?? [];
    map.alertservice = services.map?.alertservice ?? [];
  } catch {
    return;
  }
  for (const row of $$('#rule-editor .action-row')) row.refreshTargets?.();
}

/** An input that shows the stored values joined, and keeps them as they are while its text is unchanged. */
function storedInput(input, values, separator) {
  input.value = values.join(separator);
  input.stored = { text: input.value, values };
  return input;
}

/** The stored values of a field whose text was not changed; null when it was. */
function unchanged(field) {
  return field?.stored && field.value === field.stored.text ? field.stored.values : null;
}

function ruleEditor(rule) {
  editing = rule;
  $('#rule-heading').textContent = rule ? `Change rule ${rule.description}` : 'New rule';
  const box = clear($('#rule-editor'));
  const rows = h('div');
  const actions = h('div');
  // A stored rule shows the conditions and actions it has, none when it has none; a new one starts with one of each.
  (rule ? rule.rulerows ?? [] : [{}]).forEach((r, i) => rows.append(rowEditor(i, r)));
  (rule ? rule.actionrows ?? [] : [undefined]).forEach((a, i) => actions.append(actionEditor(i, a)));
  const message = h('p', { class: 'message', role: 'status' });
  const testOutput = h('pre', { class: 'mono', 'aria-live': 'polite' });
  const form = h('form', { class: 'form', id: 'rule-form' },
    h('div', { class: 'field' }, h('label', { for: 'rule-description' }, 'Name ', h('span', { class: 'req', 'aria-hidden': 'true' }, '*')),
      h('input', { id: 'rule-description', name: 'description', required: true, value: rule?.description ?? '' })),
    h('div', { class: 'field' }, h('label', { for: 'rule-operator' }, 'Alert when'),
      h('select', { id: 'rule-operator', name: 'operator' },
        h('option', { value: '0', selected: !rule || rule.operator === 0 }, 'an event matches any condition'),
        h('option', { value: '1', selected: rule?.operator === 1 }, 'an event matches no condition'))),
    rows,
    h('div', { class: 'actions' }, h('button', { type: 'button', class: 'secondary', on: { click: () => rows.append(rowEditor(rows.children.length)) } }, 'Add a condition')),
    actions,
    h('div', { class: 'actions' }, h('button', { type: 'button', class: 'secondary', on: { click: () => actions.append(actionEditor(actions.children.length)) } }, 'Add an action')),
    message,
    h('div', { class: 'actions' },
      h('button', { type: 'submit' }, rule ? 'Save rule' : 'Create rule'),
      h('button', { type: 'button', class: 'secondary', on: { click: () => testAction(form, testOutput) } }, 'Test the first action'),
      rule ? h('button', { type: 'button', class: 'secondary', on: { click: () => ruleEditor(null) } }, 'Cancel') : null),
    testOutput);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    try {
      const data = ruleData(form, rows.children.length, actions.children.length);
      if (editing) data.set('id', editing.id);
      await post(editing ? '/admin/alerts/update' : '/admin/alerts/create', data);
      say(ruleMessage, `Rule ${data.get('description')} saved.`, 'ok');
      ruleEditor(null);
      rules.refresh();
    } catch (err) {
      say(message, err.message);
    }
  });
  box.append(form);
}

/** The rule form as the server reads it: indexed lists, one value per target and option. */
function ruleData(form, rowCount, actionCount) {
  const raw = new FormData(form);
  const data = new FormData();
  data.set('description', raw.get('description') ?? '');
  data.set('operator', raw.get('operator') ?? '0');
  data.set('rulerowscount', String(rowCount));
  for (let i = 0; i < rowCount; i++) {
    for (const key of ['hosts', 'hostgroups', 'services', 'servicegroups', 'states', 'events']) for (const v of raw.getAll(`${key}${i}`)) data.append(`${key}${i}`, v);
  }
  data.set('actionrowscount', String(actionCount));
  for (let i = 0; i < actionCount; i++) {
    data.set(`action${i}`, raw.get(`action${i}`));
    data.set(`repetition${i}`, raw.get(`repetition${i}`) || '0');
    data.set(`timeout${i}`, raw.get(`timeout${i}`) || '0');
    const code = raw.get(`action${i}`);
    const picked = form.querySelector(`select[name="targets${i}"]`);
    let targets = picked ? raw.getAll(`targets${i}`) : unchanged(form.querySelector(`textarea[name="targets${i}"]`));
    if (!targets && code === '4') targets = [String(raw.get(`targets${i}`) ?? '').trim()].filter(Boolean);
    else if (!targets) targets = lines(raw.get(`targets${i}`));
    for (const t of targets) data.append(`targets${i}`, t);
    const options = unchanged(form.querySelector(`input[name="options${i}"]`)) ?? String(raw.get(`options${i}`) ?? '').split(';').map((s) => s.trim()).filter(Boolean);
    for (const o of options) data.append(`options${i}`, o);
  }
  return data;
}

async function testAction(form, output) {
  const raw = new FormData(form);
  const action = raw.get('action0');
  try {
    let text;
    if (action === '4') {
      text = await postText('/admin/alerts/testprogram', { program: raw.get('targets0'), environment: raw.get('options0') });
    } else if (action === '1' || action === '3') {
      text = await postText('/admin/alerts/testmessage', { action, targets: lines(raw.get('targets0')) });
    } else {
      text = 'Only programs and messages to addresses can be tried here.';
    }
    output.textContent = text || 'Done.';
  } catch (e) {
    output.textContent = e.message;
  }
}

const setActive = (rule, active) => change(ruleMessage, '/admin/alerts/updateactive', { id: rule.id, active: active ? 1 : 0 }, {
  done: `Rule ${rule.description} ${active ? 'switched on' : 'switched off'}.`, after: () => rules.refresh(),
});
const removeRule = (rule) => change(ruleMessage, '/admin/alerts/delete', { id: rule.id }, {
  question: `Delete the rule ${rule.description}?`, done: `Rule ${rule.description} deleted.`, after: () => rules.refresh(),
});

const rules = new DataTable($('#rule-list'), {
  caption: 'Alert rules',
  pageSize: 50,
  sort: 'description',
  dir: 'asc',
  rowKey: (r) => r.id,
  empty: 'No rules yet.',
  load: localPages(async () => (await get('/admin/alerts/list')) ?? [], { description: 'description' }),
  columns: [
    { label: 'Rule', sort: 'description', cell: (r) => r.description },
    { label: 'Conditions', num: true, cell: (r) => String(r.rulerows.length) },
    { label: 'Actions', cell: (r) => r.actionrows.map((a) => ACTIONS[a.action]?.[1] ?? a.action).join(', ') },
    { label: 'On', cell: (r) => h('input', { type: 'checkbox', checked: r.active, 'aria-label': `Rule ${r.description} is on`, on: { change: (e) => setActive(r, e.target.checked) } }) },
    { label: 'Change', cell: (r) => h('div', { class: 'actions' },
      h('button', { type: 'button', class: 'secondary', 'aria-label': `Change rule ${r.description}`, on: { click: () => ruleEditor(r) } }, 'Change'),
      h('button', { type: 'button', class: 'danger', 'aria-label': `Delete rule ${r.description}`, on: { click: () => removeRule(r) } }, 'Delete')) },
  ],
});

attempt(async () => {
  try {
    map = (await get('/api/2/map')).map;
  } catch (e) {
    say(ruleMessage, `The names of hosts and services are not available: ${e.message}`, 'info');
  }
  ruleEditor(null);
  rules.refresh();
});

// ---- Alert services, mail and XMPP servers
crudSection($('#service-section'), {
  title: 'alert service',
  paths: { list: '/admin/alert/service/list', create: '/admin/alert/service/create', update: '/admin/alert/service/update', del: '/admin/alert/service/delete' },
  name: (r) => r.name,
  secrets: ['apikey'],
  changed: refreshNames,
  fields: [
    { name: 'name', label: 'Name', required: true },
    { name: 'description', label: 'Description' },
    { name: 'endpoint', label: 'Endpoint', hint: 'Put in place of $ENDPOINT in the script.' },
    { name: 'apikey', label: 'API key', type: 'password', hint: 'Put in place of $APIKEY in the script.' },
    { name: 'script', label: 'Script', type: 'textarea', required: true },
  ],
  columns: [{ label: 'Name', cell: (r) => r.name }, { label: 'Description', cell: (r) => r.description }, { label: 'Endpoint', cell: (r) => r.endpoint }],
});

crudSection($('#mail-section'), {
  title: 'mail server',
  paths: { list: '/admin/alert/mail/list', create: '/admin/alert/mail/create', update: '/admin/alert/mail/update', del: '/admin/alert/mail/delete' },
  // The list has no flag of its own: a server with a user name logs in.
  records: (list) => (list ?? []).map((r) => ({ ...r, enableAuthentication: r.username || r.passwordset ? '1' : '0' })),
  name: (r) => `${r.hostname}:${r.port}`,
  secrets: ['password'],
  fields: [
    { name: 'hostname', label: 'Host name or address', required: true },
    { name: 'port', label: 'Port', type: 'number', required: true, value: '25' },
    { name: 'enableSSL', label: 'Connection', type: 'select', options: [['0', 'Plain (STARTTLS when offered)'], ['1', 'TLS']], value: '0' },
    { name: 'enableAuthentication', label: 'Log in to the server', type: 'select', options: [['0', 'No'], ['1', 'Yes']], value: '0' },
    { name: 'username', label: 'User name', autocomplete: 'off' },
    { name: 'password', label: 'Password', type: 'password' },
  ],
  columns: [{ label: 'Server', cell: (r) => r.hostname }, { label: 'Port', num: true, cell: (r) => String(r.port) }, { label: 'TLS', cell: (r) => (r.enableSSL ? 'yes' : 'no') }, { label: 'User', cell: (r) => r.username }],
});

crudSection($('#xmpp-section'), {
  title: 'XMPP server',
  paths: { list: '/admin/alert/jabber/list', create: '/admin/alert/jabber/create', update: '/admin/alert/jabber/update', del: '/admin/alert/jabber/delete' },
  name: (r) => `${r.hostname}:${r.port}`,
  secrets: ['password'],
  fields: [
    { name: 'hostname', label: 'Host name or address', required: true },
    { name: 'port', label: 'Port', type: 'number', required: true, value: '5222' },
    { name: 'username', label: 'User name', required: true, autocomplete: 'off' },
    { name: 'password', label: 'Password', type: 'password', required: true },
  ],
  columns: [{ label: 'Server', cell: (r) => r.hostname }, { label: 'Port', num: true, cell: (r) => String(r.port) }, { label: 'User', cell: (r) => r.username }],
});

// ---- The message format
attempt(async () => {
  const { format, queue } = await get('/admin/alert/messages/list');
  new Form($('#format-section'), {
    fields: [
      { name: 'sendername', label: 'Sender name', value: format.sendername },
      { name: 'senderaddress', label: 'Sender address', required: true, value: format.senderaddress, hint: '$HOST stands for this server\'s host name.' },
      // The codes as the mails go: 1 text/plain, 2 text/html, 0 both parts as multipart/alternative.
      { name: 'contenttype', label: 'Content', type: 'select', options: [['1', 'Text'], ['2', 'HTML'], ['0', 'Text and HTML']], value: String(format.contenttype) },
      { name: 'maxevents', label: 'Events per message at most', type: 'number', value: String(format.maxevents) },
      { name: 'flushinterval', label: 'Send queued alerts every (seconds)', type: 'number', value: String(queue.flushinterval) },
    ],
    onSubmit: async (data) => (await post('/admin/alert/messages/update', data))?.description ?? 'Saved.',
  });
}, $('#format-section'));
