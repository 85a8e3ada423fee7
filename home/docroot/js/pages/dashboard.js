import { get } from '../api.js';
import { $, attempt, say } from '../dom.js';
import { barChart } from '../chart.js';
import { hostTable } from '../hosts.js';

const SYSTEM = [
  ['error', 'Some hosts or their services have failed.'],
  ['info', 'Some services failed or are not monitored.'],
  ['ok', 'Every host and service is running.'],
  ['info', 'No active host.'],
];

// Each state's bar in the colour of its hosts' LED (the .led-N colours of the style sheet).
const COLOURS = {
  failed: '#c62828',
  'services failed': '#c62828',
  'some services failed/unmonitored': '#f9a825',
  ok: '#2e7d32',
  inactive: '#9aa3ad',
  ignored: '#9aa3ad',
};

const table = hostTable($('#hosts'));

/** No host counted: none has reported yet, or (for a user of some hosts) none that the user may view. */
function nothingYet() {
  if (document.body.dataset.admin !== '1') return ['info', 'No host to show yet: none has reported, or none is one you may view.'];
  return ['info', 'No host has reported yet. To add one, point its agent at /collector on this server: the README tells how, under "Running the server".'];
}

async function summary() {
  const answer = await get('/api/2/status/hosts/summary');
  const [kind, text] = (answer.status ?? []).length ? SYSTEM[answer.system] ?? SYSTEM[3] : nothingYet();
  say($('#system-state'), text, kind);
  barChart($('#summary'), 'Hosts by state', (answer.status ?? []).map((s) => ({ ...s, colour: COLOURS[s.label] })));
}

attempt(summary);
// Keeps watching: the list and the summary again every minute while the page is open.
setInterval(() => {
  if (document.visibilityState === 'visible') {
    table.refresh();
    attempt(summary);
  }
}, 60000);
