// Drives Debian's Chromium, headless, through corvan's pages as a person does: logs in, reads the
// dashboard, a host, the events (paging, sorting, a note, a dismissal), edits a host as administrator
// (once by keyboard alone), looks around as a user without administration rights, and logs out. On
// every page: no console error, no failed request, no script from server text (window.__xss), no
// serious or critical axe-core violation, and a screenshot at 1366x768 and 390x844. Also serves a
// forger's page on another port of 127.0.0.1 that posts to corvan on its own. PagesTest starts corvan
// and runs this script; it prints one line per check passed, and the first failed check ends it with 1.
//
// With --first-run OLD it walks the first-run wizard instead: the administrator's login with the OLD
// password is sent to the wizard, which is gone through by its links and forms, the two built-in users'
// passwords replaced by ADMIN's PASSWORD and USER's PASSWORD (USER being the agents' "vigil"), until
// "done" and the dashboard; a second login, with the new password, goes straight to the dashboard.
//
// Usage: node pages.mjs [--first-run OLD] BASE ADMIN PASSWORD USER PASSWORD ARTEFACTS PROFILE MARKER [LONG]
//   BASE       corvan's root, http://127.0.0.1:PORT
//   ARTEFACTS  where the screenshots go
//   PROFILE    an empty directory for the browser's profile
//   MARKER     a file that the forged request's program would create
//   LONG       the 255-character name of a reported host, which no page may let widen it
import assert from 'node:assert/strict';
import { once } from 'node:events';
import http from 'node:http';
import { chromium } from 'playwright-core';
import { Browser, chromiumArgs, ok, skip } from './browser.mjs';

const firstRun = process.argv[2] === '--first-run';
const oldPassword = firstRun ? process.argv[3] : null;
const [base, admin, adminPassword, user, userPassword, artefacts, profile, marker, longName] = process.argv.slice(firstRun ? 4 : 2);
if (!marker) {
  console.error('Usage: node pages.mjs [--first-run OLD] BASE ADMIN PASSWORD USER PASSWORD ARTEFACTS PROFILE MARKER');
  process.exit(2);
}

// The forger knows where the alert program test lives but not the session's token.
const forger = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html' });
  res.end(`<!DOCTYPE html><html lang="en"><title>Forger</title>
<form method="post" action="${base}/admin/alerts/testprogram">
<input type="hidden" name="CSRFToken" value="0123456789abcdef0123456789abcdef">
<input type="hidden" name="program" value="touch ${marker}"></form>
<script>document.forms[0].submit()</script></html>`);
});
forger.listen(0, '127.0.0.1');
await once(forger, 'listening');
const forgerBase = `http://127.0.0.1:${forger.address().port}`;

const browser = await Browser.open({ base, artefacts, profile });
const { context } = browser;
const watch = (page) => browser.watch(page);
const checkPage = (page, name) => browser.checkPage(page, name);
const login = (page, name, password, landing) => browser.login(page, name, password, landing);

const rows = (page, table) => page.locator(`${table} tbody tr`);
const standIn = (page, path) => browser.standIn(page, path);

/** The first-run wizard by its links and forms, as the administrator of a fresh installation: each
 *  password typed twice, after a refused shipped default and a refused mistyped confirmation. */
