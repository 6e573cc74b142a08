import { describe, expect, it } from 'vitest';
import { norm, type Socket, type ThreatAlert } from '../../src/api';
import { filterLocally, journalQuery, sortAlerts, domainOf, pcapContext, processIcon, blacklisted, type JournalFilters } from '../../src/journal';
import { dedupeFlows, destinationPoint, fitZoom, greatCirclePath, segmentCount } from '../../src/geo';
import { groupListening } from '../../src/views/Ports';
import { attackSources, postureScore, riskyApps } from '../../src/views/Dashboard';
import { commandCounts, flagColor } from '../../src/views/Commands';
import { vendorBadge } from '../../src/views/Connections';
import { activeIpBlocks, decisionText } from '../../src/views/Firewall';
import { ringSegments } from '../../src/views/Threats';
import { entropyOpacity, riskColor } from '../../src/views/Processes';
import { legendSeries } from '../../src/components/ThroughputChart';
import { resources } from '../../src/locales';

const f = (over: Partial<JournalFilters> = {}): JournalFilters => ({
  severities: [], categories: [], minScore: 0, period: 'live', process: '', page: 0, ...over,
});
const a = (o: Record<string, unknown>) => ({ _uid: String(o.timestamp ?? ''), ...o }) as ThreatAlert;

describe('journal', () => {
  const now = Date.UTC(2026, 11, 16, 12);
  it.each([
    [f(), { limit: 50, offset: 0 }],
    [f({ page: 2, severities: ['high'], categories: ['port_scan'], minScore: 60 }), { limit: 50, offset: 100, severity: 'high', category: 'port_scan', min_score: 60 }],
    [f({ severities: ['high', 'low'], categories: ['a', 'b'] }), { limit: 50, offset: 0 }],
    [f({ period: '24h' }), { limit: 50, offset: 0, since: '2026-12-15T12:00:00.000Z' }],
    [f({ period: '1h' }), { limit: 50, offset: 0, since: '2026-12-16T11:00:00.000Z' }],
  ])('query for %j', (filters, q) => expect(journalQuery(filters, now)).toEqual(q));

  it('filters several severities, categories and the process on the answer', () => {
    const list = [
      a({ severity: 'high', category: 'x', process: 'Chrome.exe' }),
      a({ severity: 'low', category: 'y', process: 'sshd' }),
      a({ severity: 'medium', category: 'x', process: 'chrome' }),
    ];
    expect(filterLocally(list, f({ severities: ['high', 'medium'] }))).toHaveLength(2);
    expect(filterLocally(list, f({ severities: ['high'] }))).toHaveLength(3);
    expect(filterLocally(list, f({ categories: ['x', 'z'], process: 'CHROME' }))).toHaveLength(2);
  });

  it('sorts severity descending with info first, and reverses on a second click', () => {
    const list = ['high', 'info', 'critical', 'bogus', 'low'].map((s) => a({ severity: s }));
    expect(sortAlerts(list, 'severity', true).map((x) => x.severity)).toEqual(['bogus', 'info', 'low', 'high', 'critical']);
    expect(sortAlerts(list, 'severity', false).map((x) => x.severity)).toEqual(['critical', 'high', 'low', 'info', 'bogus']);
    const scored = [5, 90, 40].map((n) => a({ anomaly_score: n }));
    expect(sortAlerts(scored, 'score', true).map((x) => x.anomaly_score)).toEqual([90, 40, 5]);
  });

  it('finds a domain only in a dotted threat name or actor', () => {
    expect(domainOf(a({ threat_name: 'Port scan', actor: 'evil.example' }))).toBe('evil.example');
    expect(domainOf(a({ threat_name: 'bad.example.org' }))).toBe('bad.example.org');
    expect(domainOf(a({ threat_name: 'Port scan', actor: null }))).toBeNull();
  });

  it('builds the PCAP context with stand-ins for missing parts', () => {
    expect(pcapContext(a({ category: 'port_scan', dst_ip: '10.0.0.1', dst_port: 22 }))).toBe('port_scan_10.0.0.1_22');
    expect(pcapContext(a({}))).toBe('alert_unknown_0');
  });

  it.each([
    ['chrome.exe', '🌐'], ['PowerShell', '🐚'], ['svchost', '⚙️'], ['Slack', '💬'], ['sshd', '📦'],
  ])('icon of %s', (name, icon) => expect(processIcon(name)).toBe(icon));

  it('calls a source blacklisted by its feed name', () => {
    expect(['firehol_level1', 'Spamhaus DROP', 'emerging-threats', 'tor_exit', 'behavioral', null].map(blacklisted)).toEqual([true, true, true, true, false, false]);
  });
});

