// An operator's round of corvan's pages in Debian's Chromium (OperatorTest starts corvan and runs this):
// each part is walked as a person does it, and a part that fails is reported and the next one walked.
//   tables      no word broken inside where it fits its column at desktop width; at phone width the
//               Roles page's column names keep to their rows
//   groups      host groups, their members and the hosts to add listed by name (groups and roles pages)
//   actions     stop, restart and unmonitor ask first, naming the service and the host; dismissed,
//               nothing is sent; accepted, the action goes (OperatorTest counts what the agent got)
//   scoped      a user whose role holds one host is refused another's pages with a plain message and a
//               way back; the JSON API answers as before
//   passwords   a plain user and the administrator change their own password on "My account": without
//               the current one, with a wrong one or with one character it is refused beside its field;
//               then the old one no longer logs in and the new one does
// With --no-host: the dashboard of an installation where no host has reported yet says so.
// With --permissions, what users without administration rights and an agent without an address meet:
//   user actions  a user whose role grants Service Actions on the host sees the actions and stops a
//                 service, asked first (OperatorTest counts what the agent got); one whose role grants
//                 View alone sees no action, and the API refuses it the request
//   refusals      a user who is no administrator is refused the users' list with the plain refusal
//                 page; a deleted host's page is the 404 page
//   removed host  the removal question, and that of every silent host, say what goes (roles' grants and
//                 rules' conditions that named only those hosts too) and what stays; the events of
//                 removed hosts say so in the list and on the event's page; their administration, uptime
//                 and analytics pages are the 404 page, and its charts opened just before it went say
//                 that it is gone instead of showing another host's
//   docs host     the docs' example host, whose agent reported no credentials and no address: its
//                 description and "Ignored" are saved alone; its test and an action say that the
//                 agent's address is missing and where to set it
//
// Usage: node operator.mjs [--no-host] --base=URL --artefacts=DIR --profile=DIR --password=P
//        [--olive=NEW --admin=NEW --seen=ID --hidden=ID --acted=ID --service=NAME]
//        node operator.mjs --permissions --base=URL --artefacts=DIR --profile=DIR --password=P --acted=ID
//        --service=NAME --gone=ID --remove=ID --gone-event=ID --example=ID --no-address=TEXT
import assert from 'node:assert/strict';
import { Browser, ok } from './browser.mjs';

const args = Object.fromEntries(process.argv.slice(2).map((a) => /^--([^=]+)(?:=(.*))?$/s.exec(a)).filter(Boolean).map((m) => [m[1], m[2] ?? true]));
const { base, password } = args;
const browser = await Browser.open({ base, artefacts: args.artefacts, profile: args.profile });
const { context } = browser;
const compare = (a, b) => a.localeCompare(b, undefined, { sensitivity: 'base' });
const sorted = (list) => [...list].sort(compare);
let failed = false;

/** Walks one part; a failure is reported and the walk goes on with the next part, logged out. */
async function part(name, walk) {
  const page = await browser.newPage();
  try {
    await walk(page);
  } catch (e) {
    console.error(`not ok - ${name}: ${e.stack ?? e}`);
    failed = true;
  } finally {
    await page.close();
    await context.clearCookies();
  }
}

/** A login that must be refused: the login form's failure page. */
async function refusedLogin(page, name, secret) {
  await page.goto(`${base}/`);
  await page.fill('#v_username', name);
  await page.fill('#v_password', secret);
  await Promise.all([page.waitForURL(`${base}/v_security_check`), page.click('button[type=submit]')]);
  assert.match(await page.textContent('main'), /Login failed/, `${name}'s old password is refused`);
}

/**
 * Words of table cells broken inside, across lines, although they are no wider than their column's fair
 * share of the table (its width over its columns): a column may be narrower only for a longer token.
 */
function brokenWords() {
  const broken = [];
  for (const td of document.querySelectorAll('table td')) {
    if (!td.offsetParent) continue;
    const s = getComputedStyle(td);
    const share = td.closest('table').clientWidth / td.parentElement.children.length - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    const walker = document.createTreeWalker(td, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      // Pieces of words between the places where any text may break: blanks, and after a hyphen.
      for (const m of node.data.matchAll(/[^\s-]+-?/g)) {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const rects = [...range.getClientRects()].filter((r) => r.width > 0);
        if (new Set(rects.map((r) => Math.round(r.top))).size < 2) continue;
        const width = rects.reduce((sum, r) => sum + r.width, 0);
        if (width <= share) broken.push(`"${m[0]}" (${Math.round(width)} px, a column's share ${Math.round(share)} px, column ${td.dataset.label})`);
      }
    }
  }
  return broken;
}

