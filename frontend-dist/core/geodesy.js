// Great-circle helpers, dead reckoning and the scene clock. Pure module.

export const EARTH_RADIUS_M = 6371000;
const RAD = Math.PI / 180;

export function haversineMeters(lat1, lon1, lat2, lon2) {
  const p1 = lat1 * RAD;
  const p2 = lat2 * RAD;
  const dp = (lat2 - lat1) * RAD;
  const dl = (lon2 - lon1) * RAD;
  const a = Math.sin(dp / 2) ** 2 + Math.cos(p1) * Math.cos(p2) * Math.sin(dl / 2) ** 2;
  return 2 * EARTH_RADIUS_M * Math.asin(Math.sqrt(Math.min(1, a)));
}

export function initialBearingDeg(lat1, lon1, lat2, lon2) {
  const p1 = lat1 * RAD;
  const p2 = lat2 * RAD;
  const dl = (lon2 - lon1) * RAD;
  const y = Math.sin(dl) * Math.cos(p2);
  const x = Math.cos(p1) * Math.sin(p2) - Math.sin(p1) * Math.cos(p2) * Math.cos(dl);
  const deg = Math.atan2(y, x) / RAD;
  return ((deg % 360) + 360) % 360;
}

const DR_MAX_AGE_S = 120;
const M_PER_DEG = 111320;

// Where an aircraft should be at t (Unix seconds) if it kept its speed and track since its report.
export function deadReckon(rec, t) {
  const dt = Math.max(0, t - rec.tServer);
  const vel = rec.vel;
  const hdg = rec.hdg;
  if (
    typeof vel === 'number' && Number.isFinite(vel) && vel !== 0 &&
    typeof hdg === 'number' && Number.isFinite(hdg) &&
    !rec.onGround && dt < DR_MAX_AGE_S
  ) {
    const d = vel * dt;
    const h = hdg * RAD;
    const lat = rec.lat + (d * Math.cos(h)) / M_PER_DEG;
    const lon = rec.lon + (d * Math.sin(h)) / (M_PER_DEG * Math.max(0.0001, Math.cos(rec.lat * RAD)));
    return [lon, lat];
  }
  return [rec.lon, rec.lat];
}

// The display position: the dead-reckoned one, minus what is left of the correction that lets a
// replaced report slide onto its new track instead of jumping.
export function smoothedPosition(rec, t, { smoothingMs = 600, nowMs = Date.now() } = {}) {
  const [lon, lat] = deadReckon(rec, t);
  if (rec.correctionStart && smoothingMs > 0) {
    const f = Math.max(0, 1 - (nowMs - rec.correctionStart) / smoothingMs);
    if (f > 0) return [lon - f * (rec.correctionLon || 0), lat - f * (rec.correctionLat || 0)];
  }
  return [lon, lat];
}

// The correction a new report needs so that it is first drawn where the previous one was.
export function correctionFor(prev, next, t, nowMs = Date.now()) {
  const [pl, pa] = deadReckon(prev, t);
  const [nl, na] = deadReckon(next, t);
  return { correctionLon: nl - pl, correctionLat: na - pa, correctionStart: nowMs };
}

export function isPlaybackLoaded(uiState) {
  return !!(uiState?.playback?.active && uiState.playback.meta);
}

export function sceneNowSeconds(uiState, nowMs = Date.now()) {
  if (isPlaybackLoaded(uiState)) return uiState.playback.currentTs;
  return nowMs / 1000;
}

export function sceneDate(uiState, nowMs = Date.now()) {
  if (isPlaybackLoaded(uiState)) return new Date(uiState.playback.currentTs * 1000);
  const w = uiState?.weather;
  const hour = w?.enabled ? Number(w.forecastHour) || 0 : 0;
  return new Date(nowMs + hour * 3600000);
}

// ---- measure and geofence geometry ----------------------------------------------------------

// The sphere the destination-point, circle and area formulas use.
export const MEAN_RADIUS_M = 6371008.8;

// Longitudes shifted by ±360 until each lies within 180° of the one before, so a line or ring
// that crosses the antimeridian is drawn the short way. Returns new [lon, lat] pairs.
export function unwrapRing(points) {
  const out = [];
  let prev = null;
  for (const [lon0, lat] of points) {
    let lon = lon0;
    if (prev !== null && Number.isFinite(lon)) {
      while (lon - prev > 180) lon -= 360;
      while (lon - prev < -180) lon += 360;
    }
    out.push([lon, lat]);
    if (Number.isFinite(lon)) prev = lon;
  }
  return out;
}

