import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { allowWarmUps, coveredRuns, createCircleLayer, createIconLayer, discMeetsBox, iconHitBox, mercatorX, mercatorY, panShift, pictureMatrix, PICTURE_STALE_MS, splitDouble, worldCopies } from '../../frontend-dist/map/iconLayer.js';
import { hideCanvasUntilStyle, skipEmptyClipMasks } from '../../frontend-dist/map/map.js';
import { fixedLayerPlan, SELECTION_COLOR, STALE_COLOR } from '../../frontend-dist/map/layers.js';
import { SATELLITE_CATEGORY_COLORS } from '../../frontend-dist/typeCats.js';
import { createSetDataQueue } from '../../frontend-dist/map/render.js';
import { createUiState } from '../../frontend-dist/core/state.js';
import { SETTINGS_DEFAULTS } from '../../frontend-dist/core/settings.js';

// The icon layers of the install plan, with the very style the app gives them.
function planLayer(domain, settings = SETTINGS_DEFAULTS, ui = createUiState()) {
  const step = fixedLayerPlan(settings, ui).find((s) => s.icons === `${domain}-icons`);
  return createIconLayer(step.spec);
}

// A map that only holds sources (no GL: the layer keeps its instances in its own arrays).
function sourcesOnly() {
  const sources = new Map();
  const map = { getSource: (id) => sources.get(id), getZoom: () => 6, triggerRepaint() { map.repaints++; }, repaints: 0 };
  const queue = createSetDataQueue({ getSource: (id) => sources.get(id) });
  const add = (id) => {
    const s = { loaded: () => true, setData: (d) => (s._data = d), updateData: () => {} };
    sources.set(id, s);
    return s;
  };
  return { map, queue, add };
}

const plane = (id, lon, lat, props = {}) => ({
  type: 'Feature', id, geometry: { type: 'Point', coordinates: [lon, lat] },
  properties: { id, hdg: 90, acClass: 'large', onGround: false, ageClass: 'live', ...props },
});

describe('icon layer', () => {
  it('keeps one instance per feature of its source, frame after frame, from what the queue wrote', () => {
    const { map, queue, add } = sourcesOnly();
    add('aircraft');
    const layer = planLayer('aircraft');
    layer.onAdd(map);
    const fleet = Array.from({ length: 10 }, (_, i) => plane(`a${i}`, i, 0));
    const stamps = (fs, over = {}) => new Map(fs.map((f) => [f.id, over[f.id] ?? 1]));
    queue.queueFeatures('aircraft', fleet, stamps(fleet));
    assert.equal(layer.stats().count, 10);
    // A diff: a0 leaves, a1 moves (new stamp), a10 comes; then a whole collection (more than half new).
    const moved = plane('a1', 50, 10);
    const next = [moved, ...fleet.slice(2), plane('a10', -20, 5)];
    queue.queueFeatures('aircraft', next, stamps(next, { a1: 2 }));
    const repaints = map.repaints;
    queue.queueFeatures('aircraft', next, stamps(next, { a1: 2 }));
    assert.equal(map.repaints, repaints, 'a write that changes nothing asks for no frame');
    assert.equal(layer.stats().count, 10);
    assert.equal(layer.instance('a0'), null);
    assert.ok(Math.abs(layer.instance('a1').x - mercatorX(50)) < 1e-12);
    assert.ok(Math.abs(layer.instance('a1').y - mercatorY(10)) < 1e-12);
    assert.ok(Math.abs(layer.instance('a10').x - mercatorX(-20)) < 1e-12);
    // Every instance still holds its own feature after the swaps of the removal.
    for (const f of next) assert.ok(Math.abs(layer.instance(f.id).x - mercatorX(f.geometry.coordinates[0])) < 1e-12, f.id);
    const fresh = Array.from({ length: 6 }, (_, i) => plane(`b${i}`, i, 1));
    queue.queueFeatures('aircraft', fresh, stamps(fresh));
    assert.equal(layer.stats().count, 6);
    assert.equal(layer.instance('a5'), null);
    queue.queueSetData('aircraft', { type: 'FeatureCollection', features: [] });
    assert.equal(layer.stats().count, 0);
  });

  it('evaluates the symbol style per feature: icon by class, rotation, colour rule, filter', () => {
    const ui = createUiState();
    ui.selectedAircraftId = 'sel';
    const layer = planLayer('aircraft', SETTINGS_DEFAULTS, ui);
    layer.setFeatures([
      plane('sel', 0, 0),
      plane('heli', 0, 0, { acClass: 'heli', hdg: 45 }),
      plane('ground', 0, 0, { onGround: true, acClass: 'glider' }),
      plane('lost', 0, 0, { ageClass: 'lost', hdg: null }),
      plane('flying', 0, 0, { acClass: 'bizjet', hdg: 400 }),
    ]);
    const got = (id) => {
      const { icon, rotation, color } = layer.instance(id);
      return { icon, rotation, color };
    };
    assert.deepEqual(got('sel'), { icon: 'aircraft-icon', rotation: 90, color: SELECTION_COLOR });
    assert.deepEqual(got('heli'), { icon: 'heli-icon', rotation: 45, color: '#4ea1ff' });
    assert.deepEqual(got('ground'), { icon: 'glider-icon', rotation: 90, color: '#ff6b6b' });
    assert.deepEqual(got('lost'), { icon: 'aircraft-icon', rotation: 0, color: STALE_COLOR });
    assert.deepEqual(got('flying'), { icon: 'bizjet-icon', rotation: 400, color: '#4ea1ff' });
    layer.setFilter(['==', ['get', 'acClass'], 'heli']);
    assert.deepEqual(['sel', 'heli', 'ground'].map((id) => layer.instance(id).color), [null, '#4ea1ff', null]);
    layer.setFilter(null);
    layer.setPaint('icon-color', '#123456');
    assert.equal(layer.instance('ground').color, '#123456');
  });

  it('rotates ships by heading, then course, and colours them by the ships rule', () => {
    const layer = planLayer('ships');
    const ship = (mmsi, props) => ({ type: 'Feature', id: mmsi, geometry: { type: 'Point', coordinates: [1, 1] }, properties: { mmsi, ...props } });
    layer.setFeatures([ship(1, { hdg: 10, cog: 20, sog: 5 }), ship(2, { cog: 20, sog: 0 }), ship(3, { ageClass: 'offline', sog: 9 })]);
    assert.deepEqual([1, 2, 3].map((k) => [layer.instance(k).rotation, layer.instance(k).color]), [[10, '#6fe6a3'], [20, '#ff6b6b'], [0, STALE_COLOR]]);
  });
});

