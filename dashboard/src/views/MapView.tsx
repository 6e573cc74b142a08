import { useEffect, useMemo, useRef, useState } from 'react';
import { geoMercator, geoPath } from 'd3-geo';
import { feature } from 'topojson-client';
import type { GeometryCollection, Topology } from 'topojson-specification';
import world from 'world-atlas/countries-110m.json';
import { api, type AttackPoint } from '../api';
import { ViewHeader } from '../components/ui';
import { useCycle } from '../cycle';
import { flag } from '../format';
import { ORIGIN, countryCenter, dedupeFlows, destinationPoint, fitZoom, greatCirclePath, isPrivateForTrace } from '../geo';
import { str } from '../json';
import { setState, useStore } from '../store';

const W = 960;
const H = 520;
const projection = geoMercator().scale(150).translate([W / 2, H / 2 + 80]);
const path = geoPath(projection);

interface View {
  lon: number;
  lat: number;
  zoom: number;
}
const WORLD: View = { lon: 10, lat: 25, zoom: 1 };
const PRESETS: [string, View][] = [
  ['Monde', WORLD],
  ['France', { lon: 2.5, lat: 46.6, zoom: 8 }],
  ['Europe', { lon: 15, lat: 52, zoom: 3.5 }],
  ['Afrique', { lon: 20, lat: 2, zoom: 2.2 }],
  ['Asie', { lon: 95, lat: 33, zoom: 2 }],
  ['Russie', { lon: 95, lat: 62, zoom: 2.4 }],
  ['Australie', { lon: 134, lat: -26, zoom: 3.5 }],
  ['Am. N', { lon: -100, lat: 45, zoom: 2.2 }],
  ['Am. S', { lon: -60, lat: -18, zoom: 2.2 }],
  ['Canada', { lon: -100, lat: 60, zoom: 2.6 }],
  ['Pole N', { lon: 0, lat: 78, zoom: 2.5 }],
];

interface Country {
  d: string;
  name: string;
}
let countryCache: Country[] | null = null;
function countries(): Country[] {
  if (!countryCache) {
    const topo = world as unknown as Topology<{ countries: GeometryCollection<{ name: string }> }>;
    const fc = feature(topo, topo.objects.countries);
    countryCache = fc.features.map((f) => ({ d: path(f) ?? '', name: String(f.properties?.name ?? '') }));
  }
  return countryCache;
}

const traces = new Map<string, (string | null)[] | 'pending'>();
const names = new Map<string, string | null | 'pending'>();
// Projected geometry per flow, recomputed only when its route changes.
const geometry = new Map<string, { key: string; d: string; end: [number, number] }>();

const clampZoom = (z: number) => Math.max(0.6, Math.min(14, z));
const easeOut = (t: number) => 1 - (1 - t) ** 3;

