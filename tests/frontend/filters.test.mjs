import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { OTHER_ID, AIRLINES, SHIPPERS, SAT_OPS, airlineCodeFromCallsign, shipperCodeForShip, satOperatorFromName } from '../../frontend-dist/operators.js';
import {
  FILTERS_STORAGE_KEY, emptyFilterState, loadFilterState, filterStateJson, listPasses, aircraftPasses, shipPasses, cameraPasses,
  satellitePasses, windowInForce, filterPlan, chipText, anyFilterActive, panelSections, matchRows, shipReportingState,
  domainExpressions,
} from '../../frontend-dist/core/filters.js';
import { createUiState } from '../../frontend-dist/core/state.js';

const fs = (lists = {}, scope = 'hide') => {
  const f = emptyFilterState();
  for (const [k, v] of Object.entries(lists)) f[k] = new Set(v);
  f.scope = scope;
  return f;
};

describe('operator tables and classifiers', () => {
  it('holds the full tables with unique ids', () => {
    assert.equal(AIRLINES.length, 166);
    assert.equal(SHIPPERS.length, 56);
    assert.equal(SAT_OPS.length, 56);
    for (const t of [AIRLINES, SHIPPERS, SAT_OPS]) assert.equal(new Set(t.map((e) => e.id)).size, t.length);
    for (const a of AIRLINES) assert.match(`${a.id} ${a.country}`, /^[A-Z]{3} [A-Z]{2}$/);
  });

  it('classifies callsigns, ships and satellite names', () => {
    const calls = [['BAW123', 'BAW'], ['baw9', 'BAW'], ['N123AB', ''], ['XYZ1', ''], ['', ''], [null, ''], ['B1A', '']];
    for (const [c, want] of calls) assert.equal(airlineCodeFromCallsign(c), want, String(c));
    const ships = [
      ['MSC GRANDIOSA', 60, 'cruise_msc'], ['MSC GULSUN', 70, 'msc'], ['msc gulsun', '71', 'msc'],
      ['WONDER OF THE SEAS', 60, 'cruise_royalcaribbean'], ['WONDER OF THE SEAS', 70, 'cargo_other'],
      ['EVER GIVEN', 70, 'evergreen'], ['NO NAME', 37, 'yacht'], ['NO NAME', 52, 'tug'], ['NO NAME', 'x', ''],
      ['NO NAME', 85, 'tanker_other'], ['FRONT ALTA', 80, 'frontline'],
      // A line's own ship names only: "EXPRESS" alone belongs to no one line.
      ['FJORD EXPRESS', 70, 'cargo_other'], ['BERLIN EXPRESS', 71, 'hapag'], ['K-LINE SPIRIT', 70, 'kline'],
    ];
    for (const [n, t, want] of ships) assert.equal(shipperCodeForShip(n, t), want, `${n} ${t}`);
    const sats = [['STARLINK-1007', 'starlink'], ['GPS BIIF-2 (PRN 01)', 'gps'], ['COSMOS 2514 (751)', 'glonass'], ['ISS (ZARYA)', 'iss'], ['AO-91', 'amateur'], ['', ''], ['ZZZ', '']];
    for (const [n, want] of sats) assert.equal(satOperatorFromName(n), want, n);
  });
});