describe('circle layer', () => {
  const satellite = (satId, props = {}) => ({
    type: 'Feature', id: satId, geometry: { type: 'Point', coordinates: [10, 20] },
    properties: { satId, name: `SAT ${satId}`, satType: 'nav', ...props },
  });
  const planCircles = (settings, ui) => {
    const step = fixedLayerPlan(settings, ui).find((s) => s.icons === 'satellites-circles');
    return { step, layer: createCircleLayer(step.spec) };
  };

  it('draws under the satellites layer, which keeps their style but is never drawn nor tiled', () => {
    const plan = fixedLayerPlan(SETTINGS_DEFAULTS, createUiState());
    const { step } = planCircles(SETTINGS_DEFAULTS, createUiState());
    const speaker = plan.find((s) => s.layer?.id === 'satellites-layer').layer;
    assert.equal(step.under, 'satellites-layer');
    assert.equal(step.kind, 'circle');
    assert.ok(speaker.minzoom > 18, 'the speaker starts above the map\'s deepest zoom');
    assert.deepEqual(step.spec.paint, speaker.paint);
    // After the rings, so that they are placed under the circles as they were under the layer.
    const at = (pred) => plan.findIndex(pred);
    assert.ok(at((s) => s === plan.find((x) => x.icons === 'satellites-circles')) > at((s) => s.layer?.id === 'satellites-notable'));
  });

  it('colours each satellite by the rule of the settings and the selection, and hides what the filter leaves out', () => {
    const ui = createUiState();
    ui.selectedSatId = 2;
    for (const [mode, want] of [
      ['single', ['#ffb84e', SELECTION_COLOR, '#ffb84e']],
      ['category', [SATELLITE_CATEGORY_COLORS.nav, SELECTION_COLOR, SATELLITE_CATEGORY_COLORS.weather]],
    ]) {
      const { layer } = planCircles({ ...SETTINGS_DEFAULTS, satelliteColorMode: mode }, ui);
      layer.setFeatures([satellite(1), satellite(2), satellite(3, { satType: 'weather' })]);
      assert.deepEqual([1, 2, 3].map((k) => layer.instance(k).color), want, mode);
      layer.setFilter(['==', ['get', 'satType'], 'weather']);
      assert.deepEqual([1, 2, 3].map((k) => layer.instance(k).color), [null, null, want[2]], `${mode}, filtered`);
      layer.setPaint('circle-color', '#010203');
      assert.equal(layer.instance(3).color, '#010203');
    }
  });

  it('catches a satellite by its disc', () => {
    for (const [box, hit] of [
      [{ x1: 100, y1: 50, x2: 100, y2: 50 }, true],
      [{ x1: 103, y1: 50, x2: 103, y2: 50 }, true],
      [{ x1: 102.2, y1: 52.2, x2: 102.2, y2: 52.2 }, false],
      [{ x1: 90, y1: 40, x2: 110, y2: 60 }, true],
      [{ x1: 102, y1: 40, x2: 110, y2: 49 }, true],
      [{ x1: 103, y1: 40, x2: 110, y2: 48 }, false],
    ]) {
      assert.equal(discMeetsBox(100, 50, 3, box), hit, JSON.stringify(box));
    }
  });
});