async function walkWizard() {
  const page = watch(await context.newPage());
  await login(page, admin, oldPassword, `${base}/welcome/`);
  ok('the administrator\'s first login is sent to the wizard');
  await checkPage(page, 'welcome');
  await Promise.all([page.waitForURL(`${base}/welcome/2.html`), page.click('a:has-text("Set the passwords")')]);
  await checkPage(page, 'welcome-passwords');
  // Refused passwords are answered 400 with the reason beside the field, and the form stays.
  page.expected = (r) => r.url() === `${base}/welcome/2.html` && r.status() === 400 && r.request().method() === 'POST';
  page.expectedConsole = /status of 400/;
  for (const [password, confirm, field, reason] of [[oldPassword, oldPassword, 'password', /shipped default/],
    [adminPassword, `${adminPassword}x`, 'confirm', /The two passwords differ/]]) {
    await page.fill('#password-admin', password);
    await page.fill('#confirm-admin', confirm);
    const [answer] = await Promise.all([page.waitForResponse((r) => r.url() === `${base}/welcome/2.html`),
      page.click('button:has-text("Set the password of admin")')]);
    assert.equal(answer.status(), 400, `a refused password (${field}) is answered 400`);
    await page.locator('#error-admin').waitFor();
    assert.match(await page.textContent('#error-admin'), reason, `the refusal of the ${field} says why`);
    assert.equal(await page.getAttribute(`#${field}-admin`, 'aria-describedby'), 'error-admin', `the reason is beside the ${field}`);
  }
  await checkPage(page, 'welcome-refused');
  page.expected = undefined;
  page.expectedConsole = undefined;
  ok('a shipped default and a mistyped confirmation are refused beside their fields');
  for (const [name, password] of [['admin', adminPassword], [user, userPassword]]) {
    await page.fill(`#password-${name}`, password);
    await page.fill(`#confirm-${name}`, password);
    await Promise.all([page.waitForURL(`${base}/welcome/2.html`), page.click(`button:has-text("Set the password of ${name}")`)]);
    await page.getByText(`The password of "${name}" is set.`).or(page.locator('#done')).first().waitFor();
    assert.equal(await page.locator(`#password-${name}`).count(), 0, `${name}'s form is gone once its password is set`);
  }
  assert.match(await page.textContent('#done'), /done/, 'the wizard says done');
  await checkPage(page, 'welcome-done');
  await Promise.all([page.waitForURL(`${base}/welcome/3.html`), page.click('a:has-text("Go on")')]);
  await checkPage(page, 'welcome-ready');
  await Promise.all([page.waitForURL(`${base}/index.csp`), page.click('a:has-text("Go to the dashboard")')]);
  await page.locator('#hosts tbody tr[data-key]').first().waitFor();
  ok('the wizard ends on the dashboard');
  const [out] = await Promise.all([page.waitForResponse((r) => r.url() === `${base}/session/invalidate`), page.click('#logout button')]);
  assert.equal(out.request().method(), 'POST');
  await page.waitForURL(/\/login\.html$|\/$/);
  await login(page, admin, adminPassword);
  await page.locator('#hosts tbody tr[data-key]').first().waitFor();
  assert.deepEqual(page.problems, [], 'console errors or failed requests');
  ok('first-run mode is over: the next login, with the new password, goes to the dashboard');
}

if (firstRun) {
  let failedRun = false;
  try {
    await walkWizard();
  } catch (e) {
    console.error(`not ok - ${e.stack ?? e}`);
    failedRun = true;
  } finally {
    await context.close();
    forger.close();
  }
  process.exit(failedRun ? 1 : 0);
}

