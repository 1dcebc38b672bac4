// Shared pieces of the live-layer renderers: caps, the adaptive time gate, the viewport box,
// decimation with sticky choices, and the queue that coalesces GeoJSON source updates.
// Pure module: no DOM and no map library, so node's test runner can import it.

const CAP_SETTING = {
  aircraft: 'maxAircraft',
  ships: 'maxShips',
  satellites: 'maxSatellites',
  transit: 'maxGround',
  cameras: 'maxCameras',
};

export function renderCap(settings, domain) {
  const key = CAP_SETTING[domain];
  if (!key) return Infinity;
  const v = Number(settings?.[key]);
  return Number.isFinite(v) ? v : 0;
}

export function storeCap(cap) {
  return Math.max(2000, cap);
}

// One extra millisecond per 25 features written, so a large cap stretches the pass interval.
export function renderInterval(lastCount, baseMs) {
  if (!lastCount) return baseMs;
  return Math.max(baseMs, Math.ceil((lastCount / 25000) * 1000));
}

export function emptyFeatureCollection() {
  return { type: 'FeatureCollection', features: [] };
}

const isPosFinite = (x) => typeof x === 'number' && Number.isFinite(x) && x > 0;

// Brings a longitude into -180..180, leaving values already inside (including 180) alone.
export function wrapLon(lon) {
  if (!Number.isFinite(lon)) return lon;
  if (lon >= -180 && lon <= 180) return lon;
  const w = ((((lon + 180) % 360) + 360) % 360) - 180;
  return w === -180 && lon > 0 ? 180 : w;
}

function lonSpanOf(west, east) {
  return east < west ? east + 360 - west : east - west;
}

function spanPad(span) {
  if (!isPosFinite(span)) return 0.02;
  return Math.min(5, Math.max(0.02, span * 0.15));
}

// The map reports unwrapped longitudes once the view is panned across a world copy (east 190);
// every edge is wrapped into -180..180 here, so no box that leaves the page carries a longitude
// the backends reject. A box crossing the antimeridian has minLon > maxLon.
export function padViewportBox(west, east, south, north) {
  let w = west;
  let e = east;
  if (Number.isFinite(w) && Number.isFinite(e) && e - w >= 360) {
    w = -180;
    e = 180;
  } else {
    w = wrapLon(w);
    e = wrapLon(e);
  }
  const lonSpan = lonSpanOf(w, e);
  const latSpan = north - south;
  const padLon = spanPad(lonSpan);
  const padLat = spanPad(latSpan);
  let minLon;
  let maxLon;
  if (lonSpan + 2 * padLon >= 360) {
    minLon = -180;
    maxLon = 180;
  } else {
    minLon = wrapLon(w - padLon);
    maxLon = wrapLon(e + padLon);
  }
  return {
    minLon,
    maxLon,
    minLat: Math.max(-90, south - padLat),
    maxLat: Math.min(90, north + padLat),
    visHalfLon: lonSpan / 2,
    visHalfLat: latSpan / 2,
    vis: { minLon: w, maxLon: e, minLat: south, maxLat: north },
  };
}

export function viewCenter(west, east, south, north) {
  const span = lonSpanOf(west, east);
  const lon = ((((west + span / 2 + 540) % 360) + 360) % 360) - 180;
  return { lon, lat: (south + north) / 2 };
}

export function boxContains(lon, lat, box) {
  if (!(lat >= box.minLat && lat <= box.maxLat)) return false;
  if (box.minLon <= box.maxLon) return lon >= box.minLon && lon <= box.maxLon;
  return lon >= box.minLon || lon <= box.maxLon;
}

export function boxKey(box) {
  return [box.minLon, box.maxLon, box.minLat, box.maxLat].map((v) => Number(v).toFixed(2)).join('_');
}

// 32-bit FNV-1a over the UTF-16 code units of the key's text.
export function fnv1a(text) {
  const s = String(text);
  let h = 2166136261;
  for (let i = 0; i < s.length; i++) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  return h >>> 0;
}

