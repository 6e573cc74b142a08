import { useEffect, useState } from 'react';
import { api, type Command, type Lookup, type Process } from '../api';
import { Empty, Modal, Panel, ScoreBar, ViewHeader } from '../components/ui';
import { flag, formatBytes } from '../format';
import { num, str } from '../json';
import { setState, useStore } from '../store';
import { CommandList } from './Commands';

function LookupWindow({ ip, onClose }: { ip: string; onClose: () => void }) {
  const [state, setLookup] = useState<{ done: boolean; value: Lookup | null }>({ done: false, value: null });
  useEffect(() => {
    let live = true;
    void api.lookup(ip).then((value) => live && setLookup({ done: true, value }));
    return () => {
      live = false;
    };
  }, [ip]);
  const th = state.value?.threat;
  const geo = state.value?.geo;
  return (
    <Modal title={`Lookup IP ${ip}`} onClose={onClose}>
      {!state.done ? (
        <p>Lookup en cours…</p>
      ) : !state.value ? (
        <p>Aucune donnée renvoyée par l'agent.</p>
      ) : (
        <>
          <h3>Threat Intelligence</h3>
          {th ? (
            <dl className="kv">
              <dt>Catégorie</dt>
              <dd>{str(th.category)}</dd>
              <dt>Sévérité</dt>
              <dd>{str(th.severity)}</dd>
              <dt>Threat Name</dt>
              <dd>{str(th.threat_name) || '—'}</dd>
              <dt>Source</dt>
              <dd>{str(th.source)}</dd>
              <dt>Acteur</dt>
              <dd>{str(th.actor) || '—'}</dd>
              <dt>Confiance</dt>
              <dd>{num(th.confidence)}%</dd>
              <dt>CIDR matché</dt>
              <dd>{str(th.matched_entry) || '—'}</dd>
            </dl>
          ) : (
            <p>✅ IP non listée dans la base de menaces.</p>
          )}
          <h3>GeoIP / ASN</h3>
          {geo && (geo.country_code || geo.asn || geo.city) ? (
            <dl className="kv">
              <dt>Pays</dt>
              <dd>
                {flag(geo.country_code)} {str(geo.country_name, str(geo.country_code))}
              </dd>
              <dt>ASN</dt>
              <dd>{geo.asn !== null && geo.asn !== undefined ? `AS${num(geo.asn)}${str(geo.asn_org) ? ` — ${str(geo.asn_org)}` : ''}` : '—'}</dd>
              <dt>Ville</dt>
              <dd>{str(geo.city) || '—'}</dd>
            </dl>
          ) : (
            <p>Pas de données GeoIP (base MaxMind non installée ?).</p>
          )}
        </>
      )}
      <button className="btn" onClick={onClose}>
        Fermer
      </button>
    </Modal>
  );
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, Number.isFinite(v) ? v : 0));

// The agent stores entropy as a fraction of 8 bits per byte (0 to 1), so the bar shows it as it is.
export function entropyOpacity(entropy: number): number {
  return clamp01(entropy);
}

export function riskColor(risk: number): string {
  if (risk < 0.3) return '#10b981';
  if (risk < 0.6) return '#eab308';
  if (risk < 0.8) return '#f97316';
  return '#dc2626';
}

function ProcessDetails({ p, onClose }: { p: Process; onClose: () => void }) {
  const [commands, setCommands] = useState<Command[] | null>(null);
  useEffect(() => {
    let live = true;
    void api.commands({ process: p.process, hours: 24, limit: 10 }).then((c) => live && setCommands(c));
    return () => {
      live = false;
    };
  }, [p.process]);
  return (
    <Modal title={p.process} onClose={onClose} wide>
      <dl className="kv">
        <dt>Bytes envoyés</dt>
        <dd>{formatBytes(p.bytes_sent)}</dd>
        <dt>Bytes reçus</dt>
        <dd>{formatBytes(p.bytes_recv)}</dd>
        <dt>Destinations uniques</dt>
        <dd>{p.unique_dests}</dd>
        <dt>Entropie moyenne</dt>
        <dd>{p.entropy_avg.toFixed(2)}</dd>
        <dt>Classification</dt>
        <dd>{p.classification || 'unknown'}</dd>
        <dt>Score de risque</dt>
        <dd>{p.risk_score.toFixed(3)}</dd>
        <dt>Chemin</dt>
        <dd>{p.exe_path || 'Chemin inconnu'}</dd>
      </dl>
      <h3>Lignes de commande récentes (24h)</h3>
      {commands === null ? (
        <p>Chargement...</p>
      ) : commands.length === 0 ? (
        <Empty>Aucune commande capturée récemment</Empty>
      ) : (
        <CommandList commands={commands} />
      )}
    </Modal>
  );
}

