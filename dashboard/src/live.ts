import { FIRST_DELAY, applyLiveMessages, nextDelay } from './events';
import { getState, setState } from './store';

interface SocketLike {
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  close(): void;
}

export interface LiveDeps {
  open: (url: string) => SocketLike;
  setTimer: (f: () => void, ms: number) => unknown;
  clearTimer: (t: unknown) => void;
  now: () => number;
  onMessage: (data: unknown) => void;
  onState: (connected: boolean) => void;
}

export function feedUrl(loc: { protocol: string; host: string }): string {
  return `${loc.protocol === 'https:' ? 'wss:' : 'ws:'}//${loc.host}/ws`;
}

// The live feed: reconnects forever, 1 s after a close and then doubling up to 15 s; stop() ends it.
export function startLiveFeed(url: string, deps: LiveDeps): { stop: () => void } {
  let delay = FIRST_DELAY;
  let stopped = false;
  let socket: SocketLike | null = null;
  let timer: unknown = null;

  const connect = () => {
    timer = null;
    if (stopped) return;
    try {
      socket = deps.open(url);
    } catch {
      socket = null;
      schedule();
      return;
    }
    const s = socket;
    s.onopen = () => {
      delay = FIRST_DELAY;
      deps.onState(true);
    };
    s.onmessage = (ev) => deps.onMessage(ev.data);
    s.onerror = () => {
      try {
        s.close();
      } catch {
        /* already closing */
      }
    };
    s.onclose = () => {
      if (socket !== s) return;
      socket = null;
      deps.onState(false);
      schedule();
    };
  };
  const schedule = () => {
    if (stopped || timer !== null) return;
    const wait = delay;
    delay = nextDelay(delay);
    timer = deps.setTimer(connect, wait);
  };

  connect();
  return {
    stop: () => {
      stopped = true;
      if (timer !== null) deps.clearTimer(timer);
      const s = socket;
      socket = null;
      if (s) {
        s.onclose = null;
        try {
          s.close();
        } catch {
          /* ignore */
        }
      }
    },
  };
}

// Messages are applied in batches, one store update per 100 ms at most: a burst of events (one per
// packet at times) then costs one render instead of one each.
export function batcher(apply: (batch: unknown[]) => void, setTimer: (f: () => void, ms: number) => unknown, ms = 100) {
  let queue: unknown[] = [];
  let pending = false;
  return (data: unknown) => {
    queue.push(data);
    if (pending) return;
    pending = true;
    setTimer(() => {
      const batch = queue;
      queue = [];
      pending = false;
      apply(batch);
    }, ms);
  };
}

export function startBrowserLiveFeed() {
  const onMessage = batcher((batch) => {
    const change = applyLiveMessages(getState(), batch, Date.now(), () => Math.random().toString(36).slice(2));
    if (change) setState(change);
  }, (f, ms) => window.setTimeout(f, ms));
  return startLiveFeed(feedUrl(window.location), {
    open: (u) => new WebSocket(u) as unknown as SocketLike,
    setTimer: (f, ms) => window.setTimeout(f, ms),
    clearTimer: (t) => window.clearTimeout(t as number),
    now: () => Date.now(),
    onMessage,
    onState: (connected) => setState({ wsConnected: connected }),
  });
}
