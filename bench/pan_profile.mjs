// Where a pan's frame goes with the live layers drawn, layer by layer: the headless shell with
// Chromium (software GL) on the transport app, n aircraft, ships and satellites drawn as the layers
// benchmark draws them (bench/transport_page.js), then a synthetic drag for 6 s while MapLibre's
// painter is timed per layer and its symbol placement per layer (Placement.placeLayerBucketPart,
// updateLayerOpacities, commit):
//   node bench/pan_profile.mjs [--build build/release] [--layers 10000,30000,10000] [--sync] [--shot FILE]
// --sync reads one pixel back after every layer that queued GL work (and a source's tile masks),
// so that each layer's time holds the GL work it queued and nothing queued before it (with
// software GL that work, not the script, is most of a frame); without it the figures are the
// page's own script time. The timings hook MapLibre 4.7.1's internals: a tool for finding
// the cost, not a benchmark row. Reported, never asserted; only loopback.
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchApp, routeOutside } from '../tests/e2e/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const argv = process.argv.slice(2);
const arg = (name, fallback) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 ? argv[i + 1] : fallback;
};
const build = resolve(arg('build', join(here, '../build/release')));
const [aircraft, ships, satellites] = arg('layers', '10000,30000,10000').split(',').map(Number);
const sync = argv.includes('--sync');
const shot = arg('shot', null);
const measure = readFileSync(join(here, 'transport_page.js'), 'utf8');
// The synthetic catalogue of the layers benchmark, taken from its source.
const syntheticTle = measure.slice(measure.indexOf('  function syntheticTle'), measure.indexOf('  async function measureLayers'));

