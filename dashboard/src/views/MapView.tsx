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
const projection = geoMercator().scale(150).translate([W / 2, H / 2 + 80]).precision(0);
const path = geoPath(projection).digits(1);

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
let countryWork: Promise<Country[]> | null = null;
// The shapes are projected a few countries at a time so that no single task holds the page.
function loadCountries(): Promise<Country[]> {
  if (countryCache) return Promise.resolve(countryCache);
  if (!countryWork) {
    countryWork = new Promise((done) => {
      const topo = world as unknown as Topology<{ countries: GeometryCollection<{ name: string }> }>;
      const features = feature(topo, topo.objects.countries).features;
      const out: Country[] = [];
      const step = () => {
        const end = Math.min(features.length, out.length + 25);
        for (let i = out.length; i < end; i += 1) out.push({ d: path(features[i]) ?? '', name: String(features[i].properties?.name ?? '') });
        if (out.length < features.length) window.setTimeout(step, 0);
        else done((countryCache = out));
      };
      step();
    });
  }
  return countryWork;
}

const traces = new Map<string, (string | null)[] | 'pending'>();
const names = new Map<string, string | null | 'pending'>();
// Projected geometry per flow, recomputed only when its route changes.
const geometry = new Map<string, { key: string; pts: Float32Array; end: [number, number] }>();

