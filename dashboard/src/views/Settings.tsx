import { useEffect, useState } from 'react';
import { api, STORAGE_KEYS, type StorageConfig } from '../api';
import { Panel, ViewHeader } from '../components/ui';
import { setState, useStore } from '../store';

const PROFILES = [
  { id: 'domestic', icon: '🏠', title: 'Utilisation domestique', text: 'Navigation web, streaming, chat — confiance élevée' },
  { id: 'server', icon: '🖥️', title: 'Serveur / Infrastructure', text: 'Services réseau, API — surveillance stricte des anomalies' },
  { id: 'research', icon: '🔬', title: 'Recherche / Analyse', text: 'VM, sandbox, tests — capture exhaustive, pas de blocage' },
];
const LEVELS = [
  { id: 'low', text: 'Analyse légère : IOCs critiques uniquement, pas de GeoIP' },
  { id: 'medium', text: 'Analyse standard : IOCs + GeoIP, alertes medium+' },
  { id: 'high', text: 'Analyse complète : tous les IOCs, alertes détaillées, audit renforcé' },
];
export const STORAGE_LABELS: Record<string, string> = {
  store_connections: 'Connexions réseau',
  store_app_stats: 'Stats applicatives',
  store_commands: 'Commandes processus',
  store_traceroutes: 'Traceroutes',
  store_community_alerts: 'Alertes communautaires',
  store_threat_intel: 'Threat intel IPs',
  store_threat_alerts: 'Alertes de menaces',
  store_baseline: 'Baseline connexions',
  store_firewall_rules: 'Historique pare-feu',
};

const allTrue = (): StorageConfig => Object.fromEntries(STORAGE_KEYS.map((k) => [k, true])) as StorageConfig;

export function Settings() {
  const config = useStore((s) => s.config);
  const level = useStore((s) => s.analysisLevel);
  const stored = useStore((s) => s.storageConfig);
  const current = typeof config?.profile === 'string' ? config.profile.toLowerCase() : null;
  const [profile, setProfile] = useState<string | null>(null);
  const [profileNote, setProfileNote] = useState('');
  const [levelOk, setLevelOk] = useState<string | null>(null);
  const [boxes, setBoxes] = useState<StorageConfig>(stored ?? allTrue());
  const [touched, setTouched] = useState(false);
  const [storageNote, setStorageNote] = useState('');
  const [syncNote, setSyncNote] = useState('');

  useEffect(() => {
    if (stored && !touched) setBoxes(stored);
  }, [stored, touched]);

  const chosen = profile ?? current;
  const saveProfile = async () => {
    if (!chosen) return;
    const ok = await api.chooseProfile(chosen);
    setProfileNote(ok ? '✓ Profil enregistré' : '');
    if (ok) api.config().then((config) => setState({ config }), () => undefined);
  };
  const applyLevel = async (l: string) => {
    if (await api.setAnalysisLevel(l)) {
      setState({ analysisLevel: l });
      setLevelOk(l);
    }
  };
  const saveStorage = async () => {
    const ok = await api.setStorage(boxes);
    if (ok) {
      setState({ storageConfig: boxes });
      setTouched(false);
      setStorageNote('✓ Préférences enregistrées');
    } else setStorageNote('');
  };

  return (
    <div className="view" data-view="settings">
      <ViewHeader title="Paramètres" subtitle="Configuration de l'agent Corvantide" />
      <Panel title="Profil de sécurité">
        <div className="choices">
          {PROFILES.map((p) => (
            <button key={p.id} className={`setup-choice ${chosen === p.id ? 'selected' : ''}`} onClick={() => setProfile(p.id)}>
              <strong>
                {p.icon} {p.title}
              </strong>
              <span>{p.text}</span>
            </button>
          ))}
        </div>
        <button className="btn primary" disabled={!chosen} onClick={saveProfile}>
          Enregistrer le profil
        </button>{' '}
        {profileNote}
      </Panel>
      <Panel title="Synchronisation communautaire">
        <p>Corvantide synchronise les signatures d'apps avec un serveur central tous les 5 minutes. Aucune donnée personnelle n'est envoyée.</p>
        <button className="btn" onClick={async () => setSyncNote((await api.syncNow()) ? '✓' : '')}>
          🔄 Synchroniser maintenant
        </button>{' '}
        {syncNote}
      </Panel>
      <Panel title="Base de données locale">
        <p>📁 ~/.corvantide/agent.db</p>
        <p>📊 Format: SQLite WAL (optimisé pour les écritures fréquentes)</p>
        <p>🔒 Données: Locales uniquement, pas de cloud</p>
      </Panel>
      <Panel title="Niveau d'analyse">
        {LEVELS.map((l) => (
          <button key={l.id} className={`setup-choice ${level === l.id ? 'selected' : ''}`} onClick={() => applyLevel(l.id)} data-level={l.id}>
            <strong>
              {l.id} {levelOk === l.id ? '✓' : ''}
            </strong>
            <span>{l.text}</span>
          </button>
        ))}
      </Panel>
      <Panel title="Enregistrement en base de données">
        <p className="muted">
          Décochez les données que vous ne souhaitez pas stocker sur disque. Les commandes processus et les connexions détaillées sont les plus
          volumineuses.
        </p>
        <div className="checks">
          {STORAGE_KEYS.map((k) => (
            <label key={k}>
              <input
                type="checkbox"
                checked={boxes[k]}
                onChange={(e) => {
                  setTouched(true);
                  setBoxes((b) => ({ ...b, [k]: e.target.checked }));
                }}
              />{' '}
              {STORAGE_LABELS[k]}
            </label>
          ))}
        </div>
        <button className="btn primary" onClick={saveStorage}>
          Enregistrer les préférences
        </button>{' '}
        {storageNote}
      </Panel>
      <Panel title="À propos">
        <p>Corvantide Agent v0.1.0</p>
        <p className="muted">Capture réseau + intelligence de signatures communautaire</p>
      </Panel>
    </div>
  );
}
