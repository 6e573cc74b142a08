const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(value: unknown): string {
  let n = typeof value === 'number' && Number.isFinite(value) ? Math.max(0, value) : 0;
  if (n === 0) return '0 B';
  let u = 0;
  while (n >= 1024 && u < UNITS.length - 1) {
    n /= 1024;
    u += 1;
  }
  return `${parseFloat(n.toFixed(1))} ${UNITS[u]}`;
}

export function flag(code: unknown): string {
  if (typeof code !== 'string' || !/^[A-Za-z]{2}$/.test(code)) return '';
  const up = code.toUpperCase();
  return String.fromCodePoint(0x1f1e6 + up.charCodeAt(0) - 65, 0x1f1e6 + up.charCodeAt(1) - 65);
}

export function parseTime(value: unknown): Date | null {
  if (typeof value !== 'string' && typeof value !== 'number') return null;
  // The database's own "YYYY-MM-DD HH:MM:SS" texts are UTC without a zone.
  const text = typeof value === 'string' && /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(value) ? `${value.replace(' ', 'T')}Z` : value;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function formatTime(value: unknown): string {
  const d = parseTime(value);
  return d ? d.toLocaleString('fr-FR') : '—';
}

export function relativeTime(value: unknown, now: number = Date.now()): string {
  const d = parseTime(value);
  if (!d) return '—';
  const s = Math.max(0, Math.floor((now - d.getTime()) / 1000));
  if (s < 10) return "à l'instant";
  if (s < 60) return `il y a ${s}s`;
  if (s < 3600) return `il y a ${Math.floor(s / 60)} min`;
  if (s < 86400) return `il y a ${Math.floor(s / 3600)}h`;
  if (s < 7 * 86400) return `il y a ${Math.floor(s / 86400)}j`;
  return d.toLocaleDateString('fr-FR', { day: 'numeric', month: 'short' });
}

export function formatUptime(secs: number): string {
  const s = Math.max(0, Math.floor(secs));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  return `${Math.floor(s / 86400)}j ${Math.floor((s % 86400) / 3600)}h`;
}

export function pct(x: number, digits = 0): string {
  return `${(x * 100).toFixed(digits)}%`;
}

const two = (n: number) => String(n).padStart(2, '0');

// Labels of a time axis whose values are seconds, in the French style: a 24-hour clock (with seconds
// when the ticks are less than a minute apart), the day as dd/mm under the first tick of each day,
// or the day alone when the ticks are a day or more apart.
export function chartTimeTicks(splits: number[], incrSecs: number): string[] {
  let prevDay = '';
  return splits.map((s) => {
    const d = new Date(s * 1000);
    const day = `${two(d.getDate())}/${two(d.getMonth() + 1)}`;
    const clock = `${two(d.getHours())}:${two(d.getMinutes())}${incrSecs < 60 ? `:${two(d.getSeconds())}` : ''}`;
    const label = incrSecs >= 86400 ? day : day !== prevDay ? `${clock}\n${day}` : clock;
    prevDay = day;
    return label;
  });
}
