// The satellites layer's pure logic with the real orbit library: the propagation pre-cap, the
// antimeridian split, footprints, the sunlight test, orbit classes, designators, the pass search,
// and the category rules.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import * as lib from 'satellite.js';
import {
  preCap, splitAntimeridian, orbitLine, footprint, groundSunlit, satelliteSunlit, orbitFigures, intlDesignator,
  nextPass, lookAngles, buildEntries, skyWatch, satFeature,
} from '../../frontend-dist/domains/satellites/satCore.js';
import { satelliteRows } from '../../frontend-dist/domains/satellites/satDetails.js';
import { satelliteCategoryFromGroup, satelliteCategoryFromName } from '../../frontend-dist/typeCats.js';

// Real-shaped element sets (valid checksums).
const ISS = ['1 25544U 98067A   24001.50000000  .00016717  00000-0  30306-3 0  9993', '2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391428711'];
const GEO = ['1 41866U 16071A   24001.50000000 -.00000100  00000-0  00000-0 0  9996', '2 41866   0.0200  90.0000 0001000 180.0000 180.0000  1.00271000 26000'];
const MOLNIYA = ['1 21118U 91012A   24001.50000000  .00000100  00000-0  10000-3 0  9990', '2 21118  63.4000 300.0000 7400000 270.0000  10.0000  2.00600000 10000'];
const EQUATORIAL = ['1 43700U 18090A   24001.50000000  .00000500  00000-0  10000-4 0  9992', '2 43700   6.0000 100.0000 0010000  90.0000   0.0000 14.80000000 10000'];
const T0 = Date.UTC(2024, 0, 1, 12, 0, 0);

const entry = (id) => ({ id: String(id) });
const ids = (list) => list.map((e) => e.id);

describe('propagation pre-cap', () => {
  it('20,000 candidates with a cap of 200 and nothing pinned propagate 1,500', () => {
    const cands = Array.from({ length: 20000 }, (_, i) => entry(20000 - i));
    const state = { cursor: 0 };
    const out = preCap(cands, Math.max(200, 1500), { state });
    assert.equal(out.length, 1500);
    assert.deepEqual(ids(out).slice(0, 3), ['1', '2', '3']); // the rest in NORAD order from the cursor
    assert.equal(state.cursor, 1500);
    const next = preCap(cands, 1500, { state });
    assert.equal(next[0].id, '1501');
  });
  it('a cap of 8,000 with 8,000 rendered last tick propagates those and 2,000 rotated ones', () => {
    const cands = Array.from({ length: 20000 }, (_, i) => entry(i + 1));
    const rendered = new Set(cands.slice(0, 8000).map((e) => e.id));
    const out = preCap(cands, 8000, { rendered, state: { cursor: 0 } });
    assert.equal(out.length, 10000);
    assert.equal(out.filter((e) => rendered.has(e.id)).length, 8000);
  });
  it('tracked first, the selected one at the front, and the cursor wraps', () => {
    const cands = Array.from({ length: 10 }, (_, i) => entry(i + 1));
    const out = preCap(cands, 4, { rendered: new Set(['5']), selectedId: '9', tracked: new Set(['7']), state: { cursor: 6 } });
    assert.deepEqual(ids(out).slice(0, 3), ['9', '7', '5']);
    // The rest is 1 2 3 4 6 8 10; the quota of one takes the entry at the cursor and wraps it.
    const state = { cursor: 6 };
    assert.deepEqual(ids(preCap(cands, 4, { rendered: new Set(['5']), selectedId: '9', tracked: new Set(['7']), state })).slice(3), ['10']);
    assert.equal(state.cursor, 0);
  });
  it('small catalogues are propagated whole', () => {
    const cands = [entry(3), entry(1)];
    assert.deepEqual(ids(preCap(cands, 1500)), ['3', '1']);
  });
});

