import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import { api, type Metrics, type ThreatAlert, type TopApp } from '../api';
import { Empty, Panel, Sparkline, ViewHeader } from '../components/ui';
import { ThroughputChart } from '../components/ThroughputChart';
import { useCycle } from '../cycle';
import { flag, formatBytes, formatUptime, parseTime } from '../format';
import { num, str } from '../json';
import { setState, useStore } from '../store';
import { scoreColor } from '../vocab';

export function postureScore(alerts: ThreatAlert[]): number {
  const recent = alerts.slice(0, 100);
  if (recent.length === 0) return 100;
  const mean = recent.reduce((s, a) => s + num(a.anomaly_score), 0) / recent.length;
  return Math.max(0, Math.round(100 - mean));
}

export const ATTACK_ROWS: [string, string][] = [
  ['malware_c2', '🦠'],
  ['port_scan', '🔍'],
  ['closed_port_probe', '👁️'],
  ['living_off_the_land', '🔧'],
  ['dns_tunneling', '📡'],
  ['dga_domain', '🔤'],
  ['newly_registered_domain', '🆕'],
];

export function riskyApps(alerts: ThreatAlert[]): { process: string; score: number }[] {
  const by = new Map<string, { sum: number; n: number }>();
  for (const a of alerts) {
    const p = str(a.process) || 'unknown';
    const e = by.get(p) ?? { sum: 0, n: 0 };
    e.sum += num(a.anomaly_score);
    e.n += 1;
    by.set(p, e);
  }
  return [...by.entries()]
    .map(([process, e]) => ({ process, score: e.sum / e.n }))
    .sort((a, b) => b.score - a.score)
    .slice(0, 5);
}

export function attackSources(alerts: ThreatAlert[]) {
  const by = new Map<string, { ip: string; alerts: number; probes: number; scans: number; country: string }>();
  for (const a of alerts) {
    const ip = str(a.src_ip);
    if (ip === '' || ip === '0.0.0.0' || ip.startsWith('127.')) continue;
    const e = by.get(ip) ?? { ip, alerts: 0, probes: 0, scans: 0, country: str(a.country_code) };
    e.alerts += 1;
    if (a.category === 'closed_port_probe') e.probes += 1;
    if (a.category === 'port_scan') e.scans += 1;
    by.set(ip, e);
  }
  return [...by.values()].sort((a, b) => b.alerts - a.alerts).slice(0, 5);
}

const METRICS_EMPTY: Metrics = {
  cpu_pct: 0,
  rss_mb: 0,
  packets_total: 0,
  packets_per_sec: 0,
  sampling_ratio: 0,
  process_cache_size: 0,
  uptime_secs: 0,
};

