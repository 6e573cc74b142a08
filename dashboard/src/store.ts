import { create } from 'zustand';
import type {
  CommunityAlert,
  Connection,
  FirewallAlert,
  Policy,
  Process,
  Signature,
  Socket,
  StorageConfig,
  ThreatAlert,
  ThreatStats,
  TopApp,
} from './api';
import type { HistoryPoint, LiveSlice, MapFlow } from './events';
import type { Obj } from './json';

export interface BlockedIp {
  ip: string;
  reason: string | null;
  time: string;
}

export interface State extends LiveSlice {
  wsConnected: boolean;
  overview: Obj | null;
  processes: Process[];
  connections: Connection[];
  signatures: Signature[];
  alerts: FirewallAlert[];
  policies: Record<string, Policy>;
  config: Obj | null;
  history: HistoryPoint[];
  communityAlerts: CommunityAlert[];
  mapFlows: MapFlow[];
  ports: Socket[];
  topApps: TopApp[];
  analysisLevel: string;
  storageConfig: StorageConfig | null;
  blockedIps: BlockedIp[];
  threatStats: ThreatStats | null;
  baseline: { total: number; endpoints: number } | null;
  threatAlerts: ThreatAlert[];
  threatsByProcess: Record<string, number>;
  unseenThreatCount: number;
  // Ids answered from this browser; the agent's list may still hold them until the next refresh.
  answeredAlerts: Record<string, string>;
}

export const initialState = (): State => ({
  wsConnected: false,
  overview: null,
  processes: [],
  connections: [],
  signatures: [],
  alerts: [],
  policies: {},
  config: null,
  history: [],
  communityAlerts: [],
  mapFlows: [],
  ports: [],
  topApps: [],
  analysisLevel: 'medium',
  storageConfig: null,
  blockedIps: [],
  threatStats: null,
  baseline: null,
  threatAlerts: [],
  threatsByProcess: {},
  unseenThreatCount: 0,
  answeredAlerts: {},
});

export const useStore = create<State>(() => initialState());

export const setState = useStore.setState;
export const getState = useStore.getState;

export function addBlockedIps(entries: BlockedIp[]) {
  setState((s) => {
    const seen = new Set(s.blockedIps.map((b) => b.ip));
    const add = entries.filter((e) => e.ip !== '' && !seen.has(e.ip) && (seen.add(e.ip), true));
    return add.length ? { blockedIps: [...s.blockedIps, ...add] } : {};
  });
}

export function pendingFirewallAlerts(s: Pick<State, 'alerts' | 'answeredAlerts'>): FirewallAlert[] {
  return s.alerts.filter((a) => !a.resolved && !(a.id in s.answeredAlerts));
}
