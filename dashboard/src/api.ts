import { arr, bool, num, obj, optNum, optStr, str, type Obj } from './json';

export class HttpError extends Error {}

async function request(method: string, path: string, body?: unknown): Promise<Response> {
  const init: RequestInit = { method };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  return fetch(`/api${path}`, init);
}

// Reads a JSON answer; a status outside 200-299 is a failure, a body that is not JSON reads as null.
export async function getJson(path: string, method = 'GET', body?: unknown): Promise<unknown> {
  const r = await request(method, path, body);
  if (!r.ok) throw new HttpError(`HTTP ${r.status} ${r.statusText}`);
  try {
    return await r.json();
  } catch {
    return null;
  }
}

async function act(method: string, path: string, body?: unknown): Promise<boolean> {
  try {
    const r = await request(method, path, body);
    return r.ok;
  } catch {
    return false;
  }
}

function qs(params: Record<string, string | number | boolean | undefined | null>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === null || v === '') continue;
    q.set(k, String(v));
  }
  const s = q.toString();
  return s ? `?${s}` : '';
}

export interface Process {
  process: string;
  exe_path: string;
  bytes_sent: number;
  bytes_recv: number;
  unique_dests: number;
  entropy_avg: number;
  classification: string;
  risk_score: number;
}
export interface Connection {
  process: string;
  dst_ip: string;
  dst_port: number;
  conn_count: number | null;
  protocol: string;
  bytes_sent: number;
  bytes_recv: number;
  vendor_class: string;
  country: string | null;
  asn: number | null;
  asn_org: string | null;
}
export interface Signature {
  app_name: string;
  app_hash: string;
  classification: string;
  confidence: number;
  sample_count: number;
  risk_score: number;
  dominant_data_type: string;
  burst_pattern: string;
}
export interface FirewallAlert {
  id: string;
  resolved: boolean;
  decision: string | null;
  process: string;
  dst_ip: string;
  dst_port: number;
  message: string;
  timeout_secs: number;
  timestamp: string;
}
export interface Policy {
  allowed: boolean;
}
export interface OsRule {
  name: string;
  target_type: string;
  target_value: string;
  direction: string;
  enabled: boolean;
  action: string;
}
export interface RuleHistory {
  action: string;
  target_type: string;
  target_value: string;
  reason: string | null;
  created_at: string;
  removed_at: string | null;
}
export interface FirewallProfile {
  name: string;
  enabled: boolean;
  default_inbound: string;
  default_outbound: string;
}
export interface FirewallStatus {
  enabled: boolean;
  profiles: FirewallProfile[];
  corvantide_rules_count: number;
}
export interface Command {
  id: number;
  process_name: string;
  exe_path: string | null;
  pid: number;
  parent_pid: number | null;
  command_line: string;
  working_dir: string | null;
  suspicious_flags: string[];
  captured_at: string;
}
export interface CommandQuery {
  process?: string;
  pid?: number | null;
  hours?: number;
  limit?: number;
}
export interface CommunityAlert {
  severity: string;
  message: string;
  app_name: string | null;
  seen_by_n: number;
}
export interface ThreatStats {
  total: number;
  by_category: Record<string, number>;
  by_severity: Record<string, number>;
}
export interface Indicator {
  ip_or_cidr: string;
  category: string;
  severity: string;
  threat_name: string | null;
  source: string;
  confidence: number;
  actor: string | null;
  country_code: string | null;
  report_url: string | null;
}
export type ThreatAlert = Obj & { _uid: string };
export interface Socket {
  state: string;
  process: string | null;
  pid: number | null;
  local_addr: string;
  local_port: number;
  protocol: string;
}
export interface TopApp {
  process: string;
  bytes_sent: number;
  bytes_recv: number;
}
export interface Metrics {
  cpu_pct: number;
  rss_mb: number;
  packets_total: number;
  packets_per_sec: number;
  sampling_ratio: number;
  process_cache_size: number;
  uptime_secs: number;
}
export interface WhitelistItem {
  id: number;
  value: string;
  type: string;
  description: string | null;
  created_at: string;
}
export interface SafeRange {
  cidr: string;
  category_label: string;
  owner: string;
}
export interface AttackPoint {
  ip: string;
  latitude: number;
  longitude: number;
  country_code: string;
}
export interface Lookup {
  threat: Obj | null;
  geo: Obj | null;
}

export const STORAGE_KEYS = [
  'store_connections',
  'store_app_stats',
  'store_commands',
  'store_traceroutes',
  'store_community_alerts',
  'store_threat_intel',
  'store_threat_alerts',
  'store_baseline',
  'store_firewall_rules',
] as const;
export type StorageConfig = Record<(typeof STORAGE_KEYS)[number], boolean>;

