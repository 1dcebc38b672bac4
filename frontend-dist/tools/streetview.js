// Street-level and 3D views. With the user's Google Maps key the street-level card shows an
// interactive panorama and draws the viewer's position and heading on the main map; without one
// (or once Google has refused it) it shows Google's keyless Street View embed. The 3D card shows
// Google's photorealistic 3D tiles with a key, else a second map of the same renderer, tilted,
// with terrain from terrarium elevation tiles and extruded buildings; it follows the main map's
// camera and the main map follows it.
//
// Google's Maps JavaScript API is a remote script: it runs only inside a sandboxed frame of its
// own opaque origin without the bridge (tools/mapsFrame.js), never on the page.

import { createMapsFrame } from './mapsFrame.js';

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
// keyRejected: Google refused the key or its project; it holds until the page reloads.
const sv = { point: null, frame: null, keyRejected: false };
const td = {
  map: null, frame: null, camera: null, mode: 'osm', googleAvailable: false, target: null, synced: null, guardUntil: 0,
  mainTimer: null, threeTimer: null,
};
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

// The viewer's position and heading on the main map: a 66° wedge with a dot at its point.
function coneImage() {
  const size = 128;
  const c = ctx.doc.createElement('canvas');
  c.width = size;
  c.height = size;
  const g = c.getContext('2d');
  const mid = size / 2;
  const grad = g.createRadialGradient(mid, mid, 7, mid, mid, 60);
  grad.addColorStop(0, 'rgba(255,176,32,0.95)');
  grad.addColorStop(1, 'rgba(255,176,32,0)');
  g.fillStyle = grad;
  g.beginPath();
  g.moveTo(mid, mid);
  const half = (33 * Math.PI) / 180;
  g.arc(mid, mid, 60, -Math.PI / 2 - half, -Math.PI / 2 + half);
  g.closePath();
  g.fill();
  g.beginPath();
  g.arc(mid, mid, 10, 0, 2 * Math.PI);
  g.fillStyle = '#ff8c1a';
  g.fill();
  g.lineWidth = 3.5;
  g.strokeStyle = '#ffffff';
  g.stroke();
  return g.getImageData(0, 0, size, size);
}

function ensureCone() {
  const { map } = ctx;
  if (!map.hasImage('sv-cone')) map.addImage('sv-cone', coneImage(), { pixelRatio: 2 });
  if (!map.getSource('sv-position')) map.addSource('sv-position', { type: 'geojson', data: { type: 'FeatureCollection', features: [] } });
  if (!map.getLayer('sv-position')) {
    map.addLayer({
      id: 'sv-position', type: 'symbol', source: 'sv-position',
      layout: {
        'icon-image': 'sv-cone', 'icon-rotate': ['coalesce', ['get', 'heading'], 0], 'icon-rotation-alignment': 'map',
        'icon-size': 0.9, 'icon-allow-overlap': true, 'icon-ignore-placement': true,
      },
    });
  }
}