export function Processes() {
  const processes = useStore((s) => s.processes);
  const policies = useStore((s) => s.policies);
  const threats = useStore((s) => s.threatsByProcess);
  const [search, setSearch] = useState('');
  const [lookupIp, setLookupIp] = useState('');
  const [lookup, setLookup] = useState<string | null>(null);
  const [selected, setSelected] = useState<Process | null>(null);
  const shown = processes.filter((p) => p.process.toLowerCase().includes(search.toLowerCase()));

  const setPolicy = async (process: string, allowed: boolean) => {
    if (await api.setPolicy(process, allowed)) {
      api.policies().then((policies) => setState({ policies }), () => undefined);
    }
  };

  return (
    <div className="view" data-view="processes">
      <ViewHeader title="Processus" subtitle="Applications actives sur le réseau" />
      <div className="toolbar">
        <form
          onSubmit={(e) => {
            e.preventDefault();
            if (lookupIp.trim()) setLookup(lookupIp.trim());
          }}
        >
          <input placeholder="Lookup IP (ex: 1.2.3.4)" value={lookupIp} onChange={(e) => setLookupIp(e.target.value)} />
          <button className="btn" type="submit">
            Lookup
          </button>
        </form>
        <input placeholder="Rechercher..." value={search} onChange={(e) => setSearch(e.target.value)} />
      </div>
      <Panel>
        {shown.length === 0 ? (
          <Empty>Aucun processus</Empty>
        ) : (
          <table>
            <thead>
              <tr>
                <th>Application</th>
                <th>Upload</th>
                <th>Download</th>
                <th>Dests</th>
                <th>Entropie</th>
                <th>Type</th>
                <th>Risque</th>
                <th className="action-cell">Politique</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((p, i) => {
                const n = threats[p.process] ?? 0;
                return (
                  <tr key={`${p.process}-${i}`} onClick={() => setSelected(p)} className="clickable">
                    <td>
                      <span className="initial">{(p.process[0] ?? '?').toUpperCase()}</span> {p.process}
                      {n > 0 ? (
                        <span className="nav-badge" title={`${n} menace(s) détectée(s) pour ce process`} data-testid="process-threats">
                          {n}
                        </span>
                      ) : null}
                      <div className="muted small">{p.exe_path || '—'}</div>
                    </td>
                    <td>{formatBytes(p.bytes_sent)}</td>
                    <td>{formatBytes(p.bytes_recv)}</td>
                    <td>{p.unique_dests}</td>
                    <td>
                      <span className="entropy" style={{ opacity: entropyOpacity(p.entropy_avg) }} />
                      {p.entropy_avg.toFixed(1)}
                    </td>
                    <td>{p.classification || 'unknown'}</td>
                    <td>
                      <ScoreBar score={clamp01(p.risk_score) * 100} color={(pct) => riskColor(pct / 100)} text={`${Math.round(clamp01(p.risk_score) * 100)}%`} title={p.risk_score.toFixed(3)} />
                    </td>
                    <td className="action-cell" onClick={(e) => e.stopPropagation()}>
                      <select value={policies[p.process]?.allowed ? 'allow' : 'block'} onChange={(e) => setPolicy(p.process, e.target.value === 'allow')}>
                        <option value="allow">Autoriser</option>
                        <option value="block">Bloquer</option>
                      </select>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </Panel>
      {lookup ? <LookupWindow ip={lookup} onClose={() => setLookup(null)} /> : null}
      {selected ? <ProcessDetails p={selected} onClose={() => setSelected(null)} /> : null}
    </div>
  );
}

