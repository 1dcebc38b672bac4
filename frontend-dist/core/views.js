// A view: how the map is set up (camera, basemap, layers, detail scopes, trails, weather, filters).
// Saved views, shared view codes, a recording's scene and the live view kept aside during
// playback are all this one record, captured and applied here. A view code is outside input:
// `sanitizeView` keeps only known keys with bounded, finite values before anything applies it.
import { SCHEMA_BY_KEY } from './settings.js';

export const VIEWS_STORAGE_KEY = 'vantorix-saved-views';
export const VIEW_CODE_PREFIX = 'vtx1:';
export const MAX_CODE_BYTES = 64 * 1024;
export const VIEW_FILTER_FIELDS = ['airlines', 'shippers', 'satOps', 'aircraftTypes', 'shipTypes', 'satTypes', 'aircraftClasses', 'aircraftMakers', 'cameraCats'];
export const VIEW_LAYERS = ['aircraft', 'ships', 'satellites', 'ground', 'cameras', 'weather', 'airports', 'seaports'];
export const LAYER_FLAGS = {
  aircraft: 'showAircraft', ships: 'showShips', satellites: 'showSatellites', ground: 'showGround',
  cameras: 'showCameras', weather: 'showWeather', airports: 'showAirports', seaports: 'showSeaports',
};
export const LAYER_CHIPS = Object.fromEntries(VIEW_LAYERS.map((l) => [l, `t-${l}`]));
export const BASEMAP_KEYS = ['dark', 'light', 'voyager', 'streets', 'topo', 'esritopo', 'satellite'];
const FILTER_SCOPES = ['hide', 'keep', 'dim'];
const MAX_LIST = 500;
const MAX_ITEM = 120;
const MAX_OVERLAYS = 32;
const OVERLAY_ID = /^[a-z0-9_-]{1,40}$/i;

export function captureView({ map, uiState, settings, filters = null, name = '', nowMs = Date.now() }) {
  const c = map.getCenter();
  const w = uiState.weather ?? {};
  return {
    name,
    t: Math.floor(nowMs / 1000),
    lng: c.lng,
    lat: c.lat,
    zoom: map.getZoom(),
    bearing: map.getBearing(),
    pitch: map.getPitch(),
    style: uiState.styleKey,
    layers: Object.fromEntries(VIEW_LAYERS.map((l) => [l, !!uiState[LAYER_FLAGS[l]]])),
    scope: { airport: settings.airportScope, seaport: settings.seaportScope, satOrbit: settings.satOrbitMode },
    trails: settings.showTrails === true,
    weather: {
      layers: [...(w.activeLayers ?? [])],
      opacity: { ...(w.opacity ?? {}) },
      provider: w.activeProvider || 'auto',
      forecastHour: Number.isFinite(w.forecastHour) ? w.forecastHour : 0,
    },
    filters: {
      ...Object.fromEntries(VIEW_FILTER_FIELDS.map((f) => [f, [...(filters?.[f] ?? [])]])),
      scope: filters?.scope ?? 'hide',
    },
  };
}

const clampNum = (v, lo, hi) => (typeof v === 'number' && Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : undefined);
const schemaValue = (key, v) => {
  const opts = SCHEMA_BY_KEY.get(key)?.options;
  if (!Array.isArray(opts)) return undefined;
  return opts.some((o) => (Array.isArray(o) ? o[0] : o?.value ?? o) === v) ? v : undefined;
};
const textList = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === 'string' && x.length <= MAX_ITEM).slice(0, MAX_LIST) : []);

