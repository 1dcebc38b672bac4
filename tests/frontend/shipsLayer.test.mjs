// The ships layer's pure rules: MMSI kinds, age classes, the ingest limit, the trail filter, the
// broadcast push's debounce and coalescing, destination resolution and the details rows.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  createShipsLayer, mmsiKind, shipAgeClass, shipAgeMs, ingestLimit, trailSegments, createPrefsPusher, debounce, shipDistressClass,
  offlineShipsWindowMs, boxForPrefs,
} from '../../frontend-dist/domains/ships/shipsLayer.js';
import { shipDetailRows, shipAgeText } from '../../frontend-dist/domains/ships/shipDetails.js';
import { resolveDestination } from '../../frontend-dist/portCodes.js';
import { createSetDataQueue } from '../../frontend-dist/map/render.js';
import { createUiState } from '../../frontend-dist/core/state.js';
import { SETTINGS_DEFAULTS } from '../../frontend-dist/core/settings.js';

test('mmsiKind', () => {
  const cases = [
    [1234, 'station'], [1234567, 'station'], [111111111, 'placeholder'], [123456789, 'placeholder'], [100000000, 'placeholder'],
    [211000000, 'placeholder'], [111234567, ''], [199123456, 'placeholder'], [150123456, 'placeholder'], [211123456, ''],
    [201123456, ''], [812345678, ''], [' 211123456 ', ''], ['abc', 'placeholder'], [0, 'placeholder'], [1.5, 'placeholder'],
    [1234567890, 'placeholder'],
  ];
  for (const [m, want] of cases) assert.equal(mmsiKind(m), want, String(m));
});

test('age classes and the distress class', () => {
  const now = 1_700_000_000_000;
  assert.equal(shipAgeClass(shipAgeMs({ lastSeen: now - 1_799_999 }, now)), 'live');
  assert.equal(shipAgeClass(shipAgeMs({ lastSeen: now - 1_800_000 }, now)), 'offline');
  assert.equal(shipAgeClass(94_694_400_001), 'expired');
  assert.equal(shipAgeMs({ lastSeen: 0 }, now), 0);
  assert.equal(shipDistressClass(970000001, 14, true), 'device');
  assert.equal(shipDistressClass(211000001, 14, true), 'vessel');
  assert.equal(shipDistressClass(970000001, 14, false), null);
  assert.equal(offlineShipsWindowMs({ offlineShipsWindow: '1h' }, true), 86_400_000);
  assert.equal(offlineShipsWindowMs({ offlineShipsWindow: 'bogus' }), 0);
});

test('ingest limit', () => {
  assert.equal(ingestLimit(200, true, false, 9000), 8000);
  assert.equal(ingestLimit(200, false, false, 9000), 2000);
  assert.equal(ingestLimit(200, true, true, 9000), 2000);
  assert.equal(ingestLimit(200, true, false, 3000), 3000);
  assert.equal(ingestLimit(10000, true, false, 20000), 16000);
});

test('trail filter drops segments faster than 80 kn', () => {
  const t0 = 1_700_000_000_000;
  const tenNmNorth = 10 / 60;
  assert.equal(trailSegments([[0, 0, 10, t0], [0, tenNmNorth, 10, t0 + 60_000]]).length, 0);
  const ok = trailSegments([[0, 0, 10, t0], [0, 0.1 / 60, 12, t0 + 60_000]]);
  assert.equal(ok.length, 1);
  assert.equal(ok[0].sog, 11);
});

test('prefs push: equal values once, one call at a time, the latest after it, failure forgets', async () => {
  const calls = [];
  let release;
  let fail = false;
  const invoke = (name, args) => {
    calls.push(args);
    return new Promise((res, rej) => {
      release = () => (fail ? rej(new Error('x')) : res(args.budget));
    });
  };
  const p = createPrefsPusher(invoke, { log: { info() {}, warn() {} } });
  const a = { budget: 2000, filterActive: false, selectedMmsi: null, viewBox: null };
  const first = p.push(a);
  p.push({ ...a, budget: 3000 });
  p.push({ ...a, budget: 4000 });
  release();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(calls.length, 2);
  assert.equal(calls[1].budget, 4000);
  release();
  await first;
  await p.push({ ...a, budget: 4000 });
  assert.equal(calls.length, 2, 'unchanged values are not sent');
  fail = true;
  const f = p.push({ ...a, budget: 5000 });
  release();
  await f;
  fail = false;
  const again = p.push({ ...a, budget: 5000 });
  release();
  await again;
  assert.equal(calls.length, 4, 'a failed push is repeated with the same values');
});

