// A layer of the style speaks for its custom point layer (map/iconLayer.js): what is set on it
// passes on to the custom layer, and queryRenderedFeatures sees the custom layer's features.

import { featureFilter } from '@maplibre/maplibre-gl-style-spec';
import { tileProperties } from './pointGeometry.js';

// ---- The label layer speaks for its icon layer ----

const adopted = new WeakMap(); // map -> Map label layer id -> icon layer

export function iconLayerUnder(map, labelId) {
  return adopted.get(map)?.get(labelId) ?? null;
}

// Adds the icon layer right under its label layer and ties the two together.
export function addIconLayer(map, labelId, iconLayer) {
  adoptIconLayers(map);
  if (map.getLayer(iconLayer.id)) map.removeLayer(iconLayer.id);
  map.addLayer(iconLayer, map.getLayer(labelId) ? labelId : undefined);
  adopted.get(map).set(labelId, iconLayer);
  return iconLayer;
}

const isGeometry = (g) => Array.isArray(g) || (g && typeof g === 'object' && Number.isFinite(g.x) && Number.isFinite(g.y));

function queryBox(map, geometry) {
  if (geometry === undefined || geometry === null) {
    const c = map.getCanvas();
    return { x1: 0, y1: 0, x2: c.clientWidth || c.width, y2: c.clientHeight || c.height };
  }
  const pt = (p) => (Array.isArray(p) ? { x: p[0], y: p[1] } : p);
  if (Array.isArray(geometry) && geometry.length === 2 && typeof geometry[0] === 'object') {
    const [a, b] = [pt(geometry[0]), pt(geometry[1])];
    return { x1: Math.min(a.x, b.x), y1: Math.min(a.y, b.y), x2: Math.max(a.x, b.x), y2: Math.max(a.y, b.y) };
  }
  const p = pt(geometry);
  return { x1: p.x, y1: p.y, x2: p.x, y2: p.y };
}

export function adoptIconLayers(map) {
  if (adopted.has(map)) return;
  const links = new Map();
  adopted.set(map, links);
  const live = (labelId) => {
    const icon = links.get(labelId);
    return icon && map.getLayer(icon.id) ? icon : null;
  };
  const orig = {
    setLayoutProperty: map.setLayoutProperty.bind(map),
    setPaintProperty: map.setPaintProperty.bind(map),
    setFilter: map.setFilter.bind(map),
    moveLayer: map.moveLayer.bind(map),
    queryRenderedFeatures: map.queryRenderedFeatures.bind(map),
  };
  map.setLayoutProperty = (id, name, value, options) => {
    const r = orig.setLayoutProperty(id, name, value, options);
    live(id)?.setLayout(name, value);
    return r;
  };
  map.setPaintProperty = (id, name, value, options) => {
    const r = orig.setPaintProperty(id, name, value, options);
    live(id)?.setPaint(name, value);
    return r;
  };
  map.setFilter = (id, filter, options) => {
    const r = orig.setFilter(id, filter, options);
    live(id)?.setFilter(filter);
    return r;
  };
  map.moveLayer = (id, before) => {
    const r = orig.moveLayer(id, before);
    const icon = live(id);
    if (icon) orig.moveLayer(icon.id, id);
    return r;
  };
  map.queryRenderedFeatures = (geometryOrOptions, options) => {
    let geometry = geometryOrOptions;
    let opts = options;
    if (opts === undefined && geometry !== undefined && !isGeometry(geometry)) {
      opts = geometry;
      geometry = undefined;
    }
    const found = orig.queryRenderedFeatures(geometryOrOptions, options);
    const wanted = (opts?.layers ?? [...links.keys()]).filter((id) => live(id));
    if (!wanted.length) return found;
    const box = queryBox(map, geometry);
    const extraFilter = opts?.filter ? featureFilter(opts.filter) : null;
    const globals = { zoom: map.getZoom() };
    const extra = [];
    // Top layer first, as the map answers.
    const order = map.style?._order ?? [];
    wanted.sort((a, b) => order.indexOf(b) - order.indexOf(a));
    for (const id of wanted) {
      const icon = live(id);
      const seen = new Set(found.filter((f) => f.layer?.id === id).map((f) => f.id));
      for (const f of icon.query(box)) {
        if (seen.has(f.id) || (extraFilter && !extraFilter.filter(globals, f))) continue;
        extra.push({
          type: 'Feature',
          id: f.id,
          geometry: f.geometry,
          properties: tileProperties(f.properties ?? {}),
          layer: { id, type: icon.hitType ?? 'symbol' },
          source: map.getLayer(id)?.source,
          state: {},
        });
      }
    }
    return [...extra, ...found];
  };
}
