import { afterEach, describe, expect, it, vi } from 'vitest';
import { api, getJson } from '../../src/api';

function answer(status: number, body: string, statusText = '') {
  return vi.fn(async () => new Response(status === 204 ? null : body, { status, statusText }));
}

describe('REST calls', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('fail with "HTTP <status> <text>" outside 200-299 and read non-JSON as nothing', async () => {
    vi.stubGlobal('fetch', answer(501, 'Not implemented yet: GET /api/health (health)', 'Not Implemented'));
    await expect(getJson('/health')).rejects.toThrow('HTTP 501 Not Implemented');
    vi.stubGlobal('fetch', answer(200, 'not json'));
    await expect(getJson('/health')).resolves.toBeNull();
  });

  it('give each call its empty value when the agent cannot answer', async () => {
    vi.stubGlobal('fetch', answer(500, 'boom'));
    expect(await api.setupStatus()).toEqual({ configured: false });
    expect(await api.ports()).toEqual([]);
    expect(await api.commands({})).toEqual([]);
    expect(await api.firewallRules()).toEqual({ os_rules: [], history: [] });
    expect(await api.firewallStatus()).toBeNull();
    expect(await api.pcapDump('x')).toEqual({ ok: false, filename: '' });
    expect(await api.worldAttacks()).toEqual([]);
    expect(await api.rdns('1.2.3.4')).toBeNull();
    expect(await api.traceroute('1.2.3.4')).toEqual([]);
    expect(await api.abuseCheck('1.2.3.4')).toEqual({});
    expect(await api.blockIp('1.2.3.4', null)).toBe(false);
    // Calls that views reload on a cycle fail instead, so that the view keeps what it shows.
    await expect(api.processes()).rejects.toThrow();
    await expect(api.metrics()).rejects.toThrow();
    await expect(api.loadCommands({})).rejects.toThrow();
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('network'))));
    expect(await api.abuseCheck('1.2.3.4')).toBeNull();
    expect(await api.setPolicy('p', true)).toBe(false);
  });

  it('send the bodies and queries the agent reads', async () => {
    const f = answer(200, '{"items":[]}');
    vi.stubGlobal('fetch', f);
    await api.whitelist('domain');
    await api.setPolicy('sshd', false);
    await api.threatAlerts({ limit: 50, offset: 0, severity: '', since: undefined });
    await api.abuseReport('198.18.0.1');
    const calls = f.mock.calls as unknown as [string, RequestInit | undefined][];
    expect(calls.map((c) => c[0])).toEqual(['/api/whitelist?ty=domain', '/api/firewall/policies', '/api/threats/alerts?limit=50&offset=0', '/api/abuseipdb/report']);
    expect(calls[1][1]).toMatchObject({ method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: '{"process":"sshd","allowed":false,"allowed_ports":[]}' });
    expect(calls[3][1]?.body).toBe('{"ip":"198.18.0.1","categories":[14],"comment":""}');
  });

  it('read the firewall alerts as a list or inside an object', async () => {
    vi.stubGlobal('fetch', answer(200, '[{"id":"a","resolved":false,"decision":null}]'));
    expect((await api.firewallAlerts()).map((a) => a.id)).toEqual(['a']);
    vi.stubGlobal('fetch', answer(200, '{"alerts":[{"id":"b"}]}'));
    expect((await api.firewallAlerts()).map((a) => a.id)).toEqual(['b']);
    vi.stubGlobal('fetch', answer(200, '"nonsense"'));
    expect(await api.firewallAlerts()).toEqual([]);
  });
});
