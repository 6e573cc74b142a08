import { describe, expect, it } from 'vitest';
import { applyLiveMessage, HISTORY_LIMIT, MAP_FLOWS_LIMIT, THREAT_ALERTS_LIMIT, type LiveSlice } from '../../src/events';
import { alertUid } from '../../src/api';

const empty = (): LiveSlice => ({ history: [], mapFlows: [], threatAlerts: [], threatsByProcess: {}, unseenThreatCount: 0 });
const apply = (s: LiveSlice, msg: unknown, now = 1000) => {
  const change = applyLiveMessage(s, typeof msg === 'string' ? msg : JSON.stringify(msg), now, () => 'id');
  return change ? { ...s, ...change } : s;
};

describe('live messages', () => {
  it('ignores what is not a known event', () => {
    const s = empty();
    for (const text of ['', 'not json', '{', '42', 'null', '[]', '{"type":"AppStatsUpdate","data":{"process":"summary"}}', '{"type":"Heartbeat"}', '{"data":{}}']) {
      expect(applyLiveMessage(s, text, 0, () => 'x')).toBeNull();
    }
    expect(applyLiveMessage(s, 42, 0, () => 'x')).toBeNull();
  });

  it('keeps the last 60 throughput points, with the receive time when ts is missing', () => {
    let s = empty();
    for (let i = 0; i < HISTORY_LIMIT + 5; i += 1) s = apply(s, { type: 'history_point', data: { up: i, down: 2 * i, ts: `t${i}` } });
    expect(s.history).toHaveLength(HISTORY_LIMIT);
    expect(s.history[0].up).toBe(5);
    expect(s.history.at(-1)).toEqual({ up: 64, down: 128, ts: 't64' });
    s = apply(s, { type: 'history_point', data: { up: 'x' } }, Date.UTC(2026, 0, 1));
    expect(s.history.at(-1)).toEqual({ up: 0, down: 0, ts: '2026-01-01T00:00:00.000Z' });
  });

  it('prepends connections and keeps the newest 300', () => {
    let s = empty();
    for (let i = 0; i < MAP_FLOWS_LIMIT + 3; i += 1) s = apply(s, { type: 'NewConnection', data: { dst_ip: `1.1.1.${i}` } }, i);
    expect(s.mapFlows).toHaveLength(MAP_FLOWS_LIMIT);
    expect(s.mapFlows[0]).toMatchObject({ dst_ip: '1.1.1.302', _id: 'id', _receivedAt: 302 });
  });

  it('counts threat alerts per process and keeps the newest 500', () => {
    let s = empty();
    const alert = { timestamp: 'T', src_ip: '1.2.3.4', dst_ip: '5.6.7.8', dst_port: 22, process: 'sshd', category: 'port_scan' };
    for (let i = 0; i < THREAT_ALERTS_LIMIT + 1; i += 1) s = apply(s, { type: 'ThreatDetected', data: alert });
    s = apply(s, { type: 'ThreatDetected', data: { ...alert, process: '' } });
    s = apply(s, { type: 'ThreatDetected', data: 'not an object' });
    expect(s.threatAlerts).toHaveLength(THREAT_ALERTS_LIMIT);
    expect(s.threatAlerts[1]._uid).toBe('T-1.2.3.4-5.6.7.8-22');
    expect(s.unseenThreatCount).toBe(THREAT_ALERTS_LIMIT + 3);
    expect(s.threatsByProcess).toEqual({ sshd: THREAT_ALERTS_LIMIT + 1, unknown: 2 });
  });

  it('makes the alert key from time, source, destination and port', () => {
    expect(alertUid({ timestamp: 'a', src_ip: null, dst_ip: 'b', dst_port: 0 })).toBe('a--b-0');
    expect(alertUid({})).toBe('---');
  });
});