function setCone(at) {
  sv.cone = at;
  try {
    if (!at && !ctx.map.getSource('sv-position')) return;
    ensureCone();
    const features = at ? [{ type: 'Feature', geometry: { type: 'Point', coordinates: [at.lng, at.lat] }, properties: { heading: at.heading ?? 0 } }] : [];
    ctx.map.getSource('sv-position').setData({ type: 'FeatureCollection', features });
  } catch (e) {
    console.warn('[streetview] position cone', e);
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

function disposeStreetFrame() {
  sv.frame?.dispose();
  sv.frame = null;
}

function keylessEmbed(lat, lng, withHint) {
  const box = el('sv-embed');
  if (!box) return;
  disposeStreetFrame();
  setCone(null);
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

function streetNotice(lines) {
  const box = el('sv-embed');
  if (!box) return;
  const note = ctx.doc.createElement('div');
  note.className = 'sv-notice';
  for (const line of lines) {
    const p = ctx.doc.createElement('p');
    p.textContent = line;
    note.append(p);
  }
  box.querySelector('.sv-notice')?.remove();
  box.prepend(note);
}

const samePoint = (a, b) => a && b && a.lat === b.lat && a.lng === b.lng;

function onStreetMessage(m) {
  if (m.type === 'auth-failure') return keyRefused();
  if (!sv.point || !sv.frame) return;
  if (m.type === 'pano-none' || m.type === 'pano-failed') {
    setCone(null);
    disposeStreetFrame();
    el('sv-embed')?.replaceChildren();
    const { lat, lng } = sv.point;
    streetNotice([
      `📷 No Street View imagery near this point (searched 5 km around ${lat.toFixed(4)}, ${lng.toFixed(4)}).`,
      'Blue on the map is Google\'s own coverage tile, and it is drawn at a coarser resolution than the imagery itself — so a blue patch can sit beside the actual photographed track rather than on it. Try clicking directly on a blue line, or zoom in first: the overlay sharpens as you go.',
    ]);
  } else if (m.type === 'pano-found') {
    el('sv-embed')?.querySelector('.sv-notice')?.remove();
    sv.frame.el.hidden = false;
  } else if (m.type === 'position') {
    setCone({ lat: m.lat, lng: m.lng, heading: sv.cone?.heading ?? 0 });
    ctx.map.easeTo({ center: [m.lng, m.lat], offset: [220, 0], duration: 400 });
  } else if (m.type === 'pov' && sv.cone) {
    setCone({ ...sv.cone, heading: m.heading });
  }
}

async function showPanorama(lat, lng, key) {
  const box = el('sv-embed');
  if (!box) return;
  el('sv-upsell')?.remove();
  setCone(null);
  if (!sv.frame) {
    box.replaceChildren();
    sv.frame = createMapsFrame({
      doc: ctx.doc, win: ctx.win, box, api: ctx.endpoints().google_maps_api, key, title: 'Street View', onMessage: onStreetMessage,
    });
  }
  const frame = sv.frame;
  frame.el.hidden = true;
  streetNotice(['Searching for the nearest Street View imagery…']);
  try {
    await frame.ready;
  } catch (e) {
    if (sv.frame !== frame || !samePoint(sv.point, { lat, lng })) return;
    if (sv.keyRejected) return;
    console.warn('[streetview] Maps JS API unavailable, keyless fallback:', e?.message ?? e);
    keylessEmbed(lat, lng, false);
    return;
  }
  if (sv.frame !== frame || !samePoint(sv.point, { lat, lng })) return;
  frame.send({ type: 'pano', lat, lng });
}

// Google refused the key (or its project lacks the API): the keyless views from now on.
function keyRefused() {
  const first = !sv.keyRejected;
  sv.keyRejected = true;
  td.googleAvailable = false;
  if (first) console.warn('[gmaps] Google Maps auth/config failure');
  if (sv.frame && sv.point && el('streetview-card')?.hidden === false) {
    ctx.toast('Google Maps key rejected for the Maps JavaScript API — check billing is on, the "Maps JavaScript API" is enabled, and the key allows this app. Using the keyless view.', { type: 'warn' });
    keylessEmbed(sv.point.lat, sv.point.lng, false);
  }
  if (td.frame && el('threed-card')?.hidden === false) {
    ctx.toast('Google Maps key rejected — check billing + that the "Map Tiles API" is enabled for photorealistic 3D. Using the OSM 3D view.', { type: 'warn' });
    const cam = photorealCamera();
    td.mode = 'osm';
    updateModeButtons();
    buildVector(cam);
    showThreeDHint();
  }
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
  const key = await googleKey();
  if (!samePoint(sv.point, { lat, lng })) return;
  // The key hint only when the user has no key of their own.
  if (!key || sv.keyRejected) keylessEmbed(lat, lng, !key);
  else await showPanorama(lat, lng, key);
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
  disposeStreetFrame();
  setCone(null);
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
  disposePhotoreal();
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

function disposePhotoreal() {
  td.frame?.dispose();
  td.frame = null;
  td.camera = null;
}

const threeDHeight = () => el('threed-map')?.clientHeight || 400;
const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));

// The photoreal element's camera for `cam` (a vector-map camera, or none for the target).
export function photorealView(cam, target, h) {
  const lat = cam ? cam.lat : target.lat;
  const lng = cam ? cam.lng : target.lng;
  const altitude = cam && Number.isFinite(cam.altitude) ? cam.altitude : 300;
  const range = cam && Number.isFinite(cam.zoom) ? clamp(rangeFromZoom(cam.zoom, lat, h), 50, 20000000) : 1800;
  const tilt = cam && Number.isFinite(cam.pitch) ? clamp(cam.pitch, 0, 90) : 67;
  const view = { type: 'photoreal', lat, lng, altitude, range, tilt };
  if (cam && Number.isFinite(cam.bearing)) view.heading = cam.bearing;
  return view;
}

// The vector-map camera of the photoreal element's last reported view.
function photorealCamera() {
  const c = td.camera;
  if (!c) return null;
  const zoom = zoomFromRange(c.range, c.lat, threeDHeight());
  return { lat: c.lat, lng: c.lng, zoom: zoom ?? undefined, bearing: c.heading ?? 0, pitch: c.tilt ?? 67, altitude: c.altitude };
}

function vectorCamera() {
  const m = td.map;
  if (!m) return null;
  const c = m.getCenter();
  return { lat: c.lat, lng: c.lng, zoom: m.getZoom(), bearing: m.getBearing(), pitch: m.getPitch() };
}

function onThreeDMessage(m) {
  if (m.type === 'auth-failure') return keyRefused();
  if (!td.frame) return;
  if (m.type === 'photoreal-failed') {
    console.warn('[3d] Map3DElement unavailable (enable the Map Tiles API), OSM fallback:', m.reason);
    const cam = td.pendingCamera ?? null;
    td.googleAvailable = false;
    td.mode = 'osm';
    updateModeButtons();
    buildVector(cam);
    showThreeDHint();
  } else if (m.type === 'camera') {
    td.camera = m;
    if (Date.now() < td.guardUntil) return;
    clearTimeout(td.threeTimer);
    td.threeTimer = setTimeout(() => {
      const mc = ctx.map.getCenter();
      if (Math.abs(m.lng - mc.lng) < 1e-6 && Math.abs(m.lat - mc.lat) < 1e-6) return;
      td.target = { lat: m.lat, lng: m.lng, zoom: ctx.map.getZoom() };
      setLoc(m.lat, m.lng);
      td.guardUntil = Date.now() + 400;
      td.synced = { lat: m.lat, lng: m.lng, zoom: ctx.map.getZoom(), bearing: ctx.map.getBearing() };
      ctx.map.easeTo({ center: [m.lng, m.lat], duration: 200 });
    }, 150);
  }
}

async function buildPhotoreal(cam, key) {
  disposeVector();
  disposePhotoreal();
  el('threed-upsell')?.remove();
  const box = el('threed-map');
  if (!box) return;
  box.replaceChildren();
  const frame = createMapsFrame({
    doc: ctx.doc, win: ctx.win, box, api: ctx.endpoints().google_maps_api, key, title: 'Photorealistic 3D', onMessage: onThreeDMessage,
  });
  td.frame = frame;
  td.pendingCamera = cam;
  try {
    await frame.ready;
  } catch (e) {
    if (td.frame !== frame) return;
    if (sv.keyRejected) return;
    console.warn('[3d] Maps JS API unavailable, OSM fallback:', e?.message ?? e);
    td.mode = 'osm';
    updateModeButtons();
    buildVector(cam);
    showThreeDHint();
    return;
  }
  if (td.frame !== frame) return;
  frame.send(photorealView(cam, td.target, threeDHeight()));
}

function onMainMove() {
  if (!(td.map || td.frame) || el('threed-card')?.hidden || Date.now() < td.guardUntil) return;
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
    td.frame?.send({ type: 'follow', lat: c.lat, lng: c.lng, heading: b });
  }, 120);
}

