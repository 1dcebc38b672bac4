// The transit layer's render pass through the layer object, as the page's timer runs it: where
// trains and buses are drawn, what the map is given on each pass (nothing while nothing changed)
// and which vehicles the store and the display cap keep around the view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createUiState } from '../../frontend-dist/core/state.js';

const kept = new Map();
globalThis.localStorage = { getItem: (k) => kept.get(k) ?? null, setItem: (k, v) => kept.set(k, String(v)), removeItem: (k) => kept.delete(k) };
const transit = (await import('../../frontend-dist/domains/transit/index.js')).default;

// A bent line near (0, 0): east 0.002°, then north 0.002°, every segment 0.001° long.
const BENT = [[0, 0], [0, 0.001], [0, 0.002], [0.001, 0.002], [0.002, 0.002]];
const T0 = 1_800_000_000;

// The ground source as the map holds it: what setData and updateData left, and every write.
function groundSource() {
  const held = new Map();
  const writes = [];
  return {
    held,
    writes,
    setData(data) {
      writes.push({ set: data.features.length });
      held.clear();
      for (const f of data.features) held.set(f.id, f);
    },
    updateData({ remove, add }) {
      writes.push({ add: add.map((f) => f.id).sort(), remove: [...remove].sort() });
      for (const id of remove) held.delete(id);
      for (const f of add) held.set(f.id, f);
    },
  };
}

const ground = groundSource();
const quiet = () => ({ setData() {}, updateData() {} });
const sources = new Map([['ground', ground], ['static-transit-shapes', quiet()], ['static-transit-stops', quiet()]]);
let view = { w: -0.01, e: 0.01, s: -0.01, n: 0.01 };
const uiState = createUiState();
uiState.showGround = true;
const ctx = {
  map: { getSource: (id) => sources.get(id), getBounds: () => ({ getWest: () => view.w, getEast: () => view.e, getSouth: () => view.s, getNorth: () => view.n }) },
  uiState,
  settings: { maxGround: 2000 },
  doc: null,
  invoke: async (name, { agencyId } = {}) => {
    if (name === 'list_transit_data') return [{ id: 'mta_nyc', country: 'United States', downloaded: true }];
    if (name === 'read_transit_geometry') return { agencyId, shapes: { BENT }, routeShapes: { L1: 'BENT' }, stops: {} };
    return null;
  },
};
transit.start(ctx);
transit.network.setNetworkShown('mta_nyc', true);
await transit.loadTransitAgencies();

let clockMs = T0 * 1000;
const realNow = Date.now;
function renderAt(seconds) {
  clockMs = seconds * 1000;
  Date.now = () => clockMs;
  try {
    transit.render();
  } finally {
    Date.now = realNow;
  }
}
// The page's frames come parsed from the bridge's text.
const frame = (vehicles) => JSON.parse(JSON.stringify({ time: T0, vehicles }));
const train = (id, extra) => ({ id, agencyId: 'mta_nyc', agency: 'MTA', mode: 'subway', routeId: 'L1', tripId: `T-${id}`, lastUpdate: T0, transitStartedAt: T0, transitSeconds: 100, stopName: 'Next', ...extra });
const bus = (id, lat, lon, extra) => ({ id, agencyId: 'mta_nyc', agency: 'MTA', mode: 'bus', routeId: 'B1', tripId: `T-${id}`, lat, lon, bearing: 45, speed: 7, lastUpdate: T0, ...extra });

const fleet = [
  // Left the first point, reported at the last: 62.5 s of 100 s is 0.0025° along, half-way up the bend.
  train('up', { prevStopLat: 0, prevStopLon: 0.00001, lat: 0.002, lon: 0.00199 }),
  // The other way, from the top to the second point: 80 s of 100 s is 0.0024° along, on the first segment.
  train('down', { prevStopLat: 0.002, prevStopLon: 0.002, lat: 0, lon: 0.001 }),
  // A route without a shape: the straight blend from the stop to the report.
  train('straight', { routeId: 'NONE', prevStopLat: 0.001, prevStopLon: 0, lat: 0.003, lon: 0.004 }),
  // Reported 400 s before the clock: stale, frozen at its report's time, 0 s into its run.
  train('old', { prevStopLat: 0, prevStopLon: 0, lat: 0.002, lon: 0.002, lastUpdate: T0 - 337.5, transitStartedAt: T0 - 337.5 }),
  bus('bus', 0.004, 0.005),
  bus('watched', -0.003, -0.002, { bearing: 300, speed: null }),
];

test('trains are drawn along their shape between stops, buses at their reports, each with its properties', () => {
  uiState.trackedIds.ground = new Set(['watched']);
  transit.ingest(frame(fleet));
  renderAt(T0 + 62.5);
  // Buses never move and 'down' runs 80 s here: its position is read below at its own time.
  const table = [
    ['up', 0.002, 0.0005, 0, false, false],
    ['straight', 0.0025, 0.00225, 63.43494882, false, false],
    ['old', 0, 0, 90, true, false],
    ['bus', 0.005, 0.004, 45, false, false],
    ['watched', -0.002, -0.003, 300, false, true],
  ];
  assert.equal(ground.held.size, fleet.length);
  for (const [id, lon, lat, bearing, stale, tracked] of table) {
    const f = ground.held.get(id);
    assert.ok(Math.abs(f.geometry.coordinates[0] - lon) < 1e-12 && Math.abs(f.geometry.coordinates[1] - lat) < 1e-12, `${id} at ${f.geometry.coordinates}`);
    assert.ok(Math.abs(f.properties.bearing - bearing) < 1e-6, `${id} heads ${f.properties.bearing}`);
    assert.deepEqual([f.properties.stale, f.properties.tracked], [stale, tracked], id);
  }
  assert.deepEqual(ground.held.get('bus'), {
    type: 'Feature', id: 'bus', geometry: { type: 'Point', coordinates: [0.005, 0.004] },
    properties: { id: 'bus', tripId: 'T-bus', routeId: 'B1', mode: 'bus', agency: 'MTA', bearing: 45, speed: 7, lastUpdate: T0, stopName: null, tracked: false, stale: false },
  });
  assert.equal(ground.held.get('up').properties.stopName, 'Next');

  renderAt(T0 + 80);
  const down = ground.held.get('down');
  assert.ok(Math.abs(down.geometry.coordinates[0] - 0.0016) < 1e-12 && Math.abs(down.geometry.coordinates[1]) < 1e-12, `down at ${down.geometry.coordinates}`);
  assert.equal(down.properties.bearing, 270);
  // Past its run a train waits at its report, heading along the shape's last segment.
  renderAt(T0 + 150);
  assert.deepEqual([ground.held.get('up').geometry.coordinates, ground.held.get('up').properties.bearing], [[0.002, 0.002], 0]);
});