// A WebGL context that keeps the state a draw reads (program, capabilities, blending, texture,
// attribute pointers, buffer contents) and records each draw with that state.
function recordingGl() {
  const draws = [];
  const caps = new Set();
  const attribs = new Map();
  const bound = {};
  let program = null;
  let framebuffer = null;
  let blend = null;
  let unit = 'TEXTURE0';
  const textures = {};
  let made = 0;
  const object = (what) => ({ what, n: ++made, data: new Uint8Array(0) });
  const bytesOf = (d) => new Uint8Array(d.buffer.slice(d.byteOffset, d.byteOffset + d.byteLength));
  const draw = (mode, first, n) => {
    draws.push({
      mode, first, n, target: framebuffer?.n ?? null,
      state: JSON.stringify({
        program: program?.n, caps: [...caps].sort(), blend, texture: textures[unit]?.n ?? null,
        attribs: [...attribs].filter(([, a]) => a.on).sort(([i], [j]) => i - j),
      }),
      vertices: bound.ARRAY_BUFFER.data.slice(),
      indices: new Uint32Array(bound.ELEMENT_ARRAY_BUFFER.data.slice().buffer),
    });
  };
  const gl = {
    createProgram: () => object('program'), createShader: () => object('shader'),
    createBuffer: () => object('buffer'), createTexture: () => object('texture'),
    createFramebuffer: () => object('framebuffer'), bindFramebuffer: (t, fb) => (framebuffer = fb),
    checkFramebufferStatus: () => 'FRAMEBUFFER_COMPLETE',
    getShaderParameter: () => true, getProgramParameter: () => true, getExtension: () => ({}),
    getUniformLocation: (p, name) => name,
    getAttribLocation: (p, name) => ['a_pos', 'a_turn', 'a_color', 'a_shape', 'a_px'].indexOf(name),
    useProgram: (p) => (program = p),
    enable: (c) => caps.add(c), disable: (c) => caps.delete(c),
    blendFunc: (a, b) => (blend = [a, b]),
    activeTexture: (u) => (unit = u),
    bindTexture: (t, tex) => (textures[unit] = tex),
    bindBuffer: (target, b) => (bound[target] = b),
    bufferData: (target, d) => (bound[target].data = bytesOf(d)),
    bufferSubData: (target, at, d) => bound[target].data.set(bytesOf(d), at),
    enableVertexAttribArray: (i) => (attribs.get(i) ? (attribs.get(i).on = true) : attribs.set(i, { on: true })),
    disableVertexAttribArray: (i) => attribs.get(i) && (attribs.get(i).on = false),
    vertexAttribPointer: (i, ...rest) => attribs.set(i, { on: attribs.get(i)?.on ?? false, pointer: rest }),
    drawingBufferWidth: 800, drawingBufferHeight: 600,
    drawElements: (mode, n, type, at) => draw(mode, at / 4, n),
    drawArrays: (mode, first, n) => draw(mode, first, n),
  };
  return {
    draws,
    gl: new Proxy(gl, {
      get: (t, k) => (k in t ? t[k] : /^[A-Z0-9_]+$/.test(k) ? k : () => {}),
    }),
  };
}

// The map a custom layer is drawn by, at world view over one source.
// A map past its first idle (its layers' warm-ups let) unless `opts.idle` is false.
function drawingMap({ idle = true } = {}) {
  const { map, add } = sourcesOnly();
  add('aircraft');
  add('satellites');
  Object.assign(map, {
    getCenter: () => ({ wrap: () => ({ lng: 0, lat: 0 }) }),
    getBounds: () => ({ getWest: () => -170, getEast: () => 170 }),
    getBearing: () => 0,
    getPixelRatio: () => 1,
    transform: { worldSize: 1024, cameraToCenterDistance: 600, width: 1000, height: 700 },
  });
  if (idle) allowWarmUps(map);
  return map;
}