describe('orbit line and footprint', () => {
  it('splits at the antimeridian with the crossing latitude interpolated', () => {
    const segs = splitAntimeridian([[170, 0], [-170, 10], [-160, 12]]);
    assert.equal(segs.length, 2);
    assert.deepEqual(segs[0].at(-1), [180, 5]);
    assert.deepEqual(segs[1][0], [-180, 5]);
    const west = splitAntimeridian([[-175, 0], [175, -10]]);
    assert.deepEqual(west[0].at(-1), [-180, -5]);
  });
  it('a near-equatorial ring splits into two or three segments', () => {
    const [rec] = buildEntries(lib, [{ name: 'EQ', l1: EQUATORIAL[0], l2: EQUATORIAL[1], group: 'active' }]).map((e) => e.rec);
    const ring = orbitLine(lib, rec, T0, 'ring');
    const n = ring.geometry.coordinates.length;
    assert.ok(n >= 2 && n <= 3, `segments ${n}`);
    for (const seg of ring.geometry.coordinates) for (const [lon] of seg) assert.ok(lon >= -180 && lon <= 180);
    const track = orbitLine(lib, rec, T0, 'track');
    assert.ok(track.geometry.coordinates.flat().length >= 200);
  });
  it('a geostationary footprint reaches about 81 degrees and covers no pole', () => {
    const fp = footprint(0, 10, 35786);
    assert.equal(fp.polar, false);
    const arcDeg = (fp.radiusKm / 6371.0088) * (180 / Math.PI);
    assert.ok(Math.abs(arcDeg - 81.3) < 0.5, `arc ${arcDeg}`);
    assert.equal(fp.fill.geometry.coordinates[0].length, 130);
    assert.equal(fp.outline.geometry.type, 'MultiLineString');
  });
  it('a wide footprint at 80°N is a polar cap', () => {
    const fp = footprint(80, 30, 2000);
    assert.equal(fp.polar, true);
    const line = fp.outline.geometry.coordinates;
    assert.deepEqual([line[0][0], line.at(-1)[0]], [-180, 180]);
    const ring = fp.fill.geometry.coordinates[0];
    assert.ok(ring.some(([lon, lat]) => lon === 180 && lat === 90));
    assert.equal(footprint(NaN, 0, 500), null);
    assert.equal(footprint(0, 0, 0), null);
  });
});

describe('sunlight, look angles and passes', () => {
  const [iss] = buildEntries(lib, [{ name: 'ISS (ZARYA)', l1: ISS[0], l2: ISS[1], group: 'stations' }]);
  it('the ground under the noon sun is lit and its antipode is not', () => {
    // 2024-01-01 12:00 UTC: the sun stands near longitude 0, latitude -23.
    assert.equal(groundSunlit(lib, -23, 0, T0), true);
    assert.equal(groundSunlit(lib, 23, 180, T0), false);
  });
  it('a satellite that cannot be propagated counts as sunlit; a daylit observer sees nothing', () => {
    assert.equal(satelliteSunlit(lib, { error: 1 }, T0), true);
    assert.equal(skyWatch(lib, [iss], { lat: -23, lon: 0 }, T0).size, 0);
  });
  it('finds the next pass from a fixed now', () => {
    const obs = { lat: 40, lon: -75, heightKm: 0.1 };
    const pass = nextPass(lib, iss.rec, obs, T0);
    assert.ok(pass, 'a pass within 24 h');
    assert.ok(pass.startMs > T0 && pass.endMs > pass.startMs && pass.endMs - pass.startMs < 20 * 60000);
    assert.ok(pass.maxAtMs >= pass.startMs && pass.maxAtMs <= pass.endMs && pass.maxEl >= 0);
    assert.ok(lookAngles(lib, iss.rec, obs, pass.startMs).elevation >= 0);
    assert.ok(lookAngles(lib, iss.rec, obs, pass.startMs - 30000).elevation < 0);
    // A geostationary satellite on the far side never rises.
    const [geo] = buildEntries(lib, [{ name: 'GEO', l1: GEO[0], l2: GEO[1], group: 'geo' }]);
    assert.equal(nextPass(lib, geo.rec, { lat: 0, lon: -90, heightKm: 0.1 }, T0), null);
  });
});

