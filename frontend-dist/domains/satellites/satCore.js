// The satellites layer's pure logic: catalogue entries, the propagation pre-cap, positions,
// the orbit line and footprint of the selected satellite, the sunlight and sky-watch tests, and
// the orbit figures of the details card. The orbit library (satellite.js) is handed in, so the
// page, the worker and node's tests each give the copy they can load.

import { satOperatorFromName } from '../../operators.js';
import { satelliteCategoryFromGroup } from '../../typeCats.js';

export const TICK_MS = 3000;
export const MIN_PROPAGATION = 1500;
export const EARTH_KM = 6371;
export const SPHERE_M = 6371008.8;
export const WGS84_KM = 6378.137;
const MU = 398600.4418;
const RAD = Math.PI / 180;
const DEG = 180 / Math.PI;

// The NORAD number as the layer keys it: the five characters after "1 ", trimmed.
export const satIdOf = (l1) => String(l1 ?? '').slice(2, 7).trim();

// One entry per element set SGP4 accepts; the others are skipped.
export function buildEntries(lib, tles) {
  const out = [];
  for (const t of Array.isArray(tles) ? tles : []) {
    if (!t || typeof t.l1 !== 'string' || typeof t.l2 !== 'string') continue;
    let rec;
    try {
      rec = lib.twoline2satrec(t.l1, t.l2);
    } catch {
      continue;
    }
    if (!rec || rec.error || !Number.isFinite(rec.no) || !Number.isFinite(rec.ecco) || !Number.isFinite(rec.inclo)) continue;
    // The orbit library keeps only the Brouwer mean motion of its initialisation; the card's figures
    // are derived from the mean motion as the element set gives it.
    if (!Number.isFinite(rec.no_kozai)) rec.no_kozai = kozaiMeanMotion(t.l2);
    const name = String(t.name ?? '');
    const group = String(t.group ?? '');
    const category = satelliteCategoryFromGroup(group, name);
    out.push({ id: satIdOf(t.l1), name, rec, group, l1: t.l1, l2: t.l2, operator: satOperatorFromName(name), category, notable: isNotable(name, category) });
  }
  return out;
}

// Line 2's mean motion (revolutions per day, columns 53-63) in radians per minute, or undefined.
export function kozaiMeanMotion(l2) {
  const revPerDay = Number(String(l2 ?? '').slice(52, 63).trim());
  return revPerDay > 0 ? (revPerDay * 2 * Math.PI) / 1440 : undefined;
}

const NOTABLE_WORDS = /(?:^|[^A-Z0-9])(?:ISS|ZARYA|TIANGONG|CSS|HUBBLE|HST)(?![A-Z0-9])/;
export function isNotable(name, category) {
  return category === 'military' || category === 'station' || NOTABLE_WORDS.test(String(name ?? '').toUpperCase());
}

const noradNumber = (id) => (/^\d+$/.test(id) ? Number(id) : 0);

// Which candidates are propagated this tick. `state.cursor` persists between ticks.
export function preCap(candidates, limit, { rendered = new Set(), selectedId = null, tracked = new Set(), state = { cursor: 0 } } = {}) {
  if (candidates.length <= limit) return candidates.slice();
  const trackedPinned = [];
  const otherPinned = [];
  const rest = [];
  for (const e of candidates) {
    if (tracked.has(e.id)) trackedPinned.push(e);
    else if (rendered.has(e.id) || e.id === selectedId) otherPinned.push(e);
    else rest.push(e);
  }
  let pinned = trackedPinned.concat(otherPinned);
  const sel = pinned.findIndex((e) => e.id === selectedId);
  if (sel > 0) pinned = [pinned[sel], ...pinned.slice(0, sel), ...pinned.slice(sel + 1)];
  rest.sort((a, b) => noradNumber(a.id) - noradNumber(b.id));
  const floor = trackedPinned.length + (selectedId != null ? 1 : 0);
  const kept = pinned.slice(0, Math.max(limit, floor));
  const quota = Math.min(rest.length, Math.max(1, Math.ceil(limit * 0.25)));
  const n = Math.min(rest.length, Math.max(limit - kept.length, quota));
  const out = kept;
  const start = rest.length ? state.cursor % rest.length : 0;
  for (let i = 0; i < n; i++) out.push(rest[(start + i) % rest.length]);
  state.cursor = rest.length ? (start + n) % rest.length : 0;
  return out;
}

