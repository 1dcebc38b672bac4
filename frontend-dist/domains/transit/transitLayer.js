// The live transit layer's logic: the vehicle store fed by `ground-update` (bounded, filtered by
// hidden agencies and countries, tracked vehicles always kept), the stop-to-stop motion of trains
// along their route shapes, and the features the map draws. Pure module: no DOM, no map object.

export const STALE_SECONDS = 300;
export const DEFAULT_TRANSIT_SECONDS = 150;
export const PATH_CACHE_MAX = 2000;
export const PATH_POINTS_MAX = 5001;

export function storeCap(settings) {
  return Math.max(2000, Number(settings?.maxGround) || 0);
}

export function isStaleVehicle(v, clock) {
  const t = Number(v?.lastUpdate);
  return Number.isFinite(t) && t > 0 && clock - t > STALE_SECONDS;
}

// Merges one frame into `store` (id -> vehicle). `shown` is the layer switch; `hidden` gives the
// hidden agencies and countries and the agency -> country map; `tracked` the tracked ids.
// `rank`, when given, orders the candidates beyond the cap (nearest the view first). Returns the
// matching total (0 without a filter).
export function ingestGroundFrame(store, frame, { shown, cap, hiddenAgencies = new Set(), hiddenCountries = new Set(), agencyCountry = new Map(), tracked = new Set(), rank = null }) {
  if (!frame || !Array.isArray(frame.vehicles)) return null;
  const kept = new Set();
  const vehicles = frame.vehicles;
  if (!shown) {
    for (const v of vehicles) {
      if (v && tracked.has(v.id)) {
        store.set(v.id, v);
        kept.add(v.id);
      }
    }
    dropUnkept(store, kept, tracked);
    return 0;
  }
  const filtering = hiddenAgencies.size > 0 || hiddenCountries.size > 0;
  // Each vehicle's id is read once: the frame's objects are many and each read of one costs.
  let candidates = [];
  let ids = [];
  let matching = 0;
  for (const v of vehicles) {
    if (!v) continue;
    const id = v.id;
    if (typeof id !== 'string') continue;
    if (filtering) {
      const agencyId = v.agencyId;
      if (agencyId && (hiddenAgencies.has(agencyId) || hiddenCountries.has(agencyCountry.get(agencyId) ?? 'Other'))) continue;
    }
    candidates.push(v);
    ids.push(id);
  }
  if (filtering) matching = candidates.length;
  if (candidates.length > cap) [candidates, ids] = heldThenRanked(store, candidates, ids, rank);
  for (let i = 0; i < candidates.length && kept.size < cap; i++) {
    store.set(ids[i], candidates[i]);
    kept.add(ids[i]);
  }
  if (tracked.size > 0) {
    for (const v of vehicles) {
      if (v && tracked.has(v.id) && !kept.has(v.id)) {
        store.set(v.id, v);
        kept.add(v.id);
      }
    }
  }
  dropUnkept(store, kept, tracked);
  return matching;
}

function dropUnkept(store, kept, tracked) {
  if (store.size === kept.size) return;
  for (const id of store.keys()) if (!kept.has(id) && !tracked.has(id)) store.delete(id);
}

// The candidates in the order the store takes them: vehicles already held first, then those
// nearest the view, so the store does not churn and the vehicles kept are the ones the map can
// show; within each, by rank, then frame order. Two counting passes over the rank positions
// instead of a sort, so a frame of tens of thousands orders in a few milliseconds.
function heldThenRanked(store, candidates, ids, rank) {
  const n = candidates.length;
  const order = rank ? rank(candidates) : null;
  let slots = 1;
  const slot = new Int32Array(n);
  if (order) {
    const pos = new Map();
    for (let i = 0; i < order.length; i++) pos.set(order[i].id, i);
    slots = order.length + 1;
    for (let i = 0; i < n; i++) slot[i] = pos.get(ids[i]) ?? order.length;
  }
  // Held vehicles take the slots below `slots`, the others those above.
  for (let i = 0; i < n; i++) if (!store.has(ids[i])) slot[i] += slots;
  const start = new Int32Array(2 * slots + 1);
  for (let i = 0; i < n; i++) start[slot[i] + 1]++;
  for (let s = 1; s < start.length; s++) start[s] += start[s - 1];
  const outV = new Array(n);
  const outIds = new Array(n);
  for (let i = 0; i < n; i++) {
    const at = start[slot[i]]++;
    outV[at] = candidates[i];
    outIds[at] = ids[i];
  }
  return [outV, outIds];
}