describe('main view', () => {
  it('scores posture from the newest 100 alerts', () => {
    expect(postureScore([])).toBe(100);
    expect(postureScore([a({ anomaly_score: 30 }), a({ anomaly_score: 51 })])).toBe(60);
    expect(postureScore([a({ anomaly_score: 255 })])).toBe(0);
    const many = [...Array(100).fill(a({ anomaly_score: 0 })), a({ anomaly_score: 100 })];
    expect(postureScore(many)).toBe(100);
  });

  it('ranks processes by mean score and counts inbound sources', () => {
    const list = [
      a({ process: 'p', anomaly_score: 90, src_ip: '198.18.0.9', category: 'port_scan' }),
      a({ process: 'p', anomaly_score: 10, src_ip: '198.18.0.9', category: 'closed_port_probe' }),
      a({ process: 'q', anomaly_score: 80, src_ip: '127.0.0.1' }),
      a({ anomaly_score: 20, src_ip: '0.0.0.0' }),
      a({ anomaly_score: 20, src_ip: '' }),
    ];
    expect(riskyApps(list)).toEqual([
      { process: 'q', score: 80 },
      { process: 'p', score: 50 },
      { process: 'unknown', score: 20 },
    ]);
    expect(attackSources(list)).toEqual([{ ip: '198.18.0.9', alerts: 2, probes: 1, scans: 1, country: '' }]);
  });
});

describe('throughput chart', () => {
  it('labels its legend with the page language, the time column included', () => {
    const tr = (lang: 'en' | 'fr') => {
      const t = (resources[lang].translation as { dashboard: { throughput: Record<string, string> } }).dashboard.throughput;
      return legendSeries({ time: t.time, up: t.upload, down: t.download }).map((s) => s.label);
    };
    expect(tr('fr')).toEqual(['Heure', 'Upload', 'Download']);
    expect(tr('en')).toEqual(['Time', 'Upload', 'Download']);
    const value = legendSeries({ time: 'Heure', up: '', down: '' })[0].value as (u: unknown, v: number | null) => string;
    expect(value(null, Date.UTC(2026, 11, 17, 9, 5, 7) / 1000)).toMatch(/^17\/12\/2026 \d{2}:05:07$/);
    expect(value(null, null)).toBe('--');
  });
});

describe('network views', () => {
  it.each([
    // The stored value is already the fraction of 8 bits per byte: random data is 1, not 1/8.
    [1, 1], [0.5, 0.5], [0, 0], [7.9, 1], [-0.2, 0], [Number.NaN, 0],
  ])('shows entropy %s at opacity %s', (entropy, opacity) => expect(entropyOpacity(entropy)).toBe(opacity));

  it.each([
    [0, '#10b981'], [0.29, '#10b981'], [0.3, '#eab308'], [0.59, '#eab308'], [0.6, '#f97316'], [0.79, '#f97316'], [0.8, '#dc2626'], [1, '#dc2626'],
  ])('colours risk %s as %s', (risk, colour) => expect(riskColor(risk)).toBe(colour));

  it('groups listeners, public unless every address is local', () => {
    const s = (o: Partial<Socket>): Socket => ({ state: 'LISTEN', process: 'srv', pid: 1, local_addr: '127.0.0.1', local_port: 80, protocol: 'TCP', ...o });
    const groups = groupListening([
      s({}),
      s({ local_addr: '0.0.0.0' }),
      s({ local_port: 5432, local_addr: '::1' }),
      s({ local_port: 9999, state: 'ESTABLISHED' }),
      s({ local_port: 53, protocol: 'UDP', state: '-' }),
    ]);
    expect(groups.map((g) => [g.port, g.public, g.service])).toEqual([
      [5432, false, 'PostgreSQL'],
      [80, true, 'HTTP'],
    ]);
    expect(groupListening([s({ local_port: 4242 })])[0].service).toBe('TCP');
  });

  it('colours vendors by class', () => {
    expect(vendorBadge({ vendor_class: 'trusted_corp' })).toEqual({ label: 'Trusted Corp', color: '#10b981' });
    expect(vendorBadge({ vendor_class: 'cloud_hyperscaler' })).toEqual({ label: 'Cloud', color: '#f97316' });
    expect(vendorBadge({ vendor_class: 'weird' })).toEqual({ label: 'Inconnu', color: '#6b7280' });
  });

  it.each([
    [0, 2], [249, 2], [250, 3], [1000, 10], [24000, 240], [40000, 240],
  ])('%s km gives %s segments', (km, n) => expect(segmentCount(km)).toBe(n));

  it('draws a great circle from Paris with one point per segment', () => {
    const pts = greatCirclePath([[2.3522, 48.8566], [-74, 40.7]]);
    expect(pts.length).toBe(segmentCount(5837) + 1);
    expect(pts[0][0]).toBeCloseTo(2.3522);
    expect(pts.at(-1)![1]).toBeCloseTo(40.7);
  });

  it('keeps the newest flow per direction and destination for 20 s', () => {
    const flows = [
      { direction: 'outbound', dst_ip: '1.1.1.1', _receivedAt: 100_000, n: 1 },
      { direction: 'outbound', dst_ip: '1.1.1.1', _receivedAt: 99_000, n: 2 },
      { direction: 'inbound', dst_ip: '1.1.1.1', _receivedAt: 99_000, n: 3 },
      { direction: 'outbound', dst_ip: '2.2.2.2', _receivedAt: 79_000, n: 4 },
    ];
    expect(dedupeFlows(flows, 100_000).map((x) => x.n)).toEqual([1, 3]);
  });

  it('places a destination at its position, else near its country, else near France', () => {
    expect(destinationPoint({ latitude: 10, longitude: 20 })).toEqual([20, 10]);
    const de = destinationPoint({ country_code: 'DE', dst_ip: '1.2.3.4' });
    expect(Math.abs(de[0] - 10)).toBeLessThanOrEqual(1.5);
    expect(destinationPoint({ country_code: 'DE', dst_ip: '1.2.3.4' })).toEqual(de);
    const fr = destinationPoint({ latitude: null, dst_ip: 'x' });
    expect(Math.abs(fr[1] - 46.2)).toBeLessThanOrEqual(1);
    expect([0, 20, 100].map(fitZoom)).toEqual([5, 1, 0.6]);
    expect(fitZoom(-4.99)).toBe(14);
  });
});