export const wrapLon180 = (lon) => ((((lon + 180) % 360) + 360) % 360) - 180;

// Beyond the planet's sphere of gravitational influence (~1.5 million km) no position is that of
// an orbiting satellite: such a result is a set propagated far past what its elements can tell.
export const MAX_ALTITUDE_KM = 1_500_000;

// Geodetic position at a time, or null when SGP4 fails, flags the set as failed, or lands it
// where no satellite can be.
export function positionAt(lib, rec, date, gmst = lib.gstime(date)) {
  let pv;
  try {
    pv = lib.propagate(rec, date);
  } catch {
    return null;
  }
  if (rec?.error) return null;
  const p = pv?.position;
  if (!p || typeof p !== 'object' || ![p.x, p.y, p.z].every(Number.isFinite)) return null;
  const g = lib.eciToGeodetic(p, gmst);
  const lat = g.latitude * DEG;
  const lon = wrapLon180(g.longitude * DEG);
  if (!Number.isFinite(lat) || !Number.isFinite(lon) || !Number.isFinite(g.height)) return null;
  if (g.height > MAX_ALTITUDE_KM) return null;
  return { lat, lon, altKm: g.height, eci: p, velocity: pv.velocity };
}

// Splits a line at the ±180 meridian, interpolating the crossing latitude.
export function splitAntimeridian(points) {
  const segments = [];
  let seg = [];
  for (let i = 0; i < points.length; i++) {
    const p = points[i];
    if (seg.length) {
      const q = seg[seg.length - 1];
      if (Math.abs(p[0] - q[0]) > 180) {
        const east = q[0] > 0; // crossing eastward over +180
        const qLon = q[0];
        const pLon = east ? p[0] + 360 : p[0] - 360;
        const edge = east ? 180 : -180;
        const f = (edge - qLon) / (pLon - qLon);
        const lat = q[1] + f * (p[1] - q[1]);
        seg.push([edge, lat]);
        segments.push(seg);
        seg = [[-edge, lat]];
      }
    }
    seg.push(p);
  }
  if (seg.length) segments.push(seg);
  return segments.filter((s) => s.length >= 2);
}

// The orbit line of one satellite around time t (ms): a ground track or the ring over the ground.
export function orbitLine(lib, rec, tMs, mode = 'ring') {
  const n = rec?.no;
  if (!(n > 0)) return null;
  const periodMin = (2 * Math.PI) / n;
  const samples = mode === 'track' ? 240 : 160;
  const startMs = tMs - (periodMin / 2) * 60000;
  const stepMs = (periodMin / samples) * 60000;
  const gmstNow = lib.gstime(new Date(tMs));
  const pts = [];
  for (let k = 0; k <= samples; k++) {
    const d = new Date(startMs + k * stepMs);
    const p = positionAt(lib, rec, d, mode === 'track' ? lib.gstime(d) : gmstNow);
    if (p) pts.push([p.lon, p.lat]);
  }
  if (pts.length < 3) return null;
  if (mode !== 'track') pts.push(pts[0]);
  return { type: 'Feature', properties: {}, geometry: { type: 'MultiLineString', coordinates: splitAntimeridian(pts) } };
}

function destination(lat, lon, distM, bearingDeg) {
  const d = distM / SPHERE_M;
  const b = bearingDeg * RAD;
  const la1 = lat * RAD;
  const lo1 = lon * RAD;
  const la2 = Math.asin(Math.sin(la1) * Math.cos(d) + Math.cos(la1) * Math.sin(d) * Math.cos(b));
  const lo2 = lo1 + Math.atan2(Math.sin(b) * Math.sin(d) * Math.cos(la1), Math.cos(d) - Math.sin(la1) * Math.sin(la2));
  return [wrapLon180(lo2 * DEG), la2 * DEG];
}

