// The short forms of measured values in home/docroot/js/units.js, run by node: the texts at each unit's
// boundary (a value that rounds up to the next unit is shown in it), and the value axes' tick labels at
// the steps the chart library picks (1, 2, 2.5 and 5 times a power of ten, in the unit shown; for sizes
// and byte rates the binary steps of axisSteps), each label read back with its prefix giving its tick's
// value and no longer than its step needs. Ends with 1 at the first failed check.
//
// Usage: node units.mjs
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

// The module is the pages' own, which the server serves as it is: loaded from its text, it needs no
// package file that would mark the docroot's scripts as modules.
const source = readFileSync(new URL('../../home/docroot/js/units.js', import.meta.url), 'utf8');
const units = await import(`data:text/javascript;base64,${Buffer.from(source).toString('base64')}`);
const { UNITS, axisSteps, axisValues, bitRate, bytes, count, seconds } = units;

let failed = 0;
function check(what, fn) {
  try {
    fn();
    console.log(`ok - ${what}`);
  } catch (e) {
    failed++;
    console.error(`not ok - ${what}\n${e.message}`);
  }
}

// ---- Texts at the units' boundaries: [function, value, text].
const TEXTS = [
  [count, 42, '42'], [count, 999, '999'], [count, 999.996, '1 k'], [count, 1000, '1 k'], [count, 1200, '1.2 k'],
  [count, 999949, '999.9 k'], [count, 999950, '1 M'], [count, -999950, '-1 M'], [count, 4500000, '4.5 M'],
  [count, 999950000, '1 G'], [count, 999.95e9, '1 T'],
  [bitRate, 0, '0 b/s'], [bitRate, 250, '250 b/s'], [bitRate, 999.4, '999 b/s'], [bitRate, 999.6, '1 kb/s'],
  [bitRate, 999949999, '999.9 Mb/s'], [bitRate, 999999999, '1 Gb/s'], [bitRate, 1e9, '1 Gb/s'],
  [bytes, 0, '0 B'], [bytes, 1023, '1023 B'], [bytes, 1023.6, '1.0 kB'], [bytes, 1024, '1.0 kB'], [bytes, 2048, '2.0 kB'],
  [bytes, 1048524, '1023.9 kB'], [bytes, 1048575, '1.0 MB'], [bytes, 1024 ** 3 - 1, '1.0 GB'], [bytes, 4617089843, '4.3 GB'],
  [bytes, -1023, '-1023 B'],
  [seconds, 0, '0 ms'], [seconds, 0.0000005, '0.5 µs'], [seconds, 0.0009994, '999.4 µs'], [seconds, 0.00099996, '1 ms'],
  [seconds, 0.001, '1 ms'], [seconds, 0.024768, '24.8 ms'], [seconds, 0.99994, '999.9 ms'], [seconds, 0.99996, '1 s'],
  [seconds, 1.5, '1.5 s'], [seconds, 59.999, '60 s'],
  [UNITS.ms.text, 0.99996, '1 ms'], [UNITS.ms.text, 999.96, '1 s'], [UNITS['bit/s'].text, 250, '250 b/s'],
];
check('texts at the units\' boundaries', () => {
  const wrong = TEXTS.filter(([fn, v, text]) => fn(v) !== text).map(([fn, v, text]) => `${fn.name || 'text'}(${v}) is "${fn(v)}", not "${text}"`);
  assert.deepEqual(wrong, []);
});

// ---- Axis labels: the issue's own examples, then every step of the chart library at several decades.
const labels = (unit, splits, step) => axisValues(unit)(null, splits, 1, 50, step);
const times = (m, list) => list.map((x) => x * m);

check('axis labels at steps of 2.5 and 0.25 show the step', () => {
  assert.deepEqual(labels(UNITS.percent, [0, 2.5, 5, 7.5, 10], 2.5), ['0', '2.5 %', '5.0 %', '7.5 %', '10.0 %']);
  assert.deepEqual(labels(UNITS.count, [2500, 5000, 7500], 2500), ['2.5 k', '5.0 k', '7.5 k']);
  assert.deepEqual(labels(UNITS.B, times(1024 ** 3, [2.5, 5, 7.5]), 2.5 * 1024 ** 3), ['2.5 GB', '5.0 GB', '7.5 GB']);
  assert.deepEqual(labels(UNITS.load, [0, 0.25, 0.5, 0.75], 0.25), ['0', '0.25', '0.50', '0.75']);
  assert.deepEqual(labels(UNITS.percent, [0, 25, 50, 75, 100], 25), ['0', '25 %', '50 %', '75 %', '100 %']);
  assert.deepEqual(labels(UNITS['bit/s'], [0, 250, 500, 750], 250), ['0', '250 b/s', '500 b/s', '750 b/s']);
  assert.deepEqual(labels(UNITS['packets/s'], [0, 250, 500], 250), ['0', '250/s', '500/s']);
  assert.deepEqual(labels(UNITS.s, [0, 0.00025, 0.0005], 0.00025), ['0', '250 µs', '500 µs']);
});

