// The application's own sources and layers, installed again after every basemap load in one
// fixed order, the restack that keeps live objects on top, and the colour rules. The plan and the
// expressions are pure; installFixedLayers and the appliers drive a live map.

import { isLayerOn } from '../core/state.js';
import { installIcons } from './icons.js';
import { addIconLayer, createCircleLayer, createIconLayer, iconLayerUnder } from './iconLayer.js';
import { aircraftColorByCategoryExpression, satelliteColorByCategoryExpression } from '../typeCats.js';
import { shipColorByTypeExpression } from '../shipTypes.js';

export const SELECTION_COLOR = '#ff3fb5';
export const STALE_COLOR = '#5f6673';
const LABEL_PAINT = { 'text-color': '#eaf0ff', 'text-halo-color': '#0b1020', 'text-halo-width': 1.2 };
const ICON_HALO = { 'icon-halo-color': '#0b1020', 'icon-halo-width': 1, 'icon-halo-blur': 0.4 };
const FONT = ['Noto Sans Regular'];
const NONE_ID = '__NONE__';

export const GUARDED_LAYERS = [
  'night-fill-layer', 'night-grad-layer', 'sondes-layer', 'trails-layer', 'ship-trails-layer',
  'aircraft-heatmap', 'aircraft-layer', 'ships-heatmap', 'ships-layer', 'ground-layer',
  'satellites-heatmap', 'satellites-layer',
];
// The custom layers that draw for a layer of the style (installed with it, removed with it).
export const CUSTOM_LAYERS = ['aircraft-icons', 'ships-icons', 'satellites-circles'];
export const GUARDED_SOURCES = [
  'night-fill', 'night-grad', 'sondes', 'trails', 'ship-trails', 'aircraft', 'ships', 'ground', 'satellites',
];

export const RESTACK_ORDER = [
  'trails-layer', 'ship-trails-layer', 'aircraft-heatmap', 'ships-heatmap', 'satellites-heatmap',
  'satellites-notable', 'ships-notable', 'aircraft-notable', 'satellites-visible', 'ships-emergency',
  'aircraft-emergency', 'ground-layer', 'ships-layer', 'aircraft-layer', 'satellites-layer',
  'satellites-labels', 'ships-emergency-icon', 'aircraft-emergency-icon', 'sondes-layer', 'cameras-layer',
];

export const NIGHT_GRAD_CORNERS = [
  [-180, 85.051129], [180, 85.051129], [180, -85.051129], [-180, -85.051129],
];

// A 1-pixel transparent image, so the twilight image source is valid before its first picture.
const BLANK_PNG =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

export const HEATMAP_PAINT = Object.freeze({
  'heatmap-weight': 1,
  'heatmap-radius': ['interpolate', ['linear'], ['zoom'], 0, 4, 4, 12, 8, 24, 12, 40],
  'heatmap-intensity': ['interpolate', ['linear'], ['zoom'], 0, 1, 6, 1.5, 12, 3],
  'heatmap-color': [
    'interpolate', ['linear'], ['heatmap-density'],
    0, 'rgba(0, 0, 255, 0)',
    0.15, 'rgba(0, 80, 255, 0.5)',
    0.35, 'rgba(0, 220, 255, 0.7)',
    0.55, 'rgba(255, 255, 0, 0.8)',
    0.75, 'rgba(255, 140, 0, 0.85)',
    1, 'rgba(255, 0, 0, 0.9)',
  ],
  'heatmap-opacity': ['interpolate', ['linear'], ['zoom'], 0, 0.85, 10, 0.55, 14, 0.3],
});

const vis = (on) => (on ? 'visible' : 'none');
const empty = () => ({ type: 'geojson', data: { type: 'FeatureCollection', features: [] } });
const num = (prop, missing = 0) => ['to-number', ['coalesce', ['get', prop], missing], missing];

function heatmap(id, source) {
  return { id, type: 'heatmap', source, layout: { visibility: 'none' }, paint: { ...HEATMAP_PAINT } };
}

