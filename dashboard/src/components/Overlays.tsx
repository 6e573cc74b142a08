import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { api, type ThreatAlert } from '../api';
import { flag } from '../format';
import { pendingFirewallAlerts, setState, useStore } from '../store';
import { CategoryBadge, SeverityBadge } from './ui';
import { str } from '../json';
import { freshAlerts, newPopupMemory } from '../popups';

export function FirewallRequest() {
  const alerts = useStore((s) => s.alerts);
  const answeredAlerts = useStore((s) => s.answeredAlerts);
  const pending = pendingFirewallAlerts({ alerts, answeredAlerts });
  const [busy, setBusy] = useState(false);
  const alert = pending[0];
  if (!alert) return null;
  const answer = async (action: string) => {
    setBusy(true);
    const ok = await api.resolveAlert(alert.id, action);
    setBusy(false);
    if (ok) setState((s) => ({ answeredAlerts: { ...s.answeredAlerts, [alert.id]: action } }));
  };
  return (
    <div className="modal-backdrop">
      <div className="modal firewall-request" role="dialog">
        <div className="modal-head">
          <h2>Demande de connexion</h2>
          <span className="muted">Expire dans {alert.timeout_secs}s</span>
        </div>
        <div className="modal-body">
          {pending.length > 1 ? <div className="muted">+{pending.length - 1} autre(s)</div> : null}
          <dl className="kv">
            <dt>Application</dt>
            <dd>{alert.process}</dd>
            <dt>Destination</dt>
            <dd>
              {alert.dst_ip}:{alert.dst_port}
            </dd>
          </dl>
          <p>{alert.message}</p>
          <div className="button-grid">
            <button disabled={busy} className="btn ok" onClick={() => answer('allow')}>✅ Autoriser (une fois)</button>
            <button disabled={busy} className="btn danger" onClick={() => answer('block')}>🚫 Bloquer (une fois)</button>
            <button disabled={busy} className="btn ok" onClick={() => answer('always_allow')}>✅ Toujours autoriser</button>
            <button disabled={busy} className="btn danger" onClick={() => answer('always_block')}>🚫 Toujours bloquer</button>
          </div>
        </div>
      </div>
    </div>
  );
}

export function ThreatBand() {
  const n = useStore((s) => s.unseenThreatCount);
  const navigate = useNavigate();
  if (n <= 0) return null;
  const s = n > 1 ? 's' : '';
  return (
    <button
      className="threat-band"
      onClick={() => {
        setState({ unseenThreatCount: 0 });
        navigate('/journal');
      }}
    >
      {n} menace{s} détectée{s} — cliquer pour voir le détail
    </button>
  );
}

interface Card {
  key: string;
  alert: ThreatAlert;
}

export function ThreatPopups() {
  const alerts = useStore((s) => s.threatAlerts);
  const [cards, setCards] = useState<Card[]>([]);
  const memory = useRef(newPopupMemory());
  const timers = useRef(new Map<string, number>());
  const navigate = useNavigate();

  const remove = (key: string) => {
    setCards((c) => c.filter((x) => x.key !== key));
    const t = timers.current.get(key);
    if (t !== undefined) window.clearTimeout(t);
    timers.current.delete(key);
  };

  useEffect(() => {
    const fresh = freshAlerts(memory.current, alerts);
    if (fresh.length === 0) return;
    const stamp = Date.now();
    const add = fresh.slice(0, 3).reverse().map((alert, i) => ({ key: `${stamp}-${i}-${alert._uid}`, alert }));
    for (const c of add) timers.current.set(c.key, window.setTimeout(() => remove(c.key), 6000));
    setCards((old) => {
      const next = [...old, ...add];
      for (const dropped of next.slice(0, Math.max(0, next.length - 3))) {
        const t = timers.current.get(dropped.key);
        if (t !== undefined) window.clearTimeout(t);
        timers.current.delete(dropped.key);
      }
      return next.slice(-3);
    });
  }, [alerts]);

  useEffect(() => () => timers.current.forEach((t) => window.clearTimeout(t)), []);

  if (cards.length === 0) return null;
  return (
    <div className="popups">
      {cards.map(({ key, alert }) => (
        <div key={key} className="popup-card">
          <button className="icon-btn close" onClick={() => remove(key)} aria-label="Fermer">
            ×
          </button>
          <div className="row gap">
            <SeverityBadge severity={alert.severity} />
            <CategoryBadge category={alert.category} />
          </div>
          <div className="popup-title">{str(alert.threat_name) || 'Trafic vers IP listée'}</div>
          <div className="muted">
            {str(alert.process) || 'unknown'} → {str(alert.dst_ip)}:{String(alert.dst_port ?? '')} {flag(alert.country_code)}
          </div>
          <button className="link" onClick={() => navigate('/journal')}>
            Voir toutes les alertes →
          </button>
        </div>
      ))}
    </div>
  );
}
