// The transit layer's store, motion along shapes and the network overlay's budgets and switches.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ingestGroundFrame, pointAlongPath, vehiclePathBetweenStops, drawnPosition, sameAtMicro } from '../../frontend-dist/domains/transit/transitLayer.js';
import { createTransitNetwork, readSet } from '../../frontend-dist/domains/transit/transitNetwork.js';
import { liveBadge, downloadToast, formatBytes } from '../../frontend-dist/domains/transit/transitTab.js';

const bus = (i, agencyId = 'mbta_boston') => ({ id: `B-${i}`, agencyId, lat: 42 + i * 1e-4, lon: -71, lastUpdate: 1000 });

test('the store keeps its cap in frame order, held vehicles first under a filter, tracked always', () => {
  const store = new Map();
  const frame = { vehicles: Array.from({ length: 3000 }, (_, i) => bus(i)) };
  assert.equal(ingestGroundFrame(store, frame, { shown: true, cap: 2000 }), 0);
  assert.equal(store.size, 2000);
  assert.ok(store.has('B-0') && store.has('B-1999') && !store.has('B-2000'));

  // With a filter active, 500 already-held vehicles stay ahead of the others.
  const held = new Map(Array.from({ length: 500 }, (_, i) => [`B-${2000 + i}`, bus(2000 + i)]));
  const frame2 = { vehicles: [...Array.from({ length: 2500 }, (_, i) => bus(i)), bus(9, 'hidden_one')] };
  const total = ingestGroundFrame(held, frame2, { shown: true, cap: 2000, hiddenAgencies: new Set(['hidden_one']), tracked: new Set(['B-9']) });
  assert.equal(total, 2500);
  for (let i = 2000; i < 2500; i++) assert.ok(held.has(`B-${i}`));
  assert.equal(held.size, 2000);

  // Beyond the cap the ranking (nearest the view) picks which new vehicles come in.
  const ranked = new Map();
  const far = { vehicles: Array.from({ length: 2100 }, (_, i) => bus(i)) };
  ingestGroundFrame(ranked, far, { shown: true, cap: 2000, rank: (list) => [...list].reverse() });
  assert.ok(ranked.has('B-2099') && !ranked.has('B-0'));

  // Layer off: only tracked vehicles are taken; malformed frames change nothing.
  const off = new Map([['x', bus(1)]]);
  ingestGroundFrame(off, { vehicles: [bus(1), bus(2)] }, { shown: false, cap: 2000, tracked: new Set(['B-2']) });
  assert.deepEqual([...off.keys()], ['B-2']);
  assert.equal(ingestGroundFrame(off, { vehicles: 'no' }, { shown: true, cap: 10 }), null);
  assert.deepEqual([...off.keys()], ['B-2']);
});

test('a train moves along its shape between the stop it left and its report, and freezes when stale', () => {
  const shapePoints = new Map([['S', [[0, 0], [0, 1], [0, 2], [0, 3], [0, 4]]]]);
  const routeShape = new Map([['R', 'S']]);
  const train = { id: 't', routeId: 'R', prevStopLat: 0, prevStopLon: 0.1, lat: 0, lon: 3.9, transitStartedAt: 1000, transitSeconds: 120, lastUpdate: 1000 };
  const path = vehiclePathBetweenStops(train, { routeShape, shapePoints, cache: new Map() });
  assert.equal(path.points.length, 5);
  const half = pointAlongPath(path, 0.5);
  assert.ok(Math.abs(half.lon - 2) < 1e-9 && Math.abs(half.bearing - 90) < 1e-9);
  assert.deepEqual(pointAlongPath(path, 5), { lat: 0, lon: 4, bearing: 90 });

  const sh = { routeShape, shapePoints, cache: new Map() };
  assert.ok(Math.abs(drawnPosition(train, 1060, sh).lon - 2) < 1e-9);
  assert.equal(drawnPosition(train, 1200, sh).lon, 4);
  // 400 s after its report it stays where its report put it (0 s into the run).
  assert.equal(drawnPosition(train, 1400, sh).lon, 0);
  // A line that runs out and comes back beside itself, through its own point 7 again (at index
  // 192, one the coarse pass visits): the stop's nearest point is its first passing.
  const out = Array.from({ length: 100 }, (_, i) => [0, i]);
  const back = Array.from({ length: 92 }, (_, i) => [0.5, 99 - i]);
  const loop = new Map([['L', [...out, ...back, [0, 7], [0.5, 6]]]]);
  const onLoop = { ...train, routeId: 'X', prevStopLat: 0, prevStopLon: 7, lat: 0, lon: 30 };
  const looped = vehiclePathBetweenStops(onLoop, { routeShape: new Map([['X', 'L']]), shapePoints: loop, cache: null });
  assert.deepEqual(looped.points, out.slice(7, 31));
  // Stop and report at the same shape point: the straight blend instead.
  const same = { ...train, lon: 0.2 };
  assert.equal(vehiclePathBetweenStops(same, sh), null);
  assert.ok(Math.abs(drawnPosition(same, 1060, sh).lon - 0.15) < 1e-9);
});