function sqDist(a, b) {
  const meanLat = ((a[0] + b[0]) / 2) * (Math.PI / 180);
  const dLat = a[0] - b[0];
  const dLon = (a[1] - b[1]) * Math.cos(meanLat);
  return dLat * dLat + dLon * dLon;
}

function bearingOf(from, to) {
  const meanLat = ((from[0] + to[0]) / 2) * (Math.PI / 180);
  const dLat = to[0] - from[0];
  const dLon = (to[1] - from[1]) * Math.cos(meanLat);
  if (dLat === 0 && dLon === 0) return null;
  const deg = (Math.atan2(dLon, dLat) * 180) / Math.PI;
  return (deg + 360) % 360;
}

// The first point nearest p. A coarse pass over every 16th point finds one near it; then a point
// whose latitude alone is farther than the best so far cannot be nearer (the longitude's term only
// adds), so most points are passed over without a cosine. Ties go to the first point, as a plain
// scan in order gives.
function nearestIndex(points, p) {
  let best = -1;
  let bestD = Infinity;
  const n = points.length;
  if (n > 64) {
    for (let i = 0; i < n; i += 16) {
      const d = sqDist(points[i], p);
      if (d < bestD) {
        bestD = d;
        best = i;
      }
    }
  }
  const lat = p[0];
  for (let i = 0; i < n; i++) {
    const q = points[i];
    const dLat = q[0] - lat;
    if (dLat * dLat > bestD) continue;
    const d = sqDist(q, p);
    if (d < bestD || (d === bestD && i < best)) {
      bestD = d;
      best = i;
    }
  }
  return best;
}

// The part of the vehicle's route shape between the points nearest its previous stop and its
// reported position, with running lengths; null when there is none.
export function vehiclePathBetweenStops(v, { routeShape, shapePoints, cache }) {
  if (!v?.routeId || v.prevStopLat == null) return null;
  const shapeId = routeShape.get(v.routeId);
  const points = shapeId != null ? shapePoints.get(shapeId) : null;
  if (!points || points.length < 2) return null;
  const prev = [Number(v.prevStopLat), Number(v.prevStopLon)];
  const here = [Number(v.lat), Number(v.lon)];
  const key = `${v.id}|${shapeId}|${prev[0].toFixed(5)},${prev[1].toFixed(5)}|${here[0].toFixed(5)},${here[1].toFixed(5)}`;
  if (cache?.has(key)) return cache.get(key);
  const a = nearestIndex(points, prev);
  const b = nearestIndex(points, here);
  let path = null;
  if (a !== b) {
    const pts = [];
    const step = a < b ? 1 : -1;
    for (let i = a; pts.length < PATH_POINTS_MAX; i += step) {
      pts.push(points[i]);
      if (i === b) break;
    }
    const lengths = [0];
    for (let i = 1; i < pts.length; i++) lengths.push(lengths[i - 1] + Math.sqrt(sqDist(pts[i - 1], pts[i])));
    const total = lengths[lengths.length - 1];
    if (pts.length >= 2 && total > 0) path = { points: pts, lengths, total };
  }
  if (cache) {
    if (cache.size > PATH_CACHE_MAX) cache.clear();
    cache.set(key, path);
  }
  return path;
}

// The point a fraction f of the path's length along it, with the bearing of its segment.
export function pointAlongPath(path, f) {
  const L = Math.min(1, Math.max(0, f)) * path.total;
  // The first point at or past L (the last one at most): the lengths only grow.
  const lengths = path.lengths;
  let i = 1;
  let hi = path.points.length - 1;
  while (i < hi) {
    const mid = (i + hi) >> 1;
    if (lengths[mid] < L) i = mid + 1;
    else hi = mid;
  }
  const p0 = path.points[i - 1];
  const p1 = path.points[i];
  const seg = path.lengths[i] - path.lengths[i - 1] || 1;
  const t = (L - path.lengths[i - 1]) / seg;
  return { lat: p0[0] + (p1[0] - p0[0]) * t, lon: p0[1] + (p1[1] - p0[1]) * t, bearing: bearingOf(p0, p1) };
}

