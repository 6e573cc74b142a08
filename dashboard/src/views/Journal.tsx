import { useEffect, useMemo, useState } from 'react';
import { useSearchParams } from 'react-router-dom';
import { api, type Command, type ThreatAlert } from '../api';
import { CategoryBadge, Empty, Modal, Panel, ScoreBar, SeverityBadge, ViewHeader } from '../components/ui';
import { useCycle } from '../cycle';
import { flag, formatTime, relativeTime } from '../format';
import {
  DEFAULT_RECOMMENDATIONS,
  RECOMMENDATIONS,
  blacklisted,
  domainOf,
  filterLocally,
  journalQuery,
  pcapContext,
  processIcon,
  sortAlerts,
  type JournalFilters,
  type Period,
  type SortKey,
} from '../journal';
import { num, optNum, str } from '../json';
import { setState, useStore } from '../store';
import { CATEGORIES, SEVERITIES, SEVERITY_ORDER, categoryInfo } from '../vocab';
import { CommandList } from './Commands';

const PERIODS: [Period, string][] = [
  ['live', 'Live'],
  ['1h', '1 heure'],
  ['24h', '24 heures'],
  ['7d', '7 jours'],
  ['30d', '30 jours'],
];
const SEV_LABELS: Record<string, string> = { critical: 'Critical', high: 'High', medium: 'Medium', low: 'Low', info: 'Info' };

function BaselineMark({ a }: { a: ThreatAlert }) {
  if (a.baseline_known !== true) return <span title="Nouveau endpoint jamais vu">🆕</span>;
  const age = optNum(a.baseline_age_days);
  const fresh = optNum(a.baseline_freshness);
  const title = `Connu depuis ${age !== null ? `${age} jours` : 'un certain temps'}${fresh !== null ? ` (fraîcheur: ${Math.round(fresh * 100)}%)` : ''}`;
  return <span title={title}>♻️</span>;
}

