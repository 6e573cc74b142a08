import type { ThreatAlert } from './api';
import { parseTime } from './format';
import { str } from './json';

// A stored row is written a moment after its live event, with a time of its own and an id the live
// event does not carry. A row this close after a live alert of the same endpoints and category is
// taken as that alert: detectors raise the same alert again only after two minutes.
const STORED_AFTER_LIVE_MS = 60_000;
const STORED_BEFORE_LIVE_MS = 1_000;
const LIVE_MEMORY = 500;

interface LiveSeen {
  key: string;
  time: number;
}

export interface PopupMemory {
  started: boolean;
  newest: number; // newest alert time already seen, in ms; -Infinity before any
  ids: Set<number>;
  uids: Set<string>;
  live: LiveSeen[];
}

export const newPopupMemory = (): PopupMemory => ({ started: false, newest: -Infinity, ids: new Set(), uids: new Set(), live: [] });

const rowId = (a: ThreatAlert): number | null => (typeof a.id === 'number' && Number.isFinite(a.id) ? a.id : null);
const sameAlertKey = (a: ThreatAlert) => [a.src_ip, a.dst_ip, a.dst_port, a.category].map((v) => str(v)).join('|');
const timeOf = (a: ThreatAlert) => parseTime(a.timestamp)?.getTime() ?? null;

function storedCopyOfLive(mem: PopupMemory, a: ThreatAlert, t: number | null): boolean {
  if (t === null) return false;
  const key = sameAlertKey(a);
  return mem.live.some((l) => l.key === key && t >= l.time - STORED_BEFORE_LIVE_MS && t <= l.time + STORED_AFTER_LIVE_MS);
}

function remember(mem: PopupMemory, a: ThreatAlert, t: number | null) {
  const id = rowId(a);
  if (id !== null) mem.ids.add(id);
  else {
    mem.uids.add(a._uid);
    if (t !== null) mem.live.push({ key: sameAlertKey(a), time: t });
  }
  if (t !== null && t > mem.newest) mem.newest = t;
}

function trim(mem: PopupMemory) {
  if (mem.live.length > LIVE_MEMORY) mem.live.splice(0, mem.live.length - LIVE_MEMORY);
  if (mem.uids.size > 4 * LIVE_MEMORY) mem.uids = new Set([...mem.uids].slice(-2 * LIVE_MEMORY));
  if (mem.ids.size > 4 * LIVE_MEMORY) mem.ids = new Set([...mem.ids].slice(-2 * LIVE_MEMORY));
}

// The alerts of `alerts` (newest first) to pop up as cards: those newer than every alert seen before,
// known by their id when the row has one, or by their key when it is a live event or its stored copy.
// The first list seen pops up only its newest alert. `mem` is updated.
export function freshAlerts(mem: PopupMemory, alerts: ThreatAlert[]): ThreatAlert[] {
  if (alerts.length === 0) return [];
  if (!mem.started) {
    mem.started = true;
    for (const a of alerts) remember(mem, a, timeOf(a));
    trim(mem);
    return [alerts[0]];
  }
  const newestBefore = mem.newest;
  const fresh: ThreatAlert[] = [];
  for (const a of alerts) {
    const t = timeOf(a);
    const id = rowId(a);
    const known = id !== null ? mem.ids.has(id) || storedCopyOfLive(mem, a, t) : mem.uids.has(a._uid);
    const older = t !== null ? t <= newestBefore : false;
    if (!known && !older) fresh.push(a);
    remember(mem, a, t);
  }
  trim(mem);
  return fresh;
}
