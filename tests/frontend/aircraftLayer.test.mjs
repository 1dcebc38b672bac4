import { describe, it, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createAircraftLayer, aircraftLabel, emergencyPulse } from '../../frontend-dist/domains/aircraft/aircraftLayer.js';
import { selectAircraft, decimateByGroup, AIRCRAFT_CACHE_NAMES } from '../../frontend-dist/domains/aircraft/aircraftDecimate.js';
import { createDecimator, createSetDataQueue, padViewportBox } from '../../frontend-dist/map/render.js';
import { createUiState } from '../../frontend-dist/core/state.js';
import { SETTINGS_DEFAULTS } from '../../frontend-dist/core/settings.js';

const T0 = 1_700_000_000; // Unix seconds
const M_PER_DEG = 111320;

// A map with GeoJSON sources that load at once (or stay busy), a settable view and zoom.
function fakeMap({ west = -180, east = 180, south = -85, north = 85, zoom = 3 } = {}) {
  const sources = new Map();
  const source = () => ({ data: null, writes: 0, busy: false, loaded() { return !this.busy; }, setData(d) { this.data = d; this.writes++; } });
  for (const id of ['aircraft', 'trails', 'flight-route', 'flight-route-ports']) sources.set(id, source());
  const view = { west, east, south, north, zoom };
  return {
    sources,
    view,
    getSource: (id) => sources.get(id),
    getBounds: () => ({ getWest: () => view.west, getEast: () => view.east, getSouth: () => view.south, getNorth: () => view.north }),
    getZoom: () => view.zoom,
  };
}

function setup({ settings: over = {}, view, layerOn = true, filter } = {}) {
  const uiState = createUiState();
  uiState.showAircraft = layerOn;
  const settings = { ...SETTINGS_DEFAULTS, ...over };
  const map = fakeMap(view);
  const queue = createSetDataQueue({ getSource: map.getSource, setInterval: () => 1, clearInterval: () => {} });
  let now = T0 * 1000;
  const clock = { nowMs: () => now };
  const calls = [];
  const warnings = [];
  const layer = createAircraftLayer({
    uiState, settings, map, queue, clock, filter,
    decimator: createDecimator({ warn: () => {} }),
    invoke: async (name, args) => {
      calls.push([name, args]);
      if (calls.failNext) {
        calls.failNext = false;
        throw new Error('backend down');
      }
      return null;
    },
    log: { warn: (...a) => warnings.push(a.join(' ')) },
  });
  const tick = (ms) => {
    now += ms;
  };
  // One render pass that the time gate cannot refuse.
  const render = () => {
    uiState._acLastRenderAt = 0;
    return layer.renderAircraft();
  };
  const drawn = () => map.sources.get('aircraft').data?.features ?? [];
  const drawnById = () => new Map(drawn().map((f) => [f.properties.id, f]));
  return { uiState, settings, map, queue, layer, clock, tick, now: () => now, render, drawn, drawnById, calls, warnings };
}

const state = (id, fields = {}) => ({ id, callsign: null, timePos: T0, lat: 50, lon: 10, alt: 1000, onGround: false, vel: null, hdg: null, vRate: null, ...fields });
const frame = (states) => ({ time: T0, states });

