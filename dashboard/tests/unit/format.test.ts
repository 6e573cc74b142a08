import { describe, expect, it } from 'vitest';
import { chartTimeTicks, flag, formatBytes, formatTime, formatUptime, parseTime, relativeTime } from '../../src/format';
import { badgeColors, categoryInfo, CATEGORIES, scoreColor, severityInfo, severityRank } from '../../src/vocab';
import { keysOf, resources } from '../../src/locales';

describe('formats', () => {
  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1048576 * 3.25, '3.3 MB'],
    [1024 ** 4 * 2048, '2048 TB'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    ['12', '0 B'],
  ])('size %s is %s', (v, text) => expect(formatBytes(v)).toBe(text));

  it.each([
    ['FR', '🇫🇷'],
    ['us', '🇺🇸'],
    ['XYZ', ''],
    ['', ''],
    [null, ''],
    ['F1', ''],
  ])('flag of %s', (code, f) => expect(flag(code)).toBe(f));

  it.each([
    [5, "à l'instant"],
    [10, 'il y a 10s'],
    [59, 'il y a 59s'],
    [60, 'il y a 1 min'],
    [3599, 'il y a 59 min'],
    [3600, 'il y a 1h'],
    [86399, 'il y a 23h'],
    [86400, 'il y a 1j'],
    [6 * 86400, 'il y a 6j'],
  ])('%s seconds ago reads %s', (s, text) => {
    const now = Date.UTC(2026, 11, 16, 12);
    expect(relativeTime(new Date(now - s * 1000).toISOString(), now)).toBe(text);
  });

  it('gives day and month past a week, and a dash for what is no time', () => {
    const now = Date.UTC(2026, 11, 16, 12);
    expect(relativeTime('2026-12-01T10:00:00Z', now)).toMatch(/^1 déc/);
    expect(relativeTime('garbage', now)).toBe('—');
    expect(relativeTime(undefined, now)).toBe('—');
  });

  it('reads the database time form as UTC', () => {
    expect(parseTime('2026-12-16 10:00:00')?.toISOString()).toBe('2026-12-16T10:00:00.000Z');
  });

  it.each([
    [59, '59s'],
    [61, '1m'],
    [3661, '1h 1m'],
    [90061, '1j 1h'],
  ])('uptime %s is %s', (s, text) => expect(formatUptime(s)).toBe(text));

  // Local times, as the chart shows them; seconds since the epoch, as its x values are.
  const local = (d: number, h: number, m: number, s = 0) => new Date(2026, 11, d, h, m, s).getTime() / 1000;
  it.each<[string, number[], number, string[]]>([
    ['minutes', [local(16, 19, 35), local(16, 19, 36), local(16, 19, 37)], 60, ['19:35\n16/12', '19:36', '19:37']],
    ['half minutes', [local(16, 7, 37), local(16, 7, 37, 30)], 30, ['07:37:00\n16/12', '07:37:30']],
    ['across midnight', [local(16, 23, 59), local(17, 0, 0)], 60, ['23:59\n16/12', '00:00\n17/12']],
    ['days', [local(16, 0, 0), local(17, 0, 0)], 86400, ['16/12', '17/12']],
  ])('chart ticks %s are in the French style', (_, splits, incr, labels) => expect(chartTimeTicks(splits, incr)).toEqual(labels));

  it('writes the chart time in the French style', () => {
    expect(formatTime(local(16, 19, 37, 5) * 1000)).toBe('16/12/2026 19:37:05');
  });
});

describe('vocabulary', () => {
  it('has the 24 categories and a fallback for others', () => {
    expect(Object.keys(CATEGORIES)).toHaveLength(24);
    expect(categoryInfo('port_scan')).toMatchObject({ short: 'Port Scan', color: '#f97316', icon: '🔍' });
    expect(categoryInfo('honeytoken')).toEqual({ short: 'honeytoken', long: 'honeytoken', color: '#6b7280', icon: '⚠️' });
    expect(categoryInfo('').short).toBe('inconnue');
    expect(categoryInfo(undefined).short).toBe('inconnue');
    expect(categoryInfo('toString').short).toBe('toString');
  });

  it('colours badges and bands', () => {
    expect(badgeColors('#dc2626')).toEqual({ color: '#dc2626', background: '#dc262620', borderColor: '#dc262655' });
    expect([100, 85, 84, 60, 59, 30, 29, 0].map(scoreColor)).toEqual([
      '#dc2626', '#dc2626', '#f97316', '#f97316', '#eab308', '#eab308', '#10b981', '#10b981',
    ]);
    expect(severityInfo('critical')).toEqual({ color: '#dc2626', icon: '🔴', known: true });
    expect(severityInfo('weird')).toEqual({ color: '#6b7280', icon: '', known: false });
    expect(['critical', 'high', 'medium', 'low', 'info', 'x'].map(severityRank)).toEqual([0, 1, 2, 3, 4, 5]);
  });

  it('has the same keys in both languages, and those the shell names', () => {
    const en = keysOf(resources.en.translation);
    expect(keysOf(resources.fr.translation)).toEqual(en);
    for (const k of ['app.tagline', 'nav.firewallAlerts', 'common.connectingAgent', 'dashboard.footprint.samplingRatio', 'dashboard.attacksAvoided.cat.dga_domain']) {
      expect(en).toContain(k);
    }
    const fr = resources.fr.translation as Record<string, Record<string, unknown>>;
    expect((fr.dashboard as Record<string, unknown>).subtitle).toBe('Vue synthèse de la sécurité réseau — adapté PME');
  });
});
