import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  aircraftClassOf, aircraftMakerOf, isAircraftEmergency, isNotableAircraft, isFreshAircraft,
  HELICOPTER_TYPES, BUSINESS_JET_TYPES, SMALL_PLANE_TYPES, GLIDER_TYPES, MAKER_TYPES, AIRCRAFT_MAKERS,
} from '../../frontend-dist/domains/aircraft/aircraftClass.js';
import { aircraftCategoryFromCallsign, AIRCRAFT_CATEGORY_COLORS, AIRCRAFT_CATEGORIES } from '../../frontend-dist/typeCats.js';
import { AIRLINES, airlineCodeFromCallsign } from '../../frontend-dist/operators.js';

// A few airline designators, so the callsign rule is tested apart from the operator table.
const FIXTURE_AIRLINES = new Set(['BAW', 'DAL', 'FDX', 'UPS', 'CLX']);
const fixtureAirline = (cs) => {
  const head = cs.toUpperCase().slice(0, 3);
  return /^[A-Z]{3}$/.test(head) && FIXTURE_AIRLINES.has(head) ? head : '';
};

describe('category from the callsign', () => {
  const CASES = [
    ['baw123', 'commercial'],
    ['  dal45 ', 'commercial'],
    ['FDX88', 'cargo'],
    ['clx7', 'cargo'],
    ['RCH405', 'military'],
    ['KING21', 'military'], // KING is no airline code, yet a military prefix
    ['NAVAJO1', 'military'],
    ['SAMU12', 'other'], // the whole leading run of letters is compared
    ['SAM1', 'military'],
    ['N123AB', 'private'],
    ['G-ABCD', 'private'],
    ['VH-ABC', 'private'],
    ['VHOQA', 'private'],
    ['JA801A', 'private'],
    ['NAB12', 'other'],
    ['XYZ123', 'other'],
    ['', 'other'],
    [null, 'other'],
    [undefined, 'other'],
  ];
  for (const [cs, want] of CASES) {
    it(`${JSON.stringify(cs)} is ${want}`, () => {
      assert.equal(aircraftCategoryFromCallsign(cs, fixtureAirline), want);
    });
  }

  it('takes the airline codes from the operator table by default', { skip: AIRLINES.length === 0 && 'the operator table is not filled in this build' }, () => {
    assert.equal(airlineCodeFromCallsign('baw123'), 'BAW');
    assert.equal(aircraftCategoryFromCallsign('baw123'), 'commercial');
    assert.equal(aircraftCategoryFromCallsign('FDX88'), 'cargo');
  });

  it('has a colour for every category', () => {
    assert.deepEqual(AIRCRAFT_CATEGORIES.map((c) => c.id).sort(), Object.keys(AIRCRAFT_CATEGORY_COLORS).sort());
  });
});

