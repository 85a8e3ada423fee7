// Drives Debian's Chromium, headless, through the form login and the CSRF checks of vrel-testd's "/secure"
// application, as a person's browser meets them; BrowserTest starts the server and runs this script.
// Besides the browser it serves the forger's page itself, on another port of 127.0.0.1, reached both as
// https://localhost:PORT (the same site as the server, another origin) and https://vrel.test:PORT
// (another site). Prints one line per check passed; the first failed check ends it with status 1.
//
// Usage: node browser.mjs BASE USER PASSWORD CERT KEY PROFILE
//   BASE     the server's HTTPS root, https://localhost:PORT
//   CERT KEY the forger's certificate and key (any: the browser ignores certificate errors)
//   PROFILE  an empty directory for the browser's profile
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { chromium } from 'playwright-core';

const [base, user, password, certFile, keyFile, profile] = process.argv.slice(2);
if (!profile) {
  console.error('Usage: node browser.mjs BASE USER PASSWORD CERT KEY PROFILE');
  process.exit(2);
}
const ok = (what) => console.log(`ok - ${what}`);

// The forger knows the form but not the session's token, so it sends a guess.
const forger = https.createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, (req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html' });
  res.end(`<!DOCTYPE html><title>Forger</title>
<form method="post" action="${base}/secure/echo/form">
<input type="hidden" name="CSRFToken" value="0123456789abcdef0123456789abcdef">
<input type="hidden" name="note" value="forged"><button id="go">Go</button></form>`);
});
forger.listen(0, '127.0.0.1');
await once(forger, 'listening');
const forgerPort = forger.address().port;

// The machine has no network: without these switches Chromium keeps trying to reach its services.
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  ignoreHTTPSErrors: true,
  timeout: 60000,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--ignore-certificate-errors',
    '--host-resolver-rules=MAP localhost 127.0.0.1, MAP vrel.test 127.0.0.1',
  ],
});
context.setDefaultTimeout(30000);

/** Clicks a submit button; the response of the POST it sends. */
async function submit(page, button) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && r.request().isNavigationRequest()),
    page.click(button),
  ]);
  await page.waitForLoadState();
  return response;
}
const sessionCookie = async () => (await context.cookies(`${base}/secure/`)).find((c) => c.name === '__Secure-vsessionid');

let failed = false;
try {
  const page = context.pages()[0] ?? (await context.newPage());

  let response = await page.goto(`${base}/secure/private/form.csp`);
  assert.equal(response.status(), 200);
  assert.equal(await page.title(), 'Login', 'a protected page shows the login form');
  const before = await sessionCookie();
  assert.ok(before, `the login form comes with a session cookie: ${JSON.stringify(await response.allHeaders())}, ` +
    `kept: ${JSON.stringify(await context.cookies())}`);
  ok('a protected page shows the login form with a session');

  await page.fill('#user', user);
  await page.fill('#password', password);
  response = await submit(page, '#login');
  assert.equal(response.status(), 302, 'the login redirects back');
  await page.waitForURL(`${base}/secure/private/form.csp`);
  assert.equal(await page.title(), 'Note');
  assert.equal(await page.textContent('#user'), user);
  ok('the login form logs in and goes back to the page asked for');

  const cookie = await sessionCookie();
  assert.ok(cookie, 'the session cookie is kept');
  assert.notEqual(cookie.value, before.value, 'the login gives the session a new id');
  assert.equal(cookie.secure, true, 'Secure');
  assert.equal(cookie.httpOnly, true, 'HttpOnly');
  assert.equal(cookie.sameSite, 'Strict', 'SameSite');
  assert.equal(cookie.path, '/secure');
  assert.ok(!(await context.cookies()).some((c) => c.name === 'vsessionid'), 'no cookie without the prefix');
  assert.ok(!(await page.evaluate(() => document.cookie)).includes('vsessionid'), 'scripts do not see the session');
  ok('the browser keeps __Secure-vsessionid with a new id, Secure, HttpOnly and SameSite=Strict');

  const token = await page.inputValue('input[name=CSRFToken]');
  assert.match(token, /^[0-9a-f]{32}$/);
  assert.notEqual(token, cookie.value, 'the token is not the session id');
  await page.fill('#note', 'hello from chromium');
  response = await submit(page, '#send');
  assert.equal(response.status(), 200);
  const echo = await response.text();
  assert.ok(echo.includes('parameter note: hello from chromium\n'), echo);
  assert.ok(echo.includes(`session: ${cookie.value}\nuser: ${user}\n`), echo);
  ok('the form with the token from the server page is accepted');

  // The same site on another port gets the session cookie sent along, and the guessed token refused; from
  // another site the browser withholds the cookie, so the post comes without a session.
  const forgeries = [
    [`https://localhost:${forgerPort}/`, 'Invalid CSRF Token'],
    [`https://vrel.test:${forgerPort}/`, 'Missing required CSRF Token'],
  ];
  for (const [url, refusal] of forgeries) {
    const other = await context.newPage();
    assert.equal((await other.goto(url)).status(), 200);
    response = await submit(other, '#go');
    assert.equal(response.status(), 403, url);
    const body = await response.text();
    assert.ok(body.includes(refusal), `${url}: ${body}`);
    assert.ok(!body.includes('parameter note'), body);
    await other.close();
    ok(`a form posted from ${url} is refused: ${refusal}`);
  }

  // The forgeries cost the session nothing.
  await page.goto(`${base}/secure/private/form.csp`);
  assert.equal(await page.title(), 'Note');
  assert.equal((await sessionCookie()).value, cookie.value);
  ok('the session outlives the refused forgeries');
} catch (e) {
  console.error(`not ok - ${e.stack ?? e}`);
  failed = true;
} finally {
  await context.close();
  forger.close();
}
process.exit(failed ? 1 : 0);