function scaledSize(scale, stops) {
  const s = Number(scale) || 1;
  return ['interpolate', ['linear'], ['zoom'], ...stops.flatMap(([z, f]) => [z, s * f])];
}

const ICON_SIZE_STOPS = { aircraft: [[2, 0.55], [6, 0.75], [10, 1.0]], ships: [[2, 0.45], [6, 0.65], [10, 0.95]] };

// The icon size of the aircraft or ship symbols for the scale setting of that domain.
export function iconSizeExpression(domain, settings) {
  return scaledSize(domain === 'ships' ? settings.shipIconScale : settings.iconScale, ICON_SIZE_STOPS[domain]);
}

// Colour rules, rebuilt from the settings and the selection each time they are applied.
export function aircraftColor(settings, selectedId) {
  const rule = [
    'case',
    ['==', ['get', 'id'], selectedId ?? NONE_ID], SELECTION_COLOR,
    ['==', ['coalesce', ['get', 'ageClass'], 'live'], 'lost'], STALE_COLOR,
  ];
  if (settings.aircraftColorMode === 'category') return [...rule, aircraftColorByCategoryExpression()];
  return [...rule, ['==', ['get', 'onGround'], true], '#ff6b6b', '#4ea1ff'];
}

export function shipColor(settings, selectedMmsi) {
  const rule = [
    'case',
    ['==', ['to-number', ['get', 'mmsi'], -1], selectedMmsi ?? -1], SELECTION_COLOR,
    ['==', ['get', 'ageClass'], 'offline'], STALE_COLOR,
  ];
  if (settings.shipColorMode === 'type') return [...rule, shipColorByTypeExpression()];
  return [...rule, ['<=', num('sog'), 0.5], '#ff6b6b', '#6fe6a3'];
}

export function groundColor(settings, selectedId) {
  const rule = [
    'case',
    ['==', ['to-string', ['get', 'id']], selectedId == null ? NONE_ID : String(selectedId)], SELECTION_COLOR,
    ['==', ['get', 'stale'], true], STALE_COLOR,
  ];
  if (settings.groundColorMode === 'status') return [...rule, ['<=', num('speed'), 1], '#ff6b6b', '#6fe6a3'];
  return [...rule, ['==', ['get', 'mode'], 'subway'], '#22c55e', ['==', ['get', 'mode'], 'bus'], '#f97316', '#cfd2dc'];
}

export function satelliteColor(settings, selectedId) {
  const sel = ['==', ['to-string', ['get', 'satId']], selectedId == null ? NONE_ID : String(selectedId)];
  if (settings.satelliteColorMode === 'category') return ['case', sel, SELECTION_COLOR, satelliteColorByCategoryExpression()];
  return ['case', sel, SELECTION_COLOR, '#ffb84e'];
}

// A rotating, labelled icon layer of one moving domain; the two domains differ only in these.
// With `labelsOnly` the layer draws the labels alone (a feature without a label adds no symbol):
// its icons are drawn by the custom icon layer under it (iconsUnder), which the layer speaks for.
function movingSymbol(id, source, { iconImage, rotate, size, color }, visible, filter, labelsOnly = false) {
  if (labelsOnly) {
    const layer = movingSymbol(id, source, { iconImage, rotate, size, color }, visible, filter);
    for (const k of Object.keys(layer.layout)) if (k.startsWith('icon-')) delete layer.layout[k];
    for (const k of Object.keys(layer.paint)) if (k.startsWith('icon-')) delete layer.paint[k];
    return layer;
  }
  const layer = {
    id,
    type: 'symbol',
    source,
    layout: {
      visibility: vis(visible),
      'icon-image': iconImage,
      'icon-rotate': ['to-number', rotate, 0],
      'icon-rotation-alignment': 'map',
      'icon-size': size,
      'icon-allow-overlap': true,
      'icon-ignore-placement': true,
      'text-field': ['coalesce', ['get', 'label'], ''],
      'text-font': FONT,
      'text-size': 10,
      'text-offset': [0, 1.1],
      'text-anchor': 'top',
      'text-optional': true,
      'text-allow-overlap': false,
    },
    paint: {
      'icon-color': color,
      ...ICON_HALO,
      ...LABEL_PAINT,
      'text-opacity': ['interpolate', ['linear'], ['zoom'], 5, 0, 6.5, 1],
    },
  };
  if (filter) layer.filter = filter;
  return layer;
}

