// The hazard overlays of the catalogue's kind "geojson": tropical storms, active fires,
// earthquakes, disaster alerts and the aurora. Each polls one backend command on its own timer,
// draws the points in a source and layers of its own and, except the aurora, opens a details card
// on a click. Outside text (names, places, descriptions) reaches the page as text only; an event
// page opens only over https, in the system browser.
import { registerLayerInstaller } from './catalogue.js';
import { fmtSpeedKnots, fmtPressure } from '../../core/units.js';

const FONT = ['Noto Sans Regular'];
const EMPTY = () => ({ type: 'FeatureCollection', features: [] });
const GDACS_SITE = 'https://www.gdacs.org';

export const HAZARD_POINT_LAYERS = ['wx-storms-pts', 'wx-fires-pts', 'wx-quakes-pts', 'wx-disasters-pts'];

const REFRESH_MS = { storms: 600_000, fires: 600_000, quakes: 120_000, disasters: 600_000, aurora: 300_000 };

const numberOr = (v, fallback = null) => {
  if (v === null || v === undefined || v === '') return fallback;
  const n = typeof v === 'number' ? v : Number(v);
  return Number.isFinite(n) ? n : fallback;
};
// A positive number, else null (NHC writes "" or 0 for an unknown pressure or movement).
const positiveOrNull = (v) => {
  const n = numberOr(v);
  return n === null || n === 0 ? null : n;
};

const CLASSES = [
  [34, 'TD', '#5b9bd5'],
  [64, 'TS', '#70d6ff'],
  [83, 'Cat 1', '#ffd23f'],
  [96, 'Cat 2', '#ffae00'],
  [113, 'Cat 3', '#ff6b35'],
  [137, 'Cat 4', '#e63946'],
  [Infinity, 'Cat 5', '#9d4edd'],
];

// { category, color } of an intensity in knots (null: the classification, grey).
export function stormClass(intensityKt, classification) {
  if (intensityKt === null || intensityKt === undefined || !Number.isFinite(intensityKt)) {
    return { category: classification || '—', color: '#888' };
  }
  for (const [below, category, color] of CLASSES) if (intensityKt < below) return { category, color };
  return { category: 'Cat 5', color: '#9d4edd' };
}

// The NHC document's activeStorms as point features.
export function stormFeatures(doc) {
  const list = Array.isArray(doc?.activeStorms) ? doc.activeStorms : [];
  const out = [];
  for (const s of list) {
    if (!s || typeof s !== 'object') continue;
    const lon = numberOr(s.longitudeNumeric ?? s.longitude);
    const lat = numberOr(s.latitudeNumeric ?? s.latitude);
    if (lon === null || lat === null) continue;
    const intensityKt = numberOr(s.intensity);
    const { category, color } = stormClass(intensityKt, s.classification);
    out.push({
      type: 'Feature',
      geometry: { type: 'Point', coordinates: [lon, lat] },
      properties: {
        id: s.id ?? null,
        name: s.name ?? null,
        classification: s.classification ?? null,
        intensityKt,
        pressureMb: positiveOrNull(s.pressure),
        movementDir: positiveOrNull(s.movementDir),
        movementSpeed: positiveOrNull(s.movementSpeed),
        lastUpdate: s.lastUpdate ?? s.lastUpdated ?? '',
        color,
        category,
      },
    });
  }
  return { type: 'FeatureCollection', features: out };
}

// Hours since the quake (not below 0); 12 when its time is unknown.
export function quakeAgeH(time, nowMs = Date.now()) {
  const t = typeof time === 'number' ? time : NaN;
  if (!Number.isFinite(t)) return 12;
  return Math.max(0, (nowMs - t) / 3_600_000);
}

export function withQuakeAges(fc, nowMs = Date.now()) {
  const features = Array.isArray(fc?.features) ? fc.features : [];
  for (const f of features) {
    f.properties = f.properties ?? {};
    f.properties.ageH = quakeAgeH(f.properties.time, nowMs);
  }
  return { type: 'FeatureCollection', features };
}

const DISASTER_TYPES = { EQ: 'Earthquake', TC: 'Tropical cyclone', FL: 'Flood', VO: 'Volcano', DR: 'Drought', WF: 'Wildfire' };
export const disasterLabel = (code) => (code in DISASTER_TYPES ? code : '!');

