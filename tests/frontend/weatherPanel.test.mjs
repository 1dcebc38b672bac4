// The weather panel with its real grid overlays on a page stand-in: overlays switch weather on,
// the page cache shares one backend request and serves subsets, the status line counts requests
// across a model change and shows the rate-limit hint, the time bar wraps after +48 h, and
// switching weather off takes every overlay, the legend and the bar down.
import { describe, it, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { fakeDocument, settle } from './fakeDom.mjs';
import { createUiState } from '../../frontend-dist/core/state.js';
import { createFetchStatus, createWeatherPanel } from '../../frontend-dist/domains/weather/panel.js';
import { createGridOverlays } from '../../frontend-dist/domains/weather/gridOverlays.js';
import { applyViewWeather, captureView, sanitizeView } from '../../frontend-dist/core/views.js';

globalThis.ImageData ??= class {
  constructor(data, width, height) {
    Object.assign(this, { data, width, height });
  }
};

const IDS = ['weather-body', 'weather-master', 't-weather', 'weather-time-bar', 'wt-play', 'wt-scrubber', 'wt-label',
  'weather-legend', 'weather-legend-body', 'weather-legend-toggle', 'weather-tabs', 'weather-btn', 'map-container'];

function fakeMap(doc) {
  const sources = new Map();
  const layers = new Map();
  const handlers = {};
  return {
    sources, layers,
    addSource: (id, s) => sources.set(id, { ...s, updateImage(o) { Object.assign(this, o); } }),
    addLayer: (l) => layers.set(l.id, l),
    getSource: (id) => sources.get(id),
    getLayer: (id) => layers.get(id),
    removeLayer: (id) => layers.delete(id),
    removeSource: (id) => sources.delete(id),
    setPaintProperty: (id, k, v) => (layers.get(id).paint[k] = v),
    getStyle: () => ({ layers: [...layers.values()] }),
    getContainer: () => doc.getElementById('map-container'),
    on: (t, fn) => (handlers[t] ??= []).push(fn),
    off: () => {},
    project: ([lon, lat]) => ({ x: lon, y: -lat }),
    getCenter: () => ({ lat: 0, lng: 0 }),
    getZoom: () => 1,
  };
}

// A WeatherGrid of 3 × 4 points, 72 hours, for the asked variables.
function grid(req) {
  const m = {};
  for (const v of req.variables) m[v] = Array.from({ length: 72 * 12 }, (_, i) => (i % 12) + 10);
  const lats = [];
  const lons = [];
  for (const lat of [85, 0, -85]) for (const lon of [-180, -90, 0, 90]) lats.push(lat), lons.push(lon);
  return { provider: req.provider === 'auto' ? 'met-norway' : req.provider, model: req.model, rows: 3, cols: 4, hourCount: 72, matrices: m, lats, lons, fetchedAtMs: Date.now(), hour0Ms: Math.floor(Date.now() / 3600000) * 3600000 };
}

describe('weather panel and grid overlays', () => {
  let doc;
  let uiState;
  let calls;
  let pending;
  let panel;
  let grids;
  let status;
  let timers;

  beforeEach(() => {
    doc = fakeDocument(IDS);
    const make = doc.createElement;
    doc.createElement = (tag) => {
      const e = make(tag);
      if (tag === 'canvas') {
        e.getContext = () => ({ putImageData() {}, clearRect() {}, fillRect() {}, beginPath() {}, moveTo() {}, lineTo() {}, stroke() {} });
        e.toBlob = (cb) => cb(null);
        e.style = {};
        e.remove = () => {};
      }
      if (tag === 'div') e.style = {};
      return e;
    };
    doc.getElementById('wt-scrubber').max = '48';
    doc.getElementById('weather-tabs').querySelectorAll = () => [];
    uiState = createUiState();
    calls = [];
    pending = [];
    status = createFetchStatus();
    const invoke = (name, args) => {
      calls.push([name, args.req]);
      return new Promise((resolve, reject) => pending.push({ resolve: () => resolve(grid(args.req)), reject }));
    };
    const ctx = {
      map: fakeMap(doc), doc, uiState, settings: {}, invoke, status, storage: null,
      formatWeatherValue: (v, x) => `${x}`,
      setStatus: () => {},
      refreshDayNight: () => {},
      handles: () => panel.handles,
    };
    grids = createGridOverlays(ctx);
    ctx.grids = grids;
    panel = createWeatherPanel(ctx);
    panel.wire();
    timers = [];
    globalThis.requestAnimationFrame = (fn) => timers.push(fn);
    globalThis.cancelAnimationFrame = () => {};
  });
  afterEach(() => {
    panel.setWeatherEnabled(false);
  });

  const answerAll = async () => {
    while (pending.length) pending.shift().resolve();
    await settle();
  };

  it('an overlay switches weather on; the cache shares and serves subsets', async () => {
    panel.renderWeatherPanel();
    assert.ok(doc.getElementById('weather-body').byClass('weather-layer-row').every((r) => r.classList.contains('disabled')));
    panel.enableWeatherLayer('temp');
    assert.equal(uiState.weather.enabled, true);
    assert.equal(doc.getElementById('weather-master').checked, true);
    assert.equal(doc.getElementById('t-weather').checked, true);
    assert.equal(doc.getElementById('weather-time-bar').hidden, false);
    await answerAll();
    assert.deepEqual(calls.map(([, r]) => r.variables), [['temperature_2m']]);
    assert.ok(doc.getElementById('wl-item-temp'), 'legend item');

    // Wind asks for the whole set once (its raster and particles share the request).
    panel.enableWeatherLayer('wind');
    await answerAll();
    assert.deepEqual(calls.map(([, r]) => r.variables), [['temperature_2m'], ['temperature_2m', 'wind_direction_10m', 'wind_speed_10m']]);
    assert.equal(calls[1][1].provider, 'auto');
    assert.equal(calls[1][1].model, 'best_match');
    // Off and on again: served from the page cache.
    panel.disableWeatherLayer('temp');
    assert.equal(doc.getElementById('wl-item-temp'), null);
    panel.enableWeatherLayer('temp');
    await answerAll();
    assert.equal(calls.length, 2);
  });

  it('the status line counts across a model change and hints at rate limits', async () => {
    panel.setWeatherEnabled(true);
    panel.enableWeatherLayer('temp');
    const line = () => doc.getElementById('weather-fetch-status').textContent;
    assert.match(line(), /⏳ Fetching weather data… \(1 request in flight\)/);
    uiState.weather.activeModel = 'icon_seamless';
    grids.clearRequests();
    panel.handles.get('temp').refresh();
    assert.match(line(), /\(2 requests in flight\)/);
    await answerAll();
    assert.equal(line(), '');
    assert.equal(calls[1][1].model, 'icon_seamless');

    for (const [error, hint] of [['open-meteo: 429 Too Many Requests', true], ['grib-gfs: GFS: every record fetch failed', false]]) {
      status.setError(error);
      assert.match(line(), new RegExp(`⚠ ${error}`));
      assert.equal(/rate limit hit/.test(line()), hint, error);
    }
  });

  it('plays to +48 h and wraps to Now; off resets the bar and removes everything', async () => {
    panel.setWeatherEnabled(true);
    panel.enableWeatherLayer('temp');
    panel.enableWeatherLayer('wind');
    await answerAll();
    panel.setForecastHour(47);
    const real = globalThis.setInterval;
    let tick = null;
    globalThis.setInterval = (fn, ms) => {
      assert.equal(ms, 750);
      tick = fn;
      return 1;
    };
    doc.getElementById('wt-play').click();
    globalThis.setInterval = real;
    assert.equal(doc.getElementById('wt-play').textContent, '⏸');
    tick();
    assert.equal(doc.getElementById('wt-label').textContent, '+48 h');
    tick();
    assert.equal(doc.getElementById('wt-label').textContent, 'Now');
    panel.setForecastHour('x');
    assert.equal(uiState.weather.forecastHour, 0);
    panel.setForecastHour(99.6);
    assert.equal(uiState.weather.forecastHour, 48);

    panel.setWeatherEnabled(false);
    assert.deepEqual([...uiState.weather.activeLayers], []);
    assert.deepEqual([...panel.handles.keys()], []);
    const map = panel.handles; // emptied
    assert.equal(map.size, 0);
    assert.equal(doc.getElementById('weather-legend').hidden, true);
    assert.equal(doc.getElementById('wt-label').textContent, 'Now');
    assert.equal(doc.getElementById('wt-play').textContent, '▶');
    assert.equal(doc.getElementById('weather-time-bar').hidden, true);
  });

  it('a saved view\'s weather goes through the panel: overlays on and off the map, opacity, hour', async () => {
    panel.enableWeatherLayer('temp');
    panel.enableWeatherLayer('wind');
    uiState.weather.opacity.temp = 0.25;
    panel.setForecastHour(6);
    const map = { getCenter: () => ({ lng: 1, lat: 2 }), getZoom: () => 3, getBearing: () => 0, getPitch: () => 0 };
    const saved = captureView({ map, uiState, settings: {} });
    assert.deepEqual(saved.weather, { layers: ['temp', 'wind'], opacity: { temp: 0.25 }, provider: 'auto', forecastHour: 6 });
    panel.setWeatherEnabled(false);

    const apply = (w, chipOn) => applyViewWeather(sanitizeView({ weather: w }).weather, chipOn, { state: uiState.weather, weather: panel });
    const onMap = () => [...panel.handles.keys()];
    // Applied with weather off: its overlays go on the map, weather with them; the hour shows.
    apply(saved.weather, false);
    await answerAll();
    assert.equal(uiState.weather.enabled, true);
    assert.deepEqual(onMap(), ['temp', 'wind']);
    assert.equal(doc.getElementById('wt-label').textContent, '+6 h');
    // A view with other overlays, weather already on: the missing one goes, the new one comes; the
    // view's check bounds an opacity to 0–1 and the hour to the time bar's end.
    apply({ layers: ['wind', 'pressure'], opacity: { pressure: 0.9, temp: 7 }, provider: 'met-norway', forecastHour: 400 }, true);
    await answerAll();
    assert.deepEqual(onMap(), ['wind', 'pressure']);
    assert.deepEqual([uiState.weather.opacity.pressure, uiState.weather.opacity.temp], [0.9, 1]);
    assert.equal(uiState.weather.activeProvider, 'met-norway');
    assert.equal(uiState.weather.forecastHour, 48);
    // None listed and the chip on: weather stays on with nothing drawn; the chip off: weather off.
    apply({ layers: [] }, true);
    assert.deepEqual([uiState.weather.enabled, onMap()], [true, []]);
    apply({ layers: [] }, false);
    assert.equal(uiState.weather.enabled, false);
  });
});
