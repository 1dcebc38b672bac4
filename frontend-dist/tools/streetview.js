// Street-level and 3D views. The street-level card shows Google's keyless Street View embed at a
// clicked point (in a sandboxed frame that sends no referrer); the coverage tiles show where
// imagery exists while the tool is armed. The 3D card is a second map of the same renderer,
// tilted, with terrain from terrarium elevation tiles and extruded buildings, following the main
// map's camera (and the main map following it).
//
// Google's Maps JavaScript API (the keyed panorama and the photoreal 3D tiles) is a remote script:
// run on the page it would sit beside the bridge and every command. It is not loaded here; with a
// key the cards use the same keyless embed and the vector 3D view, and say why.

export const SV_TILE_PATH = '/vt?lyrs=svv|cb_client:apiv3&style=40,18&x={x}&y={y}&z={z}';
export const C_EARTH = 40075016.686;

// Map zoom ↔ the photoreal camera's range (metres), for a container `h` px high.
export function rangeFromZoom(zoom, lat, h = 400) {
  const phi = (Math.max(-85, Math.min(85, lat)) * Math.PI) / 180;
  return 1.5 * (h || 400) * ((C_EARTH * Math.cos(phi)) / (512 * 2 ** zoom));
}
export function zoomFromRange(range, lat, h = 400) {
  if (!(range > 0)) return null;
  const phi = (Math.max(-85, Math.min(85, lat)) * Math.PI) / 180;
  return Math.log2((C_EARTH * Math.cos(phi)) / (512 * (range / (1.5 * (h || 400)))));
}

const f6 = (x) => Number(x).toFixed(6);
export const panoramaUrl = (web, lat, lng) => `${web}/maps/@?api=1&map_action=pano&viewpoint=${f6(lat)},${f6(lng)}`;
export const aerialUrl = (web, lat, lng) => `${web}/maps/@?api=1&map_action=map&center=${f6(lat)},${f6(lng)}&zoom=18&basemap=satellite`;
export const embedUrl = (web, lat, lng) => `${web}/maps?q=&layer=c&cbll=${f6(lat)},${f6(lng)}&cbp=11,0,0,0,0&output=svembed`;

let ctx = null;
const sv = { point: null };
const td = { map: null, target: null, synced: null, guardUntil: 0, mainTimer: null, threeTimer: null };
const el = (id) => ctx?.doc.getElementById(id);

function openExternal(url) {
  const fallback = () => ctx.win?.open?.(url, '_blank');
  if (!ctx.invoke) return fallback();
  return Promise.resolve(ctx.invoke('open_external_url', { url })).catch(fallback);
}

async function googleKey() {
  if (!ctx.invoke) return '';
  try {
    const store = await ctx.invoke('get_api_keys_store', {});
    const profiles = Array.isArray(store?.profiles) ? store.profiles : [];
    const p = profiles.find((x) => x?.id === store?.activeProfileId) ?? profiles[0];
    return String(p?.googleMapsKey ?? '').trim();
  } catch {
    return '';
  }
}

// ---- coverage and the position cone -------------------------------------------------------------

function ensureCoverage() {
  const { map } = ctx;
  const eps = ctx.endpoints();
  if (!map.getSource('sv-coverage')) {
    const tiles = [0, 1, 2, 3].map((i) => `${eps[`google_streetview_tiles_${i}`]}${SV_TILE_PATH}`);
    map.addSource('sv-coverage', { type: 'raster', tiles, tileSize: 256, maxzoom: 19 });
  }
  if (!map.getLayer('sv-coverage')) map.addLayer({ id: 'sv-coverage', type: 'raster', source: 'sv-coverage', paint: { 'raster-opacity': 0.9 }, layout: { visibility: 'none' } });
}

function coverageVisible(on) {
  try {
    if (on) ensureCoverage();
    if (ctx.map.getLayer('sv-coverage')) ctx.map.setLayoutProperty('sv-coverage', 'visibility', on ? 'visible' : 'none');
  } catch (e) {
    console.warn('[streetview] coverage layer', e);
  }
}