test('debounce waits for the calls to stop', () => {
  const timers = [];
  let ran = 0;
  const d = debounce(() => ran++, 500, {
    setTimeout: (fn, ms) => timers.push({ fn, ms, live: true }) - 1,
    clearTimeout: (i) => (timers[i].live = false),
  });
  d();
  d();
  d();
  const live = timers.filter((t) => t.live);
  assert.equal(live.length, 1);
  assert.equal(live[0].ms, 500);
  live[0].fn();
  assert.equal(ran, 1);
});

test('view box for the backend', () => {
  assert.deepEqual(boxForPrefs({ minLon: -200, maxLon: 200, minLat: -95, maxLat: 95 }), { minLon: -180, maxLon: 180, minLat: -90, maxLat: 90 });
  assert.deepEqual(boxForPrefs({ minLon: 170, maxLon: 190, minLat: 0, maxLat: 1 }), { minLon: 170, maxLon: -170, minLat: 0, maxLat: 1 });
  assert.equal(boxForPrefs({ minLon: NaN, maxLon: 1, minLat: 0, maxLat: 1 }), null);
});

test('destination resolution', () => {
  assert.equal(resolveDestination('NLRTM').code, 'NLRTM');
  assert.equal(resolveDestination('nl rtm').code, 'NLRTM');
  assert.equal(resolveDestination('ROTTERDAM').code, 'NLRTM');
  assert.equal(resolveDestination('ROTTERDAM PILOT').code, 'NLRTM');
  assert.equal(resolveDestination('FOR ORDERS'), null);
  assert.equal(resolveDestination('XY'), null);
  const two = resolveDestination('VIA ANTWERP TO SOUTHAMPTON');
  assert.equal(two.code, 'GBSOU', 'the longer name wins');
});

test('details rows', () => {
  const now = 1_700_000_000_000;
  const [title, rows] = shipDetailRows({ mmsi: 211000001, name: 'FW ONE', type: 70, lengthM: 250, beamM: 40, sog: 10, navStatus: 14, lastSeen: now - 120_000, source: 'live', destination: 'NLRTM', lat: 52, lon: 3 }, now);
  assert.equal(title, 'Ship — Large cargo');
  const map = new Map(rows.filter(([k]) => k !== '§' && k !== 'ℹ' && k !== '⚠'));
  assert.equal(map.get('Name'), 'FW ONE');
  assert.equal(map.get('Type'), 'Cargo ship  (70)');
  assert.equal(map.get('Speed'), '10.0 kn · 18.5 km/h');
  assert.match(map.get('Destination'), /Rotterdam, Netherlands {2}\(NLRTM\)/);
  assert.equal(map.get('Last seen'), '2 min ago · via live feed');
  assert.ok(rows.some(([k, v]) => k === 'ℹ' && v.startsWith('Possible false alert')));
  const [, beacon] = shipDetailRows({ mmsi: 970000001, navStatus: 14 }, now);
  assert.ok(beacon.some(([k, v]) => k === '⚠' && v === 'Status: AIS-SART / MOB / EPIRB (distress)'));
  assert.ok(!beacon.some(([k, v]) => k === 'ℹ' && v.startsWith('Possible false alert')));
  const [, bound] = shipDetailRows({ mmsi: 211000002, destination: 'ILHFA', lat: 33, lon: 34 }, now);
  assert.equal(new Map(bound).get('Destination'), 'Haifa, Palestine  (ILHFA)', 'the place-text substitution applies');
  assert.equal(shipAgeText(3 * 3600_000), '3 h ago');
  assert.equal(shipAgeText(400 * 86_400_000), '1 y 1 mo ago');
});

