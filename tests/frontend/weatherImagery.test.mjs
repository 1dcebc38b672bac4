// The imagery overlays on a map stand-in with a mocked clock: the cloud frames' times and loop, the
// mosaic's date across UTC midnight, the radar index (which host and paths are taken, the frame
// list and its cap, the merge with frames on screen), the radar's frame choice, its re-add
// back-off, the quiet start of a map move, the index fetch's time-out and its one toast.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  acceptRadarIndex, cloudFrameTimes, frameKey, isPlainPath, mosaicDate, radarEntries,
} from '../../frontend-dist/domains/weather/imageryLogic.js';
import { createRadarIndexCache, installRadarAnimation, UNAVAILABLE_TOAST } from '../../frontend-dist/domains/weather/radar.js';
import { installCloudAnimation } from '../../frontend-dist/domains/weather/clouds.js';
import { installSatelliteMosaic } from '../../frontend-dist/domains/weather/imagery.js';

const TILES = 'https://tiles.example';
const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

// What the page's map does for these overlays: raster sources that load when the test says so
// (or hold a failed tile), layers in order with their paint, the move and error events.
function rasterMap() {
  const sources = new Map();
  const layers = [];
  const handlers = new Map();
  const added = [];
  const map = {
    style: { sourceCaches: {} },
    added,
    addSource(id, spec) {
      if (sources.has(id)) throw new Error(`source ${id} exists`);
      const s = { ...spec, loaded: false, setTiles(t) {
        s.tiles = t;
        s.loaded = false;
      } };
      sources.set(id, s);
      map.style.sourceCaches[id] = { _tiles: {} };
      added.push(id);
    },
    removeSource(id) {
      sources.delete(id);
      delete map.style.sourceCaches[id];
    },
    getSource: (id) => sources.get(id),
    isSourceLoaded: (id) => sources.get(id)?.loaded,
    addLayer(l, before) {
      const at = before ? layers.findIndex((x) => x.id === before) : -1;
      const copy = { ...l, paint: { ...l.paint } };
      if (at < 0) layers.push(copy);
      else layers.splice(at, 0, copy);
    },
    removeLayer(id) {
      layers.splice(layers.findIndex((l) => l.id === id), 1);
    },
    getLayer: (id) => layers.find((l) => l.id === id),
    setPaintProperty(id, k, v) {
      map.getLayer(id).paint[k] = v;
    },
    getStyle: () => ({ layers }),
    on: (t, fn) => (handlers.get(t) ?? handlers.set(t, new Set()).get(t)).add(fn),
    off: (t, fn) => handlers.get(t)?.delete(fn),
    fire: (t, e = {}) => [...(handlers.get(t) ?? [])].forEach((fn) => fn(e)),
    listeners: (t) => handlers.get(t)?.size ?? 0,
    triggerRepaint() {},
    // Test side: every source with the prefix loads; a source holds a failed tile.
    loadAll(prefix = 'wx-') {
      for (const [id, s] of sources) if (id.startsWith(prefix)) s.loaded = true;
    },
    failTile(id) {
      map.style.sourceCaches[id]._tiles['0/0/0'] = { state: 'errored' };
      sources.get(id).loaded = true;
    },
    opacity: (id) => map.getLayer(id)?.paint['raster-opacity'],
    layers,
    sources,
  };
  return map;
}

const past = (n, t0 = 1_800_000_000) => Array.from({ length: n }, (_, i) => ({ time: t0 + i * 600, path: `/v2/radar/${t0 + i * 600}` }));
const nowcast = (n, t0 = 1_800_100_000) => Array.from({ length: n }, (_, i) => ({ time: t0 + i * 600, path: `/v2/radar/nowcast_${t0 + i * 600}` }));
const index = (p, n, host = TILES) => ({ host, radar: { past: p, nowcast: n } });
const lyr = (path) => `wx-radar-${frameKey(path)}-lyr`;
const src = (path) => `wx-radar-${frameKey(path)}-src`;