// The custom icon layer that draws a moving domain's icons under its label layer, with the very
// icon style the symbol layer had.
function iconsUnder(symbol, iconIds) {
  const { layout, paint } = symbol;
  return {
    icons: `${symbol.source}-icons`,
    under: symbol.id,
    spec: {
      id: `${symbol.source}-icons`,
      source: symbol.source,
      iconIds,
      layout: {
        visibility: layout.visibility,
        'icon-image': layout['icon-image'],
        'icon-rotate': layout['icon-rotate'],
        'icon-size': layout['icon-size'],
      },
      paint: Object.fromEntries(Object.entries(paint).filter(([k]) => k.startsWith('icon-'))),
    },
  };
}

export const AIRCRAFT_ICON_IDS = ['aircraft-icon', 'plane-small-icon', 'bizjet-icon', 'heli-icon', 'glider-icon'];
export const SHIP_ICON_IDS = ['ship-icon'];

function aircraftSymbol(id, settings, uiState, visible, filter, labelsOnly) {
  return movingSymbol(id, 'aircraft', {
    iconImage: [
      'match', ['get', 'acClass'],
      'heli', 'heli-icon', 'small', 'plane-small-icon', 'bizjet', 'bizjet-icon', 'glider', 'glider-icon',
      'aircraft-icon',
    ],
    rotate: ['coalesce', ['get', 'hdg'], 0],
    size: iconSizeExpression('aircraft', settings),
    color: aircraftColor(settings, uiState.selectedAircraftId),
  }, visible, filter, labelsOnly);
}

function shipSymbol(id, settings, uiState, visible, filter, labelsOnly) {
  return movingSymbol(id, 'ships', {
    iconImage: 'ship-icon',
    rotate: ['coalesce', ['get', 'hdg'], ['get', 'cog'], 0],
    size: iconSizeExpression('ships', settings),
    color: shipColor(settings, uiState.selectedShipMmsi),
  }, visible, filter, labelsOnly);
}

const EMERGENCY_RING = {
  'circle-radius': 14,
  'circle-color': 'rgba(255,45,45,0.20)',
  'circle-stroke-color': '#ff2b2b',
  'circle-stroke-width': 2.5,
  'circle-stroke-opacity': 0.95,
};
const NOTABLE_RING = {
  'circle-radius': 11,
  'circle-color': 'rgba(255,193,7,0.10)',
  'circle-stroke-color': '#ffc107',
  'circle-stroke-width': 1.4,
  'circle-stroke-opacity': 0.75,
};

// The emergency ring under the domain's icons and the notable ring under that, each with the
// layer it is placed below.
function statusRings(source, iconLayer, visible, rings) {
  return [
    [{
      id: `${source}-emergency`, type: 'circle', source, filter: ['==', ['get', 'emergency'], true],
      layout: { visibility: vis(visible) }, paint: { ...EMERGENCY_RING },
    }, iconLayer],
    [{
      id: `${source}-notable`, type: 'circle', source, filter: ['==', ['get', 'notable'], true],
      layout: { visibility: vis(visible && rings) }, paint: { ...NOTABLE_RING },
    }, `${source}-emergency`],
  ];
}

function sizeClassRadius(stops) {
  // stops: [[zoom, [r0, r1, ...]], ...]; classes not listed at a stop have radius 0 there.
  const classes = Math.max(...stops.map(([, rs]) => rs.length));
  const perStop = stops.flatMap(([z, rs]) => {
    const match = ['match', ['to-number', ['get', 's'], 0]];
    for (let c = 0; c < classes; c++) if (rs[c] !== undefined) match.push(c, rs[c]);
    match.push(0);
    return [z, match];
  });
  return ['interpolate', ['linear'], ['zoom'], ...perStop];
}

// A speaker layer starts above the map's deepest zoom (18, map/map.js): it is never drawn nor tiled.
const SPEAKER_MINZOOM = 24;

