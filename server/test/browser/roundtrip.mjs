// Each editor of the administration, saved unchanged, stores what it was given. The administrator logs
// in; from that session (its CSRF token) the JSON API stores one object of every kind the pages edit,
// with the widest values the API accepts; each is opened in its page and saved with the page's own
// button, and the API's answer for it must be the same parsed JSON as before (lists of ids and targets
// compared as sets: a list box sends its choices in its own order). RoundTripTest starts corvan and runs
// this script; it prints one line per check passed, and the first failed check ends it with 1.
//
// Usage: node roundtrip.mjs BASE ADMIN PASSWORD ARTEFACTS PROFILE
import assert from 'node:assert/strict';
import { ok, run } from './browser.mjs';

const [base, admin, password, artefacts, profile] = process.argv.slice(2);
if (!profile) {
  console.error('Usage: node roundtrip.mjs BASE ADMIN PASSWORD ARTEFACTS PROFILE');
  process.exit(2);
}

// Every row of the event table: "No event", the thirty kinds (one bit each) and "All events".
const EVENT_KINDS = [0, ...Array.from({ length: 30 }, (_, bit) => 2 ** bit), 0x7fffffff];
const EVENT_STATES = [0, 1, 2, 3, 4];

/** The same for any order of a list of plain values, and any order of an object's keys. */
function canonical(value) {
  if (Array.isArray(value)) {
    const items = value.map(canonical);
    return items.every((v) => v === null || typeof v !== 'object') ? items.map(String).sort() : items;
  }
  if (value && typeof value === 'object') return Object.fromEntries(Object.keys(value).sort().map((k) => [k, canonical(value[k])]));
  return value;
}