// n + 1 points on the great circle from a to b ([lon, lat]); identical or non-finite ends give
// just the two ends.
export function greatCircleLeg(a, b, n) {
  const [l1, p1] = [a[0] * RAD, a[1] * RAD];
  const [l2, p2] = [b[0] * RAD, b[1] * RAD];
  const d = haversineMeters(a[1], a[0], b[1], b[0]) / EARTH_RADIUS_M;
  if (![l1, p1, l2, p2, d].every(Number.isFinite) || d === 0 || Math.sin(d) === 0) return [a.slice(), b.slice()];
  const out = [];
  for (let i = 0; i <= n; i++) {
    const f = i / n;
    const A = Math.sin((1 - f) * d) / Math.sin(d);
    const B = Math.sin(f * d) / Math.sin(d);
    const x = A * Math.cos(p1) * Math.cos(l1) + B * Math.cos(p2) * Math.cos(l2);
    const y = A * Math.cos(p1) * Math.sin(l1) + B * Math.cos(p2) * Math.sin(l2);
    const z = A * Math.sin(p1) + B * Math.sin(p2);
    out.push([Math.atan2(y, x) / RAD, Math.atan2(z, Math.hypot(x, y)) / RAD]);
  }
  return out;
}

// The great-circle path through the points, n segments per leg, shared points not repeated.
export function greatCirclePath(points, n) {
  const out = [];
  for (let i = 1; i < points.length; i++) {
    const leg = greatCircleLeg(points[i - 1], points[i], n);
    out.push(...(i === 1 ? leg : leg.slice(1)));
  }
  return unwrapRing(out);
}

export function destinationPoint(lat, lon, bearingDeg, distM) {
  const d = distM / MEAN_RADIUS_M;
  const p1 = lat * RAD;
  const t = bearingDeg * RAD;
  const s = Math.max(-1, Math.min(1, Math.sin(p1) * Math.cos(d) + Math.cos(p1) * Math.sin(d) * Math.cos(t)));
  const p2 = Math.asin(s);
  const l2 = lon * RAD + Math.atan2(Math.sin(t) * Math.sin(d) * Math.cos(p1), Math.cos(d) - Math.sin(p1) * Math.sin(p2));
  return [l2 / RAD, p2 / RAD];
}

// 97 points (closed) of the circle of radius r metres around [lon, lat].
export function geodesicCircle(center, radiusM, segments = 96) {
  const pts = [];
  for (let i = 0; i <= segments; i++) pts.push(destinationPoint(center[1], center[0], (i / segments) * 360, radiusM));
  return unwrapRing(pts);
}

export const capAreaM2 = (radiusM) => 2 * Math.PI * MEAN_RADIUS_M ** 2 * (1 - Math.cos(radiusM / MEAN_RADIUS_M));

// Area of the polygon (corners [lon, lat], not closed) on the sphere, m².
export function polygonAreaM2(points) {
  let sum = 0;
  for (let i = 0; i < points.length; i++) {
    const [l1, p1] = points[i];
    const [l2, p2] = points[(i + 1) % points.length];
    sum += (l2 - l1) * RAD * (2 + Math.sin(p1 * RAD) + Math.sin(p2 * RAD));
  }
  return (Math.abs(sum) * MEAN_RADIUS_M ** 2) / 2;
}

// Even-odd ray casting on the ring as drawn: the corners unwrapped so that a zone across ±180
// keeps its inside, and the point's longitude moved by ±360 next to the ring. `ringShape` does
// the unwrapping once and gives {test, minLon, maxLon, minLat, maxLat, mid}: the test rejects
// points outside the ring's box (longitudes moved next to `mid`) before the edges. A ring of
// fewer than 3 corners gives null.
export function ringShape(ring) {
  if (!Array.isArray(ring) || ring.length < 3) return null;
  const r = unwrapRing(ring);
  let minLon = Infinity;
  let maxLon = -Infinity;
  let minLat = Infinity;
  let maxLat = -Infinity;
  for (const [x, y] of r) {
    minLon = Math.min(minLon, x);
    maxLon = Math.max(maxLon, x);
    minLat = Math.min(minLat, y);
    maxLat = Math.max(maxLat, y);
  }
  const mid = (minLon + maxLon) / 2;
  const test = (lon, lat) => {
    if (!Number.isFinite(lon) || !Number.isFinite(lat) || lat < minLat || lat > maxLat) return false;
    let x = lon;
    while (x - mid > 180) x -= 360;
    while (x - mid < -180) x += 360;
    if (x < minLon || x > maxLon) return false;
    let inside = false;
    for (let i = 0, j = r.length - 1; i < r.length; j = i++) {
      const [x1, y1] = r[j];
      const [x2, y2] = r[i];
      if ((y1 > lat) !== (y2 > lat) && x < ((x2 - x1) * (lat - y1)) / (y2 - y1) + x1) inside = !inside;
    }
    return inside;
  };
  return { test, minLon, maxLon, minLat, maxLat, mid };
}

export const ringTester = (ring) => ringShape(ring)?.test ?? (() => false);

export const insideRing = (lon, lat, ring) => ringTester(ring)(lon, lat);

// Δlongitude folded into -180…180.
export const wrapDeltaLon = (d) => ((((d + 180) % 360) + 360) % 360) - 180;
