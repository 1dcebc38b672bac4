// Decimation and ranking over 50,000 objects: a fresh ranking (the view moved), a sticky pass
// (the view is still) and the bucketed choice of the aircraft renderer. Reported, never asserted.
//   node bench/frontend/decimate.bench.mjs
import { createDecimator, padViewportBox, viewCenter } from '../../frontend-dist/map/render.js';

const N = 50000;
const CAP = 2000;
let seed = 42;
const rand = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 2 ** 32);
const items = Array.from({ length: N }, (_, i) => ({ key: `ac${i.toString(16)}`, lon: rand() * 360 - 180, lat: rand() * 160 - 80 }));
const regional = padViewportBox(-10, 30, 35, 60);
const world = padViewportBox(-180, 180, -85, 85);
const centre = viewCenter(-10, 30, 35, 60);

function bench(name, fn, rounds = 20) {
  fn();
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = performance.now();
    fn(i);
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`${name.padEnd(48)} median ${median.toFixed(2)} ms  (min ${times[0].toFixed(2)}, max ${times.at(-1).toFixed(2)})`);
}

const d = createDecimator({ warn: () => {} });
bench(`rankForView regional, ${N} items, cap ${CAP}`, () => d.rankForView(items, CAP, regional, centre));
bench(`rankForView world (FNV order), ${N} items`, () => d.rankForView(items, CAP, world, { lon: 0, lat: 0 }));
bench(`decimate fresh (view moves every pass)`, (i) => {
  const box = padViewportBox(-10 + (i ?? 0) * 0.1, 30 + (i ?? 0) * 0.1, 35, 60);
  d.decimate(items, CAP, box, centre, null, 'moving');
});
bench(`decimate sticky (view still)`, () => d.decimate(items, CAP, regional, centre, null, 'still'));
const live = items.slice(0, N * 0.8);
const lost = items.slice(N * 0.8);
bench(`selectByBuckets live ${live.length} + lost ${lost.length}`, () =>
  d.selectByBuckets(live, lost, CAP, regional, centre, new Set(['ac1', 'ac2']), true, {
    inLive: 'aircraft', inOffline: 'aircraftLost', outLive: 'aircraftOut', outOffline: 'aircraftLostOut',
  }));
