import { useState } from 'react';
import { api, type Command } from '../api';
import { Empty, Modal, Panel, Stat, ViewHeader } from '../components/ui';
import { useCycle } from '../cycle';
import { formatTime, parseTime } from '../format';

export function flagColor(flags: string[]): string {
  if (flags.some((f) => f.includes('CRITICAL') || f.includes('Malware'))) return '#dc2626';
  if (flags.some((f) => f.includes('Encodage') || f.includes('Download'))) return '#f97316';
  return '#eab308';
}

export function commandCounts(commands: Command[], now = Date.now()) {
  return {
    total: commands.length,
    suspicious: commands.filter((c) => c.suspicious_flags.length > 0).length,
    lotl: commands.filter((c) => c.suspicious_flags.some((f) => f.includes('LOTL'))).length,
    lastHour: commands.filter((c) => (parseTime(c.captured_at)?.getTime() ?? 0) >= now - 3600_000).length,
  };
}

export function Flags({ flags }: { flags: string[] }) {
  if (flags.length === 0) return null;
  const color = flagColor(flags);
  return (
    <span className="flags">
      {flags.map((f) => (
        <span key={f} className="badge" style={{ color, borderColor: color }}>
          {f}
        </span>
      ))}
    </span>
  );
}

export function CommandList({ commands, onOpen }: { commands: Command[]; onOpen?: (c: Command) => void }) {
  return (
    <div className="command-list">
      {commands.map((c) => (
        <div key={c.id} className={`command ${onOpen ? 'clickable' : ''}`} onClick={() => onOpen?.(c)}>
          <div className="muted small">
            {c.process_name} · PID {c.pid}
            {c.parent_pid !== null ? ` · parent ${c.parent_pid}` : ''} · {formatTime(c.captured_at)}
          </div>
          <code>{c.command_line}</code>
          {c.working_dir ? <div className="muted small">{c.working_dir}</div> : null}
          <Flags flags={c.suspicious_flags} />
        </div>
      ))}
    </div>
  );
}

const PERIODS: [number, string][] = [
  [1, 'Dernière heure'],
  [6, '6 dernières heures'],
  [24, '24 dernières heures'],
  [72, '3 derniers jours'],
];

export function Commands() {
  const [process, setProcess] = useState('');
  const [hours, setHours] = useState(24);
  const [onlySuspicious, setOnlySuspicious] = useState(false);
  const [commands, setCommands] = useState<Command[] | null>(null);
  const [open, setOpen] = useState<Command | null>(null);
  // A failed reload keeps the list shown; a failed first load shows the empty list.
  useCycle(
    () => api.loadCommands({ process: process || undefined, hours, limit: 100 }).then(setCommands, () => setCommands((c) => c ?? [])),
    30_000,
    [process, hours],
  );
  const list = commands ?? [];
  const counts = commandCounts(list);
  const shown = onlySuspicious ? list.filter((c) => c.suspicious_flags.length > 0) : list;
  return (
    <div className="view" data-view="commands">
      <ViewHeader title="Journal des Commandes" subtitle="Historique des commandes exécutées par les processus réseau" />
      <div className="stats-row">
        <Stat label="Total commandes" value={counts.total} />
        <Stat label="Suspicieuses" value={counts.suspicious} color="#f97316" />
        <Stat label="LOTL détectés" value={counts.lotl} color="#eab308" />
        <Stat label="Dernière heure" value={counts.lastHour} />
      </div>
      <div className="toolbar">
        <input placeholder="Processus..." value={process} onChange={(e) => setProcess(e.target.value)} />
        <select value={hours} onChange={(e) => setHours(Number(e.target.value))}>
          {PERIODS.map(([h, label]) => (
            <option key={h} value={h}>
              {label}
            </option>
          ))}
        </select>
        <label>
          <input type="checkbox" checked={onlySuspicious} onChange={(e) => setOnlySuspicious(e.target.checked)} /> Uniquement suspicieuses
        </label>
      </div>
      <Panel>
        {commands === null ? <p>Chargement...</p> : shown.length === 0 ? <Empty>Aucune commande</Empty> : <CommandList commands={shown} onOpen={setOpen} />}
      </Panel>
      {open ? (
        <Modal title="Ligne de commande complète" onClose={() => setOpen(null)} wide>
          <pre className="cmdline">{open.command_line}</pre>
          <dl className="kv">
            <dt>Nom</dt>
            <dd>{open.process_name}</dd>
            <dt>PID</dt>
            <dd>{open.pid}</dd>
            <dt>Parent PID</dt>
            <dd>{open.parent_pid ?? '—'}</dd>
            <dt>Chemin</dt>
            <dd>{open.exe_path ?? '—'}</dd>
            <dt>Répertoire de travail:</dt>
            <dd>{open.working_dir ?? '—'}</dd>
            <dt>Indicateurs de suspicion</dt>
            <dd>
              <Flags flags={open.suspicious_flags} />
            </dd>
            <dt>Capturé le:</dt>
            <dd>{formatTime(open.captured_at)}</dd>
          </dl>
        </Modal>
      ) : null}
    </div>
  );
}
