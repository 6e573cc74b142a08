import { useState } from 'react';
import { Panel, ViewHeader } from '../components/ui';

// Package names, commands and addresses are settings of the dashboard build.
const SITE = 'https://downloads.corvantide.example';
const PACKAGES = [
  {
    os: 'Windows',
    target: 'Windows 10/11 — x64',
    note: 'À lancer en administrateur pour la capture réseau et le pare-feu.',
    file: 'corvantide-agent-0.1.0-windows-x64.zip',
    command: '.\\corvantide-agent.exe',
  },
  {
    os: 'Linux',
    target: 'Debian, Ubuntu, VPS — x64',
    note: 'Nécessite les permissions capture réseau ou capabilities équivalentes.',
    file: 'corvantide-agent-0.1.0-linux-x64.tar.gz',
    command: 'sudo ./corvantide-agent',
  },
  {
    os: 'macOS',
    target: 'Apple Silicon / Intel',
    note: 'Peut nécessiter une autorisation système pour la capture réseau.',
    file: 'corvantide-agent-0.1.0-macos.tar.gz',
    command: 'sudo ./corvantide-agent',
  },
];
const CONTENTS = [
  ['🛡️ Agent', "Le programme de l'agent avec son tableau de bord intégré, sans dépendance externe."],
  ['📡 Capture', 'La capture réseau locale, la détection et les alertes en temps réel.'],
  ['🔒 Local', 'Toutes les données restent sur la machine protégée.'],
];
const STEPS = [
  'Téléchargez le package correspondant au système cible.',
  'Installez ou décompressez le package sur la machine à protéger.',
  'Lancez l’agent avec les droits nécessaires à la capture réseau.',
  'Ouvrez l’interface locale exposée par l’agent pour superviser la machine.',
];

export function Download() {
  const [copied, setCopied] = useState<string | null>(null);
  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(text);
    } catch {
      setCopied(null);
    }
  };
  return (
    <div className="view" data-view="download">
      <ViewHeader title="Télécharger l'agent" subtitle="Installez Corvantide sur vos autres machines" />
      <div className="grid3">
        {PACKAGES.map((p) => (
          <Panel key={p.os} title={p.os}>
            <div className="muted">{p.target}</div>
            <p className="small">{p.note}</p>
            <code>{p.file}</code>
            <div className="row gap">
              <code>{p.command}</code>
              <button className="btn small" onClick={() => copy(p.command)}>
                {copied === p.command ? '✓' : 'Copier'}
              </button>
            </div>
            <a className="btn primary" href={`${SITE}/${p.file}`} rel="noreferrer noopener">
              Télécharger
            </a>
          </Panel>
        ))}
      </div>
      <div className="grid3">
        {CONTENTS.map(([title, text]) => (
          <Panel key={title} title={title}>
            <p className="small">{text}</p>
          </Panel>
        ))}
      </div>
      <Panel title="Installation">
        <ol>
          {STEPS.map((s) => (
            <li key={s}>{s}</li>
          ))}
        </ol>
        <p className="muted small">Les liens pointent vers le site de téléchargement de l'éditeur.</p>
      </Panel>
    </div>
  );
}
