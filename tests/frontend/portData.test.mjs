// The airports and seaports generator against the pinned npm packages: their shape as expected,
// and a changed shape (a class count off, a landmark missing) stops it with a message, so the
// build fails instead of shipping a shifted layer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildAirports, buildSeaports, EXPECTED } from '../../scripts/gen-port-data.mjs';

test('the packages give the expected rows, and a changed shape fails the generator', async () => {
  const airports = await buildAirports();
  assert.equal(airports.length, EXPECTED.large_airport + EXPECTED.medium_airport + EXPECTED.small_airport);
  const egll = airports.find((a) => a.i === 'EGLL');
  assert.deepEqual([egll.n, egll.c, egll.co, egll.s, egll.sc], ['London Heathrow Airport', 'LHR', 'GB', 0, 1]);
  assert.ok(airports.every((a) => Number.isFinite(a.la) && Number.isFinite(a.lo) && [0, 1, 2].includes(a.s)));
  assert.ok(airports.filter((a) => a.s === 2 && a.sc === 1).length > 100, 'small airports with scheduled service exist');
  await assert.rejects(buildAirports({ ...EXPECTED, large_airport: EXPECTED.large_airport + 1 }), /large_airport: 1279 rows, expected 1280/);
  const seaports = buildSeaports();
  assert.equal(seaports.length, EXPECTED.seaportsPlaced);
  assert.ok(seaports.some((p) => p.n === 'Rotterdam'));
  assert.throws(() => buildSeaports({ ...EXPECTED, seaports: 30323 }), /sea-ports holds 1634 ports, expected 30323/);
});
