// The transit layer's render pass (the 1 s timer's work) with 10,000 vehicles stored and 2,000
// drawn: half of them stop-reporting trains placed part-way along their route's shape between two
// stops, the rest buses at their reports; the pass after a poll, when every stored vehicle is a
// new object; and the ingest of a 20,000-vehicle frame beyond the store cap of 10,000, ranked
// nearest the view (by a plain sort, then through the layer). Reported, never asserted.
//   node bench/frontend/transit.bench.mjs
import { createUiState } from '../../frontend-dist/core/state.js';
import { ingestGroundFrame } from '../../frontend-dist/domains/transit/transitLayer.js';

const kept = new Map();
globalThis.localStorage = { getItem: (k) => kept.get(k) ?? null, setItem: (k, v) => kept.set(k, String(v)), removeItem: (k) => kept.delete(k) };
const transit = (await import('../../frontend-dist/domains/transit/index.js')).default;

const STORED = 10000;
const DRAWN = 2000;
const LINES = 40;
let seed = 7;
const rand = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 2 ** 32);

// A network of 40 bent lines of 400 points (~100 m apart) around New York.
const shapes = {};
const routeShapes = {};
for (let l = 0; l < LINES; l++) {
  const ang = (l * Math.PI) / LINES;
  shapes[`SH${l}`] = Array.from({ length: 400 }, (_, k) => {
    const d = (k - 200) * 0.0009;
    return [40.75 + d * Math.cos(ang) + Math.sin(k / 20) * 0.0005, -73.98 + (d * Math.sin(ang)) / 0.76];
  });
  routeShapes[`R${l}`] = `SH${l}`;
}

const now = Math.floor(Date.now() / 1000);
const vehicles = [];
for (let i = 0; i < STORED; i++) {
  const l = i % LINES;
  const pts = shapes[`SH${l}`];
  const a = Math.floor(rand() * 380);
  const b = a + 5 + Math.floor(rand() * 10);
  const base = { id: `V-${i}`, agencyId: 'mta_nyc', agency: 'MTA', routeId: `R${l}`, tripId: `T${i}`, lastUpdate: now - 20 };
  if (i % 2 === 0) {
    vehicles.push({ ...base, mode: 'subway', lat: pts[b][0], lon: pts[b][1], prevStopLat: pts[a][0], prevStopLon: pts[a][1], transitStartedAt: now - 40, transitSeconds: 150, stopName: `Stop ${b}` });
  } else {
    vehicles.push({ ...base, mode: 'bus', lat: pts[a][0] + 0.0001, lon: pts[a][1], bearing: rand() * 360, speed: 6 });
  }
}

const sources = new Map();
const source = () => ({ setData() {}, updateData() {} });
for (const id of ['ground', 'static-transit-shapes', 'static-transit-stops']) sources.set(id, source());
const box = { getWest: () => -74.3, getEast: () => -73.7, getSouth: () => 40.5, getNorth: () => 41.0 };
const uiState = createUiState();
uiState.showGround = true;
const ctx = {
  map: { getSource: (id) => sources.get(id), getBounds: () => box },
  uiState,
  settings: { maxGround: DRAWN },
  doc: null,
  invoke: async (name, { agencyId } = {}) => {
    if (name === 'list_transit_data') return [{ id: 'mta_nyc', country: 'United States', downloaded: true }];
    if (name === 'read_transit_geometry') return { agencyId, shapes, routeShapes, stops: {} };
    return null;
  },
};
transit.start(ctx);
transit.network.setNetworkShown('mta_nyc', true);
await transit.loadTransitAgencies();
// The store cap follows the larger of 2000 and the display cap: the frame comes in under a display
// cap of 10,000, then the display cap is lowered to 2,000 (as the user does in Settings).
ctx.settings.maxGround = STORED;
transit.ingest({ time: now, vehicles });
ctx.settings.maxGround = DRAWN;
if (uiState.ground.size !== STORED) throw new Error(`stored ${uiState.ground.size}`);
if (transit.network.state.shapePoints.size !== LINES) throw new Error('the network is not loaded');

// `fn` may time a part of its round itself and return that.
function bench(name, fn, rounds = 30, goal = '  goal < 8 ms') {
  fn(0);
  const times = [];
  for (let i = 1; i <= rounds; i++) {
    const t0 = performance.now();
    const part = fn(i);
    times.push(typeof part === 'number' ? part : performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`${name.padEnd(60)} median ${median.toFixed(2)} ms  (min ${times[0].toFixed(2)}, max ${times.at(-1).toFixed(2)})${goal}`);
}

// Each pass sees a clock one second on, so the trains are drawn somewhere new, as on the timer.
let clockMs = Date.now();
const realNow = Date.now;
Date.now = () => clockMs;
bench(`render: ${STORED} stored, ${uiState.visibleCounts.ground || DRAWN} drawn, half along shapes`, () => {
  clockMs += 1000;
  transit.render();
});
// The pass after each poll: the store holds a new object for every vehicle (parsed from the
// frame's text, as the bridge hands frames over), reporting where the last ones did.
const frameText = JSON.stringify({ time: now, vehicles });
bench(`render: the pass after a frame of ${STORED} new objects`, () => {
  ctx.settings.maxGround = STORED;
  transit.ingest(JSON.parse(frameText));
  ctx.settings.maxGround = DRAWN;
  clockMs += 1000;
  const t0 = performance.now();
  transit.render();
  return performance.now() - t0;
}, 10, '');
Date.now = realNow;
console.log(`  drawn per pass: ${uiState.visibleCounts.ground}`);

const bigger = vehicles.concat(vehicles.map((v) => ({ ...v, id: `${v.id}-b`, lat: v.lat + 1 })));
bench(`ingest: a ${bigger.length}-vehicle frame into a store cap of 10,000 (ranked)`, () => {
  const store = new Map();
  ingestGroundFrame(store, { vehicles: bigger }, {
    shown: true, cap: STORED,
    rank: (list) => list.slice().sort((a, b) => Math.abs(a.lat - 40.75) - Math.abs(b.lat - 40.75)),
  });
}, 10, '');

// The same frame through the layer, as a poll brings it to the page: parsed from its text, the
// store emptied first, ranked around the view by the layer's own ranking.
const biggerText = JSON.stringify({ time: now, vehicles: bigger });
ctx.settings.maxGround = STORED;
bench(`ingest: the layer, a ${bigger.length}-vehicle frame from its text, store cap 10,000`, () => {
  const frame = JSON.parse(biggerText);
  uiState.ground = new Map();
  const t0 = performance.now();
  transit.ingest(frame);
  const ms = performance.now() - t0;
  if (uiState.ground.size !== STORED) throw new Error(`stored ${uiState.ground.size}`);
  return ms;
}, 10, '');
