// The map: creation options, controls, basemap switching with its fallback.

import { basemapEntry, esriTransform, DEFAULT_BASEMAP } from './basemaps.js';
import { moveBasemapPicture } from './basemapPicture.js';
import { offlineGlyphUrl } from './offline.js';

export const MAP_OPTIONS = Object.freeze({
  container: 'map',
  center: [0, 25],
  zoom: 2,
  minZoom: 1,
  maxZoom: 18,
  attributionControl: { compact: true },
  maxTileCacheSize: 32,
  fadeDuration: 0,
  preserveDrawingBuffer: true,
});

// Basemap switching and the fallback to the last basemap that loaded; when that fails too, the
// embedded offline map (`loadOffline` resolves to its style), so that the layers always have a
// style to install on. `map` needs setStyle and on('error'); the style-load handler calls
// styleLoaded() first.
export function createBasemapController({ map, getBasemaps, label, toast, getStyleKey, setStyleKey, loadOffline = null }) {
  let pending = null;
  let lastGood = null;
  let offline = false;

  function setBasemap(key) {
    const entry = basemapEntry(getBasemaps(), key);
    pending = entry.key;
    offline = false;
    if (entry.kind === 'esri') {
      map.setStyle(entry.url, {
        diff: false,
        transformStyle: (_prev, next) => esriTransform(next, { styleUrl: entry.url, hillshadeTiles: entry.hillshadeTiles }),
      });
    } else {
      map.setStyle(entry.kind === 'url' ? entry.url : structuredClone(entry.style), { diff: false });
    }
  }

  function styleLoaded() {
    if (offline && pending === null) return lastGood;
    lastGood = pending ?? getStyleKey();
    pending = null;
    return lastGood;
  }

  async function useOffline() {
    if (!loadOffline) return;
    offline = true;
    try {
      const style = await loadOffline();
      // A basemap chosen while the outlines were read wins over them.
      if (offline && pending === null) map.setStyle(style, { diff: false });
    } catch (e) {
      offline = false;
      console.warn('[map] offline map unavailable:', e);
    }
  }

  function onError(e) {
    // A request given up on purpose (an image overlay replaced while it loads, a tile left behind
    // by the view) is no failure, of the style or of anything else.
    if ((e?.error ?? e)?.name === 'AbortError') return;
    console.warn('[map] error:', e?.error ?? e);
    if (e?.sourceId || pending === null) return;
    const failed = pending;
    pending = null;
    const fallback = lastGood ?? DEFAULT_BASEMAP;
    if (fallback === failed) {
      toast(`Basemap "${label(failed)}" could not be loaded.`, 'error');
      useOffline();
      return;
    }
    toast(`Basemap could not be loaded — reverting to ${label(fallback)}`, 'error');
    setStyleKey(fallback);
    setBasemap(fallback);
  }

  // While the embedded outlines stand in (started without a connection), the chosen basemap is
  // asked for again; true when it was.
  function retryChosen() {
    if (!offline) return false;
    setBasemap(getStyleKey());
    return true;
  }

  map.on('error', onError);
  return {
    setBasemap, styleLoaded, onError, retryChosen,
    get pending() { return pending; },
    get lastGood() { return lastGood; },
    get offline() { return offline; },
  };
}

export function basemapLabel(doc, key) {
  const opt = [...(doc.getElementById('style-select')?.options ?? [])].find((o) => o.value === key);
  return opt ? opt.textContent.trim() : key;
}

const ROTATE_ICONS = {
  left: '<path d="M4 9a8 8 0 1 1 2.3 5.7"/><path d="M4 4v5h5"/>',
  right: '<path d="M16 9a8 8 0 1 0-2.3 5.7"/><path d="M16 4v5h-5"/>',
};

function rotateButton(doc, map, title, delta, icon) {
  const b = doc.createElement('button');
  b.type = 'button';
  b.className = 'vx-rotate-btn';
  b.title = title;
  b.setAttribute('aria-label', title);
  // A fixed icon of our own, not outside text.
  b.innerHTML = `<svg width="17" height="17" viewBox="0 0 20 20" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${icon}</svg>`;
  b.addEventListener('click', () => map.easeTo({ bearing: map.getBearing() + delta, duration: 300 }));
  return b;
}

