// What the alert scan decides, without the page: active emergencies, watch-rule changes, geofence
// entries and exits, close approaches, the inbox and the badge. Every function takes the stores
// and the clock it reads, and returns the alerts to raise as plain objects.
import { haversineMeters, insideRing, ringShape, wrapDeltaLon } from '../core/geodesy.js';
import { reportsEmergency, positionTimeOf } from '../domains/aircraft/aircraftClass.js';

export const AIRCRAFT_LIVE_S = 120;
export const SHIP_LIVE_S = 600;
export const INBOX_MAX = 200;

const trim = (v) => (typeof v === 'string' ? v.trim() : v === undefined || v === null ? '' : String(v).trim());
const finite = (x) => typeof x === 'number' && Number.isFinite(x);

export const aircraftLive = (ac, nowS) => {
  const t = positionTimeOf(ac);
  return t === 0 || nowS - t <= AIRCRAFT_LIVE_S;
};
export const shipLive = (sh, nowS) => {
  const t = Number(sh?.lastSeen);
  return Number.isFinite(t) && t > 0 && nowS - t / 1000 <= SHIP_LIVE_S;
};
export const shipDeviceClass = (mmsi) => (/^(970|972|974)\d{6}$/.test(String(mmsi ?? '')) ? 'device' : 'vessel');

const ADSB_WORDS = {
  general: 'General emergency', lifeguard: 'Lifeguard / medical', minfuel: 'Minimum fuel', nordo: 'No communications (radio failure)',
  unlawful: 'Unlawful interference (hijack)', downed: 'Downed aircraft', reserved: 'Emergency (reserved code)',
};

export function aircraftEmergencyText(ac) {
  const sq = trim(ac?.squawk);
  if (sq === '7500') return 'Hijack · squawk 7500';
  if (sq === '7600') return 'Radio failure · squawk 7600';
  if (sq === '7700') return 'EMERGENCY · squawk 7700';
  const raw = trim(ac?.emergency);
  const w = raw.toLowerCase();
  if (w && w !== 'none') return `ADS-B · ${ADSB_WORDS[w] ?? `Emergency (${raw})`}`;
  return 'Emergency';
}

export const SHIP_DISTRESS_TEXT = {
  device: 'AIS-SART / distress (nav-status 14)',
  vessel: 'Possible false alert · status 14 from a vessel MMSI, not a SART beacon',
};

// Active emergencies: aircraft in store order, then ships.
export function activeEmergencies(aircraft, ships, nowS) {
  const out = [];
  for (const ac of aircraft.values()) {
    if (!reportsEmergency(ac) || !aircraftLive(ac, nowS)) continue;
    out.push({
      domain: 'aircraft', id: ac.id, label: trim(ac.callsign) || String(ac.id), key: `em:ac:${ac.id}`,
      description: aircraftEmergencyText(ac), lng: ac.lon, lat: ac.lat,
    });
  }
  for (const sh of ships.values()) {
    if (Number(sh.navStatus) !== 14 || !shipLive(sh, nowS)) continue;
    const cls = shipDeviceClass(sh.mmsi);
    out.push({
      domain: 'ship', id: sh.mmsi, label: trim(sh.name) || String(sh.mmsi), key: `em:sh:${sh.mmsi}`,
      description: SHIP_DISTRESS_TEXT[cls], cls, lng: sh.lon, lat: sh.lat,
    });
  }
  return out;
}

// ---- watch rules ------------------------------------------------------------------------------

const muted = (rule, nowMs) => finite(rule.muteUntil) && nowMs < rule.muteUntil;

