import type { ThreatAlert } from './api';
import { num, str } from './json';
import { severityRank } from './vocab';

export type Period = 'live' | '1h' | '24h' | '7d' | '30d';
export const PERIOD_MS: Record<Exclude<Period, 'live'>, number> = {
  '1h': 3600_000,
  '24h': 86400_000,
  '7d': 7 * 86400_000,
  '30d': 30 * 86400_000,
};

export interface JournalFilters {
  severities: string[];
  categories: string[];
  minScore: number;
  period: Period;
  process: string;
  page: number;
}

// The agent filters one severity or category itself; several are filtered here on its answer.
export function journalQuery(f: JournalFilters, now: number): Record<string, string | number> {
  const q: Record<string, string | number> = { limit: 50, offset: f.page * 50 };
  if (f.severities.length === 1) q.severity = f.severities[0];
  if (f.categories.length === 1) q.category = f.categories[0];
  if (f.minScore > 0) q.min_score = f.minScore;
  if (f.period !== 'live') q.since = new Date(now - PERIOD_MS[f.period]).toISOString();
  return q;
}

export function filterLocally(alerts: ThreatAlert[], f: JournalFilters): ThreatAlert[] {
  const p = f.process.trim().toLowerCase();
  return alerts.filter(
    (a) =>
      (f.severities.length <= 1 || f.severities.includes(str(a.severity))) &&
      (f.categories.length <= 1 || f.categories.includes(str(a.category))) &&
      (p === '' || str(a.process).toLowerCase().includes(p)),
  );
}

export type SortKey = 'time' | 'severity' | 'score' | 'process';

// Descending by default; for severity "descending" runs by rank so that info comes first.
export function sortAlerts(alerts: ThreatAlert[], key: SortKey, desc: boolean): ThreatAlert[] {
  const v = (a: ThreatAlert): number | string => {
    switch (key) {
      case 'severity':
        return severityRank(a.severity);
      case 'score':
        return num(a.anomaly_score);
      case 'process':
        return str(a.process).toLowerCase();
      default:
        return str(a.timestamp);
    }
  };
  const sorted = [...alerts].sort((a, b) => {
    const x = v(a);
    const y = v(b);
    return x < y ? -1 : x > y ? 1 : 0;
  });
  return desc ? sorted.reverse() : sorted;
}

export function processIcon(name: string): string {
  const n = name.toLowerCase();
  if (['chrome', 'firefox', 'edge'].some((k) => n.includes(k))) return '🌐';
  if (['powershell', 'cmd', 'bash'].some((k) => n.includes(k))) return '🐚';
  if (['svchost', 'system'].some((k) => n.includes(k))) return '⚙️';
  if (['teams', 'slack', 'discord'].some((k) => n.includes(k))) return '💬';
  return '📦';
}

export function blacklisted(source: unknown): boolean {
  const s = str(source).toLowerCase();
  return ['firehol', 'spamhaus', 'emerging', 'tor'].some((k) => s.includes(k));
}

export function domainOf(alert: ThreatAlert): string | null {
  for (const v of [alert.threat_name, alert.actor]) {
    if (typeof v === 'string' && v.includes('.')) return v;
  }
  return null;
}

export function pcapContext(alert: ThreatAlert): string {
  const cat = str(alert.category) || 'alert';
  const ip = str(alert.dst_ip) || 'unknown';
  const port = num(alert.dst_port);
  return `${cat}_${ip}_${port}`;
}

export const RECOMMENDATIONS: Record<string, string[]> = {
  dns_tunneling: [
    'Investiguer immédiatement le processus concerné',
    'Vérifier si des données sensibles ont été exfiltrées',
    'Isoler la machine du réseau si suspicion de compromission',
    'Bloquer le domaine malveillant dans le DNS interne',
  ],
  dga_domain: [
    'Vérifier la légitimité du processus effectuant la requête',
    'Bloquer le domaine si confirmé comme DGA',
    'Surveiller les autres requêtes DNS de ce processus',
  ],
  malware_c2: [
    'Isoler immédiatement la machine infectée',
    'Lancer une analyse antivirus/antimalware',
    "Bloquer l'IP destination au firewall",
    'Enquêter sur la compromission initiale (phishing, exploit...)',
  ],
  port_scan: ['Identifier la source du scan', "Bloquer l'IP si scan malveillant confirmé", 'Vérifier que les ports exposés sont nécessaires'],
  living_off_the_land: [
    'Analyser la ligne de commande du processus',
    'Vérifier les scripts PowerShell/cmd exécutés',
    'Comparer avec la baseline de comportement',
  ],
};
export const DEFAULT_RECOMMENDATIONS = ['Surveiller cette alerte', 'Vérifier la légitimité du trafic'];