// The custom layer that draws a circle layer's circles under it, with that layer's style.
function circlesUnder(circle) {
  return {
    icons: `${circle.source}-circles`,
    under: circle.id,
    kind: 'circle',
    spec: {
      id: `${circle.source}-circles`,
      source: circle.source,
      layout: { visibility: circle.layout.visibility },
      paint: { ...circle.paint },
      ...(circle.filter ? { filter: circle.filter } : {}),
    },
  };
}

// The install plan, bottom first: {source, spec} adds a source, {layer, before} a layer.
export function fixedLayerPlan(settings, uiState) {
  const on = (d) => isLayerOn(uiState, d);
  const dayNight = settings.dayNight === true;
  const twilight = settings.twilightBands === true;
  const rings = settings.notableRings !== false;
  const src = (source, spec = empty()) => ({ source, spec });
  const lay = (layer, before) => ({ layer, before });
  // The satellites' circles are drawn by a custom layer (`satellites-circles`, right under this
  // one); the circle layer keeps their style (paint, filter, visibility: what the app sets and
  // reads) and speaks for them, but draws nothing and builds no tiles: it only starts above the
  // map's deepest zoom.
  const satellites = {
    id: 'satellites-layer', type: 'circle', source: 'satellites', minzoom: SPEAKER_MINZOOM,
    layout: { visibility: vis(on('satellites')) },
    paint: {
      'circle-radius': ['interpolate', ['linear'], ['zoom'], 0, 2, 4, 3.2, 8, 4.5],
      'circle-color': satelliteColor(settings, uiState.selectedSatId),
      'circle-stroke-color': '#fff7e0',
      'circle-stroke-width': 0.6,
      'circle-opacity': 0.9,
    },
  };
  return [
    src('night-fill'),
    lay({
      id: 'night-fill-layer', type: 'fill', source: 'night-fill',
      layout: { visibility: vis(dayNight && !twilight) },
      paint: { 'fill-color': '#000a1a', 'fill-opacity': Number(settings.nightOpacity) || 0.42, 'fill-antialias': false },
    }),
    src('night-grad', { type: 'image', url: BLANK_PNG, coordinates: NIGHT_GRAD_CORNERS }),
    lay({
      id: 'night-grad-layer', type: 'raster', source: 'night-grad',
      layout: { visibility: vis(dayNight && twilight) },
      paint: { 'raster-opacity': 1, 'raster-fade-duration': 0, 'raster-resampling': 'linear' },
    }),
    src('sondes'),
    lay({
      id: 'sondes-layer', type: 'symbol', source: 'sondes',
      layout: {
        visibility: 'visible',
        'icon-image': 'balloon-icon',
        'icon-size': ['interpolate', ['linear'], num('alt'), 0, 0.52, 12000, 0.68, 30000, 0.9],
        'icon-allow-overlap': true,
        'icon-ignore-placement': true,
      },
      paint: {
        'icon-color': ['match', ['get', 'phase'], 'ascending', '#ffffff', 'descending', '#9fb0c8', '#6f8099'],
        'icon-halo-color': 'rgba(0,0,0,0.85)',
        'icon-halo-width': 1.4,
        'icon-opacity': 0.95,
      },
    }),
    src('trails', { ...empty(), lineMetrics: true }),
    lay({
      id: 'trails-layer', type: 'line', source: 'trails',
      layout: { visibility: vis(uiState.showTrails) },
      paint: {
        'line-width': 1.5,
        'line-opacity': 0.85,
        'line-gradient': ['interpolate', ['linear'], ['line-progress'], 0, 'rgba(78,161,255,0)', 1, 'rgba(78,161,255,0.95)'],
      },
    }),
    src('flight-route'),
    lay({
      id: 'flight-route-line', type: 'line', source: 'flight-route',
      layout: { 'line-cap': 'round', 'line-join': 'round' },
      paint: { 'line-color': '#5ad1ff', 'line-width': 1.8, 'line-opacity': 0.9, 'line-dasharray': [1.5, 2.2] },
    }),
    src('flight-route-ports'),
    lay({
      id: 'flight-route-ports-dot', type: 'circle', source: 'flight-route-ports',
      paint: {
        'circle-radius': 4.5,
        'circle-color': ['match', ['get', 'role'], 'origin', '#46c98b', '#ff8c4e'],
        'circle-stroke-color': '#0b1020',
        'circle-stroke-width': 1.5,
      },
    }),
    lay({
      id: 'flight-route-ports-label', type: 'symbol', source: 'flight-route-ports',
      layout: {
        'text-field': ['coalesce', ['get', 'code'], ''], 'text-font': FONT, 'text-size': 11,
        'text-offset': [0, 1.1], 'text-anchor': 'top', 'text-allow-overlap': true,
      },
      paint: { 'text-color': '#e8ecf5', 'text-halo-color': '#0b1020', 'text-halo-width': 1.4 },
    }),
    src('sat-orbit'),
    lay({
      id: 'sat-orbit-line', type: 'line', source: 'sat-orbit',
      layout: { 'line-cap': 'round', 'line-join': 'round' },
      paint: { 'line-color': '#7bdcff', 'line-width': 1.5, 'line-opacity': 0.75, 'line-dasharray': [2, 2.5] },
    }),
    src('measure-area'),
    lay({ id: 'measure-area-fill', type: 'fill', source: 'measure-area', paint: { 'fill-color': '#ffc152', 'fill-opacity': 0.12 } }),
    lay({
      id: 'measure-area-line', type: 'line', source: 'measure-area',
      layout: { 'line-cap': 'round', 'line-join': 'round' },
      paint: { 'line-color': '#ffc152', 'line-width': 2, 'line-opacity': 0.9 },
    }),
    src('measure-line'),
    lay({
      id: 'measure-line-layer', type: 'line', source: 'measure-line',
      layout: { 'line-cap': 'round', 'line-join': 'round' },
      paint: { 'line-color': '#ffc152', 'line-width': 2.2, 'line-opacity': 0.95 },
    }),
    src('measure-points'),
    lay({
      id: 'measure-points-dot', type: 'circle', source: 'measure-points',
      paint: { 'circle-radius': 4.5, 'circle-color': '#ffc152', 'circle-stroke-color': '#1a1205', 'circle-stroke-width': 1.5 },
    }),
    lay({
      id: 'measure-points-label', type: 'symbol', source: 'measure-points',
      layout: {
        'text-field': ['coalesce', ['get', 'label'], ''], 'text-font': FONT, 'text-size': 11,
        'text-offset': [0, -1.2], 'text-anchor': 'bottom', 'text-allow-overlap': true,
      },
      paint: { 'text-color': '#fff3dc', 'text-halo-color': '#1a1205', 'text-halo-width': 1.5 },
    }),
    src('aircraft'),
    lay(heatmap('aircraft-heatmap', 'aircraft')),
    lay(aircraftSymbol('aircraft-layer', settings, uiState, on('aircraft'), undefined, true)),
    iconsUnder(aircraftSymbol('aircraft-layer', settings, uiState, on('aircraft')), AIRCRAFT_ICON_IDS),
    ...statusRings('aircraft', 'aircraft-layer', on('aircraft'), rings).map(([l, below]) => lay(l, below)),
    lay(aircraftSymbol('aircraft-emergency-icon', settings, uiState, true, ['==', ['get', 'emergency'], true])),
    src('ship-trails'),
    lay({
      id: 'ship-trails-layer', type: 'line', source: 'ship-trails',
      layout: { visibility: vis(uiState.showTrails) },
      paint: {
        'line-width': 1.4,
        'line-opacity': 0.9,
        'line-color': ['interpolate', ['linear'], num('sog'), 0, '#cc0000', 3, '#ff7733', 8, '#ffd54e', 15, '#7ada8e', 25, '#22dd44'],
      },
    }),
    src('ships'),
    lay(heatmap('ships-heatmap', 'ships')),
    lay(shipSymbol('ships-layer', settings, uiState, on('ships'), undefined, true)),
    iconsUnder(shipSymbol('ships-layer', settings, uiState, on('ships')), SHIP_ICON_IDS),
    ...statusRings('ships', 'ships-layer', on('ships'), rings).map(([l, below]) => lay(l, below)),
    lay(shipSymbol('ships-emergency-icon', settings, uiState, true, ['==', ['get', 'emergency'], true])),
    src('static-transit-shapes'),
    lay({
      id: 'static-transit-shapes-layer', type: 'line', source: 'static-transit-shapes',
      paint: {
        'line-color': ['coalesce', ['get', 'color'], '#7c9eb5'],
        'line-width': ['interpolate', ['linear'], ['zoom'], 4, 0.6, 10, 1.6, 14, 2.6],
        'line-opacity': 0.55,
      },
    }),
    src('static-transit-stops'),
    lay({
      id: 'static-transit-stops-layer', type: 'circle', source: 'static-transit-stops', minzoom: 10,
      paint: {
        'circle-color': ['coalesce', ['get', 'color'], '#7c9eb5'],
        'circle-radius': ['interpolate', ['linear'], ['zoom'], 10, 1.2, 14, 2.5, 17, 4.5],
        'circle-stroke-color': '#0b1020',
        'circle-stroke-width': 0.5,
        'circle-opacity': 0.75,
      },
    }),
    src('ground'),
    lay(heatmap('ground-heatmap', 'ground')),
    lay({
      id: 'ground-layer', type: 'symbol', source: 'ground',
      layout: {
        visibility: vis(on('ground')),
        'icon-image': ['match', ['get', 'mode'], 'subway', 'subway-icon', 'bus-icon'],
        'icon-rotate': ['-', num('bearing'), 90],
        'icon-rotation-alignment': 'map',
        'icon-size': ['interpolate', ['linear'], ['zoom'], 0, 0.35, 6, 0.55, 10, 0.8, 14, 1.05],
        'icon-allow-overlap': true,
        'icon-ignore-placement': true,
      },
      paint: { 'icon-color': groundColor(settings, uiState.selectedGroundId), ...ICON_HALO },
    }),
    src('satellites'),
    lay(heatmap('satellites-heatmap', 'satellites')),
    src('sat-footprint'),
    lay({ id: 'sat-footprint-fill', type: 'fill', source: 'sat-footprint', paint: { 'fill-color': '#7cc0ff', 'fill-opacity': 0.06 } }),
    src('sat-footprint-outline'),
    lay({
      id: 'sat-footprint-line', type: 'line', source: 'sat-footprint-outline',
      paint: { 'line-color': '#7cc0ff', 'line-width': 1, 'line-opacity': 0.4 },
    }),
    lay(satellites),
    lay(
      {
        id: 'satellites-visible', type: 'circle', source: 'satellites', filter: ['==', ['get', 'visibleNow'], true],
        layout: { visibility: 'none' },
        paint: {
          'circle-radius': 9, 'circle-color': 'rgba(255,255,255,0.12)',
          'circle-stroke-color': '#ffffff', 'circle-stroke-width': 2, 'circle-stroke-opacity': 0.95,
        },
      },
      'satellites-layer',
    ),
    lay(
      {
        id: 'satellites-notable', type: 'circle', source: 'satellites', filter: ['==', ['get', 'notable'], true],
        layout: { visibility: vis(on('satellites') && rings) },
        paint: {
          'circle-radius': 8, 'circle-color': 'rgba(255,193,7,0.10)',
          'circle-stroke-color': '#ffc107', 'circle-stroke-width': 1.4, 'circle-stroke-opacity': 0.8,
        },
      },
      'satellites-layer',
    ),
    lay({
      id: 'satellites-labels', type: 'symbol', source: 'satellites',
      layout: {
        visibility: vis(on('satellites')),
        'text-field': ['coalesce', ['get', 'label'], ''], 'text-font': FONT, 'text-size': 10,
        'text-offset': [0, 0.9], 'text-anchor': 'top', 'text-optional': true, 'text-allow-overlap': false,
      },
      paint: { ...LABEL_PAINT, 'text-opacity': ['interpolate', ['linear'], ['zoom'], 5, 0, 6.5, 1] },
    }),
    circlesUnder(satellites),
    { apply: 'satellites-visible' },
    src('cameras', { ...empty(), promoteId: 'id' }),
    lay(heatmap('cameras-heatmap', 'cameras')),
    lay({
      id: 'cameras-layer', type: 'circle', source: 'cameras',
      layout: { visibility: vis(on('cameras')) },
      paint: {
        'circle-radius': ['interpolate', ['linear'], ['zoom'], 0, 3, 5, 4, 10, 6, 16, 8.5],
        'circle-color': [
          'case',
          ['boolean', ['feature-state', 'selected'], false], '#ff3fb5',
          ['==', ['get', 'community'], true], '#a78bfa',
          ['==', ['get', 'road'], 'video'], '#f59e0b',
          ['==', ['get', 'road'], 'still'], '#94a3b8',
          ['==', ['get', 'road'], 'offline'], '#7f5563',
          '#22d3ee',
        ],
        'circle-stroke-color': '#ffffff',
        'circle-stroke-width': 1.4,
        'circle-opacity': 0.95,
        'circle-stroke-opacity': 0.9,
      },
    }),
    { apply: 'cameras' },
    src('airports'),
    lay(
      {
        id: 'airports-layer', type: 'circle', source: 'airports',
        layout: { visibility: vis(on('airports')) },
        paint: {
          'circle-radius': sizeClassRadius([[3, [2.5]], [5, [3.5, 2.5]], [7, [4.5, 3.5, 2.5]], [11, [6, 5, 4]]]),
          'circle-color': '#f5a623', 'circle-stroke-color': '#3a2a06', 'circle-stroke-width': 1, 'circle-opacity': 0.95,
        },
      },
      'aircraft-heatmap',
    ),
    src('seaports'),
    lay(
      {
        id: 'seaports-layer', type: 'circle', source: 'seaports',
        layout: { visibility: vis(on('seaports')) },
        paint: {
          'circle-radius': sizeClassRadius([
            [3, [2.5]], [5, [3.5, 2.5]], [7, [4.5, 3.5, 2.5]], [9, [5, 4, 3, 2.5]], [12, [6, 5, 4, 3.5]],
          ]),
          'circle-color': '#1abc9c', 'circle-stroke-color': '#06302a', 'circle-stroke-width': 1, 'circle-opacity': 0.95,
        },
      },
      'aircraft-heatmap',
    ),
  ];
}