describe('icon layer warm-up', () => {
  // A blank canvas per icon stands for the icons' shapes.
  const blank = () => ({ width: 8, height: 8, getContext: () => ({ getImageData: (x, y, w, h) => ({ data: new Uint8ClampedArray(w * h * 4) }) }) });
  const KINDS = [
    {
      name: 'aircraft icons',
      make: () => createIconLayer(fixedLayerPlan(SETTINGS_DEFAULTS, createUiState()).find((s) => s.icons === 'aircraft-icons').spec, { makeCanvas: blank }),
      feature: (i) => plane(`p${i}`, i, i),
      // A feature is four vertices of 28 bytes, one quad of six indices; the shown flag is byte 23.
      drawn: (d) => d.n / 6,
      vertexOf: (d, k) => d.indices[d.first + k],
      vertices: 4,
    },
    {
      name: 'satellite circles',
      make: () => createCircleLayer(fixedLayerPlan(SETTINGS_DEFAULTS, createUiState()).find((s) => s.icons === 'satellites-circles').spec),
      feature: (i) => ({ type: 'Feature', id: i, geometry: { type: 'Point', coordinates: [i, i] }, properties: { satId: i, satType: 'nav' } }),
      // A circle is the first vertex of its quad.
      drawn: (d) => d.n,
      vertexOf: (d, k) => (d.first + k) * 4,
      vertices: 1,
    },
  ];
  // A draw of the features' program (its position attribute on), not of the picture's.
  const isFeatures = (d) => JSON.parse(d.state).attribs.some(([i]) => i === 0);
  const shownFlags = (kind, d) => Array.from({ length: kind.drawn(d) * kind.vertices }, (_, k) => d.vertices[kind.vertexOf(d, k) * 28 + 23]);

  // Each case: what happens before each frame, and what each frame draws: 'warm-up' (one hidden
  // feature), a number of features, or nothing.
  const CASES = [
    ['an empty layer warms up once, then draws its first data', [[], [], [['features', 3]]], ['warm-up', null, 3]],
    ['a hidden layer (its chip off) warms up too', [[['hide']], [['features', 2]], [['show']]], ['warm-up', null, 2]],
    ['a layer holding features at its first frame draws them, no warm-up', [[['features', 2]], [['hide']], [['features', 4], ['show']]], [2, null, 4]],
    ['a layer added again over a new program warms up again', [[], [['remove'], ['add']], [['features', 1]]], ['warm-up', 'warm-up', 1]],
    // Before the map's first idle an empty layer waits; one with data draws it (its own warm-up).
    ['before the first idle an empty layer draws nothing; once let, it warms up', [[], [['let']], [['features', 2]]], [null, 'warm-up', 2], false],
    ['before the first idle a layer with data draws it, and needs no warm-up once let', [[['features', 3]], [['let']]], [3, 3], false],
  ];

  for (const kind of KINDS) {
    for (const [name, steps, want, idle = true] of CASES) {
      it(`${kind.name}: ${name}`, () => {
        const map = drawingMap({ idle });
        const { gl, draws } = recordingGl();
        const layer = kind.make();
        layer.onAdd(map, gl);
        layer.setVisible(true); // as with its chip on
        const got = [];
        for (const before of steps) {
          for (const [what, n] of before) {
            if (what === 'features') layer.setFeatures(Array.from({ length: n }, (_, i) => kind.feature(i)));
            else if (what === 'hide' || what === 'show') layer.setVisible(what === 'show');
            else if (what === 'remove') layer.onRemove();
            else if (what === 'let') allowWarmUps(map);
            else layer.onAdd(map, gl);
          }
          const from = draws.length;
          layer.render(gl, new Float64Array(16).fill(0.5));
          // The features' draws on the canvas; a warm-up draws the pan picture's two too.
          const frameDraws = draws.slice(from);
          const onCanvas = frameDraws.filter((x) => x.target === null && isFeatures(x));
          assert.ok(onCanvas.length <= 1, 'one draw a frame at most');
          const d = onCanvas[0];
          if (d && shownFlags(kind, d).every((f) => f === 0)) {
            const intoPicture = frameDraws.filter((x) => x.target !== null);
            assert.deepEqual(intoPicture.map((x) => x.state), [d.state], 'the warm-up drew into a picture in the same state');
            const picture = frameDraws.filter((x) => !isFeatures(x));
            assert.equal(picture.length, 1, 'and one picture over the canvas');
            assert.ok(new Float32Array(picture[0].vertices.buffer).every((v) => v < -1e5), 'outside the clip space');
          }
          draws.splice(from, frameDraws.length, ...onCanvas);
          if (!d) got.push(null);
          else if (shownFlags(kind, d).every((f) => f === 0)) got.push(kind.drawn(d) === 1 ? 'warm-up' : `${kind.drawn(d)} hidden`);
          else {
            assert.ok(shownFlags(kind, d).every((f) => f === 255), 'every feature drawn is shown');
            got.push(kind.drawn(d));
          }
        }
        assert.deepEqual(got, want);
        // A warm-up drew in the very state of the draws of features by the same program.
        const warm = draws.filter((d) => shownFlags(kind, d).every((f) => f === 0));
        const real = draws.filter((d) => !warm.includes(d));
        const programOf = (d) => JSON.parse(d.state).program;
        let compared = 0;
        for (const w of warm) {
          for (const r of real.filter((x) => programOf(x) === programOf(w))) {
            assert.equal(w.state, r.state);
            compared++;
          }
        }
        if (warm.length && real.length) assert.ok(compared > 0, 'the program warmed up drew features');
      });
    }
  }
});

