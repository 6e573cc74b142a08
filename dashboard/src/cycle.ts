import { useEffect, useRef } from 'react';

export interface CycleDeps {
  setInterval: (f: () => void, ms: number) => unknown;
  clearInterval: (t: unknown) => void;
  visible: () => boolean;
}

const browserDeps: CycleDeps = {
  setInterval: (f, ms) => window.setInterval(f, ms),
  clearInterval: (t) => window.clearInterval(t as number),
  visible: () => document.visibilityState !== 'hidden',
};

// Runs `task` now and every `ms`, only while the page is visible, skipping a turn while the
// previous one still runs. A failing task never stops the cycle.
export function startCycle(task: () => Promise<unknown>, ms: number, deps: CycleDeps = browserDeps): () => void {
  let running = false;
  let stopped = false;
  const tick = () => {
    if (stopped || running || !deps.visible()) return;
    running = true;
    Promise.resolve()
      .then(task)
      .catch(() => undefined)
      .finally(() => {
        running = false;
      });
  };
  tick();
  const t = deps.setInterval(tick, ms);
  return () => {
    stopped = true;
    deps.clearInterval(t);
  };
}

export function useCycle(task: () => Promise<unknown>, ms: number, deps: unknown[] = []) {
  const ref = useRef(task);
  ref.current = task;
  useEffect(() => startCycle(() => ref.current(), ms), [ms, ...deps]); // eslint-disable-line react-hooks/exhaustive-deps
}
