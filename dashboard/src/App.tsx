import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { BrowserRouter, Navigate, NavLink, Route, Routes } from 'react-router-dom';
import { api } from './api';
import { FirewallRequest, ThreatBand, ThreatPopups } from './components/Overlays';
import { LANG_KEY } from './i18n';
import { startBrowserLiveFeed } from './live';
import { startRefreshCycles } from './refresh';
import { pendingFirewallAlerts, useStore } from './store';
import { Commands } from './views/Commands';
import { Connections } from './views/Connections';
import { Dashboard } from './views/Dashboard';
import { Download } from './views/Download';
import { Firewall } from './views/Firewall';
import { Journal } from './views/Journal';
import { MapView } from './views/MapView';
import { Ports } from './views/Ports';
import { Processes } from './views/Processes';
import { Settings } from './views/Settings';
import { Signatures } from './views/Signatures';
import { Threats } from './views/Threats';
import { Whitelist } from './views/Whitelist';

type Phase = 'loading' | 'setup' | 'running';

const PROFILES = [
  { id: 'domestic', title: '🏠 PC Domestique', text: 'Alertes interactives, pare-feu stateful, protection applications.' },
  { id: 'server', title: '🖥️ Serveur / Pro', text: 'Mode silencieux, règles strictes, logs uniquement.' },
  { id: 'research', title: '🔬 Analyse / Recherche', text: 'Tout observe, rien bloqué, outils ML activés.' },
];

function Setup({ onDone }: { onDone: () => void }) {
  const [choice, setChoice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const start = async () => {
    if (!choice) return;
    setBusy(true);
    const ok = await api.chooseProfile(choice);
    setBusy(false);
    if (ok) onDone();
  };
  return (
    <div className="setup">
      <div className="setup-box">
        <div className="setup-logo">🛡️</div>
        <h1>Corvantide</h1>
        <p className="subtitle">Surveillez et protégez votre réseau en temps réel</p>
        <h2>Quel est votre usage ?</h2>
        <div className="setup-choices">
          {PROFILES.map((p) => (
            <button
              key={p.id}
              data-profile={p.id}
              className={`setup-choice ${choice === p.id ? 'selected' : ''}`}
              onClick={() => setChoice(p.id)}
            >
              <strong>{p.title}</strong>
              <span>{p.text}</span>
            </button>
          ))}
        </div>
        <button className="btn primary" disabled={!choice || busy} onClick={start}>
          {busy ? 'Configuration...' : 'Démarrer →'}
        </button>
      </div>
    </div>
  );
}

const NAV: { section: string; entries: { key: string; to: string }[] }[] = [
  { section: 'overview', entries: [{ key: 'dashboard', to: '/dashboard' }] },
  {
    section: 'network',
    entries: [
      { key: 'connections', to: '/connections' },
      { key: 'ports', to: '/ports' },
      { key: 'map', to: '/map' },
    ],
  },
  { section: 'activity', entries: [{ key: 'processes', to: '/processes' }] },
  {
    section: 'detections',
    entries: [
      { key: 'journal', to: '/journal' },
      { key: 'threats', to: '/threats' },
    ],
  },
  {
    section: 'defense',
    entries: [
      { key: 'firewall', to: '/firewall' },
      { key: 'whitelist', to: '/whitelist' },
      { key: 'signatures', to: '/signatures' },
    ],
  },
  {
    section: 'system',
    entries: [
      { key: 'download', to: '/download' },
      { key: 'settings', to: '/settings' },
    ],
  },
];

export function badgeText(n: number): string {
  return n > 99 ? '99+' : String(n);
}

function Shell() {
  const { t, i18n } = useTranslation();
  const connected = useStore((s) => s.wsConnected);
  const unseen = useStore((s) => s.unseenThreatCount);
  const alerts = useStore((s) => s.alerts);
  const answeredAlerts = useStore((s) => s.answeredAlerts);
  const firewallPending = pendingFirewallAlerts({ alerts, answeredAlerts }).length;
  const lang = i18n.resolvedLanguage === 'fr' ? 'fr' : 'en';
  return (
    <div className="shell">
      <aside className="sidebar">
        <div className="brand">
          <span className="brand-logo">🛡️</span>
          <span className="brand-name">{t('app.name')}</span>
        </div>
        <div className={`feed-state ${connected ? 'on' : 'off'}`} data-testid="feed-state">
          <span className="dot" /> {connected ? t('status.connected') : t('status.disconnected')}
        </div>
        <nav>
          {NAV.map((s) => (
            <div key={s.section} className="nav-section">
              <div className="nav-section-title">{t(`nav.sections.${s.section}`)}</div>
              {s.entries.map((e) => {
                const badge = e.key === 'journal' ? unseen : e.key === 'firewall' ? firewallPending : 0;
                return (
                  <NavLink key={e.key} to={e.to} className="nav-entry" data-nav={e.key}>
                    <span>{t(`nav.${e.key}`)}</span>
                    {badge > 0 ? <span className="nav-badge">{badgeText(badge)}</span> : null}
                  </NavLink>
                );
              })}
            </div>
          ))}
        </nav>
        <label className="lang">
          <span>{t('lang.label')}</span>
          <select
            value={lang}
            data-testid="lang"
            onChange={(e) => {
              void i18n.changeLanguage(e.target.value);
              try {
                localStorage.setItem(LANG_KEY, e.target.value);
              } catch {
                /* storage may be refused */
              }
            }}
          >
            <option value="en">🇬🇧 {t('lang.english')}</option>
            <option value="fr">🇫🇷 {t('lang.french')}</option>
          </select>
        </label>
        <footer className="footer">v0.1.0 — {t('app.tagline')}</footer>
      </aside>
      <main className="content">
        <ThreatBand />
        <Routes>
          <Route path="/" element={<Navigate to="/dashboard" replace />} />
          <Route path="/dashboard" element={<Dashboard />} />
          <Route path="/processes" element={<Processes />} />
          <Route path="/connections" element={<Connections />} />
          <Route path="/ports" element={<Ports />} />
          <Route path="/map" element={<MapView />} />
          <Route path="/journal" element={<Journal />} />
          <Route path="/alerts" element={<Navigate to="/journal" replace />} />
          <Route path="/threats" element={<Threats />} />
          <Route path="/signatures" element={<Signatures />} />
          <Route path="/firewall" element={<Firewall />} />
          <Route path="/whitelist" element={<Whitelist />} />
          <Route path="/commands" element={<Commands />} />
          <Route path="/settings" element={<Settings />} />
          <Route path="/download" element={<Download />} />
          <Route path="*" element={<Navigate to="/dashboard" replace />} />
        </Routes>
      </main>
      <FirewallRequest />
      <ThreatPopups />
    </div>
  );
}

function Running() {
  useEffect(() => {
    const stopCycles = startRefreshCycles();
    const feed = startBrowserLiveFeed();
    return () => {
      stopCycles();
      feed.stop();
    };
  }, []);
  return <Shell />;
}

export function App() {
  const [phase, setPhase] = useState<Phase>('loading');
  useEffect(() => {
    let live = true;
    void api.setupStatus().then((s) => {
      performance.mark('setup-answered');
      if (live) setPhase(s.configured ? 'running' : 'setup');
    });
    return () => {
      live = false;
    };
  }, []);
  if (phase === 'loading') return <div className="loading-screen">Connexion à l'agent...</div>;
  if (phase === 'setup') return <Setup onDone={() => setPhase('running')} />;
  return (
    <BrowserRouter>
      <Running />
    </BrowserRouter>
  );
}