if (args['no-host']) {
  await part('no host', async (page) => {
    await browser.login(page, 'admin', password);
    await page.waitForFunction(() => document.querySelector('#system-state').textContent !== '');
    const said = await page.textContent('#system-state');
    assert.doesNotMatch(said, /Every host and service is running/, 'nothing runs yet');
    assert.match(said, /^No host has reported yet\..*README.*"Running the server"/, said);
    await browser.checkPage(page, 'dashboard-no-host');
    ok(`with no host the dashboard says: ${said}`);
  });
} else if (args.permissions) {
  const { acted, service, gone, example } = args;
  const noAddress = args['no-address'];
  const actionButtons = (page) => page.locator('#services button[aria-label]');

  await part('user actions', async (page) => {
    await browser.login(page, 'actor', password);
    await page.goto(`${base}/status/hosts/detail?id=${acted}`);
    await page.locator('#services tbody tr[data-key]').first().waitFor();
    assert.equal(await page.locator('#admin-menu').count(), 0, 'actor is no administrator');
    assert.equal(await page.locator('#services th', { hasText: /^Actions$/ }).count(), 1, 'the actions column');
    let asked = null;
    page.once('dialog', (dialog) => {
      asked = dialog.message();
      return dialog.accept();
    });
    await page.click(`button[aria-label="stop ${service}"]`);
    await page.waitForFunction(() => document.querySelector('#action-message').textContent !== '');
    assert.ok(asked?.includes(service), `asked first: ${asked}`);
    assert.equal(await page.textContent('#action-message'), `stop sent for ${service}.`);
    await browser.checkPage(page, 'user-action-sent');
    ok('a user with Service Actions on the host stops a service from its page, asked first');
  });

  await part('no user actions', async (page) => {
    await browser.login(page, 'olive', password);
    await page.goto(`${base}/status/hosts/detail?id=${acted}`);
    await page.locator('#services tbody tr[data-key]').first().waitFor();
    assert.equal(await page.locator('#services th', { hasText: /^Actions$/ }).count(), 0, 'no actions column');
    assert.equal(await actionButtons(page).count(), 0, 'no action buttons');
    await browser.checkPage(page, 'user-no-actions');
    page.expected = (r) => r.status() === 500 && r.url().endsWith('/admin/hosts/action');
    page.expectedConsole = /^Failed to load resource: the server responded with a status of 500 /;
    const refused = await page.evaluate(async ([id, name]) => {
      const { post } = await import('/js/api.js');
      try {
        await post('/api/2/admin/hosts/action', { id, service: name, action: 'stop' });
        return 'sent';
      } catch (e) {
        return e.message;
      }
    }, [acted, service]);
    assert.equal(refused, 'ServletException: Permission denied');
    ok('a user with View alone sees no actions, and the API refuses the action');
  });

  await part('refusals', async (page) => {
    await browser.login(page, 'olive', password);
    page.expected = (r) => r.status() === 403 || r.status() === 404;
    page.expectedConsole = /^Failed to load resource: the server responded with a status of 40[34] /;
    const users = await page.goto(`${base}/admin/users/`);
    assert.equal(users.status(), 403);
    assert.equal((await page.textContent('.error-page .error-message')).trim(), 'Only administrators may see the users. Your own account is under My account.');
    assert.equal(await page.locator('#users').count(), 0, 'no empty table');
    await browser.checkPage(page, 'refused-users');
    const host = await page.goto(`${base}/status/hosts/detail?id=${gone}`);
    assert.equal(host.status(), 404);
    assert.equal((await page.textContent('.error-page h2')).trim(), 'Page not found');
    assert.equal((await page.textContent('.error-page .error-message')).trim(), `Host ${gone} does not exist: it may have been deleted.`);
    await browser.checkPage(page, 'deleted-host');
    ok('the users\' list refuses a plain user with a plain page; a deleted host\'s page is the 404 page');
  });

  await part('removed host', async (page) => {
    const { remove } = args;
    const event = args['gone-event'];
    await browser.login(page, 'admin', password);
    await page.goto(`${base}/admin/hosts/`);
    // By its id: the docs' example host has the same name.
    const row = page.locator('#hosts tbody tr', { has: page.locator(`a[href="/admin/hosts/edit?id=${remove}"]`) });
    const button = row.locator('button.danger');
    await button.waitFor();
    const name = await row.locator('a').first().textContent();
    // Its charts, opened while it was there: their list of hosts is held until it has gone.
    const charts = await browser.newPage();
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await charts.route('**/api/2/status/hosts/list*', async (route) => { await held; await route.continue(); });
    assert.equal((await charts.goto(`${base}/reports/analytics/?hostid=${remove}`)).status(), 200);
    let asked = null;
    page.once('dialog', (dialog) => {
      asked = dialog.message();
      return dialog.accept();
    });
    await button.click();
    await page.waitForFunction(() => document.querySelector('#list-message').textContent !== '');
    assert.equal(await page.textContent('#list-message'), `${name} removed.`);
    release();
    await charts.locator('#page-message', { hasText: 'does not exist' }).waitFor();
    assert.equal(await charts.textContent('#page-message'), `Host ${remove} does not exist: it may have been deleted. Choose a host to see its charts.`);
    assert.equal(await charts.locator('#charts > *').count(), 0, 'no other host\'s charts in its place');
    await browser.checkPage(charts, 'removed-host-charts');
    await charts.close();
    ok('charts opened before their host was removed say that it is gone and show no other host\'s');
    assert.match(asked ?? '', /^Remove the host .*\? Its services, their readings and its settings go, .* Its events and their notes stay, shown as of a removed host, until/, `the question says what goes and what stays: ${asked}`);
    // A grant or condition that named the host alone goes, and a role or rule left without any with it.
    assert.match(asked, /A grant of a role or a condition of an alert rule that names this host alone \(no other host, no host group\) is deleted, and so is a role or alert rule left without any: users of such a role lose it\./, `the question says which roles and rules go: ${asked}`);
    ok('the removal question says what goes with the host, which roles and rules go too, and that its events stay');

    // The question of removing every silent host says the same of theirs; dismissed, nothing goes.
    await row.waitFor({ state: 'detached' });
    const before = await page.locator('#hosts tbody tr[data-key]').count();
    const asking = page.waitForEvent('dialog');
    const clicked = page.click('#purge button[type=submit]');
    const dialog = await asking;
    const purge = dialog.message();
    await dialog.dismiss();
    await clicked;
    assert.match(purge ?? '', /^Remove every host not heard from for that long\? .*A grant of a role or a condition of an alert rule that names only hosts removed here \(no other host, no host group\) is deleted, and so is a role or alert rule left without any: users of such a role lose it\. Their events and the events' notes stay, shown as of a removed host, until they are older than Settings keep events for\.$/, `the purge question: ${purge}`);
    assert.equal(await page.textContent('#purge-message'), '', 'dismissed, nothing is removed');
    assert.equal(await page.locator('#hosts tbody tr[data-key]').count(), before);
    ok('removing every silent host asks the same of roles and rules and says that their events stay');

    // The events of the removed hosts say so, where the others name their host; none is blank.
    const hostCells = async (path) => {
      await page.goto(`${base}${path}`);
      await page.locator('#events tbody tr[data-key]').first().waitFor();
      return page.$$eval('#events tbody tr[data-key] td[data-label="Host"]', (tds) => tds.map((td) => td.textContent));
    };
    const all = await hostCells('/reports/events/');
    assert.ok(all.includes('removed host') && all.includes('db-01.example.net'), `the events' hosts: ${all}`);
    assert.ok(all.every((text) => text !== ''), `no event without its host: ${all}`);
    await browser.checkPage(page, 'removed-host-events');
    const its = await hostCells(`/reports/events/?hostid=${gone}`);
    assert.ok(its.length >= 4 && its.every((text) => text === 'removed host'), `the events of the host removed: ${its}`);
    await page.goto(`${base}/reports/events/details?id=${event}`);
    await page.locator('#event dd').first().waitFor();
    const facts = await page.$$eval('#event dt', (dts) => Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
    assert.equal(facts.Host, 'removed host', `the event's host: ${JSON.stringify(facts)}`);
    assert.equal(await page.locator('#event a[href*="/status/hosts/detail"]').count(), 0, 'no link to a page that is gone');
    await browser.checkPage(page, 'removed-host-event');
    ok('a removed host\'s events say so in the list and on the event\'s page');

    // Its pages are the 404 page.
    page.expected = (r) => r.status() === 404;
    page.expectedConsole = /^Failed to load resource: the server responded with a status of 404 /;
    for (const path of [`/admin/hosts/edit?id=${gone}`, `/reports/uptime/host/${gone}`, `/reports/analytics/?hostid=${gone}`]) {
      const answer = await page.goto(`${base}${path}`);
      assert.equal(answer.status(), 404, path);
      assert.equal((await page.textContent('.error-page h2')).trim(), 'Page not found', path);
      assert.equal((await page.textContent('.error-page .error-message')).trim(), `Host ${gone} does not exist: it may have been deleted.`, path);
    }
    ok('a removed host\'s administration, uptime and analytics pages are the 404 page');
  });

  await part('docs host', async (page) => {
    await browser.login(page, 'admin', password);
    await page.goto(`${base}/status/hosts/detail?id=${example}`);
    await page.locator('#services tbody tr[data-key]').first().waitFor();
    page.expected = (r) => r.status() === 500 && r.url().endsWith('/admin/hosts/action');
    page.expectedConsole = /^Failed to load resource: the server responded with a status of 500 /;
    await page.click('button[aria-label="start nginx"]');
    await page.waitForFunction(() => document.querySelector('#action-message').textContent !== '');
    assert.equal(await page.textContent('#action-message'), noAddress);
    await page.goto(`${base}/admin/hosts/edit?id=${example}`);
    await page.locator('textarea[name=description]').waitFor();
    await page.click('#form button:has-text("Test connection to the agent")');
    await page.waitForFunction(() => document.querySelector('#test-message').textContent !== '');
    assert.equal(await page.textContent('#test-message'), noAddress);
    await page.fill('textarea[name=description]', 'the example of the docs');
    await page.selectOption('select[name=status]', '2');
    await page.click('#form button[type=submit]');
    await page.waitForFunction(() => document.querySelector('#form .message').textContent !== '');
    assert.equal(await page.textContent('#form .message'), 'Saved.');
    await browser.checkPage(page, 'docs-host-saved');
    ok('the docs\' example host: saved without credentials; its test and action say where to set the agent\'s address');
  });
} else {
  const { seen, hidden, acted, service } = args;

  await part('tables', async (page) => {
    await browser.login(page, 'admin', password);
    for (const [path, name, filled] of [
      ['/index.csp', 'dashboard', '#hosts tbody tr[data-key]'],
      ['/status/hosts/', 'hosts', 'tbody tr[data-key]'],
      ['/reports/events/', 'events', '#events tbody tr[data-key]'],
      [`/status/hosts/detail?id=${acted}`, 'host', '#services tbody tr[data-key]'],
      ['/admin/hosts/', 'admin-hosts', 'tbody tr[data-key]'],
      ['/admin/users/', 'admin-users', '#users tbody tr'],
      ['/admin/roles/', 'roles', '#roles tbody tr[data-key]'],
    ]) {
      await page.goto(`${base}${path}`);
      await page.locator(filled).first().waitFor();
      await page.waitForLoadState('networkidle');
      assert.deepEqual(await page.evaluate(brokenWords), [], `${name}: words broken inside at 1366 px`);
      await browser.checkPage(page, `tables-${name}`);
    }
    ok('no word of a table is broken inside where it fits its column at 1366 px');
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(100);
    const labels = await page.evaluate(() => [...document.querySelectorAll('#roles table.stack td[data-label]')].filter((td) => td.offsetParent)
      .map((td) => {
        const before = getComputedStyle(td, '::before');
        return { label: td.dataset.label, height: parseFloat(before.height), line: parseFloat(before.fontSize) * 1.6, row: td.getBoundingClientRect().height };
      }));
    assert.deepEqual(labels.filter((l) => l.height > l.row + 0.5).map((l) => l.label), [], 'roles at 390 px: column names taller than their rows run into the next');
    assert.deepEqual([...new Set(labels.filter((l) => l.height > l.line).map((l) => l.label))], [], 'roles at 390 px: column names broken over lines');
    await page.setViewportSize({ width: 1366, height: 768 });
    ok('at 390 px the Roles page\'s column names keep to one line of their rows');
  });

  await part('groups', async (page) => {
    await browser.login(page, 'admin', password);
    await page.goto(`${base}/admin/groups/`);
    await page.locator('#groups h3').first().waitFor();
    const groups = await page.locator('#groups h3').allTextContents();
    assert.deepEqual(groups, sorted(groups), 'groups by name');
    assert.deepEqual(groups.slice(0, 3), ['alpha', 'mike', 'zulu']);
    const alpha = page.locator('#groups article', { has: page.locator('h3', { hasText: /^alpha$/ }) });
    const members = (await alpha.locator('li').allTextContents()).map((t) => t.replace(/ \(.*$/s, ''));
    assert.deepEqual(members, ['backup-01.example.net', 'web-01.example.net'], 'members by name');
    const addable = await page.locator('#groups article select >> nth=1').locator('option').allTextContents();
    assert.deepEqual(addable, sorted(addable), 'hosts to add by name');
    await browser.checkPage(page, 'groups-by-name');
    await page.goto(`${base}/admin/roles/`);
    await page.locator('#hostgroups0-choice option').first().waitFor();
    const roleGroups = await page.locator('#hostgroups0-choice option').allTextContents();
    const roleHosts = await page.locator('#hosts0-choice option').allTextContents();
    assert.deepEqual(roleGroups, sorted(roleGroups), 'a grant\'s groups by name');
    assert.deepEqual(roleHosts, sorted(roleHosts), 'a grant\'s hosts by name');
    ok('host groups, their members and the hosts offered are listed by name');
  });

  await part('actions', async (page) => {
    await browser.login(page, 'admin', password);
    await page.goto(`${base}/status/hosts/detail?id=${acted}`);
    await page.locator('#services tbody tr[data-key]').first().waitFor();
    const host = await page.textContent('h1');
    const sent = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/admin/hosts/action')) sent.push(r.postData());
    });
    const ask = async (word, how, accept) => {
      const button = page.locator(`button[aria-label="${word} ${service}"]`);
      let asked = null;
      page.once('dialog', (dialog) => {
        asked = { type: dialog.type(), message: dialog.message() };
        return accept ? dialog.accept() : dialog.dismiss();
      });
      if (how === 'key') {
        await button.focus();
        await page.keyboard.press('Enter');
      } else {
        await button.click();
      }
      assert.ok(asked, `${word} by ${how}: asked first`);
      assert.equal(asked.type, 'confirm', word);
      assert.ok(asked.message.includes(service) && asked.message.includes(host), `${word}: the question names the service and the host: ${asked.message}`);
    };
    for (const [word, how] of [['stop', 'click'], ['restart', 'key'], ['unmonitor', 'click']]) {
      await ask(word, how, false);
      await page.waitForTimeout(300);
      assert.deepEqual(sent, [], `${word} dismissed: nothing is sent`);
    }
    ok('stop, restart and unmonitor ask first, naming the service and the host; dismissed, nothing is sent');
    await ask('stop', 'click', true);
    await page.waitForFunction(() => document.querySelector('#action-message').textContent !== '');
    assert.equal(await page.textContent('#action-message'), `stop sent for ${service}.`);
    assert.equal(sent.length, 1);
    assert.match(sent[0], /action=stop/);
    await browser.checkPage(page, 'action-sent');
    ok('accepted, the action is sent');
  });

  await part('scoped', async (page) => {
    await browser.login(page, 'scoped', password);
    await page.goto(`${base}/status/hosts/detail?id=${seen}`);
    await page.locator('#services tbody tr[data-key]').first().waitFor();
    page.expected = (r) => r.status() === 403;
    page.expectedConsole = /^Failed to load resource: the server responded with a status of 403 /;
    for (const [path, name] of [
      [`/status/hosts/detail?id=${hidden}`, 'host'],
      [`/reports/uptime/host/${hidden}`, 'uptime'],
      [`/reports/events/?hostid=${hidden}`, 'events'],
      [`/reports/analytics/?hostid=${hidden}`, 'analytics'],
    ]) {
      const answer = await page.goto(`${base}${path}`);
      assert.equal(answer.status(), 403, `${name}: ${answer.status()}`);
      assert.equal((await page.textContent('.error-page .error-message')).trim(), 'You may not view this host.', name);
      assert.equal(await page.locator('.error-page a[href="/status/hosts/"]').count(), 1, `${name}: a way back to the hosts`);
      await browser.checkPage(page, `refused-${name}`);
    }
    const api = await page.request.get(`${base}/api/2/status/hosts/get?id=${hidden}`);
    assert.equal(api.status(), 500);
    assert.deepEqual(await api.json(), { error: `ServletException: Permission denied to host ${hidden}` });
    await page.click('.error-page a[href="/status/hosts/"]');
    await page.locator('tbody tr[data-key]').first().waitFor();
    ok('a host outside the user\'s role: its pages say the user may not view it, with a way back; the API answers as before');
  });

  /** USER changes their own password from OLD to NEW on "My account", first without and with a wrong current one. */
  const ownPassword = (user, old, next, refusals) => part(`${user}'s own password`, async (page) => {
    await browser.login(page, user, old);
    await page.click('#account-link');
    await page.locator('input[name=currentpassword]').waitFor();
    await browser.checkPage(page, `${user}-account`);
    const error = page.locator('input[name=currentpassword] ~ .field-error');
    if (refusals) {
      page.expected = (r) => r.status() === 403 || r.status() === 500;
      page.expectedConsole = /^Failed to load resource: the server responded with a status of (403|500) /;
      await page.fill('input[name=password]', next);
      await page.click('#form button[type=submit]');
      await page.waitForFunction(() => document.querySelector('input[name=currentpassword] ~ .field-error').textContent !== '');
      assert.equal(await error.textContent(), 'Give your current password to set a new one.');
      await page.fill('input[name=password]', next);
      await page.fill('input[name=currentpassword]', `${old}-not`);
      await page.click('#form button[type=submit]');
      await page.waitForFunction(() => /wrong/.test(document.querySelector('input[name=currentpassword] ~ .field-error').textContent));
      assert.equal(await error.textContent(), 'The current password is wrong.');
      assert.equal(await page.getAttribute('input[name=currentpassword]', 'aria-invalid'), 'true');
      await browser.checkPage(page, `${user}-wrong-current-password`);
      ok(`${user}: a new password without the current one, or with a wrong one, is refused beside the field`);
      // A one-character password, with the right current one: refused beside the new password.
      await page.fill('input[name=password]', 'a');
      await page.fill('input[name=currentpassword]', old);
      await page.click('#form button[type=submit]');
      await page.waitForFunction(() => document.querySelector('input[name=password] ~ .field-error').textContent !== '');
      assert.equal(await page.textContent('input[name=password] ~ .field-error'), 'password: Input too short (min 8 characters)');
      assert.equal(await page.getAttribute('input[name=password]', 'aria-invalid'), 'true');
      ok(`${user}: a one-character new password is refused beside the field`);
    }
    await page.fill('input[name=password]', next);
    await page.fill('input[name=currentpassword]', old);
    await Promise.all([page.waitForURL(/\/login\.html$|\/$/), page.click('#form button[type=submit]')]);
    await refusedLogin(page, user, old);
    await browser.login(page, user, next);
    await browser.logout(page);
    ok(`${user} changed their own password on "My account": the old one is refused, the new one logs in`);
  });
  await part('another\'s password', async (page) => {
    await browser.login(page, 'admin', password);
    const olive = await page.evaluate(async () => (await (await fetch('/api/2/admin/users/list')).json()).find((u) => u.uname === 'olive').id);
    await page.goto(`${base}/admin/users/edit?id=${olive}`);
    await page.locator('input[name=fullname]').waitFor();
    assert.equal(await page.locator('input[name=currentpassword]').count(), 0, 'no current password for another\'s account');
    ok('an administrator sets another\'s password without a current password');
  });
  await ownPassword('olive', password, args.olive, true);
  await ownPassword('admin', password, args.admin, false);
}

await browser.close();
process.exit(failed ? 1 : 0);
