// The aircraft look-ups' pure rules: the route line's great circles, a route's plausibility and
// the flight's progress, the winds aloft along the route, the texts of the route and registry
// blocks, and the premium box. No DOM, no map: lookups.js draws with these.
import { haversineMeters, initialBearingDeg } from '../../core/geodesy.js';
import { wrapLon } from '../../map/render.js';

const RAD = Math.PI / 180;
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export const LOOKING_UP_ROUTE = 'Looking up route…';
export const NO_REGISTRY = 'No registry info for this aircraft.';
export const LOOKUP_FAILED = 'Aircraft lookup failed.';
export const NO_PHOTO = 'No photo on file for this aircraft or type.';
export const REPRESENTATIVE = 'Real photo not available — showing a representative photo of the same aircraft model.';
export const WINDS_LOADING = 'Loading winds aloft…';
export const WINDS_NONE = 'Winds aloft unavailable for this route.';
export const WINDS_FAILED = 'Route weather unavailable (Open-Meteo).';
export const WINDS_NOTE = 'Dep → dest, at cruise level (Open-Meteo). Headwind slows the flight; tailwind speeds it up.';

// The pressure level of the winds by the aircraft's altitude in metres.
const LEVELS = [
  [2500, 850, 'FL50'],
  [4000, 700, 'FL100'],
  [6000, 500, 'FL180'],
  [8500, 300, 'FL300'],
  [10500, 250, 'FL340'],
  [Infinity, 200, 'FL390'],
];
export function pressureLevel(alt) {
  const a = num(alt) !== null && alt > 0 ? alt : 10500;
  const row = LEVELS.find(([limit]) => a <= limit);
  return { hpa: row[1], label: row[2] };
}
export function flightLevelOf(hpa) {
  return LEVELS.find((r) => r[1] === hpa)?.[2] ?? 'FL300';
}

export const hasCoords = (ap) => !!ap && num(ap.latitude) !== null && num(ap.longitude) !== null;

// Points along the great circle from a to b ([lon, lat] each), `segments` + 1 of them; a leg of no
// or no finite length is its two ends.
export function greatCircle(a, b, segments = 64) {
  const [lon1, lat1] = a;
  const [lon2, lat2] = b;
  const p1 = lat1 * RAD, l1 = lon1 * RAD, p2 = lat2 * RAD, l2 = lon2 * RAD;
  const d = haversineMeters(lat1, lon1, lat2, lon2) / 6371000;
  if (!(d > 0) || !Number.isFinite(d)) return [a, b];
  const out = [];
  for (let i = 0; i <= segments; i++) {
    const f = i / segments;
    const A = Math.sin((1 - f) * d) / Math.sin(d);
    const B = Math.sin(f * d) / Math.sin(d);
    const x = A * Math.cos(p1) * Math.cos(l1) + B * Math.cos(p2) * Math.cos(l2);
    const y = A * Math.cos(p1) * Math.sin(l1) + B * Math.cos(p2) * Math.sin(l2);
    const z = A * Math.sin(p1) + B * Math.sin(p2);
    out.push([Math.atan2(y, x) / RAD, Math.atan2(z, Math.sqrt(x * x + y * y)) / RAD]);
  }
  return out;
}

// Each longitude within 180° of the one before, so that a line across the antimeridian is drawn
// as one stroke.
export function unwrapLongitudes(points) {
  const out = [];
  for (const [lon, lat] of points) {
    let l = lon;
    if (out.length) {
      const prev = out[out.length - 1][0];
      while (l - prev > 180) l -= 360;
      while (l - prev < -180) l += 360;
    }
    out.push([l, lat]);
  }
  return out;
}

// The line from origin through via (when it has finite coordinates) to the destination, or null
// when an end lacks coordinates.
export function routeLine(origin, dest, via) {
  if (!hasCoords(origin) || !hasCoords(dest)) return null;
  const pts = [[origin.longitude, origin.latitude]];
  if (via && num(via[0]) !== null && num(via[1]) !== null) pts.push([via[0], via[1]]);
  pts.push([dest.longitude, dest.latitude]);
  const line = [];
  for (let i = 0; i + 1 < pts.length; i++) {
    const leg = greatCircle(pts[i], pts[i + 1]);
    line.push(...(i === 0 ? leg : leg.slice(1)));
  }
  return unwrapLongitudes(line);
}

export const portCode = (ap) => ap?.iata || ap?.icao || '';

// Nothing to show: no reply, no airport, or both ends the same airport.
export function routeIsEmpty(route) {
  if (!route || (!route.origin && !route.destination)) return true;
  const o = route.origin, d = route.destination;
  if (o && d) {
    if (o.iata && d.iata && o.iata === d.iata) return true;
    if (o.icao && d.icao && o.icao === d.icao) return true;
  }
  return false;
}

// An aircraft far off the line between the two airports is not flying this route.
export function routePlausible(ac, origin, dest) {
  if (!ac || num(ac.lat) === null || num(ac.lon) === null || !hasCoords(origin) || !hasCoords(dest)) return true;
  const a = haversineMeters(ac.lat, ac.lon, origin.latitude, origin.longitude);
  const b = haversineMeters(ac.lat, ac.lon, dest.latitude, dest.longitude);
  const c = haversineMeters(origin.latitude, origin.longitude, dest.latitude, dest.longitude);
  return !(a + b > 1.5 * c + 500000);
}

// Flown and left in metres and the share flown in whole per cent, or null under 20 km in all.
export function flightProgress(ac, origin, dest) {
  if (!ac || num(ac.lat) === null || num(ac.lon) === null || !hasCoords(origin) || !hasCoords(dest)) return null;
  const a = haversineMeters(origin.latitude, origin.longitude, ac.lat, ac.lon);
  const b = haversineMeters(ac.lat, ac.lon, dest.latitude, dest.longitude);
  const total = a + b;
  if (!(total > 20000)) return null;
  const pct = Math.min(100, Math.max(0, Math.round((a / total) * 100)));
  return { flown: a, left: b, pct };
}

