// The seven basemaps and the transform of the Esri topographic style. Pure module: the hosts
// come in from the endpoints table.

export const BASEMAP_KEYS = ['dark', 'light', 'voyager', 'streets', 'topo', 'esritopo', 'satellite'];
export const DEFAULT_BASEMAP = 'dark';
export const LABEL_FONT = ['Noto Sans Regular'];

export const TOPO_ATTRIBUTION = '© OpenStreetMap contributors, SRTM | © OpenTopoMap (CC-BY-SA)';
export const ESRI_ATTRIBUTION = 'Tiles © Esri — Esri, TomTom, Garmin, FAO, NOAA, USGS, © OpenStreetMap contributors';
export const IMAGERY_ATTRIBUTION =
  'Imagery © Esri — Source: Esri, Maxar, Earthstar Geographics, and the GIS User Community';
export const ESRI_STYLE_PATH =
  '/sharing/rest/content/items/7dc6cea0b1764a1f9af2e679f642f0f5/resources/styles/root.json';

export function glyphsUrl(endpoints) {
  return `${endpoints.carto_glyphs}/fonts/{fontstack}/{range}.pbf`;
}

export function buildBasemaps(endpoints) {
  const carto = endpoints.carto_basemaps;
  const glyphs = glyphsUrl(endpoints);
  const topoTiles = ['opentopomap_a', 'opentopomap_b', 'opentopomap_c'].map((k) => `${endpoints[k]}/{z}/{x}/{y}.png`);
  return {
    dark: { kind: 'url', url: `${carto}/gl/dark-matter-gl-style/style.json` },
    light: { kind: 'url', url: `${carto}/gl/positron-gl-style/style.json` },
    voyager: { kind: 'url', url: `${carto}/gl/voyager-gl-style/style.json` },
    streets: { kind: 'url', url: `${endpoints.openfreemap}/styles/liberty` },
    topo: {
      kind: 'inline',
      style: {
        version: 8,
        glyphs,
        sources: {
          topo: { type: 'raster', tiles: topoTiles, tileSize: 256, maxzoom: 17, attribution: TOPO_ATTRIBUTION },
        },
        layers: [{ id: 'topo', type: 'raster', source: 'topo' }],
      },
    },
    esritopo: {
      kind: 'esri',
      url: `${endpoints.esri_styles}${ESRI_STYLE_PATH}`,
      hillshadeTiles: `${endpoints.esri_services}/arcgis/rest/services/Elevation/World_Hillshade/MapServer/tile/{z}/{y}/{x}`,
    },
    satellite: {
      kind: 'inline',
      style: {
        version: 8,
        glyphs,
        sources: {
          esri: {
            type: 'raster',
            tiles: [`${endpoints.esri_tiles}/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}`],
            tileSize: 256,
            maxzoom: 18,
            attribution: IMAGERY_ATTRIBUTION,
          },
        },
        layers: [{ id: 'esri', type: 'raster', source: 'esri' }],
      },
    },
  };
}

export function basemapEntry(basemaps, key) {
  return basemaps[key] ? { key, ...basemaps[key] } : { key: DEFAULT_BASEMAP, ...basemaps[DEFAULT_BASEMAP] };
}

function absolute(url, base) {
  if (typeof url !== 'string' || !base) return url;
  try {
    return new URL(url, base).href;
  } catch {
    return url;
  }
}

// Esri publishes its vector style with relative sprite and glyph paths and a VectorTileServer
// source that the renderer cannot read directly; the style is rewritten into one it can.
export function esriTransform(style, { styleUrl = null, hillshadeTiles } = {}) {
  const sources = {};
  for (const [id, src] of Object.entries(style?.sources ?? {})) {
    if (src?.type === 'vector' && typeof src.url === 'string' && /vectortileserver/i.test(src.url)) {
      const base = absolute(src.url, styleUrl).replace(/\/+$/, '');
      sources[id] = {
        type: 'vector',
        tiles: [`${base}/tile/{z}/{y}/{x}.pbf`],
        maxzoom: 16,
        attribution: ESRI_ATTRIBUTION,
      };
    } else {
      sources[id] = src;
    }
  }
  sources['esri-hillshade'] = {
    type: 'raster',
    tiles: [hillshadeTiles],
    tileSize: 256,
    maxzoom: 18,
    attribution: ESRI_ATTRIBUTION,
  };
  const own = new Set(['esri-land-base', 'esri-hillshade']);
  const layers = [
    { id: 'esri-land-base', type: 'background', paint: { 'background-color': '#f7f6d5' } },
    { id: 'esri-hillshade', type: 'raster', source: 'esri-hillshade' },
    ...(style?.layers ?? []).filter((l) => !own.has(l.id)),
  ];
  const out = { ...style, sources, layers };
  if (typeof out.sprite === 'string') out.sprite = absolute(out.sprite, styleUrl);
  if (typeof out.glyphs === 'string') {
    // The template's braces must survive URL resolution.
    out.glyphs = absolute(out.glyphs, styleUrl).replace(/%7B/gi, '{').replace(/%7D/gi, '}');
  }
  return out;
}