// One watch rule against its aircraft or ship: {state, alerts}. `prev` is the rule's last state.
export function evaluateWatch(rule, prev, { aircraft, ships, nowMs, sunlit = () => false }) {
  const nowS = nowMs / 1000;
  const alerts = [];
  const name = rule.name;
  if (rule.domain === 'aircraft') {
    const ac = aircraft.get(String(rule.objId));
    if (!ac || !aircraftLive(ac, nowS)) return { state: prev ? { ...prev, present: false } : null, alerts };
    const state = {
      present: true, lastPresentTs: nowMs, onGround: ac.onGround === true || ac.onGround === 'true',
      emergency: reportsEmergency(ac), sunlit: !!sunlit(ac),
    };
    const ref = { domain: 'aircraft', id: ac.id };
    const locate = { lng: ac.lon, lat: ac.lat };
    if (prev?.present && !muted(rule, nowMs)) {
      if (state.onGround !== prev.onGround) alerts.push({ key: `w:${rule.id}:gs`, sev: 'info', cooldownSec: 120, title: prev.onGround ? `${name} took off` : `${name} landed`, ref, locate });
      if (state.emergency && !prev.emergency) alerts.push({ key: `w:${rule.id}:em`, sev: 'critical', cooldownSec: 300, title: `${name} declared emergency`, body: aircraftEmergencyText(ac), ref, locate });
      if (state.sunlit && !prev.sunlit) alerts.push({ key: `w:${rule.id}:sun`, sev: 'info', cooldownSec: 600, title: `${name} is sunlit — visible now`, body: 'Glowing against a darkening sky — look up 🌇', ref, locate });
    }
    return { state, alerts };
  }
  if (rule.domain === 'ship') {
    const sh = ships.get(Number(rule.objId));
    if (!sh || !shipLive(sh, nowS)) return { state: prev ? { ...prev, present: false } : null, alerts };
    const status = Number(sh.navStatus);
    const state = {
      present: true, lastPresentTs: nowMs, underway: status !== 1 && status !== 5 && Number(sh.sog) > 0.5,
      destination: trim(sh.destination), emergency: status === 14,
    };
    const ref = { domain: 'ship', id: sh.mmsi };
    const locate = { lng: sh.lon, lat: sh.lat };
    if (prev?.present && !muted(rule, nowMs)) {
      if (state.underway !== prev.underway) alerts.push({ key: `w:${rule.id}:uw`, sev: 'info', cooldownSec: 180, title: state.underway ? `${name} got underway` : `${name} anchored / moored`, ref, locate });
      if (state.destination && prev.destination && state.destination !== prev.destination) {
        alerts.push({ key: `w:${rule.id}:dest`, sev: 'info', cooldownSec: 300, title: `${name} → ${state.destination}`, body: 'Destination changed', ref, locate });
      }
      if (state.emergency && !prev.emergency) {
        const cls = shipDeviceClass(sh.mmsi);
        alerts.push(cls === 'device'
          ? { key: `w:${rule.id}:em`, sev: 'critical', cooldownSec: 300, title: `${name} distress (AIS-SART)`, body: '', ref, locate, emergencyOf: { cls, mmsi: sh.mmsi } }
          : { key: `w:${rule.id}:em`, sev: 'critical', cooldownSec: 300, title: `${name} distress signal (nav-status 14)`, body: 'Possible false alert — transponder misconfiguration (status 14 from a vessel MMSI; real SART / MOB / EPIRB beacons use MMSIs starting 970, 972 or 974).', ref, locate, emergencyOf: { cls, mmsi: sh.mmsi } });
      }
    }
    return { state, alerts };
  }
  return { state: prev ?? null, alerts };
}

// ---- geofences --------------------------------------------------------------------------------

export function insideShape(rule, lng, lat) {
  if (!finite(lng) || !finite(lat)) return false;
  if (rule.shape === 'circle' && Array.isArray(rule.center) && finite(rule.radiusM)) {
    return haversineMeters(rule.center[1], rule.center[0], lat, lng) <= rule.radiusM;
  }
  if (rule.shape === 'polygon') return insideRing(lng, lat, rule.ring);
  return false;
}