const FALLBACK_WARNING =
  '[render] viewport box has no visHalfLon/visHalfLat — ranking fell back to the padded half-spans, which mis-ranks on-screen objects whenever a pad clamp binds. Build boxes with padViewportBox()/getViewportBox().';

function foldLon(d) {
  return ((((d + 180) % 360) + 360) % 360) - 180;
}

const byDist = (a, b) => a.d - b.d;
const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
let radixCount = null;

// The entries ({it, d}) in the order a stable sort by d gives them. A non-negative double orders
// as the bits of its word pair do, so four counting passes over 16 bits each (a pass where every
// entry has the same digit is skipped) order tens of thousands of entries in a fraction of what
// the comparator sort takes; few entries, or a d that is not such a number, take the sort.
export function byDistance(entries) {
  const n = entries.length;
  if (n < 256) return entries.sort(byDist);
  const keys = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    const d = entries[i].d;
    if (!(d >= 0)) return entries.sort(byDist);
    keys[i] = d + 0;
  }
  const words = new Uint32Array(keys.buffer);
  const lo = LITTLE_ENDIAN ? 0 : 1;
  let order = new Uint32Array(n);
  let next = new Uint32Array(n);
  for (let i = 0; i < n; i++) order[i] = i;
  const count = (radixCount ??= new Uint32Array(65537));
  for (let pass = 0; pass < 4; pass++) {
    const word = pass < 2 ? lo : 1 - lo;
    const shift = pass & 1 ? 16 : 0;
    count.fill(0);
    for (let i = 0; i < n; i++) count[((words[2 * i + word] >>> shift) & 0xffff) + 1]++;
    if (count[((words[word] >>> shift) & 0xffff) + 1] === n) continue;
    for (let b = 1; b < 65537; b++) count[b] += count[b - 1];
    for (let i = 0; i < n; i++) {
      const j = order[i];
      next[count[(words[2 * j + word] >>> shift) & 0xffff]++] = j;
    }
    [order, next] = [next, order];
  }
  const out = new Array(n);
  for (let i = 0; i < n; i++) out[i] = entries[order[i]];
  return out;
}