describe('icon layer programs', () => {
  const blank = () => ({ width: 8, height: 8, getContext: () => ({ getImageData: (x, y, w, h) => ({ data: new Uint8ClampedArray(w * h * 4) }) }) });
  const plan = fixedLayerPlan(SETTINGS_DEFAULTS, createUiState());
  const make = {
    aircraft: () => createIconLayer(plan.find((s) => s.icons === 'aircraft-icons').spec, { makeCanvas: blank }),
    ships: () => createIconLayer(plan.find((s) => s.icons === 'ships-icons').spec, { makeCanvas: blank }),
    satellites: () => createCircleLayer(plan.find((s) => s.icons === 'satellites-circles').spec),
  };
  // The recording context, with its programs made and deleted counted.
  function countingGl() {
    const { gl, draws } = recordingGl();
    const made = [];
    const deleted = [];
    const counting = new Proxy(gl, {
      get: (t, k) => {
        if (k === 'createProgram') return () => made.push(t.createProgram()) && made.at(-1);
        if (k === 'deleteProgram') return (p) => deleted.push(p);
        return t[k];
      },
    });
    return { gl: counting, draws, made, deleted };
  }
  const programOf = (d) => JSON.parse(d.state).program;

  it('one program per pair of shaders on a context, whichever layers draw with it; the last layer let go deletes it', () => {
    const map = drawingMap({ idle: false });
    const one = countingGl();
    const layers = Object.fromEntries(Object.entries(make).map(([k, f]) => [k, f()]));
    for (const l of Object.values(layers)) {
      l.onAdd(map, one.gl);
      l.setVisible(true);
      l.render(one.gl, new Float64Array(16).fill(0.5));
    }
    assert.equal(one.made.length, 0, 'no program for an empty layer before the first idle');
    allowWarmUps(map);
    for (const l of Object.values(layers)) l.render(one.gl, new Float64Array(16).fill(0.5)); // each layer warms up
    // The icons' program, the circles' and the pan picture's, each once for the three layers.
    assert.equal(one.made.length, 3);
    const [aircraftDraw, shipsDraw, satellitesDraw] = ['aircraft', 'ships', 'satellites'].map((k, i) => one.draws.filter((d) => d.target === null)[i * 2]);
    assert.equal(programOf(aircraftDraw), programOf(shipsDraw));
    assert.notEqual(programOf(aircraftDraw), programOf(satellitesDraw));
    // Another context compiles its own.
    const two = countingGl();
    const other = make.aircraft();
    other.onAdd(map, two.gl);
    other.render(two.gl, new Float64Array(16).fill(0.5));
    assert.equal(two.made.length, 2);
    // Letting go: the ships' layer leaves the icons' and the picture's program to the aircraft.
    layers.ships.onRemove();
    assert.deepEqual(one.deleted, []);
    layers.aircraft.render(one.gl, new Float64Array(16).fill(0.5));
    layers.satellites.onRemove();
    assert.deepEqual(one.deleted.map((p) => p.n).sort(), [programOf(satellitesDraw)]);
    layers.aircraft.onRemove();
    assert.equal(new Set(one.deleted).size, 3, 'each program deleted once');
    assert.deepEqual(two.deleted, []);
    // A layer added again after all were let go compiles afresh.
    layers.aircraft.onAdd(map, one.gl);
    layers.aircraft.render(one.gl, new Float64Array(16).fill(0.5));
    assert.equal(one.made.length, 5);
  });
});

