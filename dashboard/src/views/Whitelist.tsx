import { useEffect, useState } from 'react';
import { api, type WhitelistItem } from '../api';
import { Empty, Panel, Tabs, ViewHeader } from '../components/ui';
import { formatTime } from '../format';

const SUGGESTIONS = ['googleapis.com', 'gstatic.com', 'googlevideo.com', 'doubleclick.net', 'googlesyndication.com'];

export function Whitelist() {
  const [tab, setTab] = useState<'all' | 'domain' | 'ip'>('all');
  const [items, setItems] = useState<WhitelistItem[] | null>(null);
  const [value, setValue] = useState('');
  const [type, setType] = useState<'domain' | 'ip'>('domain');
  const [description, setDescription] = useState('');
  const load = () => api.whitelist(tab === 'all' ? undefined : tab).then(setItems);
  useEffect(() => {
    void load();
  }, [tab]); // eslint-disable-line react-hooks/exhaustive-deps

  const add = async (v: string, ty: string, d: string) => {
    if (!v.trim()) return;
    try {
      await api.addWhitelist(v.trim(), ty, d);
      setValue('');
      setDescription('');
    } catch {
      /* the form keeps its values */
    }
    await load();
  };
  const remove = async (id: number) => {
    if (await api.removeWhitelist(id)) await load();
  };

  return (
    <div className="view" data-view="whitelist">
      <ViewHeader title="Whitelist — Faux positifs" subtitle="Domaines et IPs jamais flagués par la détection automatique (DGA, NRD, threat intel)." />
      <Panel title="Ajouter une entrée">
        <form
          className="toolbar"
          onSubmit={(e) => {
            e.preventDefault();
            void add(value, type, description);
          }}
        >
          <input placeholder="domaine.tld ou 192.168.1.1" value={value} onChange={(e) => setValue(e.target.value)} data-testid="wl-value" />
          <select value={type} onChange={(e) => setType(e.target.value as 'domain' | 'ip')} data-testid="wl-type">
            <option value="domain">Domaine</option>
            <option value="ip">IP / CIDR</option>
          </select>
          <input placeholder="Description (optionnel)" value={description} onChange={(e) => setDescription(e.target.value)} />
          <button className="btn primary" type="submit">
            Ajouter
          </button>
        </form>
        <div className="chips">
          {SUGGESTIONS.map((s) => (
            <button
              key={s}
              className="chip"
              onClick={() => {
                setValue(s);
                setType('domain');
              }}
            >
              {s}
            </button>
          ))}
        </div>
      </Panel>
      <Tabs
        value={tab}
        onChange={setTab}
        tabs={[
          ['all', 'Tous'],
          ['domain', 'Domaines'],
          ['ip', 'IPs'],
        ]}
      />
      <Panel>
        {items === null ? (
          <p>Chargement...</p>
        ) : items.length === 0 ? (
          <Empty>
            Aucune entrée whitelist
            <div className="muted small">Ajoutez des domaines ou IPs légitimes pour éviter les faux positifs.</div>
          </Empty>
        ) : (
          <table data-testid="wl-table">
            <tbody>
              {items.map((i) => (
                <tr key={i.id}>
                  <td>{i.value}</td>
                  <td>{i.type === 'ip' ? 'IP / CIDR' : 'Domaine'}</td>
                  <td>{i.description ?? ''}</td>
                  <td>{formatTime(i.created_at)}</td>
                  <td>
                    <button className="btn small danger" onClick={() => remove(i.id)} aria-label={`Supprimer ${i.value}`}>
                      🗑
                    </button>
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