// A decimator owns the sticky selections; the page uses one (below), tests make their own.
export function createDecimator({ warn = (m) => console.warn(m) } = {}) {
  const caches = new Map();
  let warned = false;
  const warnOnce = () => {
    if (!warned) {
      warned = true;
      warn(FALLBACK_WARNING);
    }
  };
  const cacheOf = (name) => {
    let c = caches.get(name);
    if (!c) {
      c = { box: null, cap: null, keys: new Set() };
      caches.set(name, c);
    }
    return c;
  };

  function rankForView(items, cap, box, center, selectedKey = null, exclude = null) {
    if (!isPosFinite(cap)) return [];
    const hasExclude = exclude instanceof Set && exclude.size > 0;
    if (!hasExclude && items.length <= cap) return items.slice();
    const excluded = (k) => hasExclude && exclude.has(k);
    let selected = null;
    if (selectedKey != null && !excluded(selectedKey)) {
      selected = items.find((it) => it.key === selectedKey) ?? null;
    }
    const others = items.filter((it) => it !== selected && !excluded(it.key));
    if (hasExclude && others.length + (selected ? 1 : 0) <= cap) {
      return items.filter((it) => !excluded(it.key));
    }
    const out = selected ? [selected] : [];
    const free = cap - out.length;
    if (free <= 0) return out;

    const worldView = box.maxLon - box.minLon >= 180 || box.maxLat - box.minLat >= 90;
    if (worldView) {
      const ordered = others
        .map((it, i) => ({ it, h: fnv1a(it.key), i }))
        .sort((a, b) => a.h - b.h || a.i - b.i)
        .map((x) => x.it);
      const n = ordered.length;
      if (n <= free) return out.concat(ordered);
      for (let d = 0; d < free; d++) out.push(ordered[Math.floor((d * n) / free)]);
      return out;
    }

    let halfW = box.visHalfLon;
    let halfH = box.visHalfLat;
    if (!(isPosFinite(halfW) && isPosFinite(halfH))) {
      warnOnce();
      halfW = lonSpanOf(box.minLon, box.maxLon) / 2;
      halfH = (box.maxLat - box.minLat) / 2;
    }
    halfW = Math.max(halfW, 1e-9);
    halfH = Math.max(halfH, 1e-9);
    const dist = (it) =>
      Math.max(Math.abs(it.lat - center.lat) / halfH, Math.abs(foldLon(it.lon - center.lon)) / halfW);
    const inside = [];
    const outside = [];
    for (const it of others) {
      const entry = { it, d: dist(it) };
      (boxContains(it.lon, it.lat, box) ? inside : outside).push(entry);
    }
    for (const e of byDistance(inside)) {
      if (out.length >= cap) return out;
      out.push(e.it);
    }
    for (const e of byDistance(outside)) {
      if (out.length >= cap) break;
      out.push(e.it);
    }
    return out;
  }

  function decimate(items, cap, box, center, selectedKey = null, cacheName = null, cacheCap = null, keep = null) {
    if (!isPosFinite(cap)) return [];
    if (items.length <= cap) return items.slice();
    if (keep instanceof Set && keep.size > 0) {
      const kept = [];
      const rest = [];
      for (const it of items) (keep.has(it.key) ? kept : rest).push(it);
      const more = decimate(rest, Math.max(0, cap - kept.length), box, center, selectedKey, cacheName, cacheCap);
      return kept.concat(more);
    }
    if (cacheName) {
      const cache = cacheOf(cacheName);
      const capKey = cacheCap != null && Number.isFinite(cacheCap) ? cacheCap : cap;
      const bk = boxKey(box);
      if (cache.box === bk && cache.cap === capKey && cache.keys.size > 0) {
        const prev = cache.keys;
        const taken = [];
        let sel = null;
        const wantSel = selectedKey != null;
        for (const it of items) {
          if (wantSel && sel === null && it.key === selectedKey) sel = it;
          else if (prev.has(it.key) && taken.length < cap) taken.push(it);
          if (taken.length >= cap && (!wantSel || sel !== null)) break;
        }
        if (sel) {
          taken.unshift(sel);
          if (taken.length > cap) taken.pop();
        }
        const free = cap - taken.length;
        if (free > 0) {
          const takenKeys = new Set(taken.map((it) => it.key));
          for (const it of rankForView(items, free, box, center, null, takenKeys)) {
            if (taken.length >= cap) break;
            if (!takenKeys.has(it.key)) {
              takenKeys.add(it.key);
              taken.push(it);
            }
          }
        }
        cache.keys = new Set(taken.map((it) => it.key));
        return taken;
      }
      cache.box = bk;
      cache.cap = capKey;
    }
    const picked = rankForView(items, cap, box, center, selectedKey);
    if (cacheName) cacheOf(cacheName).keys = new Set(picked.map((it) => it.key));
    return picked;
  }

  function selectByBuckets(live, offline, cap, box, center, keep, drawOffline, names) {
    const chosen = [];
    const seen = new Set();
    const take = (it) => {
      if (seen.has(it.key)) return;
      seen.add(it.key);
      chosen.push(it);
    };
    const keepSet = keep instanceof Set ? keep : new Set();
    for (const it of live) if (keepSet.has(it.key)) take(it);
    if (drawOffline) for (const it of offline) if (keepSet.has(it.key)) take(it);

    let vis = box.vis;
    if (!vis) {
      warnOnce();
      vis = box;
    }
    const buckets = [[], [], [], []]; // inside live, inside offline, outside live, outside offline
    const sort = (list, off) => {
      for (const it of list) {
        if (seen.has(it.key)) continue;
        const inside = boxContains(it.lon, it.lat, vis);
        buckets[(inside ? 0 : 2) + off].push(it);
      }
    };
    sort(live, 0);
    if (drawOffline) sort(offline, 1);

    const { budgets } = splitBudget(buckets.map((b) => b.length), cap, chosen.length);
    const cacheNames = [names?.inLive, names?.inOffline, names?.outLive, names?.outOffline];
    buckets.forEach((bucket, i) => {
      if (budgets[i] > 0 && bucket.length > 0) {
        for (const it of decimate(bucket, budgets[i], box, center, null, cacheNames[i] ?? null, cap)) take(it);
      }
    });
    return chosen;
  }

  return { rankForView, decimate, selectByBuckets, caches };
}

