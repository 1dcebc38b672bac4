// The part of a frame the backend sends once the page has pushed its broadcast preferences
// (tests/fixtures/broadcast/aircraft_cases.json, the backend's table test reads the same cases)
// leaves the real aircraft layer's store exactly as the whole frame does, with the page's clock
// ahead of or behind the emitter's; and the preferences the layer pushes are those of the case.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createAircraftLayer } from '../../frontend-dist/domains/aircraft/aircraftLayer.js';
import { createSetDataQueue } from '../../frontend-dist/map/render.js';
import { createUiState } from '../../frontend-dist/core/state.js';
import { SETTINGS_DEFAULTS } from '../../frontend-dist/core/settings.js';

const fixture = JSON.parse(readFileSync(new URL('../fixtures/broadcast/aircraft_cases.json', import.meta.url), 'utf8'));

function buildFrame(runs, nowMs) {
  const out = [];
  for (const run of runs) {
    for (let k = 0; k < run.count; k++) {
      const i = out.length;
      const [lon, lat] = run.at ?? [-170 + ((i * 53) % 340), -60 + ((i * 37) % 50)];
      out.push({
        id: `ac${i}`, callsign: `CS${i}`, origin: null, timePos: run.ageS === null ? null : nowMs / 1000 - run.ageS,
        lat, lon, alt: 1000, onGround: false, vel: 200, hdg: 90, vRate: null,
        ...(run.squawk ? { squawk: run.squawk } : {}), ...(run.emergency ? { emergency: run.emergency } : {}),
      });
    }
  }
  return out;
}

const expand = (ranges) => ranges.flatMap(([first, count]) => Array.from({ length: count }, (_, k) => first + k));

function fakeMap() {
  const sources = new Map(['aircraft', 'trails'].map((id) => [id, { setData() {}, loaded: () => true }]));
  return {
    getSource: (id) => sources.get(id),
    getBounds: () => ({ getWest: () => 5, getEast: () => 15, getSouth: () => 45, getNorth: () => 55 }),
    getZoom: () => 5,
  };
}

// A layer as the page runs it with the case's preferences, its clock at `nowMs`.
function pageWith(prefs, nowMs) {
  const uiState = createUiState();
  const p = prefs ?? { budget: 2000, layerOn: true, filterActive: false, trackedIds: [], selectedId: null };
  uiState.showAircraft = p.layerOn;
  uiState.trackedIds.aircraft = new Set(p.trackedIds);
  uiState.selectedAircraftId = p.selectedId;
  const settings = { ...SETTINGS_DEFAULTS, maxAircraft: p.budget };
  const map = fakeMap();
  const queue = createSetDataQueue({ getSource: map.getSource, setInterval: () => 1, clearInterval: () => {} });
  const pushed = [];
  const layer = createAircraftLayer({
    uiState, settings, map, queue,
    clock: { nowMs: () => nowMs },
    filter: { active: () => p.filterActive, matches: (s) => Number(s.id.slice(2)) % 3 === 0, holdsLostStatus: () => false },
    invoke: async (name, args) => {
      pushed.push([name, args]);
      return args.budget;
    },
    log: { warn: () => {}, info: () => {} },
  });
  const store = () => [...uiState.aircraft.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  return { layer, uiState, store, pushed };
}

describe('aircraft broadcast', () => {
  const frames = Object.fromEntries(Object.entries(fixture.frames).map(([k, runs]) => [k, buildFrame(runs, fixture.nowMs)]));

  it('the part sent leaves the store as the whole frame does', () => {
    for (const c of fixture.cases) {
      const frame = frames[c.frame];
      const whole = c.order ? expand(c.order).map((i) => frame[i]) : frame;
      const sent = expand(c.sent).map((i) => frame[i]);
      for (const offset of fixture.pageClockOffsetsMs) {
        const what = `${c.name}, page clock ${offset} ms off`;
        const a = pageWith(c.prefs, fixture.nowMs + offset);
        const b = pageWith(c.prefs, fixture.nowMs + offset);
        a.layer.ingestAircraftFrame({ time: Math.floor(fixture.nowMs / 1000), states: whole });
        b.layer.ingestAircraftFrame({ time: Math.floor(fixture.nowMs / 1000), states: sent });
        assert.ok(a.uiState.aircraft.size > 0, what);
        assert.deepEqual(b.store(), a.store(), what);
        assert.equal(b.layer.feedLagMs(), a.layer.feedLagMs(), what);
        assert.equal(b.uiState.matchingTotals.aircraft, a.uiState.matchingTotals.aircraft, what);
      }
    }
  });

  it('the cases cut real frames', () => {
    const cut = fixture.cases.filter((c) => expand(c.sent).length < frames[c.frame].length);
    assert.ok(cut.length >= 5, `${cut.length} cases send less than the whole frame`);
  });

  it('pushes the preferences of each case after a frame, the view box once read', async () => {
    for (const c of fixture.cases.filter((x) => x.prefs)) {
      const page = pageWith(c.prefs, fixture.nowMs);
      const { viewBox, ...rest } = c.prefs;
      const got = page.layer.currentBroadcastPrefs();
      assert.deepEqual({ ...got, viewBox: undefined }, { ...rest, viewBox: undefined }, c.name);
      assert.equal(got.viewBox, null, `${c.name}: no box before the map's was read`);
      await page.layer.pushAircraftBroadcastPrefs({ readBox: true });
      page.layer.ingestAircraftFrame({ time: 1, states: [] });
      await new Promise((r) => setImmediate(r));
      // The frame changed nothing: one push, with the map's box when the chip is on.
      assert.equal(page.pushed.length, 1, c.name);
      const [name, args] = page.pushed[0];
      assert.equal(name, 'set_aircraft_broadcast_prefs');
      if (c.prefs.layerOn) {
        assert.ok(args.viewBox.minLon <= 5 && args.viewBox.maxLon >= 15 && args.viewBox.minLat <= 45 && args.viewBox.maxLat >= 55, c.name);
      } else {
        assert.equal(args.viewBox, null, c.name);
      }
    }
  });

  it('pushes again when an input changes, once per change', async () => {
    const page = pageWith({ budget: 2000, layerOn: true, filterActive: false, trackedIds: [], selectedId: null }, fixture.nowMs);
    const settle = () => new Promise((r) => setImmediate(r));
    const steps = [
      [() => {}, { budget: 2000 }],
      [() => page.uiState.trackedIds.aircraft.add('ac7'), { trackedIds: ['ac7'] }],
      [() => (page.uiState.selectedAircraftId = 'ac9'), { selectedId: 'ac9' }],
      [() => (page.uiState.showAircraft = false), { layerOn: false }],
      [() => {}, null],
    ];
    for (const [change, want] of steps) {
      const before = page.pushed.length;
      change();
      page.layer.ingestAircraftFrame({ time: 1, states: [] });
      await settle();
      if (!want) {
        assert.equal(page.pushed.length, before, 'nothing changed, nothing pushed');
        continue;
      }
      assert.equal(page.pushed.length, before + 1);
      const args = page.pushed.at(-1)[1];
      for (const [k, v] of Object.entries(want)) assert.deepEqual(args[k], v, k);
    }
  });
});
