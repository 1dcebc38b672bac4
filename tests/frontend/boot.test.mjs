import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  makeSplashCloser, subscribeBackendEvents, restoreLayers, pushRecordingPrefs, armSplashMoments, startConnectivityGate,
} from '../../frontend-dist/core/boot.js';
import { createUiState, isLayerOn, trackedIdsFor, lastSeenWindow } from '../../frontend-dist/core/state.js';
import { loadEndpoints, mergeEndpoints, DEFAULT_ENDPOINTS } from '../../frontend-dist/core/endpoints.js';
import { buildBasemaps, esriTransform, ESRI_ATTRIBUTION } from '../../frontend-dist/map/basemaps.js';
import { createBasemapController } from '../../frontend-dist/map/map.js';
import { createOfflineStyleLoader, offlineGlyphUrl, pageBase } from '../../frontend-dist/map/offline.js';
import { loadSettings, SETTINGS_DEFAULTS } from '../../frontend-dist/core/settings.js';

// A bridge stand-in: records calls, answers from a table, delivers events to its listeners.
function fakeBridge(answers = {}) {
  const calls = [];
  const listeners = new Map();
  return {
    calls,
    names: () => calls.map((c) => c.name),
    invoke: async (name, args) => {
      calls.push({ name, args });
      const a = answers[name];
      if (a instanceof Error) throw a.message;
      return typeof a === 'function' ? a(args) : a ?? null;
    },
    listen: async (name, handler) => {
      listeners.set(name, handler);
      return () => listeners.delete(name);
    },
    emit: (name, payload) => listeners.get(name)?.({ payload }),
    listeners,
  };
}

const quietly = async (fn) => {
  const saved = [console.warn, console.info, console.error];
  console.warn = console.info = console.error = () => {};
  try {
    return await fn();
  } finally {
    [console.warn, console.info, console.error] = saved;
  }
};

describe('splash hand-over', () => {
  it('sends close_splashscreen once, whichever moment comes first', async () => {
    const b = fakeBridge({ close_splashscreen: new Error('no splash') });
    const closeSplashOnce = makeSplashCloser(b.invoke);
    const timers = [];
    const idle = [];
    const moments = armSplashMoments({ closeSplashOnce, setTimer: (fn, ms) => timers.push({ fn, ms }) });
    moments.firstStyleLoaded({ once: (ev, fn) => idle.push({ ev, fn }) });
    assert.deepEqual(timers.map((t) => t.ms), [10000, 7000]);
    assert.equal(idle[0].ev, 'idle');
    idle[0].fn();
    for (const t of timers) t.fn();
    await startConnectivityGate({
      invoke: fakeBridge({ connectivity_status: { state: 'offline' } }).invoke,
      listen: b.listen,
      closeSplashOnce,
    });
    b.emit('connectivity-status', { state: 'offline' });
    assert.deepEqual(b.names(), ['close_splashscreen']);
  });

  it('an offline state alone closes the splash so the gate shows', async () => {
    const b = fakeBridge({ connectivity_status: { state: 'online' } });
    const closeSplashOnce = makeSplashCloser(b.invoke);
    await startConnectivityGate({ invoke: b.invoke, listen: b.listen, closeSplashOnce });
    assert.ok(!b.names().includes('close_splashscreen'));
    b.emit('connectivity-status', { state: 'offline' });
    assert.equal(b.names().filter((n) => n === 'close_splashscreen').length, 1);
  });
});

