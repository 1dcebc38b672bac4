// What the page measures, run in the page itself: on the desktop by the shell's benchmark script
// (VANTORIX_BENCH=1; the build embeds this file into src/shell/gtk/page_scripts.cpp),
// in Chromium through page.evaluate (bench/transports.mjs). Needs the benchmark app
// (build/dev/bench/vantorix_transport_app) for bench_emit_aircraft and bench_last_emit.
// With `scale: true` it measures the live-layer table instead: map redraws (WebGL clears) of a
// still map, pan redraws per second without and with the aircraft (the Aircraft chip switched
// on), and each frame's delivery still and while a synthetic drag pans the map, beside a
// JSON.parse of the same text; each frame as the live tick sends it, then whole.
// With `domain: 'ships'` (and `scale: true`) it switches the Ships chip on, raises "Max ships
// rendered" to the frame's size and measures `ships-update` instead (bench_emit_ships): delivery to
// the handler, and emit to drawn (the layer has given the map its collection, the map has loaded it
// and rendered), still and while panning.
// With `layers: true` (and `scale: true`) it draws `count` aircraft, `ships` ships and
// `satellites` satellites at once (each layer's cap raised to its count, the satellites a synthetic
// catalogue given to the layer) and measures pan redraws per second beside the map with every layer
// off, and the redraws of the still map with all three drawn.
// With `playback: true` (the app started with a recording on its command line, which the page
// opens and plays at once) it measures the playback bar at 1x: how far the recording's clock moved
// in `seconds` of wall time; then, paused, for `frames` frame times, `playback_frame_at` from the
// call to its value on the page (cached: asked once before), beside the same frame's text emitted
// as an event (bench_emit_playback_frame) from the emit to the handler, and a cold seek (a frame
// time whose segment is not cached) from the call to its value.
// With `deliveryOnly` (and `scale: true`) only the frame as the live tick sends it is measured,
// still and panning, and the redraws of the still map after it (bench/floors/live.mjs); with
// `keepText` the result also holds that frame's text (`frameText`), for a bare page to be sent.
// With `weather: true` (the app's endpoints on the stand-in, fakeworld; `controlUrl` its imagery
// control) it measures the weather overlays at world view (bench/weather_page.mjs): the
// animation-frame work (every requestAnimationFrame callback timed, per distinct frame and per
// second) of the map redrawn every frame (map.repaint) without overlays, with the radar's frames
// on it, and with the wind on; the radar animating by itself for a minute after its first loop,
// with the radar tiles the stand-in served meanwhile; the particle field's own frames on a still
// map beside a bare loop drawing as many segments with the same fade on a canvas of the same size
// and style; a cloud tick's template swap beside one setTiles on a loaded raster source of the
// same view. With `hazards` as well it measures the hazard layers instead (bench/weather_page.mjs
// --only hazards): the map redrawn every frame with the fires layer drawing `fires` detections
// (the key `firmsKey` pasted into the Severe tab's box when none is stored), then with the aurora
// heatmap, each beside the same map redrawn without it just before. `quick` shortens every span
// (a check that the measurement runs).
// Each aircraft delivery also reads the bridge's marks of the frame (core/bridge.js): when the
// WebSocket message was received, handed to the worker, its first and last slices copied onto the
// page, the value whole, and the handler done, each in ms after the emit.
async (bridge, { calls = 500, frames = 5, count = 10000, scale = false, domain = 'aircraft', layers = false, ships = 30000, satellites = 10000, playback = false, seconds = 20, startup = false, chips = [], deliveryOnly = false, keepText = false, weather = false, hazards = false, fires = 100000, firmsKey = '', controlUrl = null, quick = false } = {}) => {
  const invoke = (name, args = {}) => bridge.core.invoke(name, args);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  // Start-up (run from the page's first script on, by bench/floors/startup.mjs): the wall-clock
  // moment of the page's first idle map ("vantorix-first-idle", marked by the app's page and the
  // bare page alike). With `chips` (the ids of live layer chips), those chips are switched on at
  // the first style load the way the boot's layer restore does (checked, then a change event),
  // and the moment is the first idle at which each of their layers has drawn something. The
  // page's module and data loads come back beside it, as the trace of the boot.
  if (startup) {
    const waitFor = async (check, what, ms = 120000) => {
      const end = performance.now() + ms;
      for (let v = check(); !v; v = check()) {
        if (performance.now() > end) throw new Error(`no ${what} within ${ms} ms`);
        await sleep(10);
      }
      return check();
    };
    const firstIdle = () => performance.getEntriesByName('vantorix-first-idle')[0];
    const LAYER_OF_CHIP = { 't-aircraft': 'aircraft-layer', 't-ships': 'ships-layer', 't-satellites': 'satellites-layer', 't-ground': 'ground-layer' };
    let idleAt;
    if (chips.length) {
      const page = await waitFor(() => window.__vantorixPage, 'page handle');
      const map = page.map;
      await new Promise((r) => (map.isStyleLoaded() ? r() : map.once('style.load', r)));
      for (const id of chips) {
        const chip = document.getElementById(id);
        if (!chip || chip.checked) continue;
        chip.checked = true;
        chip.dispatchEvent(new Event('change', { bubbles: true }));
      }
      const layers = chips.map((id) => LAYER_OF_CHIP[id]).filter(Boolean);
      const drawn = () => document.visibilityState === 'visible' && innerWidth > 0 && map.loaded() && !map.isMoving() && layers.every((l) => map.getLayer(l) && map.queryRenderedFeatures({ layers: [l] }).length > 0);
      idleAt = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`the layers ${layers.join(', ')} were never all drawn`)), 120000);
        const check = () => {
          if (!drawn()) return;
          clearTimeout(timer);
          map.off('idle', check);
          resolve(performance.timeOrigin + performance.now());
        };
        map.on('idle', check);
      });
    } else {
      idleAt = performance.timeOrigin + (await waitFor(firstIdle, 'first idle map')).startTime;
      // A window not shown yet (the desktop's main window behind the splash) has no size of its
      // own: the map is idle there on a stand-in canvas, and is seen only once it is idle again at
      // the window's size.
      const map = window.__vantorixPage?.map ?? window.__bareMap;
      const seen = () => {
        const c = map?.getCanvas().getBoundingClientRect();
        return document.visibilityState === 'visible' && innerWidth > 0 && c && Math.round(c.width) === innerWidth && map.loaded() && !map.isMoving();
      };
      if (!seen()) {
        idleAt = await new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error('the map was never idle at the window size')), 120000);
          const check = () => {
            if (!seen()) return;
            clearTimeout(timer);
            clearInterval(poll);
            map.off('idle', check);
            resolve(performance.timeOrigin + performance.now());
          };
          map.on('idle', check);
          const poll = setInterval(check, 50);
        });
      }
    }
    const at = (t) => Math.round(t);
    const res = performance.getEntriesByType('resource');
    const nav = performance.getEntriesByType('navigation')[0];
    const canvas = document.querySelector('canvas.maplibregl-canvas');
    return {
      idleAt,
      // The page's size at that moment: a window not yet shown may not have its own yet.
      viewport: [innerWidth, innerHeight],
      canvas: canvas ? [canvas.width, canvas.height] : null,
      visibility: document.visibilityState,
      sinceNavigation: at(idleAt - performance.timeOrigin),
      scriptStart: at(performance.getEntriesByName('vantorix-script-start')[0]?.startTime ?? -1),
      domContentLoaded: at(nav?.domContentLoadedEventEnd ?? -1),
      modules: res.filter((e) => /\.m?js$/.test(new URL(e.name).pathname)).length,
      requests: res.length,
      lastModuleEnd: at(Math.max(0, ...res.filter((e) => /\.m?js$/.test(new URL(e.name).pathname)).map((e) => e.responseEnd))),
      trace: res.map((e) => [new URL(e.name).pathname.split('/').slice(-3).join('/'), at(e.startTime), at(e.responseEnd)]),
    };
  }
  const pct = (xs, p) => {
    const s = [...xs].sort((a, b) => a - b);
    return s[Math.max(0, Math.ceil(p * s.length) - 1)];
  };
  const round = (x) => (x === null ? null : Math.round(x * 1000) / 1000);
  const spread = (xs) => ({ median: round(pct(xs, 0.5)), max: round(Math.max(...xs)) });
  // The longest task of each frame: their spread, and in how many frames one passed 50 ms.
  const taskSpread = (xs) => ({ ...spread(xs), over: xs.filter((x) => x > 50).length, frames: xs.length });

  // A timer of `ms`: the longest gap between two of its ticks, less `ms`, is the page's stall.
  const stallWatch = (ms) => {
    let last = performance.now();
    let gap = 0;
    const tick = setInterval(() => {
      const t = performance.now();
      gap = Math.max(gap, t - last);
      last = t;
    }, ms);
    return {
      reset: () => {
        last = performance.now();
        gap = 0;
      },
      stop: () => {
        clearInterval(tick);
        return Math.max(0, gap - ms);
      },
    };
  };

  const longTasks = typeof PerformanceObserver === 'function' && (PerformanceObserver.supportedEntryTypes || []).includes('longtask');
  // Chromium's long animation frames say how much of a long frame was script (the handlers, the
  // map's animation frame and our layers) and how much the browser's rendering after it (style,
  // layout, paint). The compositor's commit, where the page waits for software GL to finish the
  // frame, is not in either: a long task well past both was spent there.
  const longFrames = typeof PerformanceObserver === 'function' && (PerformanceObserver.supportedEntryTypes || []).includes('long-animation-frame');
  const frameWatch = () => {
    let worst = null;
    const observer = longFrames ? new PerformanceObserver((l) => {
      for (const e of l.getEntries()) {
        const script = e.scripts.reduce((a, x) => a + x.duration, 0);
        const render = e.renderStart ? e.startTime + e.duration - e.renderStart : 0;
        const rafScript = e.scripts.filter((x) => x.invokerType === 'user-callback' && x.startTime >= e.renderStart).reduce((a, x) => a + x.duration, 0);
        if (!worst || e.duration > worst.duration) worst = { duration: e.duration, script, rendering: render - rafScript };
      }
    }) : null;
    observer?.observe({ type: 'long-animation-frame' });
    return () => {
      observer?.disconnect();
      return worst;
    };
  };
  async function measurePlayback() {
    const ui = () => window.__vantorixPage?.uiState;
    const began = performance.now();
    while (!(ui()?.playback?.active && ui().playback.playing)) {
      if (performance.now() - began > 180000) throw new Error('the recording did not start playing');
      await sleep(200);
    }
    const pb = ui().playback;
    await sleep(2000);
    const from = pb.currentTs;
    const wall0 = performance.now();
    await sleep(seconds * 1000);
    const pace = (pb.currentTs - from) / ((performance.now() - wall0) / 1000);
    document.getElementById('pb-pause')?.click();
    await sleep(500);
    const times = await invoke('playback_frame_times', { kinds: ['aircraft', 'ships'] });
    const at = (k) => times[Math.min(times.length - 1, Math.floor(((k + 1) * times.length) / (frames + 2)))];
    const event = 'bench-playback-frame';
    let arrived = null;
    const unlisten = await bridge.event.listen(event, () => {
      arrived?.(Date.now());
    });
    const reply = [];
    const live = [];
    const cold = [];
    let bytes = 0;
    for (let k = 0; k < frames; k++) {
      const ts = at(k);
      let t = performance.now();
      await invoke('playback_frame_at', { ts, wantSat: false });
      cold.push(performance.now() - t);
      t = performance.now();
      const value = await invoke('playback_frame_at', { ts, wantSat: false });
      reply.push(performance.now() - t);
      const got = new Promise((r) => (arrived = r));
      await invoke('bench_emit_playback_frame', { ts, event });
      const handledAt = await got;
      const last = await invoke('bench_last_emit');
      live.push(handledAt - last.emitAt);
      bytes = last.bytes;
      if (!value?.aircraft || !value?.ships) throw new Error(`frame ${ts} came without aircraft or ships`);
    }
    await unlisten();
    return { pace: round(pace), seconds, reply: spread(reply), live: spread(live), coldSeek: spread(cold), bytes, frames };
  }
  async function measureWeather() {
    const span = (ms) => (quick ? Math.min(ms, 3000) : ms);
    const until = async (check, what, ms = 60000) => {
      const end = performance.now() + ms;
      for (let v = check(); !v; v = check()) {
        if (performance.now() > end) throw new Error(`no ${what} within ${ms} ms`);
        await sleep(50);
      }
    };
    await until(() => window.__vantorixPage?.map?.isStyleLoaded?.(), 'loaded map style', 120000);
    const map = window.__vantorixPage.map;
    // The desktop's main window has no size of its own until it is shown (after the splash).
    await until(() => document.visibilityState === 'visible' && innerWidth > 0 && Math.round(map.getCanvas().getBoundingClientRect().width) === innerWidth, 'shown window', 120000);
    const control = async (q = '') => (controlUrl ? (await fetch(`${controlUrl}?${q}`, { cache: 'no-store' })).json() : null);
    const radarTiles = async () => {
      const c = await control();
      return c ? Object.values(c.tiles).reduce((a, b) => a + b, 0) : null;
    };
    const row = (id) => document.querySelector(`.weather-layer-row[data-layer="${id}"] input[type=checkbox]`);
    const tick = async (id, on) => {
      await until(() => row(id), `${id} row`);
      if (row(id).checked !== on) row(id).click();
    };
    const radarSources = () => Object.keys(map.getStyle().sources).filter((s) => s.startsWith('wx-radar-'));
    // Animation-frame work: every requestAnimationFrame callback timed from its start to the end
    // of the promise jobs it queued (the map draws in a promise job after its callback), per
    // distinct frame (its timestamp).
    const capture = () => {
      const orig = window.requestAnimationFrame;
      const c = { busy: 0, stamps: new Set(), each: [] };
      window.requestAnimationFrame = (cb) =>
        orig.call(window, (ts) => {
          const t0 = performance.now();
          try {
            cb(ts);
          } finally {
            c.stamps.add(ts);
            Promise.resolve()
              .then(() => 0)
              .then(() => 0)
              .then(() => {
                const ms = performance.now() - t0;
                c.busy += ms;
                c.each.push(ms);
              });
          }
        });
      c.stop = async () => {
        window.requestAnimationFrame = orig;
        // Lets the callbacks already asked for run (and be timed).
        await new Promise((r) => orig.call(window, () => setTimeout(r, 0)));
        return c;
      };
      return c;
    };
    // Over `ms`, per frame and per second; with `repaint` the map redraws every frame meanwhile.
    const frames = async (ms, { repaint = false } = {}) => {
      const c = capture();
      map.repaint = repaint;
      map.triggerRepaint();
      await sleep(ms);
      map.repaint = false;
      await c.stop();
      const n = c.stamps.size;
      // The median callback beside the mean: a few frames that wait on the GPU process or lose
      // their core to other work carry the mean.
      return { frames: n, fps: round(n / (ms / 1000)), msPerFrame: n ? round(c.busy / n) : 0, medianMs: c.each.length ? round(pct(c.each, 0.5)) : 0, msPerSecond: round((c.busy / ms) * 1000) };
    };
    const nextFrames = (k) => new Promise((r) => {
      const step = () => (--k <= 0 ? r() : requestAnimationFrame(step));
      requestAnimationFrame(step);
    });

    // The hazard layers, each drawn from its command's reply: the map redrawn every frame without
    // the layer (the baseline, measured just before), then with it, once its source holds the
    // reply and the map is idle again.
    const hazardLayers = async (out) => {
      const master = document.getElementById('weather-master');
      const showTab = (name) => document.querySelector(`#weather-tabs [data-w-tab="${name}"]`).click();
      const features = (id) => map.getSource(`wx-${id}-src`)?.serialize?.().data?.features?.length ?? 0;
      const statusText = () => document.getElementById('weather-fetch-status')?.textContent ?? '';
      const drawn = async (id, enough, what) => {
        const end = performance.now() + 180000;
        while (!(features(id) >= enough && map.loaded())) {
          if (/⚠/.test(statusText())) throw new Error(`${id}: ${statusText()}`);
          if (performance.now() > end) throw new Error(`no ${what} within 180 s (${features(id)} features)`);
          await sleep(100);
        }
        await sleep(span(3000));
        await until(() => map.loaded(), 'idle map');
      };
      const layer = async (id, run) => {
        out[`before${run}`] = await frames(span(10000), { repaint: true });
        const t0 = performance.now();
        await tick(id, true);
        await drawn(id, id === 'fires' ? fires : 1, `${id} drawn`);
        const loadMs = performance.now() - t0;
        out[run.toLowerCase()] = { ...(await frames(span(10000), { repaint: true })), features: features(id), loadMs: round(loadMs) };
        // A heatmap is not queryable: only the points' layer says how many it drew.
        if (map.getLayer(`wx-${id}-pts`)?.type !== 'heatmap') out[run.toLowerCase()].rendered = map.queryRenderedFeatures({ layers: [`wx-${id}-pts`] }).length;
        await tick(id, false);
        await sleep(1000);
        await until(() => map.loaded(), 'idle map');
      };

      showTab('severe');
      await until(() => row('fires') && document.getElementById('firms-key-input'), 'FIRMS key box');
      if (row('fires').disabled) {
        const box = document.getElementById('firms-key-input');
        box.value = firmsKey;
        box.dispatchEvent(new Event('change'));
        await until(() => row('fires') && !row('fires').disabled, 'fires row enabled once the key is stored');
      }
      await layer('fires', 'Fires');
      showTab('overlays');
      await layer('aurora', 'Aurora');
      if (master.checked) master.click();
      return out;
    };

    const out = { viewport: [innerWidth, innerHeight], devicePixelRatio };
    map.jumpTo({ center: [10, 20], zoom: 1.2 });
    document.getElementById('weather-btn').click();
    const master = document.getElementById('weather-master');
    if (!master.checked) master.click();
    await until(() => map.loaded(), 'idle map');
    await sleep(2000);
    if (hazards) return hazardLayers(out);
    out.mapRepaint = await frames(span(10000), { repaint: true });
    out.stillMap = await frames(span(5000));

    // The radar: its first loop (every frame shown once, 1.4 s each), then a minute by itself.
    await control('reset=1');
    await tick('radar', true);
    await until(() => radarSources().length >= 10, 'ten radar frame sources');
    await sleep(span(20000));
    const before = await radarTiles();
    out.radar = await frames(span(60000));
    const after = await radarTiles();
    out.radar.frameSources = radarSources().length;
    out.radar.tileRequestsAfterFirstLoop = after === null ? null : after - before;
    out.radarRepaint = await frames(span(10000), { repaint: true });
    await tick('radar', false);
    await sleep(1000);
    // The same map again just after, the baseline's window beside the radar's in time.
    out.afterRadarRepaint = await frames(span(10000), { repaint: true });

    // The wind: its raster and the particle field.
    await tick('wind', true);
    await until(() => document.getElementById('wind-particles-canvas'), 'particle canvas');
    await sleep(span(8000));
    out.windParticles = await frames(span(10000));
    const field = document.getElementById('wind-particles-canvas');
    // The segments the field draws per frame: its context's lineTo calls over a second.
    const fg = field.getContext('2d');
    let segments = 0;
    let fieldFrames = 0;
    const lineTo = fg.lineTo;
    fg.lineTo = function (...a) {
      segments++;
      return lineTo.apply(this, a);
    };
    const fade = fg.fillRect;
    fg.fillRect = function (...a) {
      fieldFrames++;
      return fade.apply(this, a);
    };
    await sleep(1000);
    delete fg.lineTo;
    delete fg.fillRect;
    out.windParticles.segmentsPerFrame = fieldFrames ? Math.round(segments / fieldFrames) : 0;
    out.windRepaint = await frames(span(10000), { repaint: true });
    await tick('wind', false);
    await sleep(1000);

    // A bare loop drawing as many segments a frame, with the same fade, widths and colours, on a
    // canvas of the field's size and style, on the still map.
    const bare = document.createElement('canvas');
    bare.width = field.width;
    bare.height = field.height;
    bare.style.cssText = field.style.cssText;
    map.getContainer().append(bare);
    const g = bare.getContext('2d');
    const n = out.windParticles.segmentsPerFrame;
    const xy = new Float32Array(n * 4);
    for (let i = 0; i < n; i++) {
      xy[i * 4] = Math.random() * bare.width;
      xy[i * 4 + 1] = Math.random() * bare.height;
      xy[i * 4 + 2] = xy[i * 4] + (Math.random() - 0.5) * 6;
      xy[i * 4 + 3] = xy[i * 4 + 1] + (Math.random() - 0.5) * 6;
    }
    const colours = ['#7fdbff', '#a6f0a6', '#fce181', '#ffb14e', '#ff4d4d'];
    let stop = false;
    const loop = () => {
      if (stop) return;
      requestAnimationFrame(loop);
      g.globalCompositeOperation = 'destination-in';
      g.fillStyle = 'rgba(0,0,0,0.97)';
      g.fillRect(0, 0, bare.width, bare.height);
      g.globalCompositeOperation = 'source-over';
      g.lineWidth = 1.3 * Math.min(2, devicePixelRatio || 1);
      for (let k = 0; k < colours.length; k++) {
        g.strokeStyle = colours[k];
        g.beginPath();
        for (let i = k; i < n; i += colours.length) {
          g.moveTo(xy[i * 4], xy[i * 4 + 1]);
          g.lineTo(xy[i * 4 + 2], xy[i * 4 + 3]);
        }
        g.stroke();
      }
    };
    const bareRun = frames(span(10000));
    requestAnimationFrame(loop);
    out.bareLoop = await bareRun;
    stop = true;
    bare.remove();

    // A cloud tick's swap (the GeoColor row's two sources, as the tick does it) beside one
    // setTiles on a raster source of its own drawn at the same view, each on loaded sources: the
    // call itself, and the call with the work of the three animation frames after it (the
    // sources reload their tiles a frame later).
    await tick('clouds-geocolor', true);
    const ids = ['wx-clouds-geocolor-0-src', 'wx-clouds-geocolor-1-src'];
    const allLoaded = (list) => list.every((id) => !!map.getSource(id) && map.isSourceLoaded(id) === true);
    await until(() => allLoaded(ids), 'loaded cloud sources');
    const templates = ids.map((id) => map.getSource(id).tiles[0]);
    map.addSource('bench-bare', { type: 'raster', tiles: [templates[0]], tileSize: 256, maxzoom: 6 });
    map.addLayer({ id: 'bench-bare', type: 'raster', source: 'bench-bare', paint: { 'raster-opacity': 0.01 } });
    // Each swap steps to a valid frame time (three hours apart, as the loop's).
    const timeOf = (template) => Date.parse(decodeURIComponent(template.split('TIME=')[1]));
    const at = (template, r) => template.replace(/TIME=[^&]*$/, `TIME=${new Date(timeOf(template) - ((r % 8) + 1) * 3 * 3600e3).toISOString()}`);
    const timed = async (call) => {
      await until(() => allLoaded([...ids, 'bench-bare']), 'loaded sources', 30000);
      const c = capture();
      const t0 = performance.now();
      call();
      const callMs = performance.now() - t0;
      await nextFrames(3);
      await c.stop();
      return { callMs, withFramesMs: callMs + c.busy };
    };
    const swaps = [];
    const bares = [];
    for (let r = 0; r < (quick ? 3 : 15); r++) {
      swaps.push(await timed(() => {
        if (allLoaded(ids)) {
          ids.forEach((id, k) => map.getSource(id).setTiles([at(templates[k], r)]));
          map.triggerRepaint();
        }
      }));
      bares.push(await timed(() => map.getSource('bench-bare').setTiles([at(templates[0], r)])));
    }
    map.removeLayer('bench-bare');
    map.removeSource('bench-bare');
    const mid = (xs, k) => round(pct(xs.map((x) => x[k]), 0.5));
    out.cloudSwap = { tickSwapMs: mid(swaps, 'callMs'), bareSetTilesMs: mid(bares, 'callMs'), tickWithFramesMs: mid(swaps, 'withFramesMs'), bareWithFramesMs: mid(bares, 'withFramesMs') };
    await tick('clouds-geocolor', false);
    if (master.checked) master.click();
    return out;
  }
  if (weather) return measureWeather();
  if (playback) return measurePlayback();
  if (scale && layers) return measureLayers();
  if (scale && domain === 'ships') return measureShips();
  if (scale) return measureScale();
  for (let i = 0; i < 50; i++) await invoke('is_window_fullscreen');
  const rt = [];
  for (let i = 0; i < calls; i++) {
    const t0 = performance.now();
    await invoke('is_window_fullscreen');
    rt.push(performance.now() - t0);
  }
  // WebKit's clock ticks in whole milliseconds: the mean over all calls is the finer figure.
  const mean = rt.reduce((a, b) => a + b, 0) / calls;
  const out = { roundTrip: { n: calls, medianMs: round(pct(rt, 0.5)), p95Ms: round(pct(rt, 0.95)), meanMs: round(mean) }, frames: {} };

  // A name no front-end module listens to (the transport alone), then the real one (the front
  // end's own handler runs first, in the same task).
  for (const event of ['bench-aircraft-update', 'aircraft-update']) {
    let arrived = 0;
    let states = 0;
    let wake = () => {};
    const unlisten = await bridge.event.listen(event, (e) => {
      arrived = Date.now();
      states = e.payload.states.length;
      wake();
    });
    const latency = [];
    const stall = [];
    const longest = [];
    let bytes = 0;
    for (let k = 0; k < frames; k++) {
      await sleep(300);
      const got = new Promise((r) => { wake = r; });
      const watch = stallWatch(10);
      let task = 0;
      const observer = longTasks ? new PerformanceObserver((l) => { for (const e of l.getEntries()) task = Math.max(task, e.duration); }) : null;
      observer?.observe({ type: 'longtask' });
      await invoke('bench_emit_aircraft', { count, event });
      await got;
      await sleep(300);
      const stallMs = watch.stop();
      observer?.disconnect();
      const emitted = await invoke('bench_last_emit');
      latency.push(arrived - emitted.emitAt);
      stall.push(stallMs);
      longest.push(task);
      bytes = emitted.bytes;
    }
    await unlisten();
    out.frames[event] = {
      states,
      bytes,
      emitToHandlerMs: spread(latency),
      stallMs: spread(stall),
      longTaskMs: longTasks ? taskSpread(longest) : null,
    };
  }
  return out;

  // Every map redraw clears the WebGL canvas once: counting clears counts redraws.
  function redrawCounter() {
    let n = 0;
    for (const proto of [globalThis.WebGLRenderingContext?.prototype, globalThis.WebGL2RenderingContext?.prototype]) {
      if (!proto || proto.__vxCounted) continue;
      const clear = proto.clear;
      proto.clear = function (...a) {
        globalThis.__vxClears = (globalThis.__vxClears || 0) + 1;
        return clear.apply(this, a);
      };
      proto.__vxCounted = true;
    }
    return { mark: () => (n = globalThis.__vxClears || 0), since: () => (globalThis.__vxClears || 0) - n };
  }

  // Map redraws per second over `ms`, the map still or panned by a drag.
  async function redrawsPerSecond(redraws, ms, pan, panned = {}) {
    const stop = pan ? startPan(panned) : () => {};
    redraws.mark();
    const t0 = performance.now();
    await sleep(ms);
    const n = redraws.since();
    stop();
    return round((n * 1000) / (performance.now() - t0));
  }

  // A drag in a circle over the map's canvas, as a user pans, until stop() is called. WebKitGTK's
  // map does not follow a synthetic drag: when the map has not moved after the first 1.5 s, the
  // same circle is panned by the map's own calls (panBy, one step per tick), and `panned.by` says so.
  function startPan(panned = {}) {
    const canvas = document.querySelector('.maplibregl-canvas');
    if (!canvas) return () => {};
    const map = globalThis.__vantorixPage?.map ?? null;
    const from = map ? map.getCenter() : null;
    const r = canvas.getBoundingClientRect();
    const cx = r.left + r.width / 2;
    const cy = r.top + r.height / 2;
    const fire = (type, x, y) => canvas.dispatchEvent(new MouseEvent(type, { bubbles: true, clientX: x, clientY: y, button: 0, buttons: type === 'mouseup' ? 0 : 1 }));
    fire('mousedown', cx, cy);
    const t0 = performance.now();
    panned.by = 'drag';
    let a = 0;
    const timer = setInterval(() => {
      const [x0, y0] = [120 * Math.cos(a), 80 * Math.sin(a)];
      a += 0.15;
      const [x1, y1] = [120 * Math.cos(a), 80 * Math.sin(a)];
      // WebKitGTK's map takes the drag (its pan handler is active) and still neither moves nor
      // redraws; a map that draws a frame in 700 ms has moved well within 1.5 s.
      if (panned.by === 'drag' && from && performance.now() - t0 > 1500) {
        const c = map.getCenter();
        if (c.lng === from.lng && c.lat === from.lat) {
          fire('mouseup', cx, cy);
          panned.by = 'panBy';
        }
      }
      if (panned.by === 'panBy') map.panBy([x0 - x1, y0 - y1], { animate: false });
      else fire('mousemove', cx + x1, cy + y1);
    }, 16);
    return () => {
      clearInterval(timer);
      if (panned.by === 'drag') fire('mouseup', cx, cy);
    };
  }

  // The bridge's marks (the page's clock) as ms after the backend's emit (the wall clock), after
  // the shell's own (`bench_last_emit`'s `shell`, the wall clock): the event loop took the frame
  // (`loop`), began to write it (`writing`; desktop: the call into WebKit) and was done
  // (`written`; desktop: WebKit took the call), and the web process answered the desktop's call
  // (`answered`).
  function marksAfter(marks, emitted) {
    if (!marks) return null;
    const { emitAt } = emitted;
    const out = {};
    const road = emitted.shell ?? {};
    for (const [k, from] of [['loop', 'dequeued'], ['writing', 'writeBegan'], ['written', 'written'], ['answered', 'answered']]) {
      if (typeof road[from] === 'number' && road[from] > 0) out[k] = road[from] - emitAt;
    }
    for (const k of ['received', 'posted', 'taken', 'firstPart', 'lastPart', 'settled', 'dispatching', 'handled']) {
      if (typeof marks[k] === 'number') out[k] = performance.timeOrigin + marks[k] - emitAt;
    }
    if (typeof marks.parseMs === 'number') out.workerParseMs = marks.parseMs;
    return out;
  }
  function medianMarks(list) {
    const all = list.filter(Boolean);
    if (!all.length) return null;
    const out = {};
    for (const k of Object.keys(all[all.length - 1])) out[k] = round(pct(all.map((m) => m[k]).filter((x) => typeof x === 'number'), 0.5));
    return out;
  }

  // `frames` frames of `event` sent by `emit()` with the map still, then as many while a drag pans
  // it: emit to the page's handler, the longest task, JSON.parse of the same text on this page (the
  // baseline), and what `after(emitted)` measures before the pan stops.
  async function deliveries(event, emit, { pauseMs, settleMs = 0, after = async () => null }) {
    let arrived = 0;
    let wake = () => {};
    let payload = null;
    let lastText = null;
    const unlisten = await bridge.event.listen(event, (e) => {
      arrived = Date.now();
      payload = e.payload;
      wake();
    });
    const modes = {};
    let bytes = 0;
    let states = null;
    for (const pan of [false, true]) {
      const latency = [];
      const longest = [];
      const parse = [];
      const extra = [];
      const frameSplits = [];
      for (let k = 0; k < frames; k++) {
        await sleep(pauseMs);
        const got = new Promise((r) => { wake = r; });
        let task = 0;
        const observer = longTasks ? new PerformanceObserver((l) => { for (const e of l.getEntries()) task = Math.max(task, e.duration); }) : null;
        observer?.observe({ type: 'longtask' });
        const frameDone = frameWatch();
        const stop = pan ? startPan() : () => {};
        await emit();
        // A frame the shell dropped (a page that reads too slowly loses its socket) is not waited
        // for without end: the run goes on and the frame counts as a minute.
        await Promise.race([got, sleep(60000)]);
        const marks = globalThis.__VANTORIX_DECODE__?.last ?? null;
        await sleep(settleMs);
        const emitted = await invoke('bench_last_emit');
        extra.push({ marks: marksAfter(marks, emitted), after: await after(emitted) });
        stop();
        observer?.disconnect();
        const worstFrame = frameDone();
        latency.push(arrived - emitted.emitAt);
        longest.push(task);
        if (worstFrame && worstFrame.duration > 50) frameSplits.push(worstFrame);
        const text = JSON.stringify(payload);
        lastText = text;
        states = Array.isArray(payload?.states) ? payload.states.length : null;
        const t0 = performance.now();
        JSON.parse(text);
        parse.push(performance.now() - t0);
        bytes = emitted.bytes;
      }
      const longTaskMs = longTasks ? taskSpread(longest) : null;
      // Of the frames over 50 ms, the most script any had and the most rendering.
      if (longTaskMs && frameSplits.length) {
        longTaskMs.script = Math.max(...frameSplits.map((x) => x.script));
        longTaskMs.rendering = Math.max(...frameSplits.map((x) => x.rendering));
      }
      modes[pan ? 'panning' : 'still'] = { emitToHandlerMs: spread(latency), jsonParseMs: spread(parse), longTaskMs, extra };
    }
    await unlisten();
    return { modes, bytes, states, text: lastText };
  }

  async function measureShips() {
    const chip = document.querySelector('label[title="Ships"]');
    const box = chip?.querySelector('input');
    if (chip && !(box ? box.checked : false)) chip.click();
    const cap = document.querySelector('input[data-setting="maxShips"]');
    if (cap) {
      cap.value = String(count);
      cap.dispatchEvent(new Event('change'));
    }
    // The desktop page has no such input in reach: the setting itself (the layers run does the same).
    const ctx = globalThis.__vantorixPage;
    if (ctx && Number(ctx.settings.maxShips) !== count) ctx.settings.maxShips = count;
    // The ships source's collection as the layer hands it over, and the map that draws it.
    let fed = null;
    const proto = globalThis.maplibregl?.GeoJSONSource?.prototype;
    if (proto && !proto.__vxShips) {
      const setData = proto.setData;
      proto.setData = function (data, ...rest) {
        if (this.id === 'ships') globalThis.__vxShipsFed = { at: Date.now(), n: data?.features?.length ?? 0, map: this.map };
        return setData.call(this, data, ...rest);
      };
      proto.__vxShips = true;
    }
    const drawnAfter = (t0, timeoutMs = 15000) =>
      new Promise((resolve) => {
        const end = Date.now() + timeoutMs;
        const poll = () => {
          fed = globalThis.__vxShipsFed;
          if (fed && fed.at >= t0 && fed.n > 0 && fed.map) {
            const map = fed.map;
            const done = () => resolve({ at: Date.now(), emitAt: t0, n: fed.n });
            if (map.isSourceLoaded?.('ships')) map.once('render', done);
            else {
              const on = (e) => {
                if (e.sourceId !== 'ships' || !map.isSourceLoaded('ships')) return;
                map.off('sourcedata', on);
                map.once('render', done);
              };
              map.on('sourcedata', on);
            }
            map.triggerRepaint();
            return;
          }
          if (Date.now() > end) resolve(null);
          else setTimeout(poll, 5);
        };
        poll();
      });
    await sleep(1500);
    const out = { count, domain: 'ships', chip: !!chip, capSet: !!cap };
    const runs = await deliveries('ships-update', () => invoke('bench_emit_ships', { count }), {
      pauseMs: 1500,
      after: (emitted) => drawnAfter(emitted.emitAt),
    });
    out.bytes = runs.bytes;
    for (const [mode, r] of Object.entries(runs.modes)) {
      const drawn = r.extra.map((x) => x.after).filter(Boolean);
      out[mode] = {
        emitToHandlerMs: r.emitToHandlerMs,
        emitToDrawnMs: drawn.length ? spread(drawn.map((d) => d.at - d.emitAt)) : null,
        drawnShips: drawn.length ? drawn[drawn.length - 1].n : 0,
        jsonParseMs: r.jsonParseMs,
        longTaskMs: r.longTaskMs,
        marks: medianMarks(r.extra.map((x) => x.marks)),
      };
    }
    out.stillRedrawsPerSecond = await (async () => {
      // As for the aircraft: the map first settles from the pan the last frames came in (its
      // tiles of the new view), which are no redraws of the ships'.
      await sleep(1500);
      const redraws = redrawCounter();
      redraws.mark();
      const t0 = performance.now();
      await sleep(5000);
      return round((redraws.since() * 1000) / (performance.now() - t0));
    })();
    return out;
  }

  // The same frame's bytes read on this page in one go, and through the bridge's own payload
  // decoder (the worker and its sliced hand-back): the whole time and the longest stall of the
  // page's thread, seen by a 4 ms timer (WebKit has no long-task entries).
  async function handBack(text) {
    const bytes = new TextEncoder().encode(text);
    let decode = null;
    try {
      const mod = await import(new URL('core/bridge.js', document.baseURI).href);
      decode = mod.createPayloadDecoder();
    } catch {
      decode = null;
    }
    const stalled = async (work) => {
      const watch = stallWatch(4);
      await sleep(20);
      watch.reset();
      const t0 = performance.now();
      await work();
      const ms = performance.now() - t0;
      await sleep(20);
      return { ms, stall: watch.stop() };
    };
    const page = [];
    const worker = [];
    for (let k = 0; k < frames; k++) {
      page.push(await stalled(async () => JSON.parse(new TextDecoder().decode(bytes.slice().buffer))));
      if (decode) worker.push(await stalled(() => decode(bytes.slice().buffer)));
      await sleep(100);
    }
    const sum = (xs, key) => spread(xs.map((x) => x[key]));
    return {
      pageMs: sum(page, 'ms'), pageStallMs: sum(page, 'stall'),
      workerMs: decode ? sum(worker, 'ms') : null, workerStallMs: decode ? sum(worker, 'stall') : null,
    };
  }

  // Waits (up to 20 s) for the web view's first animation frame: in the desktop shell a pan with
  // every layer off, measured straight away, counted no redraw at all.
  async function firstFrame() {
    const frame = () => new Promise((r) => requestAnimationFrame(() => r(true)));
    for (const end = Date.now() + 20000; Date.now() < end;) if (await Promise.race([frame(), sleep(500).then(() => false)])) return;
  }

  async function measureScale() {
    const redraws = redrawCounter();
    const perSecond = (ms, pan) => redrawsPerSecond(redraws, ms, pan);
    await firstFrame();
    await sleep(1000);
    const out = { count, panFpsEmpty: deliveryOnly ? null : await perSecond(3000, true) };
    // The Aircraft chip on, as a user who looks at the aircraft has it (the layer keeps its budget
    // of each frame, not only the emergencies; its broadcast preferences go out with the chip).
    // The map swallows the first click after a drag: the pan above ended one.
    await sleep(200);
    const label = document.querySelector('label[title="Aircraft"]');
    const box = label?.querySelector('input');
    if (label && box && !box.checked) label.click();
    out.chip = !!box?.checked;
    await sleep(1000);
    // The frame as the live tick sends it (the part the page keeps, from the preferences it has
    // pushed), then the whole frame, every aircraft, as before the page pushes any.
    const runs = await deliveries('aircraft-update', () => invoke('bench_emit_aircraft', { count, event: 'aircraft-update' }), {
      pauseMs: 400,
      settleMs: 200,
    });
    out.bytes = runs.bytes;
    out.states = runs.states;
    for (const [mode, r] of Object.entries(runs.modes)) {
      out[mode] = { emitToHandlerMs: r.emitToHandlerMs, jsonParseMs: r.jsonParseMs, longTaskMs: r.longTaskMs, marks: medianMarks(r.extra.map((x) => x.marks)) };
    }
    if (keepText) out.frameText = runs.text;
    if (deliveryOnly) {
      await sleep(1500);
      out.stillRedrawsPerSecond = await perSecond(5000, false);
      return out;
    }
    const whole = await deliveries('aircraft-update', () => invoke('bench_emit_aircraft', { count, event: 'aircraft-update', whole: true }), {
      pauseMs: 400,
      settleMs: 200,
    });
    out.whole = { bytes: whole.bytes, states: whole.states };
    for (const [mode, r] of Object.entries(whole.modes)) out.whole[mode] = { emitToHandlerMs: r.emitToHandlerMs, longTaskMs: r.longTaskMs };
    if (runs.text) out.handBack = await handBack(runs.text);
    await sleep(1500);
    out.stillRedrawsPerSecond = await perSecond(5000, false);
    out.panFps = await perSecond(3000, true);
    return out;
  }

  // A synthetic element set of satellite `i`: near-circular orbits of 12 to 16 revolutions a day
  // spread over inclinations and planes, at an epoch of today (the columns are SGP4's).
  function syntheticTle(i, now = new Date()) {
    const checksum = (line) => {
      let sum = 0;
      for (const ch of line) sum += ch === '-' ? 1 : /\d/.test(ch) ? Number(ch) : 0;
      return String(sum % 10);
    };
    const num = String(10000 + i).padStart(5, '0');
    const start = Date.UTC(now.getUTCFullYear(), 0, 1);
    const day = (1 + (now.getTime() - start) / 86400000).toFixed(8).padStart(12, '0');
    const yy = String(now.getUTCFullYear() % 100).padStart(2, '0');
    const l1 = `1 ${num}U 24001A   ${yy}${day}  .00000000  00000-0  00000-0 0  999`;
    const f = (x, w, d) => x.toFixed(d).padStart(w, ' ');
    const l2 = `2 ${num} ${f((i * 7.31) % 180, 8, 4)} ${f((i * 13.7) % 360, 8, 4)} 0001000 ${f((i * 3.1) % 360, 8, 4)} ${f((i * 17.9) % 360, 8, 4)} ${f(12 + (i % 400) / 100, 11, 8)}00001`;
    return { name: `BENCHSAT ${i}`, group: 'active', l1: l1 + checksum(l1), l2: l2 + checksum(l2) };
  }

  async function measureLayers() {
    const ctx = globalThis.__vantorixPage;
    const redraws = redrawCounter();
    const perSecond = (ms, pan) => redrawsPerSecond(redraws, ms, pan);
    const setCap = (key, n) => {
      const el = document.querySelector(`input[data-setting="${key}"]`);
      if (el) {
        el.value = String(n);
        el.dispatchEvent(new Event('change'));
      }
      if (ctx && Number(ctx.settings[key]) !== n) ctx.settings[key] = n;
    };
    const chip = (title, on) => {
      const label = document.querySelector(`label[title="${title}"]`);
      const box = label?.querySelector('input');
      if (label && box && box.checked !== on) label.click();
    };
    const counts = () => ({ ...(ctx?.uiState.visibleCounts ?? {}) });
    const until = async (check, ms) => {
      const end = Date.now() + ms;
      while (!check() && Date.now() < end) await sleep(100);
      return check();
    };
    await firstFrame();
    await sleep(1000);
    const out = { count, ships, satellites, panFpsOff: await perSecond(5000, true), stillOff: await perSecond(3000, false) };
    setCap('maxAircraft', count);
    setCap('maxShips', ships);
    setCap('maxSatellites', satellites);
    for (const t of ['Aircraft', 'Ships', 'Satellites']) chip(t, true);
    await sleep(500);
    const sat = (await import(new URL('domains/satellites/index.js', document.baseURI).href)).default;
    sat.ingest({ tles: Array.from({ length: satellites }, (_, i) => syntheticTle(i)) });
    const t0 = Date.now();
    // Frames are full snapshots: sent again until each layer has drawn them.
    const all = () => {
      const c = counts();
      return (c.aircraft ?? 0) >= count && (c.ships ?? 0) >= ships && (c.satellites ?? 0) >= satellites;
    };
    for (let k = 0; k < 5 && !all(); k++) {
      await invoke('bench_emit_aircraft', { count, event: 'aircraft-update' });
      await invoke('bench_emit_ships', { count: ships });
      await until(all, 30000);
    }
    out.drawnAfterMs = Date.now() - t0;
    out.drawn = counts();
    await new Promise((r) => (ctx?.map.loaded() ? r() : ctx?.map.once('idle', r) ?? r()));
    await sleep(1000);
    out.stillOn = await perSecond(5000, false);
    const panned = {};
    out.panFpsOn = await redrawsPerSecond(redraws, 5000, true, panned);
    out.panBy = panned.by === 'panBy';
    for (const t of ['Aircraft', 'Ships', 'Satellites']) chip(t, false);
    return out;
  }
}
