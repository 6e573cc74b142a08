import { FIRST_DELAY, applyLiveMessage, nextDelay } from './events';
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

export function startBrowserLiveFeed() {
  return startLiveFeed(feedUrl(window.location), {
    open: (u) => new WebSocket(u) as unknown as SocketLike,
    setTimer: (f, ms) => window.setTimeout(f, ms),
    clearTimer: (t) => window.clearTimeout(t as number),
    now: () => Date.now(),
    onMessage: (data) => {
      const change = applyLiveMessage(getState(), data, Date.now(), () => Math.random().toString(36).slice(2));
      if (change) setState(change);
    },
    onState: (connected) => setState({ wsConnected: connected }),
  });
}