describe('ingest', () => {
  it('ignores a payload without a states list', () => {
    const { layer, uiState } = setup();
    layer.ingestAircraftFrame(frame([state('a')]));
    for (const p of [null, {}, { states: 'x' }, { time: 1 }]) layer.ingestAircraftFrame(p);
    assert.deepEqual([...uiState.aircraft.keys()], ['a']);
  });

  it('keeps the store cap, fresh records first, then emergencies, tracked and selected beyond it', () => {
    const { layer, uiState } = setup({ settings: { maxAircraft: 200 } });
    // 7,000 stale records ahead of 3,000 fresh ones; one fresh emergency past the cap.
    const states = [];
    for (let i = 0; i < 10000; i++) {
      const fresh = i >= 7000;
      states.push(state(`ac${i}`, { timePos: fresh ? T0 - 10 : T0 - 300, squawk: i === 9500 ? '7700' : undefined }));
    }
    uiState.trackedIds.aircraft = new Set(['ac100']);
    uiState.selectedAircraftId = 'ac200';
    layer.ingestAircraftFrame(frame(states));
    const ids = new Set(uiState.aircraft.keys());
    assert.equal(ids.size, 2003);
    for (let i = 7000; i < 9000; i++) assert.ok(ids.has(`ac${i}`), `ac${i}`);
    for (const id of ['ac9500', 'ac100', 'ac200']) assert.ok(ids.has(id), id);
    assert.ok(!ids.has('ac0') && !ids.has('ac9000'));
  });

  it('fills the cap with the fresh records, then the stale ones, each in frame order', () => {
    // [name, frame of [id, fresh] in order, the store's keys in order]: a frame of 2,400 where
    // fresh and stale records alternate in runs; the cap (2,000) is met at once or filled up.
    const run = (prefix, n, fresh) => Array.from({ length: n }, (_, i) => [`${prefix}${i}`, fresh]);
    const ids = (list) => list.map(([id]) => id);
    const cases = [
      ['more fresh than the cap', [...run('s', 300, false), ...run('f', 1200, true), ...run('t', 100, false), ...run('g', 800, true)],
        [...ids(run('f', 1200, true)), ...ids(run('g', 800, true))]],
      ['fewer fresh than the cap', [...run('s', 900, false), ...run('f', 700, true), ...run('t', 300, false), ...run('g', 500, true)],
        [...ids(run('f', 700, true)), ...ids(run('g', 500, true)), ...ids(run('s', 800, false))]],
      ['a repeated id takes a place', [...run('f', 1990, true), ['f0', true], ...run('s', 409, false)],
        [...ids(run('f', 1990, true)), ...ids(run('s', 9, false))]],
    ];
    for (const [name, list, expected] of cases) {
      const { layer, uiState } = setup();
      layer.ingestAircraftFrame(frame(list.map(([id, fresh]) => state(id, { timePos: fresh ? T0 - 10 : T0 - 300 }))));
      assert.deepEqual([...uiState.aircraft.keys()], expected, name);
    }
  });

  it('takes each frame as a full snapshot, keeping only the tracked aircraft it lacks', () => {
    const { layer, uiState } = setup();
    uiState.trackedIds.aircraft = new Set(['t']);
    uiState.selectedAircraftId = 's';
    layer.ingestAircraftFrame(frame([state('a'), state('t'), state('s')]));
    uiState.trails.set('a', [[1, 2]]);
    uiState.trails.set('t', [[1, 2]]);
    layer.ingestAircraftFrame(frame([state('b')]));
    assert.deepEqual([...uiState.aircraft.keys()].sort(), ['b', 't']);
    assert.deepEqual([...uiState.trails.keys()], ['t']);
  });

  it('with the layer off keeps only aircraft in distress and tracked ones', () => {
    const { layer, uiState } = setup({ layerOn: false });
    uiState.trackedIds.aircraft = new Set(['t']);
    uiState.matchingTotals.aircraft = 7;
    layer.ingestAircraftFrame(frame([
      state('plain'),
      state('mayday', { squawk: '7700' }),
      state('oldmayday', { squawk: '7700', timePos: T0 - 200 }),
      state('word', { emergency: 'lordo' }),
      state('t'),
    ]));
    assert.deepEqual([...uiState.aircraft.keys()].sort(), ['mayday', 't', 'word']);
    assert.equal(uiState.matchingTotals.aircraft, 0);
  });

  it('with a filter takes only matching records, held ones first once they exceed the cap', () => {
    const passOdd = { active: () => true, matches: (s) => Number(s.id.slice(1)) % 2 === 1 };
    const { layer, uiState } = setup({ settings: { maxAircraft: 10 }, filter: passOdd });
    const states = Array.from({ length: 4003 }, (_, i) => state(`x${i}`));
    layer.ingestAircraftFrame(frame(states.slice(3000)));
    assert.equal(uiState.aircraft.size, 501);
    layer.ingestAircraftFrame(frame(states));
    assert.equal(uiState.matchingTotals.aircraft, 2001);
    assert.equal(uiState.aircraft.size, 2000);
    for (let i = 3001; i < 4003; i += 2) assert.ok(uiState.aircraft.has(`x${i}`), `held x${i} kept`);
    assert.ok(!uiState.aircraft.has('x2999') && !uiState.aircraft.has('x4'));
  });

  it('derives speed and track from two positions only within 60 s and beyond 30 m', () => {
    const north500m = 500 / 111195; // degrees of latitude on the 6,371 km sphere
    const CASES = [
      // elapsed s, metres moved north, frame vel/hdg, want vel, want hdg
      [10, 500, {}, 50, 0],
      [10, 20, {}, null, null],
      [60, 500, {}, null, null],
      [10, 500, { vel: 80 }, 80, 0],
      [10, 500, { hdg: 45 }, 50, 45],
    ];
    for (const [dt, metres, given, vel, hdg] of CASES) {
      const { layer, uiState, tick } = setup();
      layer.ingestAircraftFrame(frame([state('a', { timePos: T0 })]));
      tick(dt * 1000);
      layer.ingestAircraftFrame(frame([state('a', { timePos: T0 + dt, lat: 50 + (north500m * metres) / 500, ...given })]));
      const rec = uiState.aircraft.get('a');
      const label = `${dt} s, ${metres} m, ${JSON.stringify(given)}`;
      if (vel === null) assert.equal(rec.vel, null, label);
      else assert.ok(Math.abs(rec.vel - vel) < 0.05, `${label}: vel ${rec.vel}`);
      if (hdg === null) assert.equal(rec.hdg, null, label);
      else assert.ok(Math.abs(rec.hdg - hdg) < 0.01, `${label}: hdg ${rec.hdg}`);
    }
  });

  it('dates a record by its position time, else by its arrival', () => {
    const { layer, uiState } = setup();
    layer.ingestAircraftFrame(frame([state('a', { timePos: T0 - 5 }), state('b', { timePos: null }), state('c', { timePos: -1 })]));
    assert.equal(uiState.aircraft.get('a').tServer, T0 - 5);
    assert.equal(uiState.aircraft.get('b').tServer, T0);
    assert.equal(uiState.aircraft.get('c').tServer, T0);
  });
});

