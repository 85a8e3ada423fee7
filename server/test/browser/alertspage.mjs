// The alerts page as an administrator uses it in Debian's Chromium through playwright-core, the rule
// editor open while the sections below it change: an alert service added in its section is offered to
// the editor's "Run an alert service" action at once (it said "none yet" before), a second one too, a
// rename shows under the new name with the pick kept, a deleted one is withdrawn; a user added on the
// users page in another tab is offered when an action turns to "Mail to users". Adding or saving an
// alert service, a mail server or an XMPP server says so beside the form's button. AlertsPageTest reads
// back what the rule and the sections stored; one line per check passed, the first failed ends it with 1.
//
// Usage: node alertspage.mjs BASE ADMIN PASSWORD ARTEFACTS PROFILE
import assert from 'node:assert/strict';
import { ok, run } from './browser.mjs';

const [base, admin, password, artefacts, profile] = process.argv.slice(2);
if (!profile) {
  console.error('Usage: node alertspage.mjs BASE ADMIN PASSWORD ARTEFACTS PROFILE');
  process.exit(2);
}

/** The options of a select: texts, and the texts of those picked. */
const choices = (page, select) => page.evaluate((s) => {
  const el = document.querySelector(s);
  return el ? { all: [...el.options].map((o) => o.text), picked: [...el.selectedOptions].map((o) => o.text) } : null;
}, select);

await run({ base, artefacts, profile }, async (browser) => {
  const page = await browser.newPage();
  await browser.login(page, admin, password);
  await page.goto(`${base}/admin/alerts/`);
  await page.locator('#rule-form').waitFor();
  await page.locator('#service-section form').waitFor();
  await page.fill('#rule-description', 'page the on-call');
  await page.selectOption('#action0', '5');
  const first = page.locator('#rule-editor .action-row').first();
  assert.match(await first.textContent(), /Alert service: none yet/, 'no alert service to pick yet');

  // ---- Alert services added, renamed and deleted below the open editor.
  const services = page.locator('#service-section');
  const addService = async (name, script) => {
    await services.locator('input[name=name]').fill(name);
    await services.locator('textarea[name=script]').fill(script);
    await services.locator('button[type=submit]').click();
    await services.locator('td', { hasText: name }).first().waitFor();
    assert.equal(await services.locator('form .message').textContent(), 'Added.', `adding ${name} says so by the form`);
  };
  await addService('Pager on call', 'echo paged');
  await page.locator('#targets0 option', { hasText: 'Pager on call' }).waitFor();
  await page.selectOption('#targets0', { label: 'Pager on call' });
  ok('an alert service added below is offered to the open editor, and "Added." is said');
  await addService('Spare pager', 'echo spare');
  await page.locator('#targets0 option', { hasText: 'Spare pager' }).waitFor();
  assert.deepEqual(await choices(page, '#targets0'), { all: ['Pager on call', 'Spare pager'], picked: ['Pager on call'] }, 'a second one is offered, the pick kept');
  await services.locator('button[aria-label="Change Pager on call"]').click();
  await services.locator('input[name=name]').fill('Pager renamed');
  await services.locator('button[type=submit]').click();
  await services.locator('td', { hasText: 'Pager renamed' }).waitFor();
  assert.equal(await services.locator('form .message').textContent(), 'Pager on call saved.', 'saving a service says so by the form');
  await page.waitForFunction(() => [...document.querySelectorAll('#targets0 option')].some((o) => o.text === 'Pager renamed'));
  assert.deepEqual(await choices(page, '#targets0'), { all: ['Pager renamed', 'Spare pager'], picked: ['Pager renamed'] }, 'the rename shows, the pick kept');
  page.once('dialog', (d) => d.accept());
  await services.locator('button[aria-label="Delete Spare pager"]').click();
  await page.waitForFunction(() => ![...document.querySelectorAll('#targets0 option')].some((o) => o.text === 'Spare pager'));
  assert.deepEqual(await choices(page, '#targets0'), { all: ['Pager renamed'], picked: ['Pager renamed'] }, 'a deleted service is withdrawn');
  ok('renamed and deleted alert services follow in the editor, the pick kept');

  // ---- A user added in another tab, then an action that mails users.
  const other = await browser.newPage();
  await other.goto(`${base}/admin/users/edit`);
  await other.locator('#form input[name=uname]').waitFor();
  await other.fill('#form input[name=uname]', 'dora');
  await other.fill('#form input[name=password]', 'a long secret 1');
  await other.fill('#form input[name=fullname]', 'Dora Duty');
  await other.fill('#form input[name=email]', 'dora@example.org');
  await Promise.all([other.waitForURL(`${base}/admin/users/`), other.click('#form button[type=submit]')]);
  await other.close();
  await page.bringToFront();
  await page.click('#rule-form button:has-text("Add an action")');
  await page.selectOption('#action1', '0');
  await page.locator('#targets1 option', { hasText: 'dora (dora@example.org)' }).waitFor();
  await page.selectOption('#targets1', { label: 'dora (dora@example.org)' });
  ok('a user added in another tab is offered when an action turns to mail');
  await page.click('#rule-form button[type=submit]');
  await page.locator('#rule-list td', { hasText: 'page the on-call' }).waitFor();

  // ---- Mail and XMPP servers added.
  const mail = page.locator('#mail-section');
  await mail.locator('input[name=hostname]').fill('mail.example.org');
  await mail.locator('button[type=submit]').click();
  await mail.locator('td[data-label=Server]', { hasText: 'mail.example.org' }).waitFor();
  assert.equal(await mail.locator('form .message').textContent(), 'Added.', 'adding a mail server says so by the form');
  const xmpp = page.locator('#xmpp-section');
  await xmpp.locator('input[name=hostname]').fill('xmpp.example.org');
  await xmpp.locator('input[name=username]').fill('corvan@xmpp.example.org');
  await xmpp.locator('input[name=password]').fill('xmpp secret');
  await xmpp.locator('button[type=submit]').click();
  await xmpp.locator('td[data-label=Server]', { hasText: 'xmpp.example.org' }).waitFor();
  assert.equal(await xmpp.locator('form .message').textContent(), 'Added.', 'adding an XMPP server says so by the form');
  ok('adding a mail or an XMPP server says "Added." by the form');
  await browser.checkPage(page, 'alerts-after-changes');
});