export function arm() {
  ctx.finishMeasure?.();
  ctx.uiState.streetArmed = true;
  el('streetview-btn')?.classList.add('active');
  ctx.map.getContainer().classList.add('streetview-arming');
  coverageVisible(true);
  ctx.toast('Street View: blue roads have coverage — click one to open the panorama. Esc to cancel.', { type: 'info' });
}

export function disarm() {
  if (!ctx) return;
  ctx.uiState.streetArmed = false;
  el('streetview-btn')?.classList.remove('active');
  ctx.map.getContainer().classList.remove('streetview-arming');
  coverageVisible(false);
}

// ---- street-level card --------------------------------------------------------------------

const HINT_CLASS = { street: 'sv-upsell', threed: 'threed-upsell' };
function hint(box, kind) {
  const h = ctx.doc.createElement('div');
  h.className = HINT_CLASS[kind];
  h.id = HINT_CLASS[kind];
  if (kind === 'street') h.innerHTML = '💡 <b>Unlock live tracking:</b> add a free Google Maps key in Settings → API Keys to watch a marker follow you on the map as you walk. ';
  else h.innerHTML = '💡 <b>Unlock photorealistic 3D:</b> add a free Google Maps key in Settings → API Keys (with the <b>Map Tiles API</b> enabled) to see real 3D cities here. ';
  const b = ctx.doc.createElement('button');
  b.type = 'button';
  b.className = 'sv-upsell-btn';
  b.textContent = 'Add a key';
  b.addEventListener('click', () => ctx.openKeys?.());
  h.append(b);
  box.after(h);
}

function keylessEmbed(lat, lng, withHint) {
  const box = el('sv-embed');
  if (!box) return;
  el('sv-upsell')?.remove();
  const f = ctx.doc.createElement('iframe');
  f.title = 'Street View';
  f.allowFullscreen = true;
  f.referrerPolicy = 'no-referrer';
  // Its own opaque origin: the embed's scripts reach neither the page nor the bridge.
  f.setAttribute('sandbox', 'allow-scripts allow-popups');
  f.src = embedUrl(ctx.endpoints().google_web, lat, lng);
  box.replaceChildren(f);
  if (withHint) hint(box, 'street');
}

export async function openAt(ll) {
  if (!ctx) return;
  disarm();
  const lat = ll.lat;
  const lng = ll.lng;
  sv.point = { lat, lng };
  const loc = el('sv-loc');
  if (loc) loc.textContent = `${lat.toFixed(5)}, ${lng.toFixed(5)}`;
  const card = el('streetview-card');
  if (!card) return;
  card.hidden = false;
  ctx.cards()?.bringToFront('streetview-card');
  keylessEmbed(lat, lng, false);
  // The key hint only when the user has no key of their own.
  const key = await googleKey();
  if (sv.point?.lat !== lat || sv.point?.lng !== lng || key) return;
  const box = el('sv-embed');
  if (box && !el('sv-upsell')) hint(box, 'street');
}

function closeStreet() {
  const card = el('streetview-card');
  if (card) {
    card.hidden = true;
    if (card.classList.contains('sv-expanded')) {
      card.classList.remove('sv-expanded');
      ctx.cards()?.expand('streetview-card', false);
    }
  }
  el('sv-upsell')?.remove();
  el('sv-embed')?.replaceChildren();
  sv.point = null;
}

function toggleExpand(id) {
  const card = el(id);
  if (!card) return;
  const on = !card.classList.contains('sv-expanded');
  card.classList.toggle('sv-expanded', on);
  ctx.cards()?.expand(id, on);
  setTimeout(() => resizeViews(), 60);
}

// ---- 3D card ----------------------------------------------------------------------------------

const VECTOR_BASEMAPS = ['dark', 'light', 'voyager'];