describe('ages and the feed lag', () => {
  it('grades aircraft against the newest position of the feed', () => {
    const { layer } = setup();
    // The newest position of the frame is 40 s old, so the feed itself lags by 40 s.
    layer.ingestAircraftFrame(frame([state('newest', { timePos: T0 - 40 })]));
    assert.equal(layer.feedLagMs(T0 * 1000), 40000);
    assert.equal(layer.reportingState({ timePos: T0 - 150 }, T0 * 1000), 'live');
    assert.equal(layer.reportingState({ timePos: T0 - 170 }, T0 * 1000), 'lost');
    layer.resetFeedLagBaseline();
    assert.equal(layer.reportingState({ timePos: T0 - 150 }, T0 * 1000), 'lost');
  });

  it('caps the lag at 10 min and never counts a position from the future', () => {
    const { layer } = setup();
    layer.ingestAircraftFrame(frame([state('old', { timePos: T0 - 3600 })]));
    assert.equal(layer.feedLagMs(T0 * 1000), 600000);
    const other = setup();
    other.layer.ingestAircraftFrame(frame([state('ahead', { timePos: T0 + 30 })]));
    assert.equal(other.layer.feedLagMs(T0 * 1000), 0);
  });

  it('has no lag in playback or while the layer is off', () => {
    const { layer, uiState } = setup();
    layer.ingestAircraftFrame(frame([state('a', { timePos: T0 - 40 })]));
    uiState.showAircraft = false;
    assert.equal(layer.feedLagMs(T0 * 1000), 0);
    uiState.showAircraft = true;
    uiState.playback.active = true;
    assert.equal(layer.feedLagMs(T0 * 1000), 0);
  });
});