// Where a vehicle is drawn now: its report, or part-way from its previous stop.
export function drawnPosition(v, clock, shapes) {
  let lat = Number(v.lat);
  let lon = Number(v.lon);
  let bearing = v.bearing ?? null;
  if (v.prevStopLat != null && v.prevStopLon != null && v.transitStartedAt != null) {
    const T = Number(v.transitSeconds) || DEFAULT_TRANSIT_SECONDS;
    const t = isStaleVehicle(v, clock) ? Number(v.lastUpdate) : clock;
    const F = Math.min(1, Math.max(0, t - Number(v.transitStartedAt)) / T);
    const path = shapes ? vehiclePathBetweenStops(v, shapes) : null;
    if (path) {
      const p = pointAlongPath(path, F);
      lat = p.lat;
      lon = p.lon;
      if (p.bearing != null) bearing = p.bearing;
    } else {
      const from = [Number(v.prevStopLat), Number(v.prevStopLon)];
      const to = [lat, lon];
      lat = from[0] + (to[0] - from[0]) * F;
      lon = from[1] + (to[1] - from[1]) * F;
      const b = bearingOf(from, to);
      if (b != null) bearing = b;
    }
  }
  return { lat, lon, bearing };
}

// What the render pass reads of one stored vehicle, read once per vehicle object (the store
// holds a frame's objects until the next frame): the pass runs every second over the whole store,
// and reads these plain fields instead of the frame's objects. The record outlives the object it
// was read from, keeping what the map was last given for that id (`stamp`, `look…`, `drawnPass`),
// and its path and feature while a new object reports what the last one did.
export function newVehicleRecord() {
  return {
    key: null, vehicle: null, agencyId: null, routeId: null,
    reportLat: NaN, reportLon: NaN,
    onRun: false, fromLat: NaN, fromLon: NaN, startedAt: 0, runSeconds: 0,
    reportedAt: NaN,
    // Where the pass places it (the straight blend from the stop it left), and how far along its run.
    lat: NaN, lon: NaN, stale: false, runShare: 0,
    // What only a drawn vehicle needs (readShown), read for `shownFor`.
    shownFor: null, reportBearing: null, blendBearing: null, info: null,
    path: null, pathPoints: null, pathEpoch: -1,
    feature: null, featureInfo: null, featureLat: NaN, featureLon: NaN, featureBearing: null, featureTracked: false, featureStale: false,
    stamp: 0, lookLat: NaN, lookLon: NaN, lookTurn: 0, lookRest: null, drawnPass: -1, seenPass: -1,
    restInfo: null, restStale: false, restTracked: false, restText: null,
  };
}

// What every pass reads: enough to filter, place and rank the vehicle.
export function readVehicle(rec, v) {
  rec.key = v.id;
  rec.vehicle = v;
  rec.agencyId = v.agencyId;
  const routeId = v.routeId;
  const lat = Number(v.lat);
  const lon = Number(v.lon);
  const onRun = v.prevStopLat != null && v.prevStopLon != null && v.transitStartedAt != null;
  const fromLat = onRun ? Number(v.prevStopLat) : NaN;
  const fromLon = onRun ? Number(v.prevStopLon) : NaN;
  // The path between the stop left and the report is kept while both stay where they were.
  if (!(onRun && rec.onRun && routeId === rec.routeId && lat === rec.reportLat && lon === rec.reportLon && fromLat === rec.fromLat && fromLon === rec.fromLon)) {
    rec.path = null;
    rec.pathPoints = null;
    rec.pathEpoch = -1;
  }
  rec.routeId = routeId;
  rec.reportLat = lat;
  rec.reportLon = lon;
  rec.onRun = onRun;
  rec.fromLat = fromLat;
  rec.fromLon = fromLon;
  rec.startedAt = onRun ? Number(v.transitStartedAt) : 0;
  rec.runSeconds = onRun ? Number(v.transitSeconds) || DEFAULT_TRANSIT_SECONDS : 0;
  const t = Number(v.lastUpdate);
  rec.reportedAt = Number.isFinite(t) && t > 0 ? t : NaN;
  rec.lat = lat;
  rec.lon = lon;
  return rec;
}

