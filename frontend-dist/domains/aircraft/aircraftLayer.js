// The aircraft layer's logic: the store fed by aircraft frames, ages and the feed-lag allowance,
// dead reckoning with eased corrections, the render pass that turns the store into the
// `aircraft` and `trails` collections, and the last-seen window sent to the backend.
// No DOM: the map, the update queue, the clock, the filter and the bridge come in as arguments,
// so node's test runner drives the real pass with fakes.

import { boxForPrefs, createPrefsPusher } from '../../core/prefsPusher.js';
import { renderCap, storeCap, renderInterval, emptyFeatureCollection, movedOnScreen, sameDrawnFeature } from '../../map/render.js';
import { haversineMeters, initialBearingDeg, correctionFor, smoothedPosition, sceneNowSeconds } from '../../core/geodesy.js';
import { isLayerOn, trackedIdsFor, lastSeenWindow } from '../../core/state.js';
import {
  LIVE_THRESHOLD_MS, aircraftClassOf, aircraftMakerOf, isAircraftEmergency, isFreshAircraft,
  isNotableAircraft, positionTimeOf,
} from './aircraftClass.js';
import { aircraftCategoryFromCallsign } from '../../typeCats.js';
import { airlineCodeFromCallsign } from '../../operators.js';
import { getViewportBox, getViewCenter, selectAircraft } from './aircraftDecimate.js';

export { emergencyPulse } from '../../map/pulse.js';

export const FEED_LAG_CAP_MS = 600000;
export const LOST_FILTER_FLOOR_MS = 86400000;
export const TRAIL_REFRESH_MS = 1000;
const DERIVE_MAX_S = 60;
const DERIVE_MIN_M = 30;

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
// The age is all a style, filter or label does not read of an aircraft.
const UNDRAWN = new Set(['ageMs']);

// No filter until the filter panel registers its own.
export const NO_AIRCRAFT_FILTER = Object.freeze({
  active: () => false,
  matches: () => true,
  holdsLostStatus: () => false,
});

export function aircraftAgeMs(rec, nowMs) {
  const t = positionTimeOf(rec);
  if (!t) return 0;
  return Math.max(0, nowMs - t * 1000);
}

export function aircraftAgeClass(ageMs, lagMs) {
  return Math.max(0, ageMs - lagMs) >= LIVE_THRESHOLD_MS ? 'lost' : 'live';
}

export function aircraftLabel(rec, detail, unitDistance) {
  if (detail !== 'basic' && detail !== 'extended') return '';
  const name = String(rec.callsign ?? '').trim() || String(rec.id ?? '').trim();
  if (!name) return '';
  if (detail === 'basic') return name;
  let second = '';
  if (rec.onGround === true) second = 'GND';
  else if (isNum(rec.alt)) {
    if (unitDistance === 'imperial') {
      const feet = rec.alt / 0.3048;
      second = feet >= 18000 ? `FL${Math.round(feet / 100)}` : `${Math.round(feet / 500) * 500 || 0} ft`;
    } else {
      second = `${(Math.round(rec.alt / 50) * 50 || 0).toLocaleString('en-US')} m`;
    }
  }
  return second ? `${name}\n${second}` : name;
}

// The properties that change only with the record (a new frame) or the label settings.
export function describeAircraft(rec, settings) {
  const category = aircraftCategoryFromCallsign(rec.callsign);
  return {
    id: rec.id,
    callsign: rec.callsign || rec.id,
    origin: rec.origin ?? null,
    alt: isNum(rec.alt) ? rec.alt : null,
    vel: isNum(rec.vel) ? rec.vel : null,
    hdg: isNum(rec.hdg) ? rec.hdg : 0,
    vRate: isNum(rec.vRate) ? rec.vRate : null,
    onGround: rec.onGround === true,
    airlineCode: airlineCodeFromCallsign(rec.callsign),
    aircraftType: category,
    acClass: aircraftClassOf(rec),
    maker: aircraftMakerOf(rec),
    acType: rec.acType ?? '',
    category: rec.category ?? '',
    notable: false,
    label: aircraftLabel(rec, settings.labelDetail, settings.unitDistance),
    ageMs: 0,
    ageClass: 'live',
    emergency: false,
    tracked: false,
  };
}

