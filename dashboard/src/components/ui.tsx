import type { ReactNode } from 'react';
import { X } from 'lucide-react';
import { badgeColors, categoryInfo, scoreColor, severityInfo } from '../vocab';

export function ViewHeader({ title, subtitle, children }: { title: string; subtitle: ReactNode; children?: ReactNode }) {
  return (
    <div className="view-header">
      <div>
        <h1>{title}</h1>
        <p className="subtitle">{subtitle}</p>
      </div>
      {children ? <div className="view-actions">{children}</div> : null}
    </div>
  );
}

export function Panel({ title, children, className }: { title?: ReactNode; children: ReactNode; className?: string }) {
  return (
    <section className={`panel ${className ?? ''}`}>
      {title ? <h2>{title}</h2> : null}
      {children}
    </section>
  );
}

export function Empty({ children }: { children: ReactNode }) {
  return <div className="empty">{children}</div>;
}

export function CategoryBadge({ category, long }: { category: unknown; long?: boolean }) {
  const c = categoryInfo(category);
  return (
    <span className="badge" style={badgeColors(c.color)}>
      {c.icon} {long ? c.long : c.short}
    </span>
  );
}

export function SeverityBadge({ severity }: { severity: unknown }) {
  const s = severityInfo(severity);
  const text = typeof severity === 'string' && severity !== '' ? severity : '—';
  return (
    <span className="badge" style={badgeColors(s.color)}>
      {s.known ? `${s.icon} ` : ''}
      {text}
    </span>
  );
}

// A gauge of 0 to 100; the anomaly-score bands colour it unless the caller has bands of its own.
export function ScoreBar({ score, color = scoreColor, text, title }: { score: number; color?: (s: number) => string; text?: string; title?: string }) {
  const s = Math.max(0, Math.min(100, score));
  return (
    <span className="scorebar" title={title ?? String(score)}>
      <span className="scorebar-track">
        <span className="scorebar-fill" style={{ width: `${s}%`, background: color(s) }} />
      </span>
      <span className="scorebar-value" style={{ color: color(s) }}>
        {text ?? Math.round(score)}
      </span>
    </span>
  );
}

export function Modal({ title, onClose, children, wide }: { title: ReactNode; onClose: () => void; children: ReactNode; wide?: boolean }) {
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className={`modal ${wide ? 'modal-wide' : ''}`} role="dialog" onClick={(e) => e.stopPropagation()}>
        <div className="modal-head">
          <h2>{title}</h2>
          <button className="icon-btn" onClick={onClose} aria-label="Fermer">
            <X size={16} />
          </button>
        </div>
        <div className="modal-body">{children}</div>
      </div>
    </div>
  );
}

export function Sparkline({ values, color, height = 28 }: { values: number[]; color: string; height?: number }) {
  if (values.length < 2) return <svg className="sparkline" height={height} />;
  const max = Math.max(...values, 1);
  const w = 120;
  const pts = values.map((v, i) => `${((i / (values.length - 1)) * w).toFixed(1)},${(height - (v / max) * (height - 2) - 1).toFixed(1)}`);
  return (
    <svg className="sparkline" viewBox={`0 0 ${w} ${height}`} height={height} preserveAspectRatio="none">
      <polyline points={pts.join(' ')} fill="none" stroke={color} strokeWidth={1.5} />
    </svg>
  );
}

export function Tabs<T extends string>({ tabs, value, onChange }: { tabs: [T, ReactNode][]; value: T; onChange: (t: T) => void }) {
  return (
    <div className="tabs">
      {tabs.map(([k, label]) => (
        <button key={k} className={`tab ${k === value ? 'active' : ''}`} onClick={() => onChange(k)}>
          {label}
        </button>
      ))}
    </div>
  );
}

export function Stat({ label, value, color }: { label: ReactNode; value: ReactNode; color?: string }) {
  return (
    <div className="stat">
      <div className="stat-value" style={color ? { color } : undefined}>
        {value}
      </div>
      <div className="stat-label">{label}</div>
    </div>
  );
}
