// The animated precipitation radar: every frame of the radar index is its own raster source and
// layer, all kept on the map at opacity 0 and switched by opacity, so stepping costs no tile
// reload; a frame is shown only once its tiles are loaded. Frames whose tiles fail are added again
// with a back-off; the index is refreshed every five minutes and merged into the frames on screen.
import { acceptRadarIndex, radarEntries, firstPosition, retryDelay } from './imageryLogic.js';

export const INDEX_FRESH_MS = 300_000;
export const INDEX_REFRESH_MS = 305_000;
export const INDEX_TIMEOUT_MS = 15_000;
export const FIRST_TICK_MS = 400;
export const TICK_MS = 1400;
export const MOVE_QUIET_MS = 5000;
export const READD_GAP_MS = 5000;
export const ERRORED_AFTER_MS = 15_000;
const TILE_MAXZOOM = 7;
const FADE_MS = 120;
export const UNAVAILABLE_TOAST = 'Radar index unavailable — retrying';

// The page-wide radar index, as the page may use it (acceptRadarIndex): one fetch serves every
// radar install for five minutes. deps: fetch, now(), indexUrl() → the index's URL,
// tileEndpoint() → the configured radar tile host, timeoutMs.
export function createRadarIndexCache(deps) {
  let held = null; // { index, at }
  return {
    async get() {
      const now = deps.now();
      if (held && now - held.at < INDEX_FRESH_MS) return held.index;
      const ctrl = typeof AbortController === 'function' ? new AbortController() : null;
      const timer = setTimeout(() => ctrl?.abort(), deps.timeoutMs ?? INDEX_TIMEOUT_MS);
      try {
        let res;
        try {
          res = await deps.fetch(deps.indexUrl(), { cache: 'no-store', signal: ctrl?.signal });
        } catch (e) {
          if (ctrl?.signal.aborted) throw new Error('rainviewer fetch timed out');
          throw e;
        }
        if (!res.ok) throw new Error(`rainviewer fetch failed: ${res.status}`);
        const index = await res.json();
        // An index the page will not use is not kept: the next refresh asks again.
        const accepted = acceptRadarIndex(index, deps.tileEndpoint());
        if (!accepted.ok) throw Object.assign(new Error(`radar index ignored: ${accepted.reason}`), { ignored: true });
        held = { index: accepted, at: deps.now() };
        return accepted;
      } finally {
        clearTimeout(timer);
      }
    },
    clear() {
      held = null;
    },
  };
}

// True when a raster source holds a tile that failed to load.
function hasErroredTile(map, srcId) {
  const tiles = map.style?.sourceCaches?.[srcId]?._tiles;
  if (!tiles) return false;
  for (const t of Object.values(tiles)) if (t?.state === 'errored') return true;
  return false;
}

// A frame at opacity 0 draws nothing (MapLibre's raster draw returns at once), yet on every redraw
// the painter still works out the position matrix of each of its source's tiles, twice, and walks
// its layer. So the frame's source hands the painter no tiles while its layer's opacity, as the
// style last worked it out (the value the draw reads, mid-fade included), is 0. The source stays
// in use: its tiles are fetched for the view, kept and uploaded as before, and the frame shown is
// drawn from them in the same redraw that gives it an opacity. Hooks the source cache of MapLibre
// 4.7.1 (`getVisibleCoordinates`); a cache without it is left alone.
function drawOnlyWhenOpaque(map, srcId, lyrId) {
  const cache = map.style?.sourceCaches?.[srcId];
  const visible = cache?.getVisibleCoordinates;
  if (typeof visible !== 'function') return;
  cache.getVisibleCoordinates = function (...a) {
    const layer = map.style?._layers?.[lyrId];
    if (layer?.paint?.get?.('raster-opacity') === 0) return [];
    return visible.apply(this, a);
  };
}

