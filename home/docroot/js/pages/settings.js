import { get, post } from '../api.js';
import { $, attempt, say } from '../dom.js';
import { Form } from '../form.js';

const KEEP = [['5', '31 days'], ['6', '93 days'], ['7', '186 days'], ['8', '1 year'], ['9', '3 years']];

attempt(async () => {
  const s = await get('/admin/settings/get');
  if (s.versioncheck.status) say($('#check-status'), s.versioncheck.status, 'info');
  new Form($('#settings'), {
    fields: [
      { name: 'auditdefaultpassword', label: 'Warn about users who keep a built-in default password', type: 'checkbox', value: s.audit.defaultpassword },
      { name: 'auditmd5password', label: 'Warn about users whose password is stored in the old MD5 form', type: 'checkbox', value: s.audit.md5password },
      { name: 'versioncheckvigil', label: 'Check for new agent releases', type: 'checkbox', value: s.versioncheck.vigil },
      { name: 'versioncheckcorvan', label: 'Check for new server releases', type: 'checkbox', value: s.versioncheck.corvan },
      { name: 'purgeevents', label: 'Keep events for', type: 'select', options: [...KEEP, ['10', 'ever']], value: s.dataretention.purgeevents },
      { name: 'purgeanalytics', label: 'Keep statistics for', type: 'select', options: KEEP, value: s.dataretention.purgeanalytics },
      { name: 'defaultskew', label: 'Missed reports before a host counts as down (default)', type: 'number', required: true, min: 1, value: s.hosts.defaultskew },
    ],
    onSubmit: async (data) => {
      const answer = await post('/admin/settings/update', data);
      return answer?.description ? `Saved. ${answer.description}` : 'Saved.';
    },
  });
});