// Only what a view may hold, each value checked: known basemaps, finite numbers in range, scope
// values of the settings schema, bounded filter lists of text, overlay ids with opacity 0–1.
// Returns null when `v` is not an object.
export function sanitizeView(v) {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const out = {};
  out.name = typeof v.name === 'string' ? v.name.slice(0, 200) : '';
  if (typeof v.t === 'number' && Number.isFinite(v.t)) out.t = v.t;
  const lng = clampNum(v.lng, -180, 180);
  const lat = clampNum(v.lat, -85, 85);
  if (lng !== undefined && lat !== undefined) {
    out.lng = lng;
    out.lat = lat;
  }
  for (const [k, lo, hi] of [['zoom', 0, 22], ['bearing', -360, 360], ['pitch', 0, 85]]) {
    const n = clampNum(v[k], lo, hi);
    if (n !== undefined) out[k] = n;
  }
  if (typeof v.style === 'string' && BASEMAP_KEYS.includes(v.style)) out.style = v.style;
  if (v.layers && typeof v.layers === 'object') out.layers = Object.fromEntries(VIEW_LAYERS.map((l) => [l, v.layers[l] === true]));
  if (v.scope && typeof v.scope === 'object') {
    out.scope = {};
    for (const [k, key] of [['airport', 'airportScope'], ['seaport', 'seaportScope'], ['satOrbit', 'satOrbitMode']]) {
      const s = schemaValue(key, v.scope[k]);
      if (s !== undefined) out.scope[k] = s;
    }
  }
  if (typeof v.trails === 'boolean') out.trails = v.trails;
  if (v.weather && typeof v.weather === 'object') {
    const w = v.weather;
    const layers = textList(w.layers).filter((id) => OVERLAY_ID.test(id)).slice(0, MAX_OVERLAYS);
    const opacity = {};
    if (w.opacity && typeof w.opacity === 'object') {
      for (const [id, o] of Object.entries(w.opacity).slice(0, MAX_OVERLAYS)) {
        const n = clampNum(o, 0, 1);
        if (OVERLAY_ID.test(id) && n !== undefined) opacity[id] = n;
      }
    }
    out.weather = {
      layers, opacity,
      provider: typeof w.provider === 'string' && /^[a-z0-9_-]{1,32}$/i.test(w.provider) ? w.provider : 'auto',
      forecastHour: clampNum(w.forecastHour, 0, 384) ?? 0,
    };
  }
  if (v.filters && typeof v.filters === 'object') {
    out.filters = Object.fromEntries(VIEW_FILTER_FIELDS.map((f) => [f, textList(v.filters[f])]));
    out.filters.scope = FILTER_SCOPES.includes(v.filters.scope) ? v.filters.scope : 'hide';
  }
  return out;
}

// The nine filter lists and the scope from a view; the age-status lists stay as they are.
export function applyViewFilters(filters, f) {
  if (!filters || !f || typeof f !== 'object') return false;
  for (const k of VIEW_FILTER_FIELDS) {
    filters[k].clear?.();
    if (!(filters[k] instanceof Set)) filters[k] = new Set();
    for (const x of Array.isArray(f[k]) ? f[k] : []) filters[k].add(x);
  }
  filters.scope = FILTER_SCOPES.includes(f.scope) ? f.scope : 'hide';
  return true;
}

// A view's weather, applied through the weather layer's own operations (`weather`:
// setWeatherEnabled, enableWeatherLayer, disableWeatherLayer, setForecastHour), so overlays go on
// and off the map as when the user ticks them: the provider when given, the opacities merged,
// active overlays the view lacks off, the view's overlays that are not active on (switching
// weather on), weather off when the view lists none and its weather chip is off, then the hour.
export function applyViewWeather(w, layersWeatherOn, { state, weather }) {
  if (!w || typeof w !== 'object' || !state) return;
  if (typeof w.provider === 'string' && w.provider) state.activeProvider = w.provider;
  if (w.opacity && typeof w.opacity === 'object') Object.assign(state.opacity, w.opacity);
  const want = Array.isArray(w.layers) ? w.layers : [];
  const wanted = new Set(want);
  for (const id of [...state.activeLayers]) if (!wanted.has(id)) weather?.disableWeatherLayer?.(id);
  for (const id of want) if (!state.activeLayers.has(id)) weather?.enableWeatherLayer?.(id);
  if (!want.length && !layersWeatherOn) weather?.setWeatherEnabled?.(false);
  if (Number.isFinite(w.forecastHour)) weather?.setForecastHour?.(w.forecastHour);
}