// The area that sees the satellite: {fill, outline} features, or null.
export function footprint(lat, lon, altKm) {
  if (!Number.isFinite(lat) || !Number.isFinite(lon) || !(altKm > 0)) return null;
  const h = Math.max(0, altKm);
  const rKm = EARTH_KM * Math.acos(EARTH_KM / (EARTH_KM + h));
  const ring = [];
  for (let k = 0; k <= 128; k++) ring.push(destination(lat, lon, rKm * 1000, (k / 128) * 360));
  const a = ((rKm * 1000) / SPHERE_M) * DEG;
  const feature = (type, coordinates) => ({ type: 'Feature', properties: {}, geometry: { type, coordinates } });
  const north = lat + a >= 90;
  if (north || lat - a <= -90) {
    const pole = north ? 90 : -90;
    const sorted = ring.slice().sort((p, q) => p[0] - q[0]);
    const line = [[-180, sorted[0][1]], ...sorted, [180, sorted[sorted.length - 1][1]]];
    const fillRing = [...line, [180, pole], [-180, pole], line[0]];
    return { polar: true, radiusKm: rKm, fill: feature('Polygon', [fillRing]), outline: feature('LineString', line) };
  }
  const closed = [...ring, ring[0]];
  return {
    polar: false, radiusKm: rKm,
    fill: feature('Polygon', [closed]),
    outline: feature('MultiLineString', splitAntimeridian(ring)),
  };
}

// The sun's direction in ECI (km) at t (ms).
export function sunEci(tMs) {
  const d = tMs / 86400000 + 2440587.5 - 2451545;
  const m = ((357.528 + 0.9856003 * d) % 360) * RAD;
  const l = (((280.46 + 0.9856474 * d) % 360) + 1.915 * Math.sin(m) + 0.02 * Math.sin(2 * m)) * RAD;
  const e = 23.439 * RAD;
  const r = 149597870.7;
  return { x: r * Math.cos(l), y: r * Math.cos(e) * Math.sin(l), z: r * Math.sin(e) * Math.sin(l) };
}

function litBy(p, s) {
  const sl = Math.hypot(s.x, s.y, s.z);
  const proj = (p.x * s.x + p.y * s.y + p.z * s.z) / sl;
  if (proj > 0) return true;
  const px = p.x - (proj * s.x) / sl;
  const py = p.y - (proj * s.y) / sl;
  const pz = p.z - (proj * s.z) / sl;
  return Math.hypot(px, py, pz) > WGS84_KM;
}

export function satelliteSunlit(lib, rec, tMs) {
  let p;
  try {
    p = lib.propagate(rec, new Date(tMs))?.position;
  } catch {
    return true;
  }
  if (!p || !Number.isFinite(p.x)) return true;
  return litBy(p, sunEci(tMs));
}

export function groundSunlit(lib, lat, lon, tMs) {
  try {
    const s = lib.eciToEcf(sunEci(tMs), lib.gstime(new Date(tMs)));
    const g = lib.geodeticToEcf({ latitude: lat * RAD, longitude: lon * RAD, height: 0 });
    if (![s.x, g.x].every(Number.isFinite)) return false;
    return litBy(g, s);
  } catch {
    return false;
  }
}

// Elevation, azimuth (degrees) and range (km) from an observer {lat, lon, heightKm} at t.
export function lookAngles(lib, rec, observer, tMs) {
  const d = new Date(tMs);
  let p;
  try {
    p = lib.propagate(rec, d)?.position;
  } catch {
    return null;
  }
  if (!p || !Number.isFinite(p.x)) return null;
  const ecf = lib.eciToEcf(p, lib.gstime(d));
  const la = lib.ecfToLookAngles({ latitude: observer.lat * RAD, longitude: observer.lon * RAD, height: observer.heightKm ?? 0.1 }, ecf);
  return { elevation: la.elevation * DEG, azimuth: la.azimuth * DEG, rangeKm: la.rangeSat };
}

