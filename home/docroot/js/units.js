// Measured values with their units, for the host page's statistics and the charts' axes. The agents
// report sizes in kilobytes (1024 bytes), space in megabytes, rates per second, response times in
// seconds, service times in milliseconds, link speeds in bits per second and times as seconds since the
// epoch; every statistic type has one name here that no other type shares, and the unit it is read in.

const BINARY = [['TB', 1024 ** 4], ['GB', 1024 ** 3], ['MB', 1024 ** 2], ['kB', 1024]];
const DECIMAL = [['T', 1e12], ['G', 1e9], ['M', 1e6], ['k', 1e3]];

/**
 * v as [number text, unit] in the largest of units ([name, factor], largest first, the last one the base)
 * that shows it as 1 or more, the number written by digits(x, index of the unit). A value that rounds up
 * to a whole next unit is shown in that one: 999,950 is "1 M", not "1000 k".
 */
function inUnit(v, units, digits) {
  let i = units.findIndex(([, factor]) => Math.abs(v) >= factor);
  if (i < 0) i = units.length - 1;
  if (i > 0 && Math.abs(Number(digits(v / units[i][1], i))) >= Math.round(units[i - 1][1] / units[i][1])) i--;
  return [digits(v / units[i][1], i), units[i][0]];
}

/** A size in bytes in the largest unit that shows it as 1 or more ("31.3 GB"); under 1 kB in bytes. */
export function bytes(n) {
  const b = Number(n);
  if (!Number.isFinite(b)) return '';
  const units = [...BINARY, ['B', 1]];
  const [text, unit] = inUnit(b, units, (x, i) => (i === units.length - 1 ? String(Math.round(x)) : x.toFixed(1)));
  return `${text} ${unit}`;
}

/** A size the agent gives in kilobytes; nothing for none (0 or less), as the host's memory box shows it. */
export function kilobytes(n) {
  const k = Number(n);
  return k > 0 ? bytes(k * 1024) : '';
}

/** A count in short form with a decimal prefix: 4,500,000 is "4.5 M", 1200 "1.2 k", 42 "42". */
export function count(n, digits = 1) {
  const v = Number(n);
  if (!Number.isFinite(v)) return '';
  const units = [...DECIMAL, ['', 1]];
  const [text, prefix] = inUnit(v, units, (x, i) => trim(x.toFixed(i < units.length - 1 ? digits : Number.isInteger(x) ? 0 : 2)));
  return prefix ? `${text} ${prefix}` : text;
}

/** A duration in seconds as the server writes uptimes: "27d, 11h, 48m"; under a minute in seconds. */
export function duration(seconds) {
  const s = Math.floor(Number(seconds));
  if (!Number.isFinite(s) || s < 0) return '';
  if (s < 60) return `${s} s`;
  const days = Math.floor(s / 86400), hours = Math.floor((s % 86400) / 3600), mins = Math.floor((s % 3600) / 60);
  return [days ? `${days}d` : '', s % 86400 >= 3600 ? `${hours}h` : '', `${mins}m`].filter(Boolean).join(', ');
}

/** A short time in seconds in the unit that suits it: 0.024768 is "24.8 ms", 1.5 "1.5 s". */
export function seconds(n) {
  const v = Number(n);
  if (!Number.isFinite(v)) return '';
  if (v === 0) return '0 ms';
  const [text, unit] = inUnit(v, [['s', 1], ['ms', 1e-3], ['µs', 1e-6]], (x, i) => trim(x.toFixed(i === 0 ? 2 : 1)));
  return `${text} ${unit}`;
}

/** A link speed in bits per second: 1000000000 is "1 Gb/s". */
export function bitRate(n) {
  const v = Number(n);
  if (!Number.isFinite(v)) return '';
  const units = [...DECIMAL, ['', 1]];
  const [text, prefix] = inUnit(v, units, (x, i) => trim(x.toFixed(i < units.length - 1 ? 1 : 0)));
  return `${text} ${prefix}b/s`;
}

/** A time in seconds since the epoch, in the reader's zone. */
export function instant(n) {
  const v = Number(n);
  return Number.isFinite(v) && v > 0 ? new Date(v * 1000).toLocaleString() : '';
}

const trim = (text) => text.replace(/\.0+$|(\.\d*?)0+$/, '$1');
const words = (table) => (v) => table[Number(v)] ?? `unknown (${v})`;

/**
 * The units: name (what a chart says it shows), text (a value as the host page shows it) and scale
 * (the factor to bytes or seconds, for the axes' short forms). A negative measurement means that the
 * agent had none.
 */