// A radar install on the stand-in map whose index the test holds (`serve(index)` or a failure).
function radarRig(t, first) {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'], now: Date.UTC(2026, 11, 17, 14, 10) });
  const map = rasterMap();
  const logs = [];
  const toasts = [];
  let answer = first;
  let fetches = 0;
  const fetch = (url, { signal }) => {
    fetches++;
    if (answer === 'hang') {
      return new Promise((_, reject) => signal.addEventListener('abort', () => reject(new Error('aborted'))));
    }
    if (typeof answer === 'number') return Promise.resolve({ ok: false, status: answer, json: async () => ({}) });
    const body = answer;
    return Promise.resolve({ ok: true, status: 200, json: async () => body });
  };
  const cache = createRadarIndexCache({
    fetch, now: () => Date.now(), indexUrl: () => 'https://api.example/public/weather-maps.json', tileEndpoint: () => `${TILES}/`,
  });
  const handle = installRadarAnimation({ id: 'radar', opacity: 0.7 }, {
    map, index: cache, opacity: 0.7, now: () => Date.now(),
    toast: (text, o) => toasts.push([text, o.type]), log: (...a) => logs.push(a.join(' ')),
  });
  const shownLayers = () => map.layers.filter((l) => l.id.startsWith('wx-radar-') && l.paint['raster-opacity'] > 0).map((l) => l.id);
  return {
    map, logs, toasts, handle, cache, shownLayers,
    fetches: () => fetches,
    serve(a) {
      answer = a;
      cache.clear();
    },
    async run(ms, step = 100) {
      for (let left = ms; left > 0; left -= step) {
        t.mock.timers.tick(Math.min(step, left));
        await flush();
      }
    },
  };
}

describe('imagery rules', () => {
  it('cloud frames are the eight slot starts before the current slot, oldest first', () => {
    const at = (iso) => cloudFrameTimes(Date.parse(iso), 8);
    const cases = [
      ['2026-12-17T14:10:00Z', '2026-12-16T12:00:00.000Z', '2026-12-17T09:00:00.000Z'],
      ['2026-12-17T15:00:00Z', '2026-12-16T15:00:00.000Z', '2026-12-17T12:00:00.000Z'],
      ['2027-01-01T01:30:00Z', '2026-12-31T00:00:00.000Z', '2026-12-31T21:00:00.000Z'],
    ];
    for (const [now, first, last] of cases) {
      const times = at(now);
      assert.equal(times.length, 8);
      assert.deepEqual([times[0], times[7]], [first, last], now);
      for (let k = 1; k < 8; k++) assert.equal(Date.parse(times[k]) - Date.parse(times[k - 1]), 10_800_000);
    }
  });

  it('the mosaic is yesterday in UTC, across midnight and month and year ends', () => {
    const cases = [
      ['2026-12-17T00:00:00.000Z', '2026-12-16'],
      ['2026-12-16T23:59:59.999Z', '2026-12-15'],
      ['2027-01-01T00:30:00Z', '2026-12-31'],
      ['2024-03-01T00:00:00Z', '2024-02-29'],
      ['2026-03-01T12:00:00Z', '2026-02-28'],
    ];
    for (const [now, date] of cases) assert.equal(mosaicDate(Date.parse(now)), date, now);
  });

  it('takes the index only from the configured tile host and frame paths only as plain segments', () => {
    const hosts = [
      ['https://tiles.example', true],
      ['https://tiles.example/', true],
      ['https://tiles.example.evil', false],
      ['http://tiles.example', false],
      ['https://evil.example', false],
      ['', false],
      [null, false],
    ];
    for (const [host, ok] of hosts) assert.equal(acceptRadarIndex(index(past(2), [], host), TILES).ok, ok, String(host));
    const paths = [
      ['/v2/radar/1800000000', true],
      ['/v2/radar/nowcast_ab12-3.x', true],
      ['v2/radar/1', false],
      ['//evil.example/x', false],
      ['/v2//radar', false],
      ['/v2/radar/../../control', false],
      ['/v2/./radar', false],
      ['/v2/radar/1?x=1', false],
      ['/v2/radar/1#f', false],
      ['https://evil.example/v2', false],
      ['/v2/radar/%2e%2e', false],
      ['/v2/radar\\1', false],
      [42, false],
    ];
    for (const [path, ok] of paths) assert.equal(isPlainPath(path), ok, String(path));
    const mixed = acceptRadarIndex(index([{ time: 1, path: '/ok/1' }, { time: 2, path: '/a/../b' }, { time: 'x', path: '/ok/3' }], []), TILES);
    assert.deepEqual(mixed.past.map((e) => e.path), ['/ok/1']);
    assert.deepEqual(mixed.dropped, ['/a/../b', '/ok/3']);
  });

  it('gives two paths two keys, and caps the list at ten with nowcast read at most ten deep', () => {
    assert.notEqual(frameKey('/v2/radar/17'), frameKey('/v2/radar1/7'));
    assert.notEqual(frameKey('/v2/radar/a_b'), frameKey('/v2/radar/a-b'));
    assert.notEqual(frameKey('/v2/radar/a.b'), frameKey('/v2/radar/a_2eb'));
    const cases = [
      // past, nowcast → past kept, nowcast kept
      [8, 3, 7, 3],
      [12, 3, 7, 3],
      [2, 0, 2, 0],
      [12, 1000, 0, 10],
    ];
    for (const [p, n, keptPast, keptNow] of cases) {
      const { entries, nowcastCount } = radarEntries(acceptRadarIndex(index(past(p), nowcast(n)), TILES));
      assert.equal(entries.length, keptPast + keptNow, `${p}+${n}`);
      assert.equal(nowcastCount, keptNow, `${p}+${n}`);
      assert.equal(new Set(entries.map((e) => e.key)).size, entries.length);
    }
    const [e] = radarEntries(acceptRadarIndex(index(past(1), []), TILES)).entries;
    assert.equal(e.url, `${TILES}/v2/radar/1800000000/256/{z}/{x}/{y}/2/1_1.png`);
  });
});

