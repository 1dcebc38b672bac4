// The page tools' hot paths beside their bare baselines, reported, never asserted:
// - one alert scan's rule work (20 geofences, 20 followed ships and aircraft, close approaches)
//   over demo-sized stores, beside one bare haversine pass over the same stores;
// - the airports file turned into map features, beside JSON.parse of it;
// - the search's local matching per keystroke at 15,000 aircraft, 10,000 ships and 30,000
//   satellites, beside a bare substring scan of the same names;
// - an export of 50,000 features as GeoJSON and as CSV text, beside JSON.stringify of the
//   collection: the cases in turn, in an order turned by one each round so that each follows
//   every other as often (and pays as often for its garbage); the ratio is the median of the
//   rounds' ratios, with their quartiles.
//   node bench/frontend/tools.bench.mjs [path/to/airports.json]
import { readFileSync, existsSync } from 'node:fs';
import { loadavg } from 'node:os';
import { haversineMeters } from '../../frontend-dist/core/geodesy.js';
import { evaluateGeofence, evaluateWatch, nearestApproach, liveObjects, zoneRule, placeRule } from '../../frontend-dist/shell/alertRules.js';
import { portFeatures } from '../../frontend-dist/map/ports.js';
import { localMatches } from '../../frontend-dist/tools/search.js';
import { exportFeatures, geojsonText, csvText, csvTextOf } from '../../frontend-dist/core/views.js';

let seed = 7;
const rand = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 2 ** 32);
const nowMs = Date.now();
const nowS = nowMs / 1000;

function bench(name, fn, rounds = 15) {
  fn();
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = performance.now();
    fn(i);
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`${name.padEnd(64)} median ${median.toFixed(2)} ms`);
  return median;
}

// Demo-sized stores: 3,000 aircraft and 3,000 ships (fakeworld's default), in Europe.
const aircraft = new Map();
for (let i = 0; i < 3000; i++) aircraft.set(`a${i}`, { id: `a${i}`, callsign: `FW${i}`, lat: 35 + rand() * 25, lon: -10 + rand() * 40, tServer: nowS - 5, alt: rand() * 11000, onGround: false });
const ships = new Map();
for (let i = 0; i < 3000; i++) ships.set(211000000 + i, { mmsi: 211000000 + i, name: `FW SHIP ${i}`, lat: 50 + rand() * 10, lon: rand() * 20, sog: rand() * 20, cog: rand() * 360, lastSeen: nowMs - 1000 });
const geofences = Array.from({ length: 20 }, (_, i) => (i % 2
  ? zoneRule({ shape: 'polygon', ring: [[i, 50], [i + 2, 50], [i + 2, 52], [i, 52]] }, { id: `g${i}`, nowMs })
  : placeRule('airport', `P${i}`, i, 51, { id: `g${i}`, nowMs })));
const watches = [
  ...Array.from({ length: 10 }, (_, i) => ({ id: `wa${i}`, type: 'watch', domain: 'aircraft', objId: `a${i * 7}`, name: `A${i}`, enabled: true })),
  ...Array.from({ length: 10 }, (_, i) => ({ id: `ws${i}`, type: 'watch', domain: 'ship', objId: 211000000 + i * 7, name: `S${i}`, enabled: true })),
];
const geoState = new Map();
const watchState = new Map();
// As the page's scan does it: the geofences and close approaches share one list of the live
// objects, made in the arrays of the last scan's.
let lastLive = null;
const scan = () => {
  for (const r of watches) watchState.set(r.id, evaluateWatch(r, watchState.get(r.id), { aircraft, ships, nowMs }).state);
  const live = (lastLive = liveObjects(aircraft, ships, nowS, lastLive));
  for (const r of geofences) geoState.set(r.id, { inside: evaluateGeofence(r, geoState.get(r.id), { aircraft, ships, nowMs, live }).inside, seeded: true });
  for (const r of watches) if (r.domain === 'ship') nearestApproach(ships.get(r.objId), ships, nowS, live);
};
let sink = 0;
const bare = () => {
  for (const a of aircraft.values()) sink += haversineMeters(51, 0, a.lat, a.lon);
  for (const s of ships.values()) sink += haversineMeters(51, 0, s.lat, s.lon);
};
const b1 = bench('bare haversine pass over the stores', bare);
const s1 = bench('alert scan: 20 geofences, 20 followed', scan);
console.log(`  ratio ${(s1 / b1).toFixed(1)}× the bare pass (the stores read once; each geofence and approach visits the rows of its latitudes)`);