describe('class and maker from the type and emitter category', () => {
  const CASES = [
    // record, class, maker
    [{ acType: ' b738 ' }, 'large', 'boeing'],
    [{ acType: 'C56X' }, 'bizjet', 'cessna'],
    [{ acType: 'E55P' }, 'bizjet', 'embraer'], // its maker set comes before any other holding it
    [{ acType: 'A320-200' }, 'large', 'airbus'], // stripped to A320200, known by its beginning
    [{ acType: 'B7X9' }, 'large', 'boeing'],
    [{ acType: 'CRJ5' }, 'large', 'bombardier'],
    [{ acType: 'DC3' }, 'large', 'mcdonnell'],
    [{ acType: 'AT76' }, 'large', 'atr'],
    [{ acType: 'R44' }, 'heli', 'robinson'],
    [{ acType: 'h145' }, 'heli', 'airbus_heli'],
    [{ acType: 'AW139' }, 'large', 'leonardo'], // a maker designator that is not in the helicopter list
    [{ acType: 'C172' }, 'small', 'cessna'],
    [{ acType: 'PC12' }, 'small', 'pilatus'],
    [{ acType: 'DISC' }, 'glider', 'other'],
    [{ acType: 'ZZZZ', category: 'A1' }, 'small', 'other'],
    [{ category: 'A7' }, 'heli', 'other'],
    [{ category: 'B1' }, 'glider', 'other'],
    [{ category: 'B4' }, 'glider', 'other'],
    [{ category: 'A3' }, 'large', 'other'],
    [{ category: 'B6' }, 'small', 'other'],
    [{ acType: 'R44', category: 'A3' }, 'heli', 'robinson'], // the type wins over the category
    [{}, 'large', 'other'],
    [{ acType: '--' }, 'large', 'other'],
  ];
  for (const [rec, cls, maker] of CASES) {
    it(`${JSON.stringify(rec)} is ${cls} by ${maker}`, () => {
      assert.equal(aircraftClassOf(rec), cls);
      assert.equal(aircraftMakerOf(rec), maker);
    });
  }

  it('holds the designator lists whole and every maker set under a listed maker', () => {
    assert.deepEqual(
      [HELICOPTER_TYPES.size, BUSINESS_JET_TYPES.size, SMALL_PLANE_TYPES.size],
      [90, 75, 161],
    );
    const makerIds = new Set(AIRCRAFT_MAKERS.map((m) => m.id));
    for (const [maker] of MAKER_TYPES) assert.ok(makerIds.has(maker), maker);
    assert.equal(MAKER_TYPES.reduce((n, [, set]) => n + set.size, 0), 385);
    // The sailplane list must not take over a designator of the other classes.
    for (const t of GLIDER_TYPES) {
      assert.ok(!HELICOPTER_TYPES.has(t) && !BUSINESS_JET_TYPES.has(t) && !SMALL_PLANE_TYPES.has(t), t);
    }
  });
});

describe('emergency and notable', () => {
  const NOW = 1_700_000_000_000;
  const ago = (s) => NOW / 1000 - s;
  const CASES = [
    // record, emergency, notable
    [{ squawk: '7700', timePos: ago(119) }, true, true],
    [{ squawk: '7700', timePos: ago(121) }, false, false],
    [{ squawk: '7500', tServer: ago(5), timePos: ago(500) }, true, true], // the stored time wins
    [{ squawk: '7600' }, true, true], // no position time counts as fresh
    [{ squawk: 7700, timePos: ago(1) }, false, false], // compared as text
    [{ squawk: ' 7700 ', timePos: ago(1) }, true, true], // without the blanks around it, as auto-record reads it
    [{ emergency: 'none', timePos: ago(1) }, false, false],
    [{ emergency: ' NO ', timePos: ago(1) }, false, false],
    [{ emergency: '', timePos: ago(1) }, false, false],
    [{ emergency: 'minfuel', timePos: ago(1) }, true, true],
    [{ squawk: '7777', timePos: ago(1) }, false, true],
    [{ callsign: 'RCH405', timePos: ago(1) }, false, true],
    [{ callsign: 'RCH405', timePos: ago(130) }, false, false],
    [{ callsign: 'XYZ1', squawk: '1200', timePos: ago(1) }, false, false],
  ];
  for (const [rec, emergency, notable] of CASES) {
    it(`${JSON.stringify(rec)}: emergency ${emergency}, notable ${notable}`, () => {
      assert.equal(isAircraftEmergency(rec, NOW), emergency);
      assert.equal(isNotableAircraft(rec, NOW), notable);
    });
  }

  it('draws the fresh line at 120 s', () => {
    assert.equal(isFreshAircraft({ timePos: ago(119.999) }, NOW), true);
    assert.equal(isFreshAircraft({ timePos: ago(120) }, NOW), false);
    assert.equal(isFreshAircraft({ timePos: 0 }, NOW), true);
    assert.equal(isFreshAircraft({ timePos: Number.NaN }, NOW), true);
  });
});