// The live objects of one store that have a finite position, in store order, with their
// latitudes and longitudes side by side and an index of them by latitude: rows of a quarter
// degree, each listing its objects in store order (`order` from `start[row]` to
// `start[row + 1]`). One scan reads each store once into these; every geofence and close
// approach visits only the rows of its band of latitudes. `old`, a list of the same store that
// is no longer used, gives its arrays to fill again and its objects' keys.
const ROWS_PER_DEG = 4;
const ROWS = 180 * ROWS_PER_DEG;
// Never decreasing with the latitude; latitudes beyond the poles share the end rows.
const rowOf = (lat) => Math.min(ROWS - 1, Math.max(0, Math.floor((lat + 90) * ROWS_PER_DEG)));

function liveList(store, isLive, nowS, old) {
  const size = store.size;
  const fits = old !== undefined && old.lat.length >= size;
  const room = size + (size >> 3);
  const objs = old?.objs ?? [];
  const lat = fits ? old.lat : new Float64Array(room);
  const lon = fits ? old.lon : new Float64Array(room);
  const row = fits ? old.row : new Int16Array(room);
  const order = fits ? old.order : new Int32Array(room);
  const start = old?.start.fill(0) ?? new Int32Array(ROWS + 1);
  const fill = old?.fill ?? new Int32Array(ROWS);
  let n = 0;
  for (const o of store.values()) {
    const la = o.lat;
    const lo = o.lon;
    if (typeof la !== 'number' || typeof lo !== 'number' || !Number.isFinite(la) || !Number.isFinite(lo) || !isLive(o, nowS)) continue;
    objs[n] = o;
    lat[n] = la;
    lon[n] = lo;
    const r = rowOf(la);
    row[n] = r;
    start[r + 1]++;
    n++;
  }
  objs.length = n;
  for (let r = 1; r <= ROWS; r++) start[r] += start[r - 1];
  fill.set(start.subarray(0, ROWS));
  for (let i = 0; i < n; i++) order[fill[row[i]]++] = i;
  return { objs, lat, lon, row, n, start, fill, order, keys: old?.keys ?? [], keyIds: old?.keyIds ?? [] };
}

// The key of the object at `i` of a list, made once for as long as the object at that place has
// that id (the list is always asked with the same prefix and field).
function keyAt(list, i, prefix, field) {
  const id = list.objs[i][field];
  if (list.keyIds[i] === id && list.keys[i] !== undefined && (typeof id === 'string' || typeof id === 'number')) return list.keys[i];
  list.keyIds[i] = id;
  return (list.keys[i] = `${prefix}${id}`);
}

// The rows that hold every latitude from south to north; all rows when either is not a number.
const firstRow = (south, north) => (Number.isNaN(south) || Number.isNaN(north) ? 0 : rowOf(south));
const lastRow = (south, north) => (Number.isNaN(south) || Number.isNaN(north) ? ROWS - 1 : rowOf(north));
const byIndex = (a, b) => a - b;

// The scan's view of the stores at `nowS` (scene seconds): {nowS, aircraft, ships} of live lists.
// It holds the positions as they were when it was made, so it serves one synchronous scan only.
// `spent`, the view of an earlier scan that nothing uses any more, is filled anew instead of new
// arrays (and is never taken for a scan again).
export function liveObjects(aircraft, ships, nowS, spent) {
  const old = spent?.aircraft && spent.ships ? spent : null;
  if (old) old.nowS = Number.NaN;
  return {
    nowS, aircraftStore: aircraft, shipsStore: ships,
    aircraft: liveList(aircraft, aircraftLive, nowS, old?.aircraftStore === aircraft ? old.aircraft : undefined),
    ships: liveList(ships, shipLive, nowS, old?.shipsStore === ships ? old.ships : undefined),
  };
}

// The scan's list of one store when `live` was made of that store at that time, else a new one.
function listOf(live, domain, store, nowS) {
  if (domain === 'aircraft') return live?.nowS === nowS && live.aircraftStore === store ? live.aircraft : liveList(store, aircraftLive, nowS);
  return live?.nowS === nowS && live.shipsStore === store ? live.ships : liveList(store, shipLive, nowS);
}