// Stable: members of `first` keep their order, and so do the others behind them.
function partition(list, first) {
  const a = [];
  const b = [];
  for (const x of list) (first(x) ? a : b).push(x);
  return a.concat(b);
}

const clampTick = (v) => Math.min(1000, Math.max(100, Number(v) || 400));

// The backend's ceiling of the pushed budget (its frames never hold more than 50,000 anyway).
export const BROADCAST_BUDGET_CEILING = 250000;

export function createAircraftLayer({
  uiState,
  settings,
  map,
  queue,
  clock = { nowMs: () => Date.now() },
  filter = NO_AIRCRAFT_FILTER,
  invoke = null,
  decimator = null,
  drawRoute = null,
  onEmergencies = () => {},
  log = console,
}) {
  const store = uiState.aircraft;
  const trails = uiState.trails;
  const features = new Map(); // id -> {feature, rec, gen}
  let generation = 0;
  let stampSeq = 0;
  let feedLagMark = 0;
  let lastTrailsAt = 0;
  let trailsEmptyWritten = false;
  let lastSource = null;
  let lastDrawn = []; // the features last given to the map, in order
  let lastSourceWritten = null;
  let lastTrailsOn = null;
  let trailsDirty = true;
  let lastWindowSent;
  let filterHooks = filter;
  const pusher = invoke ? createPrefsPusher(invoke, 'set_aircraft_broadcast_prefs', { log }) : null;
  let prefsBox = null; // the view box last read for the broadcast preferences

  const wallMs = () => clock.nowMs();
  // Ages, dead reckoning and freshness follow the playback position while a recording plays.
  const layerMs = (wall = wallMs()) => sceneNowSeconds(uiState, wall) * 1000;
  const tracked = () => trackedIdsFor(uiState, 'aircraft');
  const filterActive = () => {
    try {
      return !!filterHooks.active();
    } catch {
      return false;
    }
  };

  function feedLagMs(nowMs = wallMs()) {
    if (uiState.playback.active || !isLayerOn(uiState, 'aircraft') || !feedLagMark) return 0;
    return Math.min(FEED_LAG_CAP_MS, Math.max(0, nowMs - feedLagMark));
  }

  function lostWindowMs() {
    const ms = lastSeenWindow(settings.lostAircraftWindow).ms;
    return filterHooks.holdsLostStatus?.() ? Math.max(ms, LOST_FILTER_FLOOR_MS) : ms;
  }

  function reportingState(rec, nowMs = layerMs()) {
    return aircraftAgeClass(aircraftAgeMs(rec, nowMs), feedLagMs());
  }

  // `nowS` is the layer clock in seconds, `wall` the wall clock in ms (the easing runs on it).
  function storeAircraftRecord(state, nowS, wall = wallMs()) {
    const id = String(state.id);
    const prev = store.get(id);
    let { vel, hdg } = state;
    if (prev && (!isNum(vel) || !isNum(hdg))) {
      const d = nowS - prev.tServer;
      if (d > 0 && d < DERIVE_MAX_S) {
        const dist = haversineMeters(prev.lat, prev.lon, state.lat, state.lon);
        if (dist > DERIVE_MIN_M) {
          if (!isNum(vel)) vel = dist / d;
          if (!isNum(hdg)) hdg = initialBearingDeg(prev.lat, prev.lon, state.lat, state.lon);
        }
      }
    }
    const rec = {
      ...state,
      id,
      vel: vel ?? null,
      hdg: hdg ?? null,
      tServer: isNum(state.timePos) && state.timePos > 0 ? state.timePos : nowS,
      correctionLon: 0,
      correctionLat: 0,
      correctionStart: 0,
    };
    if (prev) {
      const c = correctionFor(prev, rec, nowS, wall);
      // A position that is not a number cannot be eased from; it simply appears.
      if (isNum(c.correctionLon) && isNum(c.correctionLat)) Object.assign(rec, c);
    }
    store.set(id, rec);
    return rec;
  }

  function ingestAircraftFrame(payload) {
    if (!payload || !Array.isArray(payload.states)) return;
    const wall = wallMs();
    const nowMs = layerMs(wall);
    const nowS = nowMs / 1000;
    const states = payload.states.filter((s) => s && typeof s === 'object' && s.id != null && s.id !== '');
    if (!uiState.playback.active) {
      for (const s of states) {
        if (isNum(s.timePos) && s.timePos > 0) feedLagMark = Math.max(feedLagMark, Math.min(s.timePos * 1000, wall));
      }
    }
    const keep = tracked();
    const storedNow = new Set();
    const put = (s) => {
      const id = String(s.id);
      if (storedNow.has(id)) return;
      storeAircraftRecord(s, nowS, wall);
      storedNow.add(id);
    };
    const prune = () => {
      for (const id of [...store.keys()]) {
        if (storedNow.has(id) || keep.has(id)) continue;
        store.delete(id);
        trails.delete(id);
      }
    };

    if (!isLayerOn(uiState, 'aircraft')) {
      for (const s of states) if (isAircraftEmergency(s, nowMs) || keep.has(String(s.id))) put(s);
      uiState.matchingTotals.aircraft = 0;
      prune();
      pushChangedPrefs();
      return;
    }

    const cap = storeCap(renderCap(settings, 'aircraft'));
    let candidates = states;
    if (filterActive()) {
      const lag = feedLagMs(wall);
      candidates = states.filter((s) => filterHooks.matches(s, aircraftAgeClass(aircraftAgeMs(s, nowMs), lag)));
      uiState.matchingTotals.aircraft = candidates.length;
      if (candidates.length > cap) candidates = partition(candidates, (s) => store.has(String(s.id)));
    } else {
      uiState.matchingTotals.aircraft = 0;
    }
    // The first `cap` of the candidates, the fresh ones first (each group in frame order), read
    // in two passes without building the reordered list.
    let taken = 0;
    for (const fresh of [true, false]) {
      for (let i = 0; i < candidates.length && taken < cap; i++) {
        const s = candidates[i];
        if (isFreshAircraft(s, nowMs) !== fresh) continue;
        put(s);
        taken++;
      }
    }
    for (const s of states) if (isAircraftEmergency(s, nowMs)) put(s);
    const selected = uiState.selectedAircraftId;
    if (keep.size > 0 || selected != null) {
      const selectedId = selected != null ? String(selected) : null;
      for (const s of states) {
        const id = String(s.id);
        if (keep.has(id) || id === selectedId) put(s);
      }
    }
    prune();
    pushChangedPrefs();
  }

  // A change of the preferences that no call announced (a tracked aircraft, for one) goes out
  // after the frame; the pusher sends nothing when they are the same.
  function pushChangedPrefs() {
    if (!pusher || uiState.playback.active) return;
    Promise.resolve(pushAircraftBroadcastPrefs()).catch(() => {});
  }

  // What ingestAircraftFrame keeps of a frame depends on these alone: the backend sends only that
  // part (plus an aircraft or two it cannot tell apart). `readBox` reads the map's view box again
  // (after a move); otherwise the last one read goes out. While a recording plays the box goes out
  // too: the backend orders the recorded frames by it as it ordered the live ones, so a scene
  // over the budget keeps the aircraft the live map kept for the same view.
  function currentBroadcastPrefs({ readBox = false } = {}) {
    const on = isLayerOn(uiState, 'aircraft');
    if (readBox) {
      try {
        prefsBox = on ? boxForPrefs(getViewportBox(map)) : null;
      } catch {
        prefsBox = null;
      }
    }
    const selected = uiState.selectedAircraftId;
    return {
      budget: Math.min(BROADCAST_BUDGET_CEILING, Math.ceil(storeCap(renderCap(settings, 'aircraft')))),
      layerOn: on,
      filterActive: filterActive(),
      trackedIds: [...tracked()].map(String).sort(),
      selectedId: selected != null && String(selected) !== '' ? String(selected) : null,
      viewBox: on ? prefsBox : null,
    };
  }

  function pushAircraftBroadcastPrefs(options) {
    return pusher ? pusher.push(currentBroadcastPrefs(options)) : Promise.resolve();
  }

  function setSource(id, data) {
    queue.queueSetData(id, data);
  }

  function renderAircraft() {
    const source = map.getSource('aircraft');
    if (!source) return false;
    if (source !== lastSource) {
      // A new style: the trails source is new as well and is written on this pass.
      lastSource = source;
      lastTrailsAt = 0;
      trailsEmptyWritten = false;
    }
    const wall = wallMs();
    const last = uiState._acLastRenderAt || 0;
    if (last && wall - last < renderInterval(uiState._acLastCount || 0, clampTick(settings.renderTickMs))) return false;
    if (queue.isSetDataPending('aircraft')) return false;
    uiState._acLastRenderAt = wall;

    if (store.size === 0) {
      if (!uiState._acRenderedEmpty) {
        setSource('aircraft', emptyFeatureCollection());
        setSource('trails', emptyFeatureCollection());
        lastDrawn = [];
        lastTrailsOn = null;
        trails.clear();
        features.clear();
        uiState.visibleCounts.aircraft = 0;
        uiState.emergencyCounts.aircraft = 0;
        uiState._acLastCount = 0;
        uiState._acRenderedEmpty = true;
      }
      return true;
    }
    uiState._acRenderedEmpty = false;

    const playback = !!uiState.playback.active;
    const nowMs = layerMs(wall);
    const t = nowMs / 1000;
    const box = getViewportBox(map);
    const centre = getViewCenter(map);
    const zoom = map.getZoom();
    const maxPoints = Math.max(0, Math.floor(Number(settings.trailMaxPoints) || 0));
    const trailsOn = settings.showTrails === true && zoom >= (Number(settings.trailMinZoom) || 0) && maxPoints > 0;
    const lag = feedLagMs(wall);
    const window = lostWindowMs();
    const includeLost = window > 0 || playback;
    const smoothingMs = Number(settings.smoothingMs) || 0;
    const keep = tracked();
    const useFilter = filterActive();

    const itemOf = (rec, age, cls) => {
      const [lon, lat] = smoothedPosition(rec, t, { smoothingMs, nowMs: wall });
      if (!isNum(lon) || !isNum(lat)) return null;
      // At rest: neither reckoned on nor easing, so drawn exactly where it was reported.
      const rests = lon === rec.lon && lat === rec.lat;
      return { key: rec.id, lon, lat, rec, age, cls, rests };
    };
    // Whether the drawn position must move to the item's: half a pixel for a moving aircraft; one
    // that has come to rest (its easing over, a parked one) is drawn exactly where it stands.
    const mustMove = (fromLon, fromLat, it) =>
      it.rests ? fromLon !== it.lon || fromLat !== it.lat : movedOnScreen(fromLon, fromLat, it.lon, it.lat, zoom);
    let emergencies = 0;
    const live = [];
    const lost = [];
    const neverHidden = [];
    const emergencyIds = new Set();
    for (const rec of store.values()) {
      const emergency = isAircraftEmergency(rec, nowMs);
      if (emergency) {
        emergencies++;
        emergencyIds.add(rec.id);
      }
      const age = aircraftAgeMs(rec, nowMs);
      const cls = aircraftAgeClass(age, lag);
      const outOfWindow = !playback && cls === 'lost' && Math.max(0, age - lag) > window;
      const passes = !outOfWindow && (!useFilter || filterHooks.matches(rec, cls));
      if (!passes && !emergency && !keep.has(rec.id)) continue;
      const item = itemOf(rec, age, cls);
      if (!item) continue;
      if (passes) (cls === 'lost' ? lost : live).push(item);
      if (emergency || keep.has(rec.id)) neverHidden.push(item);
    }

    const pinned = new Set(keep);
    if (uiState.selectedAircraftId != null) pinned.add(String(uiState.selectedAircraftId));
    const chosen = selectAircraft({
      live, lost, neverHidden, budget: renderCap(settings, 'aircraft'), box, centre, pinned, includeLost, decimator,
    });

    uiState.visibleCounts.aircraft = chosen.length;
    uiState.emergencyCounts.aircraft = emergencies;
    if (emergencies > 0) onEmergencies(emergencies);

    const drawn = [];
    const stamps = new Map(); // id -> stamp of what the map draws of it (the queue's diff)
    const chosenIds = new Set();
    // The map is given only what changed: a still map with aircraft that do not move, or move by
    // less than half a pixel at this zoom (dead reckoning at world view), is not redrawn at all.
    let changed = false;
    for (const it of chosen) {
      const rec = it.rec;
      chosenIds.add(rec.id);
      let entry = features.get(rec.id);
      let before = null;
      if (!entry || entry.rec !== rec || entry.gen !== generation) {
        before = entry?.gen === generation ? entry : null;
        entry = {
          feature: { type: 'Feature', id: rec.id, geometry: { type: 'Point', coordinates: [it.lon, it.lat] }, properties: describeAircraft(rec, settings) },
          rec,
          gen: generation,
          look: null,
          stamp: ++stampSeq,
        };
        features.set(rec.id, entry);
        changed = true;
      }
      const f = entry.feature;
      const p = f.properties;
      p.ageMs = it.age;
      p.ageClass = it.cls;
      p.emergency = emergencyIds.has(rec.id);
      p.notable = isNotableAircraft(rec, nowMs, p.aircraftType);
      p.tracked = keep.has(rec.id);
      // What the style reads of it besides the described properties and the position; the age
      // is not drawn.
      const look = `${p.ageClass},${p.emergency},${p.notable},${p.tracked}`;
      // A new report that draws as the one before (a parked aircraft, or one that moved less than
      // half a pixel) keeps the drawn position and the stamp: the map is not given it again.
      if (before && before.look === look) {
        const [bLon, bLat] = before.feature.geometry.coordinates;
        if (!mustMove(bLon, bLat, it)) {
          f.geometry.coordinates = before.feature.geometry.coordinates;
          if (sameDrawnFeature(before.feature, f, UNDRAWN)) {
            entry.stamp = before.stamp;
            entry.look = look;
          }
        }
      }
      const [dLon, dLat] = f.geometry.coordinates;
      if (entry.look !== look || (entry.look !== null && mustMove(dLon, dLat, it))) {
        if (entry.look !== null) entry.stamp = ++stampSeq;
        entry.look = look;
        f.geometry.coordinates = [it.lon, it.lat];
        changed = true;
      }
      if (lastDrawn[drawn.length] !== f) changed = true;
      drawn.push(f);
      stamps.set(rec.id, entry.stamp);
      if (trailsOn && it.cls === 'live' && rec.onGround !== true && isNum(rec.vel) && rec.vel !== 0 && isNum(rec.lon) && isNum(rec.lat)) {
        let trail = trails.get(rec.id);
        if (!trail) trails.set(rec.id, (trail = []));
        const lastPt = trail[trail.length - 1];
        if (!lastPt || lastPt[0] !== rec.lon || lastPt[1] !== rec.lat) trail.push([rec.lon, rec.lat]);
        while (trail.length > maxPoints) trail.shift();
      }
    }
    for (const id of [...trails.keys()]) if (!chosenIds.has(id)) trails.delete(id);
    for (const id of [...features.keys()]) if (!store.has(id)) features.delete(id);
    if (drawn.length !== lastDrawn.length) changed = true;
    if (changed || lastSourceWritten !== source) {
      queue.queueFeatures('aircraft', drawn, stamps);
      lastDrawn = drawn;
      lastSourceWritten = source;
      uiState._acSourceWrites = (uiState._acSourceWrites || 0) + 1;
    }
    uiState._acLastCount = drawn.length;

    const routeId = uiState.routeAircraftId;
    if (routeId != null && uiState.routeEndpoints) {
      const entry = features.get(String(routeId));
      if (!store.has(String(routeId))) clearFlightRoute();
      else if (drawRoute) drawRoute(uiState.routeEndpoints, entry ? entry.feature.geometry.coordinates : null);
    }

    trailsDirty = trailsDirty || changed;
    if (wall - lastTrailsAt >= TRAIL_REFRESH_MS && (trailsDirty || trailsOn !== lastTrailsOn)) {
      lastTrailsOn = trailsOn;
      trailsDirty = false;
      lastTrailsAt = wall;
      if (!trailsOn) {
        if (!trailsEmptyWritten) {
          setSource('trails', emptyFeatureCollection());
          trailsEmptyWritten = true;
        }
      } else {
        trailsEmptyWritten = false;
        const lines = [];
        for (const [id, trail] of trails) {
          const entry = features.get(id);
          if (!entry) continue;
          const coords = trail.slice();
          const pos = entry.feature.geometry.coordinates;
          const end = coords[coords.length - 1];
          if (!end || end[0] !== pos[0] || end[1] !== pos[1]) coords.push(pos);
          if (coords.length < 2) continue;
          const p = entry.feature.properties;
          lines.push({
            type: 'Feature',
            geometry: { type: 'LineString', coordinates: coords },
            properties: { id, airlineCode: p.airlineCode, aircraftType: p.aircraftType, acClass: p.acClass },
          });
        }
        setSource('trails', { type: 'FeatureCollection', features: lines });
      }
    }
    return true;
  }

  function clearFlightRoute() {
    uiState.routeAircraftId = null;
    uiState.routeEndpoints = null;
    for (const id of ['flight-route', 'flight-route-ports']) {
      const src = map.getSource(id);
      if (src) src.setData(emptyFeatureCollection());
    }
  }

  // Drops every aircraft that is not tracked, with the trails and both collections.
  function freeAircraftMemory() {
    const keep = tracked();
    for (const id of [...store.keys()]) if (!keep.has(id)) store.delete(id);
    trails.clear();
    for (const id of [...features.keys()]) if (!keep.has(id)) features.delete(id);
    setSource('aircraft', emptyFeatureCollection());
    setSource('trails', emptyFeatureCollection());
    lastDrawn = [];
    lastTrailsOn = null;
    uiState.visibleCounts.aircraft = 0;
    uiState._acLastCount = 0;
    uiState._acRenderedEmpty = store.size === 0;
  }

  function resetFeedLagBaseline() {
    feedLagMark = 0;
  }

  // The aircraft chip changed (the shell sets the flag and switches the domain itself).
  function aircraftLayerToggled(on) {
    resetFeedLagBaseline();
    if (on) return;
    clearFlightRoute();
    if (settings.freeMemoryOnToggleOff !== false) freeAircraftMemory();
  }

  // Playback starting or ending: the other timeline's aircraft must not linger.
  function resetAircraftStore() {
    store.clear();
    trails.clear();
    features.clear();
    feedLagMark = 0;
  }

  async function pushAircraftLastSeenWindow(force = false) {
    const seconds = Math.round(lostWindowMs() / 1000);
    if (!force && seconds === lastWindowSent) return;
    lastWindowSent = seconds;
    if (!invoke) return;
    try {
      await invoke('set_lastseen_window', { domain: 'aircraft', seconds });
    } catch (e) {
      lastWindowSent = undefined;
      log.warn('set_lastseen_window(aircraft) failed:', e);
    }
  }

  function invalidateAircraftFeatures() {
    generation++;
  }

  function renderNow() {
    uiState._acLastRenderAt = 0;
    return renderAircraft();
  }

  return {
    ingestAircraftFrame,
    storeAircraftRecord,
    renderAircraft,
    renderNow,
    invalidateAircraftFeatures,
    feedLagMs,
    lostWindowMs,
    reportingState,
    resetFeedLagBaseline,
    aircraftLayerToggled,
    freeAircraftMemory,
    resetAircraftStore,
    pushAircraftLastSeenWindow,
    pushAircraftBroadcastPrefs,
    currentBroadcastPrefs,
    clearFlightRoute,
    setFilter(hooks) {
      filterHooks = { ...NO_AIRCRAFT_FILTER, ...(hooks ?? {}) };
    },
    get features() {
      return features;
    },
  };
}