describe('orbit figures and identity', () => {
  const [geo, molniya] = buildEntries(lib, [
    { name: 'GEO', l1: GEO[0], l2: GEO[1], group: 'geo' },
    { name: 'MOLNIYA 1-80', l1: MOLNIYA[0], l2: MOLNIYA[1], group: 'active' },
  ]);
  it('classes a geostationary and a Molniya set', () => {
    const g = orbitFigures(geo.rec);
    assert.equal(g.orbitClass, 'GEO (geostationary)');
    assert.ok(Math.abs(g.periodMin - 1436) < 2 && Math.abs((g.apogeeKm + g.perigeeKm) / 2 - 35786) < 30);
    assert.equal(orbitFigures(molniya.rec).orbitClass, 'HEO (highly elliptical)');
  });
  it('derives apogee and perigee from the mean motion the element set gives', () => {
    // The orbit library's own mean motion is Brouwer's: 358 / 349 km for this set.
    const [iss] = buildEntries(lib, [{ name: 'ISS (ZARYA)', l1: ISS[0], l2: ISS[1], group: 'stations' }]);
    const f = orbitFigures(iss.rec);
    assert.deepEqual([Math.round(f.apogeeKm), Math.round(f.perigeeKm)], [357, 348]);
  });
  it('reads the international designator by the two-digit year rule', () => {
    assert.equal(intlDesignator('1 25544U 98067A   24001.5'), '1998-067A');
    assert.equal(intlDesignator('1 58000U 24001AB  24001.5'), '2024-001AB');
    assert.equal(intlDesignator('1 00005U 57001B   24001.5'), '1957-001B');
    assert.equal(intlDesignator('1 00005U 5'), null);
    assert.equal(intlDesignator('1 00005U X7001B   24001.5'), null);
  });
  it('fills the card rows in order', () => {
    const rows = satelliteRows({ lib, props: { satId: '41866', name: 'GEO', group: 'geo' }, entry: geo, nowMs: T0, centre: { lat: 0, lon: 169 }, settings: {} });
    const keys = rows.map(([k, v]) => (k === '§' ? `§${v}` : k));
    assert.deepEqual(keys.slice(0, 3), ['Name', 'Group', '§Position now']);
    assert.ok(keys.includes('Class') && keys.includes('Orbit data age') && keys.includes('Overhead NOW'));
    assert.equal(rows[0][1], 'GEO (#41866)');
    assert.equal(rows.find(([k]) => k === 'Orbit data age')[1], '0.0 h');
    const bare = satelliteRows({ lib, props: { satId: 'X', name: '', altKm: 500 }, entry: null, nowMs: T0, centre: { lat: 0, lon: 0 }, settings: {} });
    assert.deepEqual(bare, [['Name', 'satellite'], ['Group', '—'], ['Altitude', '500 km']]);
  });
});

describe('catalogue entries and features', () => {
  it('skips sets SGP4 rejects and classifies the rest', () => {
    const es = buildEntries(lib, [{ name: 'ISS (ZARYA)', l1: ISS[0], l2: ISS[1], group: 'stations' }, { name: 'BAD', l1: '1 x', l2: '2 y', group: 'x' }]);
    assert.equal(es.length, 1);
    assert.deepEqual([es[0].id, es[0].category, es[0].notable], ['25544', 'station', true]);
    const f = satFeature({ lat: 1, lon: 2, altKm: 420.4, entry: es[0] }, { settings: { labelDetail: 'extended' } });
    assert.deepEqual(Object.keys(f.properties), ['name', 'satId', 'altKm', 'group', 'satOperator', 'satType', 'notable', 'visibleNow', 'label', 'tracked']);
    assert.equal(f.properties.label, 'ISS (ZARYA)\n420 km');
  });
  it('group first, then the name rules', () => {
    const cases = [['stations', 'X', 'station'], ['gps-ops', 'X', 'nav'], ['active', 'STARLINK-1', 'comms'], ['active', 'NOAA 19', 'weather'],
      ['active', 'USA 245', 'military'], ['active', 'AO-91', 'amateur'], ['active', 'CSS (TIANHE)', 'station'], ['active', 'MISS', 'other'], ['last-30-days', '', 'other']];
    for (const [g, n, c] of cases) assert.equal(satelliteCategoryFromGroup(g, n), c, `${g} ${n}`);
    assert.equal(satelliteCategoryFromName('HUBBLE'), 'science');
  });
});
