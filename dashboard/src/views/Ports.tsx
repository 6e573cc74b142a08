import { useEffect, useState } from 'react';
import { api, type Socket } from '../api';
import { Empty, Panel, Stat, ViewHeader } from '../components/ui';
import { setState, useStore } from '../store';

export const SERVICES: Record<number, string> = {
  20: 'FTP-DATA', 21: 'FTP', 22: 'SSH', 23: 'Telnet', 25: 'SMTP', 53: 'DNS', 80: 'HTTP', 110: 'POP3', 143: 'IMAP',
  443: 'HTTPS', 445: 'SMB', 1433: 'MSSQL', 1521: 'Oracle', 2049: 'NFS', 3000: 'DevServer', 3128: 'Squid', 3306: 'MySQL',
  3389: 'RDP', 5000: 'Flask', 5432: 'PostgreSQL', 5672: 'RabbitMQ', 5900: 'VNC', 6379: 'Redis', 6443: 'K8s-API',
  7474: 'Neo4j', 8000: 'Django', 8080: 'HTTP-ALT', 8443: 'HTTPS-ALT', 9000: 'PHP-FPM', 9042: 'Cassandra',
  9090: 'Prometheus', 9092: 'Kafka', 9100: 'Node-Exporter', 9200: 'Elasticsearch', 10000: 'Webmin', 27017: 'MongoDB',
};

export interface PortGroup {
  process: string;
  port: number;
  protocol: string;
  pid: number | null;
  public: boolean;
  service: string;
}

const LOCAL = new Set(['127.0.0.1', '::1', '[::1]']);

export function groupListening(sockets: Socket[]): PortGroup[] {
  const groups = new Map<string, PortGroup>();
  for (const s of sockets) {
    if (s.state !== 'LISTEN') continue;
    const process = s.process ?? '';
    const k = `${process}|${s.local_port}|${s.protocol}|${s.pid ?? ''}`;
    const g = groups.get(k) ?? {
      process,
      port: s.local_port,
      protocol: s.protocol,
      pid: s.pid,
      public: false,
      service: SERVICES[s.local_port] ?? s.protocol,
    };
    if (!LOCAL.has(s.local_addr)) g.public = true;
    groups.set(k, g);
  }
  return [...groups.values()].sort((a, b) => b.port - a.port);
}

export function Ports() {
  const sockets = useStore((s) => s.ports);
  const [filter, setFilter] = useState('');
  const [loaded, setLoaded] = useState(false);
  const load = () => api.ports().then((ports) => (setState({ ports }), setLoaded(true)));
  useEffect(() => {
    void load();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const groups = groupListening(sockets);
  const f = filter.toLowerCase();
  const shown = groups.filter((g) => [g.process, String(g.port), g.service].some((x) => x.toLowerCase().includes(f)));
  const protocols = [...new Set(groups.map((g) => g.protocol))];
  return (
    <div className="view" data-view="ports">
      <ViewHeader title="Ports en écoute" subtitle="Services exposés sur cette machine (ports LISTEN uniquement)">
        <button className="btn" onClick={() => void load()}>
          Actualiser
        </button>
      </ViewHeader>
      <div className="stats-row">
        <Stat label="Ports en écoute" value={groups.length} />
        <Stat label="Exposés publiquement" value={groups.filter((g) => g.public).length} color="#f97316" />
        <Stat label="Local uniquement" value={groups.filter((g) => !g.public).length} color="#10b981" />
        {protocols.map((p) => (
          <Stat key={p} label={p} value={groups.filter((g) => g.protocol === p).length} />
        ))}
      </div>
      <div className="toolbar">
        <input placeholder="Filtrer (processus, port, service)..." value={filter} onChange={(e) => setFilter(e.target.value)} />
      </div>
      <Panel>
        {!loaded && groups.length === 0 ? (
          <p>Chargement...</p>
        ) : shown.length === 0 ? (
          <Empty>Aucun port en écoute détecté. Vérifiez que l'agent a les droits administrateur.</Empty>
        ) : (
          <table>
            <thead>
              <tr>
                <th>Processus</th>
                <th>Service</th>
                <th>Port</th>
                <th>Proto</th>
                <th>Visibilité</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((g) => (
                <tr key={`${g.process}-${g.port}-${g.protocol}-${g.pid}`}>
                  <td>
                    {g.process || '—'} {g.pid !== null ? <span className="muted small">PID {g.pid}</span> : null}
                  </td>
                  <td>{g.service}</td>
                  <td>{g.port}</td>
                  <td>{g.protocol}</td>
                  <td>{g.public ? <span className="badge warn">Public</span> : <span className="badge ok">Local</span>}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Panel>
    </div>
  );
}
