import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { featureFilter } from '@maplibre/maplibre-gl-style-spec';
import { EMERGENCY_LAYERS, warmStyleLayers } from '../../frontend-dist/map/warmLayers.js';
import { fixedLayerPlan } from '../../frontend-dist/map/layers.js';
import { SETTINGS_DEFAULTS } from '../../frontend-dist/core/settings.js';
import { createUiState } from '../../frontend-dist/core/state.js';

const WARMED = EMERGENCY_LAYERS.map((l) => l.id);

// A map holding the app's own layers (as the install plan gives them), recording what is added,
// removed and drawn; `emit` fires its events.
function mapOfPlan() {
  const layers = fixedLayerPlan(SETTINGS_DEFAULTS, createUiState()).filter((s) => s.layer).map((s) => s.layer);
  const order = layers.map((l) => l.id);
  const byId = new Map(layers.map((l) => [l.id, l]));
  const sources = new Map();
  const handlers = [];
  let loaded = false;
  const map = {
    repaints: 0,
    getStyle: () => ({ layers: order.map((id) => structuredClone(byId.get(id))) }),
    getCenter: () => ({ wrap: () => ({ lng: 12, lat: 48 }) }),
    addSource: (id, spec) => sources.set(id, spec),
    getSource: (id) => sources.get(id),
    removeSource: (id) => sources.delete(id),
    addLayer: (l, before) => {
      order.splice(before === undefined ? order.length : order.indexOf(before), 0, l.id);
      byId.set(l.id, l);
    },
    getLayer: (id) => byId.get(id),
    removeLayer: (id) => {
      order.splice(order.indexOf(id), 1);
      byId.delete(id);
    },
    isSourceLoaded: () => loaded,
    on: (type, fn) => handlers.push({ type, fn }),
    once: (type, fn) => handlers.push({ type, fn, once: true }),
    off: (type, fn) => handlers.splice(handlers.findIndex((h) => h.type === type && h.fn === fn), 1),
    triggerRepaint: () => map.repaints++,
  };
  const emit = (type, e = {}) => {
    if (type === 'sourcedata' && e.sourceId === 'warm-up') loaded = e.loaded;
    for (const h of handlers.filter((x) => x.type === type)) {
      if (h.once) handlers.splice(handlers.indexOf(h), 1);
      h.fn(e);
    }
  };
  return { map, order, byId, sources, emit };
}

// A WebGL context recording its calls by name.
function recordingGl() {
  const calls = [];
  return {
    calls,
    gl: new Proxy({}, { get: (t, k) => (/^[A-Z_]+$/.test(k) ? k : (...a) => calls.push([k, ...a])) }),
  };
}

describe('warm-up of the emergency layers', () => {
  const warming = () => {
    const m = mapOfPlan();
    const before = [...m.order];
    assert.equal(warmStyleLayers(m.map, EMERGENCY_LAYERS), true);
    return { ...m, before };
  };

  it('draws a twin of each layer, with its style and filter, over one feature of its own between an empty scissor box and its lifting', () => {
    const { order, byId, sources, emit, before } = warming();
    // Under everything: the box is lifted before the map's own first layer.
    assert.deepEqual(order.slice(0, 4), ['warm-up-scissor-on', 'warm-up-aircraft-emergency', 'warm-up-aircraft-emergency-icon', 'warm-up-scissor-off']);
    assert.deepEqual(order.slice(4), before, 'the app\'s layers stay as they were');
    const features = sources.get('warm-up').data.features;
    assert.deepEqual(WARMED, ['aircraft-emergency', 'aircraft-emergency-icon']);
    for (const id of WARMED) {
      const { id: ownId, source, layout, ...style } = byId.get(id);
      const { id: twinId, source: twinSource, layout: twinLayout, ...twinStyle } = byId.get(`warm-up-${id}`);
      assert.equal(twinSource, 'warm-up');
      assert.deepEqual(twinStyle, style, `${id}: the same type, paint and filter`);
      assert.deepEqual(twinLayout, { ...layout, visibility: 'visible' }, `${id}: the same layout, shown`);
      const filter = featureFilter(style.filter);
      assert.ok(features.length === WARMED.length && features.every((f) => filter.filter({ zoom: 2 }, f)), `${id}: its filter takes the features`);
    }
    for (const [id, want] of [
      ['warm-up-scissor-on', [['enable', 'SCISSOR_TEST'], ['scissor', 0, 0, 0, 0]]],
      ['warm-up-scissor-off', [['disable', 'SCISSOR_TEST']]],
    ]) {
      const { gl, calls } = recordingGl();
      assert.equal(byId.get(id).type, 'custom');
      byId.get(id).render(gl);
      assert.deepEqual(calls, want, id);
    }
    emit('sourcedata', { sourceId: 'warm-up', loaded: true });
    emit('render');
  });

  it('goes once the twins have been drawn: the first frame after their source has loaded', () => {
    const { map, order, sources, emit, before } = warming();
    const steps = [
      ['render', {}, true],
      ['sourcedata', { sourceId: 'aircraft', loaded: true }, true],
      ['sourcedata', { sourceId: 'warm-up', loaded: false }, true],
      ['render', {}, true],
      ['sourcedata', { sourceId: 'warm-up', loaded: true }, true],
      ['render', {}, false],
    ];
    for (const [type, e, held] of steps) {
      emit(type, e);
      assert.equal(order.length > before.length && sources.has('warm-up'), held, `after ${type} ${JSON.stringify(e)}`);
    }
    assert.deepEqual(order, before);
    assert.ok(map.repaints >= 1, 'the frame that draws them is asked for');
    assert.equal(warmStyleLayers(map, EMERGENCY_LAYERS), false, 'once per map');
    assert.deepEqual(order, before);
  });

  it('warms nothing on a map without the layers', () => {
    const { map, order } = mapOfPlan();
    const before = [...order];
    assert.equal(warmStyleLayers(map, [{ id: 'no-such-layer', props: { emergency: true } }]), false);
    assert.deepEqual(order, before);
  });
});