describe('defence views', () => {
  it('colours command flags by their worst word', () => {
    expect(flagColor(['LOTL: certutil'])).toBe('#eab308');
    expect(flagColor(['LOTL: certutil', 'Download cradle'])).toBe('#f97316');
    expect(flagColor(['Encodage base64', 'CRITICAL: shell'])).toBe('#dc2626');
    const now = Date.UTC(2026, 0, 1, 12);
    const c = (flags: string[], at: string) => norm.command({ suspicious_flags: flags, captured_at: at });
    expect(commandCounts([c(['LOTL x'], '2026-01-01T11:30:00+00:00'), c([], '2026-01-01T01:00:00+00:00')], now)).toEqual({
      total: 2, suspicious: 1, lotl: 1, lastHour: 1,
    });
  });

  it('lists address blocks still in force from the rule history', () => {
    const h = (o: Record<string, unknown>) => ({ action: 'block', target_type: 'ip', target_value: '198.18.0.1', reason: null, created_at: 'c', removed_at: null, ...o });
    expect(activeIpBlocks([h({}), h({ target_value: 'x', removed_at: 'r' }), h({ target_type: 'program' })])).toEqual([{ ip: '198.18.0.1', reason: null, time: 'c' }]);
    expect(['Allow', 'AlwaysBlock', null].map((d) => decisionText(d))).toEqual(['✅ Autorisé', '🚫 Bloqué', '']);
  });

  it('splits the ring by non-zero categories', () => {
    expect(ringSegments({ a: 1, b: 0, port_scan: 3 })).toEqual([
      { key: 'a', color: '#6b7280', from: 0, to: 0.25 },
      { key: 'port_scan', color: '#f97316', from: 0.25, to: 1 },
    ]);
    expect(ringSegments({})).toEqual([]);
  });
});

describe('answers of the wrong shape', () => {
  it('read as empty values, never as exceptions', () => {
    expect(norm.process(null)).toEqual({ process: '', exe_path: '', bytes_sent: 0, bytes_recv: 0, unique_dests: 0, entropy_avg: 0, classification: '', risk_score: 0 });
    expect(norm.process({ process: 5, bytes_sent: '9', entropy_avg: null }).bytes_sent).toBe(0);
    expect(norm.signature({ behavior: 'x', confidence: 0.5 })).toMatchObject({ confidence: 0.5, burst_pattern: '' });
    expect(norm.command({ suspicious_flags: ['a', 3, null] }).suspicious_flags).toEqual(['a']);
    expect(norm.storage({ store_baseline: false, store_commands: 'no' })).toMatchObject({ store_baseline: false, store_commands: true, store_connections: true });
    expect(norm.threatStats({ total: 'x', by_category: [1], by_severity: { high: 2, low: 'z' } })).toEqual({
      total: 0, by_category: {}, by_severity: { high: 2, low: 0 },
    });
  });

  it('read policies as the agent pairs them, or keyed by process', () => {
    expect(norm.policies({ policies: [['a', { allowed: true }], ['b', { allowed: false }], 'junk', [3, {}]] })).toEqual({
      a: { allowed: true }, b: { allowed: false },
    });
    expect(norm.policies({ policies: { c: { allowed: true } } })).toEqual({ c: { allowed: true } });
    expect(norm.policies('x')).toEqual({});
  });
});