export function formatDuration(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  const h = Math.floor(s / 3600);
  const m = Math.round((s - h * 3600) / 60);
  return h > 0 ? `${h}h ${m}m` : `${m} min`;
}

const pad2 = (n) => String(n).padStart(2, '0');
// The arrival estimate's lines, or null without a ground speed above 25 m/s.
export function arrivalLines(progress, vel, nowMs = Date.now()) {
  if (!progress || !(num(vel) !== null && vel > 25)) return null;
  const travelled = `Travelled ~${formatDuration(progress.flown / vel)} (estimated)`;
  if (progress.left < 4000) return { eta: '🛬 On approach / arriving', travelled };
  const at = new Date(nowMs + (progress.left / vel) * 1000);
  return {
    eta: `Arriving in ~${formatDuration(progress.left / vel)}`,
    clock: ` · ≈${pad2(at.getHours())}:${pad2(at.getMinutes())} your time`,
    travelled,
  };
}

// The five points inside the route's great circle in six segments.
export function samplePoints(origin, dest) {
  return greatCircle([origin.longitude, origin.latitude], [dest.longitude, dest.latitude], 6).slice(1, 6);
}

export function windsQuery(points, hpa) {
  const q = new URLSearchParams();
  q.set('latitude', points.map((p) => p[1].toFixed(3)).join(','));
  q.set('longitude', points.map((p) => p[0].toFixed(3)).join(','));
  q.set('hourly', `wind_speed_${hpa}hPa,wind_direction_${hpa}hPa,temperature_${hpa}hPa`);
  q.set('wind_speed_unit', 'kn');
  q.set('forecast_days', '1');
  return `/v1/forecast?${q.toString()}`;
}

// Positive: a headwind. Direction is where the wind comes from; course is where the flight goes.
export function headComponent(speed, direction, course) {
  return speed * Math.cos((direction - course) * RAD);
}

// Each sample point's wind at the current UTC hour and its head component toward the destination.
export function windsAlong(reply, points, dest, hpa, now = new Date()) {
  const list = Array.isArray(reply) ? reply : reply && typeof reply === 'object' ? [reply] : [];
  const hourText = now.toISOString().slice(0, 13);
  const out = [];
  points.forEach((p, i) => {
    const h = list[i]?.hourly;
    if (!h) return;
    const times = Array.isArray(h.time) ? h.time : [];
    let at = times.findIndex((t) => typeof t === 'string' && t.slice(0, 13) === hourText);
    const speeds = h[`wind_speed_${hpa}hPa`] || [];
    if (at < 0) at = Math.min(now.getUTCHours(), Math.max(0, speeds.length - 1));
    const speed = speeds[at];
    const dir = (h[`wind_direction_${hpa}hPa`] || [])[at];
    const temp = (h[`temperature_${hpa}hPa`] || [])[at];
    if (num(speed) === null || num(dir) === null) return;
    const course = initialBearingDeg(p[1], p[0], dest.latitude, dest.longitude);
    out.push({ speed, dir, temp: num(temp), head: headComponent(speed, dir, course) });
  });
  return out;
}

export function windsSummary(winds) {
  const mean = winds.reduce((s, w) => s + w.head, 0) / winds.length;
  const avg = Math.abs(mean) < 3 ? 'light / variable' : `${Math.round(Math.abs(mean))} kn ${mean > 0 ? 'headwind (slower)' : 'tailwind (faster)'}`;
  const strongest = `${Math.round(Math.max(...winds.map((w) => w.speed)))} kn`;
  const temps = winds.filter((w) => w.temp !== null).reduce((s, w) => s + w.temp, 0);
  const temp = `${Math.round(temps / winds.length)} °C`;
  const segments = winds.map((w) => ({
    colour: w.head > 5 ? '#ff6b6b' : w.head < -5 ? '#6fe6a3' : '#7a8aa6',
    title: `${Math.round(w.speed)} kn from ${Math.round(w.dir)}° · ${w.head > 0 ? '+' : ''}${Math.round(w.head)} kn head`,
  }));
  return { rows: [['Avg head/tailwind', avg], ['Strongest wind', strongest], ['Temp at altitude', temp]], segments };
}

// An airport block's three texts; place names pass through subst.
export function airportTexts(ap, subst = (s) => s) {
  if (!ap) return { code: '?', sub: 'unknown', title: '' };
  const place = [ap.municipality, ap.country].filter((s) => typeof s === 'string' && s).join(', ');
  return { code: portCode(ap) || '?', sub: subst(place || ap.name || ''), title: subst(ap.name || '') };
}

export function registrationForLink(reg) {
  return String(reg ?? '').trim().toUpperCase().replace(/[^A-Z0-9-]/g, '');
}

// An image address on one of the photo hosts (the backend hands out no other).
export function photoAllowed(url, hosts) {
  if (typeof url !== 'string') return false;
  return hosts.some((h) => typeof h === 'string' && h && url.startsWith(`${h.replace(/\/+$/, '')}/`));
}

// The map's bounds as the backend takes them: each edge wrapped into -180..180, a box across the
// antimeridian with west > east, a whole-world span as -180..180, latitudes within ±90.
export function premiumBox(west, south, east, north) {
  let w = west, e = east;
  if (e - w >= 360) {
    w = -180;
    e = 180;
  } else {
    w = wrapLon(w);
    e = wrapLon(e);
  }
  return { west: w, south: Math.max(-90, south), east: e, north: Math.min(90, north) };
}