export function alertUid(a: Obj): string {
  return [a.timestamp, a.src_ip, a.dst_ip, a.dst_port].map((v) => (v === null || v === undefined ? '' : String(v))).join('-');
}

export function withUid(a: unknown): ThreatAlert {
  const o = obj(a);
  return { ...o, _uid: alertUid(o) };
}

// --- normalisers, exported for the tests ---
export const norm = {
  process: (v: unknown): Process => {
    const o = obj(v);
    return {
      process: str(o.process),
      exe_path: str(o.exe_path),
      bytes_sent: num(o.bytes_sent),
      bytes_recv: num(o.bytes_recv),
      unique_dests: num(o.unique_dests),
      entropy_avg: num(o.entropy_avg),
      classification: str(o.classification),
      risk_score: num(o.risk_score),
    };
  },
  connection: (v: unknown): Connection => {
    const o = obj(v);
    return {
      process: str(o.process),
      dst_ip: str(o.dst_ip),
      dst_port: num(o.dst_port),
      conn_count: optNum(o.conn_count),
      protocol: str(o.protocol),
      bytes_sent: num(o.bytes_sent),
      bytes_recv: num(o.bytes_recv),
      vendor_class: str(o.vendor_class),
      country: optStr(o.country),
      asn: optNum(o.asn),
      asn_org: optStr(o.asn_org),
    };
  },
  signature: (v: unknown): Signature => {
    const o = obj(v);
    const b = obj(o.behavior);
    return {
      app_name: str(o.app_name),
      app_hash: str(o.app_hash),
      classification: str(o.classification),
      confidence: num(o.confidence),
      sample_count: num(o.sample_count),
      risk_score: num(o.risk_score),
      dominant_data_type: str(b.dominant_data_type),
      burst_pattern: str(b.burst_pattern),
    };
  },
  firewallAlert: (v: unknown): FirewallAlert => {
    const o = obj(v);
    return {
      id: str(o.id),
      resolved: bool(o.resolved),
      decision: optStr(o.decision),
      process: str(o.process),
      dst_ip: str(o.dst_ip),
      dst_port: num(o.dst_port),
      message: str(o.message),
      timeout_secs: num(o.timeout_secs),
      timestamp: str(o.timestamp),
    };
  },
  // The agent answers an array of [process, policy] pairs; an object keyed by process reads too.
  policies: (v: unknown): Record<string, Policy> => {
    const p = obj(v).policies;
    const out: Record<string, Policy> = {};
    if (Array.isArray(p)) {
      for (const pair of p) {
        if (Array.isArray(pair) && typeof pair[0] === 'string') out[pair[0]] = { allowed: bool(obj(pair[1]).allowed) };
      }
    } else {
      for (const [k, val] of Object.entries(obj(p))) out[k] = { allowed: bool(obj(val).allowed) };
    }
    return out;
  },
  command: (v: unknown): Command => {
    const o = obj(v);
    return {
      id: num(o.id),
      process_name: str(o.process_name),
      exe_path: optStr(o.exe_path),
      pid: num(o.pid),
      parent_pid: optNum(o.parent_pid),
      command_line: str(o.command_line),
      working_dir: optStr(o.working_dir),
      suspicious_flags: arr(o.suspicious_flags).filter((f): f is string => typeof f === 'string'),
      captured_at: str(o.captured_at),
    };
  },
  communityAlert: (v: unknown): CommunityAlert => {
    const o = obj(v);
    return { severity: str(o.severity), message: str(o.message), app_name: optStr(o.app_name), seen_by_n: num(o.seen_by_n) };
  },
  counts: (v: unknown): Record<string, number> => {
    const out: Record<string, number> = {};
    for (const [k, n] of Object.entries(obj(v))) out[k] = num(n);
    return out;
  },
  threatStats: (v: unknown): ThreatStats => {
    const o = obj(v);
    return { total: num(o.total), by_category: norm.counts(o.by_category), by_severity: norm.counts(o.by_severity) };
  },
  indicator: (v: unknown): Indicator => {
    const o = obj(v);
    return {
      ip_or_cidr: str(o.ip_or_cidr),
      category: str(o.category),
      severity: str(o.severity),
      threat_name: optStr(o.threat_name),
      source: str(o.source),
      confidence: num(o.confidence),
      actor: optStr(o.actor),
      country_code: optStr(o.country_code),
      report_url: optStr(o.report_url),
    };
  },
  socket: (v: unknown): Socket => {
    const o = obj(v);
    return {
      state: str(o.state),
      process: optStr(o.process),
      pid: optNum(o.pid),
      local_addr: str(o.local_addr),
      local_port: num(o.local_port),
      protocol: str(o.protocol),
    };
  },
  metrics: (v: unknown): Metrics => {
    const o = obj(v);
    return {
      cpu_pct: num(o.cpu_pct),
      rss_mb: num(o.rss_mb),
      packets_total: num(o.packets_total),
      packets_per_sec: num(o.packets_per_sec),
      sampling_ratio: num(o.sampling_ratio),
      process_cache_size: num(o.process_cache_size),
      uptime_secs: num(o.uptime_secs),
    };
  },
  storage: (v: unknown): StorageConfig => {
    const o = obj(v);
    const out = {} as StorageConfig;
    for (const k of STORAGE_KEYS) out[k] = o[k] !== false;
    return out;
  },
};

