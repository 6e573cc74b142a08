import { api } from './api';
import { startCycle } from './cycle';
import { setState } from './store';

// Each result is stored as it arrives; a failure keeps the previous value.
function keep<T>(p: Promise<T>, put: (v: T) => void): Promise<void> {
  return p.then(put, () => undefined);
}

export function refreshAll(): Promise<unknown> {
  return Promise.all([
    keep(api.overview(), (overview) => setState({ overview })),
    keep(api.processes(), (processes) => setState({ processes })),
    keep(api.connections(false), (connections) => setState({ connections })),
    keep(api.signatures(), (signatures) => setState({ signatures })),
    keep(api.firewallAlerts(), (alerts) =>
      setState((s) => {
        // Answers given here are dropped once the agent's list no longer holds the alert.
        const answered: Record<string, string> = {};
        for (const a of alerts) if (a.id in s.answeredAlerts) answered[a.id] = s.answeredAlerts[a.id];
        return { alerts, answeredAlerts: answered };
      }),
    ),
    keep(api.communityAlerts(), (communityAlerts) => setState({ communityAlerts })),
    keep(api.policies(), (policies) => setState({ policies })),
    keep(api.config(), (config) => setState({ config })),
    keep(api.threatStats(), (threatStats) => setState({ threatStats })),
    keep(api.threatAlerts({ limit: 100 }), (r) => setState({ threatAlerts: r.alerts })),
    keep(api.baseline(), (baseline) => setState({ baseline })),
    keep(api.analysisLevel(), (analysisLevel) => setState({ analysisLevel })),
    keep(api.storage(), (storageConfig) => setState({ storageConfig })),
  ]);
}

export function startRefreshCycles(): () => void {
  let warned = false;
  const stopSlow = startCycle(refreshAll, 10_000);
  const stopFast = startCycle(
    () =>
      api.processes().then(
        (processes) => setState({ processes }),
        (e: unknown) => {
          if (!warned) {
            warned = true;
            console.warn('Process refresh failed', e);
          }
        },
      ),
    1_000,
  );
  return () => {
    stopSlow();
    stopFast();
  };
}
