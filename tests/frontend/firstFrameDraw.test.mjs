// The aircraft and ships layers (their modules, as the page binds them) draw the first live frame
// that brings objects to an empty layer as it comes, not at the next render tick; the frames
// after it, and a recording's frames, wait for the tick as before.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import aircraft from '../../frontend-dist/domains/aircraft/index.js';
import ships from '../../frontend-dist/domains/ships/layer.js';
import { createUiState } from '../../frontend-dist/core/state.js';
import { SETTINGS_DEFAULTS } from '../../frontend-dist/core/settings.js';
import { fakeDocument } from './fakeDom.mjs';

// A map whose sources count what they are given; every other member does nothing.
function fakeMap() {
  const sources = new Map();
  const source = (id) => {
    if (!sources.has(id)) sources.set(id, { writes: 0, setData(d) { this.writes++; this._data = d; }, updateData() { this.writes++; }, loaded: () => true });
    return sources.get(id);
  };
  const map = new Proxy({
    getSource: source,
    getBounds: () => ({ getWest: () => -180, getEast: () => 180, getSouth: () => -85, getNorth: () => 85 }),
    getZoom: () => 2,
    getCenter: () => ({ lng: 0, lat: 0 }),
    getLayer: () => null,
    isStyleLoaded: () => true,
  }, { get: (t, k) => (k in t ? t[k] : () => {}) });
  return { map, writes: (id) => sources.get(id)?.writes ?? 0 };
}

const nowS = () => Date.now() / 1000;
// A pass that runs over its time slice (a loaded machine, a cold first call) goes on in later
// tasks: the frame counts as drawn as it comes once those tasks have run, before any render tick.
const tasksRun = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
};
const CASES = [
  {
    name: 'aircraft', layer: aircraft, source: 'aircraft', flag: 'showAircraft',
    frame: (ids) => ({ time: Math.floor(nowS()), states: ids.map((id, i) => ({ id, lat: 10 + i, lon: 20, timePos: nowS() - 1, lastContact: nowS() - 1 })) }),
  },
  {
    name: 'ships', layer: ships, source: 'ships', flag: 'showShips',
    frame: (ids) => ({ time: Math.floor(nowS()), ships: ids.map((id, i) => ({ mmsi: 211000001 + id, lat: 54 + i / 10, lon: 10, lastSeen: Date.now() - 1000 })) }),
  },
];

for (const c of CASES) {
  test(`the ${c.name} layer draws its first live frame as it comes, the later ones on its tick`, async () => {
    const { map, writes } = fakeMap();
    const uiState = createUiState();
    uiState[c.flag] = true;
    c.layer.start({ map, uiState, settings: { ...SETTINGS_DEFAULTS }, invoke: null, doc: fakeDocument(), styleIn: () => true, endpoints: Promise.resolve({}) });
    c.layer.ingest(c.frame(c.name === 'aircraft' ? ['a00001', 'a00002'] : [1, 2]));
    await tasksRun();
    assert.equal(writes(c.source), 1, 'the first frame is drawn at once');
    c.layer.ingest(c.frame(c.name === 'aircraft' ? ['a00001', 'a00003'] : [1, 3]));
    await tasksRun();
    assert.equal(writes(c.source), 1, 'the next one waits for the tick');

    // A recording's first frame into an empty layer is drawn by the playback's own pass.
    c.layer.playbackStarted();
    uiState.playback.active = true;
    c.layer.ingest(c.frame(c.name === 'aircraft' ? ['a00004'] : [4]));
    await tasksRun();
    assert.equal(writes(c.source), 1);
    uiState.playback.active = false;
  });
}
