// The animated global clouds: one raster source and layer per WMS layer of the row, looping over
// the last eight three-hour frames by swapping the sources' tile templates once all of them have
// loaded; sources that stall for eight ticks are rebuilt at the next frame time.
import { cloudFrameTimes, cloudTemplate } from './imageryLogic.js';

export const CLOUD_START_MS = 300;
export const CLOUD_TICK_MS = 1100;
export const CLOUD_STALLS = 8;
const TILE_MAXZOOM = 6;
const DEFAULT_LAYERS = ['mumi:worldcloudmap_ir108'];

// deps: map, host() → the WMS service's base URL, opacity, now(), log(...), beforeLayerId().
export function installCloudAnimation(row, deps) {
  const { map } = deps;
  const layers = Array.isArray(row.wmsLayers) && row.wmsLayers.length ? row.wmsLayers : DEFAULT_LAYERS;
  const count = Number.isInteger(row.frames) && row.frames > 0 ? row.frames : 8;
  const times = cloudFrameTimes(deps.now(), count);
  const host = deps.host();
  let frame = times.length - 1;
  let stalls = 0;
  let opacity = deps.opacity ?? row.opacity;
  let interval = null;
  const ids = layers.map((layer, n) => ({ layer, src: `wx-${row.id}-${n}-src`, lyr: `wx-${row.id}-${n}-lyr` }));

  function add() {
    const before = deps.beforeLayerId?.();
    for (const e of ids) {
      try {
        if (!map.getSource(e.src)) {
          map.addSource(e.src, { type: 'raster', tiles: [cloudTemplate(host, e.layer, times[frame])], tileSize: 256, maxzoom: TILE_MAXZOOM });
        }
        // Each layer goes below the one before `before`, so later WMS layers lie above earlier ones.
        if (!map.getLayer(e.lyr)) map.addLayer({ id: e.lyr, type: 'raster', source: e.src, paint: { 'raster-opacity': opacity } }, before);
      } catch (err) {
        deps.log('[weather] cloud layer install failed:', row.id, err);
      }
    }
  }

  function remove() {
    for (const e of ids) {
      try {
        if (map.getLayer(e.lyr)) map.removeLayer(e.lyr);
      } catch {
        /* gone with the style */
      }
      try {
        if (map.getSource(e.src)) map.removeSource(e.src);
      } catch {
        /* gone with the style */
      }
    }
  }

  function tick() {
    const allLoaded = ids.every((e) => !!map.getSource(e.src) && map.isSourceLoaded(e.src) === true);
    if (allLoaded) {
      stalls = 0;
      frame = (frame + 1) % times.length;
      for (const e of ids) map.getSource(e.src)?.setTiles?.([cloudTemplate(host, e.layer, times[frame])]);
      map.triggerRepaint?.();
      return;
    }
    stalls += 1;
    if (stalls >= CLOUD_STALLS) {
      stalls = 0;
      frame = (frame + 1) % times.length;
      remove();
      add();
    }
  }

  add();
  const start = setTimeout(() => {
    interval = setInterval(tick, CLOUD_TICK_MS);
  }, CLOUD_START_MS);

  return {
    setOpacity(v) {
      opacity = v;
      for (const e of ids) if (map.getLayer(e.lyr)) map.setPaintProperty(e.lyr, 'raster-opacity', v);
    },
    setHour() {},
    refresh() {},
    disable() {
      clearTimeout(start);
      clearInterval(interval);
      remove();
    },
    // For the tests: the frame times and the one shown.
    state: () => ({ times, frame, stalls }),
  };
}