// Applies a view in the fixed order. deps: {map, uiState, filters, setSetting(key, v),
// saveSettings(), saveFilters(), reapplyFilters(), setChip(layer, on) (absent: layers are left
// alone), refreshPorts(), applyWeather(w, layersWeatherOn), basemaps {current, known, set},
// toast, cameraEventData}.
export function applyView(view, { quiet = false, instant = false, persistFilters = true } = {}, deps) {
  if (!view || typeof view !== 'object') return;
  const { map } = deps;
  if (view.filters) {
    if (applyViewFilters(deps.filters, view.filters)) {
      if (persistFilters) deps.saveFilters?.();
      deps.reapplyFilters?.();
    }
  }
  if (view.scope && typeof view.scope === 'object') {
    if (view.scope.airport !== undefined) deps.setSetting('airportScope', view.scope.airport);
    if (view.scope.seaport !== undefined) deps.setSetting('seaportScope', view.scope.seaport);
    if (view.scope.satOrbit !== undefined) deps.setSetting('satOrbitMode', view.scope.satOrbit);
  }
  if (typeof view.trails === 'boolean') deps.setSetting('showTrails', view.trails);
  if (view.scope || typeof view.trails === 'boolean') deps.saveSettings?.();
  if (view.layers && deps.setChip) {
    for (const l of VIEW_LAYERS) deps.setChip(l, view.layers[l] === true);
  }
  deps.refreshPorts?.();
  if (view.weather && typeof view.weather === 'object') deps.applyWeather?.(view.weather, view.layers?.weather === true);
  if (typeof view.style === 'string' && deps.basemaps?.known(view.style) && view.style !== deps.basemaps.current()) deps.basemaps.set(view.style);
  if (Number.isFinite(view.lng) && Number.isFinite(view.lat)) {
    const cam = {
      center: [view.lng, view.lat],
      zoom: Number.isFinite(view.zoom) ? view.zoom : map.getZoom(),
      bearing: Number(view.bearing) || 0,
      pitch: Number(view.pitch) || 0,
    };
    if (instant) map.jumpTo(cam, deps.cameraEventData);
    else map.flyTo({ ...cam, duration: 800 }, deps.cameraEventData);
  }
  if (!quiet) deps.toast?.(`View "${view.name ?? ''}" applied`, { type: 'success' });
}

// ---- view codes -------------------------------------------------------------------------------

export function encodeViewCode(view) {
  const bytes = new TextEncoder().encode(JSON.stringify({ ...view, name: 'shared' }));
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return VIEW_CODE_PREFIX + btoa(bin);
}

// The view in a code, sanitised; null for an empty code; throws for anything that is not one.
export function decodeViewCode(text) {
  let s = String(text ?? '').trim();
  if (s.length > MAX_CODE_BYTES * 2) throw new Error('view code too long');
  if (s.startsWith(VIEW_CODE_PREFIX)) s = s.slice(VIEW_CODE_PREFIX.length);
  s = s.replace(/[\t\n\f\r ]+/g, '');
  if (!s) return null;
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(s) || s.length % 4 === 1) throw new Error('not base64');
  const padded = s.padEnd(s.length + ((4 - (s.length % 4)) % 4), '=');
  const bin = atob(padded);
  if (bin.length > MAX_CODE_BYTES) throw new Error('view code too long');
  const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
  const json = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  const view = sanitizeView(JSON.parse(json));
  if (!view) throw new Error('not a view');
  return view;
}

// ---- storage --------------------------------------------------------------------------------

export function readSavedViews(storage) {
  try {
    const v = JSON.parse(storage?.getItem(VIEWS_STORAGE_KEY) ?? '[]');
    return Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : [];
  } catch {
    return [];
  }
}

export function writeSavedViews(storage, list) {
  try {
    storage?.setItem(VIEWS_STORAGE_KEY, JSON.stringify(list));
  } catch {
    /* the view is lost silently */
  }
}

export function viewSubline(view) {
  const on = VIEW_LAYERS.filter((l) => view?.layers?.[l] === true);
  const z = Number.isFinite(view?.zoom) ? view.zoom.toFixed(1) : '—';
  return `${on.length ? on.join(', ') : 'no layers'} · z${z}`;
}

// ---- exports --------------------------------------------------------------------------------