function AlertDetails({ alert, onClose }: { alert: ThreatAlert; onClose: () => void }) {
  const [commands, setCommands] = useState<Command[]>([]);
  const [note, setNote] = useState('');
  const [abuse, setAbuse] = useState<'idle' | 'busy' | 'suspicious' | 'clean' | 'unconfigured' | 'error'>('idle');
  const [report, setReport] = useState<'idle' | 'busy' | 'done'>('idle');
  const [block, setBlock] = useState<'idle' | 'busy' | 'done'>('idle');
  const [pcap, setPcap] = useState<string | null>(null);
  const [pcapBusy, setPcapBusy] = useState(false);
  const category = str(alert.category);
  const dst = str(alert.dst_ip);
  const pid = optNum(alert.pid) ?? optNum(alert.process_pid);
  const info = categoryInfo(category);
  const abuseScore = optNum(alert.abuseipdb_score);
  const known = alert.baseline_known === true;

  useEffect(() => {
    let live = true;
    if (pid !== null) void api.commands({ pid, hours: 24, limit: 5 }).then((c) => live && setCommands(c));
    return () => {
      live = false;
    };
  }, [pid]);

  const whitelistIp = async () => {
    try {
      const id = await api.addWhitelist(dst, 'ip', `Ajouté depuis alerte ${category}`);
      setNote(id !== null ? `IP ${dst} ajoutée à la whitelist` : 'Erreur lors de l\'ajout');
    } catch (e) {
      setNote(e instanceof TypeError ? 'Erreur réseau' : "Erreur lors de l'ajout");
    }
  };
  const whitelistDomain = async () => {
    const domain = domainOf(alert);
    if (!domain) return setNote('Aucun domaine détectable dans cette alerte');
    try {
      const id = await api.addWhitelist(domain, 'domain', `Ajouté depuis alerte ${category}`);
      setNote(id !== null ? `${domain} ajouté à la whitelist` : "Erreur lors de l'ajout");
    } catch (e) {
      setNote(e instanceof TypeError ? 'Erreur réseau' : "Erreur lors de l'ajout");
    }
  };
  const check = async () => {
    setAbuse('busy');
    const r = await api.abuseCheck(dst);
    if (r === null) setAbuse('error');
    else if (!('is_suspicious' in r)) setAbuse('unconfigured');
    else setAbuse(r.is_suspicious === true ? 'suspicious' : 'clean');
  };
  const doReport = async () => {
    setReport('busy');
    setReport((await api.abuseReport(dst)) ? 'done' : 'idle');
  };
  const doBlock = async () => {
    setBlock('busy');
    const reason = `Alerte ${category}: ${str(alert.threat_name) || 'menace détectée'}`;
    const ok = await api.blockIp(dst, reason);
    setBlock(ok ? 'done' : 'idle');
    if (ok) setState((s) => ({ blockedIps: [...s.blockedIps, { ip: dst, reason, time: new Date().toISOString() }] }));
  };
  const dump = async () => {
    setPcapBusy(true);
    const r = await api.pcapDump(pcapContext(alert));
    setPcapBusy(false);
    if (r.ok) setPcap(r.filename);
  };

  return (
    <Modal
      wide
      onClose={onClose}
      title={
        <>
          <SeverityBadge severity={str(alert.severity).toUpperCase()} /> #{alert._uid.slice(0, 8)} — {info.long}
        </>
      }
    >
      <div className="details" data-testid="alert-details">
        <p className="lead">{str(alert.threat_name)}</p>
        <div className="grid2">
          <div>
            <div className="muted">Score d'anomalie</div>
            <ScoreBar score={num(alert.anomaly_score)} />
          </div>
          <div>
            <div className="muted">Détecté</div>
            <div>{formatTime(alert.timestamp)}</div>
          </div>
        </div>
        <h3>Détails techniques</h3>
        <dl className="kv">
          <dt>Processus</dt>
          <dd>{str(alert.process) || 'unknown'}</dd>
          <dt>PID</dt>
          <dd>{pid ?? '—'}</dd>
          {typeof alert.command_line === 'string' && alert.command_line ? (
            <>
              <dt>Ligne de commande</dt>
              <dd>
                <code>{alert.command_line}</code>
              </dd>
            </>
          ) : null}
          <dt>Protocole</dt>
          <dd>{str(alert.protocol)}</dd>
          <dt>Source</dt>
          <dd>{str(alert.src_ip) || '—'}</dd>
          <dt>Destination</dt>
          <dd>
            {dst}:{num(alert.dst_port)}
          </dd>
          <dt>CIDR correspondant:</dt>
          <dd>{str(alert.matched_cidr) || '—'}</dd>
          <dt>Pays</dt>
          <dd>
            {flag(alert.country_code)} {str(alert.country_code) || '—'}
          </dd>
          <dt>ASN</dt>
          <dd>
            {optNum(alert.asn) !== null ? `AS${num(alert.asn)}` : '—'} {str(alert.asn_org)}
          </dd>
        </dl>
        {alert.is_vpn === true ? (
          <div className="box warn">
            <strong>VPN Détecté</strong>
            <div>Provider: {str(alert.vpn_provider) || 'Inconnu'}</div>
            <div>Source liste: {str(alert.vpn_source) || 'DB interne'}</div>
            <p>
              L'attaquant masque son origine réelle via un VPN commercial. Attribution impossible sans logs du provider ou coopération
              judiciaire.
            </p>
          </div>
        ) : null}
        {abuseScore !== null ? (
          <div className="box">
            <strong>AbuseIPDB — Réputation IP</strong>
            <div>
              {abuseScore}% suspicieux
            </div>
            {abuseScore >= 75 ? <div>⚠️ IP déjà connue sur Internet (Blacklistée)</div> : abuseScore >= 25 ? <div>ℹ️ IP signalée comme suspicieuse</div> : null}
          </div>
        ) : null}
        <div>
          Liste noire publique: <strong>{blacklisted(alert.source) ? 'Blacklistée' : 'Safe'}</strong>
        </div>
        {commands.length > 0 ? <CommandList commands={commands} /> : null}
        <h3>Faux positif — Whitelist</h3>
        <div className="row gap">
          <button className="btn small" onClick={whitelistIp}>
            + Whitelist IP
          </button>
          <button className="btn small" onClick={whitelistDomain}>
            + Whitelist Domaine
          </button>
          {note ? <span className="note">{note}</span> : null}
        </div>
        <h3>Actions automatiques de l'agent</h3>
        <ul>
          {category === 'dns_tunneling' ? (
            <>
              <li>Alerte créée avec sévérité HIGH</li>
              <li>Domaine marqué comme suspect</li>
              <li>Notification temps réel envoyée</li>
            </>
          ) : null}
          {category === 'malware_c2' ? (
            <>
              <li>IP destination enregistrée dans les IOCs</li>
              <li>Alerte temps réel notifiée</li>
            </>
          ) : null}
          <li>{known ? 'Endpoint connu - alerte enrichie avec historique' : 'Nouvel endpoint - anomalie signalée'}</li>
        </ul>
        <h3>Recommandations</h3>
        <ul>
          {(RECOMMENDATIONS[category] ?? DEFAULT_RECOMMENDATIONS).map((r) => (
            <li key={r}>{r}</li>
          ))}
        </ul>
        <div className="muted">
          {known ? `✓ Endpoint connu depuis ${num(alert.baseline_age_days)} jours` : '🆕 Nouvel endpoint jamais vu'} · Données échangées:{' '}
          {(num(alert.bytes) / 1024).toFixed(1)} KB
        </div>
        {abuse === 'busy' ? <p>Vérification...</p> : null}
        {abuse === 'unconfigured' ? <p>AbuseIPDB non configuré (clé API manquante)</p> : null}
        {abuse === 'error' ? <p>Erreur réseau — agent backend indisponible</p> : null}
        <div className="row gap actions">
          <button className="btn" onClick={onClose}>
            Fermer
          </button>
          <button className="btn" disabled={abuse === 'busy'} onClick={check}>
            AbuseIPDB
          </button>
          {abuse === 'suspicious' ? (
            <button className="btn warn" disabled={report !== 'idle'} onClick={doReport}>
              🚩 {report === 'busy' ? 'Signalement...' : 'Signaler'}
            </button>
          ) : null}
          <button className="btn danger" disabled={block !== 'idle' || dst === ''} onClick={doBlock} data-testid="block-ip">
            {block === 'busy' ? 'Blocage...' : block === 'done' ? 'IP Bloquée ✓' : 'Bloquer cette IP'}
          </button>
          {pcap !== null ? (
            <a className="btn" href={`/api/pcap/download/${encodeURIComponent(pcap)}`}>
              Télécharger PCAP
            </a>
          ) : (
            <button className="btn" disabled={pcapBusy} onClick={dump}>
              Capturer PCAP
            </button>
          )}
        </div>
      </div>
    </Modal>
  );
}

