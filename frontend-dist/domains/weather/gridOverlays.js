// The forecast grid overlays: WeatherGrid replies through get_weather_grid with a page cache,
// one variable of a grid painted as one image over the globe for the chosen forecast hour, wind
// as moving particles on a canvas over the map, the weather legend and the readout under the
// pointer. Installs the "meteo-grid" and "wind-combined" kinds of the catalogue.
import {
  gridView, hourIndex, sampleAt, rampFor, paintPixels, worldCopies, windSampler, PARTICLE_COLOURS, gridKey, createParticles, advanceParticles,
  MERCATOR_EDGE, PARTICLE_COUNT, FADE, LINE_WIDTH, GRID_FRESH_MS,
} from './grid.js';
import { registerLayerInstaller, GRID_KINDS, layerRow } from './catalogue.js';

const CORNERS = [[-180, MERCATOR_EDGE], [180, MERCATOR_EDGE], [180, -MERCATOR_EDGE], [-180, -MERCATOR_EDGE]];
const BLANK_PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';
const LEGEND_COLLAPSED_KEY = 'vantorix-weather-legend-collapsed';
const FADE_STYLE = `rgba(0,0,0,${FADE})`;

// ctx: { map, doc, uiState, invoke, status, formatWeatherValue, storage }
export function createGridOverlays(ctx) {
  const { map, doc, uiState, status } = ctx;
  const w = () => uiState.weather;
  const gridCache = new Map(); // key → { at, view, variables, model, provider }
  const gridRequestsInFlight = new Map(); // key → { promise, variables, model, provider }
  const gridSamples = new Map(); // variable → { view, matrix }
  const legendItems = new Map(); // overlay id → { row, ramp }
  const handles = () => ctx.handles();

  const containsAll = (have, want) => want.every((v) => have.includes(v));

  function loadWeatherGrid(variables, model) {
    const vars = [...new Set(variables)].sort();
    const provider = w().activeProvider || 'auto';
    const m = model || 'best_match';
    const key = gridKey(vars, m, provider);
    const now = Date.now();
    const fresh = (e) => now - e.at < GRID_FRESH_MS;
    const hit = gridCache.get(key);
    if (hit && fresh(hit)) return Promise.resolve(hit.view);
    for (const e of gridCache.values()) {
      if (fresh(e) && e.model === m && e.provider === provider && containsAll(e.variables, vars)) return Promise.resolve(e.view);
    }
    const pending = gridRequestsInFlight.get(key);
    if (pending) return pending.promise;
    for (const e of gridRequestsInFlight.values()) {
      if (e.model === m && e.provider === provider && containsAll(e.variables, vars)) return e.promise;
    }
    status.setError(null);
    status.addBusy(1);
    const entry = { variables: vars, model: m, provider };
    entry.promise = (async () => {
      try {
        const reply = await ctx.invoke('get_weather_grid', { req: { variables: vars, model: m, provider, forceRefresh: false } });
        const view = gridView(reply, vars);
        gridCache.set(key, { at: Date.now(), view, variables: vars, model: m, provider });
        return view;
      } catch (e) {
        status.setError(String(e?.message ?? e));
        throw e;
      } finally {
        if (gridRequestsInFlight.get(key) === entry) gridRequestsInFlight.delete(key);
        status.addBusy(-1);
      }
    })();
    gridRequestsInFlight.set(key, entry);
    return entry.promise;
  }

  async function loadGridVariable(variable, model) {
    const view = await loadWeatherGrid([variable], model);
    return { ...view, matrix: view.matrices[variable] };
  }

  function neededGridVariables() {
    const out = new Set();
    for (const id of w().activeLayers) {
      const row = layerRow(id);
      if (!row || !GRID_KINDS.has(row.kind)) continue;
      if (row.variable) out.add(row.variable);
      if (row.kind === 'wind-combined') {
        out.add('wind_speed_10m');
        out.add('wind_direction_10m');
      }
    }
    return [...out];
  }

  // ---- painting ------------------------------------------------------------------------------

  const canvasFor = (width, height) => {
    const c = doc.createElement('canvas');
    c.width = width;
    c.height = height;
    return c;
  };

  function beforeLayerId() {
    const layers = map.getStyle()?.layers ?? [];
    return layers.find((l) => l.type === 'symbol')?.id;
  }

  function installGridOverlay(row) {
    const srcId = `wx-${row.id}-src`;
    const lyrId = `wx-${row.id}-lyr`;
    const opacity = w().opacity[row.id] ?? row.opacity;
    map.addSource(srcId, { type: 'image', url: BLANK_PNG, coordinates: CORNERS });
    map.addLayer({ id: lyrId, type: 'raster', source: srcId, paint: { 'raster-opacity': opacity, 'raster-fade-duration': 0 } }, beforeLayerId());
    let view = null;
    let objectUrl = null;
    let gone = false;
    let paintSeq = 0;

    function paint(h) {
      if (gone || !view) return;
      const matrix = view.matrices[row.variable];
      const offset = hourIndex(view, h) * view.gridCount;
      const px = paintPixels(view, matrix, offset, rampFor(row.variable));
      const c = canvasFor(px.width, px.height);
      c.getContext('2d').putImageData(new ImageData(px.data, px.width, px.height), 0, 0);
      const seq = ++paintSeq;
      c.toBlob((blob) => {
        if (gone || seq !== paintSeq || !blob) return;
        const url = URL.createObjectURL(blob);
        const src = map.getSource(srcId);
        if (!src) {
          URL.revokeObjectURL(url);
          return;
        }
        src.updateImage({ url, coordinates: CORNERS });
        if (objectUrl) URL.revokeObjectURL(objectUrl);
        objectUrl = url;
      }, 'image/png');
    }

    async function load(failText) {
      try {
        const v = await loadWeatherGrid(neededGridVariables().concat(row.variable), w().activeModel);
        if (gone) return;
        view = v;
        gridSamples.set(row.variable, { view, matrix: view.matrices[row.variable] });
        paint(w().forecastHour);
        addLegendItem(row, rampFor(row.variable));
        updateWeatherHover();
      } catch (e) {
        console.warn(failText, e);
        status.setError(String(e?.message ?? e));
      }
    }
    load('[weather] meteo-grid install failed:');

    return {
      kind: 'grid',
      setHour: (h) => paint(h),
      setOpacity: (v) => {
        if (map.getLayer(lyrId)) map.setPaintProperty(lyrId, 'raster-opacity', v);
      },
      refresh: () => load('[weather] meteo-grid refresh failed:'),
      disable: () => {
        gone = true;
        gridSamples.delete(row.variable);
        if (map.getLayer(lyrId)) map.removeLayer(lyrId);
        if (map.getSource(srcId)) map.removeSource(srcId);
        if (objectUrl) URL.revokeObjectURL(objectUrl);
        objectUrl = null;
      },
    };
  }

  // ---- wind particles ------------------------------------------------------------------------

  // The bands' segments, one path and one stroke per band, each segment once for every world copy
  // it reaches within `margin` pixels of the canvas's width W. Returns the segments drawn.
  function drawBands(g, bands, copies, worldPx, W, margin) {
    let drawn = 0;
    for (let k = 0; k < bands.length; k++) {
      const { xy, n } = bands[k];
      if (!n) continue;
      g.strokeStyle = PARTICLE_COLOURS[k];
      g.beginPath();
      for (let m = 0; m < copies.length; m++) {
        const dx = copies[m] * worldPx;
        const lo = -margin - dx;
        const hi = W + margin - dx;
        for (let j = 0; j < n; j += 4) {
          const xa = xy[j];
          const xb = xy[j + 2];
          if ((xa < lo && xb < lo) || (xa > hi && xb > hi)) continue;
          g.moveTo(xa + dx, xy[j + 1]);
          g.lineTo(xb + dx, xy[j + 3]);
          drawn++;
        }
      }
      g.stroke();
    }
    return drawn;
  }

  function createParticleField() {
    const container = map.getContainer();
    const canvas = doc.createElement('canvas');
    canvas.id = 'wind-particles-canvas';
    Object.assign(canvas.style, {
      position: 'absolute', left: '0', top: '0', width: '100%', height: '100%', pointerEvents: 'none', zIndex: '9', mixBlendMode: 'screen',
    });
    container.append(canvas);
    const g = canvas.getContext('2d');
    let ratio = 1;
    const resize = () => {
      ratio = Math.min(2, globalThis.devicePixelRatio || 1);
      canvas.width = Math.max(1, Math.round(container.clientWidth * ratio));
      canvas.height = Math.max(1, Math.round(container.clientHeight * ratio));
    };
    resize();
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(resize) : null;
    observer?.observe(container);
    const clear = () => g.clearRect(0, 0, canvas.width, canvas.height);
    map.on('moveend', clear);
    map.on('zoom', clear);

    // While the view is flat the particles are stepped by a worker of their own
    // (particlesWorker.js): each frame hands it the view and the five band buffers and draws what it
    // gave back for the frame before. A tilted or rotated view, or a page without the worker, steps
    // a particle set of its own here. The canvas's data-stepper says which drew last: 'worker' or
    // 'page'.
    const helper = { w: null, failed: false, busy: false, ready: null, wind: null, bands: null };
    const startHelper = () => {
      if (helper.w || helper.failed || typeof Worker !== 'function') return;
      const stopHelper = (why) => {
        console.warn('[weather] particle worker failed, stepping on the page:', why);
        helper.failed = true;
        helper.w?.terminate();
        Object.assign(helper, { w: null, busy: false, ready: null, bands: null });
      };
      try {
        const worker = new Worker(new URL('./particlesWorker.js', import.meta.url), { type: 'module' });
        worker.onmessage = (ev) => {
          if (ev.data?.type !== 'segments') return;
          helper.busy = false;
          helper.ready = ev.data;
        };
        worker.onerror = (e) => stopHelper(e?.message ?? e);
        helper.w = worker;
        helper.bands = PARTICLE_COLOURS.map(() => ({ xy: new Float32Array(PARTICLE_COUNT * 4), n: 0 }));
      } catch (e) {
        stopHelper(e?.message ?? e);
      }
    };
    let local = null; // { ps, bands } of the page's own stepping, made when first needed
    let speed = null;
    let direction = null;
    let sampler = null; // the wind of the grids' shown hour
    let raf = 0;
    let stopped = false;
    const stats = { frames: 0, drawn: 0 };
    const project = (lon, lat) => map.project([lon, lat]);
    // The last frame's projection, as advanceParticles reads it.
    const view = { flat: false, keep: false, stamp: 0, worldW: 0, shiftX: 0, shiftY: 0, vh: 0, ratio: 1, project };

    // Trails fade by keeping 97 % of the alpha each frame, then the frame's segments go on.
    function paint(bands, copies, worldPx) {
      const W = canvas.width;
      const H = canvas.height;
      stats.frames++;
      g.globalCompositeOperation = 'destination-in';
      g.fillStyle = FADE_STYLE;
      g.fillRect(0, 0, W, H);
      g.globalCompositeOperation = 'source-over';
      g.lineWidth = LINE_WIDTH * ratio;
      stats.drawn += drawBands(g, bands, copies, worldPx, W, 30 * ratio);
    }

    function frame() {
      raf = 0;
      if (stopped) return;
      raf = requestAnimationFrame(frame);
      if (!speed || !direction) return;
      const W = canvas.width;
      const H = canvas.height;
      const vw = W / ratio;
      const c = map.getCenter();
      const x0 = map.project([0, c.lat]).x;
      const worldW = 512 * 2 ** map.getZoom();
      const copies = worldCopies(x0, worldW, vw);
      const offset = hourIndex(speed, w().forecastHour) * speed.gridCount;
      if (sampler?.speed !== speed.matrix || sampler.direction !== direction.matrix || sampler.offset !== offset) {
        sampler = windSampler(speed, speed.matrix, direction.matrix, offset);
      }
      // A flat view (no pitch, no rotation) maps world pixels to the screen by a shift alone: the
      // shift is read off one projected point and each particle's point worked out from it, where
      // a rotated or tilted view asks the map for every point. A particle's end point is kept for
      // the next frame's start while the view stays where it was.
      const flat = map.getPitch() === 0 && map.getBearing() % 360 === 0;
      let shiftX = 0;
      let shiftY = 0;
      if (flat) {
        const o = map.project([0, 0]);
        shiftX = o.x - worldW / 2;
        shiftY = o.y - worldW / 2;
        startHelper();
      }
      const worker = flat ? helper.w : null;
      // The worker still at the last frame's step: this frame draws nothing, as none had come.
      if (worker && helper.busy) return;
      view.keep = flat && view.flat && view.shiftX === shiftX && view.shiftY === shiftY && view.worldW === worldW;
      view.stamp++;
      view.flat = flat;
      view.shiftX = shiftX;
      view.shiftY = shiftY;
      view.worldW = worldW;
      view.vh = H / ratio;
      view.ratio = ratio;
      if (worker) {
        if (helper.wind !== sampler) {
          const n = speed.gridCount;
          const grid = { rows: speed.rows, cols: speed.cols, latTop: speed.latTop, latStep: speed.latStep };
          worker.postMessage({ type: 'wind', view: grid, speed: speed.matrix.slice(offset, offset + n), direction: direction.matrix.slice(offset, offset + n) });
          helper.wind = sampler;
        }
        const done = helper.ready;
        helper.ready = null;
        if (done) {
          paint(done.bands, done.view.copies, done.view.worldW * done.view.ratio);
          if (canvas.dataset.stepper !== 'worker') canvas.dataset.stepper = 'worker';
        }
        const bands = done ? done.bands : helper.bands;
        const { keep, stamp, vh } = view;
        worker.postMessage({ type: 'step', view: { flat, keep, stamp, worldW, shiftX, shiftY, vh, ratio, copies }, bands }, bands.map((b) => b.xy.buffer));
        helper.busy = true;
        return;
      }
      local ??= { ps: createParticles(PARTICLE_COUNT), bands: PARTICLE_COLOURS.map(() => ({ xy: new Float32Array(PARTICLE_COUNT * 4), n: 0 })) };
      advanceParticles(local.ps, sampler, view, local.bands);
      paint(local.bands, copies, worldW * ratio);
      if (canvas.dataset.stepper !== 'page') canvas.dataset.stepper = 'page';
    }

    return {
      canvas,
      stats,
      setGrids(s, d) {
        speed = s;
        direction = d;
        gridSamples.set('wind_speed_10m', { view: s, matrix: s.matrix });
        if (!raf && !stopped) raf = requestAnimationFrame(frame);
      },
      stop() {
        stopped = true;
        if (raf) cancelAnimationFrame(raf);
        raf = 0;
        map.off('moveend', clear);
        map.off('zoom', clear);
        observer?.disconnect();
        helper.w?.terminate();
        helper.w = null;
        canvas.remove();
      },
    };
  }

  let particleField = null;

  function installWindLayer(row) {
    const raster = installGridOverlay(row);
    const field = createParticleField();
    particleField = field;
    let gone = false;
    const load = async (fail) => {
      try {
        const view = await loadWeatherGrid(neededGridVariables(), w().activeModel);
        if (gone) return;
        const s = view.matrices.wind_speed_10m;
        const d = view.matrices.wind_direction_10m;
        if (!s?.length || !d?.length) throw new Error('wind data not available from current provider');
        field.setGrids({ ...view, matrix: s }, { ...view, matrix: d });
      } catch (e) {
        console.warn(fail, e);
        status.setError(String(e?.message ?? e));
      }
    };
    load('[weather] wind particles install failed:');
    return {
      kind: 'wind',
      setHour: (h) => raster.setHour(h),
      setOpacity: (v) => raster.setOpacity(v),
      refresh: async () => {
        raster.refresh();
        try {
          const [s, d] = await Promise.all([
            loadGridVariable('wind_speed_10m', w().activeModel),
            loadGridVariable('wind_direction_10m', w().activeModel),
          ]);
          if (!gone) field.setGrids(s, d);
        } catch (e) {
          console.warn('[weather] particles refresh failed:', e);
          status.setError(String(e?.message ?? e));
        }
      },
      disable: () => {
        gone = true;
        raster.disable();
        field.stop();
        gridSamples.delete('wind_speed_10m');
        if (particleField === field) particleField = null;
      },
      field,
    };
  }

  // ---- legend --------------------------------------------------------------------------------

  const el = (id) => doc.getElementById(id);
  const fmt = (variable, v) => ctx.formatWeatherValue(variable, v);

  function legendItemNode(row, ramp) {
    const first = ramp[0][0];
    const last = ramp[ramp.length - 1][0];
    const stops = ramp.map(([v, r, g, b, a]) => `rgba(${r}, ${g}, ${b}, ${(a / 255).toFixed(3)}) ${(((v - first) / (last - first)) * 100).toFixed(1)}%`);
    const item = doc.createElement('div');
    item.id = `wl-item-${row.id}`;
    item.className = 'wl-item';
    const title = doc.createElement('div');
    title.className = 'wl-title';
    title.textContent = `${row.icon} ${row.label}`;
    const bar = doc.createElement('div');
    bar.className = 'wl-gradient';
    bar.style.background = `linear-gradient(to right, ${stops.join(', ')})`;
    const scale = doc.createElement('div');
    scale.className = 'wl-scale';
    const lo = doc.createElement('span');
    lo.textContent = fmt(row.variable, first);
    const hi = doc.createElement('span');
    hi.textContent = fmt(row.variable, last);
    scale.append(lo, hi);
    item.append(title, bar, scale);
    return item;
  }

  // The legend's items in the order their overlays came on; the legend shows while it has one.
  function drawLegend() {
    const body = el('weather-legend-body');
    if (!body) return;
    body.replaceChildren(...[...legendItems.values()].map(({ row, ramp }) => legendItemNode(row, ramp)));
    if (el('weather-legend')) el('weather-legend').hidden = legendItems.size === 0;
  }

  function addLegendItem(row, ramp) {
    legendItems.set(row.id, { row, ramp });
    drawLegend();
  }

  function removeLegendItem(id) {
    legendItems.delete(id);
    drawLegend();
  }

  function clearLegend() {
    legendItems.clear();
    drawLegend();
  }

  function rerenderLegend() {
    drawLegend();
  }

  function wireLegend() {
    const legend = el('weather-legend');
    const toggle = el('weather-legend-toggle');
    if (!legend || !toggle) return;
    const apply = (collapsed) => {
      legend.classList.toggle('collapsed', collapsed);
      toggle.textContent = collapsed ? '+' : '−';
    };
    let stored = null;
    try {
      stored = ctx.storage?.getItem(LEGEND_COLLAPSED_KEY);
    } catch {
      stored = null;
    }
    apply(stored === '1');
    toggle.addEventListener('click', () => {
      const collapsed = !legend.classList.contains('collapsed');
      apply(collapsed);
      try {
        ctx.storage?.setItem(LEGEND_COLLAPSED_KEY, collapsed ? '1' : '0');
      } catch {
        /* the flag is only a convenience */
      }
    });
  }

  // ---- hover readout -------------------------------------------------------------------------

  let pointer = null; // { x, y, lng, lat }
  let tip = null;

  function hoverLines() {
    if (!pointer) return [];
    const lines = [];
    for (const id of w().activeLayers) {
      const row = layerRow(id);
      const sample = row?.variable ? gridSamples.get(row.variable) : null;
      if (!sample) continue;
      const offset = hourIndex(sample.view, w().forecastHour) * sample.view.gridCount;
      const v = sampleAt(sample.view, sample.matrix, offset, pointer.lat, pointer.lng);
      if (!Number.isFinite(v)) continue;
      lines.push({ icon: row.icon, label: row.label.replace(/\s*\([^)]*\)\s*$/, ''), text: fmt(row.variable, v) });
    }
    return lines;
  }

  function updateWeatherHover() {
    const lines = hoverLines();
    if (!lines.length) {
      if (tip) tip.hidden = true;
      return;
    }
    const container = map.getContainer();
    if (!tip) {
      tip = doc.createElement('div');
      tip.id = 'weather-hover';
      tip.className = 'weather-hover';
      container.append(tip);
    }
    tip.replaceChildren(...lines.map((l) => {
      const div = doc.createElement('div');
      const ic = doc.createElement('span');
      ic.className = 'wh-ic';
      ic.textContent = l.icon;
      const b = doc.createElement('b');
      b.textContent = l.text;
      div.append(ic, ` ${l.label}: `, b);
      return div;
    }));
    tip.hidden = false;
    const cw = container.clientWidth;
    const ch = container.clientHeight;
    const tw = tip.offsetWidth;
    const th = tip.offsetHeight;
    let x = pointer.x + 16;
    let y = pointer.y + 16;
    if (x + tw > cw - 8) x = pointer.x - 16 - tw;
    if (y + th > ch - 8) y = pointer.y - 16 - th;
    tip.style.left = `${Math.max(4, x)}px`;
    tip.style.top = `${Math.max(4, y)}px`;
  }

  function wireHover() {
    map.on('mousemove', (e) => {
      pointer = { x: e.point.x, y: e.point.y, lng: e.lngLat.lng, lat: e.lngLat.lat };
      if (w().activeLayers.size) updateWeatherHover();
    });
    map.on('mouseout', () => {
      pointer = null;
      if (tip) tip.hidden = true;
    });
  }

  function clearRequests() {
    gridRequestsInFlight.clear();
  }

  registerLayerInstaller('meteo-grid', (row) => installGridOverlay(row));
  registerLayerInstaller('wind-combined', (row) => installWindLayer(row));

  return {
    loadWeatherGrid, loadGridVariable, neededGridVariables, installGridOverlay, installWindLayer,
    addLegendItem, removeLegendItem, clearLegend, rerenderLegend, wireLegend, wireHover, updateWeatherHover, clearRequests,
    gridCache, gridRequestsInFlight, gridSamples, handles,
    get particleField() {
      return particleField;
    },
  };
}
