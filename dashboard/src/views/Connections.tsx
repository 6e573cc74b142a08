import { useState } from 'react';
import { api, type Connection } from '../api';
import { Empty, Panel, ViewHeader } from '../components/ui';
import { useCycle } from '../cycle';
import { flag, formatBytes } from '../format';
import { useStore } from '../store';

export const VENDORS: Record<string, string> = {
  trusted_corp: 'Trusted Corp',
  cloud_hyperscaler: 'Cloud',
  isp: 'ISP',
  vpn_proxy: 'VPN/Proxy',
  hosting: 'Hosting',
};

export function vendorBadge(c: Pick<Connection, 'vendor_class'>): { label: string; color: string } {
  const label = VENDORS[c.vendor_class] ?? 'Inconnu';
  const color = c.vendor_class === 'trusted_corp' ? '#10b981' : c.vendor_class === 'cloud_hyperscaler' ? '#f97316' : '#6b7280';
  return { label, color };
}

export function matchesConnection(c: Connection, q: string): boolean {
  const s = q.toLowerCase();
  return [c.process, c.dst_ip, String(c.dst_port), c.asn_org ?? ''].some((f) => f.toLowerCase().includes(s));
}

export function Connections() {
  const aggregated = useStore((s) => s.connections);
  const [raw, setRaw] = useState(false);
  const [rawRows, setRawRows] = useState<Connection[]>([]);
  const [search, setSearch] = useState('');
  const [sort, setSort] = useState<'total' | 'up' | 'down'>('total');

  // The shared 10 s refresh keeps the aggregated list; the raw list is this view's own.
  useCycle(() => (raw ? api.connections(true).then(setRawRows) : Promise.resolve()), 10_000, [raw]);

  const rows = (raw ? rawRows : aggregated).filter((c) => matchesConnection(c, search));
  const key = (c: Connection) => (sort === 'up' ? c.bytes_sent : sort === 'down' ? c.bytes_recv : c.bytes_sent + c.bytes_recv);
  const sorted = [...rows].sort((a, b) => key(b) - key(a));
  const up = rows.reduce((s, c) => s + c.bytes_sent, 0);
  const down = rows.reduce((s, c) => s + c.bytes_recv, 0);

  return (
    <div className="view" data-view="connections">
      <ViewHeader title="Connexions" subtitle={`${rows.length} connexion(s) active(s) ${raw ? '(mode raw)' : '(agrégé)'}`}>
        <div className="toggle">
          <button className={`btn ${!raw ? 'primary' : ''}`} onClick={() => setRaw(false)}>
            Agrégé
          </button>
          <button className={`btn ${raw ? 'primary' : ''}`} onClick={() => setRaw(true)}>
            Raw
          </button>
        </div>
      </ViewHeader>
      <div className="toolbar">
        <input placeholder="Rechercher (process, IP, port, ASN)..." value={search} onChange={(e) => setSearch(e.target.value)} />
        <span>Upload total: {formatBytes(up)}</span>
        <span>Download total: {formatBytes(down)}</span>
        <label>
          Trier par:{' '}
          <select value={sort} onChange={(e) => setSort(e.target.value as typeof sort)}>
            <option value="total">Total</option>
            <option value="up">Upload</option>
            <option value="down">Download</option>
          </select>
        </label>
      </div>
      <Panel>
        {sorted.length === 0 ? (
          <Empty>Aucune connexion à afficher</Empty>
        ) : (
          <table>
            <thead>
              <tr>
                <th>Processus</th>
                <th>Destination</th>
                <th>#Conn</th>
                <th>Protocole</th>
                <th>Upload</th>
                <th>Download</th>
                <th>Vendor</th>
                <th>Pays</th>
                <th>ASN</th>
              </tr>
            </thead>
            <tbody>
              {sorted.map((c, i) => {
                const v = vendorBadge(c);
                return (
                  <tr key={`${c.process}-${c.dst_ip}-${c.dst_port}-${c.protocol}-${i}`}>
                    <td>{c.process}</td>
                    <td>
                      {c.dst_ip}:{c.dst_port}
                    </td>
                    <td>{c.conn_count ?? 1}</td>
                    <td>{c.protocol || 'TCP'}</td>
                    <td>{formatBytes(c.bytes_sent)}</td>
                    <td>{formatBytes(c.bytes_recv)}</td>
                    <td>
                      <span className="badge" style={{ color: v.color, borderColor: v.color }}>
                        {v.label}
                      </span>
                    </td>
                    <td>{flag(c.country)}</td>
                    <td>{c.asn_org ?? (c.asn !== null ? `AS${c.asn}` : '')}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </Panel>
    </div>
  );
}