describe('tile masks', () => {
  // A painter that records the masks it draws, over tiles holding buckets of some layers.
  function painterOver(tiles) {
    const drawn = [];
    const painter = { _renderTileClippingMasks(layer, ids) { drawn.push([layer.id, ids.length]); } };
    const cache = { getTile: (id) => ({ getBucket: (layer) => tiles[id]?.includes(layer.id) ? {} : undefined }) };
    const map = { painter, style: { sourceCaches: { routes: cache } } };
    return { map, painter, drawn };
  }

  it('are drawn only for a layer that has something in one of the tiles', () => {
    const { map, painter, drawn } = painterOver({ a: ['route-line'], b: [] });
    assert.equal(skipEmptyClipMasks(map), true);
    for (const [id, tiles] of [['orbit-line', ['a', 'b']], ['route-line', ['b', 'a']], ['route-line', []], ['foot-fill', ['b']]]) {
      painter._renderTileClippingMasks({ id, source: 'routes' }, tiles);
    }
    assert.deepEqual(drawn, [['route-line', 2], ['route-line', 0]]);
    assert.equal(skipEmptyClipMasks({ painter: {} }), false, 'a painter without masks is left alone');
  });
});

describe('the map canvas before the first style', () => {
  it('is out of sight until the first style load, and stays in sight through the later ones', () => {
    const handlers = [];
    const canvas = { style: { visibility: '' } };
    const map = {
      getCanvas: () => canvas,
      once: (event, fn) => handlers.push([event, fn, true]),
      fire(event) {
        for (const h of [...handlers]) if (h[0] === event) {
          h[1]();
          if (h[2]) handlers.splice(handlers.indexOf(h), 1);
        }
      },
    };
    hideCanvasUntilStyle(map);
    assert.equal(canvas.style.visibility, 'hidden');
    map.fire('style.load');
    assert.equal(canvas.style.visibility, '');
    canvas.style.visibility = 'visible';
    map.fire('style.load');
    assert.equal(canvas.style.visibility, 'visible');
  });
});

describe('icon layer geometry', () => {
  it('splits a coordinate into two floats that add up to it well below a pixel at zoom 22', () => {
    for (const v of [0, 0.5, mercatorX(13.404954), mercatorY(52.520008), 0.999999999]) {
      const [hi, lo] = splitDouble(v);
      assert.equal(Math.fround(hi), hi);
      assert.ok(Math.abs(hi + lo - v) < 1e-13, String(v));
    }
  });

  it('catches an icon by the envelope of its turned quad plus the padding', () => {
    for (const [w, h, deg, halfW, halfH] of [
      [10, 20, 0, 7, 12],
      [10, 20, 90, 12, 7],
      [10, 10, 45, 5 * Math.SQRT2 + 2, 5 * Math.SQRT2 + 2],
    ]) {
      const b = iconHitBox(100, 50, w, h, deg);
      assert.ok(Math.abs(b.x2 - 100 - halfW) < 1e-9 && Math.abs(100 - b.x1 - halfW) < 1e-9, `${w}x${h} at ${deg}°`);
      assert.ok(Math.abs(b.y2 - 50 - halfH) < 1e-9 && Math.abs(50 - b.y1 - halfH) < 1e-9, `${w}x${h} at ${deg}°`);
    }
  });

  it('draws the world copies the view reaches', () => {
    for (const [west, east, copies, want] of [
      [-30, 40, true, [0]],
      [150, 230, true, [0, 1]],
      [-250, -100, true, [-1, 0]],
      [-2000, 2000, true, [-3, -2, -1, 0, 1, 2, 3]],
      [150, 230, false, [0]],
    ]) {
      assert.deepEqual(worldCopies(west, east, copies), want, `${west}..${east}`);
    }
  });
});