describe('event subscriptions', () => {
  function subscribe(uiState, b = fakeBridge()) {
    const got = { aircraft: [], ships: [], satellites: [], ground: [] };
    const ingest = Object.fromEntries(Object.keys(got).map((k) => [k, (p) => got[k].push(p)]));
    const done = subscribeBackendEvents({
      listen: b.listen, invoke: b.invoke, uiState, ingest, setStatus: () => {}, pushShipBroadcastPrefs: () => {},
    });
    return { b, got, done };
  }

  it('subscribes to the five events and gates them on playback and the layers', async () => {
    const ui = createUiState();
    const { b, got, done } = subscribe(ui);
    await done;
    assert.deepEqual([...b.listeners.keys()], ['aircraft-update', 'ships-update', 'satellites-update', 'ground-update', 'aircraft-status']);
    b.emit('aircraft-update', { n: 1 });
    b.emit('ships-update', { n: 1 });
    b.emit('satellites-update', { n: 1 });
    b.emit('ground-update', { n: 1 });
    assert.deepEqual([got.aircraft.length, got.ships.length, got.satellites.length, got.ground.length], [1, 1, 0, 0]);
    ui.trackedIds.ground.add('bus-7');
    b.emit('ground-update', { n: 2 });
    assert.equal(got.ground.length, 1, 'a tracked vehicle keeps transit frames coming with the layer off');
    ui.showSatellites = true;
    b.emit('satellites-update', { n: 2 });
    assert.equal(got.satellites.length, 1);
    ui.playback.active = true;
    for (const ev of ['aircraft-update', 'ships-update', 'satellites-update', 'ground-update']) b.emit(ev, { n: 3 });
    assert.deepEqual([got.aircraft.length, got.ships.length, got.satellites.length, got.ground.length], [1, 1, 1, 1]);
    ui.playback.active = false;
    b.emit('aircraft-update', { n: 4 });
    assert.equal(got.aircraft.length, 2, 'live events flow again after playback');
  });

  it('asks for the satellites snapshot only while the layer is on', async () => {
    const ui = createUiState();
    ui.showSatellites = true;
    const b = fakeBridge({ get_satellites_snapshot: { fetchedAt: 1, tles: [{ l1: 'x', l2: 'y' }] } });
    const { got, done } = subscribe(ui, b);
    await done;
    assert.equal(got.satellites.length, 1);
    const off = fakeBridge({ get_satellites_snapshot: { tles: [{}] } });
    await subscribe(createUiState(), off).done;
    assert.ok(!off.names().includes('get_satellites_snapshot'));
    // A recording opened at launch starts playing while the live snapshot is on its way: the
    // recorded catalogue stays.
    const late = createUiState();
    late.showSatellites = true;
    const racing = subscribe(late, fakeBridge({ get_satellites_snapshot: () => { late.playback.active = true; return { tles: [{ l1: 'x', l2: 'y' }] }; } }));
    await racing.done;
    assert.equal(racing.got.satellites.length, 0);
  });

  it('warns in the status line without a bridge', async () => {
    const status = [];
    await quietly(() =>
      subscribeBackendEvents({ listen: null, invoke: null, uiState: createUiState(), ingest: {}, setStatus: (t, k) => status.push(k) }),
    );
    assert.deepEqual(status, ['warn']);
  });
});

describe('layer restore', () => {
  function chips(onChange) {
    const made = {};
    for (const id of ['t-aircraft', 't-ships', 't-satellites', 't-ground']) {
      made[id] = { id, checked: false, dispatchEvent: () => onChange(made[id]) };
    }
    return made;
  }

  it('switches on what the backend reports through the chips and confirms off only what it does not hold off', async () => {
    // Confirming a domain the backend already holds off would clear its table (the restored
    // last-known ships among it); a domain it does not name is confirmed off.
    const b = fakeBridge({ get_domain_enabled: { aircraft: true, ships: false, satellites: false } });
    const changed = [];
    const c = chips((chip) => changed.push(chip.id));
    const on = await quietly(() => restoreLayers({ invoke: b.invoke, chipFor: (id) => c[id], makeChangeEvent: () => ({}) }));
    assert.deepEqual(on, ['aircraft']);
    assert.deepEqual(changed, ['t-aircraft']);
    assert.deepEqual(
      b.calls.filter((x) => x.name === 'set_domain_enabled').map((x) => x.args),
      [{ domain: 'ground', enabled: false }],
    );
  });

  it('counts every domain off when the backend cannot say', async () => {
    const b = fakeBridge({ get_domain_enabled: new Error('not available'), set_domain_enabled: new Error('down') });
    const c = chips(() => assert.fail('no chip comes on'));
    const on = await quietly(() => restoreLayers({ invoke: b.invoke, chipFor: (id) => c[id], makeChangeEvent: () => ({}) }));
    assert.deepEqual(on, []);
    assert.equal(b.calls.filter((x) => x.name === 'set_domain_enabled').length, 4);
  });
});

describe('state helpers and settings', () => {
  it('follows the recording scene during playback', () => {
    const ui = createUiState();
    ui.showShips = true;
    ui.trackedIds.ships.add(1);
    assert.equal(isLayerOn(ui, 'ships'), true);
    assert.equal(trackedIdsFor(ui, 'ships').size, 1);
    ui.playback.active = true;
    assert.equal(isLayerOn(ui, 'ships'), true, 'no scene layers: the chip decides');
    ui.playback.layers = { ships: false, aircraft: true };
    assert.equal(isLayerOn(ui, 'ships'), false);
    assert.equal(isLayerOn(ui, 'aircraft'), true);
    assert.equal(trackedIdsFor(ui, 'ships').size, 0);
  });

  it('resolves last-seen windows and loads settings over the defaults', () => {
    assert.equal(lastSeenWindow('6h').ms, 6 * 3600000);
    assert.equal(lastSeenWindow('bogus').value, 'off');
    const store = (text) => ({ getItem: () => text });
    assert.deepEqual(loadSettings(store('{not json')), { ...SETTINGS_DEFAULTS });
    const s = loadSettings(store(JSON.stringify({ maxCameras: 900, futureKey: 1 })));
    assert.equal(s.maxCameras, 900);
    assert.equal(s.futureKey, 1);
    assert.equal(s.renderTickMs, 400);
    assert.deepEqual(loadSettings({ getItem: () => { throw new Error('denied'); } }), { ...SETTINGS_DEFAULTS });
  });

  it('pushes the recording preferences with their defaults', async () => {
    const b = fakeBridge();
    pushRecordingPrefs(b.invoke, { recRetentionMin: 0, recKeepAwake: undefined, autoRecordEmergencyObjects: 'yes' });
    assert.deepEqual(b.calls, [
      { name: 'set_recording_retention', args: { minutes: 60 } },
      { name: 'set_keep_awake', args: { enabled: true } },
      { name: 'set_auto_record_emergencies', args: { enabled: false } },
    ]);
  });
});

