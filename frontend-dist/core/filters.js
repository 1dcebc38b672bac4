// Object filters: the stored filter state, the per-object predicates the domains call, the match
// expressions and visibilities set on the map's layers, and the active-filter chip text. Pure
// apart from applyFiltersToMap(), which only talks to the map object it is given.
import { OTHER_ID, AIRLINES, SHIPPERS, SAT_OPS, airlineCodeFromCallsign, shipperCodeForShip, satOperatorFromName } from '../operators.js';
import { AIRCRAFT_CATEGORIES, SHIP_CATEGORIES, SATELLITE_CATEGORIES, aircraftCategoryFromCallsign, satelliteCategoryFromGroup } from '../typeCats.js';
import { shipTypeInfo } from '../shipTypes.js';
import { LAST_SEEN_WINDOWS, isLayerOn, trackedIdsFor } from './state.js';

export const FILTERS_STORAGE_KEY = 'vantorix-operators-v1';
export const LIST_FIELDS = [
  'airlines', 'shippers', 'satOps', 'aircraftTypes', 'shipTypes', 'satTypes',
  'aircraftClasses', 'aircraftMakers', 'cameraCats', 'aircraftStatuses', 'shipStatuses',
];
export const SCOPES = ['hide', 'keep', 'dim'];

export const CAMERA_CATEGORIES = [
  { id: 'airport', name: '✈️ Airports', tags: ['airport'] },
  { id: 'seaport', name: '⚓ Sea ports & harbors', tags: ['port', 'harbor'] },
  { id: 'coast', name: '🏖️ Coast & waterfront', tags: ['coastal', 'waterfront'] },
  { id: 'street', name: '🛣️ Streets & traffic', tags: ['street', 'traffic', 'plaza'] },
  { id: 'city', name: '🏙️ City & landmarks', tags: ['city', 'skyline', 'landmark', 'iconic', 'marketplace', 'hospitality', 'religious'] },
  { id: 'nature', name: '🌲 Nature & wildlife', tags: ['nature', 'wildlife', 'river', 'waterway', 'canal'] },
  { id: 'rail', name: '🚆 Rail & transit', tags: ['rail', 'transit'] },
  { id: 'weather', name: '🌦️ Weather & sky', tags: ['weather', 'space'] },
];
export const AIRCRAFT_STATES = [{ id: 'live', name: '📡 Reporting (live)' }, { id: 'lost', name: '📵 Signal lost (last known)' }];
export const SHIP_STATES = [{ id: 'live', name: '📡 Reporting (live)' }, { id: 'offline', name: '📵 Offline (last known)' }];
export const AIRCRAFT_MAKERS = [
  ['airbus', 'Airbus'], ['boeing', 'Boeing'], ['embraer', 'Embraer'], ['bombardier', 'Bombardier'], ['atr', 'ATR'],
  ['cessna', 'Cessna / Textron'], ['gulfstream', 'Gulfstream'], ['dassault', 'Dassault'], ['beechcraft', 'Beechcraft'],
  ['piper', 'Piper'], ['cirrus', 'Cirrus'], ['pilatus', 'Pilatus'], ['diamond', 'Diamond'], ['dehavilland', 'De Havilland'],
  ['mcdonnell', 'McDonnell Douglas'], ['antonov', 'Antonov'], ['robinson', '🚁 Robinson'], ['bell', '🚁 Bell'],
  ['airbus_heli', '🚁 Airbus Helicopters'], ['leonardo', '🚁 Leonardo'], ['sikorsky', '🚁 Sikorsky'], ['other', 'Other / unknown'],
].map(([id, name]) => ({ id, name }));
export const AIRCRAFT_CLASSES = [
  ['heli', '🚁 Helicopter'], ['glider', '🪂 Glider / paraglider'], ['small', '🛩 Small / light plane'],
  ['bizjet', '✈ Business jet'], ['large', '✈ Large plane / airliner'],
].map(([id, name]) => ({ id, name }));

export function emptyFilterState() {
  return { ...Object.fromEntries(LIST_FIELDS.map((f) => [f, new Set()])), scope: 'hide' };
}