export function applySatellitesVisibleVisibility(map, settings, uiState) {
  setVisibility(map, 'satellites-visible', settings.satVisibleNow === true && isLayerOn(uiState, 'satellites'));
}

export function applyCameraLayerVisibility(map, settings, uiState) {
  const chip = isLayerOn(uiState, 'cameras');
  const heat = settings.heatmapCameras === true;
  setVisibility(map, 'cameras-heatmap', chip && heat);
  setVisibility(map, 'cameras-layer', chip && !(heat && settings.heatmapHideIcons === true));
}

export function setVisibility(map, layerId, on) {
  try {
    if (map.getLayer(layerId)) map.setLayoutProperty(layerId, 'visibility', on ? 'visible' : 'none');
  } catch {
    /* the style is being replaced */
  }
}

// The plan's sources and layers go in without MapLibre's check against the style specification:
// they are this page's own, and the tests check every plan against it (tests/frontend/layers.test.mjs).
// That check serialises the whole style (the basemap's layers with it) for each source and layer
// added, ~20 ms of the first style load's handler. A map without the style's own calls (the
// tests' stand-ins) gets the checked ones.
const UNCHECKED = Object.freeze({ validate: false });
function addSourceUnchecked(map, id, spec) {
  if (typeof map.style?.addSource !== 'function' || typeof map._update !== 'function') return map.addSource(id, spec);
  map.style.addSource(id, spec, UNCHECKED);
  return map._update(true);
}
function addLayerUnchecked(map, layer, before) {
  if (typeof map.style?.addLayer !== 'function' || typeof map._update !== 'function') return map.addLayer(layer, before);
  map.style.addLayer(layer, before, UNCHECKED);
  return map._update(true);
}