// What each unit's labels may end in, and the factor of each ending to the unit the values come in.
const DECIMAL = { '': 1, k: 1e3, M: 1e6, G: 1e9, T: 1e12 };
const READ = [
  { name: 'percent', unit: UNITS.percent, endings: { '%': 1 } },
  { name: 'count', unit: UNITS.count, endings: DECIMAL },
  { name: 'packets/s', unit: UNITS['packets/s'], endings: Object.fromEntries(Object.entries(DECIMAL).map(([p, f]) => [`${p}/s`, f])) },
  { name: 'bit/s', unit: UNITS['bit/s'], endings: Object.fromEntries(Object.entries(DECIMAL).map(([p, f]) => [`${p}b/s`, f])) },
  { name: 'B', unit: UNITS.B, binary: true, endings: { B: 1, kB: 1024, MB: 1024 ** 2, GB: 1024 ** 3, TB: 1024 ** 4 } },
  { name: 'B/s', unit: UNITS['B/s'], binary: true, endings: { 'B/s': 1, 'kB/s': 1024, 'MB/s': 1024 ** 2, 'GB/s': 1024 ** 3, 'TB/s': 1024 ** 4 } },
  { name: 's', unit: UNITS.s, endings: { s: 1, ms: 1e-3, 'µs': 1e-6 } },
  { name: 'ms', unit: UNITS.ms, endings: { s: 1e3, ms: 1, 'µs': 1e-3 } },
];

/** The value a label stands for, in the unit the values come in; NaN when it is not a number with an ending of the unit. */
function readBack(label, endings) {
  if (label === '0') return 0;
  const m = /^(-?\d+(?:\.\d+)?)(?: ?(.*))$/.exec(label);
  if (!m || !(m[2] in endings)) return NaN;
  // A bare number or one glued to its ending is allowed only where the unit has one ending of that kind.
  if (m[2] && !label.includes(' ') && !m[2].startsWith('/')) return NaN;
  return Number(m[1]) * endings[m[2]];
}

check('axis labels at steps of 1, 2, 2.5 and 5 at every decade read back as their ticks', () => {
  const wrong = [];
  // A size or byte rate ticks at the binary steps instead: the next checks have those.
  for (const { name, unit, endings } of READ.filter((r) => !r.binary)) {
    // Steps in each of the unit's display units, from a thousandth of it to a hundred of it.
    const steps = new Set();
    for (const factor of Object.values(endings)) {
      for (let decade = -3; decade <= 2; decade++) for (const m of [1, 2, 2.5, 5]) steps.add(m * 10 ** decade * factor);
    }
    for (const step of steps) {
      const splits = [0, 1, 2, 3, 4].map((i) => i * step);
      const shown = labels(unit, splits, step);
      const back = shown.map((l) => readBack(l, endings));
      const off = back.some((v, i) => !(Math.abs(v - splits[i]) <= 1e-9 * Math.max(Math.abs(splits[i]), step)));
      const digits = new Set(shown.slice(1).map((l) => /\.(\d+)/.exec(l)?.[1].length ?? 0));
      if (off || digits.size > 1) wrong.push(`${name}, step ${step}: ${shown.join(', ')}`);
    }
  }
  assert.deepEqual(wrong, []);
});

/** The significant digits of a number's text: "4400" has 2, "0.25" 2, "585.9375" 7. */
const significant = (text) => text.replace(/^-/, '').replace('.', '').replace(/^0+/, '').replace(/0+$/, '').length;
const decimalsOf = (text) => /\.(\d+)/.exec(text)?.[1].length ?? 0;

check('byte axes tick at binary steps: each label reads back exactly, in a unit that writes the step in at most three digits', () => {
  const wrong = [];
  for (const { name, unit, endings } of READ.filter((r) => r.binary).concat(
    { name: 'kB', unit: UNITS.kB, endings: { B: 1 / 1024, kB: 1, MB: 1024, GB: 1024 ** 2, TB: 1024 ** 3 } },
    { name: 'MB', unit: UNITS.MB, endings: { kB: 1 / 1024, MB: 1, GB: 1024, TB: 1024 ** 2 } })) {
    const steps = axisSteps(unit);
    if (!steps?.length) wrong.push(`${name}: no steps`);
    for (const step of steps ?? []) {
      // From 0, and about a hundred steps up, as a chart of values far from 0 ticks (but no unit is
      // larger than a terabyte to write those of the largest steps in).
      for (const first of step * 100 < endings.TB * 1024 ? [0, 97] : [0]) {
        const splits = [0, 1, 2, 3, 4].map((i) => (first + i) * step);
        const shown = labels(unit, splits, step);
        const back = shown.map((l) => readBack(l, endings));
        const off = back.some((v, i) => !(Math.abs(v - splits[i]) <= 1e-9 * Math.max(splits[i], step)));
        // The step in the labels' unit: short, and the labels carry its decimals, no more.
        const ending = shown.at(-1).split(' ')[1];
        const inUnit = String(step / endings[ending]);
        const long = significant(inUnit) > 3 || shown.some((l) => l !== '0' && decimalsOf(l) !== decimalsOf(inUnit));
        if (off || long) wrong.push(`${name}, step ${step}: ${shown.join(', ')}`);
      }
    }
  }
  assert.deepEqual(wrong, []);
});

