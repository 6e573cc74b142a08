import { withUid, type ThreatAlert } from './api';
import { num, obj, type Obj } from './json';

export const HISTORY_LIMIT = 60;
export const MAP_FLOWS_LIMIT = 300;
export const THREAT_ALERTS_LIMIT = 500;

export interface HistoryPoint {
  up: number;
  down: number;
  ts: string;
}
export type MapFlow = Obj & { _id: string; _receivedAt: number };

export interface LiveSlice {
  history: HistoryPoint[];
  mapFlows: MapFlow[];
  threatAlerts: ThreatAlert[];
  threatsByProcess: Record<string, number>;
  unseenThreatCount: number;
}

// The change one live message makes, or null when it changes nothing (unparsable, unknown type).
export function applyLiveMessage(
  state: LiveSlice,
  text: unknown,
  now: number,
  randomId: () => string,
): Partial<LiveSlice> | null {
  if (typeof text !== 'string') return null;
  let msg: unknown;
  try {
    msg = JSON.parse(text);
  } catch {
    return null;
  }
  const m = obj(msg);
  const data = obj(m.data);
  switch (m.type) {
    case 'history_point': {
      const point: HistoryPoint = {
        up: num(data.up),
        down: num(data.down),
        ts: typeof data.ts === 'string' ? data.ts : new Date(now).toISOString(),
      };
      return { history: [...state.history, point].slice(-HISTORY_LIMIT) };
    }
    case 'NewConnection': {
      const flow: MapFlow = { ...data, _id: randomId(), _receivedAt: now };
      return { mapFlows: [flow, ...state.mapFlows].slice(0, MAP_FLOWS_LIMIT) };
    }
    case 'ThreatDetected': {
      const alert = { ...withUid(data), _receivedAt: now } as ThreatAlert;
      const proc = typeof data.process === 'string' && data.process !== '' ? data.process : 'unknown';
      return {
        threatAlerts: [alert, ...state.threatAlerts].slice(0, THREAT_ALERTS_LIMIT),
        unseenThreatCount: state.unseenThreatCount + 1,
        threatsByProcess: { ...state.threatsByProcess, [proc]: (state.threatsByProcess[proc] ?? 0) + 1 },
      };
    }
    default:
      return null;
  }
}

// The change a batch of messages makes, folded in order, or null when none changes anything.
export function applyLiveMessages(state: LiveSlice, texts: unknown[], now: number, randomId: () => string): Partial<LiveSlice> | null {
  let current: LiveSlice = state;
  let changed: Partial<LiveSlice> | null = null;
  for (const t of texts) {
    const c = applyLiveMessage(current, t, now, randomId);
    if (c) {
      current = { ...current, ...c };
      changed = { ...(changed ?? {}), ...c };
    }
  }
  return changed;
}

// Delays of the live feed's reconnection: 1 s after a close, doubling up to 15 s.
export function nextDelay(current: number): number {
  return Math.min(current * 2, 15000);
}
export const FIRST_DELAY = 1000;