// A quick outside test before the great circle: a point further than the radius in latitude
// alone cannot be inside.
const M_PER_DEG_LAT = 111195;
function circleTest(rule) {
  const [clon, clat] = rule.center;
  const r = rule.radiusM;
  const dLat = r / M_PER_DEG_LAT;
  return (lng, lat) => Math.abs(lat - clat) <= dLat && haversineMeters(clat, clon, lat, lng) <= r;
}

// A rule's shape as {test, south, north, west, east, mid}: a point outside the latitudes
// south…north never passes the test, nor one outside west…east whose longitude is within 180° of
// `mid` (the test moves the others by 360° first), so the walk skips those without a call. The
// circle's band is a little wider than its test's own; its longitudes are not bounded.
function fenceOf(rule) {
  if (rule.shape === 'circle' && Array.isArray(rule.center) && finite(rule.radiusM)) {
    const clat = Number(rule.center[1]);
    const dLat = rule.radiusM / M_PER_DEG_LAT;
    const margin = 1e-9 * (1 + Math.abs(clat) + dLat);
    return { test: circleTest(rule), south: clat - dLat - margin, north: clat + dLat + margin, west: -Infinity, east: Infinity, mid: 0 };
  }
  if (rule.shape === 'polygon') {
    const ring = ringShape(rule.ring);
    // A corner that is not a number leaves the box without bounds: the test alone decides.
    if (!ring || [ring.minLat, ring.maxLat, ring.minLon, ring.maxLon].some(Number.isNaN)) return ring && { test: ring.test, south: -Infinity, north: Infinity, west: -Infinity, east: Infinity, mid: 0 };
    return { test: ring.test, south: ring.minLat, north: ring.maxLat, west: ring.minLon, east: ring.maxLon, mid: ring.mid };
  }
  return null;
}

// The keys (prefix + the object's key field) of the listed objects inside the fence, in list
// order, pushed onto `keys`.
function keysInside(keys, list, fence, prefix, field) {
  const { lat, lon, start, order } = list;
  const { test, south, north, west, east, mid } = fence;
  const hits = [];
  for (let r = firstRow(south, north), last = lastRow(south, north); r <= last; r++) {
    for (let k = start[r]; k < start[r + 1]; k++) {
      const i = order[k];
      const la = lat[i];
      if (la < south || la > north) continue;
      const lo = lon[i];
      const d = lo - mid;
      if (d <= 180 && d >= -180 && (lo < west || lo > east)) continue;
      if (test(lo, la)) hits.push(i);
    }
  }
  if (hits.length > 1) hits.sort(byIndex);
  for (const i of hits) keys.push(keyAt(list, i, prefix, field));
}

// True when the set holds exactly these keys in this order.
function sameKeys(set, keys) {
  if (!(set instanceof Set) || set.size !== keys.length) return false;
  let j = 0;
  for (const k of set) if (k !== keys[j++]) return false;
  return true;
}