export function loadFilterState(storage = globalThis.localStorage) {
  const out = emptyFilterState();
  let stored;
  try {
    stored = JSON.parse(storage?.getItem(FILTERS_STORAGE_KEY) ?? '{}');
  } catch {
    return out;
  }
  if (!stored || typeof stored !== 'object') return out;
  for (const f of LIST_FIELDS) if (Array.isArray(stored[f])) out[f] = new Set(stored[f]);
  if (SCOPES.includes(stored.scope)) out.scope = stored.scope;
  return out;
}

export function filterStateJson(fs) {
  return JSON.stringify({ ...Object.fromEntries(LIST_FIELDS.map((f) => [f, [...fs[f]]])), scope: fs.scope });
}

export function saveFilterState(fs, storage = globalThis.localStorage) {
  try {
    storage?.setItem(FILTERS_STORAGE_KEY, filterStateJson(fs));
  } catch {
    /* not kept */
  }
}

const any = (fs, fields) => fields.some((f) => fs[f].size > 0);
export const aircraftFilterActive = (fs) => any(fs, ['airlines', 'aircraftTypes', 'aircraftClasses', 'aircraftMakers', 'aircraftStatuses']);
export const shipFilterActive = (fs) => any(fs, ['shippers', 'shipTypes', 'shipStatuses']);
export const satelliteFilterActive = (fs) => any(fs, ['satOps', 'satTypes']);
export const cameraFilterActive = (fs) => fs.cameraCats.size > 0;
export const anyFilterActive = (fs) => aircraftFilterActive(fs) || shipFilterActive(fs) || satelliteFilterActive(fs);

export function listPasses(list, value) {
  if (list.size === 0) return true;
  const v = value === undefined || value === null ? '' : String(value);
  for (const m of list) if ((m === OTHER_ID ? '' : m) === v) return true;
  return false;
}

const LIVE_AIRCRAFT_S = 120;
const LIVE_SHIP_S = 30 * 60;
const SHIP_EXPIRY_S = 1096 * 86400;

// The reporting state of a ship last seen at `lastSeenS` (Unix seconds) at `nowS`.
export function shipReportingState(lastSeenS, nowS) {
  const age = nowS - lastSeenS;
  if (!Number.isFinite(age) || age < LIVE_SHIP_S) return 'live';
  return age <= SHIP_EXPIRY_S ? 'offline' : 'expired';
}

// Aircraft: `state` given or else its own from its last report (seconds), less the feed lag.
export function aircraftPasses(fs, ac, { state, nowS = Date.now() / 1000, feedLagS = 0, classify = {} } = {}) {
  if (!aircraftFilterActive(fs)) return true;
  const callsign = ac?.callsign ?? ac?.flight ?? '';
  const own = () => (nowS - feedLagS - Number(ac?.lastPos ?? ac?.seen ?? nowS) >= LIVE_AIRCRAFT_S ? 'lost' : 'live');
  return listPasses(fs.airlines, airlineCodeFromCallsign(callsign))
    && listPasses(fs.aircraftTypes, classify.category ? classify.category(callsign, ac) : aircraftCategoryFromCallsign(callsign))
    && listPasses(fs.aircraftClasses, classify.acClass ? classify.acClass(ac) : ac?.acClass)
    && listPasses(fs.aircraftMakers, classify.maker ? classify.maker(ac) : ac?.maker)
    && listPasses(fs.aircraftStatuses, state ?? own());
}

export function shipPasses(fs, ship, { state, nowS = Date.now() / 1000 } = {}) {
  if (!shipFilterActive(fs)) return true;
  const st = state ?? shipReportingState(Number(ship?.lastSeen ?? nowS), nowS);
  if (fs.shipStatuses.size > 0 && st === 'expired') return false;
  return listPasses(fs.shippers, shipperCodeForShip(ship?.name, ship?.type))
    && listPasses(fs.shipTypes, shipTypeInfo(ship?.type).cat)
    && listPasses(fs.shipStatuses, st);
}

