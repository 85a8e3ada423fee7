// The first-run wizard across sessions, in Debian's Chromium through playwright-core, as an administrator
// who sets one password and comes back later: a one-character password is refused beside its field; once
// admin's password is set, a new session (the cookies gone, a login with the new password) is still sent
// to the wizard, whose first page already says that admin's is set, and which asks only for vigil's;
// once that is set the dashboard opens, in that session and in the next. PagesTest's FirstRun starts corvan in first-run mode and runs
// this script; one line per check passed, the first failed check ends it with 1.
//
// Usage: node wizard.mjs BASE OLD ADMIN_PASSWORD AGENT_PASSWORD ARTEFACTS PROFILE
//   OLD  the administrator's password before the wizard
import assert from 'node:assert/strict';
import { ok, run } from './browser.mjs';

const [base, oldPassword, adminPassword, agentPassword, artefacts, profile] = process.argv.slice(2);
if (!profile) {
  console.error('Usage: node wizard.mjs BASE OLD ADMIN_PASSWORD AGENT_PASSWORD ARTEFACTS PROFILE');
  process.exit(2);
}
const passwords = `${base}/welcome/2.html`;

/** Sets the user's password on the wizard's page and waits for the page that follows. */
async function setPassword(page, user, password) {
  await page.fill(`#password-${user}`, password);
  await page.fill(`#confirm-${user}`, password);
  await Promise.all([page.waitForURL(passwords), page.click(`button:has-text("Set the password of ${user}")`)]);
}

await run({ base, artefacts, profile }, async (browser) => {
  const page = await browser.newPage();
  await browser.login(page, 'admin', oldPassword, `${base}/welcome/`);
  await page.goto(passwords);

  // A one-character password: 400, the reason beside the field, nothing set.
  page.expected = (r) => r.url() === passwords && r.status() === 400 && r.request().method() === 'POST';
  page.expectedConsole = /status of 400/;
  await page.fill('#password-admin', 'a');
  await page.fill('#confirm-admin', 'a');
  const [refused] = await Promise.all([page.waitForResponse((r) => r.url() === passwords),
    page.click('button:has-text("Set the password of admin")')]);
  assert.equal(refused.status(), 400, 'a one-character password is answered 400');
  await page.locator('#error-admin').waitFor();
  assert.equal(await page.textContent('#error-admin'), 'Input too short (min 8 characters)', 'the refusal says why');
  assert.equal(await page.getAttribute('#password-admin', 'aria-describedby'), 'error-admin', 'the reason is beside the password');
  await browser.checkPage(page, 'wizard-too-short');
  page.expected = undefined;
  page.expectedConsole = undefined;
  ok('a one-character password is refused beside its field');

  await setPassword(page, 'admin', adminPassword);
  await page.getByText('The password of "admin" is set.').waitFor();
  ok('admin\'s password is set');

  // A new session: the wizard goes on at vigil's step.
  await browser.context.clearCookies();
  await browser.login(page, 'admin', adminPassword, `${base}/welcome/`);
  ok('a new session of the administrator is still sent to the wizard');
  // Its first page, where the session lands, says already that admin's is set and leads on to vigil's.
  await page.getByText('The password of "admin" is set.').waitFor({ timeout: 5000 });
  await browser.checkPage(page, 'wizard-resumed-first-page');
  await Promise.all([page.waitForURL(passwords), page.click('a:has-text("Set the password of vigil")')]);
  ok('the first page of the new session says that admin\'s password is set');
  await page.getByText('The password of "admin" is set.').waitFor();
  assert.equal(await page.locator('#password-admin').count(), 0, 'admin\'s password is not asked for again');
  assert.equal(await page.locator('#password-vigil').count(), 1, 'vigil\'s password is asked for');
  await browser.checkPage(page, 'wizard-resumed');
  ok('the new session goes on at vigil\'s step, with a note that admin\'s is set');

  await setPassword(page, 'vigil', agentPassword);
  assert.match(await page.textContent('#done'), /done/, 'the wizard says done');
  await page.goto(`${base}/index.csp`);
  assert.equal(page.url(), `${base}/index.csp`, 'the dashboard is no longer sent to the wizard');
  await page.locator('#hosts tbody tr[data-key]').first().waitFor();
  ok('with vigil\'s password set the wizard is over: the dashboard opens');

  await browser.context.clearCookies();
  await browser.login(page, 'admin', adminPassword);
  await page.locator('#hosts tbody tr[data-key]').first().waitFor();
  assert.deepEqual(page.problems, [], 'console errors or failed requests');
  ok('the next session goes straight to the dashboard');
});
