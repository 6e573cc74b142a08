import { describe, expect, it } from 'vitest';
import { feedUrl, startLiveFeed } from '../../src/live';
import { startCycle } from '../../src/cycle';

class FakeSocket {
  onopen: ((e: unknown) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  closed = false;
  close() {
    if (this.closed) return;
    this.closed = true;
    this.onclose?.({});
  }
}

function harness() {
  const sockets: FakeSocket[] = [];
  const timers: { f: () => void; ms: number; cleared: boolean }[] = [];
  const states: boolean[] = [];
  const messages: unknown[] = [];
  const feed = startLiveFeed('ws://h/ws', {
    open: () => {
      const s = new FakeSocket();
      sockets.push(s);
      return s;
    },
    setTimer: (f, ms) => {
      const t = { f, ms, cleared: false };
      timers.push(t);
      return t;
    },
    clearTimer: (t) => {
      (t as { cleared: boolean }).cleared = true;
    },
    now: () => 0,
    onMessage: (d) => messages.push(d),
    onState: (c) => states.push(c),
  });
  const fire = () => timers.at(-1)!.f();
  return { sockets, timers, states, messages, feed, fire };
}

describe('live feed', () => {
  it('retries after 1, 2, 4, 8 and then every 15 s, and starts over after an open', () => {
    const h = harness();
    const delays: number[] = [];
    for (let i = 0; i < 7; i += 1) {
      h.sockets.at(-1)!.close();
      delays.push(h.timers.at(-1)!.ms);
      h.fire();
    }
    expect(delays).toEqual([1000, 2000, 4000, 8000, 15000, 15000, 15000]);
    h.sockets.at(-1)!.onopen!({});
    h.sockets.at(-1)!.close();
    expect(h.timers.at(-1)!.ms).toBe(1000);
    expect(h.states).toEqual([false, false, false, false, false, false, false, true, false]);
  });

  it('closes on an error, which leads to one retry', () => {
    const h = harness();
    h.sockets[0].onerror!({});
    expect(h.sockets[0].closed).toBe(true);
    expect(h.timers).toHaveLength(1);
  });

  it('hands every message on and stops for good', () => {
    const h = harness();
    h.sockets[0].onmessage!({ data: 'x' });
    expect(h.messages).toEqual(['x']);
    h.sockets[0].close();
    h.feed.stop();
    expect(h.timers[0].cleared).toBe(true);
    h.fire();
    expect(h.sockets).toHaveLength(1);
  });

  it('uses wss for pages loaded over https', () => {
    expect(feedUrl({ protocol: 'https:', host: 'a:1' })).toBe('wss://a:1/ws');
    expect(feedUrl({ protocol: 'http:', host: '127.0.0.1:7878' })).toBe('ws://127.0.0.1:7878/ws');
  });
});

describe('refresh cycle', () => {
  it('runs at once, skips while hidden or still running, and survives failures', async () => {
    let visible = true;
    let tick: () => void = () => undefined;
    let calls = 0;
    let release: () => void = () => undefined;
    const stop = startCycle(
      () => {
        calls += 1;
        if (calls === 1) return new Promise<void>((r) => (release = r));
        return Promise.reject(new Error('down'));
      },
      1000,
      { setInterval: (f) => ((tick = f), 1), clearInterval: () => undefined, visible: () => visible },
    );
    await Promise.resolve();
    expect(calls).toBe(1);
    tick();
    await Promise.resolve();
    expect(calls).toBe(1);
    release();
    await new Promise((r) => setTimeout(r, 0));
    visible = false;
    tick();
    await Promise.resolve();
    expect(calls).toBe(1);
    visible = true;
    tick();
    await new Promise((r) => setTimeout(r, 0));
    tick();
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toBe(3);
    stop();
    tick();
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toBe(3);
  });
});

describe('live batches', () => {
  it('apply a burst in one update, in order', async () => {
    const { batcher } = await import('../../src/live');
    const { applyLiveMessages } = await import('../../src/events');
    const batches: unknown[][] = [];
    let fire: () => void = () => undefined;
    let timers = 0;
    const push = batcher((b) => batches.push(b), (f) => ((fire = f), (timers += 1)));
    for (let i = 0; i < 5; i += 1) push(i);
    expect(timers).toBe(1);
    fire();
    push(9);
    fire();
    expect(batches).toEqual([[0, 1, 2, 3, 4], [9]]);
    const empty = { history: [], mapFlows: [], threatAlerts: [], threatsByProcess: {}, unseenThreatCount: 0 };
    const hp = (up: number) => JSON.stringify({ type: 'history_point', data: { up, down: 0, ts: 't' } });
    const change = applyLiveMessages(empty, [hp(1), 'junk', hp(2), JSON.stringify({ type: 'ThreatDetected', data: { process: 'x' } })], 0, () => 'i');
    expect(change?.history?.map((p) => p.up)).toEqual([1, 2]);
    expect(change?.unseenThreatCount).toBe(1);
    expect(applyLiveMessages(empty, ['junk', '{}'], 0, () => 'i')).toBeNull();
  });
});
