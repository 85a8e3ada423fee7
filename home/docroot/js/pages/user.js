import { get, post, csrfToken, ApiError } from '../api.js';
import { $, h, attempt, param, say } from '../dom.js';
import { Form } from '../form.js';

const id = param('id');
const admin = document.body.dataset.admin === '1';
const self = id && id === document.body.dataset.userId;

/** Sends the picture as the server's upload form does; the stored name is the user's name and the extension. */
async function upload(file, uname) {
  const ext = (/\.([a-z0-9]{3,4})$/i.exec(file.name)?.[1] ?? 'png').toLowerCase();
  const name = `${uname.replace(/[^a-zA-Z0-9]/g, '') || 'user'}.${ext}`;
  const body = new FormData();
  body.set('CSRFToken', csrfToken());
  body.set('fileid', name);
  body.set('uploadimage', file, name);
  const response = await fetch('/api/2/admin/users/upload', { method: 'POST', body, headers: { CSRFToken: csrfToken() } });
  if (!response.ok) throw new ApiError(response.status, (await response.json().catch(() => ({}))).error ?? `${response.status}`);
  return name;
}

/** An error that the form shows beside the named field. */
function fieldError(field, message) {
  return Object.assign(new Error(message), { field });
}

attempt(async () => {
  const user = id ? await get('/api/2/admin/users/get', { id }) : { roles: [] };
  let roles = [];
  if (admin) roles = (await get('/api/2/admin/roles/list').catch(() => [])) ?? [];
  $('h1').textContent = id ? `Account of ${user.fullname || user.uname}` : 'New user';
  document.title = `${$('h1').textContent} - Corvan`;
  if (user.image) $('#picture').append(h('img', { class: 'avatar', alt: `Picture of ${user.fullname || user.uname}`, src: `/uploads/${encodeURIComponent(user.image)}` }));
  const fields = [
    { name: 'uname', label: 'User name', required: true, maxlength: 20, value: user.uname, autocomplete: 'username' },
    { name: 'password', label: self ? 'New password' : 'Password', type: 'password', required: true, maxlength: 128, secret: Boolean(id) },
    // Whoever sets their own password shows they know the present one; an administrator setting
    // another's does not.
    self ? { name: 'currentpassword', label: 'Current password', type: 'password', maxlength: 128, autocomplete: 'current-password', hint: 'Needed to set a new password.' } : null,
    { name: 'fullname', label: 'Full name', required: true, maxlength: 255, value: user.fullname },
    { name: 'title', label: 'Title', maxlength: 255, value: user.title },
    { name: 'email', label: 'Mail address', type: 'email', maxlength: 255, value: user.email },
    { name: 'phone', label: 'Phone', maxlength: 40, value: user.phone },
    { name: 'mobile', label: 'Mobile', maxlength: 40, value: user.mobile },
    { name: 'imname', label: 'XMPP address', maxlength: 255, value: user.imname },
    { name: 'imtype', label: 'Messaging', type: 'select', options: [['', 'None'], ['jabber', 'XMPP']], value: user.imtype },
  ].filter(Boolean);
  if (admin) {
    fields.push({ name: 'picture', label: 'Picture (gif, png, jpg)', type: 'file', hint: 'Replaces the current picture.' });
    fields.push({ name: 'roleid', label: 'Roles', type: 'select', multiple: true, options: roles.map((r) => [String(r.id), r.name]), value: user.roles.map(String) });
  }
  const form = new Form($('#form'), {
    fields,
    onSubmit: async (data) => {
      const file = data.get('picture');
      data.delete('picture');
      const newPassword = Boolean(data.get('password'));
      if (self && newPassword && !data.get('currentpassword')) throw fieldError('currentpassword', 'Give your current password to set a new one.');
      if (!(self && newPassword)) data.delete('currentpassword');
      // An empty password keeps the stored one: the form sends back what the server gave.
      if (!newPassword && id) data.set('password', user.password);
      if (file && file.size) data.set('image', await upload(file, String(data.get('uname'))));
      if (id) data.set('id', id);
      await post(id ? '/api/2/admin/users/update' : '/api/2/admin/users/create', data).catch((e) => {
        // Changing one's own password ends the session: the server answers by sending the login.
        if (self && newPassword && e.status === 401) return null;
        if (self && newPassword && e.status === 403 && /current password is wrong/i.test(e.message)) throw fieldError('currentpassword', 'The current password is wrong.');
        throw e;
      });
      if (self && newPassword) {
        location.assign('/');
        return 'Saved: please log in with the new password.';
      }
      if (!id) location.assign('/admin/users/');
      return 'Saved.';
    },
  });
  if (!admin) say(form.message, '', 'info');
});