// The real ships layer over a map whose sources count what they are given.
function shipsSetup({ settings: over = {}, layer: options = {} } = {}) {
  const sources = new Map();
  const source = () => ({
    data: null, writes: 0, diffs: 0, loaded: () => true,
    setData(d) { this.data = d; this.writes++; },
    updateData(d) { this.diffs++; this.diff = d; },
  });
  for (const id of ['ships', 'ship-trails']) sources.set(id, source());
  const map = {
    getSource: (id) => sources.get(id),
    getBounds: () => ({ getWest: () => -180, getEast: () => 180, getSouth: () => -85, getNorth: () => 85 }),
    getZoom: () => 3,
  };
  const uiState = createUiState();
  uiState.showShips = true;
  let now = 1_700_000_000_000;
  let emergencies = 0;
  const layer = createShipsLayer({
    uiState, settings: { ...SETTINGS_DEFAULTS, showTrails: true, trailMinZoom: 1, ...over }, map, queue: createSetDataQueue({ getSource: map.getSource }),
    now: () => now, onEmergencies: () => emergencies++, ...options,
  });
  const ship = (mmsi, lon, extra = {}) => ({ mmsi, lat: 50, lon, sog: 12, cog: 90, hdg: 90, type: 70, name: `S${mmsi}`, lastSeen: now, ...extra });
  return {
    layer, sources, ship, tick: (ms) => (now += ms), emergencies: () => emergencies,
    pass: () => layer.renderNow(),
  };
}

test('a still map with ships is not redrawn; a moved ship is all the map is given, a distress call pulses', () => {
  const { layer, sources, ship, tick, pass, emergencies } = shipsSetup();
  const ships = sources.get('ships');
  const trails = sources.get('ship-trails');
  const fleet = Array.from({ length: 20 }, (_, i) => ship(211000001 + i, i));
  layer.ingestShipsFrame({ ships: fleet });
  pass();
  tick(60_000);
  layer.ingestShipsFrame({ ships: fleet.map((s) => ({ ...s, lon: s.lon + 0.01, lastSeen: s.lastSeen + 60_000 })) });
  pass();
  const [writes, diffs, trailWrites] = [ships.writes, ships.diffs, trails.writes];
  for (let i = 0; i < 10; i++) {
    tick(1000);
    pass();
  }
  assert.deepEqual([ships.writes, ships.diffs, trails.writes], [writes, diffs, trailWrites], 'nothing new: nothing written');
  assert.equal(emergencies(), 0);

  // A frame of new rows: one ship reports from further on, one calls in distress, the others
  // report again from where they were (a later time only): two features go, as one diff.
  const rows = fleet.map((s, i) => ({ ...s, lon: s.lon + 0.01 + (i === 0 ? 0.5 : 0), navStatus: i === 1 ? 14 : undefined, lastSeen: s.lastSeen + 62_000 }));
  layer.ingestShipsFrame({ ships: rows });
  tick(1000);
  pass();
  assert.equal(ships.writes, writes, 'two changes of twenty go as a diff');
  assert.equal(ships.diffs, diffs + 1);
  assert.deepEqual([ships.diff.remove, ships.diff.add.map((f) => f.id)], [[], [rows[0].mmsi, rows[1].mmsi]]);
  assert.equal(emergencies(), 1);
  assert.equal(layer.propertiesOf(rows[5].mmsi).lastSeen, rows[5].lastSeen, 'the details read the newest report');
  assert.equal(ships.data.features.length, 20);
});

test('labels: an offline ship reads its age text, a live one its speed', () => {
  const { layer, sources, ship, tick, pass } = shipsSetup({ settings: { labelDetail: 'extended' } });
  tick(122 * 60_000);
  layer.ingestShipsFrame({ ships: [ship(211000001, 1, { lastSeen: 1_700_000_000_000 }), ship(211000002, 2)] });
  pass();
  const labels = Object.fromEntries(sources.get('ships').data.features.map((f) => [f.id, f.properties.label]));
  assert.deepEqual(labels, { 211000001: 'S211000001\n2 h 2 min ago', 211000002: 'S211000002\n22.2 km/h' });
});

