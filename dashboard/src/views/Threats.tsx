import { useEffect, useState } from 'react';
import { api, type Indicator } from '../api';
import { CategoryBadge, Empty, Panel, SeverityBadge, ViewHeader } from '../components/ui';
import { flag } from '../format';
import { setState, useStore } from '../store';
import { CATEGORIES, SEVERITIES, SEVERITY_ORDER, categoryInfo } from '../vocab';

export function ringSegments(byCategory: Record<string, number>): { key: string; color: string; from: number; to: number }[] {
  const entries = Object.entries(byCategory).filter(([, n]) => n > 0);
  const total = entries.reduce((s, [, n]) => s + n, 0);
  let at = 0;
  return entries.map(([key, n]) => {
    const from = at;
    at += n / total;
    return { key, color: categoryInfo(key).color, from, to: at };
  });
}

function Ring({ byCategory }: { byCategory: Record<string, number> }) {
  const segs = ringSegments(byCategory);
  if (segs.length === 0) return <Empty>Pas de données</Empty>;
  const arc = (a: number, b: number) => {
    const p = (t: number, r: number) => [60 + r * Math.sin(t * 2 * Math.PI), 60 - r * Math.cos(t * 2 * Math.PI)];
    if (b - a >= 0.9999) b = a + 0.9999;
    const large = b - a > 0.5 ? 1 : 0;
    const [x1, y1] = p(a, 50);
    const [x2, y2] = p(b, 50);
    const [x3, y3] = p(b, 32);
    const [x4, y4] = p(a, 32);
    return `M${x1},${y1}A50,50 0 ${large} 1 ${x2},${y2}L${x3},${y3}A32,32 0 ${large} 0 ${x4},${y4}Z`;
  };
  return (
    <div className="row gap">
      <svg viewBox="0 0 120 120" width={120} height={120}>
        {segs.map((s) => (
          <path key={s.key} d={arc(s.from, s.to)} fill={s.color}>
            <title>{`${categoryInfo(s.key).short}: ${byCategory[s.key]}`}</title>
          </path>
        ))}
      </svg>
      <div className="legend">
        {segs.map((s) => (
          <div key={s.key}>
            <span className="swatch" style={{ background: s.color }} /> {categoryInfo(s.key).short} ({byCategory[s.key]})
          </div>
        ))}
      </div>
    </div>
  );
}