function buildingsLayer(style) {
  if (!style?.sources?.carto) return null;
  const h = ['coalesce', ['get', 'render_height'], ['get', 'height'], 12];
  return {
    id: 'threed-buildings', type: 'fill-extrusion', source: 'carto', 'source-layer': 'building', minzoom: 13,
    paint: {
      'fill-extrusion-height': h,
      'fill-extrusion-base': ['coalesce', ['get', 'render_min_height'], ['get', 'min_height'], 0],
      'fill-extrusion-color': ['interpolate', ['linear'], h, 0, '#2a3c58', 60, '#3d5478', 180, '#5a7699'],
      'fill-extrusion-opacity': 0.9,
    },
  };
}

function setLoc(lat, lng) {
  const loc = el('threed-loc');
  if (loc) loc.textContent = `${lat.toFixed(5)}, ${lng.toFixed(5)}`;
}

function buildVector(cam) {
  disposeVector();
  const box = el('threed-map');
  if (!box) return;
  box.replaceChildren();
  const main = ctx.map;
  const key = VECTOR_BASEMAPS.includes(ctx.uiState.styleKey) ? ctx.uiState.styleKey : 'dark';
  const center = cam ? [cam.lng, cam.lat] : [td.target.lng, td.target.lat];
  const zoom = cam && Number.isFinite(cam.zoom) ? Math.min(22, Math.max(0, cam.zoom)) : Math.min(17.5, Math.max(14, td.target.zoom));
  let m;
  try {
    m = new ctx.maplibregl.Map({
      container: box, style: ctx.styleUrl(key), center, zoom, pitch: cam && Number.isFinite(cam.pitch) ? Math.min(82, Math.max(0, cam.pitch)) : 62,
      bearing: cam && Number.isFinite(cam.bearing) ? cam.bearing : main.getBearing(), maxPitch: 82, attributionControl: { compact: true },
    });
  } catch (e) {
    console.warn('[3d] keyless setup failed:', e);
    return;
  }
  td.map = m;
  m.addControl(new ctx.maplibregl.NavigationControl({ visualizePitch: true }), 'bottom-right');
  m.on('error', (e) => console.warn('[3d] style error', e?.error?.message ?? e));
  m.on('load', () => {
    try {
      m.addSource('threed-dem', {
        type: 'raster-dem', encoding: 'terrarium', tileSize: 256, maxzoom: 14,
        tiles: [`${ctx.endpoints().elevation_tiles}/terrarium/{z}/{x}/{y}.png`], attribution: 'Terrain: AWS Open Data / Mapzen',
      });
      m.setTerrain({ source: 'threed-dem', exaggeration: 1.3 });
      const b = buildingsLayer(m.getStyle());
      if (b) m.addLayer(b);
      m.resize();
    } catch (e) {
      console.warn('[3d] keyless setup failed:', e);
    }
  });
  m.on('move', () => {
    if (Date.now() < td.guardUntil) return;
    clearTimeout(td.threeTimer);
    td.threeTimer = setTimeout(() => {
      const c = m.getCenter();
      const mc = main.getCenter();
      if (Math.abs(c.lng - mc.lng) < 1e-6 && Math.abs(c.lat - mc.lat) < 1e-6 && Math.abs(m.getBearing() - main.getBearing()) <= 0.1) return;
      td.target = { lat: c.lat, lng: c.lng, zoom: main.getZoom() };
      setLoc(c.lat, c.lng);
      td.guardUntil = Date.now() + 400;
      td.synced = { lat: c.lat, lng: c.lng, zoom: main.getZoom(), bearing: m.getBearing() };
      main.easeTo({ center: [c.lng, c.lat], bearing: m.getBearing(), duration: 200 });
    }, 120);
  });
}

function disposeVector() {
  try {
    td.map?.remove();
  } catch {
    /* already gone */
  }
  td.map = null;
}