export const UNITS = {
  load: { name: 'processes', text: (v) => trim(Number(v).toFixed(2)) },
  percent: { name: '%', text: (v) => `${trim(Number(v).toFixed(1))} %` },
  count: { name: 'count', text: (v) => Number(v).toLocaleString('en') },
  kB: { name: 'bytes', text: (v) => bytes(Number(v) * 1024), bytes: 1024 },
  MB: { name: 'bytes', text: (v) => bytes(Number(v) * 1024 ** 2), bytes: 1024 ** 2 },
  B: { name: 'bytes', text: (v) => bytes(v), bytes: 1 },
  'B/s': { name: 'bytes per second', text: (v) => `${bytes(v)}/s`, bytes: 1, suffix: '/s' },
  'packets/s': { name: 'packets per second', text: (v) => `${count(v)} packets/s`, suffix: '/s' },
  'errors/s': { name: 'errors per second', text: (v) => `${count(v)} errors/s`, suffix: '/s' },
  'operations/s': { name: 'operations per second', text: (v) => `${count(v)} operations/s`, suffix: '/s' },
  'bit/s': { name: 'bits per second', text: bitRate, suffix: 'b/s' },
  s: { name: 'seconds', text: seconds, seconds: 1 },
  ms: { name: 'milliseconds', text: (v) => seconds(Number(v) / 1000), seconds: 0.001 },
  duration: { name: 'seconds', text: duration, seconds: 1 },
  days: { name: 'days', text: (v) => `${v} days` },
  time: { name: 'time', text: instant },
  linkState: { name: 'state', text: words({ 1: 'up', 0: 'down' }) },
  duplex: { name: 'duplex', text: words({ 1: 'full duplex', 0: 'half duplex' }) },
  plain: { name: 'value', text: (v) => String(v) },
  text: { name: 'text', text: (v) => String(v) },
};

// By statistic type (0 to 79): [name, unit, whether its descriptor tells several of one service apart].
const TYPES = [
  ['load average', 'load'], ['cpu usage user', 'percent'], ['cpu usage system', 'percent'], ['cpu usage wait', 'percent'],
  ['memory usage', 'percent'], ['memory used', 'kB'], ['swap usage', 'percent'], ['swap used', 'kB'],
  ['process cpu usage', 'percent'], ['process cpu usage total', 'percent'], ['process memory usage', 'percent'],
  ['process memory usage total', 'percent'], ['process memory used', 'kB'], ['process memory used total', 'kB'],
  ['process children', 'count'], ['port response time', 's', true], ['unix socket response time', 's', true],
  ['ping response time', 's'], ['space usage', 'percent'], ['space used', 'MB'], ['space total', 'MB'],
  ['inode usage', 'percent'], ['inodes used', 'count'], ['inodes total', 'count'], ['program status', 'plain'],
  ['flags', 'text'], ['mode', 'plain'], ['uid', 'plain'], ['gid', 'plain'], ['size', 'B'], ['pid', 'plain'],
  ['parent pid', 'plain'], ['checksum', 'text', true], ['timestamp', 'time'], ['process uptime', 'duration'],
  ['program output', 'text'], ['link state', 'linkState'], ['link speed', 'bit/s'], ['link duplex', 'duplex'],
  ['download bytes', 'B/s'], ['download bytes total', 'B'], ['download packets', 'packets/s'],
  ['download packets total', 'count'], ['download errors', 'errors/s'], ['download errors total', 'count'],
  ['upload bytes', 'B/s'], ['upload bytes total', 'B'], ['upload packets', 'packets/s'], ['upload packets total', 'count'],
  ['upload errors', 'errors/s'], ['upload errors total', 'count'], ['downtime', 'duration'], ['process threads', 'count'],
  ['filesystem type', 'text'], ['filesystem read bytes', 'B/s'], ['filesystem read bytes total', 'B'],
  ['filesystem read operations', 'operations/s'], ['filesystem read operations total', 'count'],
  ['filesystem write bytes', 'B/s'], ['filesystem write bytes total', 'B'], ['filesystem write operations', 'operations/s'],
  ['filesystem write operations total', 'count'], ['filesystem service time (read)', 'ms'],
  ['filesystem service time (write)', 'ms'], ['filesystem service time (wait)', 'ms'], ['filesystem service time (run)', 'ms'],
  ['filesystem service time', 'ms'], ['process read bytes', 'B/s'], ['process read bytes total', 'B'],
  ['process read operations', 'operations/s'], ['process read operations total', 'count'], ['process write bytes', 'B/s'],
  ['process write bytes total', 'B'], ['process write operations', 'operations/s'], ['process write operations total', 'count'],
  ['certificate valid days', 'days', true], ['access time', 'time'], ['change time', 'time'], ['modification time', 'time'],
  ['IP address change', 'text'],
];

/** A statistic type's name, unit and whether a descriptor tells its statistics apart. */
export function statisticType(type) {
  const [name, unit, described] = TYPES[type] ?? [`statistic ${type}`, 'plain', false];
  return { name, unit: UNITS[unit], described: Boolean(described) };
}

const MEASURED = new Set(['load', 'percent', 'count', 'kB', 'MB', 'B', 'B/s', 'packets/s', 'errors/s', 'operations/s', 'bit/s', 's', 'ms', 'duration', 'days', 'time']);

/** A statistic's value as the host page shows it, with its unit; a measurement below 0 is none, and
 *  null a value that has not come since the server started. */