await run({ base, artefacts, profile }, async (browser) => {
  const page = await browser.newPage();
  await browser.login(page, admin, password);

  /** A call of the API from the page's session: POSTs carry the page's token; the parsed answer, or null. */
  const api = async (path, params = [], method = 'POST') => {
    const answer = await page.evaluate(async ({ path, params, method }) => {
      const body = new URLSearchParams(params);
      const token = document.querySelector('meta[name="csrf-token"]')?.getAttribute('content') ?? '';
      let url = path;
      const init = { method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
      if (method === 'GET') {
        if (params.length) url += `?${body}`;
      } else {
        body.set('CSRFToken', token);
        init.headers.CSRFToken = token;
        init.body = body;
      }
      const response = await fetch(url, init);
      return { status: response.status, text: await response.text() };
    }, { path, params, method });
    assert.equal(answer.status, 200, `${method} ${path}: ${answer.text}`);
    return answer.text.trim() ? JSON.parse(answer.text) : null;
  };
  const read = (path, params = []) => api(path, params, 'GET');

  /**
   * Opens url, has open(page) bring up the object's editor, saves it with the button save names, and
   * compares what read() answers before and after. The page is checked (screenshots) with the editor open.
   */
  async function roundTrip(name, { url, open, save, updated, before }) {
    const stored = await before();
    // A new document each time: a link that differs only in its #part would not load the page again.
    await page.goto('about:blank');
    await page.goto(`${base}${url}`);
    await page.waitForLoadState('networkidle');
    if (open) await open();
    await browser.checkPage(page, `roundtrip-${name}`);
    // Every editor is tried: each one that changed what it saved, or would not save it, is named, and the
    // walk fails at its end.
    try {
      const [answer] = await Promise.all([
        page.waitForResponse((r) => r.url().split('?')[0].endsWith(updated) && r.request().method() === 'POST', { timeout: 10000 })
          .catch(async () => assert.fail(`${name}: the page sent nothing; it says: ${(await page.locator('.message.error:visible').allTextContents()).join(' ')}`)),
        page.locator(save).click(),
      ]);
      assert.equal(answer.status(), 200, `${name}: the page's save was answered ${answer.status()}: ${await answer.text()}`);
      await page.waitForLoadState('networkidle');
      const after = await before();
      assert.deepEqual(page.problems, [], `${name}: console errors or failed requests`);
      assert.deepEqual(canonical(after), canonical(stored), `${name}: saved unchanged, the API's answer changed`);
      ok(`${name}: opened and saved unchanged, the same as stored`);
    } catch (e) {
      console.log(`not ok - ${e.message}`);
      changed.push(name);
    }
  }
  const changed = [];

  // ---- What rules and roles can name: the reported hosts, groups, services and service groups.
  const map = (await read('/api/2/map')).map;
  const hosts = Object.keys(map.id.host);
  const hostgroups = Object.keys(map.id.hostgroup);
  const services = map.service.map((s) => s.id);
  const servicegroups = map.servicegroup.map((s) => s.id);
  assert.ok(hosts.length >= 2 && hostgroups.length >= 2 && services.length > 5 && servicegroups.length > 0, 'the reports made hosts, groups and services');
  const adminId = String((await read('/api/2/admin/users/list')).find((u) => u.uname === admin).id);

  // ---- An alert service, mail and XMPP servers (rules name the alert service).
  const serviceId = (await api('/admin/alert/service/create', [['name', 'Pager «on call» & co'], ['description', 'Wakes the one on call; 30 s retry'],
    ['endpoint', 'https://pager.example.org/v2/enqueue?team=ops&x=1'], ['apikey', 'k3y-with-"quotes"'],
    ['script', '#!/bin/sh\ncurl -s -X POST "$ENDPOINT" -H "Authorization: $APIKEY" \\\n  -d "{\\"text\\":\\"$VIGIL_DESCRIPTION\\"}"\n']])).id;
  const services0 = async () => (await read('/admin/alert/service/list')).find((s) => s.id === serviceId);
  await roundTrip('alert-service', {
    url: '/admin/alerts/#services', updated: '/admin/alert/service/update', before: services0,
    open: () => page.locator('#service-section').getByRole('button', { name: 'Change Pager «on call» & co', exact: true }).click(),
    save: '#service-section form button[type=submit]',
  });

  const mailServers = [
    [['hostname', 'smtp.example.org'], ['port', '465'], ['enableSSL', '1'], ['enableAuthentication', '1'], ['username', 'alerts@example.org'], ['password', 'p@ss word']],
    [['hostname', '127.0.0.2'], ['port', '25'], ['enableSSL', '0'], ['enableAuthentication', '0']],
  ];
  for (const server of mailServers) {
    const id = (await api('/admin/alert/mail/create', server)).id;
    const one = async () => (await read('/admin/alert/mail/list')).find((s) => String(s.id) === String(id));
    const { hostname, port } = await one();
    await roundTrip(`mail-server-${hostname}`, {
      url: '/admin/alerts/#mail', updated: '/admin/alert/mail/update', before: one,
      open: () => page.locator('#mail-section').getByRole('button', { name: `Change ${hostname}:${port}`, exact: true }).click(),
      save: '#mail-section form button[type=submit]',
    });
  }
  const xmppId = (await api('/admin/alert/jabber/create', [['hostname', 'xmpp.example.org'], ['port', '5223'], ['username', 'corvan@xmpp.example.org'], ['password', 'xmpp secret']])).id;
  await roundTrip('xmpp-server', {
    url: '/admin/alerts/#xmpp', updated: '/admin/alert/jabber/update',
    before: async () => (await read('/admin/alert/jabber/list')).find((s) => String(s.id) === String(xmppId)),
    open: () => page.locator('#xmpp-section').getByRole('button', { name: 'Change xmpp.example.org:5223', exact: true }).click(),
    save: '#xmpp-section form button[type=submit]',
  });

  // ---- Alert rules: the operator's link rule, and one with every event kind, state and action.
  const rules = [
    // Neither a condition nor an action: stored so, it must not gain an empty one of each.
    { description: 'Nothing yet', params: [['operator', '0'], ['rulerowscount', '0'], ['actionrowscount', '0']] },
    { description: 'LinkDown', params: [['operator', '0'], ['rulerowscount', '1'], ['events0', '8388608'], ['states0', '1'],
      ['actionrowscount', '1'], ['action0', '1'], ['repetition0', '0'], ['timeout0', '-1'], ['targets0', 'noc@example.org']] },
    { description: 'Every kind, state and action: «wide» & "quoted"', params: [
      ['operator', '1'], ['rulerowscount', '2'],
      ...hosts.map((v) => ['hosts0', v]), ...hostgroups.map((v) => ['hostgroups0', v]),
      ...services.map((v) => ['services0', v]), ...servicegroups.map((v) => ['servicegroups0', v]),
      ...EVENT_STATES.map((v) => ['states0', String(v)]), ...EVENT_KINDS.map((v) => ['events0', String(v)]),
      ['states1', '4'], ['events1', String(0x20000000)], ['events1', String(0x7fffffff)],
      ['actionrowscount', '6'],
      ['action0', '0'], ['repetition0', '3600'], ['timeout0', '0'], ['targets0', adminId], ['options0', 'note; with a semicolon'],
      ['action1', '1'], ['repetition1', '0'], ['timeout1', '-1'], ['targets1', 'noc@example.org'], ['targets1', "o'neil+alerts@mail.example.org"],
      ['action2', '2'], ['repetition2', '60'], ['timeout2', '0'], ['targets2', adminId],
      ['action3', '3'], ['repetition3', '0'], ['timeout3', '0'], ['targets3', 'ops@xmpp.example.org'], ['targets3', 'example.org'],
      ['action4', '4'], ['repetition4', '0'], ['timeout4', '65535'], ['targets4', '/usr/bin/logger -t corvan "$VIGIL_HOST: $VIGIL_EVENT"'],
      ['targets4', '  /bin/true  '], ['options4', 'LANG=C.UTF-8'], ['options4', 'LIST=a;b;c'], ['options4', ' SPACED = yes '],
      ['action5', '5'], ['repetition5', '0'], ['timeout5', '30'], ['targets5', String(serviceId)],
    ] },
  ];
  for (const rule of rules) {
    const { id } = await api('/admin/alerts/create', [['description', rule.description], ...rule.params]);
    const one = async () => (await read('/admin/alerts/list')).find((r) => r.id === id);
    const stored = await one();
    assert.equal(stored.description, rule.description);
    await roundTrip(`rule-${rule.description.split(/[^A-Za-z]/)[0]}`, {
      url: '/admin/alerts/', updated: '/admin/alerts/update', before: one,
      open: async () => {
        await page.getByRole('button', { name: `Change rule ${rule.description}`, exact: true }).click();
        await page.locator('#rule-heading', { hasText: rule.description }).waitFor();
      },
      save: '#rule-form button[type=submit]',
    });
  }

  // ---- A role with every permission, and the built-in ones.
  const roleName = 'Operators «night shift»';
  const { id: roleId } = await api('/api/2/admin/roles/create', [['name', roleName], ['description', 'Every host, every group, every permission; and a grant to view'],
    ['admin', '0'], ['active', '1'], ['rolerowscount', '2'],
    ...hosts.map((v) => ['hosts0', v]), ...hostgroups.map((v) => ['hostgroups0', v]), ['permission0', '1'], ['permission0', '2'], ['permission0', '4'],
    ['hostgroups1', hostgroups[0]], ['permission1', '2'], ['userid', adminId]]);
  const roles = await read('/api/2/admin/roles/list');
  for (const role of roles) {
    await roundTrip(`role-${role.id}`, {
      url: '/admin/roles/', updated: '/api/2/admin/roles/update', before: async () => (await read('/api/2/admin/roles/list')).find((r) => r.id === role.id),
      open: async () => {
        await page.getByRole('button', { name: `Change role ${role.name}`, exact: true }).click();
        await page.locator('#role-heading', { hasText: role.name }).waitFor();
      },
      save: '#role-editor button[type=submit]',
    });
  }
  assert.ok(roles.some((r) => r.name === roleName), 'the new role is listed');

  // ---- A user with every field at its longest, in a role, with a messaging type the map knows.
  const uname = 'night.owl-2@ops_x';
  await api('/api/2/admin/users/create', [['uname', uname], ['password', 'a long pass phrase 1'],
    ['fullname', `Zoë ${'Ø'.repeat(250)}`], ['title', 'Nachtdienst «Leitung»'], ['email', 'night.owl@example.org'],
    ['phone', '+49 (0)30 1234-5678 ext. 90123456789012'], ['mobile', '+1 555 0100'], ['imname', 'night.owl@xmpp.example.org'],
    ['imtype', 'GTalk'], ['roleid', String(roleId)]]);
  const userId = (await read('/api/2/admin/users/list')).find((u) => u.uname === uname).id;
  await roundTrip('user', {
    url: `/admin/users/edit?id=${userId}`, updated: '/api/2/admin/users/update',
    before: () => read('/api/2/admin/users/get', [['id', String(userId)]]),
    open: () => page.locator('#form form').waitFor(),
    save: '#form form button[type=submit]',
  });

  // ---- The hosts' settings: one with every setting given, one left to what its agent reports.
  const hostSettings = [
    [['hostname', 'renamed-host-0.example.org'], ['keepname', 'on'], ['description', `Rack 7 «north» & "cold" aisle; ${'d'.repeat(980)}`],
    ['status', '2'], ['ipaddrout', '127.0.0.1'], ['portout', '65535'], ['sslout', '1'], ['vigiluser', 'agent «user»'], ['vigilpassword', 'agent secret'], ['skew', '12']],
    [['hostname', 'host-1.example.org'], ['description', ''], ['status', '1'], ['ipaddrout', ''], ['portout', ''], ['sslout', ''],
      ['vigiluser', 'admin'], ['vigilpassword', 'agent-secret'], ['skew', '']],
  ];
  for (const [i, settings] of hostSettings.entries()) {
    const id = hosts[i];
    await api('/api/2/admin/hosts/update', [['id', id], ...settings]);
    await roundTrip(`host-${i}`, {
      url: `/admin/hosts/edit?id=${id}`, updated: '/api/2/admin/hosts/update',
      before: () => read('/api/2/admin/hosts/get', [['id', id]]),
      open: () => page.locator('#form form').waitFor(),
      save: '#form form button[type=submit]',
    });
  }

  // ---- A host group of the longest name, with a member added here and those the reports gave.
  const groupName = `Group ${'g'.repeat(246)} «x»`;
  await api('/api/2/admin/groups/create', [['name', groupName]]);
  const groupOf = async () => (await read('/api/2/admin/groups/list')).groups.find((g) => g.name === groupName);
  await api('/api/2/admin/groups/add', [['id', String((await groupOf()).id)], ['hostid', hosts[1]]]);
  const groupId = (await groupOf()).id;
  await roundTrip('host-group', {
    url: '/admin/groups/', updated: '/api/2/admin/groups/update',
    before: async () => (await read('/api/2/admin/groups/list')).groups.find((g) => g.id === groupId),
    save: `form:has(#group-${groupId}-name) button[type=submit]`,
  });

  // ---- The message format with each content type.
  for (const contenttype of ['0', '1', '2']) {
    await api('/admin/alert/messages/update', [['sendername', 'Überwachung «Corvan» & Co'], ['senderaddress', 'alerts+$HOST@example.org'],
      ['contenttype', contenttype], ['maxevents', '25'], ['flushinterval', '300']]);
    await roundTrip(`message-format-${contenttype}`, {
      url: '/admin/alerts/#formats', updated: '/admin/alert/messages/update', before: () => read('/admin/alert/messages/list'),
      open: () => page.locator('#format-section form').waitFor(),
      save: '#format-section form button[type=submit]',
    });
  }

  // ---- The settings (the release checks stay off: this machine reaches no other).
  await api('/admin/settings/update', [['auditdefaultpassword', '0'], ['auditmd5password', '1'], ['versioncheckvigil', '0'], ['versioncheckcorvan', '0'],
    ['purgeevents', '10'], ['purgeanalytics', '5'], ['defaultskew', '9']]);
  await roundTrip('settings', {
    url: '/admin/settings/', updated: '/admin/settings/update', before: () => read('/admin/settings/get'),
    open: () => page.locator('#settings form').waitFor(),
    save: '#settings form button[type=submit]',
  });
  assert.deepEqual(changed, [], 'editors that changed what they saved unchanged');
  // The link rule's kind is offered by name: an operator can make one in the page too.
  assert.ok(map.event.some((e) => e.id === '8388608' && e.name === 'Link'), 'the map offers the link kind');
  ok('the rule editor offers the link kind');
});
