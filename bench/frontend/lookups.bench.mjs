// The route line's redraw each render tick (the great circle through the aircraft's dead-reckoned
// position and both endpoints, handed to the two map sources), against a stand-in map whose
// sources keep what they are given. Goal: under 0.5 ms a tick. Reported, never asserted.
//   node bench/frontend/lookups.bench.mjs
import { bindAircraftLookups, redrawAircraftRoute } from '../../frontend-dist/domains/aircraft/lookups.js';

let kept = 0;
const source = { setData(d) { kept += d.features.length; } };
const uiState = {
  routeAircraftId: 'a1',
  // A long route across the antimeridian: the widest line the redraw builds.
  routeEndpoints: {
    origin: { icao: 'RJTT', iata: 'HND', latitude: 35.55, longitude: 139.78 },
    dest: { icao: 'KSFO', iata: 'SFO', latitude: 37.62, longitude: -122.37 },
  },
};
bindAircraftLookups({ doc: null, map: { getSource: () => source }, uiState, settings: {}, endpoints: () => ({}) });
const nowS = Date.now() / 1000;
const store = new Map([['a1', { id: 'a1', lat: 45.1, lon: 179.2, tServer: nowS - 3, vel: 250, hdg: 70, alt: 11000 }]]);

for (let i = 0; i < 200; i++) redrawAircraftRoute(store);
const times = [];
for (let round = 0; round < 25; round++) {
  const t0 = performance.now();
  for (let i = 0; i < 200; i++) redrawAircraftRoute(store);
  times.push((performance.now() - t0) / 200);
}
times.sort((a, b) => a - b);
console.log(`route redraw per tick (goal < 0.5 ms)`.padEnd(64), `median ${times[12].toFixed(4)} ms`, `(${kept} features handed over)`);
