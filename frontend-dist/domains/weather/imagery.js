// The weather imagery the page takes straight from public tile services: the animated radar
// (radar.js), yesterday's true-colour satellite mosaic (here) and the animated global clouds
// (clouds.js). Installs the "raster-tile" and "world-clouds-animated" kinds of the catalogue.
import { registerLayerInstaller } from './catalogue.js';
import { mosaicDate, mosaicTemplate, trimSlashes } from './imageryLogic.js';
import { createRadarIndexCache, installRadarAnimation } from './radar.js';
import { installCloudAnimation } from './clouds.js';
import { DEFAULT_ENDPOINTS } from '../../core/endpoints.js';

const MOSAIC_MAXZOOM = 9;

// deps: map, host() → the GIBS base URL, opacity, now(), log(...), beforeLayerId().
export function installSatelliteMosaic(row, deps) {
  const { map } = deps;
  const src = `wx-${row.id}-src-0`;
  const lyr = `wx-${row.id}-lyr-0`;
  // The date is fixed at install: the mosaic of the day before, in UTC.
  const date = mosaicDate(deps.now());
  try {
    map.addSource(src, { type: 'raster', tiles: [mosaicTemplate(deps.host(), date)], tileSize: 256, maxzoom: MOSAIC_MAXZOOM });
    map.addLayer({
      id: lyr, type: 'raster', source: src,
      paint: { 'raster-opacity': deps.opacity ?? row.opacity, 'raster-opacity-transition': { duration: 0, delay: 0 } },
    }, deps.beforeLayerId?.());
  } catch (e) {
    deps.log('[weather] raster install failed:', row.id, e);
  }
  return {
    setOpacity(v) {
      if (map.getLayer(lyr)) map.setPaintProperty(lyr, 'raster-opacity', v);
    },
    setHour() {},
    refresh() {},
    disable() {
      try {
        if (map.getLayer(lyr)) map.removeLayer(lyr);
        if (map.getSource(src)) map.removeSource(src);
      } catch {
        /* gone with the style */
      }
    },
    date,
  };
}

// ctx: the weather context (map, uiState, endpoints(), toast(text, opts)); fetch and now for the
// tests. The radar index is shared by every radar install of the page.
export function registerImageryInstallers(ctx) {
  const now = ctx.now ?? (() => Date.now());
  const log = ctx.log ?? ((...a) => console.warn(...a));
  const host = (name) => trimSlashes(ctx.endpoints?.()?.[name] ?? DEFAULT_ENDPOINTS[name]);
  const index = createRadarIndexCache({
    fetch: (...a) => (ctx.fetch ?? globalThis.fetch)(...a),
    now,
    indexUrl: () => `${host('rainviewer')}/public/weather-maps.json`,
    tileEndpoint: () => host('rainviewer_tiles'),
  });
  // Imagery goes below the first label layer, as the forecast overlays do.
  const beforeLayerId = () => (ctx.map.getStyle?.()?.layers ?? []).find((l) => l.type === 'symbol')?.id;
  const deps = (row) => ({
    map: ctx.map, now, log, beforeLayerId,
    opacity: ctx.uiState?.weather?.opacity?.[row.id] ?? row.opacity,
  });

  registerLayerInstaller('raster-tile', (row) => {
    if (row.source === 'rainviewer') {
      return installRadarAnimation(row, {
        ...deps(row), index,
        toast: (text, opts) => ctx.toast?.(text, opts),
      });
    }
    if (row.source === 'gibs-viirs-truecolor') return installSatelliteMosaic(row, { ...deps(row), host: () => host('nasa_gibs') });
    return {};
  });
  registerLayerInstaller('world-clouds-animated', (row) => installCloudAnimation(row, { ...deps(row), host: () => host('eumetsat_view') }));
  return { index };
}