export function reading(type, value) {
  if (value === null) return 'no reading since the start';
  if (value === undefined) return '';
  if (typeof value === 'object') return Object.entries(value).map(([k, x]) => `${k}: ${x}`).join(', ');
  const unitKey = (TYPES[type] ?? [])[1] ?? 'plain';
  if (MEASURED.has(unitKey) && typeof value === 'number' && value < 0) return 'not measured';
  return UNITS[unitKey].text(value);
}

/**
 * The decimals that write x as it is in at most three significant digits (2.5: 1, 0.125: 3, 250000: 0),
 * or -1 when none do (244.140625, 0.931322...).
 */
function exactDecimals(x) {
  const most = Math.max(0, 2 - Math.floor(Math.log10(x)));
  for (let d = 0; d <= Math.min(most, 12); d++) {
    const y = x * 10 ** d;
    // Relative to x itself: a step like 0.1 + 0.2 is 0.3, and no tolerance lets 0.931322 pass for short.
    if (Math.abs(y - Math.round(y)) <= 1e-9 * y) return d;
  }
  return -1;
}

/**
 * The decimals that write every multiple of step as it is: 2.5 needs one, 0.25 two. A step that no short
 * decimal writes (a binary unit's share of a decimal step) gets two significant digits: its ticks still
 * read apart.
 */
function decimals(step) {
  const d = exactDecimals(step);
  return d >= 0 ? d : Math.min(6, Math.max(0, 1 - Math.floor(Math.log10(step))));
}

// What a byte axis ticks at: 1, 2 and 5 times a power of ten of one binary unit, so that every tick is a
// short number of that unit (20 MB, 200 MB, 2 GB), but half of the next unit in place of 500 (0.5 GB:
// 48.5 GB reads better than 49664 MB); below a byte its halves and quarters.
const BINARY_STEPS = [1, 2, 5, 10, 20, 50, 100, 200, 512];

/**
 * The steps a chart's value axis may tick at, in the unit the values come in (a chart library's `incrs`):
 * for sizes and byte rates the binary steps above, since no binary unit writes a decimal step short
 * (250,000 kB is 244.140625 MB); undefined for other units, whose decimal steps the library picks itself.
 */
export function axisSteps(unit) {
  if (!unit?.bytes) return undefined;
  const steps = [0.25, 0.5];
  for (let k = 0; k <= 4; k++) steps.push(...BINARY_STEPS.map((m) => m * 1024 ** k));
  // A fraction of a byte in a unit of kilobytes or megabytes would be too fine to chart.
  return steps.map((b) => b / unit.bytes).filter((s) => s >= 2 ** -10);
}

/**
 * The binary unit ([name, factor]) and decimals of a byte axis' labels at a step and top (bytes): the
 * largest unit the axis reaches in which the step is short (200 MB, 0.5 GB, 0.25 B), else the largest
 * unit the axis reaches with two significant digits of the step.
 */
function byteLabels(step, top) {
  const found = [...BINARY, ['B', 1]].find(([, base]) => base <= Math.max(top, step) && step / base < 1024 && exactDecimals(step / base) >= 0);
  const [name, base] = found ?? BINARY.find(([, b]) => top >= b) ?? ['B', 1];
  return [name, base, decimals(step / base)];
}

/**
 * Tick labels of a chart's value axis in short forms with the unit (4.5 M, 4.3 GB, 120 ms, 45 %): the
 * axis' ticks share one prefix, with as many decimals as the step between them needs.
 */
export function axisValues(unit) {
  return (u, splits, axisIdx, space, incr) => {
    const finite = splits.filter((v) => v !== null && Number.isFinite(v));
    const top = Math.max(0, ...finite.map(Math.abs));
    const step = Math.abs(incr) || top || 1;
    let scale = 1, prefix = '', base = 1, suffix = '', digits;
    if (unit?.bytes) {
      scale = unit.bytes;
      [prefix, base, digits] = byteLabels(step * scale, top * scale);
      prefix = ` ${prefix}`;
      suffix = unit.suffix ?? '';
    } else if (unit?.seconds) {
      const s = top * unit.seconds;
      [prefix, base] = s >= 1 ? [' s', 1] : s >= 0.001 ? [' ms', 0.001] : [' µs', 1e-6];
      scale = unit.seconds;
    } else if (unit === UNITS.percent) {
      prefix = ' %';
    } else {
      const [p, div] = DECIMAL.find(([, d]) => top >= d) ?? ['', 1];
      suffix = unit?.suffix ?? '';
      // A unit of letters stands apart from the number ("250 b/s"); "/s" follows it ("250/s").
      [prefix, base] = [p || /^\w/.test(suffix) ? ` ${p}` : '', div];
    }
    digits ??= decimals((step * scale) / base);
    return splits.map((v) => (v === null || !Number.isFinite(v) ? '' : v === 0 ? '0' : `${(v * scale / base).toFixed(digits)}${prefix}${suffix}`));
  };
}