// row: the catalogue row; deps: map, index (createRadarIndexCache), opacity, now(), toast(text, opts), log(...), beforeLayerId() → the
// layer imagery goes below when no frame is on the map yet.
export function installRadarAnimation(row, deps) {
  const { map } = deps;
  const now = () => deps.now();
  let frames = [];
  let shown = -1; // index of the frame on screen
  let lastShown = -1;
  let opacity = deps.opacity ?? row.opacity;
  let disabled = false;
  let moving = false;
  let moveStartAt = 0;
  let listStartAt = now();
  let lastReaddAt = -Infinity;
  let toastShown = false;
  let refreshing = false;
  const logged = new Set();
  const timers = [];

  const logOnce = (text) => {
    if (logged.has(text)) return;
    logged.add(text);
    deps.log(text);
  };

  const srcId = (key) => `wx-${row.id}-${key}-src`;
  const lyrId = (key) => `wx-${row.id}-${key}-lyr`;

  function errored(f) {
    return f.errorCount > 0 || hasErroredTile(map, f.srcId);
  }
  function loaded(f) {
    return !f.retired && !!map.getSource(f.srcId) && map.isSourceLoaded(f.srcId) === true;
  }

  function firstFrameLayer() {
    for (const f of frames) if (map.getLayer(f.lyrId)) return f.lyrId;
    return deps.beforeLayerId?.();
  }

  function addFrame(f) {
    try {
      if (!map.getSource(f.srcId)) {
        map.addSource(f.srcId, { type: 'raster', tiles: [f.url], tileSize: 256, maxzoom: TILE_MAXZOOM });
        drawOnlyWhenOpaque(map, f.srcId, f.lyrId);
      }
      if (!map.getLayer(f.lyrId)) {
        map.addLayer({
          id: f.lyrId, type: 'raster', source: f.srcId,
          paint: { 'raster-opacity': 0, 'raster-opacity-transition': { duration: FADE_MS, delay: 0 } },
        }, firstFrameLayer());
      }
      f.errorCount = 0;
    } catch (e) {
      deps.log('[weather] radar frame add failed:', f.key, e);
    }
  }

  function removeFrame(f) {
    try {
      if (map.getLayer(f.lyrId)) map.removeLayer(f.lyrId);
    } catch {
      /* gone with the style */
    }
    try {
      if (map.getSource(f.srcId)) map.removeSource(f.srcId);
    } catch {
      /* gone with the style */
    }
  }

  const record = (e) => ({
    key: e.key, time: e.time, url: e.url, srcId: srcId(e.key), lyrId: lyrId(e.key),
    errorCount: 0, retries: 0, retryAt: 0, retired: false,
  });

  async function refreshIndex() {
    if (disabled || refreshing) return;
    refreshing = true;
    try {
      let accepted;
      try {
        accepted = await deps.index.get();
      } catch (e) {
        if (disabled) return;
        // An index that points the page at another host is logged once; the frames on screen stay.
        if (e?.ignored) logOnce(`[weather] ${e.message}`);
        else deps.log('[weather] radar index unavailable:', String(e?.message ?? e));
        if (!frames.length && !toastShown) {
          toastShown = true;
          deps.toast(UNAVAILABLE_TOAST, { type: 'info' });
        }
        return;
      }
      if (disabled) return;
      toastShown = false;
      for (const p of accepted.dropped) logOnce(`[weather] radar frame ignored: path ${JSON.stringify(p)} is not a plain tile path`);
      merge(radarEntries(accepted));
    } finally {
      refreshing = false;
    }
  }

  function merge({ entries, nowcastCount }) {
    if (!entries.length) return;
    const onScreen = shown >= 0 ? frames[shown] : null;
    const byKey = new Map(frames.map((f) => [f.key, f]));
    const wanted = new Set(entries.map((e) => e.key));
    const next = [];
    const added = [];
    for (const e of entries) {
      const old = byKey.get(e.key);
      if (old) {
        old.retired = false;
        old.time = e.time;
        next.push(old);
      } else {
        const f = record(e);
        next.push(f);
        added.push(f);
      }
    }
    let retired = null;
    for (const f of frames) {
      if (wanted.has(f.key)) continue;
      if (f === onScreen) {
        f.retired = true;
        retired = f;
      } else {
        removeFrame(f);
      }
    }
    if (retired) next.push(retired);
    const first = frames.length === 0;
    frames = next;
    if (first) {
      const s = firstPosition(frames.length, nowcastCount);
      lastShown = s - 1;
      shown = -1;
      listStartAt = now();
      for (let k = 0; k < frames.length; k++) addFrame(frames[(s + k) % frames.length]);
    } else {
      for (const f of added) addFrame(f);
      shown = onScreen ? frames.indexOf(onScreen) : -1;
      lastShown = shown >= 0 ? shown : Math.min(lastShown, frames.length - 1);
    }
  }

  function show(i) {
    frames.forEach((f, k) => {
      if (k === i || !map.getLayer(f.lyrId)) return;
      map.setPaintProperty(f.lyrId, 'raster-opacity', 0);
    });
    map.setPaintProperty(frames[i].lyrId, 'raster-opacity', opacity);
    shown = i;
    lastShown = i;
    map.triggerRepaint?.();
  }

  function tick() {
    if (disabled || !frames.length) return;
    const t = now();
    if (moving && t - moveStartAt < MOVE_QUIET_MS) return;
    // Retired frames go once another frame has taken the screen.
    if (frames.some((f) => f.retired)) {
      const onScreen = shown >= 0 ? frames[shown] : null;
      for (const f of frames) if (f.retired && f !== onScreen) removeFrame(f);
      frames = frames.filter((f) => !f.retired || f === onScreen);
      shown = onScreen ? frames.indexOf(onScreen) : -1;
      lastShown = Math.min(lastShown, frames.length - 1);
    }
    // At most one errored frame is added again per gap, each on its own back-off.
    if (t - lastReaddAt >= READD_GAP_MS) {
      const f = frames.find((x, k) => k !== shown && !x.retired && t >= x.retryAt && errored(x));
      if (f) {
        f.retries += 1;
        f.retryAt = t + retryDelay(f.retries);
        lastReaddAt = t;
        removeFrame(f);
        addFrame(f);
      }
    }
    const start = shown >= 0 ? shown : lastShown;
    const pick = (acceptErrored) => {
      for (let k = 1; k <= frames.length; k++) {
        const i = (((start + k) % frames.length) + frames.length) % frames.length;
        if (i === shown) continue;
        const f = frames[i];
        if (loaded(f) && (acceptErrored || !errored(f))) return i;
      }
      return -1;
    };
    let i = pick(false);
    if (i < 0 && shown < 0 && t - listStartAt >= ERRORED_AFTER_MS) i = pick(true);
    if (i >= 0) show(i);
  }

  const onMoveStart = () => {
    if (!moving) moveStartAt = now();
    moving = true;
  };
  const onMoveEnd = () => {
    moving = false;
    for (const f of frames) {
      f.errorCount = 0;
      f.retries = 0;
      f.retryAt = 0;
    }
    map.triggerRepaint?.();
  };
  const onError = (e) => {
    const id = e?.sourceId;
    if (!id) return;
    const f = frames.find((x) => x.srcId === id);
    if (f) f.errorCount += 1;
  };

  map.on('movestart', onMoveStart);
  map.on('moveend', onMoveEnd);
  map.on('error', onError);
  timers.push(setTimeout(() => {
    tick();
    timers.push(setInterval(tick, TICK_MS));
  }, FIRST_TICK_MS));
  timers.push(setInterval(refreshIndex, INDEX_REFRESH_MS));
  refreshIndex();

  return {
    setOpacity(v) {
      opacity = v;
      if (shown >= 0 && map.getLayer(frames[shown].lyrId)) map.setPaintProperty(frames[shown].lyrId, 'raster-opacity', v);
    },
    setHour() {},
    refresh: () => refreshIndex(),
    disable() {
      disabled = true;
      for (const t of timers) {
        clearTimeout(t);
        clearInterval(t);
      }
      map.off('movestart', onMoveStart);
      map.off('moveend', onMoveEnd);
      map.off('error', onError);
      for (const f of frames) removeFrame(f);
      frames = [];
      shown = -1;
      lastShown = -1;
    },
    // For the tests: the frames in list order and the one on screen.
    state: () => ({ frames: frames.map((f) => ({ ...f })), shown }),
  };
}
