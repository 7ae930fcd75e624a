// The figures and the table layout the benchmark scripts share.
import { readFileSync } from 'node:fs';

const ordered = (xs) => [...xs].sort((a, b) => a - b);
export function median(xs) {
  if (!xs.length) return NaN;
  const s = ordered(xs);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}
export const p90 = (xs) => (xs.length ? ordered(xs)[Math.ceil(0.9 * xs.length) - 1] : NaN);
export const max = (xs) => (xs.length ? Math.max(...xs) : NaN);

export function number(v, digits) {
  return Number.isFinite(v) ? v.toFixed(digits) : '—';
}

// Fixed-width columns; `align` has one letter a column, "l" or "r" (the first "l", the rest "r"
// by default).
export function columns(rows, indent = '', align = 'l' + 'r'.repeat(rows[0].length - 1)) {
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => String(r[i] ?? '').length)));
  const cell = (c, i) => (align[i] === 'l' ? String(c ?? '').padEnd(widths[i]) : String(c ?? '').padStart(widths[i]));
  return rows.map((r) => indent + r.map(cell).join('  ').trimEnd()).join('\n');
}

const field = (text, key) => Number(text.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm'))?.[1]);

// Proportional and resident set size of a process, in MB, and its thread count.
export function memoryOf(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return {
    pssMB: field(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'), 'Pss') / 1024,
    rssMB: field(status, 'VmRSS') / 1024,
    threads: field(status, 'Threads'),
  };
}