/**
 * The ticks of a value axis from min to max over `pixels`: the first of the steps (ascending) that leaves
 * `space` pixels between ticks, and its multiples in the range, as the chart library picks them.
 */
function ticks(steps, min, max, pixels = 200, space = 30) {
  const step = steps.find((s) => (pixels * s) / (max - min) >= space);
  const splits = [];
  for (let v = Math.ceil(min / step) * step; v <= max; v += step) splits.push(v);
  return [splits, step];
}

check('byte axes of the charts read short: memory, sizes and byte rates at the steps the library picks', () => {
  const MB = 1024;
  // [unit, lowest and highest value charted (in the unit's own values), the labels].
  const CHARTS = [
    // A process's memory between 488 and 586 MB, once "585.9375 MB, 537.1094 MB, 488.2813 MB".
    [UNITS.kB, 500000, 600000, ['500 MB', '520 MB', '540 MB', '560 MB', '580 MB']],
    // A host's memory over several hundred MB.
    [UNITS.kB, 300 * MB, 900 * MB, ['300 MB', '400 MB', '500 MB', '600 MB', '700 MB', '800 MB', '900 MB']],
    [UNITS.kB, 0, 1e6, ['0', '200 MB', '400 MB', '600 MB', '800 MB']],
    [UNITS.kB, 47 * MB * MB, 50 * MB * MB, ['47.0 GB', '47.5 GB', '48.0 GB', '48.5 GB', '49.0 GB', '49.5 GB', '50.0 GB']],
    [UNITS.B, 0, 4e9, ['0', '1 GB', '2 GB', '3 GB']],
    [UNITS.B, 0, 8000, ['0', '2 kB', '4 kB', '6 kB']],
    [UNITS['B/s'], 0, 4e5, ['0', '100 kB/s', '200 kB/s', '300 kB/s']],
    [UNITS.MB, 900, 1300, ['900 MB', '1000 MB', '1100 MB', '1200 MB', '1300 MB']],
  ];
  const wrong = [];
  for (const [unit, min, max, expected] of CHARTS) {
    const [splits, step] = ticks(axisSteps(unit), min, max);
    const shown = labels(unit, splits, step);
    if (JSON.stringify(shown) !== JSON.stringify(expected)) wrong.push(`${unit.name} ${min} to ${max}: ${shown.join(', ')}, not ${expected.join(', ')}`);
  }
  assert.deepEqual(wrong, []);
});

check('axis labels at a decimal step that no binary unit writes short have two significant digits', () => {
  // uPlot's own steps, should a byte axis be given them: 1e9 B, 250,000 kB, 2,000 B and 1e5 B/s.
  const CASES = [
    [UNITS.B, 1e9, ['0', '0.93 GB', '1.86 GB', '2.79 GB', '3.73 GB']],
    [UNITS.kB, 250000, ['0', '244 MB', '488 MB', '732 MB', '977 MB']],
    [UNITS.B, 2000, ['0', '2.0 kB', '3.9 kB', '5.9 kB', '7.8 kB']],
    [UNITS['B/s'], 1e5, ['0', '98 kB/s', '195 kB/s', '293 kB/s', '391 kB/s']],
    [UNITS.kB, 50000, ['0', '49 MB', '98 MB', '146 MB', '195 MB']],
  ];
  const wrong = CASES.map(([unit, step, expected]) => [unit, step, expected, labels(unit, [0, 1, 2, 3, 4].map((i) => i * step), step)])
    .filter(([, , expected, shown]) => JSON.stringify(shown) !== JSON.stringify(expected))
    .map(([unit, step, expected, shown]) => `${unit.name} at ${step}: ${shown.join(', ')}, not ${expected.join(', ')}`);
  assert.deepEqual(wrong, []);
  // Nor does any other unit's step get more digits than it needs: a third is 0.33, not 0.333333.
  assert.deepEqual(labels(UNITS.load, [0, 1 / 3, 2 / 3, 1], 1 / 3), ['0', '0.33', '0.67', '1.00']);
  assert.deepEqual(labels(UNITS.percent, [0, 0.1 + 0.2, 0.6], 0.1 + 0.2), ['0', '0.3 %', '0.6 %']);
});

check('axis labels of a binary unit at a decimal step stay apart and close to their ticks', () => {
  // Memory in kilobytes, charted at steps the chart library picks in kilobytes.
  for (const step of [250000, 500000, 1000000, 2500000]) {
    const splits = [0, 1, 2, 3, 4].map((i) => i * step);
    const shown = labels(UNITS.kB, splits, step);
    const back = shown.map((l) => readBack(l, { B: 1 / 1024, kB: 1, MB: 1024, GB: 1024 ** 2 }));
    assert.equal(new Set(shown).size, shown.length, `labels apart at a step of ${step} kB: ${shown}`);
    for (const [i, v] of back.entries()) assert.ok(Math.abs(v - splits[i]) <= 0.05 * step, `${shown[i]} is near ${splits[i]} kB`);
  }
});

process.exit(failed ? 1 : 0);