const present = (v) => v !== null && v !== undefined && v !== '';
const orDash = (v) => (present(v) ? String(v) : '—');

// The card of a clicked point: { title, rows, link } (rows as [label, value] pairs); null for the aurora.
export function hazardCard(id, p, settings = {}) {
  p = p ?? {};
  switch (id) {
    case 'storms': {
      const speed = numberOr(p.movementSpeed);
      const dir = numberOr(p.movementDir);
      return {
        title: `${present(p.name) ? p.name : 'Storm'} (${p.category ?? '—'})`,
        rows: [
          ['Classification', orDash(p.classification)],
          ['Wind intensity', fmtSpeedKnots(numberOr(p.intensityKt), settings)],
          ['Min pressure', fmtPressure(numberOr(p.pressureMb), settings)],
          ['Movement', speed !== null && dir !== null ? `${fmtSpeedKnots(speed, settings)} @ ${Math.round(dir)}°` : '—'],
          ['Last update', orDash(p.lastUpdate)],
          ['NHC id', orDash(p.id)],
        ],
      };
    }
    case 'fires': {
      const acquired = [p.acq_date, p.acq_time].filter(present).join(' ');
      return {
        title: 'Active fire detection',
        rows: [
          ['Fire radiative power', present(p.frp) ? `${p.frp} MW` : '—'],
          ['Brightness', orDash(p.brightness)],
          ['Confidence', orDash(p.confidence)],
          ['Acquired', acquired || '—'],
          ['Day / Night', p.daynight === 'D' ? 'Day' : p.daynight === 'N' ? 'Night' : orDash(p.daynight)],
        ],
      };
    }
    case 'quakes': {
      const mag = present(p.mag) ? p.mag : '?';
      const depth = numberOr(p.depthKm);
      const time = numberOr(p.time);
      return {
        title: `M${mag} earthquake`,
        rows: [
          ['Location', orDash(p.place)],
          ['Magnitude', present(p.mag) ? `M${p.mag}` : '—'],
          ['Depth', depth === null ? '—' : `${Math.round(depth)} km`],
          ['Time', time === null ? '—' : new Date(time).toLocaleString()],
          ['Source', 'USGS (public domain)'],
        ],
        link: present(p.url) ? { label: 'Event page', url: String(p.url) } : null,
      };
    }
    case 'disasters':
      return {
        title: present(p.name) ? String(p.name) : 'Disaster alert',
        rows: [
          ['Type', present(p.eventtype) ? (DISASTER_TYPES[p.eventtype] ?? String(p.eventtype)) : '—'],
          ['Alert level', orDash(p.alertlevel)],
          ['Country', orDash(p.country)],
          ['From', present(p.fromdate) ? String(p.fromdate).slice(0, 10) : '—'],
          ['Details', orDash(p.description)],
          ['Source', `${GDACS_SITE} (CC BY 4.0)`],
        ],
      };
    default:
      return null;
  }
}

// Only https pages open from a card.
export const openableUrl = (url) => /^https:\/\/[^\s]+$/i.test(String(url ?? ''));