// A camera's matrix from mercator to clip space, built as a map builds it: the world scaled to
// the zoom, moved to the centre, turned by the bearing, tilted by the pitch, seen in perspective
// (column-major, as GL reads it).
function cameraMatrix({ center = [0.5, 0.5], zoom = 4, bearing = 0, pitch = 0, width = 800, height = 600 }) {
  const mul = (a, b) => {
    const out = new Float64Array(16);
    for (let c = 0; c < 4; c++) for (let r = 0; r < 4; r++) {
      let v = 0;
      for (let k = 0; k < 4; k++) v += a[4 * k + r] * b[4 * c + k];
      out[4 * c + r] = v;
    }
    return out;
  };
  const m = (rows) => Float64Array.from([0, 1, 2, 3].flatMap((c) => rows.map((row) => row[c])));
  const world = 512 * 2 ** zoom;
  const fov = 0.6435;
  const dist = height / 2 / Math.tan(fov / 2);
  const [n, f] = [1, dist * 10];
  const t = 1 / Math.tan(fov / 2);
  const perspective = m([[t * height / width, 0, 0, 0], [0, t, 0, 0], [0, 0, -(f + n) / (f - n), -2 * f * n / (f - n)], [0, 0, -1, 0]]);
  const [cp, sp] = [Math.cos(pitch * Math.PI / 180), Math.sin(pitch * Math.PI / 180)];
  const [cb, sb] = [Math.cos(bearing * Math.PI / 180), Math.sin(bearing * Math.PI / 180)];
  const steps = [
    perspective,
    m([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, -dist], [0, 0, 0, 1]]),
    m([[1, 0, 0, 0], [0, cp, -sp, 0], [0, sp, cp, 0], [0, 0, 0, 1]]),
    m([[cb, -sb, 0, 0], [sb, cb, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]),
    m([[world, 0, 0, -center[0] * world], [0, -world, 0, center[1] * world], [0, 0, 1, 0], [0, 0, 0, 1]]),
  ];
  const matrix = steps.reduce((a, b) => mul(a, b));
  return { matrix, ref: center, span: width / world, width, height };
}