// One geofence rule: {inside (Set of object keys), alerts}. `prev` is {inside, seeded} or absent;
// when nothing came or went, `inside` is prev.inside itself. Only live objects count; one that
// left the feed is not "known" and raises no exit. `live` is the scan's liveObjects of the same
// stores and time, made here when absent.
export function evaluateGeofence(rule, prev, { aircraft, ships, nowMs, nowS = nowMs / 1000, live }) {
  const keys = [];
  const fence = fenceOf(rule);
  if (fence && rule.domains?.aircraft) keysInside(keys, listOf(live, 'aircraft', aircraft, nowS), fence, 'a:', 'id');
  if (fence && rule.domains?.ships) keysInside(keys, listOf(live, 'ships', ships, nowS), fence, 's:', 'mmsi');
  const inside = sameKeys(prev?.inside, keys) ? prev.inside : new Set(keys);
  const alerts = [];
  if (prev?.seeded && inside !== prev.inside && !muted(rule, nowMs)) {
    const place = rule.kind === 'port' || rule.kind === 'airport';
    const dir = rule.direction ?? 'both';
    // The object behind a key, when it is still live in its store.
    const known = (key) => {
      if (key.startsWith('a:')) {
        const ac = aircraft.get(key.slice(2));
        return ac && aircraftLive(ac, nowS) && rule.domains?.aircraft ? { name: trim(ac.callsign) || String(ac.id), ref: { domain: 'aircraft', id: ac.id }, lng: ac.lon, lat: ac.lat } : null;
      }
      const sh = ships.get(Number(key.slice(2)));
      return sh && shipLive(sh, nowS) && rule.domains?.ships ? { name: trim(sh.name) || `MMSI ${sh.mmsi}`, ref: { domain: 'ship', id: sh.mmsi }, lng: sh.lon, lat: sh.lat } : null;
    };
    const alert = (key, verb, kind) => {
      const o = known(key);
      if (!o) return;
      alerts.push({ key: `g:${rule.id}:${kind}:${key}`, sev: 'info', cooldownSec: 120, title: `${o.name} ${verb} ${rule.name}`, ref: o.ref, locate: { lng: o.lng, lat: o.lat } });
    };
    if (dir === 'enter' || dir === 'both') for (const k of inside) if (!prev.inside.has(k)) alert(k, place ? 'arrived at' : 'entered', 'in');
    if (dir === 'leave' || dir === 'both') for (const k of prev.inside) if (!inside.has(k)) alert(k, place ? 'departed' : 'left', 'out');
  }
  return { inside, alerts };
}

// ---- close approaches ---------------------------------------------------------------------------

const KN = 0.514444;
const velocity = (sh) => {
  const sog = Number(sh.sog);
  const course = finite(Number(sh.cog)) && sh.cog !== null ? Number(sh.cog) : finite(Number(sh.hdg)) && sh.hdg !== null ? Number(sh.hdg) : null;
  if (!Number.isFinite(sog) || course === null) return [0, 0];
  const r = (course * Math.PI) / 180;
  return [sog * KN * Math.sin(r), sog * KN * Math.cos(r)];
};

// The closest point of approach of `other` to `own` on a local plane: {distM, tS} or null.
export function closestApproach(own, other) {
  const east = wrapDeltaLon(other.lon - own.lon) * Math.cos((own.lat * Math.PI) / 180) * 111320;
  const north = (other.lat - own.lat) * 110540;
  const [ve1, vn1] = velocity(own);
  const [ve2, vn2] = velocity(other);
  const ve = ve2 - ve1;
  const vn = vn2 - vn1;
  const v2 = ve * ve + vn * vn;
  if (v2 < 0.02) return null;
  const t = -(east * ve + north * vn) / v2;
  if (t < 0) return null;
  return { distM: Math.hypot(east + ve * t, north + vn * t), tS: t };
}

// The nearest qualifying approach to a followed ship, or null; the first in store order of equals.
// `live` is the scan's liveObjects of the same ships and time, made here when absent.
export function nearestApproach(own, ships, nowS, live) {
  const { objs, lat, lon, start, order } = listOf(live, 'ships', ships, nowS);
  const olat = own.lat;
  const olon = own.lon;
  const south = Number(olat) - 0.2 - 1e-9;
  const north = Number(olat) + 0.2 + 1e-9;
  // The ships near enough in latitude and longitude, then in store order as the stores hold them.
  const near = [];
  for (let r = firstRow(south, north), last = lastRow(south, north); r <= last; r++) {
    for (let k = start[r]; k < start[r + 1]; k++) {
      const i = order[k];
      if (Math.abs(lat[i] - olat) > 0.2 || Math.abs(wrapDeltaLon(lon[i] - olon)) > 0.2) continue;
      near.push(i);
    }
  }
  if (near.length > 1) near.sort(byIndex);
  let best = null;
  for (const i of near) {
    const o = objs[i];
    if (o.mmsi === own.mmsi || haversineMeters(olat, olon, lat[i], lon[i]) > 15000) continue;
    const c = closestApproach(own, o);
    if (!c || c.distM > 1000 || c.tS > 1200) continue;
    if (!best || c.distM < best.distM) best = { ...c, other: o };
  }
  return best;
}