export function satellitePasses(fs, name, group) {
  if (!satelliteFilterActive(fs)) return true;
  return listPasses(fs.satOps, satOperatorFromName(name)) && listPasses(fs.satTypes, satelliteCategoryFromGroup(group, name));
}

export function cameraPasses(fs, camera) {
  if (!cameraFilterActive(fs)) return true;
  const union = new Set();
  for (const c of CAMERA_CATEGORIES) if (fs.cameraCats.has(c.id)) for (const t of c.tags) union.add(t);
  if (union.size === 0) return true;
  if (!Array.isArray(camera?.tags)) return false;
  return camera.tags.some((t) => union.has(String(t).toLowerCase()));
}

// The last-seen window in force (ms): the setting's, at least a day while the lost (offline)
// state is chosen, so that the objects the user asked for exist at all.
export function windowInForce(fs, settings, domain) {
  const key = domain === 'aircraft' ? 'lostAircraftWindow' : 'offlineShipsWindow';
  const ms = LAST_SEEN_WINDOWS.find((w) => w.value === settings?.[key])?.ms ?? 0;
  const widened = domain === 'aircraft' ? fs.aircraftStatuses.has('lost') : fs.shipStatuses.has('offline');
  return widened ? Math.max(ms, 24 * 3600 * 1000) : ms;
}

// ---- map expressions ------------------------------------------------------------------------

export function listExpression(list, prop) {
  if (list.size === 0) return null;
  const values = [...list].map((m) => (m === OTHER_ID ? '' : String(m)));
  return ['match', ['to-string', ['coalesce', ['get', prop], '']], [...new Set(values)], true, false];
}

// Only a missing part (null or undefined) is left out: `false` (isolate with nothing followed)
// is a part that hides everything, and must survive being combined with the others.
export function combine(a, b) {
  if (a == null) return b ?? null;
  if (b == null) return a;
  return ['all', a, b];
}

const combineAll = (parts) => parts.reduce((acc, p) => combine(acc, p), null);
const IS_TRUE = (prop) => ['==', ['get', prop], true];

// The three domain expressions with the notable, isolate and tracked forms applied.
export function domainExpressions(fs, settings, { followed = {}, tracked = {} } = {}) {
  let a = combineAll([
    listExpression(fs.airlines, 'airlineCode'), listExpression(fs.aircraftTypes, 'aircraftType'),
    listExpression(fs.aircraftClasses, 'acClass'), listExpression(fs.aircraftMakers, 'maker'),
    listExpression(fs.aircraftStatuses, 'ageClass'),
  ]);
  let s = combineAll([listExpression(fs.shippers, 'shipperCode'), listExpression(fs.shipTypes, 'shipTypeCat'), listExpression(fs.shipStatuses, 'ageClass')]);
  let t = combineAll([listExpression(fs.satOps, 'satOperator'), listExpression(fs.satTypes, 'satType')]);
  if (settings?.notableOnly === true) {
    a = combine(a, IS_TRUE('notable'));
    s = combine(s, IS_TRUE('notable'));
    t = combine(t, IS_TRUE('notable'));
  }
  if (settings?.isolateWatched === true) {
    const inSet = (prop, ids) => (ids && ids.length ? ['in', ['get', prop], ['literal', ids]] : false);
    a = combine(a, inSet('id', followed.aircraft));
    s = combine(s, inSet('mmsi', followed.ships));
    t = combine(t, inSet('satId', followed.satellites));
  }
  const withTracked = (e, n) => (e && n > 0 ? ['any', IS_TRUE('tracked'), e] : e);
  return {
    a, s, t,
    aT: withTracked(a, tracked.aircraft ?? 0),
    sT: withTracked(s, tracked.ships ?? 0),
    tT: withTracked(t, tracked.satellites ?? 0),
  };
}