export function splitBudget(sizes, cap, taken) {
  let left = Math.max(0, cap - taken);
  const budgets = sizes.map((size) => {
    const b = Math.min(left, size);
    left -= b;
    return b;
  });
  return { budgets, rest: left };
}

export const STICKY_CACHE_NAMES = [
  'aircraft', 'aircraftLost', 'aircraftOut', 'aircraftLostOut',
  'ships', 'shipsStale', 'shipsOut', 'shipsStaleOut',
  'satellites', 'ground',
];

const pageDecimator = createDecimator();
export const rankForView = pageDecimator.rankForView;
export const decimate = pageDecimator.decimate;
export const selectByBuckets = pageDecimator.selectByBuckets;
for (const name of STICKY_CACHE_NAMES) pageDecimator.caches.set(name, { box: null, cap: null, keys: new Set() });

// Degrees to screen pixels at a zoom (the map's world is 512 px wide at zoom 0): a live layer
// gives the map a new position only once it has moved at least `MOVE_PX` from the drawn one, so
// dead reckoning at world view (an airliner crosses a pixel in about a minute) redraws nothing.
export const MOVE_PX = 0.5;
export function movedOnScreen(fromLon, fromLat, lon, lat, zoom, px = MOVE_PX) {
  if (!Number.isFinite(fromLon) || !Number.isFinite(fromLat)) return true;
  const perDeg = (512 * 2 ** (Number.isFinite(zoom) ? zoom : 0)) / 360;
  const stretch = 1 / Math.max(0.01, Math.cos((lat * Math.PI) / 180));
  return Math.abs(lon - fromLon) * perDeg >= px || Math.abs(lat - fromLat) * perDeg * stretch >= px;
}

// Two features draw the same: the same position and every property equal but the `undrawn` ones
// (what no style, filter or label reads, such as an age). A new record that draws as the one
// before it keeps its stamp, so that the map is not given it again.
export function sameDrawnFeature(a, b, undrawn) {
  const [x, y] = [a.geometry.coordinates, b.geometry.coordinates];
  if (x[0] !== y[0] || x[1] !== y[1]) return false;
  const pa = a.properties;
  const pb = b.properties;
  for (const k in pb) if (!undrawn.has(k) && pa[k] !== pb[k]) return false;
  for (const k in pa) if (!(k in pb)) return false;
  return true;
}

// A keyed collection is sent as a diff (GeoJSONSource.updateData) when at most this share of its
// features changed; past it the whole collection is cheaper to send than the list of changes.
export const DIFF_SHARE = 0.5;

// The update queue. `getSource(id)` answers the map's current source object (or nothing); a
// source that is still digesting its previous data reports loaded() false, and only the newest
// collection per source waits for it.
// `queueFeatures(id, features, stamps)` writes a collection whose features carry their key as `id`
// (unique in it), `stamps` holding each key's stamp (any value that changes whenever what the map
// draws of that feature does): the map is given only the features whose stamp changed and the keys
// that left, worked out when the write happens, against what that source object was last given.
// The source's serialized data is the whole collection afterwards, as after setData.
// Who follows what a source is given (the custom icon layers, map/iconLayer.js): one listener per
// source object, called after each write with the whole collection, each key's stamp (null after
// a plain setData) and, after a diff, the features given and the keys removed.
// `whenWritten(id, fn)` runs `fn` once the collection waiting for that source has been written
// (at once when none waits); the same `fn` asked for twice runs once, and nothing runs when the
// source is gone before the write.
const writeWatchers = new WeakMap();
export function watchSourceWrites(source, listener) {
  writeWatchers.set(source, listener);
  return () => {
    if (writeWatchers.get(source) === listener) writeWatchers.delete(source);
  };
}