describe('endpoints and basemaps', () => {
  const response = (text, ok = true) => async () => ({ ok, text: async () => text });

  it('uses the defaults when the table is missing, not JSON or refused', async () => {
    for (const fetchFn of [
      response('<!doctype html><html></html>'),
      response('{"carto-styles": 5}'),
      response('', false),
      async () => { throw new TypeError('offline'); },
      undefined,
    ]) {
      assert.deepEqual(await loadEndpoints(fetchFn ?? null), { ...DEFAULT_ENDPOINTS });
    }
  });

  it('takes http(s) overrides of known services only', async () => {
    const table = {
      'carto_basemaps': 'http://127.0.0.1:9999/carto/',
      openfreemap: 'javascript:alert(1)',
      'esri_tiles': 'file:///etc/passwd',
      unknown: 'http://127.0.0.1:1',
    };
    const eps = await loadEndpoints(response(JSON.stringify(table)));
    assert.equal(eps.carto_basemaps, 'http://127.0.0.1:9999/carto');
    assert.equal(eps.openfreemap, DEFAULT_ENDPOINTS.openfreemap);
    assert.equal(eps.esri_tiles, DEFAULT_ENDPOINTS.esri_tiles);
    assert.equal('unknown' in eps, false);
    assert.equal(buildBasemaps(eps).dark.url, 'http://127.0.0.1:9999/carto/gl/dark-matter-gl-style/style.json');
    assert.deepEqual(mergeEndpoints([1, 2]), { ...DEFAULT_ENDPOINTS });
  });

  it('rewrites the Esri style for the renderer', () => {
    const styleUrl = 'https://portal.test/sharing/rest/content/items/x/resources/styles/root.json';
    const out = esriTransform(
      {
        version: 8,
        sprite: '../sprites/sprite',
        glyphs: '../fonts/{fontstack}/{range}.pbf',
        sources: {
          esri: { type: 'vector', url: 'https://basemaps.test/arcgis/rest/services/World_Basemap_v2/vectortileserver//' },
          other: { type: 'raster', tiles: ['x'] },
        },
        layers: [{ id: 'esri-hillshade', type: 'raster' }, { id: 'land', type: 'fill' }],
      },
      { styleUrl, hillshadeTiles: 'https://hs.test/{z}/{y}/{x}' },
    );
    assert.deepEqual(out.sources.esri, {
      type: 'vector',
      tiles: ['https://basemaps.test/arcgis/rest/services/World_Basemap_v2/vectortileserver/tile/{z}/{y}/{x}.pbf'],
      maxzoom: 16,
      attribution: ESRI_ATTRIBUTION,
    });
    assert.deepEqual(out.sources.other, { type: 'raster', tiles: ['x'] });
    assert.equal(out.sources['esri-hillshade'].tiles[0], 'https://hs.test/{z}/{y}/{x}');
    assert.deepEqual(out.layers.map((l) => l.id), ['esri-land-base', 'esri-hillshade', 'land']);
    assert.equal(out.layers[0].paint['background-color'], '#f7f6d5');
    assert.equal(out.sprite, 'https://portal.test/sharing/rest/content/items/x/resources/sprites/sprite');
    assert.equal(out.glyphs, 'https://portal.test/sharing/rest/content/items/x/resources/fonts/{fontstack}/{range}.pbf');
  });

  it('falls back to the last good basemap, or names the one that failed', () => {
    const handlers = {};
    const requested = [];
    const toasts = [];
    let styleKey = 'dark';
    const map = { on: (ev, fn) => (handlers[ev] = fn), setStyle: (s) => requested.push(s) };
    const labels = { dark: 'Dark', satellite: 'Satellite', streets: 'OpenStreetMap' };
    const basemaps = buildBasemaps(DEFAULT_ENDPOINTS);
    const c = createBasemapController({
      map, getBasemaps: () => basemaps, label: (k) => labels[k] ?? k, toast: (t) => toasts.push(t),
      getStyleKey: () => styleKey, setStyleKey: (k) => (styleKey = k),
    });
    const fail = (e = {}) => quietly(() => handlers.error(e));

    c.setBasemap('dark');
    fail();
    assert.deepEqual(toasts, ['Basemap "Dark" could not be loaded.']);
    assert.equal(requested.length, 1, 'nothing else is tried when dark fails at start');

    c.setBasemap('satellite');
    c.styleLoaded();
    c.setBasemap('streets');
    fail({ sourceId: 'openmaptiles' });
    assert.equal(toasts.length, 1, 'an error that names a source is only logged');
    // An image overlay replaced while it loads aborts its request; that is not the style failing.
    const aborted = new Error('aborted');
    aborted.name = 'AbortError';
    fail({ error: aborted });
    assert.equal(toasts.length, 1, 'an aborted request is only logged');
    assert.equal(c.pending, 'streets');
    fail();
    assert.equal(toasts.at(-1), 'Basemap could not be loaded — reverting to Satellite');
    assert.equal(styleKey, 'satellite');
    assert.equal(c.pending, 'satellite');
    fail();
    assert.equal(toasts.at(-1), 'Basemap "Satellite" could not be loaded.');
    c.setBasemap('no-such-key');
    assert.equal(c.pending, 'dark');
  });

  it('loads the embedded offline map when the fallback fails too, and leaves it for a basemap that loads', async () => {
    const handlers = {};
    const requested = [];
    const toasts = [];
    let styleKey = 'dark';
    const map = { on: (ev, fn) => (handlers[ev] = fn), setStyle: (s) => requested.push(s) };
    const basemaps = buildBasemaps(DEFAULT_ENDPOINTS);
    const world = { type: 'FeatureCollection', features: [] };
    let reads = 0;
    const loadOffline = createOfflineStyleLoader({ base: 'http://127.0.0.1:9/', fetchJson: async () => (reads++, world) });
    const c = createBasemapController({
      map, getBasemaps: () => basemaps, label: (k) => ({ dark: 'Dark', light: 'Light' })[k], toast: (t) => toasts.push(t),
      getStyleKey: () => styleKey, setStyleKey: (k) => (styleKey = k), loadOffline,
    });
    const fail = () => quietly(() => handlers.error({}));
    const settle = () => new Promise((r) => setTimeout(r, 0));

    c.setBasemap('dark');
    fail();
    await settle();
    assert.deepEqual(toasts, ['Basemap "Dark" could not be loaded.']);
    const offline = requested.at(-1);
    assert.equal(offline.name, 'Offline');
    assert.equal(offline.sources.world.data, world);
    assert.equal(offline.glyphs, 'http://127.0.0.1:9/map/offline/glyphs/{fontstack}/{range}.pbf');
    assert.equal(c.offline, true);
    assert.equal(c.styleLoaded(), null, 'the offline map is never the last good basemap');

    c.setBasemap('light');
    fail();
    assert.equal(toasts.at(-1), 'Basemap could not be loaded — reverting to Dark');
    fail();
    await settle();
    assert.equal(requested.at(-1).name, 'Offline');
    assert.equal(reads, 1, 'the outlines are read once');

    // The connection comes back: the chosen basemap is asked for again, once.
    const before = requested.length;
    assert.equal(c.retryChosen(), true);
    assert.equal(requested.length, before + 1);
    assert.equal(c.pending, 'dark');
    assert.equal(c.retryChosen(), false, 'only while the outlines stand in');

    c.setBasemap('light');
    assert.equal(c.offline, false);
    assert.equal(c.styleLoaded(), 'light', 'a host that answers again takes over');
  });

  it('serves every font stack from the embedded glyphs and answers other ranges empty', () => {
    const base = 'vantorix://app/';
    const cases = [
      ['vantorix://app/map/offline/glyphs/Noto Sans Regular/0-255.pbf', 'vantorix://app/map/offline/glyphs/0-255.pbf'],
      ['vantorix://app/map/offline/glyphs/Open%20Sans%20Bold,Arial/1024-1279.pbf', 'vantorix://app/map/offline/glyphs/1024-1279.pbf'],
      ['vantorix://app/map/offline/glyphs/Noto Sans Regular/19968-20223.pbf', 'data:application/x-protobuf;base64,'],
      ['https://tiles.example/fonts/Noto Sans Regular/0-255.pbf', null],
    ];
    for (const [url, want] of cases) assert.equal(offlineGlyphUrl(url, base), want, url);
    assert.equal(pageBase('http://127.0.0.1:5/?token=ab#x'), 'http://127.0.0.1:5/');
    assert.equal(pageBase('vantorix://app/index.html'), 'vantorix://app/');
  });
});