describe('filter state and predicates', () => {
  it('loads lists as sets, keeps known scopes and survives bad storage', () => {
    const st = (text) => ({ getItem: (k) => (k === FILTERS_STORAGE_KEY ? text : null) });
    const f = loadFilterState(st(JSON.stringify({ airlines: ['BAW', 'NOPE'], shippers: 'x', scope: 'dim' })));
    assert.deepEqual([...f.airlines], ['BAW', 'NOPE']);
    assert.equal(f.shippers.size, 0);
    assert.equal(f.scope, 'dim');
    assert.equal(loadFilterState(st(JSON.stringify({ scope: 'blur' }))).scope, 'hide');
    assert.equal(loadFilterState(st('{bad')).scope, 'hide');
    assert.deepEqual(JSON.parse(filterStateJson(f)).airlines, ['BAW', 'NOPE']);
  });

  it('lists: empty passes, Others matches an empty code', () => {
    assert.equal(listPasses(new Set(), 'x'), true);
    assert.equal(listPasses(new Set([OTHER_ID]), ''), true);
    assert.equal(listPasses(new Set([OTHER_ID]), undefined), true);
    assert.equal(listPasses(new Set([OTHER_ID]), 'BAW'), false);
  });

  it('aircraft and ship predicates test every chosen list and the reporting state', () => {
    const now = 10_000;
    const others = fs({ airlines: [OTHER_ID] });
    assert.equal(aircraftPasses(others, { callsign: 'N123' }, { nowS: now }), true);
    assert.equal(aircraftPasses(others, { callsign: 'BAW1' }, { nowS: now }), false);
    const lost = fs({ aircraftStatuses: ['lost'] });
    assert.equal(aircraftPasses(lost, { lastPos: now - 121 }, { nowS: now }), true);
    assert.equal(aircraftPasses(lost, { lastPos: now - 100 }, { nowS: now }), false);
    assert.equal(aircraftPasses(lost, { lastPos: now - 130 }, { nowS: now, feedLagS: 30 }), false);
    assert.equal(aircraftPasses(lost, { lastPos: now }, { nowS: now, state: 'lost' }), true);
    assert.equal(shipReportingState(now - 60, now), 'live');
    assert.equal(shipReportingState(now - 1801, now), 'offline');
    assert.equal(shipReportingState(now - 1097 * 86400, now), 'expired');
    const off = fs({ shipStatuses: ['offline'] });
    assert.equal(shipPasses(off, { lastSeen: now - 3600 }, { nowS: now }), true);
    assert.equal(shipPasses(off, { lastSeen: now - 1097 * 86400 }, { nowS: now }), false);
    assert.equal(shipPasses(fs({ shippers: ['cruise_msc'] }), { name: 'MSC X', type: 60 }), true);
    assert.equal(shipPasses(fs({ shippers: ['cruise_msc'] }), { name: 'MSC X', type: 70 }), false);
    assert.equal(satellitePasses(fs({ satOps: ['starlink'] }), 'STARLINK-1', 'starlink'), true);
    assert.equal(satellitePasses(fs({ satOps: ['starlink'] }), 'ONEWEB-1', 'oneweb'), false);
  });

  it('cameras pass on one lower-cased tag of the chosen categories', () => {
    const f = fs({ cameraCats: ['seaport'] });
    assert.equal(cameraPasses(f, { tags: ['Harbor'] }), true);
    assert.equal(cameraPasses(f, { tags: ['city'] }), false);
    assert.equal(cameraPasses(f, { tags: 'harbor' }), false);
    assert.equal(cameraPasses(fs({ cameraCats: ['unknown-cat'] }), { tags: [] }), true);
    assert.equal(anyFilterActive(f), false);
  });

  it('widens the window in force to a day while the lost state is chosen', () => {
    const day = 24 * 3600000;
    assert.equal(windowInForce(fs(), { lostAircraftWindow: 'off' }, 'aircraft'), 0);
    assert.equal(windowInForce(fs({ aircraftStatuses: ['lost'] }), { lostAircraftWindow: 'off' }, 'aircraft'), day);
    assert.equal(windowInForce(fs({ aircraftStatuses: ['lost'] }), { lostAircraftWindow: '3d' }, 'aircraft'), 3 * day);
    assert.equal(windowInForce(fs({ shipStatuses: ['offline'] }), { offlineShipsWindow: '1h' }, 'ships'), day);
  });
});

