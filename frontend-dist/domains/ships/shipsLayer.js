// The ships layer's logic: the page's ship store fed by `ships-update`, the broadcast preferences
// pushed to the backend, the once-a-second render into the `ships` and `ship-trails` sources, and
// the rules of MMSI kinds, ages and distress. Pure of the DOM: the map, the bridge and the
// settings are handed in, so node's test runner drives it with fakes.

import { shipTypeInfo } from '../../shipTypes.js';
import { shipperCodeForShip } from '../../operators.js';
import { decimateByGroup, getViewportBox, getViewCenter } from '../../map/viewport.js';
import { emptyFeatureCollection, renderInterval, storeCap, sameDrawnFeature } from '../../map/render.js';
import { fmtSpeedKnots, ageText } from '../../core/units.js';
import { boxForPrefs, createPrefsPusher as createSharedPrefsPusher } from '../../core/prefsPusher.js';

export { boxForPrefs, debounce, PREFS_DEBOUNCE_MS } from '../../core/prefsPusher.js';
import { isLayerOn } from '../../core/state.js';
import { sceneNowSeconds } from '../../core/geodesy.js';

export const LIVE_MS = 1_800_000;
export const EXPIRY_MS = 94_694_400_000;
export const DISTRESS_FRESH_MS = 600_000;
export const VIEWPORT_EXTRA = 6000;
export const BUDGET_CEILING = 250_000;
export const TRAIL_SPEED_FLOOR_KN = 0.5;
export const TRAIL_JUMP_CEILING_KN = 80;
export const SHIP_CACHE_NAMES = ['ships', 'shipsStale', 'shipsOut', 'shipsStaleOut'];

export const OFFLINE_WINDOWS = {
  off: [0, 'off'], '1h': [3_600_000, '1 h'], '6h': [21_600_000, '6 h'], '24h': [86_400_000, '24 h'],
  '3d': [259_200_000, '3 d'], '1w': [604_800_000, '1 w'], '1mo': [2_592_000_000, '1 mo'],
  '6mo': [15_552_000_000, '6 mo'], '1y': [31_536_000_000, '1 y'], '3y': [94_608_000_000, '3 y'],
};

export function offlineShipsWindowMs(settings, statusFilterHasOffline = false) {
  const w = (OFFLINE_WINDOWS[settings?.offlineShipsWindow] ?? OFFLINE_WINDOWS.off)[0];
  return statusFilterHasOffline ? Math.max(w, 86_400_000) : w;
}

export function shipAgeMs(ship, nowMs) {
  const t = Number(ship?.lastSeen);
  if (!Number.isFinite(t) || t <= 0) return 0;
  return Math.max(0, nowMs - t);
}

export function shipAgeClass(ageMs) {
  if (ageMs < LIVE_MS) return 'live';
  return ageMs <= EXPIRY_MS ? 'offline' : 'expired';
}

export const isFreshShip = (ship, nowMs) => shipAgeMs(ship, nowMs) < DISTRESS_FRESH_MS;

// "placeholder", "station" or "" (a valid vessel identity).
export function mmsiKind(mmsi) {
  const text = typeof mmsi === 'number' ? (Number.isInteger(mmsi) ? String(mmsi) : '') : String(mmsi ?? '').trim();
  if (!/^\d+$/.test(text)) return 'placeholder';
  const n = Number(text);
  if (!(n > 0)) return 'placeholder';
  const digits = String(n);
  if (digits.length < 9) return 'station';
  if (digits.length > 9 || /^(\d)\1{8}$/.test(digits) || n === 123456789 || n === 987654321) return 'placeholder';
  if (n >= 111_201_000 && n <= 111_775_999) return '';
  if (n < 200_000_000 || digits.endsWith('000000')) return 'placeholder';
  const mid = Number(digits.slice(0, 3));
  if (n < 800_000_000 && (mid < 201 || mid > 775)) return 'placeholder';
  return '';
}
export const isOddMmsi = (mmsi) => mmsiKind(mmsi) !== '';