describe('render pass', () => {
  it('draws the budget plus emergencies and tracked aircraft out of a large store', () => {
    const { layer, uiState, render, drawnById } = setup({ settings: { maxAircraft: 200 } });
    const states = [];
    for (let i = 0; i < 10000; i++) {
      states.push(state(`ac${i}`, { lat: ((i * 7919) % 16000) / 100 - 80, lon: ((i * 104729) % 36000) / 100 - 180, timePos: T0 - (i % 60) }));
    }
    states[4321].squawk = '7700';
    states[4322].emergency = 'general';
    uiState.trackedIds.aircraft = new Set(['ac5555']);
    layer.ingestAircraftFrame(frame(states));
    assert.equal(uiState.aircraft.size, 2000 + 3);
    render();
    const drawn = drawnById();
    assert.ok(drawn.size >= 200 && drawn.size <= 203, `${drawn.size}`);
    for (const id of ['ac4321', 'ac4322', 'ac5555']) assert.ok(drawn.has(id), id);
    assert.equal(drawn.get('ac4321').properties.emergency, true);
    assert.equal(drawn.get('ac5555').properties.tracked, true);
    assert.equal(uiState.visibleCounts.aircraft, drawn.size);
    assert.equal(uiState.emergencyCounts.aircraft, 2);
  });

  it('builds the feature properties of an aircraft', () => {
    const { layer, uiState, render, drawnById } = setup();
    uiState.trackedIds.aircraft = new Set(['abc123']);
    layer.ingestAircraftFrame(frame([
      state('abc123', { callsign: 'RCH405', origin: 'United States', acType: 'C56X', category: 'A2', vel: 200, hdg: 90, vRate: 2 }),
      state('def456', { callsign: null, onGround: true, alt: null, timePos: T0 - 10 }),
    ]));
    render();
    const byId = drawnById();
    assert.deepEqual(byId.get('abc123').properties, {
      id: 'abc123', callsign: 'RCH405', origin: 'United States', alt: 1000, vel: 200, hdg: 90, vRate: 2,
      onGround: false, airlineCode: '', aircraftType: 'military', acClass: 'bizjet', maker: 'cessna',
      acType: 'C56X', category: 'A2', notable: true, label: '', ageMs: 0, ageClass: 'live', emergency: false,
      tracked: true,
    });
    const ground = byId.get('def456').properties;
    assert.deepEqual(
      [ground.callsign, ground.hdg, ground.acType, ground.category, ground.onGround, ground.ageMs, ground.tracked, ground.notable],
      ['def456', 0, '', '', true, 10000, false, false],
    );
  });

  it('labels aircraft by the label detail and distance unit', () => {
    const CASES = [
      // record, detail, unit, label
      [{ callsign: 'BAW1 ', alt: 10668 }, 'off', 'metric', ''],
      [{ callsign: ' BAW1 ', alt: 10668 }, 'basic', 'metric', 'BAW1'],
      [{ callsign: 'BAW1', alt: 10668 }, 'extended', 'imperial', 'BAW1\nFL350'],
      [{ callsign: 'BAW1', alt: 3800 }, 'extended', 'imperial', 'BAW1\n12500 ft'],
      [{ callsign: 'BAW1', alt: 3800, onGround: true }, 'extended', 'imperial', 'BAW1\nGND'],
      [{ callsign: 'BAW1', alt: 10668 }, 'extended', 'metric', 'BAW1\n10,650 m'],
      [{ callsign: 'BAW1', alt: null }, 'extended', 'metric', 'BAW1'],
      [{ callsign: 'BAW1', alt: Number.NaN }, 'extended', 'metric', 'BAW1'],
      [{ callsign: null, id: '4ca7b5', alt: 20 }, 'extended', 'metric', '4ca7b5\n0 m'],
      [{ callsign: '  ', id: ' ' }, 'basic', 'metric', ''],
    ];
    for (const [rec, detail, unit, want] of CASES) {
      assert.equal(aircraftLabel(rec, detail, unit), want, `${JSON.stringify(rec)} ${detail} ${unit}`);
    }
  });

  it('dead-reckons an airborne aircraft for up to 120 s', () => {
    const { layer, render, tick, drawnById } = setup();
    layer.ingestAircraftFrame(frame([state('a', { lat: 0, lon: 0, vel: 250, hdg: 90 }), state('g', { lat: 0, lon: 0, vel: 250, hdg: 90, onGround: true })]));
    tick(60000);
    render();
    const [lon, lat] = drawnById().get('a').geometry.coordinates;
    assert.ok(Math.abs(lon - 15000 / M_PER_DEG) < 1e-9 && Math.abs(lat) < 1e-9, `${lon} ${lat}`);
    assert.deepEqual(drawnById().get('g').geometry.coordinates, [0, 0]);
    tick(60000);
    render();
    assert.deepEqual(drawnById().get('a').geometry.coordinates, [0, 0]);
  });

  // An aircraft reported at 10 and, 61 s later (too far apart for a speed to be derived: it
  // stands at each report), at 10.2, eased over 600 ms; lonAt() renders a pass and reads where
  // it is drawn.
  const correctedAircraft = () => {
    const { layer, render, tick, drawnById } = setup({ settings: { smoothingMs: 600 } });
    layer.ingestAircraftFrame(frame([state('a', { lat: 50, lon: 10 })]));
    tick(61000);
    layer.ingestAircraftFrame(frame([state('a', { lat: 50, lon: 10.2, timePos: T0 + 61 })]));
    const lonAt = () => {
      render();
      return drawnById().get('a').geometry.coordinates[0];
    };
    return { tick, drawnById, lonAt };
  };

  it('eases a corrected aircraft from its old position onto its new one within smoothingMs', () => {
    const { tick, lonAt } = correctedAircraft();
    assert.ok(Math.abs(lonAt() - 10) < 1e-9);
    tick(300);
    assert.ok(Math.abs(lonAt() - 10.1) < 1e-9);
    tick(300);
    assert.ok(Math.abs(lonAt() - 10.2) < 1e-9);
  });

  it('draws an eased aircraft exactly where it stands once the easing is over', () => {
    // At zoom 3 half a pixel is ~0.044 deg: the pass 10 ms before the end draws it 0.003 deg
    // short, and the aircraft, which is not reckoned on, must not be left there.
    const { tick, drawnById, lonAt } = correctedAircraft();
    lonAt();
    tick(590);
    assert.ok(Math.abs(lonAt() - 10.2) < 0.01);
    tick(20);
    assert.equal(lonAt(), 10.2);
    const stamp = drawnById().get('a');
    tick(400);
    assert.equal(lonAt(), 10.2);
    assert.equal(drawnById().get('a'), stamp, 'a resting aircraft is not given to the map again');
  });

  it('draws lost aircraft grey only within the last-seen window', () => {
    const CASES = [
      // window, minutes since the last position, drawn
      ['off', 30, false],
      ['1h', 30, true],
      ['1h', 120, false],
      ['24h', 120, true],
    ];
    for (const [win, minutes, want] of CASES) {
      const { layer, render, drawnById } = setup({ settings: { lostAircraftWindow: win } });
      layer.ingestAircraftFrame(frame([state('fresh'), state('gone', { timePos: T0 - minutes * 60 })]));
      render();
      const gone = drawnById().get('gone');
      assert.equal(!!gone, want, `${win}, ${minutes} min`);
      if (gone) assert.equal(gone.properties.ageClass, 'lost');
    }
  });

  it('draws the aircraft in distress while the layer is off', () => {
    const { layer, render, drawn } = setup({ layerOn: false });
    layer.ingestAircraftFrame(frame([state('a'), state('b', { squawk: '7600' })]));
    render();
    assert.deepEqual(drawn().map((f) => [f.properties.id, f.properties.emergency]), [['b', true]]);
  });

  it('writes the empty collections once for an empty store', () => {
    const { render, map } = setup();
    render();
    render();
    assert.equal(map.sources.get('aircraft').writes, 1);
    assert.equal(map.sources.get('trails').writes, 1);
    assert.deepEqual(map.sources.get('aircraft').data.features, []);
  });

  it('skips a pass inside the adaptive interval and while its source is still loading', () => {
    // A moving aircraft close up (80 m a pass is 4 px at zoom 12), so that every pass has
    // something new to write.
    const { layer, map, tick, uiState } = setup({ settings: { renderTickMs: 400 }, view: { zoom: 12 } });
    layer.ingestAircraftFrame(frame([state('a', { vel: 200, hdg: 90 })]));
    const aircraftSource = map.sources.get('aircraft');
    assert.equal(layer.renderAircraft(), true);
    tick(399);
    assert.equal(layer.renderAircraft(), false);
    tick(1);
    aircraftSource.busy = true;
    assert.equal(layer.renderAircraft(), true);
    tick(400);
    assert.equal(layer.renderAircraft(), false, 'an update is still queued');
    aircraftSource.busy = false;
    uiState._acLastCount = 50000; // 2 s between passes
    tick(1000);
    assert.equal(layer.renderAircraft(), false);
  });

  it('reuses a feature while its record is unchanged, and rebuilds it once invalidated', () => {
    const { layer, render, drawnById, settings } = setup();
    layer.ingestAircraftFrame(frame([state('a', { callsign: 'DLH4' })]));
    render();
    const first = drawnById().get('a');
    settings.labelDetail = 'basic';
    render();
    assert.equal(drawnById().get('a'), first);
    assert.equal(first.properties.label, '');
    layer.invalidateAircraftFeatures();
    render();
    assert.equal(drawnById().get('a').properties.label, 'DLH4');
  });
});