process.env.VANTORIX_BIN = join(build, 'bench/vantorix_transport_app');
const app = await launchApp({ beforeOpen: routeOutside });
try {
  await app.page.waitForTimeout(3000);
  const drawn = await app.page.evaluate(`(async ([count, ships, satellites]) => {
    ${syntheticTle}
    const invoke = (name, args = {}) => window.__VANTORIX__.core.invoke(name, args);
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const ctx = globalThis.__vantorixPage;
    const want = { maxAircraft: count, maxShips: ships, maxSatellites: satellites };
    for (const [key, n] of Object.entries(want)) {
      const el = document.querySelector('input[data-setting="' + key + '"]');
      if (el) { el.value = String(n); el.dispatchEvent(new Event('change')); }
      if (Number(ctx.settings[key]) !== n) ctx.settings[key] = n;
    }
    for (const [title, n] of [['Aircraft', count], ['Ships', ships], ['Satellites', satellites]]) {
      const label = document.querySelector('label[title="' + title + '"]');
      const box = label?.querySelector('input');
      if (label && box && box.checked !== n > 0) label.click();
    }
    await sleep(500);
    if (satellites) {
      const sat = (await import(new URL('domains/satellites/index.js', document.baseURI).href)).default;
      sat.ingest({ tles: Array.from({ length: satellites }, (_, i) => syntheticTle(i)) });
    }
    const counts = () => ({ ...ctx.uiState.visibleCounts });
    const all = () => { const c = counts(); return (c.aircraft ?? 0) >= count && (c.ships ?? 0) >= ships && (c.satellites ?? 0) >= satellites; };
    for (let k = 0; k < 5 && !all(); k++) {
      if (count) await invoke('bench_emit_aircraft', { count, event: 'aircraft-update' });
      if (ships) await invoke('bench_emit_ships', { count: ships });
      for (const end = Date.now() + 30000; !all() && Date.now() < end;) await sleep(100);
    }
    await new Promise((r) => (ctx.map.loaded() ? r() : ctx.map.once('idle', r)));
    await sleep(1500);
    return counts();
  })(${JSON.stringify([aircraft, ships, satellites])})`);
  if (shot) await app.page.screenshot({ path: shot });
  const out = await app.page.evaluate(`(async (sync) => {
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const map = globalThis.__vantorixPage.map;
    const painter = map.painter;
    const gl = painter.context.gl;
    const pixel = new Uint8Array(4);
    const paint = {};
    const place = {};
    let frames = 0;
    let frameMs = 0;
    let placementMs = 0;
    const undo = [];
    const hook = (obj, name, around) => {
      const original = obj[name];
      obj[name] = function (...a) { return around.call(this, original, a); };
      undo.push(() => { obj[name] = original; });
    };
    const timed = (into, key, fn) => {
      const t0 = performance.now();
      const r = fn();
      into[key] = (into[key] || 0) + performance.now() - t0;
      return r;
    };
    // With --sync, the GL work queued is waited for (a pixel read back) after each layer and
    // before it, so that a layer's figure holds its own draws only; what was queued between two
    // layers (the frame's clears, a source's tile masks) is counted apart. Only when a draw or a
    // clear was queued since the last wait: a layer that drew nothing costs no read-back.
    let queued = 0;
    for (const name of ['drawElements', 'drawArrays', 'clear']) {
      const original = gl[name];
      gl[name] = function (...a) { queued++; return original.apply(this, a); };
      undo.push(() => { delete gl[name]; });
    }
    const settle = () => {
      if (!sync || queued === 0) return;
      gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
      queued = 0;
    };
    const between = (key) => timed(paint, key, settle);
    hook(painter, 'renderLayer', function (original, a) {
      between('(between layers: clears)');
      return timed(paint, a[2].id, () => {
        const r = original.apply(this, a);
        settle();
        return r;
      });
    });
    hook(painter, '_renderTileClippingMasks', function (original, a) {
      between('(between layers: clears)');
      return timed(paint, 'tile masks of ' + a[0].source, () => {
        const r = original.apply(this, a);
        settle();
        return r;
      });
    });
    hook(map.style, '_updatePlacement', function (original, a) {
      const t0 = performance.now();
      const r = original.apply(this, a);
      placementMs += performance.now() - t0;
      return r;
    });
    const P = map.style.placement.constructor.prototype;
    hook(P, 'placeLayerBucketPart', function (original, a) { return timed(place, 'place ' + a[0].parameters.bucket.layerIds[0], () => original.apply(this, a)); });
    hook(P, 'updateLayerOpacities', function (original, a) { return timed(place, 'opacities ' + a[0].id, () => original.apply(this, a)); });
    hook(P, 'commit', function (original, a) { return timed(place, 'commit', () => original.apply(this, a)); });
    hook(map, '_render', function (original, a) {
      const t0 = performance.now();
      const r = original.apply(this, a);
      frameMs += performance.now() - t0;
      frames++;
      return r;
    });
    const canvas = map.getCanvas();
    const r = canvas.getBoundingClientRect();
    const cx = r.left + r.width / 2;
    const cy = r.top + r.height / 2;
    const fire = (type, x, y) => canvas.dispatchEvent(new MouseEvent(type, { bubbles: true, clientX: x, clientY: y, button: 0, buttons: type === 'mouseup' ? 0 : 1 }));
    // The icon layers' frames drawn from their pan picture, and the pictures drawn, during the drag.
    const iconLayers = map.style._order.filter((id) => map.getLayer(id)?.implementation?.stats);
    const pictureStats = () => Object.fromEntries(iconLayers.map((id) => {
      const s = map.getLayer(id).implementation.stats();
      return [id, [s.panFrames ?? 0, s.panPictures ?? 0]];
    }));
    const picturesBefore = pictureStats();
    fire('mousedown', cx, cy);
    let a = 0;
    const timer = setInterval(() => { a += 0.15; fire('mousemove', cx + 120 * Math.cos(a), cy + 80 * Math.sin(a)); }, 16);
    const t0 = performance.now();
    await sleep(6000);
    const wall = performance.now() - t0;
    clearInterval(timer);
    fire('mouseup', cx, cy);
    const picturesAfter = pictureStats();
    for (const u of undo.reverse()) u();
    const per = (o) => Object.entries(o).filter(([, v]) => v / frames >= 0.5).sort((x, y) => y[1] - x[1]).map(([k, v]) => [k, Math.round((v / frames) * 10) / 10]);
    return {
      fps: Math.round((frames * 10000) / wall) / 10, frames,
      frameMs: Math.round((frameMs / frames) * 10) / 10, placementMs: Math.round((placementMs / frames) * 10) / 10,
      paintMsPerLayer: per(paint), placementMsPerLayer: per(place),
      fromPicture: Object.fromEntries(iconLayers.map((id) => [id, {
        frames: picturesAfter[id][0] - picturesBefore[id][0], pictures: picturesAfter[id][1] - picturesBefore[id][1],
      }])),
    };
  })(${sync})`);
  console.log(JSON.stringify({ drawn, sync, ...out }, null, 1));
} finally {
  await app.close();
}
