export interface CategoryInfo {
  short: string;
  long: string;
  color: string;
  icon: string;
}

export const CATEGORIES: Record<string, CategoryInfo> = {
  malware_c2: { short: 'Malware C2', long: 'Communication avec serveur malveillant connu', color: '#dc2626', icon: '🦠' },
  botnet: { short: 'Botnet', long: 'Botnet', color: '#c026d3', icon: '🤖' },
  scanner: { short: 'Scanner', long: 'Scan actif de vos ports réseau', color: '#f59e0b', icon: '🔍' },
  spam: { short: 'Spam', long: 'Spam', color: '#64748b', icon: '📧' },
  phishing: { short: 'Phishing', long: 'Phishing', color: '#ea580c', icon: '🎣' },
  tor_exit: { short: 'Tor Exit', long: 'Tor Exit', color: '#7c3aed', icon: '🧅' },
  compromised: { short: 'Compromis', long: 'Compromis', color: '#0ea5e9', icon: '💀' },
  port_scan: { short: 'Port Scan', long: 'Scan actif de vos ports réseau', color: '#f97316', icon: '🔍' },
  closed_port_probe: {
    short: 'Closed Port Probe',
    long: "Tentative discrète d'exploration de vos services",
    color: '#f59e0b',
    icon: '👁️',
  },
  beacon_c2: { short: 'Beacon C2', long: 'Communication régulière suspecte (balise)', color: '#dc2626', icon: '📡' },
  dga_domain: {
    short: 'DGA Domain',
    long: 'Domaine généré algorithmiquement (signature virale)',
    color: '#7c3aed',
    icon: '🔄',
  },
  exfiltration: { short: 'Exfiltration', long: 'Upload de données volumineux inhabituel', color: '#dc2626', icon: '📤' },
  dns_tunneling: { short: 'DNS Tunneling', long: 'DNS Tunneling', color: '#0ea5e9', icon: '🕳️' },
  living_off_the_land: {
    short: 'LOTL',
    long: 'Outil système utilisé de façon inhabituelle',
    color: '#ca8a04',
    icon: '🔧',
  },
  reverse_shell: {
    short: 'Reverse Shell',
    long: "Possible shell d'administration distant non autorisé",
    color: '#dc2626',
    icon: '🔙',
  },
  newly_registered_domain: {
    short: 'NRD',
    long: 'Connexion à un domaine créé très récemment',
    color: '#f97316',
    icon: '🆕',
  },
  anomalous_behavior: { short: 'Anomalie', long: 'Comportement anormal', color: '#6b7280', icon: '⚠️' },
  brute_force: {
    short: 'Brute Force',
    long: 'Tentatives répétées de connexion (brute-force)',
    color: '#b91c1c',
    icon: '🔨',
  },
  flood: { short: 'Flood / DDoS', long: 'Attaque par flood ou déni de service', color: '#7f1d1d', icon: '🌊' },
  lateral_movement: {
    short: 'Mouvement Latéral',
    long: 'Rebond interne vers plusieurs machines',
    color: '#a21caf',
    icon: '↔️',
  },
  arp_spoofing: {
    short: 'ARP Spoofing',
    long: 'Usurpation ARP détectée sur le réseau local',
    color: '#d97706',
    icon: '📡',
  },
  http_anomaly: {
    short: 'Anomalie HTTP',
    long: 'Requête HTTP inhabituelle ou suspecte',
    color: '#0369a1',
    icon: '🌐',
  },
  cryptomining: {
    short: 'Cryptomining',
    long: 'Activité de minage de cryptomonnaie détectée',
    color: '#059669',
    icon: '⛏️',
  },
  unknown: { short: 'Inconnu', long: 'Inconnu', color: '#6b7280', icon: '❓' },
};

export function categoryInfo(key: unknown): CategoryInfo {
  const k = typeof key === 'string' ? key : '';
  const known = Object.prototype.hasOwnProperty.call(CATEGORIES, k) ? CATEGORIES[k] : undefined;
  if (known) return known;
  const label = k === '' ? 'inconnue' : k;
  return { short: label, long: label, color: '#6b7280', icon: '⚠️' };
}

// Eight-digit hex colours give the badge its one-eighth and one-third opacity layers.
export function badgeColors(color: string): { color: string; background: string; borderColor: string } {
  return { color, background: `${color}20`, borderColor: `${color}55` };
}

export const SEVERITY_ORDER = ['critical', 'high', 'medium', 'low', 'info'] as const;

export const SEVERITIES: Record<string, { color: string; icon: string }> = {
  critical: { color: '#dc2626', icon: '🔴' },
  high: { color: '#ea580c', icon: '🟠' },
  medium: { color: '#ca8a04', icon: '🟡' },
  low: { color: '#2563eb', icon: '🔵' },
  info: { color: '#6b7280', icon: '⚪' },
};

export function severityInfo(sev: unknown): { color: string; icon: string; known: boolean } {
  const k = typeof sev === 'string' ? sev.toLowerCase() : '';
  const s = Object.prototype.hasOwnProperty.call(SEVERITIES, k) ? SEVERITIES[k] : undefined;
  return s ? { ...s, known: true } : { color: '#6b7280', icon: '', known: false };
}

// Rank used for sorting: critical first (0) and info last (4); anything else after info.
export function severityRank(sev: unknown): number {
  const i = SEVERITY_ORDER.indexOf((typeof sev === 'string' ? sev.toLowerCase() : '') as never);
  return i < 0 ? SEVERITY_ORDER.length : i;
}

export function scoreColor(score: number): string {
  if (score >= 85) return '#dc2626';
  if (score >= 60) return '#f97316';
  if (score >= 30) return '#eab308';
  return '#10b981';
}