describe('trails', () => {
  const moving = (lon) => state('a', { lat: 0, lon, vel: 100, hdg: 90, timePos: null });

  it('collects reported positions of live moving aircraft and writes the lines at most once a second', () => {
    const { layer, map, tick, render } = setup({ settings: { showTrails: true, trailMaxPoints: 3, smoothingMs: 0 } });
    const trails = map.sources.get('trails');
    for (const lon of [0, 0.01, 0.02, 0.03]) {
      layer.ingestAircraftFrame(frame([moving(lon), state('parked', { onGround: true, vel: 0 })]));
      tick(100);
      render();
      tick(300);
    }
    // Passes at 100, 500, 900 and 1300 ms; the lines are written at 100 and 1300 ms only.
    assert.equal(trails.writes, 2);
    const lines = trails.data.features;
    assert.equal(lines.length, 1);
    assert.deepEqual(lines[0].properties, { id: 'a', airlineCode: '', aircraftType: 'other', acClass: 'large' });
    const coords = lines[0].geometry.coordinates;
    assert.deepEqual(coords.slice(0, 3), [[0.01, 0], [0.02, 0], [0.03, 0]]);
    assert.equal(coords.length, 4, 'ends at the displayed position');
  });

  it('writes no trails with trails off, below the zoom, or with no points allowed', () => {
    for (const over of [{ showTrails: false }, { showTrails: true, trailMinZoom: 8 }, { showTrails: true, trailMaxPoints: 0 }]) {
      const { layer, map, tick, render, uiState } = setup({ settings: over });
      for (const lon of [0, 0.01, 0.02]) {
        layer.ingestAircraftFrame(frame([moving(lon)]));
        render();
        tick(1000);
      }
      assert.deepEqual(map.sources.get('trails').data.features, [], JSON.stringify(over));
      assert.equal(uiState.trails.size, 0);
    }
  });
});