function updateModeButtons() {
  const available = td.googleAvailable;
  const g = el('threed-mode-google');
  const o = el('threed-mode-osm');
  g?.classList.toggle('active', td.mode === 'google');
  g?.classList.toggle('locked', !available);
  if (g) g.title = available ? 'Google photorealistic 3D tiles' : 'Needs a Google Maps key with the Map Tiles API — click to add one';
  o?.classList.toggle('active', td.mode === 'osm');
}

function showThreeDHint() {
  el('threed-upsell')?.remove();
  const box = el('threed-map');
  if (box && !td.googleAvailable) hint(box, 'threed');
}

async function render(cam) {
  if (td.mode === 'google') {
    const key = await googleKey();
    if (el('threed-card')?.hidden !== false) return;
    if (key && !sv.keyRejected) return buildPhotoreal(cam, key);
    td.googleAvailable = false;
    td.mode = 'osm';
    updateModeButtons();
  }
  buildVector(cam);
  showThreeDHint();
}

async function chooseMode(mode) {
  if (mode === td.mode) return;
  if (mode === 'google') {
    const key = await googleKey();
    td.googleAvailable = !!key && !sv.keyRejected;
    if (!td.googleAvailable) {
      updateModeButtons();
      ctx.toast('Add a Google Maps key (with the Map Tiles API enabled) in Settings → API Keys to use photorealistic 3D.', { type: 'info' });
      ctx.openKeys?.();
      return;
    }
  }
  const cam = td.mode === 'google' ? photorealCamera() : vectorCamera();
  td.mode = mode;
  updateModeButtons();
  await render(cam);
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
  const key = await googleKey();
  if (card.hidden) return;
  td.googleAvailable = !!key && !sv.keyRejected;
  td.mode = td.googleAvailable ? 'google' : 'osm';
  updateModeButtons();
  await render(null);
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
  disposePhotoreal();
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
  el('threed-mode-google')?.addEventListener('click', () => chooseMode('google'));
  el('threed-mode-osm')?.addEventListener('click', () => chooseMode('osm'));
  c.map.on('move', onMainMove);
  c.map.on('style.load', () => {
    if (c.uiState.streetArmed) coverageVisible(true);
    if (sv.cone) setCone(sv.cone);
  });
}
