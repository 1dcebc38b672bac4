// The weather overlays' cost on the page's main thread, headless shell against the loopback
// stand-in, world view, 1280 × 800, one run (reported, never asserted):
//   - animation-frame work (ms per frame and per second) of the still map, of the radar animating
//     its frames, and of the wind particles;
//   - radar tile requests in the minute after the first loop (frames switch by opacity);
//   - one particle step (the field's frame on a still map) vs a bare loop drawing the same
//     number of segments with the same fade;
//   - a cloud tick's template swap vs one bare setTiles call.
//
//   VANTORIX_BIN=build/dev/vantorix VANTORIX_FAKEWORLD_BIN=build/dev/fakeworld node bench/weather_page.mjs
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from '../tests/e2e/harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const dir = mkdtempSync(join(tmpdir(), 'vantorix-weather-bench-'));
const world = await startFakeworld(dir, process.env.VANTORIX_FAKEWORLD_BIN, ['--gfs-grid', '1']);
const base = new URL(JSON.parse(readFileSync(world.file, 'utf8')).rainviewer).origin;
const control = async (q = '') => (await fetch(`${base}/control/imagery?${q}`)).json();
const app = await launchApp({
  env: { VANTORIX_ENDPOINTS: world.file },
  beforeOpen: async (page) => {
    await routeOutside(page);
    await page.setViewportSize({ width: 1280, height: 800 });
  },
});
const { page } = app;
const results = {};
try {
  await page.waitForFunction(() => !!window.__vantorixPage?.map?.isStyleLoaded?.(), null, { timeout: 30000 });
  await page.evaluate(() => window.__vantorixPage.map.jumpTo({ center: [10, 20], zoom: 1.2 }));
  await sleep(3000);

  // Animation-frame work over `ms`: every requestAnimationFrame callback timed.
  const frames = (ms) =>
    page.evaluate(async (span) => {
      const orig = window.requestAnimationFrame;
      let busy = 0;
      const stamps = new Set();
      window.requestAnimationFrame = (cb) => orig.call(window, (ts) => {
        const t0 = performance.now();
        try {
          cb(ts);
        } finally {
          busy += performance.now() - t0;
          stamps.add(ts);
        }
      });
      await new Promise((r) => setTimeout(r, span));
      window.requestAnimationFrame = orig;
      const n = stamps.size;
      return { frames: n, msPerFrame: n ? +(busy / n).toFixed(3) : 0, msPerSecond: +((busy / span) * 1000).toFixed(2) };
    }, ms);

  await page.locator('#weather-btn').click();
  await page.locator('#weather-master').check();
  results.stillMap = await frames(10000);

  await control('reset=1');
  await page.locator('.weather-layer-row[data-layer="radar"] input[type=checkbox]').check();
  await page.waitForFunction(() => Object.keys(window.__vantorixPage.map.getStyle().sources).filter((s) => s.startsWith('wx-radar-')).length >= 10, null, { timeout: 30000 });
  // One loop: 10 frames at 1.4 s each, and some.
  await sleep(20000);
  const before = Object.values((await control()).tiles).reduce((a, b) => a + b, 0);
  results.radar = await frames(60000);
  const after = Object.values((await control()).tiles).reduce((a, b) => a + b, 0);
  results.radar.frameSources = await page.evaluate(() => Object.keys(window.__vantorixPage.map.getStyle().sources).filter((s) => s.startsWith('wx-radar-')).length);
  results.radar.tileRequestsPerMinuteAfterFirstLoop = after - before;
  await page.locator('.weather-layer-row[data-layer="radar"] input[type=checkbox]').uncheck();
  await sleep(1000);

  await page.locator('.weather-layer-row[data-layer="wind"] input[type=checkbox]').check();
  await page.waitForFunction(() => !!document.getElementById('wind-particles-canvas'), null, { timeout: 30000 });
  await sleep(8000);
  results.windParticles = await frames(10000);

  // The same number of segments drawn by a bare loop on a canvas of the field's size.
  results.bareLoop = await page.evaluate(() => {
    const field = document.getElementById('wind-particles-canvas');
    const c = document.createElement('canvas');
    c.width = field.width;
    c.height = field.height;
    const g = c.getContext('2d');
    const n = 18000;
    const xy = new Float64Array(n * 4).map(() => Math.random());
    const colours = ['#7fdbff', '#a6f0a6', '#fce181', '#ffb14e', '#ff4d4d'];
    const runs = 60;
    const t0 = performance.now();
    for (let r = 0; r < runs; r++) {
      g.globalCompositeOperation = 'destination-in';
      g.fillStyle = 'rgba(0,0,0,0.97)';
      g.fillRect(0, 0, c.width, c.height);
      g.globalCompositeOperation = 'source-over';
      for (let k = 0; k < colours.length; k++) {
        g.strokeStyle = colours[k];
        g.beginPath();
        for (let i = k; i < n; i += colours.length) {
          g.moveTo(xy[i * 4] * c.width, xy[i * 4 + 1] * c.height);
          g.lineTo(xy[i * 4] * c.width + xy[i * 4 + 2] * 4, xy[i * 4 + 1] * c.height + xy[i * 4 + 3] * 4);
        }
        g.stroke();
      }
    }
    g.getImageData(0, 0, 1, 1);
    return { msPerFrame: +((performance.now() - t0) / runs).toFixed(3) };
  });
  await page.locator('#weather-master').uncheck();
  await sleep(1000);

  // A cloud tick's swap (both GeoColor sources) vs one bare setTiles on a raster source.
  await page.locator('#weather-master').check();
  await page.locator('.weather-layer-row[data-layer="clouds-geocolor"] input[type=checkbox]').check();
  await sleep(2000);
  results.cloudSwap = await page.evaluate(() => {
    const map = window.__vantorixPage.map;
    map.addSource('bench-bare', { type: 'raster', tiles: [`${location.origin}/none/{z}/{x}/{y}.png`], tileSize: 256 });
    const runs = 50;
    const ids = ['wx-clouds-geocolor-0-src', 'wx-clouds-geocolor-1-src'];
    const templates = ids.map((id) => map.getSource(id).tiles[0]);
    let t0 = performance.now();
    for (let r = 0; r < runs; r++) {
      ids.forEach((id, k) => map.getSource(id).setTiles([templates[k].replace(/TIME=[^&]*$/, `TIME=${r}`)]));
      map.triggerRepaint();
    }
    const swap = (performance.now() - t0) / runs;
    t0 = performance.now();
    for (let r = 0; r < runs; r++) map.getSource('bench-bare').setTiles([`${location.origin}/none/${r}/{z}/{x}/{y}.png`]);
    const bare = (performance.now() - t0) / runs;
    map.removeSource('bench-bare');
    return { tickSwapMs: +swap.toFixed(3), bareSetTilesMs: +bare.toFixed(3) };
  });
  console.log(JSON.stringify(results, null, 2));
} finally {
  await app.close();
  world.proc.kill();
  await removeWhenUnused(dir);
}