describe('radar animation', () => {
  it('starts at the newest past frame and steps through loaded frames by opacity', async (t) => {
    const p = past(8);
    const rig = radarRig(t, index(p, nowcast(3)));
    await flush();
    assert.equal(rig.map.added.length, 10, 'seven past and three nowcast frames on the map');
    assert.equal(rig.map.added[0], src(p[7].path), 'the newest past frame is added first');
    assert.ok(!rig.map.getSource(src(p[0].path)), 'the oldest past frame is left out');
    // Nothing loaded: nothing is shown.
    await rig.run(2000);
    assert.deepEqual(rig.shownLayers(), []);
    rig.map.loadAll();
    await rig.run(1400);
    assert.deepEqual(rig.shownLayers(), [lyr(p[7].path)]);
    await rig.run(1400);
    assert.deepEqual(rig.shownLayers(), [lyr(nowcast(1)[0].path)]);
    rig.handle.setOpacity(0.4);
    assert.equal(rig.map.opacity(lyr(nowcast(1)[0].path)), 0.4);
    // Stepping never adds a source again.
    await rig.run(1400 * 12);
    assert.equal(rig.map.added.length, 10);
    rig.handle.disable();
    assert.deepEqual([rig.map.layers.length, rig.map.sources.size, rig.map.listeners('moveend'), rig.map.listeners('error')], [0, 0, 0, 0]);
  });

  it('keeps a frame that left the index on screen until another is shown, then removes it', async (t) => {
    const p = past(4);
    const rig = radarRig(t, index(p, []));
    await flush();
    rig.map.loadAll();
    await rig.run(500);
    assert.deepEqual(rig.shownLayers(), [lyr(p[3].path)]);
    // The next index drops the frame on screen and brings a new one, still loading.
    const next = [...p.slice(0, 3), { time: p[3].time + 600, path: `/v2/radar/${p[3].time + 600}` }];
    rig.serve(index(next, []));
    await rig.handle.refresh();
    assert.ok(rig.map.getLayer(lyr(p[3].path)), 'retired frame stays');
    assert.equal(rig.map.opacity(lyr(p[3].path)), 0.7);
    const state = rig.handle.state();
    assert.equal(state.frames.at(-1).key, frameKey(p[3].path));
    assert.equal(state.frames.at(-1).retired, true);
    await rig.run(1400);
    assert.deepEqual(rig.shownLayers(), [lyr(p[0].path)]);
    await rig.run(1400);
    assert.ok(!rig.map.getLayer(lyr(p[3].path)) && !rig.map.getSource(src(p[3].path)), 'retired frame gone');
  });

  it('adds a failing frame again at once, then after 6, 18, 54 and 162 s and every 180 s; a move end starts over', async (t) => {
    const p = past(3);
    const rig = radarRig(t, index(p, []));
    await flush();
    rig.map.loadAll();
    const failing = src(p[0].path);
    const readds = [];
    const t0 = Date.now();
    const watch = () => {
      let n = rig.map.added.filter((id) => id === failing).length;
      return () => {
        const now = rig.map.added.filter((id) => id === failing).length;
        if (now > n) readds.push(Date.now() - t0);
        n = now;
        // Each re-added source fails again once it has loaded.
        if (rig.map.getSource(failing) && !rig.map.getSource(failing).loaded) rig.map.failTile(failing);
      };
    };
    rig.map.failTile(failing);
    const check = watch();
    for (let ms = 0; ms < 700_000; ms += 100) {
      await rig.run(100);
      check();
    }
    const gaps = readds.slice(1).map((v, i) => v - readds[i]);
    const want = [6000, 18000, 54000, 162000, 180000, 180000];
    assert.ok(readds[0] <= 1400 * 2, `first re-add at ${readds[0]} ms`);
    want.forEach((w, i) => assert.ok(gaps[i] >= w && gaps[i] < w + 1400, `gap ${i}: ${gaps[i]} ms, want ${w}`));
    // A move end resets the back-off: the frame goes again at the next tick.
    const before = readds.length;
    rig.map.fire('movestart');
    rig.map.fire('moveend');
    await rig.run(1500);
    check();
    assert.equal(readds.length, before + 1);
    // The frame on screen never was the failing one while others were fine.
    assert.ok(!rig.shownLayers().includes(lyr(p[0].path)));
  });

  it('adds at most one failing frame again per 5 s', async (t) => {
    const p = past(4);
    const rig = radarRig(t, index(p, []));
    await flush();
    rig.map.loadAll();
    for (const e of p.slice(0, 3)) rig.map.failTile(src(e.path));
    await rig.run(7000);
    const readdTimes = rig.map.added.slice(4);
    assert.equal(readdTimes.length, 2, `re-adds within 7 s: ${readdTimes}`);
  });

  it('skips ticks in the first 5 s of a move', async (t) => {
    const p = past(2);
    const rig = radarRig(t, index(p, []));
    await flush();
    rig.map.fire('movestart');
    rig.map.loadAll();
    await rig.run(4900);
    assert.deepEqual(rig.shownLayers(), [], 'no frame change in the first 5 s of a move');
    await rig.run(1400);
    assert.deepEqual(rig.shownLayers(), [lyr(p[1].path)], 'a long move no longer holds the ticks');
  });

  it('shows failed frames only after 15 s with nothing on screen', async (t) => {
    const p = past(2);
    const rig2 = radarRig(t, index(p, []));
    await flush();
    for (const e of p) rig2.map.failTile(src(e.path));
    // Re-adds reset their sources to loading; the test keeps them failing.
    const keepFailing = () => {
      for (const e of p) if (rig2.map.getSource(src(e.path)) && !rig2.map.getSource(src(e.path)).loaded) rig2.map.failTile(src(e.path));
    };
    for (let ms = 0; ms < 14_000; ms += 100) {
      await rig2.run(100);
      keepFailing();
    }
    assert.deepEqual(rig2.shownLayers(), []);
    for (let ms = 0; ms < 2800; ms += 100) {
      await rig2.run(100);
      keepFailing();
    }
    assert.equal(rig2.shownLayers().length, 1);
  });

  it('leaves out an index that names another tile host, and unsafe paths, logging each once', async (t) => {
    const rig = radarRig(t, index(past(3), [], 'https://evil.example'));
    await flush();
    assert.equal(rig.map.added.length, 0);
    assert.deepEqual(rig.toasts, [[UNAVAILABLE_TOAST, 'info']]);
    // Not kept: the next refresh asks again, and the log line is not repeated.
    await rig.handle.refresh();
    assert.equal(rig.fetches(), 2);
    assert.equal(rig.logs.filter((l) => l.includes('radar index ignored')).length, 1);
    // A good index with one unsafe path: the rest are used, and a later foreign index keeps them.
    const p = [...past(2), { time: 1, path: '/v2/../../x' }];
    rig.serve(index(p, []));
    await rig.handle.refresh();
    assert.deepEqual(rig.map.added, [src(p[1].path), src(p[0].path)]);
    assert.equal(rig.logs.filter((l) => l.includes('radar frame ignored')).length, 1);
    rig.serve(index(past(3, 5), [], 'https://evil.example'));
    await rig.handle.refresh();
    assert.equal(rig.map.sources.size, 2);
  });

  it('caps a thousand nowcast entries', async (t) => {
    const rig = radarRig(t, index(past(12), nowcast(1000)));
    await flush();
    assert.ok(rig.map.sources.size <= 10, `${rig.map.sources.size} radar sources`);
  });

  it('gives up a hung index fetch after its time-out, toasts once and fetches again at the next refresh', async (t) => {
    const rig = radarRig(t, 'hang');
    await flush();
    assert.deepEqual(rig.toasts, []);
    await rig.run(15_100, 500);
    assert.deepEqual(rig.toasts, [[UNAVAILABLE_TOAST, 'info']]);
    assert.ok(rig.logs.some((l) => /radar index unavailable: rainviewer fetch timed out/.test(l)), rig.logs.join('\n'));
    // Down with a status: the next refreshes fetch again, and the toast stays the one.
    rig.serve(503);
    await rig.run(305_000, 5000);
    assert.equal(rig.fetches(), 2);
    assert.ok(rig.logs.some((l) => l.includes('rainviewer fetch failed: 503')));
    assert.equal(rig.toasts.length, 1);
    rig.serve(index(past(2), []));
    await rig.run(305_000, 5000);
    assert.equal(rig.map.sources.size, 2);
  });
});