export function Dashboard() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const processes = useStore((s) => s.processes);
  const threatAlerts = useStore((s) => s.threatAlerts);
  const history = useStore((s) => s.history);
  const baseline = useStore((s) => s.baseline);
  const blockedIps = useStore((s) => s.blockedIps);
  const community = useStore((s) => s.communityAlerts);
  const [metrics, setMetrics] = useState<Metrics>(METRICS_EMPTY);
  const [topApps, setTopApps] = useState<TopApp[]>([]);
  const [blocking, setBlocking] = useState<Record<string, string>>({});
  // A mark in the page's performance timeline tells when the main view first showed.
  useEffect(() => {
    if (performance.getEntriesByName('dashboard-rendered').length === 0) performance.mark('dashboard-rendered');
  }, []);

  useCycle(() => api.baseline().then((baseline) => setState({ baseline })), 30_000);
  useCycle(() => api.topApps().then((topApps) => (setTopApps(topApps), setState({ topApps }))), 5_000);
  // A failed call keeps the figures last read; before any answer they read as zero.
  useCycle(() => api.metrics().then(setMetrics), 5_000);

  const warnings: string[] = [];
  if (processes.length > 0) {
    if (!processes.some((p) => p.bytes_recv > 0)) warnings.push(t('dashboard.agentWarning.noDownload'));
    if (processes.every((p) => p.process === '' || p.process === 'unknown')) warnings.push(t('dashboard.agentWarning.allUnknown'));
  }

  const posture = postureScore(threatAlerts);
  const postureLabel =
    posture >= 80 ? t('dashboard.cards.postureHealthy') : posture >= 60 ? t('dashboard.cards.postureWatch') : t('dashboard.cards.postureRisky');
  const postureColor = posture >= 80 ? '#10b981' : posture >= 60 ? '#eab308' : '#dc2626';
  const last = history[history.length - 1];
  const hourAgo = Date.now() - 3600_000;
  const serious = threatAlerts.filter((a) => {
    const d = parseTime(a.timestamp);
    return (a.severity === 'critical' || a.severity === 'high') && d !== null && d.getTime() >= hourAgo;
  }).length;

  const counts = useMemo(() => {
    const c: Record<string, number> = {};
    for (const a of threatAlerts) c[str(a.category)] = (c[str(a.category)] ?? 0) + 1;
    return c;
  }, [threatAlerts]);
  const risky = useMemo(() => riskyApps(threatAlerts), [threatAlerts]);
  const sources = useMemo(() => attackSources(threatAlerts), [threatAlerts]);
  const maxRisk = Math.max(1, ...risky.map((r) => r.score));
  const maxApp = Math.max(1, ...topApps.map((a) => a.bytes_sent + a.bytes_recv));

  const cpuColor = metrics.cpu_pct < 5 ? '#10b981' : metrics.cpu_pct < 15 ? '#eab308' : '#f97316';
  const ramColor = metrics.rss_mb < 150 ? '#10b981' : metrics.rss_mb < 400 ? '#eab308' : '#f97316';

  const block = async (ip: string) => {
    setBlocking((b) => ({ ...b, [ip]: 'busy' }));
    const ok = await api.blockIp(ip, t('dashboard.attackSources.blockReason'));
    setBlocking((b) => ({ ...b, [ip]: ok ? 'done' : '' }));
    if (ok) setState((s) => ({ blockedIps: [...s.blockedIps, { ip, reason: t('dashboard.attackSources.blockReason'), time: new Date().toISOString() }] }));
  };

  return (
    <div className="view" data-view="dashboard">
      <ViewHeader title={t('dashboard.title')} subtitle={t('dashboard.subtitle')} />
      {warnings.length > 0 ? (
        <div className="warning-box">
          <strong>⚠️ {t('dashboard.agentWarning.title')}</strong>
          <ul>
            {warnings.map((w) => (
              <li key={w}>{w}</li>
            ))}
          </ul>
        </div>
      ) : null}
      <div className="cards">
        <div className="card">
          <div className="card-title">{t('dashboard.cards.posture')}</div>
          <div className="card-value" style={{ color: postureColor }} data-testid="posture">
            {posture}
          </div>
          <div className="card-sub" style={{ color: postureColor }}>
            {postureLabel}
          </div>
          <Sparkline values={threatAlerts.slice(0, 24).map((a) => num(a.anomaly_score)).reverse()} color={postureColor} />
        </div>
        <div className="card">
          <div className="card-title">{t('dashboard.cards.network')}</div>
          <div className="card-value">{formatBytes(last ? last.up + last.down : 0)}/s</div>
          <div className="card-sub">
            ↑ {formatBytes(last?.up ?? 0)}/s · ↓ {formatBytes(last?.down ?? 0)}/s
          </div>
          <Sparkline values={history.slice(-20).map((p) => p.up + p.down)} color="#06b6d4" />
        </div>
        <div className="card">
          <div className="card-title">{t('dashboard.cards.threats')}</div>
          <div className="card-value" style={{ color: serious > 0 ? '#dc2626' : '#10b981' }}>
            {serious}
          </div>
          <div className="card-sub">{serious > 0 ? t('dashboard.cards.threatsRecent') : t('dashboard.cards.threatsNone')}</div>
        </div>
        <div className="card">
          <div className="card-title">{t('dashboard.cards.baseline')}</div>
          <div className="card-value">{baseline ? baseline.total || baseline.endpoints : 0}</div>
        </div>
      </div>

      <Panel title={`${t('dashboard.footprint.title')} — ${t('dashboard.footprint.lightweight')}`} className="footprint">
        <div className="stats-row">
          <div className="stat">
            <div className="stat-value" style={{ color: cpuColor }}>{metrics.cpu_pct.toFixed(1)} %</div>
            <div className="stat-label">{t('dashboard.footprint.cpu')}</div>
          </div>
          <div className="stat">
            <div className="stat-value" style={{ color: ramColor }}>{Math.round(metrics.rss_mb)} MB</div>
            <div className="stat-label">{t('dashboard.footprint.ram')}</div>
          </div>
          <div className="stat">
            <div className="stat-value">{Math.round(metrics.packets_per_sec)}</div>
            <div className="stat-label">{t('dashboard.footprint.packetsPerSec')}</div>
          </div>
          <div className="stat">
            <div className="stat-value">
              {metrics.sampling_ratio <= 1 ? t('dashboard.footprint.samplingFull') : t('dashboard.footprint.samplingRatio', { ratio: metrics.sampling_ratio })}
            </div>
            <div className="stat-label">{t('dashboard.footprint.analyzed')}</div>
          </div>
          <div className="stat">
            <div className="stat-value">{formatUptime(metrics.uptime_secs)}</div>
            <div className="stat-label">{t('dashboard.footprint.uptime')}</div>
          </div>
        </div>
      </Panel>

      <div className="grid2">
        <Panel title={t('dashboard.attacksAvoided.title')}>
          <p className="muted small">{t('dashboard.attacksAvoided.hint')}</p>
          {ATTACK_ROWS.filter(([cat]) => (cat !== 'dns_tunneling' && cat !== 'dga_domain') || (counts[cat] ?? 0) > 0).map(([cat, icon]) => {
            const n = counts[cat] ?? 0;
            return (
              <button key={cat} className="attack-row" onClick={() => navigate(`/journal?category=${cat}`)} title={t('dashboard.attacksAvoided.viewInJournal')}>
                <span>{icon}</span>
                <span className="grow">{t(`dashboard.attacksAvoided.cat.${cat}`)}</span>
                <strong>{n}</strong>
                {cat === 'port_scan' || cat === 'closed_port_probe' ? (
                  <span className="muted small">{t('dashboard.attacksAvoided.blockedSources', { count: Math.min(n, blockedIps.length) })}</span>
                ) : null}
                {cat === 'dns_tunneling' && n > 0 ? <span className="danger small">{t('dashboard.attacksAvoided.highThreat')}</span> : null}
              </button>
            );
          })}
        </Panel>
        <Panel title={t('dashboard.riskyApps.title')}>
          {risky.length === 0 ? (
            <Empty>{t('dashboard.riskyApps.waiting')}</Empty>
          ) : (
            risky.map((r) => (
              <div key={r.process} className="bar-row">
                <span className="bar-label">{r.process}</span>
                <span className="bar-track">
                  <span className="bar-fill" style={{ width: `${(r.score / maxRisk) * 100}%`, background: scoreColor(r.score) }} />
                </span>
                <span style={{ color: scoreColor(r.score) }}>
                  {Math.round(r.score)} {r.score >= 85 ? '⚠️' : '✓'}
                </span>
              </div>
            ))
          )}
        </Panel>
      </div>

      <Panel title={t('dashboard.attackSources.title')}>
        {sources.length === 0 ? (
          <Empty>{t('dashboard.attackSources.none')}</Empty>
        ) : (
          <table>
            <tbody>
              {sources.map((s) => (
                <tr key={s.ip}>
                  <td>{flag(s.country) || '🌍'} {s.ip}</td>
                  <td>{s.alerts} {t('dashboard.attackSources.alerts')}</td>
                  <td>{s.probes} {t('dashboard.attackSources.probes')}</td>
                  <td>{s.scans} {t('dashboard.attackSources.scans')}</td>
                  <td className="action-cell">
                    <button className="btn danger small" disabled={blocking[s.ip] === 'busy' || blocking[s.ip] === 'done'} onClick={() => block(s.ip)}>
                      {blocking[s.ip] === 'done' ? t('common.blocked') : t('common.block')}
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Panel>

      <Panel title={t('dashboard.throughput.title')}>
        {history.length < 2 ? <Empty>{t('dashboard.throughput.collecting')}</Empty> : null}
        <div style={history.length < 2 ? { display: 'none' } : undefined}>
          <ThroughputChart history={history} labels={{ time: t('dashboard.throughput.time'), up: t('dashboard.throughput.upload'), down: t('dashboard.throughput.download') }} />
        </div>
      </Panel>

      <div className="grid2">
        <Panel title={t('dashboard.topApps.title')}>
          {topApps.length === 0 ? (
            <Empty>{t('dashboard.topApps.waiting')}</Empty>
          ) : (
            topApps.map((a) => (
              <div key={a.process} className="bar-row">
                <span className="bar-label">{a.process}</span>
                <span className="bar-track">
                  <span className="bar-fill" style={{ width: `${((a.bytes_sent + a.bytes_recv) / maxApp) * 100}%` }} />
                </span>
                <span className="small">
                  ↑ {formatBytes(a.bytes_sent / 300)}/s ↓ {formatBytes(a.bytes_recv / 300)}/s
                </span>
              </div>
            ))
          )}
        </Panel>
        <Panel title={t('dashboard.community.title')}>
          {community.length === 0 ? (
            <Empty>{t('common.waitingData')}</Empty>
          ) : (
            community.slice(0, 5).map((c, i) => (
              <div key={i} className="community-row">
                <span>{c.severity === 'critical' ? '🔴' : c.severity === 'warning' ? '🟡' : '🔵'}</span> {c.message}
                <div className="muted small">
                  {t('dashboard.community.app')}: {c.app_name ?? ''} · {t('dashboard.community.seenBy', { count: c.seen_by_n })}
                </div>
              </div>
            ))
          )}
        </Panel>
      </div>
    </div>
  );
}