function layersFor(id, src) {
  const pts = `wx-${id}-pts`;
  const lbl = `wx-${id}-lbl`;
  switch (id) {
    case 'storms': {
      // to-number would make a missing intensity 0: an absent one counts 30 kt.
      const I = ['case', ['==', ['typeof', ['get', 'intensityKt']], 'number'], ['get', 'intensityKt'], 30];
      return [
        { id: pts, type: 'symbol', source: src,
          layout: { 'icon-image': 'storm-icon', 'icon-allow-overlap': true, 'icon-ignore-placement': true,
            'icon-size': ['interpolate', ['linear'], ['zoom'], 0, ['+', 1.4, ['/', I, 90]], 6, ['+', 2.6, ['/', I, 50]]] },
          paint: { 'icon-color': ['get', 'color'], 'icon-halo-color': 'rgba(0,0,0,0.85)', 'icon-halo-width': 1.5 } },
        { id: lbl, type: 'symbol', source: src,
          layout: { 'text-field': ['concat', ['to-string', ['get', 'name']], '  ', ['to-string', ['get', 'category']]],
            'text-font': FONT, 'text-size': 11, 'text-offset': [0, 1.7], 'text-anchor': 'top', 'text-allow-overlap': true },
          paint: { 'text-color': '#ffffff', 'text-halo-color': '#000000', 'text-halo-width': 1.4 } },
      ];
    }
    case 'fires':
      return [{ id: pts, type: 'circle', source: src,
        paint: {
          'circle-radius': ['interpolate', ['linear'], ['zoom'], 0, 1.5, 4, 2.5, 8, 4, 12, 7],
          'circle-color': ['interpolate', ['linear'], ['to-number', ['get', 'frp'], 5], 0, '#fff48a', 5, '#ffb14e', 20, '#ff6b35', 100, '#e63946', 500, '#9d0208'],
          'circle-stroke-color': 'rgba(255,255,255,0.4)', 'circle-stroke-width': 0.5,
        } }];
    case 'quakes': {
      const mag = ['case', ['==', ['typeof', ['get', 'mag']], 'number'], ['get', 'mag'], 1];
      return [
        { id: pts, type: 'circle', source: src,
          paint: {
            'circle-radius': ['interpolate', ['linear'], mag, 1, 2.5, 3, 5, 5, 9, 7, 16, 9, 26],
            'circle-color': ['interpolate', ['linear'], ['to-number', ['get', 'ageH'], 12], 0, '#ff2d2d', 6, '#ff6b35', 24, '#ffae00'],
            'circle-stroke-color': '#ffffff',
            'circle-stroke-width': ['interpolate', ['linear'], mag, 3, 0.5, 7, 1.6],
            'circle-stroke-opacity': 0.8,
          } },
        { id: lbl, type: 'symbol', source: src, filter: ['>=', ['to-number', ['get', 'mag'], 0], 4.5],
          layout: { 'text-field': ['concat', 'M', ['to-string', ['get', 'mag']]], 'text-font': FONT, 'text-size': 10,
            'text-offset': [0, 1.2], 'text-anchor': 'top', 'text-optional': true },
          paint: { 'text-color': '#ffd8c2', 'text-halo-color': '#000000', 'text-halo-width': 1.2 } },
      ];
    }
    case 'disasters': {
      const level = ['get', 'alertlevel'];
      return [
        { id: pts, type: 'circle', source: src,
          paint: {
            'circle-radius': ['match', level, 'Red', 11, 'Orange', 9, 7],
            'circle-color': ['match', level, 'Red', 'rgba(230,57,70,0.30)', 'Orange', 'rgba(255,174,0,0.28)', 'rgba(94,201,98,0.25)'],
            'circle-stroke-color': ['match', level, 'Red', '#e63946', 'Orange', '#ffae00', '#5ec962'],
            'circle-stroke-width': 1.6,
          } },
        { id: lbl, type: 'symbol', source: src,
          layout: { 'text-field': ['match', ['get', 'eventtype'], ['EQ', 'TC', 'FL', 'VO', 'DR', 'WF'], ['get', 'eventtype'], '!'],
            'text-font': FONT, 'text-size': 9, 'text-allow-overlap': true },
          paint: { 'text-color': '#ffffff', 'text-halo-color': '#000000', 'text-halo-width': 1 } },
      ];
    }
    case 'aurora':
      return [{ id: pts, type: 'heatmap', source: src,
        paint: {
          'heatmap-weight': ['interpolate', ['linear'], ['to-number', ['get', 'p'], 0], 4, 0.05, 30, 0.5, 100, 1],
          'heatmap-intensity': ['interpolate', ['linear'], ['zoom'], 0, 0.8, 5, 1.4],
          'heatmap-radius': ['interpolate', ['linear'], ['zoom'], 0, 18, 3, 42, 6, 90],
          'heatmap-color': ['interpolate', ['linear'], ['heatmap-density'], 0, 'rgba(0,0,0,0)', 0.15, 'rgba(0,180,90,0.25)',
            0.4, 'rgba(60,230,120,0.55)', 0.7, 'rgba(120,255,180,0.75)', 0.9, 'rgba(190,140,255,0.85)', 1, 'rgba(230,190,255,0.95)'],
        } }];
    default:
      return [];
  }
}

const OPACITY_KEY = { storms: 'icon-opacity', aurora: 'heatmap-opacity' };

