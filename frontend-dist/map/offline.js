// The embedded offline map, loaded when no basemap host answers: the dark background, country
// areas, borders and coasts at 1:110m (Natural Earth through the world-atlas package, public
// domain) and country names, drawn with the embedded Noto Sans glyphs. Nothing here reaches
// outside the page's own assets.

export const OFFLINE_WORLD_PATH = 'map/offline/world.json';
export const OFFLINE_GLYPH_DIR = 'map/offline/glyphs/';
// The glyph ranges embedded (first code point of each range of 256).
export const OFFLINE_GLYPH_RANGES = Object.freeze([0, 256, 768, 1024, 8192, 8448]);
// An empty glyph range: a label with characters outside the embedded ranges still draws the rest.
const EMPTY_RANGE = 'data:application/x-protobuf;base64,';

// The folder of the page (scheme, host and path up to the last slash), without its query.
export function pageBase(href) {
  return String(href).replace(/[?#].*$/, '').replace(/[^/]*$/, '');
}

// The outlines are small (1:110m), so the whole world is one tile, drawn over at every zoom, and
// kept whole (no simplification): a view of the world is then a few draws, where tiles of the
// zoom would be a dozen of each layer, and with software GL each draw is paid for in the pan's frame.
export const WORLD_TILING = Object.freeze({ maxzoom: 0, tolerance: 0 });

export function offlineStyle(base, world) {
  const isKind = (k) => ['==', ['get', 'kind'], k];
  return {
    version: 8,
    name: 'Offline',
    glyphs: `${base}${OFFLINE_GLYPH_DIR}{fontstack}/{range}.pbf`,
    sources: {
      world: { type: 'geojson', data: world, attribution: 'Natural Earth', ...WORLD_TILING },
    },
    layers: [
      { id: 'background', type: 'background', paint: { 'background-color': '#0b1020' } },
      { id: 'land', type: 'fill', source: 'world', filter: isKind('land'), paint: { 'fill-color': '#161d33' } },
      { id: 'borders', type: 'line', source: 'world', filter: isKind('border'), paint: { 'line-color': '#3b4868', 'line-width': 0.6 } },
      { id: 'coast', type: 'line', source: 'world', filter: isKind('coast'), paint: { 'line-color': '#56698f', 'line-width': 0.9 } },
      {
        id: 'country-labels',
        type: 'symbol',
        source: 'world',
        minzoom: 2,
        filter: isKind('land'),
        layout: { 'text-field': ['get', 'name'], 'text-font': ['Noto Sans Regular'], 'text-size': 10, 'text-max-width': 8 },
        paint: { 'text-color': '#7f8aa8', 'text-halo-color': '#0b1020', 'text-halo-width': 1 },
      },
    ],
  };
}

// The map's request rewrite for the offline glyphs: every font stack reads the one embedded
// font, and a range that is not embedded is answered empty. Other URLs are left alone (null).
export function offlineGlyphUrl(url, base) {
  const prefix = `${base}${OFFLINE_GLYPH_DIR}`;
  if (typeof url !== 'string' || !url.startsWith(prefix)) return null;
  const m = /\/(\d+)-(\d+)\.pbf$/.exec(url);
  if (!m) return EMPTY_RANGE;
  const start = Number(m[1]);
  return OFFLINE_GLYPH_RANGES.includes(start) ? `${prefix}${start}-${start + 255}.pbf` : EMPTY_RANGE;
}

// Fetches the outlines once and builds the style; later calls reuse the first answer.
export function createOfflineStyleLoader({ base, fetchJson = (url) => fetch(url).then((r) => r.json()) }) {
  let world = null;
  return async () => {
    world ??= fetchJson(`${base}${OFFLINE_WORLD_PATH}`).catch((e) => {
      world = null;
      throw e;
    });
    return offlineStyle(base, await world);
  };
}