export const EXPORT_DOMAINS = ['aircraft', 'ships', 'satellites', 'ground', 'cameras', 'airports', 'seaports'];
export const CSV_HEADER = 'domain,id,name,lat,lon,altitude,speed,heading,type';
// The features of one source's data: a FeatureCollection's, or a lone Feature.
const sourceFeatures = (data) => (data?.type === 'Feature' ? [data] : Array.isArray(data?.features) ? data.features : []);

export function exportFeatures(domain, data) {
  const out = [];
  for (const f of sourceFeatures(data)) {
    if (!f?.geometry) continue;
    out.push({ type: 'Feature', geometry: f.geometry, properties: { domain, ...(f.properties ?? {}) } });
  }
  return out;
}

export const geojsonText = (features) => JSON.stringify({ type: 'FeatureCollection', features });

// One CSV cell. Text that a spreadsheet would run as a formula (starting "=", "+", "-", "@", tab
// or CR) gets a leading "'"; numbers are written as they are. Quotes, commas, CR and LF quote it.
// One test finds the text that needs either; most text needs neither and goes straight through.
const CSV_CAREFUL = /^[=+\-@\t\r]|[",\n\r]/;
const CSV_QUOTED = /[",\n\r]/;
function carefulCell(s) {
  const c = s.charCodeAt(0);
  if (c === 61 || c === 43 || c === 45 || c === 64 || c === 9 || c === 13) s = `'${s}`;
  return CSV_QUOTED.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}
export function csvCell(v) {
  if (typeof v === 'number') return String(v);
  if (v === undefined || v === null) return '';
  const s = typeof v === 'string' ? v : String(v);
  return CSV_CAREFUL.test(s) ? carefulCell(s) : s;
}

// One row under CSV_HEADER: the domain's cell, the first of each column's keys that is set
// (neither undefined nor null), latitude and longitude from the coordinates. The row is joined
// from the caller's one reused array of cells: a row built by concatenation leaves a chain of
// partial strings per row for the collector, which costs more than the join here.
function csvRow(r, domainCell, p, c) {
  r[0] = domainCell;
  r[1] = csvCell(p.id ?? p.mmsi ?? p.satId ?? p.name);
  r[2] = csvCell(p.callsign ?? p.name ?? p.n);
  r[3] = csvCell(c[1]);
  r[4] = csvCell(c[0]);
  r[5] = csvCell(p.alt ?? p.altKm);
  r[6] = csvCell(p.vel ?? p.sog);
  r[7] = csvCell(p.hdg ?? p.cog);
  r[8] = csvCell(p.acType ?? p.type ?? p.satType ?? p.shipTypeCat);
  return r.join(',');
}

// The CSV of export features (each with its domain among its properties).
export function csvText(features) {
  const rows = [CSV_HEADER];
  const r = ['', '', '', '', '', '', '', '', ''];
  for (const f of features) {
    const p = f.properties ?? {};
    rows.push(csvRow(r, csvCell(p.domain), p, f.geometry?.coordinates ?? []));
  }
  return rows.join('\n');
}

// The CSV of [domain, data] sources: the same text as csvText of their exportFeatures, read from
// the sources without a copy of every feature's properties. The copy holds the properties' own
// keys over the domain; the keys read from a plain object (or one without a prototype) are its
// own, so those are read in place, and anything else is copied as exportFeatures does. null when
// no feature has a geometry.
export function csvTextOf(sources) {
  const rows = [CSV_HEADER];
  const r = ['', '', '', '', '', '', '', '', ''];
  for (const [domain, data] of sources) {
    const domainCell = csvCell(domain);
    for (const f of sourceFeatures(data)) {
      if (!f?.geometry) continue;
      let p = f.properties ?? {};
      const proto = typeof p === 'object' ? Object.getPrototypeOf(p) : undefined;
      if (proto !== Object.prototype && proto !== null) p = { ...p };
      rows.push(csvRow(r, 'domain' in p ? csvCell(p.domain) : domainCell, p, f.geometry.coordinates ?? []));
    }
  }
  return rows.length > 1 ? rows.join('\n') : null;
}
