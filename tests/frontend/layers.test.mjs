import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { validateStyleMin } from '@maplibre/maplibre-gl-style-spec';
import { fixedLayerPlan, aircraftColor, shipColor, groundColor, satelliteColor, SELECTION_COLOR, restackLiveLayers, RESTACK_ORDER } from '../../frontend-dist/map/layers.js';
import { addIconLayer } from '../../frontend-dist/map/iconLayer.js';
import { createUiState } from '../../frontend-dist/core/state.js';
import { ICON_SHAPES, centredCrop } from '../../frontend-dist/map/icons.js';
import { medianTleAgeDays, tleEpochMs, healthRows } from '../../frontend-dist/shell/status.js';
import { SETTINGS_DEFAULTS } from '../../frontend-dist/core/settings.js';

const visibility = (plan) =>
  Object.fromEntries(plan.filter((s) => s.layer).map((s) => [s.layer.id, s.layer.layout?.visibility ?? 'visible']));

describe('fixed layer plan', () => {
  it('adds every source before the layers that read it, and places the rings below their icons', () => {
    const plan = fixedLayerPlan(SETTINGS_DEFAULTS, createUiState());
    const added = new Set();
    for (const step of plan) {
      if (step.source) added.add(step.source);
      if (step.layer) assert.ok(added.has(step.layer.source), `${step.layer.id} reads ${step.layer.source}`);
    }
    const before = Object.fromEntries(plan.filter((s) => s.before).map((s) => [s.layer.id, s.before]));
    assert.deepEqual(before, {
      'aircraft-emergency': 'aircraft-layer',
      'aircraft-notable': 'aircraft-emergency',
      'ships-emergency': 'ships-layer',
      'ships-notable': 'ships-emergency',
      'satellites-visible': 'satellites-layer',
      'satellites-notable': 'satellites-layer',
      'airports-layer': 'aircraft-heatmap',
      'seaports-layer': 'aircraft-heatmap',
    });
  });

  it('installs chip layers by the layer flags, the scene during playback, heatmaps hidden', () => {
    const ui = createUiState();
    ui.showAircraft = true;
    let v = visibility(fixedLayerPlan({ ...SETTINGS_DEFAULTS, notableRings: true, dayNight: true }, ui));
    assert.equal(v['aircraft-layer'], 'visible');
    assert.equal(v['aircraft-notable'], 'visible');
    assert.equal(v['ships-layer'], 'none');
    assert.equal(v['ships-emergency-icon'], 'visible', 'distress stays visible whatever the chip');
    assert.equal(v['night-fill-layer'], 'visible');
    assert.equal(v['night-grad-layer'], 'none');
    for (const id of ['aircraft-heatmap', 'ships-heatmap', 'ground-heatmap', 'satellites-heatmap', 'cameras-heatmap']) {
      assert.equal(v[id], 'none', id);
    }
    ui.playback.active = true;
    ui.playback.layers = { ships: true };
    v = visibility(fixedLayerPlan(SETTINGS_DEFAULTS, ui));
    assert.equal(v['aircraft-layer'], 'none');
    assert.equal(v['ships-layer'], 'visible');
  });
});

// The page adds the plan without MapLibre's own check (map/layers.js installFixedLayers), so every
// plan it can make is checked against the style specification here: each settings' variant,
// with a chip's layers on and during playback.
describe('fixed layer plan against the style specification', () => {
  const selected = () => {
    const ui = createUiState();
    Object.assign(ui, { showAircraft: true, showShips: true, showSatellites: true, showGround: true, showAirports: true, showSeaports: true, showCameras: true });
    Object.assign(ui, { selectedAircraftId: 'abc123', selectedShipMmsi: 230000001, selectedSatId: 25544 });
    return ui;
  };
  const playback = () => {
    const ui = createUiState();
    ui.playback.active = true;
    ui.playback.layers = { aircraft: true, ships: true };
    return ui;
  };
  const cases = [
    ['the defaults', {}, createUiState],
    ['every layer on, a selection of each', { notableRings: true, satVisibleNow: true }, selected],
    ['colour by category and type', { aircraftColorMode: 'category', shipColorMode: 'type', satelliteColorMode: 'category', groundColorMode: 'status' }, selected],
    ['day and night with twilight, scaled icons', { dayNight: true, twilightBands: true, nightOpacity: 0.7, iconScale: 0.5, shipIconScale: 2.5 }, createUiState],
    ['heatmaps over the icons', { heatmapHideIcons: true, heatmapCameras: true }, selected],
    ['playback', {}, playback],
  ];
  for (const [what, changed, ui] of cases) {
    it(`is valid: ${what}`, () => {
      const plan = fixedLayerPlan({ ...SETTINGS_DEFAULTS, ...changed }, ui());
      const style = {
        version: 8,
        glyphs: 'http://127.0.0.1/fonts/{fontstack}/{range}.pbf',
        sources: Object.fromEntries(plan.filter((s) => s.source).map((s) => [s.source, s.spec])),
        layers: plan.filter((s) => s.layer).map((s) => s.layer),
      };
      assert.ok(style.layers.length > 20 && Object.keys(style.sources).length > 8, 'the plan has its layers and sources');
      assert.deepEqual(validateStyleMin(style).map((e) => e.message), []);
    });
  }

  it('finds a fault of a layer that the page would otherwise add unchecked', () => {
    const plan = fixedLayerPlan(SETTINGS_DEFAULTS, createUiState());
    const layers = plan.filter((s) => s.layer).map((s) => structuredClone(s.layer));
    layers[0].paint = { ...layers[0].paint, 'fill-opacity': 'half' };
    const style = { version: 8, glyphs: 'http://127.0.0.1/{fontstack}/{range}.pbf', sources: Object.fromEntries(plan.filter((s) => s.source).map((s) => [s.source, s.spec])), layers };
    assert.match(validateStyleMin(style).map((e) => e.message).join('\n'), /fill-opacity/);
  });
});

