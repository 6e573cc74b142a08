import { useEffect, useState } from 'react';
import { api, type FirewallAlert, type FirewallStatus, type OsRule, type RuleHistory, type SafeRange } from '../api';
import { Empty, Panel, Stat, Tabs, ViewHeader } from '../components/ui';
import { formatTime } from '../format';
import { addBlockedIps, setState, useStore } from '../store';

type Tab = 'alerts' | 'blocked' | 'status' | 'rules' | 'safe';

// Address blocks still in force, from the agent's rule history.
export function activeIpBlocks(history: RuleHistory[]) {
  return history
    .filter((h) => h.target_type === 'ip' && h.action === 'block' && h.removed_at === null)
    .map((h) => ({ ip: h.target_value, reason: h.reason, time: h.created_at }));
}

export function decisionText(d: string | null, local?: string): string {
  const v = d ?? local ?? '';
  if (v === 'Allow' || v === 'AlwaysAllow' || v === 'allow' || v === 'always_allow') return '✅ Autorisé';
  if (v === 'Block' || v === 'AlwaysBlock' || v === 'block' || v === 'always_block') return '🚫 Bloqué';
  return v;
}

function AlertRow({ a, onAnswer, answered }: { a: FirewallAlert; onAnswer?: (action: string) => void; answered?: string }) {
  return (
    <div className="fw-alert">
      <div>
        <strong>{a.process}</strong> → {a.dst_ip}:{a.dst_port}
        <div className="muted small">
          {a.message} · {formatTime(a.timestamp)}
        </div>
      </div>
      {onAnswer ? (
        <div className="row gap">
          <button className="btn small ok" onClick={() => onAnswer('allow')}>
            Autoriser
          </button>
          <button className="btn small danger" onClick={() => onAnswer('block')}>
            Bloquer
          </button>
        </div>
      ) : (
        <span>{decisionText(a.decision, answered)}</span>
      )}
    </div>
  );
}

