// The satellites layer with its propagation worker (a stand-in that computes as satWorker.js does,
// answering only when told to) over a map whose sources can be busy: when the first pass of a
// catalogue is drawn. The cases run in order on the one layer module and its one worker.
import { describe, it, before } from 'node:test';
import assert from 'node:assert/strict';
import * as satlib from 'satellite.js';
import { positionAt } from '../../frontend-dist/domains/satellites/satCore.js';
import { createUiState } from '../../frontend-dist/core/state.js';
import { SETTINGS_DEFAULTS } from '../../frontend-dist/core/settings.js';
import { fakeDocument } from './fakeDom.mjs';

const workers = [];
class StandInWorker {
  constructor() {
    this.recs = [];
    this.ticks = [];
    workers.push(this);
  }
  postMessage(msg) {
    if (msg.type === 'catalog') this.recs = msg.lines.map(([l1, l2]) => satlib.twoline2satrec(l1, l2));
    else if (msg.type === 'tick') this.ticks.push(msg);
  }
  // Answers the oldest tick not answered yet.
  answer() {
    const msg = this.ticks.shift();
    const date = new Date(msg.t);
    const gmst = satlib.gstime(date);
    const out = new Float64Array(msg.idx.length * 3).fill(NaN);
    msg.idx.forEach((k, i) => {
      const p = positionAt(satlib, this.recs[k], date, gmst);
      if (p) out.set([p.lat, p.lon, p.altKm], i * 3);
    });
    this.onmessage({ data: { id: msg.id, generation: msg.generation, out } });
  }
}

function tle(n) {
  const id = String(n).padStart(5, '0');
  const raan = ((n * 37) % 360).toFixed(4).padStart(8);
  const anomaly = ((n * 53) % 360).toFixed(4).padStart(8);
  return {
    name: `SAT ${n}`, group: 'active',
    l1: `1 ${id}U 98067A   24001.50000000  .00001000  00000-0  30306-4 0  9990`,
    l2: `2 ${id}  51.6416 ${raan} 0006703 130.5360 ${anomaly}  15.50000000428710`,
  };
}
const catalogue = (from, n) => ({ tles: Array.from({ length: n }, (_, i) => tle(from + i)) });

let satellites;
let infos;
before(async () => {
  globalThis.Worker = StandInWorker;
  infos = [];
  const info = console.info;
  console.info = (...a) => (String(a[0]).startsWith('[satellites]') ? infos.push(a.join(' ')) : info(...a));
  satellites = (await import('../../frontend-dist/domains/satellites/index.js')).default;
});

// A map whose sources (made empty, as a style's are) count their writes and are busy while
// `busy` holds their id; the update queue polls them every 100 ms on its own timer.
function layerSetup() {
  const sources = new Map();
  const busy = new Set();
  for (const id of ['satellites', 'sat-orbit', 'sat-footprint', 'sat-footprint-outline']) {
    const s = {
      writes: 0,
      _data: { type: 'FeatureCollection', features: [] },
      loaded: () => !busy.has(id),
      setData(d) { this.writes += 1; this._data = d; },
      updateData(diff) { this.writes += 1; this.diff = diff; },
    };
    sources.set(id, s);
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
  const doc = fakeDocument();
  doc.visibilityState = 'visible';
  doc.listeners = {};
  doc.addEventListener = (type, fn) => (doc.listeners[type] ??= []).push(fn);
  doc.dispatch = (type) => (doc.listeners[type] ?? []).forEach((fn) => fn({ type }));
  const ctx = { map, uiState, settings: { ...SETTINGS_DEFAULTS, maxSatellites: 200 }, doc, invoke: null };
  satellites.start(ctx);
  satellites.install();
  const sat = sources.get('satellites');
  const drawn = () => new Set((sat._data?.features ?? []).map((f) => f.properties.satId));
  return { uiState, sources, busy, sat, drawn, doc };
}
const worker = () => workers[0];
// Draws the catalogue through the worker (the layer, left drawn by the case before, asks at its tick).
function drawThrough(cat) {
  satellites.ingest(cat);
  while (worker().ticks.length) worker().answer();
  satellites.render();
  while (worker().ticks.length) worker().answer();
}
const wait = (ms) => new Promise((r) => setTimeout(r, ms));

describe('satellites layer: the first pass of a catalogue', () => {
  it('is propagated on the page while the worker has not answered yet, and the answer draws nothing new', () => {
    const { sat, drawn, uiState } = layerSetup();
    assert.equal(sat.writes, 0, 'the style\'s empty source is not given an empty collection again');
    satellites.ingest(catalogue(10001, 300));
    assert.equal(workers.length, 1);
    assert.equal(worker().ticks.length, 1, 'the worker is asked as well');
    assert.equal(drawn().size, 200, 'drawn before the worker answers');
    assert.equal(uiState._satStats.viaWorker, false);
    const writes = sat.writes;
    worker().answer();
    assert.ok(infos.includes('[satellites] propagation runs in a worker'));
    assert.equal(uiState._satStats.viaWorker, true);
    assert.equal(sat.writes, writes, 'the same time\'s positions: nothing written');
  });

  it('of a catalogue that comes while the worker computes one for the catalogue before is asked at once', () => {
    const { drawn } = layerSetup();
    drawThrough(catalogue(10001, 300));
    satellites.render();
    assert.equal(worker().ticks.length, 1, 'a tick in the worker');
    satellites.ingest(catalogue(20001, 300));
    assert.equal(worker().ticks.length, 2, 'the new catalogue asked without waiting for a tick');
    worker().answer(); // the pass thrown away
    assert.ok([...drawn()].every((id) => id.startsWith('1')));
    worker().answer();
    assert.equal(drawn().size, 200);
    assert.ok([...drawn()].every((id) => id.startsWith('2')), 'the new catalogue drawn');
  });

  it('waits only for the source to take the empty collection before it, not for the next tick', async () => {
    const { busy, sat, drawn } = layerSetup();
    drawThrough(catalogue(10001, 300));
    assert.equal(drawn().size, 200);
    // The chip off while the map still digests that pass, then on again with a catalogue.
    busy.add('satellites');
    satellites.free();
    satellites.ingest(catalogue(30001, 300));
    assert.equal(worker().ticks.length, 0, 'the source is busy: no pass yet');
    busy.delete('satellites');
    await wait(250);
    assert.equal(sat._data.features.length, 0, 'the empty collection went in first');
    assert.equal(worker().ticks.length, 1, 'the pass asked right after it, not a tick later');
    worker().answer();
    assert.equal(drawn().size, 200);
    assert.ok([...drawn()].every((id) => id.startsWith('3')));
  });

  it('is made again when the page is shown, not a tick after', () => {
    const { doc } = layerSetup();
    drawThrough(catalogue(10001, 300));
    doc.visibilityState = 'hidden';
    doc.dispatch('visibilitychange');
    assert.equal(worker().ticks.length, 0, 'hidden: nothing');
    doc.visibilityState = 'visible';
    doc.dispatch('visibilitychange');
    assert.equal(worker().ticks.length, 1);
    worker().answer();
  });
});