export async function installFixedLayers(map, { settings, uiState, onApply = {} }) {
  for (const id of [...GUARDED_LAYERS, ...CUSTOM_LAYERS]) if (map.getLayer(id)) map.removeLayer(id);
  for (const id of GUARDED_SOURCES) if (map.getSource(id)) map.removeSource(id);
  await installIcons(map);
  for (const step of fixedLayerPlan(settings, uiState)) {
    if (step.source) {
      if (!map.getSource(step.source)) addSourceUnchecked(map, step.source, step.spec);
    } else if (step.layer) {
      if (map.getLayer(step.layer.id)) continue;
      addLayerUnchecked(map, step.layer, step.before && map.getLayer(step.before) ? step.before : undefined);
    } else if (step.icons) {
      if (!map.getLayer(step.icons)) addIconLayer(map, step.under, (step.kind === 'circle' ? createCircleLayer : createIconLayer)(step.spec));
    } else if (step.apply === 'satellites-visible') {
      (onApply.satellitesVisible ?? applySatellitesVisibleVisibility)(map, settings, uiState);
    } else if (step.apply === 'cameras') {
      (onApply.cameras ?? applyCameraLayerVisibility)(map, settings, uiState);
    }
  }
}

// The top of the stack a restack leaves: each live layer there in RESTACK_ORDER, with the icon
// layer it speaks for right under it.
function restackedTop(map) {
  const top = [];
  for (const id of RESTACK_ORDER) {
    if (!map.getLayer(id)) continue;
    const icons = iconLayerUnder(map, id);
    if (icons && map.getLayer(icons.id)) top.push(icons.id);
    top.push(id);
  }
  return top;
}

