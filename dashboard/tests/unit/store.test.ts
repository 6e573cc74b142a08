import { beforeEach, describe, expect, it } from 'vitest';
import { addBlockedIps, getState, initialState, pendingFirewallAlerts, setState } from '../../src/store';
import { norm } from '../../src/api';
import { badgeText } from '../../src/App';

describe('store', () => {
  beforeEach(() => setState(initialState(), true));

  it('starts with the empty values', () => {
    const s = getState();
    expect(s.analysisLevel).toBe('medium');
    expect([s.wsConnected, s.overview, s.storageConfig, s.unseenThreatCount]).toEqual([false, null, null, 0]);
  });

  it('adds each blocked address once, ignoring empty ones', () => {
    addBlockedIps([{ ip: '198.18.0.1', reason: 'a', time: 't' }, { ip: '', reason: null, time: 't' }]);
    addBlockedIps([{ ip: '198.18.0.1', reason: 'b', time: 't2' }, { ip: '198.18.0.2', reason: null, time: 't' }, { ip: '198.18.0.2', reason: null, time: 't' }]);
    expect(getState().blockedIps.map((b) => [b.ip, b.reason])).toEqual([
      ['198.18.0.1', 'a'],
      ['198.18.0.2', null],
    ]);
  });

  it('shows the unanswered firewall alerts only', () => {
    const alerts = ['a', 'b', 'c'].map((id, i) => norm.firewallAlert({ id, resolved: i === 2 }));
    expect(pendingFirewallAlerts({ alerts, answeredAlerts: { a: 'allow' } }).map((a) => a.id)).toEqual(['b']);
  });

  it('caps the journal badge at 99+', () => {
    expect([1, 99, 100, 5000].map(badgeText)).toEqual(['1', '99', '99+', '99+']);
  });
});