// Two layers fed the same frames, one making every feature of a pass in one go, the other three
// at a time with the rest in later tasks (run here when the test says): what each map is given.
function twoLayers() {
  const one = shipsSetup({ layer: { featuresPerTask: Infinity } });
  const tasks = [];
  const sliced = shipsSetup({ layer: { featuresPerTask: 3, later: (fn) => tasks.push(fn) } });
  const drawn = (setup) => {
    const ships = setup.sources.get('ships');
    const features = (ships.data?.features ?? []).map((f) => ({ id: f.id, coords: f.geometry.coordinates, props: { ...f.properties } }));
    return { features, writes: ships.writes, diffs: ships.diffs, diff: ships.diff, trails: setup.sources.get('ship-trails').data };
  };
  return {
    one, sliced, tasks, drawn,
    runTasks: () => {
      let n = 0;
      while (tasks.length) {
        tasks.shift()();
        n++;
      }
      return n;
    },
    both: (fn) => [one, sliced].forEach(fn),
  };
}

test('a pass split over tasks gives the map what one pass gives it, and never an older frame', () => {
  const { one, sliced, tasks, drawn, runTasks, both } = twoLayers();
  const fleet = (setup, n, extra = () => ({})) => Array.from({ length: n }, (_, i) => setup.ship(211000001 + i, i / 10, extra(i)));
  // [what, frame of each layer, features the split pass makes a task at most]
  const frames = [
    ['twenty new ships', (s) => fleet(s, 20)],
    ['the same ships, a later time only', (s) => fleet(s, 20, () => ({ lastSeen: 1_700_000_001_000 }))],
    ['seven move, one calls in distress, two go, four come', (s) => [
      ...fleet(s, 18, (i) => ({ lon: i < 7 ? 40 + i : i / 10, navStatus: i === 9 ? 14 : undefined })),
      ...Array.from({ length: 4 }, (_, i) => s.ship(212000001 + i, -i)),
    ]],
    ['an empty frame', () => []],
    ['the fleet again', (s) => fleet(s, 20)],
  ];
  for (const [k, [what, frame]] of frames.entries()) {
    // A layer that sees this frame alone: a feature updated in place from an earlier report is
    // the one made from the newest.
    const fresh = shipsSetup();
    fresh.tick(k * 1000);
    fresh.layer.ingestShipsFrame({ ships: frame(fresh) });
    fresh.tick(1000);
    fresh.pass();
    const writesBefore = drawn(sliced).writes + drawn(sliced).diffs;
    both((s) => {
      s.layer.ingestShipsFrame({ ships: frame(s) });
      s.tick(1000);
      s.pass();
    });
    if (tasks.length) assert.equal(drawn(sliced).writes + drawn(sliced).diffs, writesBefore, `${what}: nothing is written before the pass is done`);
    runTasks();
    const [a, b] = [drawn(one), drawn(sliced)];
    assert.deepEqual(b.features, a.features, `${what}: the same features`);
    assert.deepEqual(a.features, drawn(fresh).features, `${what}: the features of this frame alone`);
    assert.deepEqual([b.writes, b.diffs, b.diff, b.trails], [a.writes, a.diffs, a.diff, a.trails], `${what}: written the same way`);
    assert.equal(sliced.emergencies(), one.emergencies(), `${what}: the pulse told as often`);
  }

  // A frame that arrives while a pass is being made: the pass is left, the next one draws the
  // newer frame, and the older one never reaches the map.
  const older = fleet(sliced, 20, (i) => ({ lon: 100 + i }));
  const newer = fleet(sliced, 20, (i) => ({ lon: -100 - i }));
  sliced.layer.ingestShipsFrame({ ships: older });
  sliced.tick(1000);
  sliced.pass();
  assert.ok(tasks.length > 0, 'the pass goes on in a later task');
  const before = drawn(sliced);
  sliced.layer.ingestShipsFrame({ ships: newer });
  runTasks();
  assert.deepEqual([drawn(sliced).writes, drawn(sliced).diffs], [before.writes, before.diffs], 'the older frame is not written');
  sliced.tick(1000);
  sliced.pass();
  runTasks();
  one.layer.ingestShipsFrame({ ships: fleet(one, 20, (i) => ({ lon: -100 - i })) });
  one.tick(2000);
  one.pass();
  assert.deepEqual(drawn(sliced).features, drawn(one).features, 'the newer frame is drawn');
});