// A map's layer order with MapLibre's calls for it: moveLayer(id) puts a layer on top,
// moveLayer(id, before) right under `before`.
function orderMap(ids) {
  const order = [...ids];
  const moves = [];
  const map = {
    getLayer: (id) => (order.includes(id) ? { id } : undefined),
    getLayersOrder: () => [...order],
    addLayer: (layer, before) => order.splice(before ? order.indexOf(before) : order.length, 0, layer.id),
    removeLayer: (id) => order.splice(order.indexOf(id), 1),
    moveLayer: (id, before) => {
      moves.push(id);
      order.splice(order.indexOf(id), 1);
      order.splice(before ? order.indexOf(before) : order.length, 0, id);
    },
    setLayoutProperty() {},
    setPaintProperty() {},
    setFilter() {},
    queryRenderedFeatures: () => [],
  };
  return { map, order, moves };
}

describe('restack of the live layers', () => {
  it('puts the live layers on top in their order, each icon layer under its label layer, and moves nothing once there', () => {
    const { map, order, moves } = orderMap(['background', 'ships-layer', 'water', 'aircraft-layer', 'trails-layer', 'place-labels', 'cameras-layer']);
    addIconLayer(map, 'aircraft-layer', { id: 'aircraft-icons', type: 'custom' });
    assert.equal(restackLiveLayers(map), true);
    assert.deepEqual(order, ['background', 'water', 'place-labels', 'trails-layer', 'ships-layer', 'aircraft-icons', 'aircraft-layer', 'cameras-layer']);
    assert.deepEqual(
      order.filter((id) => RESTACK_ORDER.includes(id)),
      RESTACK_ORDER.filter((id) => order.includes(id)),
    );
    moves.length = 0;
    assert.equal(restackLiveLayers(map), false, 'in order already');
    assert.deepEqual(moves, []);
  });

  it('restacks again once a layer lies over the live layers or one of them is out of its place', () => {
    const { map, order } = orderMap(['background', 'trails-layer', 'ships-layer', 'aircraft-layer']);
    assert.equal(restackLiveLayers(map), false);
    order.push('measure-line');
    assert.equal(restackLiveLayers(map), true);
    assert.deepEqual(order, ['background', 'measure-line', 'trails-layer', 'ships-layer', 'aircraft-layer']);
    order.splice(order.indexOf('trails-layer'), 1);
    order.push('trails-layer');
    assert.equal(restackLiveLayers(map), true);
    assert.deepEqual(order.slice(-3), ['trails-layer', 'ships-layer', 'aircraft-layer']);
  });
});

describe('colour rules', () => {
  it('colour the selection first and compare with an id no feature has when nothing is selected', () => {
    const s = SETTINGS_DEFAULTS;
    assert.deepEqual(aircraftColor(s, null).slice(0, 3), ['case', ['==', ['get', 'id'], '__NONE__'], SELECTION_COLOR]);
    assert.deepEqual(aircraftColor(s, 'abc123')[1], ['==', ['get', 'id'], 'abc123']);
    assert.equal(shipColor(s, null)[1][2], -1);
    assert.equal(shipColor(s, 230000001)[1][2], 230000001);
    assert.equal(groundColor(s, null)[1][2], '__NONE__');
    assert.equal(satelliteColor(s, 25544)[1][2], '25544');
    assert.equal(aircraftColor(s, null).at(-1), '#4ea1ff');
    assert.equal(aircraftColor({ aircraftColorMode: 'category' }, null).at(-1)[0], 'match');
    assert.equal(shipColor({ shipColorMode: 'type' }, null).at(-1)[0], 'step');
    assert.deepEqual(groundColor({ groundColorMode: 'mode' }, null).slice(-5), [
      ['==', ['get', 'mode'], 'subway'], '#22c55e', ['==', ['get', 'mode'], 'bus'], '#f97316', '#cfd2dc',
    ]);
  });
});