export function createSetDataQueue({
  getSource,
  setInterval: startTimer = globalThis.setInterval,
  clearInterval: stopTimer = globalThis.clearInterval,
  intervalMs = 100,
}) {
  const pending = new Map(); // id -> {source, data, callback, stamps}
  const waiters = new Map(); // id -> Set of functions to run once its waiting write is done
  const held = new WeakMap(); // source -> Map key -> stamp of what it was last given
  let timer = null;

  function writeKeyed(source, data, stamps) {
    const before = held.get(source);
    held.set(source, stamps);
    if (before && typeof source.updateData === 'function') {
      const remove = [];
      const add = [];
      for (const key of before.keys()) if (!stamps.has(key)) remove.push(key);
      for (const f of data.features) {
        const s = stamps.get(f.id);
        if (s === undefined || before.get(f.id) !== s) add.push(f);
      }
      if (remove.length + add.length <= data.features.length * DIFF_SHARE) {
        if (remove.length || add.length) source.updateData({ remove, add });
        // updateData leaves serialize() at the collection of the last setData, and a reload of
        // the source (setData without arguments) would send that one.
        source._data = data;
        writeWatchers.get(source)?.(data.features, stamps, { add, remove });
        return;
      }
    }
    source.setData(data);
    writeWatchers.get(source)?.(data.features, stamps, null);
  }

  const write = (source, entry) => {
    if (entry.stamps) writeKeyed(source, entry.data, entry.stamps);
    else {
      held.delete(source);
      source.setData(entry.data);
      writeWatchers.get(source)?.(entry.data.features ?? [], null, null);
    }
    if (entry.callback) entry.callback();
  };
  const written = (id) => {
    const fns = waiters.get(id);
    if (!fns) return;
    waiters.delete(id);
    for (const fn of fns) fn();
  };
  const stop = () => {
    if (timer !== null) {
      stopTimer(timer);
      timer = null;
    }
  };

  function poll() {
    for (const [id, entry] of [...pending]) {
      const current = getSource(id);
      if (!current || current !== entry.source) {
        pending.delete(id);
        waiters.delete(id);
        continue;
      }
      if (typeof current.loaded === 'function' && !current.loaded()) continue;
      pending.delete(id);
      write(current, entry);
      written(id);
    }
    if (pending.size === 0) stop();
  }

  function queue(id, entry) {
    const source = getSource(id);
    if (!source) {
      pending.delete(id);
      waiters.delete(id);
      return;
    }
    entry.source = source;
    if (typeof source.loaded === 'function' && !source.loaded()) {
      const had = pending.get(id);
      if (had) Object.assign(had, entry);
      else pending.set(id, entry);
      if (timer === null) timer = startTimer(poll, intervalMs);
      return;
    }
    pending.delete(id);
    write(source, entry);
    written(id);
    if (pending.size === 0) stop();
  }

  return {
    queueSetData: (id, data, callback) => queue(id, { data, callback, stamps: null }),
    queueFeatures: (id, features, stamps, callback) => queue(id, { data: { type: 'FeatureCollection', features }, callback, stamps }),
    isSetDataPending: (id) => pending.has(id),
    whenWritten: (id, fn) => {
      if (!pending.has(id)) return fn();
      if (!waiters.has(id)) waiters.set(id, new Set());
      waiters.get(id).add(fn);
      return undefined;
    },
    poll,
    pendingIds: () => [...pending.keys()],
  };
}
