import { describe, expect, it } from 'vitest';
import { withUid, type ThreatAlert } from '../../src/api';
import { freshAlerts, newPopupMemory } from '../../src/popups';

const T0 = Date.UTC(2026, 11, 16, 19, 37, 5);
const at = (ms: number) => new Date(T0 + ms).toISOString();
// A live event: the event's own time, no id.
const live = (ms: number, dst = '198.18.77.2', category = 'port_scan') =>
  withUid({ timestamp: at(ms).replace('Z', '123456Z'), src_ip: '198.18.77.1', dst_ip: dst, dst_port: 22, category });
// A stored row: the time it was written (in the database's "+00:00" form) and its id.
const row = (id: number, ms: number, dst = '198.18.77.2', category = 'port_scan') =>
  withUid({ id, timestamp: at(ms).replace('Z', '+00:00'), src_ip: '198.18.77.1', dst_ip: dst, dst_port: 22, category });

// Feeds the store's successive lists (newest first) and returns what popped up for each, by destination.
function run(lists: ThreatAlert[][]): string[][] {
  const mem = newPopupMemory();
  return lists.map((l) => freshAlerts(mem, l).map((a) => `${a.id ?? 'live'}:${a.dst_ip}`));
}

describe('threat cards', () => {
  const old = [row(1, -3600_000, '203.0.113.7'), row(2, -7200_000, '192.0.2.66')];

  it.each<[string, ThreatAlert[][], string[][]]>([
    ['the first list pops up its newest alert only', [old], [['1:203.0.113.7']]],
    ['an unchanged refresh pops up nothing', [old, [...old], [...old]], [['1:203.0.113.7'], [], []]],
    [
      'a live alert pops up once; its stored copy, written later with an id, does not pop up again',
      [old, [live(0), ...old], [row(3, 40, '198.18.77.2'), ...old], [row(3, 40, '198.18.77.2'), ...old]],
      [['1:203.0.113.7'], ['live:198.18.77.2'], [], []],
    ],
    [
      'a row that only the refresh brings, newer than everything shown, pops up',
      [old, [live(0), ...old], [row(4, 5000, '198.51.100.9'), row(3, 40), ...old]],
      [['1:203.0.113.7'], ['live:198.18.77.2'], ['4:198.51.100.9']],
    ],
    [
      'two live alerts in one batch both pop up, newest first; their copies do not',
      [old, [live(20, '198.18.77.9', 'closed_port_probe'), live(0), ...old], [row(6, 60, '198.18.77.9', 'closed_port_probe'), row(5, 30), ...old]],
      [['1:203.0.113.7'], ['live:198.18.77.9', 'live:198.18.77.2'], []],
    ],
    [
      'a live alert after a refresh that already held its predecessor’s copy pops up',
      [old, [live(0), ...old], [row(3, 40), ...old], [live(12_000, '198.18.77.5'), row(3, 40), ...old]],
      [['1:203.0.113.7'], ['live:198.18.77.2'], [], ['live:198.18.77.5']],
    ],
    [
      'a row older than what was shown, seen for the first time, does not pop up',
      [old, [live(0), ...old], [row(3, 40), row(9, -60_000, '198.51.100.20'), ...old]],
      [['1:203.0.113.7'], ['live:198.18.77.2'], []],
    ],
    [
      'the same endpoints alerting again minutes later pop up again',
      [old, [live(0), ...old], [row(3, 40), ...old], [row(7, 180_000), row(3, 40), ...old]],
      [['1:203.0.113.7'], ['live:198.18.77.2'], [], ['7:198.18.77.2']],
    ],
  ])('%s', (_, lists, expected) => expect(run(lists)).toEqual(expected));

  it('pops up nothing for an empty list and starts with the first list that has alerts', () => {
    expect(run([[], [], old])).toEqual([[], [], ['1:203.0.113.7']]);
  });
});
