import { get, post } from '../api.js';
import { $, h, attempt, param, pageMessage, say } from '../dom.js';
import { Form } from '../form.js';

const id = param('id');

async function test(form, host) {
  const d = form.data();
  // Empty fields mean what the agent reported, as for the actions sent to it.
  const address = d.get('ipaddrout').trim() || host.ipaddrin;
  const port = d.get('portout').trim() || (host.portin > 0 ? String(host.portin) : '');
  try {
    const answer = await post('/api/2/admin/hosts/test', {
      ipaddr: address, port, vigiluser: d.get('vigiluser'),
      vigilpassword: d.get('vigilpassword'), ssl: d.get('sslout') || (host.sslin > 0 ? '1' : '0'),
    });
    const green = answer.status === 'green';
    // The stored password never reaches the page, so the test can only send the one typed here.
    const note = !green && !d.get('vigilpassword') && host.vigilpasswordset ? ' (The test sends the agent password typed above; the stored one is not sent.)' : '';
    say($('#test-message'), `${answer.description.trim()}${note}`, green ? 'ok' : 'error');
  } catch (e) {
    say($('#test-message'), e.message);
  }
}

async function load() {
  const host = await get('/api/2/admin/hosts/get', { id });
  $('h1').textContent = `Edit ${host.hostname}`;
  document.title = `Edit ${host.hostname} - Corvan`;
  // An agent that reported no credentials: the host keeps none unless some are given here.
  const credentials = Boolean(host.vigiluser || host.vigilpasswordset);
  const noCredentials = 'The agent reported no user and password; leave both empty to keep none.';
  const testButton = h('button', { type: 'button', class: 'secondary' }, 'Test connection to the agent');
  const form = new Form($('#form'), {
    fields: [
      { name: 'hostname', label: 'Host name', required: true, maxlength: 255, value: host.hostname },
      { name: 'keepname', label: 'Keep this name when the agent reports another', type: 'checkbox', checkedValue: 'on', value: host.keepname },
      { name: 'description', label: 'Description', type: 'textarea', maxlength: 1024, value: host.description },
      { name: 'status', label: 'Monitoring', type: 'select', options: [['0', 'Active'], ['1', 'Inactive'], ['2', 'Ignored']], value: String(host.status) },
      { name: 'ipaddrout', label: 'Agent address', maxlength: 255, value: host.ipaddrout, hint: `The agent reports from ${host.ipaddrin || 'an unknown address'}; empty uses that.` },
      { name: 'portout', label: 'Agent port', type: 'number', maxlength: 6, value: host.portout > 0 ? String(host.portout) : '', hint: host.portin > 0 ? `The agent reports port ${host.portin}; empty uses that.` : undefined },
      // Unset (-1, sent empty), the connection is the one the agent reported; saved so, it stays unset.
      { name: 'sslout', label: 'Agent connection', type: 'select', options: [['', `As the agent reports (${host.sslin > 0 ? 'HTTPS' : 'HTTP'})`], ['0', 'HTTP'], ['1', 'HTTPS']], value: host.sslout >= 0 ? String(host.sslout) : '' },
      { name: 'vigiluser', label: 'Agent user', required: credentials, maxlength: 255, value: host.vigiluser, autocomplete: 'off', hint: credentials ? undefined : noCredentials },
      { name: 'vigilpassword', label: 'Agent password', type: 'password', required: credentials, maxlength: 255, secret: Boolean(host.vigilpasswordset) },
      { name: 'skew', label: 'Missed reports before the host counts as down', type: 'number', maxlength: 6, value: String(host.skew), hint: `The default is ${host.defaultskew}.` },
    ],
    extraButtons: [testButton],
    onSubmit: async (data) => {
      data.set('id', id);
      await post('/api/2/admin/hosts/update', data);
      return 'Saved.';
    },
  });
  testButton.addEventListener('click', () => test(form, host));
}

if (!id) pageMessage('No host was chosen: go back to the list of hosts.');
else attempt(load);