const file = process.argv[2] ?? 'build/dev/generated/ports/airports.json';
if (existsSync(file)) {
  const text = readFileSync(file, 'utf8');
  const b2 = bench('JSON.parse of airports.json', () => JSON.parse(text), 7);
  const s2 = bench('airports.json to features (parse + major scope)', () => portFeatures('airports', JSON.parse(text).airports, 'major'), 7);
  console.log(`  ratio ${(s2 / b2).toFixed(2)}×`);
} else console.log(`(no ${file}: build first or pass its path)`);

const bigAir = new Map();
for (let i = 0; i < 15000; i++) bigAir.set(`h${i}`, { id: `h${i}`, callsign: `CS${i}`, lat: 0, lon: 0 });
const bigShips = new Map();
for (let i = 0; i < 10000; i++) bigShips.set(200000000 + i, { mmsi: 200000000 + i, name: `VESSEL ${i}`, lat: 0, lon: 0 });
const sats = Array.from({ length: 30000 }, (_, i) => ({ id: String(i), name: `SAT ${i}`, group: 'g' }));
const stores = { aircraft: bigAir, ships: bigShips, satellites: sats, agencies: [], satPosition: () => ({ lat: 0, lon: 0, altKm: 500 }) };
const q = 'zz9';
const b3 = bench('bare substring scan of every name', () => {
  for (const a of bigAir.values()) if (a.callsign.toLowerCase().includes(q) || a.id.includes(q)) sink++;
  for (const s of bigShips.values()) if (s.name.toLowerCase().includes(q) || String(s.mmsi).includes(q)) sink++;
  for (const s of sats) if (s.name.toLowerCase().includes(q)) sink++;
});
const s3 = bench('search keystroke: 15k aircraft, 10k ships, 30k satellites', () => localMatches(q, stores));
console.log(`  ratio ${(s3 / b3).toFixed(2)}×`);

// Rounds of cases taken in turn, the order turned by one each round; the median of each case and
// of its ratios to the first case's time in the same round.
function interleaved(cases, rounds) {
  const names = Object.keys(cases);
  const times = Object.fromEntries(names.map((n) => [n, []]));
  for (const n of names) cases[n]();
  for (let r = 0; r < rounds; r++) {
    for (let j = 0; j < names.length; j++) {
      const n = names[(j + r) % names.length];
      const t0 = performance.now();
      cases[n]();
      times[n].push(performance.now() - t0);
    }
  }
  const median = (a) => [...a].sort((x, y) => x - y)[a.length >> 1];
  const [base] = names;
  for (const n of names) {
    const ratios = times[n].map((t, i) => t / times[base][i]).sort((x, y) => x - y);
    const q = (f) => ratios[Math.floor(f * (ratios.length - 1))].toFixed(2);
    console.log(`${n.padEnd(64)} median ${median(times[n]).toFixed(2)} ms` + (n === base ? '' : `  ratio ${q(0.5)}× (quartiles ${q(0.25)}–${q(0.75)})`));
  }
}

const data = { type: 'FeatureCollection', features: Array.from({ length: 50000 }, (_, i) => ({ type: 'Feature', id: i, geometry: { type: 'Point', coordinates: [rand() * 360 - 180, rand() * 170 - 85] }, properties: { id: `x${i}`, callsign: `CS${i}`, alt: 1000, vel: 200, hdg: 90 } })) };
console.log(`exports, load ${loadavg().map((l) => l.toFixed(2)).join(' ')}:`);
interleaved({
  'JSON.stringify of 50,000 features': () => JSON.stringify(data),
  'GeoJSON export of 50,000 features': () => geojsonText(exportFeatures('aircraft', data)),
  'CSV export of 50,000 features (from the source, as the panel)': () => csvTextOf([['aircraft', data]]),
  'CSV of the 50,000 export features (after their copy)': () => csvText(exportFeatures('aircraft', data)),
}, 21);
if (sink === 0.5) console.log('');