const DOMAIN_LAYERS = [
  { domain: 'aircraft', layer: 'aircraft-layer', opacity: 'icon-opacity', full: 1, heat: 'heatmapAircraft', heatLayer: 'aircraft-heatmap', ring: 'aircraft-notable', active: aircraftFilterActive },
  { domain: 'ships', layer: 'ships-layer', opacity: 'icon-opacity', full: 1, heat: 'heatmapShips', heatLayer: 'ships-heatmap', ring: 'ships-notable', active: shipFilterActive },
  { domain: 'satellites', layer: 'satellites-layer', opacity: 'circle-opacity', full: 0.9, heat: 'heatmapSatellites', heatLayer: 'satellites-heatmap', ring: 'satellites-notable', active: satelliteFilterActive },
  { domain: 'ground', layer: 'ground-layer', opacity: 'icon-opacity', full: 1, heat: 'heatmapGround', heatLayer: 'ground-heatmap', ring: null, active: () => false },
];

// What every layer gets: filters (undefined: leave alone, null: clear), visibility and paint.
// Pure, so that the scope and distress rules can be checked without a map.
export function filterPlan(fs, settings, uiState, { followed = {} } = {}) {
  const tracked = {
    aircraft: trackedIdsFor(uiState, 'aircraft').size,
    ships: trackedIdsFor(uiState, 'ships').size,
    satellites: trackedIdsFor(uiState, 'satellites').size,
    ground: trackedIdsFor(uiState, 'ground').size,
  };
  const { a, s, t, aT, sT, tT } = domainExpressions(fs, settings, { followed, tracked });
  const filters = {
    'aircraft-layer': aT, 'ships-layer': sT, 'satellites-layer': tT, 'satellites-labels': tT,
    'satellites-visible': combine(IS_TRUE('visibleNow'), t),
    'aircraft-notable': combine(IS_TRUE('notable'), a), 'ships-notable': combine(IS_TRUE('notable'), s),
    'satellites-notable': combine(IS_TRUE('notable'), t),
    'trails-layer': a, 'ship-trails-layer': s,
    'aircraft-heatmap': combine(['!=', ['get', 'ageClass'], 'lost'], a),
    'ships-heatmap': combine(['!=', ['get', 'ageClass'], 'offline'], s),
    'satellites-heatmap': t,
  };
  const visibility = {};
  const paint = [];
  const anyActive = anyFilterActive(fs);
  const shown = {};
  for (const d of DOMAIN_LAYERS) {
    let on = isLayerOn(uiState, d.domain);
    let opacity = d.full;
    let dimmed = false;
    if (anyActive && !d.active(fs)) {
      if (fs.scope === 'hide') on = false;
      else if (fs.scope === 'dim') {
        opacity = 0.18;
        dimmed = true;
      }
    }
    const trackedOnly = !isLayerOn(uiState, d.domain) && tracked[d.domain] > 0;
    if (trackedOnly) {
      opacity = d.full;
      filters[d.layer] = IS_TRUE('tracked');
      if (d.domain === 'satellites') filters['satellites-labels'] = IS_TRUE('tracked');
    } else if (d.domain === 'ground') {
      filters[d.layer] = null;
    }
    const heatOn = settings?.[d.heat] === true;
    visibility[d.heatLayer] = on && heatOn;
    const symbol = trackedOnly || (on && !(heatOn && settings?.heatmapHideIcons === true));
    visibility[d.layer] = symbol;
    if (d.ring) visibility[d.ring] = symbol && !trackedOnly && settings?.notableRings !== false;
    paint.push([d.layer, d.opacity, opacity]);
    if (d.domain === 'satellites') paint.push([d.layer, 'circle-stroke-opacity', dimmed ? 0.18 : 1]);
    shown[d.domain] = on;
  }
  for (const id of ['aircraft-emergency', 'aircraft-emergency-icon', 'ships-emergency', 'ships-emergency-icon']) {
    filters[id] = IS_TRUE('emergency');
    visibility[id] = true;
  }
  const trailsOn = uiState.showTrails === true;
  const trailsAllowed = (active) => !anyActive || fs.scope !== 'hide' || active;
  visibility['trails-layer'] = shown.aircraft && trailsOn && trailsAllowed(aircraftFilterActive(fs));
  visibility['ship-trails-layer'] = shown.ships && trailsOn && trailsAllowed(shipFilterActive(fs));
  return { filters, visibility, paint };
}