export function Threats() {
  const stats = useStore((s) => s.threatStats);
  const [search, setSearch] = useState('');
  const [applied, setApplied] = useState('');
  const [category, setCategory] = useState('');
  const [severity, setSeverity] = useState('');
  const [page, setPage] = useState(0);
  const [rows, setRows] = useState<Indicator[] | null>(null);
  const [answerTotal, setAnswerTotal] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);

  const load = () =>
    api.indicators({ limit: 25, offset: page * 25, category: category || undefined, severity: severity || undefined, search: applied || undefined }).then((r) => {
      setRows(r.threats);
      setAnswerTotal(r.total);
    });
  useEffect(() => {
    void load().catch(() => undefined);
  }, [page, category, severity, applied]); // eslint-disable-line react-hooks/exhaustive-deps

  // The agent's list answer carries no total; the indicator statistics give it for the usual filters.
  const total =
    answerTotal ??
    (applied ? null : category && !severity ? stats?.by_category[category] ?? 0 : severity && !category ? stats?.by_severity[severity] ?? 0 : !category && !severity ? stats?.total ?? 0 : null);
  const pages = total !== null ? Math.max(1, Math.ceil(total / 25)) : null;
  const refresh = async () => {
    setBusy(true);
    await api.refreshFeeds();
    await new Promise((r) => setTimeout(r, 1200));
    await Promise.all([api.threatStats().then((threatStats) => setState({ threatStats }), () => undefined), load().catch(() => undefined)]);
    setBusy(false);
  };
  const maxSev = Math.max(1, ...SEVERITY_ORDER.map((s) => stats?.by_severity[s] ?? 0));

  return (
    <div className="view" data-view="threats">
      <ViewHeader title="Threat Intelligence" subtitle="Base d'indicateurs de compromission (IOCs) issue des feeds publics">
        <button className="btn" disabled={busy} onClick={refresh}>
          {busy ? 'Refresh en cours...' : 'Refresh feeds'}
        </button>
      </ViewHeader>
      <div className="grid3">
        <Panel title="Total IOCs">
          <div className="card-value">{stats?.total ?? 0}</div>
        </Panel>
        <Panel title="Par sévérité">
          {SEVERITY_ORDER.map((s) => (
            <div key={s} className="bar-row">
              <span className="bar-label">{s}</span>
              <span className="bar-track">
                <span className="bar-fill" style={{ width: `${((stats?.by_severity[s] ?? 0) / maxSev) * 100}%`, background: SEVERITIES[s].color }} />
              </span>
              <span>{stats?.by_severity[s] ?? 0}</span>
            </div>
          ))}
        </Panel>
        <Panel title="Par catégorie">
          <Ring byCategory={stats?.by_category ?? {}} />
        </Panel>
      </div>
      <div className="toolbar">
        <input
          placeholder="Rechercher IP, threat name, acteur..."
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              setApplied(search);
              setPage(0);
            }
          }}
        />
        <select value={category} onChange={(e) => (setCategory(e.target.value), setPage(0))} data-testid="ioc-category">
          <option value="">Toutes catégories</option>
          {Object.entries(CATEGORIES).map(([k, c]) => (
            <option key={k} value={k}>
              {c.short}
            </option>
          ))}
        </select>
        <select value={severity} onChange={(e) => (setSeverity(e.target.value), setPage(0))}>
          <option value="">Toutes sévérités</option>
          {SEVERITY_ORDER.map((s) => (
            <option key={s} value={s}>
              {s}
            </option>
          ))}
        </select>
        <button className="btn" onClick={() => (setSearch(''), setApplied(''), setCategory(''), setSeverity(''), setPage(0))}>
          Réinitialiser
        </button>
      </div>
      <Panel>
        {rows === null ? (
          <p>Chargement...</p>
        ) : rows.length === 0 ? (
          <Empty>Aucun IOC ne correspond aux filtres</Empty>
        ) : (
          <table>
            <thead>
              <tr>
                <th>IP / CIDR</th>
                <th>Catégorie</th>
                <th>Sévérité</th>
                <th>Threat Name</th>
                <th>Source</th>
                <th>Conf.</th>
                <th>Acteur</th>
                <th>Pays</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {rows.map((r, i) => (
                <tr key={`${r.ip_or_cidr}-${i}`}>
                  <td>{r.ip_or_cidr}</td>
                  <td>
                    <CategoryBadge category={r.category} />
                  </td>
                  <td>
                    <SeverityBadge severity={r.severity} />
                  </td>
                  <td>{r.threat_name ?? ''}</td>
                  <td>{r.source}</td>
                  <td>{r.confidence}%</td>
                  <td>{r.actor ?? ''}</td>
                  <td>{flag(r.country_code)}</td>
                  <td>
                    {r.report_url && /^https?:\/\//.test(r.report_url) ? (
                      <a href={r.report_url} target="_blank" rel="noreferrer noopener">
                        ↗
                      </a>
                    ) : null}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        <div className="pager">
          <button className="btn small" disabled={page === 0} onClick={() => setPage(page - 1)}>
            ← Précédent
          </button>
          <span>
            {total ?? '?'} IOCs — page {page + 1} / {pages ?? '?'}
          </span>
          <button className="btn small" disabled={pages !== null ? page + 1 >= pages : (rows?.length ?? 0) < 25} onClick={() => setPage(page + 1)}>
            Suivant →
          </button>
        </div>
      </Panel>
    </div>
  );
}