describe('layer switch, playback and the last-seen window', () => {
  it('frees every untracked aircraft when the layer is switched off', () => {
    const { layer, uiState, render, map } = setup();
    uiState.trackedIds.aircraft = new Set(['t']);
    uiState.routeAircraftId = 'a';
    uiState.routeEndpoints = { origin: {}, dest: {} };
    layer.ingestAircraftFrame(frame([state('a'), state('t')]));
    render();
    uiState.showAircraft = false;
    layer.aircraftLayerToggled(false);
    assert.deepEqual([...uiState.aircraft.keys()], ['t']);
    assert.deepEqual(map.sources.get('aircraft').data.features, []);
    assert.equal(uiState.routeAircraftId, null);
    assert.equal(uiState.routeEndpoints, null);
  });

  it('keeps the store on switching off when memory is not to be freed', () => {
    const { layer, uiState } = setup({ settings: { freeMemoryOnToggleOff: false } });
    layer.ingestAircraftFrame(frame([state('a')]));
    layer.aircraftLayerToggled(false);
    assert.equal(uiState.aircraft.size, 1);
  });

  it('follows the playback clock and lets no window limit a recording', () => {
    const { layer, uiState, render, drawnById } = setup();
    uiState.playback.active = true;
    uiState.playback.meta = { id: 'rec' };
    uiState.playback.layers = { aircraft: true };
    uiState.playback.currentTs = T0 - 86400 + 60;
    layer.ingestAircraftFrame(frame([state('a', { timePos: T0 - 86400, lat: 0, lon: 0, vel: 100, hdg: 0 }), state('b', { timePos: T0 - 90000 })]));
    render();
    const a = drawnById().get('a');
    assert.equal(a.properties.ageClass, 'live');
    assert.ok(Math.abs(a.geometry.coordinates[1] - 6000 / M_PER_DEG) < 1e-9);
    assert.equal(drawnById().get('b').properties.ageClass, 'lost');
    layer.resetAircraftStore();
    assert.equal(uiState.aircraft.size, 0);
  });

  it('sends the window in seconds when it changes, and again after a failure', async () => {
    const holdsLost = { value: false };
    const { layer, settings, calls, warnings } = setup({ filter: { holdsLostStatus: () => holdsLost.value } });
    await layer.pushAircraftLastSeenWindow(true);
    await layer.pushAircraftLastSeenWindow();
    settings.lostAircraftWindow = '6h';
    calls.failNext = true;
    await layer.pushAircraftLastSeenWindow();
    await layer.pushAircraftLastSeenWindow();
    holdsLost.value = true;
    await layer.pushAircraftLastSeenWindow();
    assert.deepEqual(calls.map(([, a]) => a.seconds), [0, 21600, 21600, 86400]);
    assert.ok(calls.every(([n, a]) => n === 'set_lastseen_window' && a.domain === 'aircraft'));
    assert.equal(warnings.length, 1);
    assert.match(warnings[0], /^set_lastseen_window\(aircraft\) failed:/);
  });
});