// What the drawn vehicles read besides: the headings and the feature's properties, whose object
// stays the same while a new vehicle object gives the same values (so its feature stays too).
export function readShown(rec) {
  const v = rec.vehicle;
  rec.shownFor = v;
  rec.reportBearing = v.bearing ?? null;
  rec.blendBearing = rec.onRun ? bearingOf([rec.fromLat, rec.fromLon], [rec.reportLat, rec.reportLon]) ?? rec.reportBearing : rec.reportBearing;
  const i = rec.info;
  const id = v.id, tripId = v.tripId, routeId = v.routeId, mode = v.mode, agency = v.agency;
  const speed = v.speed, lastUpdate = v.lastUpdate, stopName = v.stopName;
  if (i === null || i.id !== id || i.tripId !== tripId || i.routeId !== routeId || i.mode !== mode || i.agency !== agency ||
    i.speed !== speed || i.lastUpdate !== lastUpdate || i.stopName !== stopName) {
    rec.info = { id, tripId, routeId, mode, agency, speed, lastUpdate, stopName };
  }
  return rec;
}

// The record's place at `clock` as drawnPosition gives it without shapes: its report, or the
// straight blend from the stop it left (a record off a run stays where readVehicle put it);
// `runShare` keeps how far along its run it is. The heading is the drawn vehicles' (readShown).
export function placeRecord(rec, clock) {
  rec.stale = clock - rec.reportedAt > STALE_SECONDS;
  if (!rec.onRun) return;
  const t = rec.stale ? rec.reportedAt : clock;
  const F = Math.min(1, Math.max(0, t - rec.startedAt) / rec.runSeconds);
  rec.runShare = F;
  rec.lat = rec.fromLat + (rec.reportLat - rec.fromLat) * F;
  rec.lon = rec.fromLon + (rec.reportLon - rec.fromLon) * F;
}

// The record's path along its route's shape (vehiclePathBetweenStops), kept on the record while
// its route's points stay the same array and `epoch` (bumped when the paths are dropped) holds.
export function recordPath(rec, { routeShape, shapePoints, cache }, epoch) {
  const shapeId = rec.routeId ? routeShape.get(rec.routeId) : undefined;
  const points = shapeId != null ? shapePoints.get(shapeId) ?? null : null;
  if (rec.pathEpoch !== epoch || rec.pathPoints !== points) {
    rec.path = points ? vehiclePathBetweenStops(rec.vehicle, { routeShape, shapePoints, cache }) : null;
    rec.pathPoints = points;
    rec.pathEpoch = epoch;
  }
  return rec.path;
}

// Whether toFixed(6) writes the two numbers alike, told from their products by 10^6 without
// writing them; near a half of the last digit, or far beyond any degree, the texts decide.
export function sameAtMicro(a, b) {
  if (a === b) return true;
  const qa = Math.abs(a) * 1e6;
  const qb = Math.abs(b) * 1e6;
  if (!(qa < 1e9 && qb < 1e9) || Math.abs(qa - Math.floor(qa) - 0.5) < 1e-6 || Math.abs(qb - Math.floor(qb) - 0.5) < 1e-6) {
    return a.toFixed(6) === b.toFixed(6);
  }
  return Math.round(qa) === Math.round(qb) && (a < 0) === (b < 0);
}

export function vehicleFeature(v, pos, { tracked, stale }) {
  return {
    type: 'Feature',
    id: v.id,
    geometry: { type: 'Point', coordinates: [pos.lon, pos.lat] },
    properties: {
      id: v.id, tripId: v.tripId ?? null, routeId: v.routeId ?? null, mode: v.mode ?? null, agency: v.agency ?? null,
      bearing: pos.bearing ?? 0, speed: v.speed ?? null, lastUpdate: v.lastUpdate ?? null, stopName: v.stopName ?? null,
      tracked: !!tracked, stale: !!stale,
    },
  };
}

export function modeSymbol(mode) {
  return mode === 'subway' ? '🚇' : mode === 'bus' ? '🚌' : '🚗';
}

// The details card's title and rows.
export function vehicleDetailRows(p, { formatSpeed, relativeTime }) {
  const title = `${modeSymbol(p.mode)} ${p.agency ?? ''} ${p.mode ?? ''}`;
  const bearing = Number(p.bearing);
  const last = Number(p.lastUpdate);
  return [title, [
    ['Vehicle ID', String(p.id ?? '')],
    ['Route', p.routeId || '—'],
    ['Trip', p.tripId || '—'],
    ['Speed', p.speed == null || p.speed === '' ? '—' : formatSpeed(Number(p.speed))],
    ['Bearing', Number.isFinite(bearing) ? `${Math.round(bearing)}°` : '—'],
    ['Last update', Number.isFinite(last) && last > 0 ? relativeTime(last) : '—'],
  ]];
}