// One fetch of a layer's data: the collection to draw, or a thrown error.
export async function fetchHazard(id, ctx) {
  const invoke = ctx.invoke;
  if (id === 'storms') return stormFeatures(invoke ? await invoke('get_nhc_storms', {}) : { activeStorms: [] });
  if (!invoke) return EMPTY();
  switch (id) {
    case 'fires': {
      const mapKey = ctx.secrets?.read('firmsMapKey') ?? '';
      if (!mapKey) return EMPTY();
      return invoke('get_firms_fires', { mapKey, source: 'VIIRS_SNPP_NRT', dayRange: 1 });
    }
    case 'quakes':
      return withQuakeAges(await invoke('get_earthquakes', {}));
    case 'disasters':
      return invoke('get_gdacs_events', {});
    case 'aurora':
      return invoke('get_aurora_forecast', {});
    default:
      return EMPTY();
  }
}

// ctx: { map, doc, settings, invoke, status, details, openUrl, secrets }
export function installHazardLayer(row, ctx) {
  const { map } = ctx;
  const id = row.id;
  const src = `wx-${id}-src`;
  const pts = `wx-${id}-pts`;
  const lbl = `wx-${id}-lbl`;
  let gone = false;
  if (!map.getSource(src)) map.addSource(src, { type: 'geojson', data: EMPTY() });
  if (id === 'storms' && !map.hasImage?.('storm-icon')) ctx.installStormIcon?.();
  for (const layer of layersFor(id, src)) if (!map.getLayer(layer.id)) map.addLayer(layer);

  const refresh = async () => {
    if (gone) return;
    try {
      const fc = await fetchHazard(id, ctx);
      if (gone) return;
      map.getSource(src)?.setData(fc ?? EMPTY());
    } catch (e) {
      if (gone) return;
      const message = String(e?.message ?? e);
      console.warn('[weather] geojson refresh failed:', id, message);
      ctx.status.setError(`${id}: ${message}`);
    }
  };
  const timer = setInterval(refresh, REFRESH_MS[id] ?? 600_000);
  refresh();

  const onClick = (e) => {
    const f = e.features?.[0];
    if (!f) return;
    showHazardCard(id, f.properties ?? {}, ctx);
  };
  const enter = () => (map.getCanvas().style.cursor = 'pointer');
  const leave = () => (map.getCanvas().style.cursor = '');
  map.on('click', pts, onClick);
  map.on('mouseenter', pts, enter);
  map.on('mouseleave', pts, leave);

  return {
    refresh,
    setHour() {},
    setOpacity(v) {
      if (map.getLayer(pts)) map.setPaintProperty(pts, OPACITY_KEY[id] ?? 'circle-opacity', v);
      if (map.getLayer(lbl)) map.setPaintProperty(lbl, 'text-opacity', v);
    },
    disable() {
      gone = true;
      clearInterval(timer);
      map.off('click', pts, onClick);
      map.off('mouseenter', pts, enter);
      map.off('mouseleave', pts, leave);
      if (map.getLayer(lbl)) map.removeLayer(lbl);
      if (map.getLayer(pts)) map.removeLayer(pts);
      if (map.getSource(src)) map.removeSource(src);
    },
  };
}

export function showHazardCard(id, props, ctx) {
  const card = hazardCard(id, props, ctx.settings);
  if (!card || !ctx.details) return;
  // Cards of nested objects come from the map as JSON text: the values above are plain text.
  const rows = [...card.rows];
  if (card.link) rows.push(['§', 'Links'], [card.link.label, card.link.url]);
  ctx.details.show(card.title, rows);
  if (!card.link || !openableUrl(card.link.url)) return;
  const row = ctx.details.findRow(card.link.label);
  const value = row?.querySelector('.v');
  if (!value) return;
  const a = ctx.doc.createElement('a');
  a.href = '#';
  a.className = 'wx-event-link';
  a.textContent = card.link.url;
  a.addEventListener('click', (e) => {
    e.preventDefault();
    Promise.resolve(ctx.openUrl?.(card.link.url)).catch((err) => console.warn('[weather] open failed:', err));
  });
  value.replaceChildren(a);
}

registerLayerInstaller('geojson', installHazardLayer);