export function Journal() {
  const [params] = useSearchParams();
  const preset = params.get('category');
  const connected = useStore((s) => s.wsConnected);
  const liveAlerts = useStore((s) => s.threatAlerts);
  const [filters, setFilters] = useState<JournalFilters>({
    severities: [],
    categories: preset ? [preset] : [],
    minScore: 0,
    period: 'live',
    process: '',
    page: 0,
  });
  const [showFilters, setShowFilters] = useState(preset !== null);
  const [answer, setAnswer] = useState<{ alerts: ThreatAlert[]; total: number } | null>(null);
  const [sort, setSort] = useState<{ key: SortKey; desc: boolean }>({ key: 'time', desc: true });
  const [open, setOpen] = useState<ThreatAlert | null>(null);

  const set = (f: Partial<JournalFilters>) => setFilters((old) => ({ ...old, page: 0, ...f }));
  const toggle = (list: string[], v: string) => (list.includes(v) ? list.filter((x) => x !== v) : [...list, v]);
  const load = () => api.threatAlerts(journalQuery(filters, Date.now())).then(setAnswer, () => setAnswer((a) => a ?? { alerts: [], total: 0 }));
  useCycle(load, 10_000, [filters]);

  // Live alerts newer than the answer show at once on the first page of the live period.
  const merged = useMemo(() => {
    const base = answer?.alerts ?? [];
    if (filters.period !== 'live' || filters.page !== 0) return base;
    const seen = new Set(base.map((a) => a._uid));
    const newest = base[0] ? str(base[0].timestamp) : '';
    const fresh = liveAlerts.filter((a) => !seen.has(a._uid) && str(a.timestamp) > newest);
    return [...fresh, ...base];
  }, [answer, liveAlerts, filters.period, filters.page]);
  const shown = sortAlerts(filterLocally(merged, filters), sort.key, sort.desc);
  // Live alerts not yet in the agent's answer count towards the total shown.
  const total = Math.max(answer?.total ?? 0, merged.length);
  const counts: Record<string, number> = {};
  for (const a of merged) counts[str(a.severity)] = (counts[str(a.severity)] ?? 0) + 1;
  const sortBy = (key: SortKey) => setSort((s) => (s.key === key ? { key, desc: !s.desc } : { key, desc: true }));
  const activeFilters = filters.severities.length + filters.categories.length;

  return (
    <div className="view" data-view="journal">
      <ViewHeader title="Journal des alertes" subtitle="Historique des détections et menaces observées">
        {connected ? <span className="live-mark">● Live</span> : null}
        <button className="btn" onClick={() => void load()}>
          Rafraîchir
        </button>
      </ViewHeader>
      <div className="stats-row">
        {SEVERITY_ORDER.map((s) => (
          <button
            key={s}
            className={`stat sev-toggle ${filters.severities.includes(s) ? 'active' : ''}`}
            style={{ borderColor: SEVERITIES[s].color }}
            onClick={() => set({ severities: toggle(filters.severities, s) })}
          >
            <div className="stat-value" style={{ color: SEVERITIES[s].color }}>
              {counts[s] ?? 0}
            </div>
            <div className="stat-label">
              {SEV_LABELS[s]} {SEVERITIES[s].icon}
            </div>
          </button>
        ))}
      </div>
      <div className="toolbar">
        <input placeholder="Filtrer par processus..." value={filters.process} onChange={(e) => set({ process: e.target.value })} />
        <label>
          Score:{' '}
          <select value={filters.minScore} onChange={(e) => set({ minScore: Number(e.target.value) })}>
            <option value={85}>Critique (≥85)</option>
            <option value={60}>Suspect (≥60)</option>
            <option value={0}>Tout</option>
          </select>
        </label>
        <select value={filters.period} onChange={(e) => set({ period: e.target.value as Period })} data-testid="period">
          {PERIODS.map(([p, label]) => (
            <option key={p} value={p}>
              {label}
            </option>
          ))}
        </select>
        <button className="btn" onClick={() => setShowFilters((s) => !s)}>
          Filtres{activeFilters > 0 ? ` (${activeFilters})` : ''}
        </button>
        <button className="btn" onClick={() => set({ severities: [], categories: [], minScore: 0, period: 'live', process: '' })}>
          Réinitialiser
        </button>
      </div>
      {showFilters ? (
        <Panel className="filters">
          <div className="chips">
            {Object.entries(CATEGORIES).map(([k, c]) => (
              <button key={k} className={`chip ${filters.categories.includes(k) ? 'active' : ''}`} onClick={() => set({ categories: toggle(filters.categories, k) })}>
                {c.icon} {c.long}
              </button>
            ))}
          </div>
          <div className="chips">
            {SEVERITY_ORDER.map((s) => (
              <button key={s} className={`chip ${filters.severities.includes(s) ? 'active' : ''}`} onClick={() => set({ severities: toggle(filters.severities, s) })}>
                {SEVERITIES[s].icon} {s}
              </button>
            ))}
          </div>
        </Panel>
      ) : null}
      <Panel>
        {answer === null && merged.length === 0 ? (
          <p>Chargement...</p>
        ) : shown.length === 0 ? (
          <Empty>Aucune alerte</Empty>
        ) : (
          <table data-testid="journal-table">
            <thead>
              <tr>
                <th className="clickable" onClick={() => sortBy('time')}>Temps</th>
                <th className="clickable" onClick={() => sortBy('severity')}>Sévérité</th>
                <th className="clickable" onClick={() => sortBy('score')}>Score</th>
                <th className="clickable" onClick={() => sortBy('process')}>Processus</th>
                <th>Destination</th>
                <th>Catégorie</th>
                <th>Baseline</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((a, i) => (
                <tr key={`${a._uid}-${i}`} className="clickable" onClick={() => setOpen(a)} data-category={str(a.category)}>
                  <td title={formatTime(a.timestamp)}>{relativeTime(a.timestamp)}</td>
                  <td>
                    <SeverityBadge severity={a.severity} />
                  </td>
                  <td>
                    <ScoreBar score={num(a.anomaly_score)} />
                  </td>
                  <td>
                    {processIcon(str(a.process))} {str(a.process) || 'unknown'}{' '}
                    <span className="muted small">{optNum(a.pid) ?? optNum(a.process_pid) ?? ''}</span>
                  </td>
                  <td>
                    {flag(a.country_code)} {str(a.dst_ip)}
                    {a.dst_port !== undefined ? `:${num(a.dst_port)}` : ''} <span className="muted small">{str(a.asn_org)}</span>
                    {a.trusted_vendor === true ? <span className="badge ok small">Vendeur de confiance</span> : null}
                    {a.is_vpn === true ? <span className="badge warn small">🔒 VPN</span> : null}
                  </td>
                  <td>
                    <CategoryBadge category={a.category} />
                  </td>
                  <td>
                    <BaselineMark a={a} />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        <div className="pager">
          <button className="btn small" disabled={filters.page === 0} onClick={() => setFilters((f) => ({ ...f, page: f.page - 1 }))}>
            ←
          </button>
          <span>
            Page {filters.page + 1} — {shown.length} alertes sur {total} au total
          </span>
          <button className="btn small" disabled={(filters.page + 1) * 50 >= total} onClick={() => setFilters((f) => ({ ...f, page: f.page + 1 }))}>
            →
          </button>
        </div>
      </Panel>
      {open ? <AlertDetails alert={open} onClose={() => setOpen(null)} /> : null}
    </div>
  );
}