describe('aircraft decimation', () => {
  const inside = (n, prefix = 'l') => Array.from({ length: n }, (_, i) => ({ key: `${prefix}${i}`, lon: 10 + (i % 50) * 0.1, lat: 50 + Math.floor(i / 50) * 0.1 }));
  const box = padViewportBox(5, 15, 45, 55);
  const centre = { lon: 10, lat: 50 };

  it('gives pinned aircraft their places first, then live ones inside the view before stale ones', () => {
    const live = inside(500);
    const stale = inside(50, 's');
    const pinned = new Set(['l10', 'l20', 'l30']);
    const chosen = selectAircraft({ live, lost: stale, budget: 200, box, centre, pinned, includeLost: true, decimator: createDecimator() });
    assert.equal(chosen.length, 200);
    assert.deepEqual(chosen.slice(0, 3).map((c) => c.key), ['l10', 'l20', 'l30']);
    assert.ok(chosen.every((c) => c.key.startsWith('l')));
    const roomy = selectAircraft({ live: inside(150), lost: stale, budget: 200, box, centre, pinned, includeLost: true, decimator: createDecimator() });
    assert.equal(roomy.filter((c) => c.key.startsWith('s')).length, 50);
  });

  it('adds the aircraft that are never hidden beyond the budget, once each', () => {
    const live = inside(100);
    const outside = { key: 'sos', lon: 120, lat: -30 };
    const chosen = selectAircraft({ live, lost: [], neverHidden: [outside, live[0]], budget: 10, box, centre, pinned: new Set(), includeLost: false, decimator: createDecimator() });
    assert.equal(chosen.length, 11);
    assert.equal(chosen.at(-1).key, 'sos');
  });

  it('keeps its choice per aircraft cache while the padded box is unchanged', () => {
    const dec = createDecimator();
    const live = inside(500);
    const first = decimateByGroup(live, [], 20, box, centre, null, false, Object.values(AIRCRAFT_CACHE_NAMES), dec);
    assert.deepEqual([...dec.caches.get('aircraft').keys].sort(), first.map((c) => c.key).sort());
    // A nudge that leaves the padded edges the same to two decimals keeps the choice.
    const nudged = padViewportBox(5.001, 15.001, 45, 55);
    const again = decimateByGroup(live, [], 20, nudged, { lon: 8, lat: 53 }, null, false, AIRCRAFT_CACHE_NAMES, dec);
    assert.deepEqual(again.map((c) => c.key).sort(), first.map((c) => c.key).sort());
    const moved = decimateByGroup(live, [], 20, padViewportBox(6, 16, 45, 55), { lon: 14, lat: 54 }, null, false, AIRCRAFT_CACHE_NAMES, dec);
    assert.notDeepEqual(moved.map((c) => c.key).sort(), first.map((c) => c.key).sort());
  });
});

describe('emergency pulse', () => {
  it('swings the ring between 9 and 19 px over 1.4 s', () => {
    const CASES = [[0, 14, 0.85], [350, 19, 1], [1050, 9, 0.7], [1400, 14, 0.85]];
    for (const [ms, r, o] of CASES) {
      const p = emergencyPulse(ms);
      assert.ok(Math.abs(p.radius - r) < 1e-9 && Math.abs(p.strokeOpacity - o) < 1e-9, `${ms} ms`);
    }
  });
});