// Lookups for new destinations run a few at a time: a burst of flows must not start hundreds of requests.
const lookups: (() => Promise<unknown>)[] = [];
let lookupsRunning = 0;
function enqueue(task: () => Promise<unknown>) {
  lookups.push(task);
  const next = () => {
    while (lookupsRunning < 4 && lookups.length > 0) {
      const t = lookups.shift()!;
      lookupsRunning += 1;
      void t()
        .catch(() => undefined)
        .finally(() => {
          lookupsRunning -= 1;
          next();
        });
    }
  };
  next();
}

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
    let live = true;
    if (!shapes) void loadCountries().then((c) => live && setShapes(c));
    return () => {
      live = false;
    };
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
        enqueue(() => api.rdns(ip).then((h) => (names.set(ip, h), bump())));
      }
      if (f.direction === 'outbound' && !isPrivateForTrace(ip) && !traces.has(ip)) {
        traces.set(ip, 'pending');
        enqueue(() => api.traceroute(ip).then((hops) => (traces.set(ip, hops), bump())));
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
      const path = greatCirclePath(stops);
      const pts = new Float32Array(path.length * 2);
      path.forEach((p, i) => {
        const [x, y] = projection(p) ?? [0, 0];
        pts[2 * i] = x;
        pts[2 * i + 1] = y;
      });
      g = { key, pts, end: (projection(dest) ?? [0, 0]) as [number, number] };
      geometry.set(f._id, g);
    }
    const name = names.get(ip);
    const label = `${typeof name === 'string' && name ? name : ip}${f.is_vpn ? ` 🔒 ${str(f.vpn_provider)}` : ''}`;
    const tip = [label, str(f.city), `${flag(f.country_code)} ${str(f.country_code)}`.trim(), f.is_vpn ? str(f.vpn_provider) : '']
      .filter(Boolean)
      .join(' · ');
    const color = f.direction === 'inbound' ? '#f59e0b' : '#10b981';
    return { id: f._id, pts: g.pts, color, receivedAt: f._receivedAt, tip, label, end: g.end };
  });

  // Lines, arrows, labels and attack dots are drawn on two canvases (lines, arrows): hundreds of
  // animated SVG elements would make the browser repaint them one by one.
  const canvas = useRef<HTMLCanvasElement>(null);
  const linesCanvas = useRef<HTMLCanvasElement>(null);
  const scene = useRef({ lines, view, attacks: showAttacks ? attacks : [] });
  scene.current = { lines, view, attacks: showAttacks ? attacks : [] };
  useEffect(() => {
    let raf = 0;
    let last = 0;
    let lastLines = -Infinity;
    const transformFor = (ctx: CanvasRenderingContext2D, w: number, v: View) => {
      const [px, py] = projection([v.lon, v.lat]) ?? [W / 2, H / 2];
      const k = w / W;
      ctx.setTransform(k * v.zoom, 0, 0, k * v.zoom, k * (W / 2 - px * v.zoom), k * (H / 2 - py * v.zoom));
    };
    let drawnFor: unknown = null;
    const frame = (t: number) => {
      raf = requestAnimationFrame(frame);
      if (t - last < 66) return;
      last = t;
      const c = canvas.current;
      const layer = linesCanvas.current;
      const ctx = c?.getContext('2d');
      if (!c || !ctx || !layer) return;
      const w = c.clientWidth;
      const h = c.clientHeight;
      if (c.width !== w || c.height !== h) {
        c.width = w;
        c.height = h;
        layer.width = w;
        layer.height = h;
        drawnFor = null;
      }
      const current = scene.current;
      const { lines: ls, view: v, attacks: at } = current;
      const now = Date.now();
      // Lines, labels and dots change slowly (a 20 s fade): they are redrawn four times a second,
      // or at once when the flows or the view change; only the arrows move every frame.
      if (drawnFor !== current || t - lastLines > 250) {
        drawnFor = current;
        lastLines = t;
        const lc = layer.getContext('2d');
        if (!lc) return;
        lc.setTransform(1, 0, 0, 1, 0, 0);
        lc.clearRect(0, 0, w, h);
        transformFor(lc, w, v);
        lc.fillStyle = '#ef4444';
        lc.globalAlpha = 0.2 + 0.15 * Math.sin(now / 400);
        for (const a of at) {
          const p = projection([a.longitude, a.latitude]);
          if (!p) continue;
          lc.beginPath();
          lc.arc(p[0], p[1], 2 / v.zoom + 1, 0, 2 * Math.PI);
          lc.fill();
        }
        lc.lineWidth = 1.5 / v.zoom;
        lc.font = `${9 / v.zoom}px sans-serif`;
        for (const l of ls) {
          const alpha = 1 - (now - l.receivedAt) / 20_000;
          if (alpha <= 0) continue;
          lc.globalAlpha = alpha;
          lc.strokeStyle = l.color;
          lc.beginPath();
          lc.moveTo(l.pts[0], l.pts[1]);
          for (let i = 1; i < l.pts.length / 2; i += 1) lc.lineTo(l.pts[2 * i], l.pts[2 * i + 1]);
          lc.stroke();
          lc.fillStyle = '#cbd5e1';
          lc.fillText(l.label, l.end[0] + 3 / v.zoom, l.end[1]);
        }
      }
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, w, h);
      transformFor(ctx, w, v);
      for (const l of ls) {
        const alpha = 1 - (now - l.receivedAt) / 20_000;
        if (alpha <= 0) continue;
        const n = l.pts.length / 2;
        const i = Math.min(n - 1, Math.floor(((now % 2000) / 2000) * n));
        ctx.globalAlpha = alpha;
        ctx.fillStyle = l.color;
        ctx.beginPath();
        ctx.arc(l.pts[2 * i], l.pts[2 * i + 1], 2.5 / v.zoom, 0, 2 * Math.PI);
        ctx.fill();
      }
    };
    raf = requestAnimationFrame(frame);
    return () => cancelAnimationFrame(raf);
  }, []);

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
          <div className="map-stage">
          <svg viewBox={`0 0 ${W} ${H}`} className="map" data-testid="map" data-flows={lines.length}>
            <rect width={W} height={H} fill="#0f172a" />
            <g transform={transform}>
              {shapes.map((c, i) => (
                <path key={i} d={c.d} fill="#1e293b" stroke="#334155" strokeWidth={0.5} vectorEffect="non-scaling-stroke">
                  <title>{c.name}</title>
                </path>
              ))}
              {lines.map((l) => (
                <circle key={l.id} cx={l.end[0]} cy={l.end[1]} r={5 / view.zoom} fill="transparent">
                  <title>{l.tip}</title>
                </circle>
              ))}
              <circle className="origin-pulse" cx={origin[0]} cy={origin[1]} r={4 / view.zoom} fill="#22d3ee" />
            </g>
          </svg>
          <canvas ref={linesCanvas} className="map-canvas" />
          <canvas ref={canvas} className="map-canvas" />
          </div>
        )}
      </div>
      <p className="muted small">
        Chaque flèche animée suit un grand cercle entre l'origine et la destination. Les flux vers la même IP sont dédupliqués. Les lignes
        disparaissent au bout de 20 secondes.
      </p>
    </div>
  );
}