describe('map filter plan', () => {
  const ui = (over = {}) => Object.assign(createUiState(), { showAircraft: true, showShips: true, showSatellites: true, showGround: true }, over);

  it('applies the scope to the domains without a filter', () => {
    const f = (scope) => filterPlan(fs({ airlines: ['BAW'] }, scope), {}, ui());
    const hide = f('hide');
    assert.equal(hide.visibility['aircraft-layer'], true);
    for (const id of ['ships-layer', 'satellites-layer', 'ground-layer']) assert.equal(hide.visibility[id], false, id);
    const dim = f('dim');
    assert.equal(dim.visibility['ships-layer'], true);
    assert.deepEqual(dim.paint.filter((p) => p[2] === 0.18).map((p) => `${p[0]} ${p[1]}`),
      ['ships-layer icon-opacity', 'satellites-layer circle-opacity', 'satellites-layer circle-stroke-opacity', 'ground-layer icon-opacity']);
    const keep = f('keep');
    assert.ok(keep.paint.every(([, , v]) => v === 1 || v === 0.9));
    assert.equal(keep.filters['aircraft-layer'][0], 'match');
  });

  it('keeps distress visible and tracked objects on with the layer off', () => {
    const u = ui({ showAircraft: false });
    u.trackedIds.aircraft.add('abc');
    const plan = filterPlan(fs({ airlines: ['BAW'] }), { isolateWatched: true }, u);
    for (const id of ['aircraft-emergency', 'aircraft-emergency-icon', 'ships-emergency', 'ships-emergency-icon']) {
      assert.equal(plan.visibility[id], true);
      assert.deepEqual(plan.filters[id], ['==', ['get', 'emergency'], true]);
    }
    assert.deepEqual(plan.filters['aircraft-layer'], ['==', ['get', 'tracked'], true]);
    assert.equal(plan.visibility['aircraft-layer'], true);
    assert.equal(plan.visibility['aircraft-notable'], false);
    // Isolate with nothing followed: the domain expressions match nothing.
    const iso = filterPlan(fs(), { isolateWatched: true }, ui());
    assert.equal(iso.filters['ships-layer'], false);
  });

  it('keeps the followed-only part beside every other filter part', () => {
    const isolate = { isolateWatched: true };
    const cases = [
      [{}, {}, false],
      [{ airlines: ['BAW'] }, {}, ['all', ['match', ['to-string', ['coalesce', ['get', 'airlineCode'], '']], ['BAW'], true, false], false]],
      [{ aircraftStatuses: ['lost'] }, { aircraft: ['a1'] }, ['all', ['match', ['to-string', ['coalesce', ['get', 'ageClass'], '']], ['lost'], true, false], ['in', ['get', 'id'], ['literal', ['a1']]]]],
    ];
    for (const [lists, followed, want] of cases) assert.deepEqual(domainExpressions(fs(lists), isolate, { followed }).a, want, JSON.stringify(lists));
    assert.equal(domainExpressions(fs({ shipTypes: ['cargo'] }), isolate, {}).s[2], false, 'ships too');
  });

  it('hides icons under a heatmap and gates trails on the scope', () => {
    const plan = filterPlan(fs(), { heatmapShips: true, heatmapHideIcons: true }, ui({ showTrails: true }));
    assert.equal(plan.visibility['ships-heatmap'], true);
    assert.equal(plan.visibility['ships-layer'], false);
    assert.equal(plan.visibility['trails-layer'], true);
    const hidden = filterPlan(fs({ satOps: ['iss'] }), {}, ui({ showTrails: true }));
    assert.equal(hidden.visibility['trails-layer'], false);
  });
});

describe('filter chip and panel', () => {
  it('names the chosen entries and the scope', () => {
    assert.equal(chipText(fs()), null);
    assert.equal(chipText(fs({ cameraCats: ['rail'] }, 'dim')), '🚆 Rail & transit · dim others');
    assert.equal(chipText(fs({ airlines: [OTHER_ID, 'BAW'] })), 'Others (aircraft), British Airways · hide others');
    assert.equal(chipText(fs({ airlines: ['BAW', 'QTR'], shipTypes: ['tug'], satTypes: ['nav'] }, 'keep')), 'British Airways, Qatar Airways +2 more · keep others');
  });

  it('searches rows by their text', () => {
    const airlines = panelSections('operator')[0];
    assert.equal(airlines.rows.length, 166);
    assert.equal(matchRows(airlines.rows, 'zzz').length, 0);
    assert.deepEqual(matchRows(airlines.rows, '  qatar ').map((r) => r.id), ['QTR']);
    assert.deepEqual(panelSections('type').map((s) => s.title), [
      'Aircraft class', 'Aircraft reporting status', 'Aircraft manufacturer', 'Aircraft operator type', 'Ships', 'Ship reporting status', 'Satellites', 'Cameras',
    ]);
  });
});