export function isDistressBeaconMmsi(mmsi) {
  const text = typeof mmsi === 'number' ? (Number.isInteger(mmsi) ? String(mmsi) : '') : String(mmsi ?? '').trim();
  return /^(970|972|974)\d{6}$/.test(text);
}
export const isShipDistress = (ship, nowMs) => Number(ship?.navStatus) === 14 && isFreshShip(ship, nowMs);
export function shipDistressClass(mmsi, status, fresh) {
  if (Number(status) !== 14 || !fresh) return null;
  return isDistressBeaconMmsi(mmsi) ? 'device' : 'vessel';
}
export function isNotableShip(ship, nowMs) {
  if (isShipDistress(ship, nowMs)) return true;
  const t = Number(ship?.type);
  return t === 35 || t === 51 || t === 55 || t === 58 || shipTypeInfo(t).cat === 'military';
}

// The store limit of one frame: the budget, or room for the view-box head on top of it.
export function ingestLimit(maxShips, viewport, filtersActive, frameRows) {
  const base = storeCap(Math.max(0, Number(maxShips) || 0));
  if (filtersActive || viewport !== true) return base;
  return Math.min(base + VIEWPORT_EXTRA, Math.max(base, frameRows));
}

const R_NM = 6371 / 1.852;
export function distanceNm(lat1, lon1, lat2, lon2) {
  const rad = Math.PI / 180;
  const a = Math.sin(((lat2 - lat1) * rad) / 2) ** 2 +
    Math.cos(lat1 * rad) * Math.cos(lat2 * rad) * Math.sin(((lon2 - lon1) * rad) / 2) ** 2;
  return 2 * R_NM * Math.asin(Math.min(1, Math.sqrt(a)));
}

// Trail segments of one trail ([lon, lat, sog, tMs] points) that imply at most 80 kn.
export function trailSegments(points) {
  const out = [];
  for (let i = 1; i < points.length; i++) {
    const [lo1, la1, s1, t1] = points[i - 1];
    const [lo2, la2, s2, t2] = points[i];
    const hours = Math.max(1000, t2 - t1) / 3_600_000;
    if (distanceNm(la1, lo1, la2, lo2) / hours > TRAIL_JUMP_CEILING_KN) continue;
    out.push({ coords: [[lo1, la1], [lo2, la2]], sog: ((Number(s1) || 0) + (Number(s2) || 0)) / 2 });
  }
  return out;
}

export function appendTrailPoint(trail, ship, nowMs, maxPoints) {
  const last = trail[trail.length - 1];
  if (last && last[3] > nowMs) trail.length = 0;
  const prev = trail[trail.length - 1];
  if (prev && prev[0] === ship.lon && prev[1] === ship.lat) return trail;
  trail.push([ship.lon, ship.lat, Number(ship.sog) || 0, nowMs]);
  while (trail.length > maxPoints) trail.shift();
  return trail;
}

const numOrNull = (v) => (v === null || v === undefined || v === '' || v === 'null' || !Number.isFinite(Number(v)) ? null : Number(v));

export function shipLabel(ship, labelDetail, ageClass, ageText, settings) {
  if (labelDetail === 'off' || !labelDetail) return '';
  const name = String(ship.name ?? '').trim() || String(ship.mmsi);
  if (labelDetail === 'basic') return name;
  if (ageClass === 'offline') return `${name}\n${ageText}`;
  const sog = numOrNull(ship.sog);
  return sog === null ? name : `${name}\n${fmtSpeedKnots(sog, settings)}`;
}

export const createPrefsPusher = (invoke, { log = console } = {}) =>
  createSharedPrefsPusher(invoke, 'set_ship_broadcast_prefs', {
    log,
    onApplied: (applied, prefs) => {
      if (applied !== prefs.budget) log.info?.(`[ships] broadcast budget clamped by the backend to ${applied} (asked ${prefs.budget})`);
    },
  });

// The report's time and age are all a style, filter or label does not read of a ship.
const UNDRAWN = new Set(['ageMs', 'lastSeen']);