const list = <T>(v: unknown, key: string, f: (x: unknown) => T): T[] => arr(obj(v)[key]).map(f);

// Each call resolves to its empty value when the agent cannot answer, and throws only where
// the caller must tell a failure from an empty answer (refresh cycles keep the previous value).
export const api = {
  setupStatus: async () => {
    try {
      return { configured: bool(obj(await getJson('/setup/status')).configured) };
    } catch {
      return { configured: false };
    }
  },
  chooseProfile: (profile: string) => act('POST', '/setup/profile', { profile }),
  overview: async () => obj(await getJson('/stats/overview')),
  metrics: async () => norm.metrics(await getJson('/metrics')),
  processes: async () => list(await getJson('/processes'), 'processes', norm.process),
  connections: async (raw: boolean) =>
    list(await getJson(`/connections${raw ? '?raw=true' : ''}`), 'connections', norm.connection),
  signatures: async () => list(await getJson('/signatures'), 'signatures', norm.signature),
  firewallAlerts: async () => {
    const v = await getJson('/firewall/alerts');
    return (Array.isArray(v) ? v : arr(obj(v).alerts)).map(norm.firewallAlert);
  },
  resolveAlert: (alert_id: string, action: string) => act('POST', '/firewall/resolve', { alert_id, action }),
  policies: async () => norm.policies(await getJson('/firewall/policies')),
  setPolicy: (process: string, allowed: boolean) =>
    act('PUT', '/firewall/policies', { process, allowed, allowed_ports: [] }),
  firewallRules: async () => {
    try {
      const o = obj(await getJson('/firewall/rules'));
      return {
        os_rules: arr(o.os_rules).map((r): OsRule => {
          const x = obj(r);
          return {
            name: str(x.name, str(x.DisplayName)),
            target_type: str(x.target_type),
            target_value: str(x.target_value),
            direction: str(x.direction),
            enabled: bool(x.enabled),
            action: str(x.action),
          };
        }),
        history: arr(o.history).map((r): RuleHistory => {
          const x = obj(r);
          return {
            action: str(x.action),
            target_type: str(x.target_type),
            target_value: str(x.target_value),
            reason: optStr(x.reason),
            created_at: str(x.created_at),
            removed_at: optStr(x.removed_at),
          };
        }),
      };
    } catch {
      return { os_rules: [] as OsRule[], history: [] as RuleHistory[] };
    }
  },
  firewallStatus: async (): Promise<FirewallStatus | null> => {
    try {
      const o = obj(await getJson('/firewall/status'));
      return {
        enabled: bool(o.enabled),
        profiles: arr(o.profiles).map((p) => {
          const x = obj(p);
          return {
            name: str(x.name),
            enabled: bool(x.enabled),
            default_inbound: str(x.default_inbound),
            default_outbound: str(x.default_outbound),
          };
        }),
        corvantide_rules_count: num(o.corvantide_rules_count),
      };
    } catch {
      return null;
    }
  },
  // Throws on failure, for the view that reloads the list and keeps what it had.
  loadCommands: async (p: CommandQuery) =>
    list(
      await getJson(`/commands${qs({ process: p.process, pid: p.pid ?? undefined, hours: p.hours ?? 24, limit: p.limit ?? 100 })}`),
      'commands',
      norm.command,
    ),
  commands: async (p: CommandQuery) => {
    try {
      return await api.loadCommands(p);
    } catch {
      return [] as Command[];
    }
  },
  syncNow: () => act('POST', '/sync/now'),
  communityAlerts: async () => list(await getJson('/sync/community-alerts'), 'alerts', norm.communityAlert),
  config: async () => obj(await getJson('/config')),
  threatStats: async () => norm.threatStats(await getJson('/threats/stats')),
  indicators: async (p: { limit: number; offset: number; category?: string; severity?: string; search?: string }) => {
    try {
      const o = obj(await getJson(`/threats${qs(p)}`));
      return { threats: arr(o.threats).map(norm.indicator), total: optNum(o.total) };
    } catch {
      return { threats: [] as Indicator[], total: 0 };
    }
  },
  threatAlerts: async (p: Record<string, string | number | undefined>) => {
    const o = obj(await getJson(`/threats/alerts${qs(p)}`));
    return { alerts: arr(o.alerts).map(withUid), total: num(o.total) };
  },
  baseline: async () => {
    const o = obj(await getJson('/baseline?limit=1000'));
    return { total: num(o.total, arr(o.baseline).length), endpoints: arr(o.baseline).length };
  },
  lookup: async (ip: string): Promise<Lookup | null> => {
    try {
      const o = obj(await getJson(`/threats/lookup/${encodeURIComponent(ip)}`));
      if (Object.keys(o).length === 0 || 'error' in o) return null;
      return { threat: o.threat ? obj(o.threat) : null, geo: o.geo ? obj(o.geo) : null };
    } catch {
      return null;
    }
  },
  refreshFeeds: () => act('POST', '/threats/refresh'),
  ports: async () => {
    try {
      return list(await getJson('/ports'), 'sockets', norm.socket);
    } catch {
      return [] as Socket[];
    }
  },
  topApps: async () =>
    list(await getJson('/stats/top-apps?window_secs=300&limit=5'), 'top_apps', (v): TopApp => {
      const o = obj(v);
      return { process: str(o.process), bytes_sent: num(o.bytes_sent, num(o.up)), bytes_recv: num(o.bytes_recv, num(o.down)) };
    }),
  analysisLevel: async () => {
    const l = str(obj(await getJson('/config/analysis-level')).level);
    return l === 'low' || l === 'high' || l === 'medium' ? l : 'medium';
  },
  setAnalysisLevel: (level: string) => act('PUT', '/config/analysis-level', { level }),
  storage: async () => norm.storage(await getJson('/config/storage')),
  setStorage: (cfg: StorageConfig) => act('PUT', '/config/storage', cfg),
  blockIp: (ip: string, reason: string | null) => act('POST', '/firewall/block-ip', { ip, reason }),
  unblockIp: (ip: string) => act('POST', '/firewall/unblock-ip', { ip }),
  // null: the call itself failed (network); {}: no usable answer.
  abuseCheck: async (ip: string): Promise<Obj | null> => {
    try {
      const r = await request('POST', '/abuseipdb/check', { ip });
      if (!r.ok) return {};
      return obj(await r.json().catch(() => null));
    } catch {
      return null;
    }
  },
  abuseReport: (ip: string) => act('POST', '/abuseipdb/report', { ip, categories: [14], comment: '' }),
  whitelist: async (type?: string) => {
    try {
      return list(await getJson(`/whitelist${qs({ ty: type })}`), 'items', (v): WhitelistItem => {
        const o = obj(v);
        return {
          id: num(o.id),
          value: str(o.value),
          type: str(o.type),
          description: optStr(o.description),
          created_at: str(o.created_at),
        };
      });
    } catch {
      return [] as WhitelistItem[];
    }
  },
  addWhitelist: async (value: string, type: string, description: string): Promise<number | null> => {
    const o = obj(await getJson('/whitelist', 'POST', { value, type, description }));
    return optNum(o.id);
  },
  removeWhitelist: (id: number) => act('DELETE', `/whitelist/${id}`),
  safeRanges: async () => {
    try {
      const o = obj(await getJson('/safe-ranges'));
      const byOwner: Record<string, SafeRange[]> = {};
      for (const [owner, ranges] of Object.entries(obj(o.by_owner))) {
        byOwner[owner] = arr(ranges).map((r) => {
          const x = obj(r);
          return { cidr: str(x.cidr), category_label: str(x.category_label), owner: str(x.owner, owner) };
        });
      }
      return { total: num(o.total), byOwner };
    } catch {
      return { total: 0, byOwner: {} as Record<string, SafeRange[]> };
    }
  },
  pcapDump: async (context: string) => {
    try {
      const o = obj(await getJson(`/pcap/dump${qs({ context })}`));
      return { ok: bool(o.ok), filename: str(o.filename) };
    } catch {
      return { ok: false, filename: '' };
    }
  },
  worldAttacks: async (): Promise<AttackPoint[]> => {
    try {
      return arr(await getJson('/world-attacks')).map((v) => {
        const o = obj(v);
        return { ip: str(o.ip), latitude: num(o.latitude), longitude: num(o.longitude), country_code: str(o.country_code) };
      });
    } catch {
      return [];
    }
  },
  rdns: async (ip: string) => {
    try {
      return optStr(obj(await getJson(`/rdns/${encodeURIComponent(ip)}`)).hostname);
    } catch {
      return null;
    }
  },
  traceroute: async (ip: string) => {
    try {
      return arr(obj(await getJson(`/traceroute/${encodeURIComponent(ip)}`)).hops).map((h) => optStr(obj(h).country_code));
    } catch {
      return [] as (string | null)[];
    }
  },
};
