// What an operator reads of a host after the server stopped and started again, before the host's agent
// reports once more, in Debian's Chromium through playwright-core: the host list and the host page say
// that no reading came since the start where they have only memory to go by (the live CPU and memory
// usage, the agent's uptime, the statistics' latest values), and never show a 0 that nobody measured;
// the service that failed before the stop still shows as failed. RestartTest posts the reports, stops
// and starts the server and runs this script; one line per check passed, the first failed check ends it
// with 1.
//
// Usage: node restart.mjs BASE ADMIN PASSWORD ARTEFACTS PROFILE
import assert from 'node:assert/strict';
import { ok, run } from './browser.mjs';

const [base, admin, password, artefacts, profile] = process.argv.slice(2);
if (!profile) {
  console.error('Usage: node restart.mjs BASE ADMIN PASSWORD ARTEFACTS PROFILE');
  process.exit(2);
}
const hostName = 'restart-host.example.net';
const NOT_READ = 'no reading since the start';

await run({ base, artefacts, profile }, async (browser) => {
  const page = await browser.newPage();
  await browser.login(page, admin, password);

  // ---- The host list.
  await page.goto(`${base}/status/hosts/`);
  const row = page.locator('tbody tr', { hasText: hostName });
  await row.waitFor();
  const cells = await row.locator('td').allTextContents();
  assert.equal(cells.filter((c) => c === 'no reading yet').length, 2, `CPU and memory say that no reading came: ${cells.join(' | ')}`);
  assert.equal(await row.locator('td span[title="No reading came since the server started"]').count(), 2, 'and say it whole in their title');
  assert.ok(cells.every((c) => !/^0\.0 %$/.test(c)), `no usage reads 0.0 %: ${cells.join(' | ')}`);
  ok('the host list says that no CPU or memory reading came since the start');
  await browser.checkPage(page, 'hosts-after-restart');

  // ---- The host page.
  const hosts = await page.evaluate(async () => (await (await fetch('/api/2/status/hosts/list')).json()).records);
  const host = hosts.find((x) => x.hostname === hostName);
  await page.goto(`${base}/status/hosts/detail?id=${host.id}`);
  await page.locator('#services tbody tr[data-key]').first().waitFor();
  const agentUptime = await page.evaluate(() => [...document.querySelectorAll('#agent dt')].find((dt) => dt.textContent === 'Up for')?.nextElementSibling.textContent);
  assert.equal(agentUptime, NOT_READ, 'the agent\'s uptime');
  const services = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#services tbody tr[data-key]')].map((tr) => {
    const cells = [...tr.querySelectorAll('td')];
    return [cells[1].textContent.trim(), {
      state: cells[0].textContent.trim(),
      status: cells[3].textContent.trim(),
      readings: [...tr.querySelectorAll('ul.notes li')].map((li) => li.textContent),
    }];
  })));
  const system = services[hostName];
  assert.ok(system && system.readings.length > 3, `the system service with its statistics: ${JSON.stringify(services)}`);
  assert.ok(system.readings.every((r) => r.endsWith(`: ${NOT_READ}`)), `every reading of the system says so: ${system.readings.join(' | ')}`);
  assert.equal(services['process-1'].status, 'Does not exist', `the service that failed before the stop: ${JSON.stringify(services['process-1'])}`);
  ok('the host page says that no reading came since the start, and shows the failed service as failed');
  await browser.checkPage(page, 'host-after-restart');
});