function onMainMove() {
  if (!td.map || el('threed-card')?.hidden || Date.now() < td.guardUntil) return;
  clearTimeout(td.mainTimer);
  td.mainTimer = setTimeout(() => {
    const main = ctx.map;
    const c = main.getCenter();
    const s = td.synced;
    const z = main.getZoom();
    const b = main.getBearing();
    if (s && Math.abs(c.lng - s.lng) <= 1e-6 && Math.abs(c.lat - s.lat) <= 1e-6 && Math.abs(z - s.zoom) <= 0.01 && Math.abs(b - s.bearing) <= 0.1) return;
    td.synced = { lat: c.lat, lng: c.lng, zoom: z, bearing: b };
    td.target = { lat: c.lat, lng: c.lng, zoom: z };
    setLoc(c.lat, c.lng);
    td.guardUntil = Date.now() + 400;
    td.map?.easeTo({ center: [c.lng, c.lat], zoom: Math.min(17.5, Math.max(14, z)), bearing: b, duration: 200 });
  }, 120);
}

function updateModeButtons(available) {
  const g = el('threed-mode-google');
  const o = el('threed-mode-osm');
  g?.classList.toggle('active', false);
  g?.classList.toggle('locked', !available);
  if (g) g.title = available ? 'Google photorealistic 3D tiles' : 'Needs a Google Maps key with the Map Tiles API — click to add one';
  o?.classList.add('active');
}

async function openThreeD() {
  disarm();
  const main = ctx.map;
  const c = main.getCenter();
  td.target = { lat: c.lat, lng: c.lng, zoom: main.getZoom() };
  td.synced = { lat: c.lat, lng: c.lng, zoom: main.getZoom(), bearing: main.getBearing() };
  setLoc(c.lat, c.lng);
  const card = el('threed-card');
  if (!card) return;
  card.hidden = false;
  ctx.cards()?.bringToFront('threed-card');
  updateModeButtons(false);
  buildVector(null);
  el('threed-upsell')?.remove();
  const box = el('threed-map');
  if (box) hint(box, 'threed');
  const key = await googleKey();
  if (key) console.info('[3d] photoreal tiles need the Maps JavaScript API, which this build does not load; using the vector 3D view');
}

function closeThreeD() {
  const card = el('threed-card');
  if (card) {
    card.hidden = true;
    if (card.classList.contains('sv-expanded')) {
      card.classList.remove('sv-expanded');
      ctx.cards()?.expand('threed-card', false);
    }
  }
  clearTimeout(td.mainTimer);
  clearTimeout(td.threeTimer);
  td.guardUntil = 0;
  td.synced = null;
  disposeVector();
  el('threed-upsell')?.remove();
  el('threed-map')?.replaceChildren();
}

export function resizeViews() {
  resizeThreeD();
}
export function resizeThreeD() {
  try {
    td.map?.resize();
  } catch {
    /* being removed */
  }
}

// ctx: {doc, win, map, maplibregl, uiState, invoke, toast, cards(), endpoints(), styleUrl(key),
// finishMeasure, openKeys}
export function installStreetView(c) {
  ctx = c;
  el('streetview-btn')?.addEventListener('click', () => (c.uiState.streetArmed ? disarm() : arm()));
  el('sv-close')?.addEventListener('click', closeStreet);
  el('sv-expand')?.addEventListener('click', () => toggleExpand('streetview-card'));
  el('sv-open')?.addEventListener('click', () => sv.point && openExternal(panoramaUrl(c.endpoints().google_web, sv.point.lat, sv.point.lng)));
  el('threed-btn')?.addEventListener('click', () => (el('threed-card')?.hidden === false ? closeThreeD() : openThreeD()));
  el('threed-close')?.addEventListener('click', closeThreeD);
  el('threed-expand')?.addEventListener('click', () => toggleExpand('threed-card'));
  el('threed-open')?.addEventListener('click', () => td.target && openExternal(aerialUrl(c.endpoints().google_web, td.target.lat, td.target.lng)));
  el('threed-mode-google')?.addEventListener('click', () => {
    c.toast('Add a Google Maps key (with the Map Tiles API enabled) in Settings → API Keys to use photorealistic 3D.', { type: 'info' });
    c.openKeys?.();
  });
  c.map.on('move', onMainMove);
  c.map.on('style.load', () => {
    if (c.uiState.streetArmed) coverageVisible(true);
  });
}
