// Number and time texts of the page.

const grouped = new Intl.NumberFormat('en-US');
const short = new Intl.NumberFormat('en-US', { maximumFractionDigits: 1 });
const significant = new Intl.NumberFormat('en-US', { maximumSignificantDigits: 3 });

export function count(n) {
  return n == null ? '–' : grouped.format(n);
}

// Three significant digits below 100 (1.22, 0.05, 12.3), whole numbers above: a rate of one
// query every ten seconds reads 0.1, not 0.
export function rate(n) {
  if (n == null) return '–';
  return Math.abs(n) >= 100 ? grouped.format(Math.round(n)) : significant.format(n);
}

// A share from 0 to 1 as a percentage with at most one decimal: 0.2822 reads 28.2 %.
export function share(x) {
  return x == null ? '–' : `${short.format(x * 100)} %`;
}

// A file id as a table shows it when space is short: its start and end.
export function shortId(id) {
  return id.length > 14 ? `${id.slice(0, 8)}…${id.slice(-4)}` : id;
}

export function bytes(n) {
  if (n == null) return '–';
  const units = ['B', 'kB', 'MB', 'GB', 'TB', 'PB'];
  let i = 0;
  let v = n;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i += 1;
  }
  return (i === 0 ? grouped.format(v) : short.format(v)) + ' ' + units[i];
}

export function duration(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d} d ${h} h`;
  if (h > 0) return `${h} h ${m} min`;
  if (m > 0) return `${m} min ${s % 60} s`;
  return `${s} s`;
}

function two(n) {
  return String(n).padStart(2, '0');
}

export function clock(ms) {
  const t = new Date(ms);
  return `${two(t.getHours())}:${two(t.getMinutes())}`;
}

export function clockSeconds(ms) {
  const t = new Date(ms);
  return `${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}`;
}
