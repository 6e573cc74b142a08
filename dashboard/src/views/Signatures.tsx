import { useState } from 'react';
import type { Signature } from '../api';
import { Empty, Panel, ViewHeader } from '../components/ui';
import { useStore } from '../store';

export type ClassFilter = 'all' | 'trusted' | 'suspicious' | 'malware' | 'unknown';

export function classMatches(sig: Signature, f: ClassFilter): boolean {
  const c = sig.classification.toLowerCase();
  switch (f) {
    case 'trusted':
      return ['safe', 'browser', 'mediaplayer', 'emailclient', 'systemservice'].includes(c);
    case 'suspicious':
      return c === 'suspicious';
    case 'malware':
      return c === 'malware';
    case 'unknown':
      return c === 'unknown' || c === '';
    default:
      return true;
  }
}

export const confidenceColor = (c: number) => (c > 0.9 ? '#10b981' : c > 0.7 ? '#3b82f6' : c > 0.5 ? '#eab308' : '#6b7280');
export const riskColor = (r: number) => (r > 0.8 ? '#dc2626' : r > 0.5 ? '#f97316' : r > 0.2 ? '#eab308' : '#10b981');
export const patternIcon = (p: string) => (p.toLowerCase().includes('burst') ? '📊' : p.toLowerCase().includes('steady') ? '➡️' : '🔄');

const FILTERS: [ClassFilter, string][] = [
  ['all', '📊 Tous'],
  ['trusted', '✅ De confiance'],
  ['suspicious', '⚠️ Suspects'],
  ['malware', '🔴 Malware'],
  ['unknown', '❓ Inconnus'],
];

export function Signatures() {
  const signatures = useStore((s) => s.signatures);
  const [filter, setFilter] = useState<ClassFilter>('all');
  const [sort, setSort] = useState<'confidence' | 'samples' | 'risk'>('confidence');
  const key = (s: Signature) => (sort === 'samples' ? s.sample_count : sort === 'risk' ? s.risk_score : s.confidence);
  const shown = signatures.filter((s) => classMatches(s, filter)).sort((a, b) => key(b) - key(a));
  const top = shown.slice(0, 15);
  return (
    <div className="view" data-view="signatures">
      <ViewHeader title="Signatures d'applications" subtitle={`Base de signatures communautaires — ${signatures.length} apps connues`} />
      <div className="toolbar">
        {FILTERS.map(([f, label]) => (
          <button key={f} className={`btn small ${filter === f ? 'primary' : ''}`} onClick={() => setFilter(f)}>
            {label}
          </button>
        ))}
        <label>
          Trier par:{' '}
          <select value={sort} onChange={(e) => setSort(e.target.value as typeof sort)}>
            <option value="confidence">Confiance</option>
            <option value="samples">Nombre de samples</option>
            <option value="risk">Score de risque</option>
          </select>
        </label>
      </div>
      {top.length > 0 ? (
        <Panel title="Top 15 signatures">
          <div className="sig-bars">
            {top.map((s) => (
              <div key={s.app_name} className="sig-bar" title={s.app_name}>
                <div className="sig-bar-pair">
                  <span style={{ height: `${s.confidence * 100}%`, background: '#06b6d4' }} />
                  <span style={{ height: `${s.risk_score * 100}%`, background: '#f97316' }} />
                </div>
                <div className="small">{s.app_name.slice(0, 10)}</div>
              </div>
            ))}
          </div>
        </Panel>
      ) : null}
      <Panel>
        {shown.length === 0 ? (
          <Empty>Aucune signature</Empty>
        ) : (
          <table>
            <thead>
              <tr>
                <th>Application</th>
                <th>Confiance</th>
                <th>Samples</th>
                <th>Risque</th>
                <th>Type de données</th>
                <th>Pattern</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((s, i) => (
                <tr key={`${s.app_name}-${i}`}>
                  <td>
                    {s.app_name}
                    <div className="muted small">{s.app_hash.slice(0, 16)}...</div>
                  </td>
                  <td>
                    <span className="badge" style={{ color: confidenceColor(s.confidence), borderColor: confidenceColor(s.confidence) }}>
                      {Math.round(s.confidence * 100)}%
                    </span>
                  </td>
                  <td>{s.sample_count}</td>
                  <td>
                    <span className="badge" style={{ color: riskColor(s.risk_score), borderColor: riskColor(s.risk_score) }}>
                      {Math.round(s.risk_score * 100)}%
                    </span>
                  </td>
                  <td>{s.dominant_data_type}</td>
                  <td>
                    {patternIcon(s.burst_pattern)} {s.burst_pattern.slice(0, 12)}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Panel>
    </div>
  );
}