export function MapView() {
  const flows = useStore((s) => s.mapFlows);
  const [shapes, setShapes] = useState<Country[] | null>(countryCache);
  const [view, setView] = useState<View>(WORLD);
  const [auto, setAuto] = useState(false);
  const [showAttacks, setShowAttacks] = useState(false);
  const [attacks, setAttacks] = useState<AttackPoint[]>([]);
  const [now, setNow] = useState(Date.now());
  const [, setVersion] = useState(0);
  const anim = useRef<number | null>(null);
  // Answers of reverse lookups and traceroutes redraw the map at most twice a second.
  const redraw = useRef<number | null>(null);
  const bump = () => {
    if (redraw.current !== null) return;
    redraw.current = window.setTimeout(() => {
      redraw.current = null;
      setVersion((v) => v + 1);
    }, 500);
  };
  useEffect(() => () => void (redraw.current !== null && window.clearTimeout(redraw.current)), []);

  useEffect(() => {
    if (shapes) return;
    const t = window.setTimeout(() => setShapes(countries()), 0);
    return () => window.clearTimeout(t);
  }, [shapes]);
  useEffect(() => {
    const t = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(t);
  }, []);
  useEffect(() => () => void (anim.current !== null && cancelAnimationFrame(anim.current)), []);
  useCycle(() => api.worldAttacks().then(setAttacks), 30_000);

  const live = useMemo(() => dedupeFlows(flows, now), [flows, now]);
  const outbound = live.filter((f) => f.direction === 'outbound').length;
  const inbound = live.filter((f) => f.direction === 'inbound').length;

  // Routes and names are asked once per destination.
  useEffect(() => {
    for (const f of live) {
      const ip = str(f.dst_ip);
      if (!ip) continue;
      if (!names.has(ip)) {
        names.set(ip, 'pending');
        void api.rdns(ip).then((h) => (names.set(ip, h), bump()));
      }
      if (f.direction === 'outbound' && !isPrivateForTrace(ip) && !traces.has(ip)) {
        traces.set(ip, 'pending');
        void api.traceroute(ip).then((hops) => (traces.set(ip, hops), bump()));
      }
    }
  }, [live]);

  const animateTo = (target: View) => {
    if (anim.current !== null) cancelAnimationFrame(anim.current);
    const from = view;
    const start = performance.now();
    const step = (t: number) => {
      const k = easeOut(Math.min(1, (t - start) / 900));
      setView({ lon: from.lon + (target.lon - from.lon) * k, lat: from.lat + (target.lat - from.lat) * k, zoom: from.zoom + (target.zoom - from.zoom) * k });
      anim.current = k < 1 ? requestAnimationFrame(step) : null;
    };
    anim.current = requestAnimationFrame(step);
  };

  const liveRef = useRef(live);
  liveRef.current = live;
  useEffect(() => {
    if (!auto) return;
    const fit = () => {
      const pts = liveRef.current.map((f) => destinationPoint(f));
      if (pts.length === 0) return animateTo(WORLD);
      pts.push(ORIGIN);
      const lons = pts.map((p) => p[0]);
      const lats = pts.map((p) => p[1]);
      const extent = Math.max(Math.max(...lons) - Math.min(...lons), Math.max(...lats) - Math.min(...lats));
      animateTo({ lon: (Math.max(...lons) + Math.min(...lons)) / 2, lat: (Math.max(...lats) + Math.min(...lats)) / 2, zoom: fitZoom(extent) });
    };
    fit();
    const t = window.setInterval(fit, 8000);
    return () => window.clearInterval(t);
  }, [auto]); // eslint-disable-line react-hooks/exhaustive-deps

  const [cx, cy] = projection([view.lon, view.lat]) ?? [W / 2, H / 2];
  const transform = `translate(${W / 2 - cx * view.zoom},${H / 2 - cy * view.zoom}) scale(${view.zoom})`;
  const origin = projection(ORIGIN) ?? [0, 0];

  const liveIds = new Set(live.map((f) => f._id));
  for (const k of geometry.keys()) if (!liveIds.has(k)) geometry.delete(k);
  const lines = live.map((f) => {
    const ip = str(f.dst_ip);
    const hops = traces.get(ip);
    const key = Array.isArray(hops) ? hops.join(',') : '';
    let g = geometry.get(f._id);
    if (!g || g.key !== key) {
      const dest = destinationPoint(f);
      const via = Array.isArray(hops) ? hops.map(countryCenter).filter((p): p is [number, number] => p !== null) : [];
      const stops: [number, number][] = f.direction === 'inbound' ? [dest, ORIGIN] : [ORIGIN, ...via, dest];
      const d = `M${greatCirclePath(stops)
        .map((p) => projection(p) ?? [0, 0])
        .map(([x, y]) => `${x.toFixed(1)},${y.toFixed(1)}`)
        .join('L')}`;
      g = { key, d, end: (projection(dest) ?? [0, 0]) as [number, number] };
      geometry.set(f._id, g);
    }
    const d = g.d;
    const name = names.get(ip);
    const label = `${typeof name === 'string' && name ? name : ip}${f.is_vpn ? ` 🔒 ${str(f.vpn_provider)}` : ''}`;
    const tip = [label, str(f.city), `${flag(f.country_code)} ${str(f.country_code)}`.trim(), f.is_vpn ? str(f.vpn_provider) : '']
      .filter(Boolean)
      .join(' · ');
    const color = f.direction === 'inbound' ? '#f59e0b' : '#10b981';
    const age = Math.max(0, Date.now() - f._receivedAt);
    return { id: f._id, d, color, age, tip, label, end: g.end };
  });

  return (
    <div className="view" data-view="map">
      <ViewHeader title="Carte des flux réseau" subtitle={`${outbound} sortant(s) · ${inbound} entrant(s)`} />
      <div className="toolbar">
        {PRESETS.map(([name, v]) => (
          <button key={name} className="btn small" onClick={() => (setAuto(false), animateTo(v))}>
            {name}
          </button>
        ))}
        <button className={`btn small ${auto ? 'primary' : ''}`} onClick={() => setAuto((a) => !a)}>
          Auto
        </button>
        <button className="btn small" onClick={() => setView((v) => ({ ...v, zoom: clampZoom(v.zoom * 1.3) }))}>
          +
        </button>
        <button className="btn small" onClick={() => setView((v) => ({ ...v, zoom: clampZoom(v.zoom / 1.3) }))}>
          −
        </button>
        <button className={`btn small ${showAttacks ? 'primary' : ''}`} onClick={() => setShowAttacks((s) => !s)}>
          World Attacks{showAttacks ? '' : ` (${attacks.length})`}
        </button>
        <button className="btn small" onClick={() => setState({ mapFlows: [] })}>
          Effacer
        </button>
      </div>
      <div className="map-box">
        {!shapes ? (
          <div className="map-loading">Chargement de la carte…</div>
        ) : (
          <svg viewBox={`0 0 ${W} ${H}`} className="map" data-testid="map">
            <rect width={W} height={H} fill="#0f172a" />
            <g transform={transform}>
              {shapes.map((c, i) => (
                <path key={i} d={c.d} fill="#1e293b" stroke="#334155" strokeWidth={0.5} vectorEffect="non-scaling-stroke">
                  <title>{c.name}</title>
                </path>
              ))}
              {showAttacks
                ? attacks.map((a) => {
                    const p = projection([a.longitude, a.latitude]);
                    return p ? <circle key={a.ip} className="attack-dot" cx={p[0]} cy={p[1]} r={2 / view.zoom + 1} fill="#ef4444" opacity={0.35} /> : null;
                  })
                : null}
              {lines.map((l) => (
                <g key={l.id} className="flow" style={{ animationDelay: `-${l.age}ms` }}>
                  <path d={l.d} fill="none" stroke={l.color} strokeWidth={1.5} vectorEffect="non-scaling-stroke">
                    <title>{l.tip}</title>
                  </path>
                  <circle r={2.5 / view.zoom} fill={l.color}>
                    <animateMotion dur="2s" repeatCount="indefinite" path={l.d} />
                  </circle>
                  <text x={l.end[0] + 3 / view.zoom} y={l.end[1]} fontSize={9 / view.zoom} fill="#cbd5e1">
                    {l.label}
                  </text>
                </g>
              ))}
              <circle className="origin-pulse" cx={origin[0]} cy={origin[1]} r={4 / view.zoom} fill="#22d3ee" />
            </g>
          </svg>
        )}
      </div>
      <p className="muted small">
        Chaque flèche animée suit un grand cercle entre l'origine et la destination. Les flux vers la même IP sont dédupliqués. Les lignes
        disparaissent au bout de 20 secondes.
      </p>
    </div>
  );
}