// Whether report b repeats report a but for its time (an absent field and an undefined one are
// the same): every field of a feature but the time and what follows from it is then as a's.
export function sameReportButTime(a, b) {
  for (const k in b) if (k !== 'lastSeen' && a[k] !== b[k]) return false;
  for (const k in a) if (k !== 'lastSeen' && a[k] !== b[k]) return false;
  return true;
}

// A pass makes at most this many new features in one task of the page's, then goes on in the
// next (a feature of a ship the layer has not drawn yet costs a few microseconds, more while the
// page's script is still cold: the first frame of 10,000 ships took one task of 60-120 ms).
export const FEATURES_PER_TASK = 1000;
// ... and goes on in the next task once it has run this long in one (ms, the layer's clock).
export const PASS_TASK_MS = 16;

export function createShipsLayer({
  uiState, settings, map, queue, invoke, now = () => Date.now(), onEmergencies = () => {}, log = console,
  featuresPerTask = FEATURES_PER_TASK, passTaskMs = PASS_TASK_MS, later = (fn) => setTimeout(fn, 0),
}) {
  let filter = { active: () => false, matches: () => true, holdsLostStatus: () => false };
  const features = new Map(); // mmsi -> {src, feature, ageClass, look, stamp}
  const pusher = invoke ? createPrefsPusher(invoke, { log }) : null;
  let lastRender = 0;
  let lastCount = 0;
  let emptied = false;
  let stampSeq = 0;
  let lastSource = null; // the ships source last written, with the features and stamps given it
  let lastOut = [];
  let lastStamps = new Map();
  let trailsOff = false; // the trails source was last given the empty collection for trails off
  let trailsDirty = true; // a trail grew, restarted or went since the trails source was written
  let lastTrailsSource = null;
  let made = 0; // features made so far
  let generation = 0; // bumped by whatever changes the store or the features under a pass
  let passing = null; // a pass that goes on in a later task

  const tracked = () => (uiState.playback?.active ? new Set() : uiState.trackedIds?.ships ?? new Set());
  const isTracked = (mmsi, t = tracked()) => t.size > 0 && (t.has(mmsi) || t.has(String(mmsi)));
  // While a recording plays, the layer shows what the recording shows and ages follow its clock;
  // the backend's broadcast preferences stay with the live chip.
  const layerOn = () => isLayerOn(uiState, 'ships');
  const liveChipOn = () => uiState.showShips === true;
  const clock = () => sceneNowSeconds(uiState, now()) * 1000;

  function ingestShipsFrame(payload) {
    if (!payload || !Array.isArray(payload.ships)) return;
    generation++;
    const rows = payload.ships;
    for (const r of rows) r.mmsi = Number(r.mmsi);
    const store = uiState.ships;
    const t = tracked();
    const nowMs = clock();
    const kept = new Set();
    const put = (r) => {
      if (kept.has(r.mmsi)) return;
      kept.add(r.mmsi);
      store.set(r.mmsi, r);
    };
    if (!layerOn()) {
      for (const r of rows) if (isShipDistress(r, nowMs) || isTracked(r.mmsi, t)) put(r);
      uiState.matchingTotals.ships = 0;
    } else {
      const active = filter.active();
      const cap = ingestLimit(settings.maxShips, payload.viewport, active, rows.length);
      let cands = rows;
      if (active) {
        cands = rows.filter((r) => filter.matches(r, shipAgeClass(shipAgeMs(r, nowMs))));
        uiState.matchingTotals.ships = cands.length;
        if (cands.length > cap) cands = [...cands.filter((r) => store.has(r.mmsi)), ...cands.filter((r) => !store.has(r.mmsi))];
      } else {
        uiState.matchingTotals.ships = 0;
      }
      if (cands.length > cap) {
        const key = (r) => (Number.isFinite(Number(r.lastSeen)) && Number(r.lastSeen) > 0 ? Number(r.lastSeen) : Infinity);
        cands = cands.map((r, i) => [r, i]).sort((a, b) => key(b[0]) - key(a[0]) || a[1] - b[1]).map(([r]) => r);
      }
      for (let i = 0; i < cands.length && i < cap; i++) put(cands[i]);
      for (const r of rows) if (isShipDistress(r, nowMs)) put(r);
      const sel = uiState.selectedShipMmsi;
      for (const r of rows) if (isTracked(r.mmsi, t) || r.mmsi === sel) put(r);
    }
    for (const id of [...store.keys()]) if (!kept.has(id) && !isTracked(id, t)) store.delete(id);
  }

  function featureOf(ship, nowMs, ageMs, ageClass, t) {
    let f = features.get(ship.mmsi);
    const fresh = !f || f.src !== ship; // a report this feature has not seen yet
    // A new report that repeats the one the feature was made from but for its time (most ships
    // of a frame: they report from where they were) updates that feature in place, so a frame of
    // ships that did not change makes no feature and gives the map nothing.
    const changed = fresh && !(f && sameReportButTime(f.src, ship));
    const before = changed ? f : null;
    let notableBefore = null;
    if (changed) {
      const info = shipTypeInfo(Number(ship.type));
      const props = {
        mmsi: ship.mmsi, name: String(ship.name ?? '').trim() || String(ship.mmsi), lat: ship.lat, lon: ship.lon,
        sog: numOrNull(ship.sog), cog: numOrNull(ship.cog), hdg: numOrNull(ship.hdg), type: ship.type ?? null,
        destination: ship.destination ?? null, eta: ship.eta ?? null, imo: ship.imo ?? null, callsign: ship.callsign ?? null,
        lengthM: ship.lengthM ?? null, beamM: ship.beamM ?? null, draftM: ship.draftM ?? null, navStatus: ship.navStatus ?? null,
        rateOfTurn: ship.rateOfTurn ?? null, posAccuracy: ship.posAccuracy ?? null, lastSeen: ship.lastSeen, source: ship.source ?? null,
        shipperCode: shipperCodeForShip(ship.name, ship.type), shipTypeCat: info.cat, notable: isNotableShip(ship, nowMs),
      };
      made++;
      f = { src: ship, ageClass: null, look: null, stamp: ++stampSeq, feature: { type: 'Feature', id: ship.mmsi, geometry: { type: 'Point', coordinates: [ship.lon, ship.lat] }, properties: props } };
      features.set(ship.mmsi, f);
    } else if (fresh) {
      const p = f.feature.properties;
      notableBefore = p.notable;
      f.src = ship;
      p.lastSeen = ship.lastSeen;
      p.notable = isNotableShip(ship, nowMs);
    }
    const p = f.feature.properties;
    p.ageMs = ageMs;
    p.ageClass = ageClass;
    p.emergency = isShipDistress(ship, nowMs);
    p.tracked = isTracked(ship.mmsi, t);
    if (fresh || f.ageClass !== ageClass) {
      p.label = shipLabel(ship, settings.labelDetail, ageClass, ageText(ageMs), settings);
      f.ageClass = ageClass;
    }
    // What the style draws of it beyond the record (the age is not drawn): a change is a new stamp.
    const look = `${p.ageClass},${p.emergency},${p.tracked},${p.label}`;
    if (!changed && (f.look !== look || (notableBefore !== null && notableBefore !== p.notable))) f.stamp = ++stampSeq;
    // A new report that leaves everything drawn as it was (the same position, only a later
    // time) keeps the stamp, so the map is not given it again.
    if (before && before.look === look && sameDrawnFeature(before.feature, f.feature, UNDRAWN)) f.stamp = before.stamp;
    f.look = look;
    return f;
  }

  // The map's copy of a ship that kept its stamp holds the older report's times; the details
  // card reads the current one from here.
  function propertiesOf(mmsi) {
    return features.get(Number(mmsi))?.feature.properties ?? null;
  }

  function renderShips(force = false) {
    if (!map.getSource?.('ships')) return;
    const nowWall = now();
    if (!force && (passing || nowWall - lastRender < renderInterval(lastCount, 1000))) return;
    if (queue.isSetDataPending('ships')) return;
    passing = null;
    lastRender = nowWall;
    const store = uiState.ships;
    if (store.size === 0) {
      if (!emptied) {
        queue.queueSetData('ships', emptyFeatureCollection());
        queue.queueSetData('ship-trails', emptyFeatureCollection());
        lastOut = [];
        trailsOff = true;
        uiState.shipTrails.clear();
        features.clear();
        uiState.visibleCounts.ships = 0;
        uiState.emergencyCounts.ships = 0;
        emptied = true;
      }
      lastCount = 0;
      return;
    }
    emptied = false;
    const nowMs = clock();
    const playback = uiState.playback?.active === true;
    const W = offlineShipsWindowMs(settings, filter.holdsLostStatus());
    const live = [];
    const offline = [];
    let emergencies = 0;
    const t = tracked();
    const extras = [];
    const filtering = filter.active();
    for (const ship of store.values()) {
      const distress = isShipDistress(ship, nowMs);
      if (distress) emergencies++;
      const ageMs = shipAgeMs(ship, nowMs);
      const ageClass = shipAgeClass(ageMs);
      const cand = { key: ship.mmsi, lat: ship.lat, lon: ship.lon, ship, ageMs, ageClass };
      if (distress || isTracked(ship.mmsi, t)) extras.push(cand);
      if (filtering && !filter.matches(ship, ageClass)) continue;
      if (!playback && ageClass !== 'live' && ageMs > W) continue;
      (ageClass === 'live' ? live : offline).push(cand);
    }
    const pinned = new Set([...t].map(Number));
    if (uiState.selectedShipMmsi) pinned.add(uiState.selectedShipMmsi);
    const budget = Math.max(0, Number(settings.maxShips) || 0);
    const chosen = decimateByGroup(live, offline, budget, getViewportBox(map), getViewCenter(map), pinned, W > 0 || playback, SHIP_CACHE_NAMES);
    const taken = new Set(chosen.map((c) => c.key));
    for (const c of extras) if (!taken.has(c.key)) { taken.add(c.key); chosen.push(c); }
    uiState.visibleCounts.ships = chosen.length;
    uiState.emergencyCounts.ships = emergencies;
    const trailsOn = settings.showTrails === true && map.getZoom() >= (Number(settings.trailMinZoom) || 1) && Number(settings.trailMaxPoints ?? 8) > 0;
    // The map is given the ships only when what it draws of them changed (ships are drawn where
    // they were reported: a still map with ships is not redrawn), and then only the changes.
    const source = map.getSource('ships');
    const pass = {
      chosen, next: 0, out: [], stamps: new Map(), nowMs, t, trailsOn, source, emergencies, generation,
      changed: source !== lastSource || chosen.length !== lastOut.length, split: false, made: false,
    };
    // Many ships the layer has no feature of yet (the first frames), or a selection that took long:
    // the features are made in tasks of their own, after this one's selection.
    if (now() - nowWall >= passTaskMs) return goOnLater(pass);
    let unknown = 0;
    for (const c of chosen) if (!features.has(c.key) && ++unknown > featuresPerTask) return goOnLater(pass);
    goOn(pass, nowWall);
  }

  function goOnLater(pass) {
    pass.split = true;
    passing = pass;
    later(() => {
      if (passing !== pass) return;
      passing = null;
      goOn(pass);
    });
  }

  // The features of a pass, FEATURES_PER_TASK new ones a task, then what the map is given (in a
  // task of its own after a pass split over several or one that took long). A pass whose store or
  // features changed meanwhile (a frame came in) is left: the next pass draws the newer frame,
  // and no older one reaches the map after it.
  function goOn(pass, started = now()) {
    if (pass.generation !== generation) return;
    const { chosen, out, stamps, nowMs, t, trailsOn } = pass;
    const store = uiState.ships;
    const until = made + featuresPerTask;
    for (; pass.next < chosen.length; pass.next++) {
      if (made >= until || (pass.next % 512 === 511 && now() - started >= passTaskMs)) return goOnLater(pass);
      const c = chosen[pass.next];
      const f = featureOf(c.ship, nowMs, c.ageMs, c.ageClass, t);
      if (!pass.changed && (lastOut[out.length] !== f.feature || lastStamps.get(c.ship.mmsi) !== f.stamp)) pass.changed = true;
      out.push(f.feature);
      stamps.set(c.ship.mmsi, f.stamp);
      if (trailsOn && c.ageClass === 'live' && (Number(c.ship.sog) || 0) > TRAIL_SPEED_FLOOR_KN && !isOddMmsi(c.ship.mmsi)) {
        const trail = uiState.shipTrails.get(c.ship.mmsi) ?? [];
        const n = trail.length;
        const end = trail[n - 1];
        uiState.shipTrails.set(c.ship.mmsi, appendTrailPoint(trail, c.ship, nowMs, Number(settings.trailMaxPoints ?? 8)));
        if (trail.length !== n || trail[trail.length - 1] !== end) trailsDirty = true;
      }
    }
    if ((pass.split || now() - started >= passTaskMs) && !pass.made) {
      pass.made = true;
      return goOnLater(pass);
    }
    const { changed, source } = pass;
    for (const id of [...features.keys()]) if (!store.has(id)) features.delete(id);
    for (const id of [...uiState.shipTrails.keys()]) {
      if (store.has(id)) continue;
      uiState.shipTrails.delete(id);
      trailsDirty = true;
    }
    lastCount = out.length;
    if (changed) {
      queue.queueFeatures('ships', out, stamps);
      lastSource = source;
      lastOut = out;
      lastStamps = stamps;
    }
    if (pass.emergencies > 0) onEmergencies();
    const trailsSource = map.getSource('ship-trails');
    if (!trailsOn) {
      if (!trailsOff || trailsSource !== lastTrailsSource) queue.queueSetData('ship-trails', emptyFeatureCollection());
      trailsOff = true;
      trailsDirty = true;
      lastTrailsSource = trailsSource;
      return;
    }
    if (!trailsDirty && !trailsOff && trailsSource === lastTrailsSource) return;
    trailsOff = false;
    trailsDirty = false;
    lastTrailsSource = trailsSource;
    const segs = [];
    for (const [mmsi, pts] of uiState.shipTrails) {
      if (pts.length < 2 || isOddMmsi(mmsi)) continue;
      const s = store.get(mmsi);
      const shipperCode = s ? shipperCodeForShip(s.name, s.type) : '';
      const shipTypeCat = s ? shipTypeInfo(Number(s.type)).cat : 'unknown';
      for (const seg of trailSegments(pts)) {
        segs.push({ type: 'Feature', geometry: { type: 'LineString', coordinates: seg.coords }, properties: { mmsi, shipperCode, shipTypeCat, sog: seg.sog } });
      }
    }
    queue.queueSetData('ship-trails', { type: 'FeatureCollection', features: segs });
  }

  function currentPrefs() {
    const budget = Math.round(Math.min(BUDGET_CEILING, Math.max(2000, Number.isFinite(Number(settings.maxShips)) ? Number(settings.maxShips) : 0)));
    const sel = uiState.selectedShipMmsi;
    let viewBox = null;
    if (!uiState.playback?.active && liveChipOn()) {
      try {
        viewBox = boxForPrefs(getViewportBox(map));
      } catch {
        viewBox = null;
      }
    }
    return { budget, filterActive: filter.active(), selectedMmsi: liveChipOn() && Number.isFinite(sel) && sel > 0 ? sel : null, viewBox };
  }

  return {
    ingestShipsFrame,
    renderShips,
    renderNow: () => renderShips(true),
    propertiesOf,
    pushShipBroadcastPrefs: () => (pusher ? pusher.push(currentPrefs()) : Promise.resolve()),
    currentPrefs,
    setFilter(hooks) {
      filter = hooks;
    },
    invalidateFeatures() {
      generation++;
      features.clear();
    },
    freeShipsMemory() {
      generation++;
      const t = tracked();
      for (const id of [...uiState.ships.keys()]) if (!isTracked(id, t)) uiState.ships.delete(id);
      uiState.shipTrails.clear();
      features.clear();
      queue.queueSetData('ships', emptyFeatureCollection());
      queue.queueSetData('ship-trails', emptyFeatureCollection());
      lastOut = [];
      trailsOff = true;
    },
    resetStore() {
      generation++;
      uiState.ships.clear();
      uiState.shipTrails.clear();
      features.clear();
    },
  };
}
