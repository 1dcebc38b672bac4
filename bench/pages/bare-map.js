// The floor the app's start-up is measured against: the same map library, build and embedded
// offline style as the app's page, the map made with the app's options (map/map.js MAP_OPTIONS,
// copied so that no other module of the page is loaded), and nothing else.
// Served from the app's own origin in benchmark mode (VANTORIX_BENCH_PAGES), it marks its first
// idle as the app's page does ("vantorix-first-idle").
import { createOfflineStyleLoader, offlineGlyphUrl, pageBase } from '../map/offline.js';

performance.mark('vantorix-script-start');
const base = pageBase(new URL('..', window.location.href).href);
const style = await createOfflineStyleLoader({ base })();
const map = new window.maplibregl.Map({
  container: 'map',
  center: [0, 25],
  zoom: 2,
  minZoom: 1,
  maxZoom: 18,
  attributionControl: { compact: true },
  maxTileCacheSize: 32,
  fadeDuration: 0,
  preserveDrawingBuffer: true,
  style,
  transformRequest: (url) => {
    const glyphs = offlineGlyphUrl(url, base);
    return glyphs ? { url: glyphs } : undefined;
  },
});
map.once('idle', () => performance.mark('vantorix-first-idle'));
window.__bareMap = map;