// A restack that would leave the order as it is moves nothing: each move marks the style changed
// and the map draws a frame anew for it (with software GL a read-back of the canvas), which held
// back the first idle map when the style-load's second restack came among the first tiles' frames.
export function restackLiveLayers(map) {
  const order = typeof map.getLayersOrder === 'function' ? map.getLayersOrder() : null;
  if (order) {
    const top = restackedTop(map);
    const from = order.length - top.length;
    if (from >= 0 && top.every((id, i) => order[from + i] === id)) return false;
  }
  for (const id of RESTACK_ORDER) {
    try {
      if (map.getLayer(id)) map.moveLayer(id);
    } catch {
      /* a layer that cannot move stays where it is */
    }
  }
  return true;
}

function setPaint(map, layerId, prop, value) {
  try {
    if (map.getLayer(layerId)) map.setPaintProperty(layerId, prop, value);
  } catch {
    /* skipped: the layer is being replaced */
  }
}

// Colour rules of the four live layers for the current settings and selection.
export function applyColorRules(map, settings, uiState) {
  const ac = aircraftColor(settings, uiState.selectedAircraftId);
  setPaint(map, 'aircraft-layer', 'icon-color', ac);
  setPaint(map, 'aircraft-emergency-icon', 'icon-color', ac);
  const sh = shipColor(settings, uiState.selectedShipMmsi);
  setPaint(map, 'ships-layer', 'icon-color', sh);
  setPaint(map, 'ships-emergency-icon', 'icon-color', sh);
  setPaint(map, 'satellites-layer', 'circle-color', satelliteColor(settings, uiState.selectedSatId));
  setPaint(map, 'ground-layer', 'icon-color', groundColor(settings, uiState.selectedGroundId));
}

// Marks the selected camera by feature state; remembers the id while the source is missing.
export function createCameraSelection() {
  let marked = null;
  return function applyCameraSelection(map, uiState) {
    const want = uiState.selectedCameraId ?? null;
    if (want === marked) return;
    if (!map.getSource('cameras')) {
      marked = want;
      return;
    }
    try {
      if (marked != null) map.setFeatureState({ source: 'cameras', id: marked }, { selected: false });
      if (want != null && uiState.cameras.has(want)) map.setFeatureState({ source: 'cameras', id: want }, { selected: true });
    } catch {
      /* the style is being replaced */
    }
    marked = want;
  };
}