export function applyFilterPlan(map, plan) {
  const has = (id) => !!map.getLayer?.(id);
  for (const [id, f] of Object.entries(plan.filters)) if (has(id)) map.setFilter(id, f ?? null);
  for (const [id, on] of Object.entries(plan.visibility)) if (has(id)) map.setLayoutProperty(id, 'visibility', on ? 'visible' : 'none');
  for (const [id, prop, v] of plan.paint) if (has(id)) map.setPaintProperty(id, prop, v);
}

// ---- active-filter chip ---------------------------------------------------------------------

const namesFrom = (list, table) => table.filter((e) => list.has(e.id)).map((e) => e.name);

export function chipText(fs) {
  if (!anyFilterActive(fs) && !cameraFilterActive(fs)) return null;
  const names = [];
  if (fs.airlines.has(OTHER_ID)) names.push('Others (aircraft)');
  names.push(...namesFrom(fs.airlines, AIRLINES));
  if (fs.shippers.has(OTHER_ID)) names.push('Others (ships)');
  names.push(...namesFrom(fs.shippers, SHIPPERS));
  if (fs.satOps.has(OTHER_ID)) names.push('Others (satellites)');
  names.push(...namesFrom(fs.satOps, SAT_OPS));
  names.push(
    ...namesFrom(fs.aircraftClasses, AIRCRAFT_CLASSES), ...namesFrom(fs.aircraftMakers, AIRCRAFT_MAKERS),
    ...namesFrom(fs.aircraftTypes, AIRCRAFT_CATEGORIES), ...namesFrom(fs.aircraftStatuses, AIRCRAFT_STATES),
    ...namesFrom(fs.shipTypes, SHIP_CATEGORIES), ...namesFrom(fs.shipStatuses, SHIP_STATES),
    ...namesFrom(fs.satTypes, SATELLITE_CATEGORIES), ...namesFrom(fs.cameraCats, CAMERA_CATEGORIES),
  );
  const head = names.length <= 3 ? names.join(', ') : `${names.slice(0, 2).join(', ')} +${names.length - 2} more`;
  return `${head} · ${fs.scope} others`;
}

// ---- panel sections -------------------------------------------------------------------------

export function panelSections(tab) {
  if (tab === 'operator') {
    return [
      { field: 'airlines', title: 'Airlines', rows: AIRLINES.map((a) => ({ id: a.id, label: `${a.name} (${a.id})`, note: a.country, search: `${a.name} ${a.id} ${a.country}` })) },
      { field: 'shippers', title: 'Shipping lines & vessel categories', rows: SHIPPERS.map((e) => ({ id: e.id, label: e.name, search: [e.name, ...(e.patterns ?? [])].join(' ') })) },
      { field: 'satOps', title: 'Satellite operators', rows: SAT_OPS.map((e) => ({ id: e.id, label: e.name, search: [e.name, ...e.patterns].join(' ') })) },
    ].map((s) => ({ ...s, other: true }));
  }
  const plain = (field, title, table) => ({ field, title, rows: table.map((e) => ({ id: e.id, label: e.name, search: e.name })) });
  return [
    plain('aircraftClasses', 'Aircraft class', AIRCRAFT_CLASSES),
    plain('aircraftStatuses', 'Aircraft reporting status', AIRCRAFT_STATES),
    plain('aircraftMakers', 'Aircraft manufacturer', AIRCRAFT_MAKERS),
    plain('aircraftTypes', 'Aircraft operator type', AIRCRAFT_CATEGORIES),
    plain('shipTypes', 'Ships', SHIP_CATEGORIES),
    plain('shipStatuses', 'Ship reporting status', SHIP_STATES),
    plain('satTypes', 'Satellites', SATELLITE_CATEGORIES),
    plain('cameraCats', 'Cameras', CAMERA_CATEGORIES),
  ];
}

export function matchRows(rows, searchText) {
  const q = String(searchText ?? '').trim().toLowerCase();
  return q ? rows.filter((r) => r.search.toLowerCase().includes(q)) : rows;
}
