import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createEmergencyPulse, MAX_OVERLAY_RINGS, PULSE_STEP_MS } from '../../frontend-dist/map/pulse.js';

// Just the element calls the overlay makes.
function fakeDoc() {
  const make = (tag) => {
    const el = {
      tag, className: '', style: {}, children: [], parent: null,
      get isConnected() {
        return this.parent !== null;
      },
      appendChild(c) {
        c.parent = this;
        this.children.push(c);
        return c;
      },
      remove() {
        if (!this.parent) return;
        this.parent.children.splice(this.parent.children.indexOf(this), 1);
        this.parent = null;
      },
    };
    return el;
  };
  const root = make('root');
  root.parent = root; // the map's container is in the document
  return { createElement: make, root };
}

// A map with the two ring layers, the sources' last collections, paint writes counted, and a
// projection of one pixel per degree.
function fakeMap(doc) {
  const data = { aircraft: { type: 'FeatureCollection', features: [] }, ships: { type: 'FeatureCollection', features: [] } };
  const original = { 'circle-radius': 14, 'circle-stroke-opacity': 0.95, 'circle-opacity': undefined };
  const paint = new Map([['aircraft-emergency', { ...original }], ['ships-emergency', { ...original }]]);
  const writes = [];
  const listeners = new Map();
  return {
    data, paint, writes, listeners,
    getSource: (id) => (data[id] ? { serialize: () => ({ type: 'geojson', data: data[id] }) } : undefined),
    getLayer: (id) => paint.get(id),
    getPaintProperty: (id, prop) => paint.get(id)?.[prop],
    setPaintProperty(id, prop, v) {
      paint.get(id)[prop] = v;
      writes.push([id, prop, v]);
    },
    getCanvasContainer: () => doc.root,
    project: ([lon, lat]) => ({ x: lon, y: -lat }),
    on: (ev, fn) => listeners.set(ev, fn),
    off: (ev, fn) => listeners.get(ev) === fn && listeners.delete(ev),
    newStyle() {
      for (const id of paint.keys()) paint.set(id, { ...original });
    },
  };
}

const point = (id, lon, lat, emergency = true) => ({
  type: 'Feature', geometry: { type: 'Point', coordinates: [lon, lat] }, properties: { id, emergency },
});

function setup() {
  const doc = fakeDoc();
  const map = fakeMap(doc);
  let count = 0;
  const timers = [];
  const pulse = createEmergencyPulse({
    map, doc, emergencyCount: () => count,
    setTimeout: (fn, ms) => timers.push({ fn, ms }) && timers.length,
    clearTimeout: () => {},
    nowMs: () => 350,
  });
  const rings = () => (doc.root.children[0]?.children ?? []).map((el) => el.style.transform);
  const runTimers = () => timers.splice(0).forEach((t) => t.fn());
  return { doc, map, pulse, rings, timers, runTimers, setCount: (n) => (count = n) };
}

describe('emergency pulse', () => {
  it('draws the few rings over the map, follows them, and gives the map its rings back at the end', () => {
    const { map, pulse, rings, timers, runTimers, setCount } = setup();
    map.data.aircraft.features = [point('a', 10, 50), point('b', 20, 40, false)];
    map.data.ships.features = [point('s', -3, 60)];
    setCount(2);
    pulse.refresh();
    assert.equal(pulse.mode, 'overlay');
    assert.deepEqual(rings(), ['translate(10px, -50px)', 'translate(-3px, -60px)']);
    // The map's rings are hidden once and never stepped: the map has nothing to redraw.
    assert.deepEqual(map.writes.map(([id, prop, v]) => `${id} ${prop} ${v}`).sort(), [
      'aircraft-emergency circle-opacity 0', 'aircraft-emergency circle-stroke-opacity 0',
      'ships-emergency circle-opacity 0', 'ships-emergency circle-stroke-opacity 0',
    ]);
    map.writes.length = 0;
    runTimers();
    assert.equal(map.writes.length, 0);

    // Moving the map moves the rings; a moved aircraft moves its ring; one that is no longer in
    // distress loses it.
    map.project = ([lon, lat]) => ({ x: lon + 100, y: -lat });
    map.listeners.get('move')();
    assert.deepEqual(rings(), ['translate(110px, -50px)', 'translate(97px, -60px)']);
    map.data.aircraft.features = [point('a', 11, 50)];
    map.data.ships.features = [point('s', -3, 60, false)];
    pulse.refresh();
    assert.deepEqual(rings(), ['translate(111px, -50px)']);
    assert.equal(map.writes.length, 0);

    // A new style brings the layers back with their own paint: hidden again.
    map.newStyle();
    pulse.refresh();
    assert.equal(map.getPaintProperty('aircraft-emergency', 'circle-stroke-opacity'), 0);

    setCount(0);
    timers.length = 0;
    pulse.refresh();
    assert.equal(pulse.mode, 'off');
    assert.deepEqual(rings(), []);
    assert.equal(map.listeners.has('move'), false);
    assert.deepEqual(map.paint.get('aircraft-emergency'), { 'circle-radius': 14, 'circle-stroke-opacity': 0.95, 'circle-opacity': undefined });
    assert.equal(map.getPaintProperty('ships-emergency', 'circle-stroke-opacity'), 0.95);
    assert.equal(timers.length, 0, 'no timer once nothing is in distress');
  });

  it('steps the map rings when more are in distress than the overlay holds, and back', () => {
    const { map, pulse, rings, timers, setCount } = setup();
    map.data.aircraft.features = Array.from({ length: MAX_OVERLAY_RINGS + 1 }, (_, i) => point(`a${i}`, i, 0));
    setCount(MAX_OVERLAY_RINGS + 1);
    pulse.refresh();
    assert.equal(pulse.mode, 'paint');
    assert.deepEqual(rings(), []);
    assert.equal(map.getPaintProperty('aircraft-emergency', 'circle-radius'), 19);
    assert.equal(map.getPaintProperty('ships-emergency', 'circle-stroke-opacity'), 1);
    assert.equal(timers.at(-1).ms, PULSE_STEP_MS);

    map.data.aircraft.features = [point('a0', 0, 0)];
    setCount(1);
    pulse.refresh();
    assert.equal(pulse.mode, 'overlay');
    assert.equal(rings().length, 1);
    assert.equal(map.getPaintProperty('aircraft-emergency', 'circle-stroke-opacity'), 0);
    assert.equal(map.getPaintProperty('aircraft-emergency', 'circle-radius'), 14, 'the stepped radius is put back');
    setCount(0);
    pulse.refresh();
    assert.deepEqual(map.paint.get('ships-emergency'), { 'circle-radius': 14, 'circle-stroke-opacity': 0.95, 'circle-opacity': undefined });
  });
});