test('two places count as one where their texts to the micro-degree agree', () => {
  // Beside the halves of the last digit the product by 10^6 rounds either way; near zero the sign
  // is written; far out the texts are exponents.
  const cases = [
    [40.1234564, 40.1234566], [40.1234565, 40.12345650000001], [-73.9999995, -73.99999949999999],
    [0.0000005, 0.00000049999999], [-0.0000004, 0.0000004], [-0, 0], [-1e-12, 0], [12.5e-7, 12.5e-7 + 1e-15],
    [179.9999999, -179.9999999], [1e21, 1.0000000000000001e21], [5e9, 5e9 + 1e-6], [1e-7, 2e-7],
  ];
  let seed = 5;
  const rand = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 2 ** 32);
  for (let i = 0; i < 2000; i++) {
    const a = (rand() - 0.5) * 360;
    const half = (Math.round(a * 1e6) + 0.5) / 1e6;
    cases.push([a, a + (rand() - 0.5) * 2e-6], [half, half + (rand() - 0.5) * 1e-12]);
  }
  for (const [a, b] of cases) assert.equal(sameAtMicro(a, b), a.toFixed(6) === b.toFixed(6), `${a} ${b}`);
});

function memoryStorage() {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), m };
}

test('the overlay keeps to its budgets and shows one network at a time', async () => {
  const storage = memoryStorage();
  const shapes = Object.fromEntries(Array.from({ length: 8000 }, (_, i) => [`s${i}`, [[1, 2], [1, 3]]]));
  const invoke = async (name, { agencyId }) => ({ agencyId, shapes: agencyId === 'big' ? shapes : { a: [[0, 0], [1, 1]] }, stops: { x: { lat: 1, lon: 2, name: 'X' } } });
  const net = createTransitNetwork({ storage, invoke });
  net.rebuildCatalogue([{ id: 'big', country: 'Norway' }, { id: 'small', country: '' }]);
  net.setNetworkShown('big', true);
  await net.loadAgencyGeometry('big');
  let c = net.networkCollections();
  assert.equal(c.lines.length, 7000);
  assert.equal(c.stops.length, 0);
  assert.equal(c.simplified, true);

  net.setNetworkShown('small', true);
  assert.deepEqual([...readSet(storage, 'transitStaticOverlay')], ['small']);
  assert.equal(net.state.shapePoints.has('s1'), false);
  await net.loadAgencyGeometry('small');
  c = net.networkCollections();
  assert.equal(c.lines.length, 1);
  assert.deepEqual(c.lines[0].geometry.coordinates, [[0, 0], [1, 1]]);
  net.setCountryHidden('Other', true);
  assert.equal(net.networkCollections().lines.length, 0);
});

test('the master switch restores the countries hidden before it', () => {
  const storage = memoryStorage();
  const net = createTransitNetwork({ storage });
  net.setCountryHidden('Canada', true);
  net.setAllTransitHidden(true, ['Canada', 'Norway']);
  assert.deepEqual([...net.hiddenCountries()].sort(), ['Canada', 'Norway']);
  net.setAllTransitHidden(false, ['Canada', 'Norway']);
  assert.deepEqual([...net.hiddenCountries()], ['Canada']);
  net.setCountryHidden('Norway', true);
  net.setAllTransitHidden(false, ['Canada', 'Norway']);  // the master flag is off: everything shows
  assert.deepEqual([...net.hiddenCountries()], []);
  storage.setItem('transitCountriesHidden', '{oops');
  assert.deepEqual([...net.hiddenCountries()], []);
});

test('the tab words badges, toasts and sizes', () => {
  const cases = [
    [{ name: 'MTA', realtimeFeedCount: 9 }, 'live · 9 feeds', 'ok'],
    [{ name: 'MBTA', realtimeFeedCount: 1, keyedFeedCount: 2 }, 'live · 1 feed', 'ok'],
    [{ name: 'BKK', keyedFeedCount: 1, hasUserKey: true, keyHelp: 'BKK OpenData key' }, 'live · your key', 'ok'],
    [{ name: 'BKK', keyedFeedCount: 1 }, 'needs your key', 'muted'],
    [{ name: 'CTA' }, 'no live vehicles', 'muted'],
  ];
  for (const [a, text, cls] of cases) assert.deepEqual([liveBadge(a).text, liveBadge(a).cls], [text, cls]);
  assert.equal(liveBadge({ name: 'X', keyedFeedCount: 1 }).tip, 'Add your free API key below to enable live vehicles for X.');
  assert.deepEqual(downloadToast('mta_nyc', { stops: 5, shapes: 9 }, true)[0],
    'mta_nyc ready — 5 stops, 9 shape points. Network shown automatically (any other shown network was hidden — one at a time).');
  assert.deepEqual(downloadToast('x', { stops: 0 }, false)[1], { type: 'warn', duration: 8000 });
  assert.deepEqual([formatBytes(undefined), formatBytes(1023), formatBytes(1536), formatBytes(5 * 1024 ** 3)], ['0 B', '1023 B', '1.5 KB', '5.00 GB']);
});
