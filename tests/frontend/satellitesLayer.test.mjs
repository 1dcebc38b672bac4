// The real satellites layer (its module, not its parts) over a map whose sources keep what they
// are given: a still map keeps drawing the same satellites tick after tick, sets that fly off are
// not drawn, and the card reads the real time while a recording plays.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import satellites from '../../frontend-dist/domains/satellites/index.js';
import { createUiState } from '../../frontend-dist/core/state.js';
import { SETTINGS_DEFAULTS } from '../../frontend-dist/core/settings.js';
import { fakeDocument } from './fakeDom.mjs';

// Element sets of one low orbit spread over the planes and the orbit, numbered from 10001; the
// checksum column is not checked by the orbit library.
function tle(n, { meanMotion = 15.5, ecc = '0006703', epoch = '24001.50000000' } = {}) {
  const id = String(n).padStart(5, '0');
  const raan = ((n * 37) % 360).toFixed(4).padStart(8);
  const anomaly = ((n * 53) % 360).toFixed(4).padStart(8);
  const mm = meanMotion.toFixed(8).padStart(11);
  return {
    name: `SAT ${n}`, group: 'active',
    l1: `1 ${id}U 98067A   ${epoch}  .00001000  00000-0  30306-4 0  9990`,
    l2: `2 ${id}  51.6416 ${raan} ${ecc} 130.5360 ${anomaly} ${mm}428710`,
  };
}

function layerSetup(settings = {}) {
  const sources = new Map();
  for (const id of ['satellites', 'sat-orbit', 'sat-footprint', 'sat-footprint-outline']) {
    // After a diff the queue leaves the whole collection the source now holds in `_data`.
    sources.set(id, { data: null, loaded: () => true, setData(d) { this.data = d; this._data = d; }, updateData(diff) { this.diff = diff; } });
  }
  const map = {
    getSource: (id) => sources.get(id),
    getBounds: () => ({ getWest: () => -180, getEast: () => 180, getSouth: () => -85, getNorth: () => 85 }),
    getZoom: () => 1.5,
    getLayer: () => null,
    setLayoutProperty: () => {},
  };
  const uiState = createUiState();
  uiState.showSatellites = true;
  const shown = [];
  const ctx = { map, uiState, settings: { ...SETTINGS_DEFAULTS, ...settings }, ui: { details: { show: (title, rows) => shown.push(rows) } }, doc: fakeDocument(), invoke: null };
  satellites.start(ctx);
  const drawn = () => new Set((sources.get('satellites')._data?.features ?? []).map((f) => f.properties.satId));
  return { ctx, uiState, sources, drawn, shown };
}

describe('satellites layer', () => {
  it('keeps the satellites it draws on a still map while the rest rotate through the pre-cap', () => {
    const { drawn } = layerSetup({ maxSatellites: 200 });
    satellites.ingest({ tles: Array.from({ length: 4000 }, (_, i) => tle(10001 + i)) });
    satellites.render();
    const first = drawn();
    assert.equal(first.size, 200);
    for (let i = 0; i < 3; i++) satellites.render();
    const later = drawn();
    assert.equal(later.size, 200);
    assert.equal([...later].filter((id) => first.has(id)).length, 200, 'the drawn satellites stay drawn');
  });

  it('builds the same publish of the catalogue once, a new publish or a freed catalogue again', () => {
    const { uiState } = layerSetup({ maxSatellites: 200 });
    const tles = Array.from({ length: 50 }, (_, i) => tle(40001 + i));
    satellites.ingest({ fetchedAt: 1000, tles });
    const held = uiState.satellites;
    assert.equal(held.length, 50);
    // The chip and the boot both ask for the catalogue at the start: the second answer is the same.
    satellites.ingest({ fetchedAt: 1000, tles: tles.map((t) => ({ ...t })) });
    assert.equal(uiState.satellites, held, 'the held catalogue stays as it was built');
    const cases = [
      ['a new publish', () => satellites.ingest({ fetchedAt: 2000, tles })],
      ['the same publish after the layer freed its catalogue', () => {
        satellites.free();
        satellites.ingest({ fetchedAt: 2000, tles });
      }],
      ['a catalogue without its publish time', () => satellites.ingest({ tles })],
    ];
    for (const [what, step] of cases) {
      const before = uiState.satellites;
      step();
      assert.notEqual(uiState.satellites, before, what);
      assert.equal(uiState.satellites.length, 50, what);
    }
  });

  it('draws no set that lands where no satellite can be, and its card offers no figures', () => {
    // One revolution in 1,000 days: the orbit library puts it some 4 million km out, beyond the
    // planet's pull.
    const { drawn, shown } = layerSetup({ maxSatellites: 200 });
    satellites.ingest({ tles: [tle(20001), tle(20002, { meanMotion: 0.001, ecc: '0000000' })] });
    satellites.render();
    assert.deepEqual([...drawn()], ['20001']);
    satellites.details({ satId: '20002', name: 'SAT 20002', group: 'active' });
    assert.deepEqual(shown.at(-1).map(([k]) => k), ['Name', 'Group', 'Altitude']);
  });

  it('fills the card for the real time while a recording plays', () => {
    const { uiState, shown } = layerSetup();
    satellites.ingest({ tles: [tle(30001)] });
    uiState.playback.active = true;
    uiState.playback.meta = { start: 0 };
    uiState.playback.currentTs = Date.UTC(2024, 0, 1, 12) / 1000;
    satellites.details({ satId: '30001', name: 'SAT 30001', group: 'active' });
    const age = new Map(shown.at(-1)).get('Orbit data age');
    assert.match(age, / days$/, 'the element set is years old now, not hours as at the playback time');
  });
});