// MapLibre sizes its canvas from the container when the map is made (400 × 300 when the container
// has no size yet) and ignores the first size its own observer reports. The desktop shell builds
// the page in a hidden window whose view has no size, so the first real size is the one MapLibre
// ignores and the map would stay 400 × 300; the map therefore follows its container here.
export function followContainerSize(map, ResizeObserverClass = globalThis.ResizeObserver) {
  if (typeof ResizeObserverClass !== 'function') return null;
  const container = map.getContainer();
  const observer = new ResizeObserverClass(() => {
    const { clientWidth: width, clientHeight: height } = container;
    const canvas = map.getCanvas();
    if (width > 0 && height > 0 && (canvas.clientWidth !== width || canvas.clientHeight !== height)) map.resize();
  });
  observer.observe(container);
  return observer;
}

// Before a fill or line layer of a source other than the last one, MapLibre draws the stencil
// masks of the source's tiles (in the opaque pass and again in the translucent one), each mask a
// draw over the tile's area: with software GL about a millisecond per layer and pass, although a
// layer whose tiles hold nothing of it (the route, footprint, orbit and measure lines while
// nothing is shown) then draws nothing over them. Such a layer's masks are skipped here: a layer
// without a bucket in any of the tiles draws nothing, so nothing reads those masks. Hooks the
// painter of MapLibre 4.7.1 (`_renderTileClippingMasks`); a painter without it is left alone.
export function skipEmptyClipMasks(map) {
  const painter = map.painter;
  const original = painter?._renderTileClippingMasks;
  if (typeof original !== 'function') return false;
  painter._renderTileClippingMasks = function (layer, tileIDs) {
    const cache = tileIDs?.length ? map.style?.sourceCaches?.[layer.source] : null;
    if (cache && !tileIDs.some((id) => cache.getTile(id)?.getBucket(layer))) return undefined;
    return original.call(this, layer, tileIDs);
  };
  return true;
}

// While the map moves, the panels over it go without their background blur (`map-moving` on the
// page's root, styles/base.css): a blur over a canvas that changes on every frame is worked out
// again on every frame, and in WebKitGTK with software GL that held the empty map's pan at about 11
// frames a second, against 19 without. The blur is back once the map stands still.
export function markMapMoving(map, root) {
  map.on('movestart', () => root.classList.add('map-moving'));
  map.on('moveend', () => {
    if (!map.isMoving?.()) root.classList.remove('map-moving');
  });
}

// The map is made before its first style is in (the basemap waits for the endpoints table), and a
// map without a style draws nothing on its canvas, which the page's background shows through. The
// canvas still takes part in the page's frames from its creation on, and with Chromium's software
// compositing each frame it takes part in is a read-back of it: out of sight until the first style
// load, the canvas leaves that empty frame out. What is on the screen is the same either way.
export function hideCanvasUntilStyle(map) {
  const canvas = map.getCanvas?.();
  if (!canvas?.style) return;
  canvas.style.visibility = 'hidden';
  map.once('style.load', () => {
    canvas.style.visibility = '';
  });
}

// `base` is the page's folder (map/offline.js pageBase), where the offline glyphs are served.
export function createMap(maplibregl, doc, base = '') {
  const map = new maplibregl.Map({
    ...MAP_OPTIONS,
    transformRequest: (url) => {
      const glyphs = base ? offlineGlyphUrl(url, base) : null;
      return glyphs ? { url: glyphs } : undefined;
    },
  });
  hideCanvasUntilStyle(map);
  followContainerSize(map, doc.defaultView?.ResizeObserver);
  skipEmptyClipMasks(map);
  moveBasemapPicture(map);
  markMapMoving(map, doc.documentElement);
  const nav = new maplibregl.NavigationControl({ visualizePitch: false });
  map.addControl(nav, 'bottom-right');
  const group = map.getContainer().querySelector('.maplibregl-ctrl-bottom-right .maplibregl-ctrl-group');
  if (group) {
    group.appendChild(rotateButton(doc, map, 'Rotate map left', -30, ROTATE_ICONS.left));
    group.appendChild(rotateButton(doc, map, 'Rotate map right', 30, ROTATE_ICONS.right));
  }
  map.on('load', () => {
    for (const el of map.getContainer().querySelectorAll('.maplibregl-ctrl-attrib')) {
      el.classList.add('maplibregl-compact');
      el.classList.remove('maplibregl-compact-show');
    }
  });
  return map;
}

// The right-to-left shaping plugin is embedded and loaded only when a label needs it.
export function registerRtlPlugin(maplibregl, url = 'vendor/mapbox-gl-rtl-text.js') {
  try {
    if (maplibregl.getRTLTextPluginStatus() !== 'unavailable') return;
    Promise.resolve(maplibregl.setRTLTextPlugin(url, true)).catch((e) =>
      console.warn('[rtl] plugin load failed (Arabic labels stay unshaped):', e),
    );
  } catch (e) {
    console.warn('[rtl] setRTLTextPlugin unavailable:', e);
  }
}