// ---- inbox --------------------------------------------------------------------------------------

export function pushInbox(inbox, entry) {
  inbox.unshift(entry);
  if (inbox.length > INBOX_MAX) inbox.length = INBOX_MAX;
  return inbox;
}

export function badgeText(inbox) {
  const n = inbox.filter((e) => !e.read).length;
  return n === 0 ? null : n > 99 ? '99+' : String(n);
}

// Cool-downs: true when the key may fire now (and the time is noted); expired keys are dropped
// by `pruneCooldowns` each scan so the map does not grow for ever.
export function takeCooldown(fired, key, cooldownSec, nowMs) {
  if (key === null || key === undefined) return true;
  const last = fired.get(key);
  if (last !== undefined && nowMs - last.at < cooldownSec * 1000) return false;
  fired.set(key, { at: nowMs, until: nowMs + cooldownSec * 1000 });
  return true;
}
export function pruneCooldowns(fired, nowMs) {
  for (const [k, v] of fired) if (v.until <= nowMs) fired.delete(k);
}

// ---- stored records -----------------------------------------------------------------------------

export function readJson(storage, key, fallback) {
  try {
    const raw = storage?.getItem(key);
    return raw === null || raw === undefined ? fallback : JSON.parse(raw);
  } catch {
    return fallback;
  }
}

export function loadRules(storage, key) {
  const v = readJson(storage, key, []);
  const list = Array.isArray(v) ? v.filter((r) => r && typeof r === 'object' && (r.type === 'watch' || r.type === 'geofence')) : [];
  const kept = list.filter((r) => !(r.type === 'watch' && r.domain === 'satellite' && typeof r.objId === 'string' && (r.objId.length > 5 || /\s/.test(r.objId))));
  return { rules: kept, dropped: kept.length !== list.length };
}

export function loadPrefs(storage, key) {
  const v = readJson(storage, key, null);
  const o = v && typeof v === 'object' ? v : {};
  return { os: o.os !== false, loop: o.loop !== false, snoozeUntil: finite(o.snoozeUntil) ? o.snoozeUntil : 0 };
}

export const portKeyOf = (lng, lat) => `${Number(lng).toFixed(3)},${Number(lat).toFixed(3)}`;

export function zoneRule(shape, { id, nowMs }) {
  const c = shape.shape === 'circle' ? shape.center : shape.ring[0];
  return {
    id, type: 'geofence', kind: 'zone', name: `Zone @ ${c[1].toFixed(1)}, ${c[0].toFixed(1)}`, enabled: true, muteUntil: 0, created: nowMs,
    shape: shape.shape, center: shape.shape === 'circle' ? shape.center : null, radiusM: shape.shape === 'circle' ? shape.radiusM : null,
    ring: shape.shape === 'polygon' ? shape.ring : null, domains: { aircraft: true, ships: true }, direction: 'both',
  };
}

export function placeRule(kind, name, lng, lat, { id, nowMs }) {
  const port = kind === 'port';
  return {
    id, type: 'geofence', kind, portKey: portKeyOf(lng, lat), name: `${port ? 'Port' : 'Airport'}: ${name}`, enabled: true, muteUntil: 0, created: nowMs,
    shape: 'circle', center: [lng, lat], radiusM: port ? 5000 : 9000, ring: null, domains: { aircraft: !port, ships: port }, direction: 'both',
  };
}