describe('icon shapes', () => {
  it('cuts the subway hole at the size and place of the capsule end', () => {
    const arcs = [];
    const ctx = new Proxy({ arc: (...a) => arcs.push(a) }, { get: (t, k) => t[k] ?? (() => {}), set: () => true });
    ICON_SHAPES['subway-icon'](ctx);
    assert.equal(arcs.length, 1, 'the hole (the ends are arcTo corners)');
    const [x, y, r] = arcs.at(-1);
    assert.ok(Math.abs(x - (29 - 0.6 * 4.5)) < 1e-9 && y === 16 && Math.abs(r - 0.32 * 4.5) < 1e-9, JSON.stringify(arcs.at(-1)));
  });
});

describe('icon crop', () => {
  // Pixels of a 32 x 32 canvas that hold something, as [x0, y0, x1, y1] boxes (ends excluded).
  const filled = (...boxes) => (x, y) => boxes.some(([x0, y0, x1, y1]) => x >= x0 && x < x1 && y >= y0 && y < y1);
  const cases = [
    ['a shape centred on the canvas keeps one clear pixel around it', [[10, 3, 22, 29]], { x: 9, y: 2, width: 14, height: 28 }],
    ['an off-centre shape keeps the canvas centre as its own', [[20, 14, 24, 18]], { x: 7, y: 13, width: 18, height: 6 }],
    ['a single pixel next to the centre', [[16, 16, 17, 17]], { x: 14, y: 14, width: 4, height: 4 }],
    ['a shape across the canvas keeps its whole width', [[0, 10, 32, 12]], { x: 0, y: 9, width: 32, height: 14 }],
    ['two parts: the box holds both', [[4, 15, 6, 17], [15, 28, 17, 30]], { x: 3, y: 1, width: 26, height: 30 }],
  ];
  for (const [what, boxes, want] of cases) {
    it(what, () => {
      const got = centredCrop(32, 32, filled(...boxes));
      assert.deepEqual(got, want);
      assert.equal(got.x * 2 + got.width, 32, 'centred across');
      assert.equal(got.y * 2 + got.height, 32, 'centred down');
      for (const [x0, y0, x1, y1] of boxes) {
        // A clear pixel on every side, but where the shape reaches the canvas's own edge.
        const clear = (lo, hi, from, size) => (lo > from || lo === 0) && (hi < from + size || hi === 32);
        assert.ok(clear(x0, x1, got.x, got.width) && clear(y0, y1, got.y, got.height), `${what}: the shape lies inside with a clear border`);
      }
    });
  }
});

describe('median TLE age', () => {
  const line1 = (epoch) => `1 25544U 98067A   ${epoch}  .00016717  00000-0  10270-3 0  9005`;
  it('reads line 1 epochs and takes the middle of a sample', () => {
    assert.equal(tleEpochMs({ l1: line1('25001.50000000') }), Date.UTC(2025, 0, 1, 12));
    assert.equal(tleEpochMs({ l1: line1('99365.00000000') }), Date.UTC(1999, 11, 31));
    assert.equal(tleEpochMs({ rec: { jdsatepoch: 2440587.5, jdsatepochF: 0.5 } }), 43200000);
    const now = Date.UTC(2025, 0, 11, 12);
    const sats = ['25001.50000000', '25010.50000000', '25009.50000000'].map((e) => ({ l1: line1(e) }));
    assert.equal(medianTleAgeDays(sats, now), 2);
    assert.equal(medianTleAgeDays([], now), null);
    assert.equal(medianTleAgeDays([{ l1: 'garbage' }], now), null);
    const many = Array.from({ length: 1000 }, (_, i) => ({ l1: line1(i < 600 ? '25001.50000000' : '25011.50000000') }));
    assert.equal(medianTleAgeDays(many, now), 10, 'every fifth of 1000 is sampled');
  });
});

describe('satellites health row', () => {
  it('names the catalogue source by the id the backend reports', () => {
    const source = (id) => {
      const report = { satellites: { count: 491, source: id, blocked: id === 'tlemirror', fetchedAt: 100 } };
      const row = healthRows({ report, isOn: () => true, mem: null, nowS: 160 }).find((r) => r.name === '🛰 Satellites');
      return row.detail[0].text;
    };
    assert.equal(source('tlemirror'), '491 satellites · backup source');
    assert.equal(source('spacetrack'), '491 satellites · Space-Track');
    assert.equal(source('anything'), '491 satellites · CelesTrak');
  });
});