describe('satellite mosaic and clouds', () => {
  it('lays yesterday\'s mosaic, fixed at install', (t) => {
    t.mock.timers.enable({ apis: ['Date'], now: Date.UTC(2026, 11, 17, 0, 5) });
    const map = rasterMap();
    const h = installSatelliteMosaic({ id: 'satellite', opacity: 1 }, { map, host: () => 'https://gibs.example', now: () => Date.now(), log() {} });
    assert.match(map.getSource('wx-satellite-src-0').tiles[0], /\/default\/2026-12-16\/GoogleMapsCompatible_Level9\/\{z\}\/\{y\}\/\{x\}\.jpg$/);
    assert.equal(map.getSource('wx-satellite-src-0').maxzoom, 9);
    h.setOpacity(0.3);
    assert.equal(map.opacity('wx-satellite-lyr-0'), 0.3);
    h.disable();
    assert.deepEqual([map.layers.length, map.sources.size], [0, 0]);
  });

  it('loops the cloud frames from the newest, one layer per WMS layer, and rebuilds after 8 stalls', (t) => {
    t.mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'], now: Date.UTC(2026, 11, 17, 14, 10) });
    const map = rasterMap();
    const row = { id: 'clouds-geocolor', opacity: 1, wmsLayers: ['mumi:worldcloudmap_ir108', 'mumi:wideareacoverage_rgb_natural'], frames: 8 };
    const h = installCloudAnimation(row, { map, host: () => 'https://wms.example', now: () => Date.now(), log() {} });
    const time = (n) => /TIME=([^&]+)$/.exec(map.getSource(`wx-clouds-geocolor-${n}-src`).tiles[0])[1];
    assert.deepEqual(map.layers.map((l) => l.id), ['wx-clouds-geocolor-0-lyr', 'wx-clouds-geocolor-1-lyr'], 'natural colour above infrared');
    assert.match(map.getSource('wx-clouds-geocolor-1-src').tiles[0], /layers=mumi:wideareacoverage_rgb_natural&.*bbox=\{bbox-epsg-3857\}/);
    assert.equal(time(0), '2026-12-17T09:00:00.000Z');
    map.loadAll();
    t.mock.timers.tick(300);
    t.mock.timers.tick(1100);
    assert.deepEqual([time(0), time(1)], ['2026-12-16T12:00:00.000Z', '2026-12-16T12:00:00.000Z']);
    // One source of the two never loads: seven ticks stall, the eighth rebuilds at the next time.
    map.loadAll('wx-clouds-geocolor-0');
    const adds = map.added.length;
    t.mock.timers.tick(1100 * 7);
    assert.equal(map.added.length, adds);
    assert.equal(time(0), '2026-12-16T12:00:00.000Z');
    t.mock.timers.tick(1100);
    assert.equal(map.added.length, adds + 2);
    assert.deepEqual([time(0), time(1)], ['2026-12-16T15:00:00.000Z', '2026-12-16T15:00:00.000Z']);
    h.setOpacity(0.5);
    assert.deepEqual(map.layers.map((l) => l.paint['raster-opacity']), [0.5, 0.5]);
    h.disable();
    t.mock.timers.tick(5000);
    assert.deepEqual([map.layers.length, map.sources.size], [0, 0]);
  });
});