// The ids marked eye-visible: observer in darkness, satellite at least 10° up and sunlit. One
// propagation per entry serves both the look angles and the shadow test.
export function skyWatch(lib, entries, observer, tMs) {
  const out = new Set();
  if (groundSunlit(lib, observer.lat, observer.lon, tMs)) return out;
  const d = new Date(tMs);
  const gmst = lib.gstime(d);
  const sun = sunEci(tMs);
  const obs = { latitude: observer.lat * RAD, longitude: observer.lon * RAD, height: observer.heightKm ?? 0.1 };
  for (const e of entries) {
    let p;
    try {
      p = lib.propagate(e.rec, d)?.position;
    } catch {
      continue;
    }
    if (!p || !Number.isFinite(p.x)) continue;
    const el = lib.ecfToLookAngles(obs, lib.eciToEcf(p, gmst)).elevation * DEG;
    if (el >= 10 && litBy(p, sun)) out.add(e.id);
  }
  return out;
}

// ---- details figures ------------------------------------------------------------------------

export function orbitFigures(rec) {
  const n = rec?.no_kozai ?? rec?.no;
  if (!(n > 0)) return null;
  const periodMin = (2 * Math.PI) / n;
  const a = Math.cbrt(MU / (n / 60) ** 2);
  const e = rec.ecco;
  const apogeeKm = a * (1 + e) - WGS84_KM;
  const perigeeKm = a * (1 - e) - WGS84_KM;
  return { periodMin, semiMajorKm: a, eccentricity: e, apogeeKm, perigeeKm, inclinationDeg: rec.inclo * DEG, orbitClass: orbitClass(perigeeKm, apogeeKm, periodMin) };
}

export function orbitClass(perigeeKm, apogeeKm, periodMin) {
  if (apogeeKm - perigeeKm > 5000) return 'HEO (highly elliptical)';
  const mean = (perigeeKm + apogeeKm) / 2;
  if (mean >= 35000 && mean <= 36500 && periodMin > 1400 && periodMin < 1480) return 'GEO (geostationary)';
  if (mean < 2000) return 'LEO (low Earth orbit)';
  if (mean < 35000) return 'MEO (medium Earth orbit)';
  return 'High orbit';
}

// "1998-067A" from line 1, or null.
export function intlDesignator(l1) {
  const line = String(l1 ?? '');
  if (line.length < 17) return null;
  const yy = line.slice(9, 11).trim();
  const launch = line.slice(11, 14).trim();
  const piece = line.slice(14, 17).trim();
  if (!/^\d{2}$/.test(yy) || !/^\d{1,3}$/.test(launch)) return null;
  const y = Number(yy);
  return `${y < 57 ? 2000 + y : 1900 + y}-${launch}${piece}`;
}

export const epochMs = (rec) => (rec.jdsatepoch - 2440587.5) * 86400000;

// The next pass from now: {startMs, endMs|null, maxEl, maxAtMs}, or null within 24 h.
export function nextPass(lib, rec, observer, nowMs) {
  let prev = lookAngles(lib, rec, observer, nowMs)?.elevation ?? -90;
  let pass = null;
  for (let i = 1; i <= 2880; i++) {
    const t = nowMs + i * 30000;
    const el = lookAngles(lib, rec, observer, t)?.elevation;
    if (el === undefined || !Number.isFinite(el)) continue;
    if (!pass && el >= 0 && prev < 0) pass = { startMs: t, endMs: null, maxEl: el, maxAtMs: t };
    else if (pass) {
      if (el < 0 && prev >= 0) {
        pass.endMs = t;
        return pass;
      }
      if (el > pass.maxEl) {
        pass.maxEl = el;
        pass.maxAtMs = t;
      }
    }
    prev = el;
  }
  return pass;
}

// ---- features -------------------------------------------------------------------------------

export function satLabel(name, altKm, settings) {
  const detail = settings?.labelDetail;
  if (detail === 'off' || !name) return '';
  if (detail !== 'extended' || !Number.isFinite(altKm)) return name;
  const alt = settings?.unitDistance === 'imperial' ? `${Math.round(altKm * 0.621371)} mi` : `${Math.round(altKm)} km`;
  return `${name}\n${alt}`;
}

export function satFeature(p, { visibleNow = false, tracked = false, settings } = {}) {
  const e = p.entry;
  return {
    type: 'Feature',
    geometry: { type: 'Point', coordinates: [p.lon, p.lat] },
    properties: {
      name: e.name, satId: e.id, altKm: p.altKm, group: e.group, satOperator: e.operator, satType: e.category,
      notable: e.notable, visibleNow, label: satLabel(e.name, p.altKm, settings), tracked,
    },
  };
}