test('the map is given only what moved: nothing while still, nothing for a frame that changes nothing', () => {
  uiState.trackedIds.ground = new Set();
  transit.ingest(frame(fleet));
  renderAt(T0 + 10);
  ground.writes.length = 0;
  renderAt(T0 + 10);
  assert.deepEqual(ground.writes, [], 'the same clock draws the same');
  // A second on: only the trains still on their run move; the buses and the stale train stay.
  renderAt(T0 + 11);
  assert.deepEqual(ground.writes, [{ add: ['down', 'straight', 'up'], remove: [] }]);
  // A new frame with the same reports, as the next poll brings them: new objects, nothing to draw.
  transit.ingest(frame(fleet));
  ground.writes.length = 0;
  renderAt(T0 + 11);
  assert.deepEqual(ground.writes, []);
  // Every train has arrived: passes a second apart give the map nothing.
  renderAt(T0 + 200);
  ground.writes.length = 0;
  renderAt(T0 + 201);
  renderAt(T0 + 202);
  assert.deepEqual(ground.writes, []);
  // A bus that reports somewhere new is given again, one whose speed alone changed too, and a
  // vehicle that left is removed.
  const moved = fleet.map((v) => (v.id === 'bus' ? bus('bus', 0.0041, 0.005) : v.id === 'watched' ? { ...v, speed: 3 } : v));
  transit.ingest(frame(moved));
  renderAt(T0 + 202);
  transit.ingest(frame(moved.filter((v) => v.id !== 'straight')));
  renderAt(T0 + 202);
  assert.deepEqual(ground.writes, [{ add: ['bus', 'watched'], remove: [] }, { add: [], remove: ['straight'] }]);
  assert.deepEqual(ground.held.get('bus').geometry.coordinates, [0.005, 0.0041]);
  assert.equal(ground.held.get('watched').properties.speed, 3);
  // Tracking a bus gives it again, with its flag.
  uiState.trackedIds.ground = new Set(['bus']);
  ground.writes.length = 0;
  renderAt(T0 + 202);
  assert.deepEqual(ground.writes, [{ add: ['bus'], remove: [] }]);
  assert.equal(ground.held.get('bus').properties.tracked, true);
  // A filter on the agency hides its vehicles; the tracked one stays.
  transit.ingest(frame(fleet));
  uiState.trackedIds.ground = new Set(['watched']);
  transit.network.setAgencyVehiclesHidden('mta_nyc', true);
  renderAt(T0 + 202);
  transit.network.setAgencyVehiclesHidden('mta_nyc', false);
  assert.deepEqual([...ground.held.keys()], ['watched']);
  uiState.trackedIds.ground = new Set();
});

test('the store keeps the vehicles nearest the view beyond its cap, and the display cap the nearest of those', () => {
  view = { w: 9.99, e: 10.01, s: 9.99, n: 10.01 };
  // 2,000 buses far off come first in the frame, then 500 around the view, nearer as they go.
  const far = Array.from({ length: 2000 }, (_, i) => bus(`far-${i}`, -40 - i * 1e-3, 100));
  const near = Array.from({ length: 500 }, (_, i) => bus(`near-${i}`, 10 + (499 - i) * 1e-5, 10));
  transit.ingest(frame([...far, ...near]));
  assert.equal(uiState.ground.size, 2000);
  for (let i = 0; i < 500; i++) assert.ok(uiState.ground.has(`near-${i}`), `near-${i} kept`);
  assert.ok(!uiState.ground.has('far-1999') && uiState.ground.has('far-0'));
  // Held vehicles stay ahead of new ones, even nearer ones.
  const nearer = Array.from({ length: 100 }, (_, i) => bus(`new-${i}`, 10, 10));
  transit.ingest(frame([...nearer, ...far, ...near]));
  assert.ok(!uiState.ground.has('new-0') && uiState.ground.has('far-0'));

  ctx.settings.maxGround = 3;
  renderAt(T0);
  assert.deepEqual([...ground.held.keys()].sort(), ['near-497', 'near-498', 'near-499']);
  assert.equal(uiState.visibleCounts.ground, 3);
  ctx.settings.maxGround = 2000;
});

test('switching the layer off keeps a tracked vehicle drawn', () => {
  uiState.trackedIds.ground = new Set(['watched']);
  view = { w: -0.01, e: 0.01, s: -0.01, n: 0.01 };
  transit.ingest(frame([bus('watched', -0.003, -0.002)]));
  renderAt(T0);
  assert.deepEqual([...ground.held.keys()], ['watched']);
  transit.free();
  renderAt(T0 + 1);
  assert.deepEqual([...ground.held.keys()], ['watched']);
  uiState.trackedIds.ground = new Set();
});
