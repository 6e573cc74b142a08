import { geoDistance, geoInterpolate } from 'd3-geo';

export const ORIGIN: [number, number] = [2.3522, 48.8566]; // Paris, as [longitude, latitude]

// Country centres (latitude, longitude) for destinations without their own position.
export const COUNTRY_CENTERS: Record<string, [number, number]> = {
  FR: [46.2, 2.2], US: [39, -98], CA: [56, -106], MX: [23.6, -102.5], BR: [-14, -51], AR: [-38.4, -63.6],
  CL: [-35.7, -71.5], CO: [4.6, -74.3], PE: [-9.2, -75], VE: [6.4, -66.6], GB: [55.3, -3.4], IE: [53.4, -8.2],
  DE: [51, 10], NL: [52.1, 5.2], BE: [50.5, 4.5], LU: [49.8, 6.1], CH: [46.8, 8.2], AT: [47.5, 14.5],
  IT: [43, 12.5], ES: [40.4, -3.7], PT: [39.4, -8.2], SE: [60.1, 18.6], NO: [60.5, 8.5], FI: [61.9, 25.7],
  DK: [56.3, 9.5], PL: [51.9, 19.1], CZ: [49.8, 15.5], HU: [47.2, 19.5], RO: [45.9, 24.9], BG: [42.7, 25.5],
  GR: [39.1, 21.8], UA: [48.3, 31.1], BY: [53.7, 27.9], RU: [61.5, 105], TR: [38.9, 35], IL: [31, 34.9],
  SA: [23.9, 45.1], AE: [23.4, 53.8], IR: [32.4, 53.6], IQ: [33.2, 43.7], EG: [26.8, 30.8], MA: [31.8, -7.1],
  DZ: [28, 1.7], TN: [33.9, 9.5], NG: [9, 8.6], ZA: [-30.5, 22.9], KE: [-0.02, 37.9], IN: [20.5, 78.9],
  PK: [30.3, 69.3], BD: [23.6, 90.3], CN: [35, 105], JP: [36, 138], KR: [36.5, 127.9], TW: [23.7, 121],
  HK: [22.3, 114.2], SG: [1.35, 103.8], VN: [14, 108.2], TH: [15.8, 100.9], MY: [4.2, 102], ID: [-0.7, 113.9],
  PH: [12.9, 121.8], AU: [-25.2, 133.7], NZ: [-40.9, 174.9], KZ: [48, 66.9],
};

function hash(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i += 1) h = Math.imul(h ^ text.charCodeAt(i), 16777619);
  return h >>> 0;
}

// A destination's [longitude, latitude]: its own position, else its country's centre (France when
// unknown) moved by a small offset fixed by the address, so that flows to one country fan out.
export function destinationPoint(flow: Record<string, unknown>): [number, number] {
  const lat = flow.latitude;
  const lon = flow.longitude;
  if (typeof lat === 'number' && typeof lon === 'number' && Number.isFinite(lat) && Number.isFinite(lon)) return [lon, lat];
  const cc = typeof flow.country_code === 'string' ? flow.country_code.toUpperCase() : '';
  const [clat, clon] = COUNTRY_CENTERS[cc] ?? COUNTRY_CENTERS.FR;
  const h = hash(typeof flow.dst_ip === 'string' ? flow.dst_ip : '');
  return [clon + ((h & 0xff) / 255 - 0.5) * 3, clat + (((h >> 8) & 0xff) / 255 - 0.5) * 2];
}

export function countryCenter(cc: string | null): [number, number] | null {
  const c = cc ? COUNTRY_CENTERS[cc.toUpperCase()] : undefined;
  return c ? [c[1], c[0]] : null;
}

export function segmentCount(km: number): number {
  return Math.max(2, Math.min(240, Math.round(km / 100)));
}

// Points along the great circles through `stops`, each leg cut by its length.
export function greatCirclePath(stops: [number, number][]): [number, number][] {
  const out: [number, number][] = [];
  for (let i = 0; i + 1 < stops.length; i += 1) {
    const a = stops[i];
    const b = stops[i + 1];
    const n = segmentCount(geoDistance(a, b) * 6371);
    const f = geoInterpolate(a, b);
    for (let k = i === 0 ? 0 : 1; k <= n; k += 1) out.push(f(k / n));
  }
  return out;
}

export function isPrivateForTrace(ip: string): boolean {
  return ip.startsWith('10.') || ip.startsWith('192.168.') || ip.startsWith('127.');
}

// Newest flow per direction and destination, younger than `maxAgeMs`.
export function dedupeFlows<T extends { direction?: unknown; dst_ip?: unknown; _receivedAt: number }>(flows: T[], now: number, maxAgeMs = 20_000): T[] {
  const seen = new Set<string>();
  const out: T[] = [];
  for (const f of flows) {
    if (now - f._receivedAt > maxAgeMs) continue;
    const k = `${String(f.direction)}|${String(f.dst_ip)}`;
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(f);
  }
  return out;
}

export function fitZoom(extentDeg: number): number {
  return Math.max(0.6, Math.min(14, 25 / (extentDeg + 5)));
}