export function Firewall() {
  const alerts = useStore((s) => s.alerts);
  const answered = useStore((s) => s.answeredAlerts);
  const policies = useStore((s) => s.policies);
  const blocked = useStore((s) => s.blockedIps);
  const [tab, setTab] = useState<Tab>('alerts');
  const [status, setStatus] = useState<FirewallStatus | null | undefined>(undefined);
  const [rules, setRules] = useState<{ os_rules: OsRule[]; history: RuleHistory[] }>({ os_rules: [], history: [] });
  const [safe, setSafe] = useState<{ total: number; byOwner: Record<string, SafeRange[]> } | null>(null);

  useEffect(() => {
    let live = true;
    void api.firewallStatus().then((s) => live && setStatus(s));
    void api.firewallRules().then((r) => {
      if (!live) return;
      setRules(r);
      addBlockedIps(activeIpBlocks(r.history));
    });
    return () => {
      live = false;
    };
  }, []);
  useEffect(() => {
    if (tab === 'safe' && safe === null) void api.safeRanges().then(setSafe);
  }, [tab, safe]);

  const pending = alerts.filter((a) => !a.resolved && !(a.id in answered));
  const done = alerts.filter((a) => a.resolved || a.id in answered);
  const answer = async (a: FirewallAlert, action: string) => {
    if (await api.resolveAlert(a.id, action)) setState((s) => ({ answeredAlerts: { ...s.answeredAlerts, [a.id]: action } }));
  };
  const unblock = async (ip: string) => {
    if (await api.unblockIp(ip)) setState((s) => ({ blockedIps: s.blockedIps.filter((b) => b.ip !== ip) }));
  };
  const policyEntries = Object.entries(policies);

  return (
    <div className="view" data-view="firewall">
      <ViewHeader title="Pare-feu" subtitle="Gestion des alertes réseau et des politiques" />
      <div className="stats-row">
        <Stat label="Alertes en attente" value={pending.length} color="#f97316" />
        <Stat label="Alertes résolues" value={done.length} color="#10b981" />
        <Stat label="Politiques actives" value={policyEntries.length} />
        <Stat label="Règles Corvantide" value={status?.corvantide_rules_count ?? 0} />
      </div>
      <div className="grid2">
        <Panel title={`En attente (${pending.length})`}>
          {pending.length === 0 ? <Empty>Aucune alerte en attente</Empty> : pending.map((a) => <AlertRow key={a.id} a={a} onAnswer={(x) => answer(a, x)} />)}
        </Panel>
        <Panel title={`Historique (${done.length})`}>
          {done.length === 0 ? <Empty>Aucune alerte résolue</Empty> : done.map((a) => <AlertRow key={a.id} a={a} answered={answered[a.id]} />)}
        </Panel>
      </div>
      <Tabs<Tab>
        value={tab}
        onChange={setTab}
        tabs={[
          ['alerts', 'Alertes'],
          ['blocked', `IPs bloquées (${blocked.length})`],
          ['status', 'État Pare-feu'],
          ['rules', `Règles Corvantide (${rules.os_rules.length})`],
          ['safe', `Plages sûres (${safe?.total ?? 0})`],
        ]}
      />
      <Panel>
        {tab === 'alerts' ? (
          policyEntries.length === 0 ? (
            <Empty>Aucune politique définie</Empty>
          ) : (
            policyEntries.map(([name, p]) => (
              <div key={name} className="row between">
                <span>{name}</span>
                <span>{p.allowed ? '✅ Autorisé' : '🚫 Bloqué'}</span>
              </div>
            ))
          )
        ) : null}
        {tab === 'blocked' ? (
          blocked.length === 0 ? (
            <Empty>Aucune IP bloquée manuellement</Empty>
          ) : (
            <table data-testid="blocked-ips">
              <tbody>
                {blocked.map((b) => (
                  <tr key={b.ip}>
                    <td>{b.ip}</td>
                    <td>{b.reason ?? ''}</td>
                    <td>{formatTime(b.time)}</td>
                    <td>
                      <button className="btn small" onClick={() => unblock(b.ip)}>
                        Débloquer
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )
        ) : null}
        {tab === 'status' ? (
          status === undefined ? (
            <p>Chargement...</p>
          ) : status === null ? (
            <Empty>Impossible de récupérer l'état du pare-feu</Empty>
          ) : (
            <div>
              <h3>État du Pare-feu Windows Defender</h3>
              <p>{status.enabled ? '✅ Pare-feu actif' : '⚠️ Pare-feu désactivé'}</p>
              <h3>Profils réseau</h3>
              {status.profiles.map((p) => (
                <div key={p.name} className="row gap">
                  <strong>{p.name}</strong>
                  <span>{p.enabled ? 'Actif' : 'Inactif'}</span>
                  <span>
                    Entrant: <span className={p.default_inbound === 'Block' ? 'danger' : ''}>{p.default_inbound}</span>
                  </span>
                  <span>
                    Sortant: <span className={p.default_outbound === 'Block' ? 'danger' : ''}>{p.default_outbound}</span>
                  </span>
                </div>
              ))}
              <p>Règles Corvantide actives: {status.corvantide_rules_count}</p>
            </div>
          )
        ) : null}
        {tab === 'rules' ? (
          <div>
            {rules.os_rules.length === 0 ? <Empty>Aucune règle</Empty> : null}
            {rules.os_rules.map((r) => (
              <div key={r.name} className="row gap">
                <strong>{r.name}</strong>
                <span>{r.target_type === 'ip' ? 'IP: ' : r.target_type === 'program' ? 'Programme: ' : 'Type: '}{r.target_value}</span>
                <span>{r.direction}</span>
                <span>{r.enabled ? 'Activée' : 'Désactivée'}</span>
                <span>{r.action === 'block' ? 'Bloquer' : 'Autoriser'}</span>
              </div>
            ))}
            <h3>Historique des actions</h3>
            {rules.history.map((h, i) => (
              <div key={i} className="small">
                {h.action} {h.target_type} {h.target_value} {h.reason ? `(${h.reason})` : ''} — {formatTime(h.created_at)}
                {h.removed_at ? ` → retiré ${formatTime(h.removed_at)}` : ''}
              </div>
            ))}
          </div>
        ) : null}
        {tab === 'safe' ? (
          <div>
            <p className="muted">
              Ces plages CIDR appartiennent à des fournisseurs cloud/CDN majeurs (Google, Microsoft, Apple, Cloudflare, AWS, etc.). Les alertes de
              type scan/port probe vers ces IP sont automatiquement supprimées pour réduire les faux positifs. Les alertes critiques (C2,
              exfiltration, shell inversé) ne sont jamais supprimées, même vers ces plages.
            </p>
            {Object.entries(safe?.byOwner ?? {}).map(([owner, ranges]) => (
              <div key={owner}>
                <h3>{owner}</h3>
                <div className="chips">
                  {ranges.map((r) => (
                    <span key={r.cidr} className="chip" title={`${r.category_label} — ${r.owner}`}>
                      {r.cidr}
                    </span>
                  ))}
                </div>
              </div>
            ))}
            <p>Total: {safe?.total ?? 0} plages CIDR</p>
          </div>
        ) : null}
      </Panel>
    </div>
  );
}