describe('icon layer pan picture', () => {
  const PX = 1 / (512 * 2 ** 4); // one pixel at zoom 4, in mercator units

  it('moves the picture by what the view moved, and draws again for any other change', () => {
    const was = cameraMatrix({});
    for (const [what, now, want] of [
      ['the same view', {}, [0, 0]],
      ['moved 30 px east and 20 px north', { center: [0.5 + 30 * PX, 0.5 - 20 * PX] }, [-30, -20]],
      ['moved far, past any margin', { center: [0.5 + 2000 * PX, 0.5] }, [-2000, 0]],
      ['zoomed in a little', { zoom: 4.01 }, null],
      ['turned', { bearing: 1 }, null],
      ['tilted', { pitch: 10 }, null],
      ['a canvas of another size', { width: 801 }, null],
    ]) {
      const shift = panShift(was, cameraMatrix(now));
      if (want === null) assert.equal(shift, null, what);
      else assert.ok(shift && shift.every((v, i) => Math.abs(v - want[i]) < 1e-6), `${what}: ${shift}`);
    }
  });

  it('sees a turned map moved as moved, and a tilted one moved as changed (its near and far parts move apart)', () => {
    const turned = panShift(cameraMatrix({ bearing: 90 }), cameraMatrix({ bearing: 90, center: [0.5 + 10 * PX, 0.5] }));
    assert.ok(turned && Math.abs(turned[0]) < 1e-6 && Math.abs(Math.abs(turned[1]) - 10) < 1e-6, String(turned));
    assert.equal(panShift(cameraMatrix({ pitch: 40 }), cameraMatrix({ pitch: 40, center: [0.5, 0.5 + 10 * PX] })), null);
  });

  it('draws the picture only over the cells its features reach, a run of cells per row', () => {
    // Runs as [x0, y0, x1, y1] boxes of the picture's pixels, from their two triangles.
    const boxes = (v) => {
      const out = [];
      for (let i = 0; i < v.length; i += 12) out.push([v[i], v[i + 1], v[i + 8], v[i + 9]]);
      return out;
    };
    for (const [what, points, reach, want] of [
      ['one point inside a cell', [40, 40], 4, [[32, 32, 64, 64]]],
      ['one point reaching over a corner', [63, 63], 4, [[32, 32, 96, 64], [32, 64, 96, 80]]],
      ['two points in cells side by side', [40, 40, 70, 40], 4, [[32, 32, 96, 64]]],
      ['two points a cell apart', [10, 10, 80, 10], 4, [[0, 0, 32, 32], [64, 0, 96, 32]]],
      ['a point at the picture\'s edge (100 × 80)', [99, 79], 2, [[96, 64, 100, 80]]],
      ['points outside the picture, and one reaching into it', [-20, 20, 500, 20, -3, 20], 4, [[0, 0, 32, 32]]],
      ['nothing', [], 4, []],
    ]) {
      const runs = coveredRuns(points, reach, 100, 80, 32);
      assert.deepEqual(boxes(runs.vertices), want, what);
      assert.equal(runs.area, want.reduce((sum, [x0, y0, x1, y1]) => sum + (x1 - x0) * (y1 - y0), 0), what);
    }
    assert.equal(coveredRuns([-20, 20, 500, 20, -3, 20, 40, 40], 4, 100, 80, 32).inside, 2);
  });

  it('moves a picture of what it held a moment ago while the map keeps moving, and draws what it holds once the map stops', () => {
    let t = 0;
    const blank = () => ({ width: 8, height: 8, getContext: () => ({ getImageData: (x, y, w, h) => ({ data: new Uint8ClampedArray(w * h * 4) }) }) });
    const layer = createIconLayer(fixedLayerPlan(SETTINGS_DEFAULTS, createUiState()).find((x) => x.icons === 'aircraft-icons').spec, { makeCanvas: blank, now: () => t });
    const map = drawingMap();
    map.unproject = ([x]) => ({ lng: -180 + (360 * x) / 800 });
    const { gl, draws } = recordingGl();
    layer.onAdd(map, gl);
    layer.setVisible(true);
    // A crowd in a few cells, so that its picture costs less than its icons.
    const crowd = (dx) => Array.from({ length: 200 }, (_, i) => plane(`p${i}`, dx + (i % 4) * 0.1, (i % 3) * 0.1));
    layer.setFeatures(crowd(0));
    const isFeatures = (d) => JSON.parse(d.state).attribs.some(([i]) => i === 0);
    // Each step: the time, how far east the view has moved (px), whether the crowd moved before
    // the frame, and what the frame drew on the canvas.
    const steps = [
      [0, 0, false, 'features'],
      [16, 10, false, 'new picture'],
      [32, 20, true, 'picture'], // the crowd moved: the picture of a moment ago moves on with the map
      [48, 30, false, 'picture'],
      [64, 30, false, 'features'], // the map stopped: what the layer holds
      [80, 40, true, 'features'], // written since the last frame: no picture of it yet
      [96, 50, false, 'new picture'],
      [112, 60, true, 'picture'],
      [112 + PICTURE_STALE_MS, 70, false, 'new picture'], // too old to stand for what it holds
    ];
    const got = [];
    for (const [at, east, moved, want] of steps) {
      t = at;
      if (moved) layer.setFeatures(crowd(at / 100));
      const repaints = map.repaints;
      const from = draws.length;
      layer.render(gl, cameraMatrix({ center: [0.5 + east * PX, 0.5] }).matrix);
      const frame = draws.slice(from).filter((d) => !JSON.parse(d.state).attribs.every(([i]) => i === -1));
      const into = frame.filter((d) => d.target !== null);
      const canvas = frame.filter((d) => d.target === null);
      const drew = canvas.length === 1 && isFeatures(canvas[0]) && into.length === 0 ? 'features'
        : canvas.length === 1 && !isFeatures(canvas[0]) ? (into.length ? 'new picture' : 'picture') : JSON.stringify(frame.map((d) => [d.target, isFeatures(d)]));
      got.push(drew);
      // A frame of an older picture asks for the next, which draws what is held.
      if (drew === 'picture' && moved) assert.ok(map.repaints > repaints, `a frame asked for at ${at} ms`);
    }
    assert.deepEqual(got, steps.map((x) => x[3]));
  });

  it('draws the canvas into the middle of a picture a margin wider on every side', () => {
    const view = cameraMatrix({});
    const m = pictureMatrix(view.matrix, 800, 600, 100);
    // The canvas's corners (clip ±1) land 100 px inside the picture's (1000 × 800) edges.
    const clip = (x, y) => {
      const w = m[3] * x + m[7] * y + m[15];
      return [(m[0] * x + m[4] * y + m[12]) / w, (m[1] * x + m[5] * y + m[13]) / w];
    };
    const half = 400 * PX;
    const [x, y] = clip(0.5 + half, 0.5 + 300 * PX);
    assert.ok(Math.abs((x + 1) / 2 * 1000 - 900) < 1e-6 && Math.abs((y + 1) / 2 * 800 - 100) < 1e-6, `${x}, ${y}`);
  });
});