describe('writes only what changed', () => {
  // A reference of what the map is given: the features of every pass written out, as if each pass
  // wrote its collection whether or not anything changed.
  const snapshot = (features) => JSON.stringify(features.map((f) => ({ ...f, properties: { ...f.properties, ageMs: 0 } })));

  it('gives a still map with parked and hovering aircraft nothing to redraw', () => {
    const { layer, render, map, tick } = setup();
    layer.ingestAircraftFrame(frame([state('a'), state('b', { onGround: true, vel: 5, hdg: 10 }), state('c', { squawk: '7700' })]));
    render();
    const writes = map.sources.get('aircraft').writes;
    const trailWrites = map.sources.get('trails').writes;
    for (let i = 0; i < 20; i++) {
      tick(400);
      render();
    }
    assert.equal(map.sources.get('aircraft').writes, writes, 'no aircraft write without a change');
    assert.equal(map.sources.get('trails').writes, trailWrites, 'no trails write without a change');

    // A new report that moves one aircraft is written once.
    tick(400);
    layer.ingestAircraftFrame(frame([state('a', { lat: 50.5, timePos: T0 + 10 })]));
    render();
    assert.equal(map.sources.get('aircraft').writes, writes + 1);
  });

  it('draws the same features from the same frames as a pass that always writes', () => {
    const frames = [];
    for (let k = 0; k < 6; k++) {
      const states = [];
      for (let i = 0; i < 300; i++) {
        const moving = i % 3 === 0;
        states.push(state(`x${i}`, {
          lat: 40 + (i % 20) + (k % 2 ? 0.1 : 0) * (i % 5 === 0), lon: (i % 30) - 10,
          vel: moving ? 200 : null, hdg: moving ? (i * 7) % 360 : null, timePos: T0 + k * 5 - (i % 4 === 0 ? 200 : 0),
          squawk: i === 7 && k >= 2 ? '7700' : undefined,
        }));
      }
      frames.push(frame(states));
    }
    // Close up, where every moving aircraft moves pixels a pass (dead reckoning below half a
    // pixel is the next test's).
    const lazy = setup({ view: { zoom: 12 } });
    const eager = setup({ view: { zoom: 12 } });
    for (const f of frames) {
      for (const run of [lazy, eager]) run.layer.ingestAircraftFrame(structuredClone(f));
      for (let pass = 0; pass < 3; pass++) {
        for (const run of [lazy, eager]) {
          run.tick(400);
          run.render();
        }
        // The eager one is made to write on every pass by dropping what it remembers of the map.
        eager.layer.invalidateAircraftFeatures();
        assert.equal(snapshot(lazy.drawn()), snapshot(eager.drawn()));
      }
    }
  });

  it('moves an aircraft on the map once it has moved half a pixel, and keeps the rest within it', () => {
    // Zoom 3: 4,096 px around the world, 9.8 km a pixel at the equator; 250 m/s is 100 m a pass.
    const { layer, render, tick, map, drawnById } = setup({ view: { zoom: 3 } });
    layer.ingestAircraftFrame(frame([state('fast', { lat: 0, lon: 0, vel: 250, hdg: 90 }), state('slow', { lat: 0, lon: 1, vel: 25, hdg: 90 })]));
    render();
    const source = map.sources.get('aircraft');
    const writes = source.writes;
    const halfPixelDeg = 0.5 * (360 / 4096);
    let passes = 0;
    while (source.writes === writes && passes < 200) {
      tick(400);
      render();
      passes++;
    }
    // The fast one crosses half a pixel (4.9 km) after 49 passes of 100 m; the slow one stays
    // where it was drawn, less than half a pixel behind its reckoned position.
    assert.equal(passes, Math.ceil((halfPixelDeg * M_PER_DEG) / 100));
    const t = (passes * 400) / 1000;
    const [lon, lat] = drawnById().get('fast').geometry.coordinates;
    assert.ok(Math.abs(lon - (250 * t) / M_PER_DEG) < 1e-9 && Math.abs(lat) < 1e-9, `${lon} ${lat}`);
    assert.deepEqual(drawnById().get('slow').geometry.coordinates, [1, 0]);
    assert.ok((25 * t) / M_PER_DEG < halfPixelDeg);
    // Closer in, the same movement is many pixels: every pass writes again.
    map.view.zoom = 12;
    for (let i = 0; i < 3; i++) {
      tick(400);
      render();
    }
    assert.equal(source.writes, writes + 4);
  });

  it('gives the map only the aircraft a new frame changed, as a diff against what it holds', () => {
    const { layer, render, tick, map } = setup();
    const source = map.sources.get('aircraft');
    const diffs = [];
    source.updateData = (d) => diffs.push({ remove: d.remove, add: d.add.map((f) => f.id) });
    const fleet = Array.from({ length: 30 }, (_, i) => state(`p${i}`, { lon: i, lat: 40, callsign: `C${i}` }));
    layer.ingestAircraftFrame(frame(fleet));
    render();
    assert.equal(source.writes, 1);
    // Every record is new; one moved a degree, one changed its altitude, one left, one came.
    const next = fleet.slice(1).map((s, i) => ({ ...s, lon: i === 0 ? s.lon + 1 : s.lon, alt: i === 1 ? 2000 : s.alt, timePos: T0 + 10 }));
    next.push(state('n1', { lon: -5, lat: 30 }));
    tick(10000);
    layer.ingestAircraftFrame(frame(next));
    render();
    assert.equal(source.writes, 1, 'no whole collection for four changes of thirty');
    assert.deepEqual(diffs, [{ remove: ['p0'], add: ['p1', 'p2', 'n1'] }]);
    assert.equal(source._data.features.length, 30, 'the collection the map was given, for serialize()');
  });
});