let failed = false;
try {
  // ---- The login page and its public files, before any login.
  const anon = watch(await context.newPage());
  await anon.goto(`${base}/`);
  await checkPage(anon, 'login');
  // A file that needs a login answers with the login form in its place.
  for (const [path, open] of [['/assets/corvan.css', true], ['/assets/logo.svg', true], ['/assets/icon.png', true],
    ['/js/api.js', false], ['/vendor/uplot/uPlot.esm.js', false], ['/avatar-1.png', false], ['/uploads/', false], ['/index.csp', false]]) {
    const r = await anon.request.get(`${base}${path}`, { maxRedirects: 0 });
    assert.equal(r.status(), 200, path);
    assert.equal((await r.text()).includes('v_security_check'), !open, `${path} ${open ? 'is public' : 'needs a login'}`);
  }
  ok('only the login page and its style sheet and pictures are public');
  await anon.close();

  // ---- A wrong password, then the right one; a login posted by a page of another port.
  {
    const mistyped = watch(await context.newPage());
    await mistyped.goto(`${base}/`);
    await mistyped.fill('#v_username', admin);
    await mistyped.fill('#v_password', `${adminPassword}-not`);
    await Promise.all([mistyped.waitForURL(`${base}/v_security_check`), mistyped.click('button[type=submit]')]);
    assert.match(await mistyped.textContent('main'), /Login failed/, 'a wrong password says so');
    assert.equal(await mistyped.locator('nav, #account-link, #logout').count(), 0, 'no menu before a login');
    await checkPage(mistyped, 'login-failed');
    await mistyped.fill('#v_username', admin);
    await mistyped.fill('#v_password', adminPassword);
    await Promise.all([mistyped.waitForURL(`${base}/index.csp`), mistyped.click('button[type=submit]')]);
    await mistyped.locator('#hosts tbody tr[data-key]').first().waitFor();
    await mistyped.close();
    await context.clearCookies();
    ok('a wrong password shows "Login failed" without a menu; the right one then reaches the dashboard');

    // The forger's page auto-posts its own credentials into the victim's login session.
    const loginForger = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<!DOCTYPE html><html lang="en"><title>Forger</title>
<form method="post" action="${base}/v_security_check">
<input type="hidden" name="v_username" value="${user}"><input type="hidden" name="v_password" value="${userPassword}"></form>
<script>document.forms[0].submit()</script></html>`);
    });
    loginForger.listen(0, '127.0.0.1');
    await once(loginForger, 'listening');
    const victim = watch(await context.newPage());
    victim.expected = (r) => r.status() === 403 && r.url() === `${base}/v_security_check`;
    victim.expectedConsole = /^Failed to load resource: the server responded with a status of 403 /;
    await victim.goto(`${base}/`);
    const [refused] = await Promise.all([
      victim.waitForResponse((r) => r.url() === `${base}/v_security_check`),
      victim.goto(`http://127.0.0.1:${loginForger.address().port}/`),
    ]);
    loginForger.close();
    assert.equal(refused.status(), 403, 'the forged login is refused');
    await victim.goto(`${base}/index.csp`);
    assert.equal(await victim.title(), 'Corvan - Login', 'the victim is not logged in as the forger');
    assert.deepEqual(victim.problems, [], 'console errors or failed requests');
    await victim.close();
    await context.clearCookies();
    ok('a login posted from another port is refused with 403');
  }

  // ---- The administrator: dashboard.
  const page = watch(await context.newPage());
  await login(page, admin, adminPassword);
  await page.locator('#hosts tbody tr[data-key]').first().waitFor();
  assert.equal(await page.locator('#hosts tbody tr[data-key]').count(), 4, 'four host rows');
  await page.locator('#summary canvas').first().waitFor();
  assert.ok(Number(await page.getAttribute('#summary .chart', 'data-points')) > 0, 'the summary has bars');
  assert.ok((await page.textContent('#hosts')).includes('host <img src=x'), 'a host name with markup shows as text');
  assert.ok(await page.locator('#admin-menu').count() === 1, 'an administrator has the admin menu');
  assert.match(await page.textContent('footer'), /Corvan \d+\.\d+/, 'the version in the footer');
  assert.ok(!(await page.content()).includes((await context.cookies()).find((c) => c.name.endsWith('vsessionid'))?.value ?? '\u0000'), 'no page prints the session id');
  await checkPage(page, 'dashboard');

  // ---- Host status list and one host.
  await page.goto(`${base}/status/hosts/`);
  await page.locator('#hosts tbody tr[data-key]').first().waitFor();
  await page.fill('#hostpattern', 'host-1');
  await page.click('#filter button[type=submit]');
  await page.waitForFunction(() => document.querySelectorAll('#hosts tbody tr[data-key]').length === 1);
  await checkPage(page, 'host-status');
  await page.click('#hosts tbody a');
  await page.waitForURL(/\/status\/hosts\/detail\?id=\d+$/);
  await page.locator('#services tbody tr[data-key]').first().waitFor();
  assert.equal(await page.textContent('h1'), 'host-1');
  const reported = await page.evaluate(async () => (await (await fetch(`/api/2/status/hosts/get${location.search}`)).json()).records.host.services.length);
  assert.ok(reported > 6, 'host-1 reports its services');
  assert.equal(await page.locator('#services tbody tr[data-key]').count(), reported, 'a row a service');
  await checkPage(page, 'host-detail');
  const hostile = await page.evaluate(async () => (await (await fetch('/api/2/status/hosts/list?hostpattern=img')).json()).records[0].id);
  await page.goto(`${base}/status/hosts/detail?id=${hostile}`);
  await page.locator('#services tbody tr[data-key]').first().waitFor();
  assert.ok((await page.textContent('h1')).startsWith('host <img'), 'the hostile name is the heading, as text');
  await checkPage(page, 'host-detail-markup');

  // ---- Events: paging, sorting, a note, a dismissal.
  await page.goto(`${base}/reports/events/`);
  const events = '#events tbody tr[data-key]';
  await page.locator(events).first().waitFor();
  assert.equal(await page.locator(events).count(), 15, 'a page holds fifteen events');
  assert.match(await page.textContent('#events .pager .info'), /^1–15 of 24$/);
  await page.click('#events .pager button:has-text("Next")');
  await page.waitForFunction(() => document.querySelector('#events .pager .info').textContent.startsWith('16–'));
  assert.equal(await page.locator(events).count(), 9, 'the second page holds the rest');
  await page.click('#events th[data-sort="event"] button');
  await page.waitForFunction(() => document.querySelector('#events th[data-sort="event"]').getAttribute('aria-sort') === 'ascending');
  const messages = await page.locator(`${events} td:nth-child(5)`).allTextContents();
  assert.deepEqual(messages, [...messages].sort(), 'sorted by the event text');
  assert.equal(messages[0], 'event 0 <img src=x onerror="window.__xss=1"></script><script>window.__xss=2</script>', 'markup shows as text');
  await page.locator('#summary canvas').first().waitFor();
  await checkPage(page, 'events');
  await page.selectOption('#active', '2');
  await page.click('#filter button[type=submit]');
  await page.waitForFunction(() => /of 24$/.test(document.querySelector('#events .pager .info').textContent));
  await page.click(`${events} >> nth=0 >> button:has-text("Dismiss")`);
  await page.waitForFunction(() => /of 23$/.test(document.querySelector('#events .pager .info').textContent));
  ok('a dismissed event leaves the list of active events not dismissed');

  await page.goto(`${base}/reports/events/details?id=900000`);
  await page.locator('#event dd').first().waitFor();
  await page.fill('textarea[name=notice]', `note ${'<img src=x onerror="window.__xss=3">'}`);
  await page.click('#note-form button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#notes').textContent.includes('note <img src=x'));
  assert.equal(await page.evaluate(async () => (await (await fetch('/api/2/reports/events/get?id=900000')).json()).note.length), 1);
  await checkPage(page, 'event-details');

  // ---- Hosts administration: an edit by mouse, then one by keyboard alone.
  await page.goto(`${base}/admin/hosts/`);
  await page.locator('#hosts tbody tr[data-key]').first().waitFor();
  await checkPage(page, 'admin-hosts');
  await page.click('#hosts tbody a:has-text("host-2")');
  await page.waitForURL(/\/admin\/hosts\/edit\?id=\d+$/);
  const id = new URL(page.url()).searchParams.get('id');
  await page.locator('textarea[name=description]').waitFor();
  assert.equal(await page.inputValue('input[name=vigilpassword]'), '', 'a password is never filled in');
  await page.fill('textarea[name=description]', 'edited by mouse');
  await page.click('#form button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#form .message').textContent === 'Saved.');
  const stored = async () => page.evaluate(async (i) => (await (await fetch(`/api/2/admin/hosts/get?id=${i}`)).json()).description, id);
  assert.equal(await stored(), 'edited by mouse');
  await checkPage(page, 'admin-host-edit');

  // The server's check text stands beside the field it names.
  page.expected = (r) => r.status() === 500 && r.url().endsWith('/api/2/admin/hosts/update');
  page.expectedConsole = /^Failed to load resource: the server responded with a status of 500 /;
  await page.fill('input[name=ipaddrout]', '127.0.0.1');
  await page.fill('input[name=portout]', '');
  await page.click('#form button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#form .message').textContent.includes('portout'));
  assert.equal(await page.textContent('input[name=portout] ~ .field-error'), 'portout: require a value.');
  assert.equal(await page.getAttribute('input[name=portout]', 'aria-invalid'), 'true');
  ok('the server\'s check text shows beside its field');
  page.expected = null;
  page.expectedConsole = null;

  await page.reload();
  await page.locator('textarea[name=description]').waitFor();
  await page.locator('body').focus();
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('name') ?? document.activeElement?.textContent);
  let steps = 0;
  while ((await focused()) !== 'description' && steps++ < 40) await page.keyboard.press('Tab');
  assert.equal(await focused(), 'description', 'Tab reaches the description');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('edited by keyboard');
  while ((await focused()) !== 'Save' && steps++ < 80) await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Save', 'Tab reaches the save button');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('#form .message').textContent === 'Saved.');
  assert.equal(await stored(), 'edited by keyboard');
  ok('a form walked with Tab and sent with Enter');

  // ---- An error text of the API holds the server's entities: the page shows the characters.
  page.expected = (r) => r.status() === 500 && /\/api\/2\/reports\/events\/(get|notice)/.test(r.url());
  page.expectedConsole = /^Failed to load resource: the server responded with a status of 500 /;
  await page.goto(`${base}/reports/events/details?id=${encodeURIComponent('9<b>"&')}`);
  await page.waitForFunction(() => document.querySelector('#page-message').textContent !== '');
  await page.fill('textarea[name=notice]', 'a note for no event');
  await page.click('#note-form button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#note-form .message').textContent.includes('invalid'));
  const shown = await page.textContent('#note-form .message');
  assert.ok(shown.includes('9<b>"&') && !shown.includes('&lt;') && !shown.includes('&quot;'), shown);
  assert.equal(await page.locator('#note-form .message b').count(), 0);
  ok(`an API error is shown as text: ${shown}`);
  page.expected = null;
  page.expectedConsole = null;

  // ---- Error pages.
  page.expected = (r) => r.status() === 404 && r.url().endsWith('/no-such-page.html');
  page.expectedConsole = /^Failed to load resource: the server responded with a status of 404 /;
  await page.goto(`${base}/no-such-page.html`);
  assert.equal(await page.textContent('.error-page .code'), '404');
  await checkPage(page, 'error-404');
  page.expected = null;
  page.expectedConsole = null;

  // ---- A forged post from another port: refused, and no program runs.
  const forged = watch(await context.newPage());
  forged.expected = (r) => r.status() === 403;
  const [refusal] = await Promise.all([
    forged.waitForResponse((r) => r.url() === `${base}/admin/alerts/testprogram`),
    forged.goto(forgerBase),
  ]);
  assert.equal(refusal.status(), 403, 'the forged post is refused');
  await forged.waitForLoadState();
  assert.equal(await forged.textContent('.error-page .code'), '403', 'the refusal shows the 403 page');
  await forged.close();
  ok('a form posted from another port is refused with 403');

  // ---- The pages over the JSON of the other administration and report servlets.
  const visits = [
    ['/reports/uptime/', 'uptime', '#uptime tbody tr'],
    ['/reports/analytics/', 'analytics', '#charts > *'],
    ['/admin/general/', 'admin-general', '#messages li'],
    ['/admin/groups/', 'admin-groups', '#groups > *'],
    ['/admin/users/', 'admin-users', '#users tbody tr'],
    ['/admin/roles/', 'admin-roles', '#roles tbody tr'],
    ['/admin/settings/', 'admin-settings', '#settings form'],
    ['/admin/alerts/', 'admin-alerts', '#rule-form'],
  ];
  const self = await page.evaluate(async () => (await (await fetch('/api/2/admin/users/list')).json()).find((u) => u.uname === 'admin').id);
  for (const [path, name, filled] of visits) {
    if (await standIn(page, path)) {
      skip(`${path} is not built on this branch`);
      continue;
    }
    await page.goto(`${base}${path}`);
    await page.locator(filled).first().waitFor();
    assert.equal(await page.getAttribute('#account-link', 'href'), `/admin/users/edit?id=${self}`, `${name}: the link to the user's own account`);
    await checkPage(page, name);
  }
  if (!(await standIn(page, '/admin/groups/'))) {
    await page.goto(`${base}/admin/groups/`);
    await page.fill('#group-name', 'made in the browser');
    await page.click('#create button[type=submit]');
    await page.locator('#groups h3:has-text("made in the browser")').waitFor();
    const groups = await page.evaluate(async () => (await (await fetch('/api/2/admin/groups/list')).json()).groups.map((g) => g.name));
    assert.ok(groups.includes('made in the browser'), JSON.stringify(groups));
    ok('a group created on its page is in the list of groups');
  }
  if (!(await standIn(page, '/admin/users/'))) {
    const olive = await page.evaluate(async () => (await (await fetch('/api/2/admin/users/list')).json()).find((u) => u.uname === 'olive').id);
    await page.goto(`${base}/admin/users/edit?id=${olive}`);
    await page.locator('input[name=fullname]').waitFor();
    assert.equal(await page.inputValue('input[name=password]'), '', 'a password is never filled in');
    await page.fill('input[name=fullname]', 'Olive Edited');
    await page.click('#form button[type=submit]');
    await page.waitForFunction(() => document.querySelector('#form .message').textContent === 'Saved.');
    const full = await page.evaluate(async (i) => (await (await fetch(`/api/2/admin/users/get?id=${i}`)).json()).fullname, olive);
    assert.equal(full, 'Olive Edited');
    await checkPage(page, 'admin-user-edit');
    ok('a full name edited on the user page is stored');
  }
  if (!(await standIn(page, '/admin/alerts/'))) {
    await page.goto(`${base}/admin/alerts/`);
    await page.locator('#rule-form').waitFor();
    await page.fill('#rule-description', 'rule from the browser');
    await page.selectOption('#action0', '1');
    await page.fill('#targets0', 'ops@example.org');
    await page.click('#rule-form button[type=submit]');
    await page.locator('#rule-list td:has-text("rule from the browser")').waitFor();
    const rule = await page.evaluate(async () => (await (await fetch('/admin/alerts/list')).json()).find((r) => r.description === 'rule from the browser'));
    assert.deepEqual(rule.actionrows[0].targets, ['ops@example.org']);
    const mail = page.locator('#mail-section');
    await mail.locator('input[name=hostname]').fill('mail.example.org');
    await mail.locator('button[type=submit]').click();
    await mail.locator('td:has-text("mail.example.org")').waitFor();
    ok('a rule with an action and a mail server saved through the alerts page');
  }
  if (!(await standIn(page, '/admin/settings/'))) {
    await page.goto(`${base}/admin/settings/`);
    await page.locator('input[name=defaultskew]').waitFor();
    await page.fill('input[name=defaultskew]', '7');
    await page.click('#settings button[type=submit]');
    await page.waitForFunction(() => document.querySelector('#settings .message').textContent.startsWith('Saved'));
    const skew = await page.evaluate(async () => (await (await fetch('/admin/settings/get')).json()).hosts.defaultskew);
    assert.equal(skew, '7');
    ok('the settings saved through their page');
  }

  // ---- What fails comes first: the worst host heads the dashboard and the host status, its bar in red.
  const listed = await page.evaluate(async () => (await (await fetch('/api/2/status/hosts/list?results=100')).json()).records);
  const worst = listed.reduce((a, b) => (b.led < a.led ? b : a));
  assert.equal(worst.hostname, 'host-2', 'the host that stopped reporting is the worst');
  for (const [path, name] of [['/index.csp', 'dashboard-worst-first'], ['/status/hosts/', 'host-status-worst-first']]) {
    await page.goto(`${base}${path}`);
    await page.locator('#hosts tbody tr[data-key]').first().waitFor();
    assert.equal(await page.getAttribute('#hosts tbody tr[data-key] >> nth=0', 'data-key'), String(worst.id), `${name}: the first row is the worst host`);
    assert.equal(await page.getAttribute('#hosts tbody tr[data-key] >> nth=0 >> .led', 'aria-label'), 'failed');
    if (path === '/index.csp') {
      await page.locator('#summary canvas').first().waitFor();
      // The bars in their state's colour: the failed host's red and the others' green are painted.
      const painted = await page.evaluate(() => {
        const c = document.querySelector('#summary canvas');
        const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        const seen = new Set();
        for (let i = 0; i < px.length; i += 4) seen.add(`${px[i]},${px[i + 1]},${px[i + 2]}`);
        return { red: seen.has('198,40,40'), green: seen.has('46,125,50') };
      });
      assert.deepEqual(painted, { red: true, green: true }, 'the summary paints the failed bar red and the ok bar green');
    }
    await checkPage(page, name);
  }
  ok('the dashboard and the host status open worst first; the summary bars take their state\'s colour');

  // ---- A host's page names its statistics with their units, gives sizes as reported, and links its history.
  const host1 = listed.find((x) => x.hostname === 'host-1').id;
  await page.goto(`${base}/status/hosts/detail?id=${host1}`);
  await page.locator('#services tbody tr[data-key]').first().waitFor();
  const services = await page.textContent('#services');
  assert.doesNotMatch(services, /type \d+:/, 'no statistic is shown by its number');
  assert.match(services, /load average: /, 'the system\'s statistics carry their names');
  // The server was restarted after the reports: a live value reads as not come yet (the readings walk
  // sees them with their units).
  assert.match(services, /memory used: (\d+(\.\d)? [kMGT]?B|no reading since the start)/, 'and their units, or that none came yet');
  const fact = (term) => page.evaluate((t) => [...document.querySelectorAll('#host dt')].find((dt) => dt.textContent === t)?.nextElementSibling.textContent, term);
  assert.equal(await fact('Memory'), '15.6 GB', 'the 16318412 kB that the agent reports');
  assert.equal(await fact('Swap'), '1.0 GB', 'the 1048572 kB of swap');
  await checkPage(page, 'host-detail-named-statistics');
  await page.click('#history-link');
  await page.waitForURL(`${base}/reports/analytics/?hostid=${host1}`);
  await page.locator('#charts > *').first().waitFor();
  assert.equal(await page.inputValue('#hostid'), String(host1), 'the history opens on that host');
  assert.ok((await page.locator('#charts h2').allTextContents()).every((t) => t.startsWith('host-1: ')), 'only that host\'s charts');
  ok('the host page names statistics with units, shows kilobytes as reported, and links to its history');

  // ---- A 255-character name: it wraps or is cut, its whole text in the title and the options.
  assert.equal(longName?.length, 255, 'the test is given the long name');
  await page.goto(`${base}/reports/analytics/`);
  await page.locator('#charts > *').first().waitFor();
  assert.equal(await page.locator(`#hostid option[title="${longName}"]`).textContent(), longName, 'the option holds the whole name');
  await page.goto(`${base}/reports/uptime/`);
  await page.locator('#uptime tbody tr').first().waitFor();
  const row = page.locator('#uptime tbody tr', { hasText: longName });
  const cells = await row.locator('td').evaluateAll((tds) => tds.map((td) => td.getBoundingClientRect().right));
  assert.ok(cells.every((right) => right <= 1366), `every figure of the long-named host is in view: ${cells}`);
  ok('a 255-character host name keeps the analytics select and the uptime figures in view');

  // ---- A host first seen after the period began: its figure is over the time since, and says so.
  await page.selectOption('#range', '4');
  const weekAnswer = page.waitForResponse((r) => r.url().includes('/reports/uptime/list') && r.url().includes('range=4'));
  await page.click('#filter button[type=submit]');
  const week = await (await weekAnswer).json();
  const weekFrom = await page.evaluate((t) => new Date(t * 1000).toLocaleString(), week.datefrom);
  await page.locator('#average', { hasText: `from ${weekFrom} to` }).waitFor();
  const newer = week.items.filter((x) => x.countedfrom > week.datefrom);
  assert.ok(newer.length > 0, `the hosts reported in this run were first seen within the last 7 days: ${JSON.stringify(week.items.map((x) => [x.name.slice(0, 20), x.countedfrom]))}`);
  assert.match(await page.textContent('#average'), /^On average .* % up, .* down, from .* to .*\. Hosts first seen after the start are counted from then on\.$/);
  for (const x of week.items) {
    const at = page.locator(`#uptime tbody tr[data-key="${x.id}"] td[data-label="Uptime"]`);
    if (!(await at.count())) continue; // on a later page of the table
    const cell = await at.textContent();
    const since = await page.evaluate((t) => new Date(t * 1000).toLocaleString(), x.countedfrom);
    const figure = `${Number(x.uptime).toFixed(2)} %`;
    assert.equal(cell, x.countedfrom > week.datefrom ? `${figure}counted since first seen, ${since}` : figure, `${x.name.slice(0, 20)}: ${cell}`);
  }
  const longCells = await page.locator('#uptime tbody tr', { hasText: longName }).locator('td').evaluateAll((tds) => tds.map((td) => td.getBoundingClientRect().right));
  assert.ok(longCells.every((right) => right <= 1366), `the note keeps the figures in view: ${longCells}`);
  await checkPage(page, 'uptime-first-seen-later');
  ok('an uptime figure over less than the period says since when it is counted');

  // ---- The alert rule editor picks users by name; the message format's content says what is sent.
  const oliveId = await page.evaluate(async () => (await (await fetch('/api/2/admin/users/list')).json()).find((u) => u.uname === 'olive').id);
  await page.goto(`${base}/admin/alerts/`);
  await page.locator('#rule-form').waitFor();
  await page.fill('#rule-description', 'mail olive');
  await page.selectOption('#action0', '0');
  const userChoices = await page.locator('#targets0 option').allTextContents();
  assert.ok(userChoices.length >= 2 && userChoices.every((t) => !/^\d+$/.test(t)), `users are offered by name: ${userChoices}`);
  assert.ok(userChoices.includes('olive (olive@example.org)'), `olive is offered with her address: ${userChoices}`);
  await page.selectOption('#targets0', { label: 'olive (olive@example.org)' });
  await checkPage(page, 'alert-rule-pick-user');
  await page.click('#rule-form button[type=submit]');
  await page.locator('#rule-list td:has-text("mail olive")').waitFor();
  const mailOlive = await page.evaluate(async () => (await (await fetch('/admin/alerts/list')).json()).find((r) => r.description === 'mail olive'));
  assert.deepEqual(mailOlive.actionrows.map((a) => [String(a.action), a.targets.map(String)]), [['0', [String(oliveId)]]], 'the rule mails olive by id');
  const format = page.locator('#format-section');
  await format.locator('select[name=contenttype]').selectOption({ label: 'Text' });
  await format.locator('input[name=senderaddress]').fill('corvan@example.org');
  await format.locator('button[type=submit]').click();
  await format.locator('.message.ok').waitFor();
  const contentType = await page.evaluate(async () => (await (await fetch('/admin/alert/messages/list')).json()).format.contenttype);
  assert.equal(contentType, 1, '"Text" stores the code that sends text/plain alone');
  ok('the alert editor picks a user by name and saves the rule; "Text" stores the plain-text code');

  // ---- Controls that say what they did.
  // A dismissal from the list of all events shows on its row.
  await page.goto(`${base}/reports/events/`);
  await page.locator(events).first().waitFor();
  const undismissed = page.locator(events, { has: page.locator('button:has-text("Dismiss")') }).first();
  const first = await undismissed.getAttribute('data-key');
  await undismissed.locator('button').click();
  await page.waitForFunction(() => document.querySelector('#list-message').textContent !== '');
  assert.match(await page.textContent('#list-message'), /dismissed/, 'the dismissal is confirmed');
  await page.waitForFunction((k) => document.querySelector(`#events tbody tr[data-key="${k}"] td[data-label="Dismiss"]`)?.textContent === 'Dismissed', first);
  assert.equal(await page.locator(`${events}[data-key="${first}"] button`).count(), 0, 'the dismissed row has no Dismiss button');
  await checkPage(page, 'events-dismissed');
  // A host's event count leads to that host's events, and says so, with the way back to all.
  await page.goto(`${base}/status/hosts/detail?id=${host1}`);
  await page.locator('#services tbody tr[data-key]').first().waitFor();
  await page.click('#services tbody td[data-label="Events"] a >> nth=0');
  await page.waitForURL(/\/reports\/events\/\?hostid=/);
  await page.locator('#fixed-filter a').waitFor();
  assert.match(await page.textContent('#fixed-filter'), /^Showing only the events of .+ on host-1\. Show all events$/);
  await checkPage(page, 'events-of-a-service');
  await page.click('#fixed-filter a');
  await page.waitForURL(`${base}/reports/events/`);
  await page.locator(events).first().waitFor();
  assert.equal(await page.textContent('#fixed-filter'), '', 'all events again');
  // The agent test of a reported host goes to the address and port the agent reported.
  const host2 = await page.evaluate(async (i) => (await (await fetch(`/api/2/admin/hosts/get?id=${i}`)).json()), worst.id);
  assert.equal(host2.ipaddrout, '', 'host-2 has only its reported address');
  await page.goto(`${base}/admin/hosts/edit?id=${worst.id}`);
  await page.locator('textarea[name=description]').waitFor();
  await page.click('button:has-text("Test connection to the agent")');
  await page.waitForFunction(() => document.querySelector('#test-message').textContent !== '');
  const tested = await page.textContent('#test-message');
  assert.ok(tested.includes(`[${host2.ipaddrin}:${host2.portin}]`) && !tested.includes('[:]'), tested);
  await checkPage(page, 'admin-host-test');
  // A missed-reports value that would be kept unchanged is refused, and nothing is stored.
  await page.goto(`${base}/admin/settings/`);
  await page.locator('input[name=defaultskew]').waitFor();
  const skewBefore = await page.inputValue('input[name=defaultskew]');
  for (const refused of ['0', '-3']) {
    await page.fill('input[name=defaultskew]', refused);
    await page.click('#settings button[type=submit]');
    await page.waitForFunction(() => document.querySelector('#settings .message').textContent !== '');
    assert.equal(await page.textContent('input[name=defaultskew] ~ .field-error'), 'defaultskew: must be a number of at least 1.', refused);
    assert.doesNotMatch(await page.textContent('#settings .message'), /Saved/, refused);
  }
  assert.equal(await page.evaluate(async () => (await (await fetch('/admin/settings/get')).json()).hosts.defaultskew), skewBefore);
  await checkPage(page, 'settings-skew-refused');
  ok('a dismissal shows on its row, a host\'s events say whose they are, the agent test uses the reported address, a kept skew is refused');

  // ---- A user without administration rights.
  const other = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: chromiumArgs });
  const userPage = watch(await (await other.newContext({ viewport: { width: 1366, height: 768 } })).newPage());
  await login(userPage, user, userPassword);
  await userPage.locator('#hosts tbody tr').first().waitFor();
  assert.equal(await userPage.locator('#admin-menu').count(), 0, 'no admin menu');
  await checkPage(userPage, 'dashboard-user');
  if (await standIn(userPage, '/admin/settings/')) {
    skip('/admin/settings/ is not built on this branch');
  } else {
    userPage.expected = (r) => r.status() === 403;
    userPage.expectedConsole = /^Failed to load resource: the server responded with a status of 403 /;
    await userPage.goto(`${base}/admin/settings/`);
    assert.equal(await userPage.textContent('.error-page .code'), '403');
    await checkPage(userPage, 'settings-refused');
    ok('a user without administration rights gets the 403 page for the settings');
  }
  await other.close();

  // ---- Logging out: a POST with the token.
  if (await standIn(page, '/session/get')) {
    skip('the session servlet is not built on this branch');
  } else {
    const [out] = await Promise.all([
      page.waitForResponse((r) => r.url() === `${base}/session/invalidate`),
      page.click('#logout button'),
    ]);
    assert.equal(out.request().method(), 'POST');
    await page.waitForURL(/\/login\.html$|\/$/);
    await page.goto(`${base}/index.csp`);
    assert.equal(await page.title(), 'Corvan - Login', 'after logging out the pages ask for a login');
    ok('logging out by POST ends the session');
  }
} catch (e) {
  console.error(`not ok - ${e.stack ?? e}`);
  failed = true;
} finally {
  await context.close();
  forger.close();
}
process.exit(failed ? 1 : 0);
