// The demo's pan, measured: the release app in the headless shell against the loopback stand-in
// at `--scale 21` (some 15,000 aircraft), with the caps of what is drawn raised to 15,000 aircraft,
// 30,000 ships and 10,000 satellites and the three chips on, every outside request of the page
// refused (the map draws the stand-in's world outlines), then a real mouse drag in circles:
//   node bench/demo_pan.mjs [--build build/release] [--caps 15000,30000,10000] [--world "--scale 21"]
//                           [--seconds 8] [--sync] [--size 1400x900] [--shot FILE] [--zoom Z] [--frontend DIR]
// Prints the redraws a second of the drag without hooks, then the same drag again with the pan
// profile's hooks (bench/pan_hooks.js; --sync: each layer's GL work waited for). Reported, never
// asserted; only loopback. --frontend serves the page's own files from another tree's frontend-dist
// (all but the page itself, which the shell writes), so that two front ends are measured on one
// build.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchApp, removeWhenUnused, startFakeworld } from '../tests/e2e/harness.mjs';
import { arg, flag, releaseBuild } from './cli.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const build = releaseBuild();
const caps = arg('caps', '15000,30000,10000').split(',').map(Number);
const world = arg('world', '--scale 21').split(/\s+/).filter(Boolean);
const seconds = Number(arg('seconds', '8'));
const sync = flag('sync');
const [width, height] = arg('size', '1400x900').split('x').map(Number);
const shot = arg('shot', null);
const zoom = arg('zoom', null);
const frontend = arg('frontend', null);
const hooks = readFileSync(join(here, 'pan_hooks.js'), 'utf8');

const dir = mkdtempSync(join(tmpdir(), 'vantorix-demo-pan-'));
const fw = await startFakeworld(dir, join(build, 'fakeworld'), world);
// A run stopped by a signal (a time-out) takes the stand-in with it.
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    fw.proc.kill();
    process.exit(130);
  });
}
// The demo's data folder: the stand-in stream's key, as scripts/demo.sh writes it.
const data = join(dir, 'data');
mkdirSync(join(data, 'com.vantorix.app'), { recursive: true, mode: 0o700 });
writeFileSync(
  join(data, 'com.vantorix.app/api-keys.json'),
  JSON.stringify({ activeProfileId: 'demo', keyFailover: false, profiles: [{ id: 'demo', name: 'Demo (stand-in)', aisStreamKey: 'demo-stand-in-key' }] }),
  { mode: 0o600 },
);
process.env.VANTORIX_BIN = join(build, 'vantorix');
let outside = 0;
const app = await launchApp({
  env: {
    VANTORIX_ENDPOINTS: fw.file,
    VANTORIX_GATEWAY_TEST_ROOT: fw.root,
    VANTORIX_SNAPSHOT_SECRET: '5e4d3c2b1a09f8e7d6c5b4a3928170615f4e3d2c1b0a99887766554433221100',
    XDG_DATA_HOME: data,
  },
  beforeOpen: async (page) => {
    await page.setViewportSize({ width, height });
    // The internet unreachable: only loopback answers.
    await page.route('**/*', (route) => {
      if (new URL(route.request().url()).hostname === '127.0.0.1') return route.continue();
      outside++;
      return route.abort('internetdisconnected');
    });
    if (frontend) {
      // The page's modules and styles from the other tree; the page itself (which the shell
      // writes per launch) and the libraries from the app.
      const dir = resolve(frontend);
      await page.route((url) => url.hostname === '127.0.0.1' && /\.(js|css)$/.test(url.pathname), (route) => {
        const rest = new URL(route.request().url()).pathname.split('/').slice(2).join('/');
        const file = join(dir, rest);
        if (rest.includes('..') || !existsSync(file)) return route.fallback();
        return route.fulfill({ contentType: file.endsWith('.css') ? 'text/css' : 'text/javascript', body: readFileSync(file) });
      });
    }
  },
});
try {
  const page = app.page;
  await page.waitForTimeout(3000);
  console.error('[demo-pan] page up; raising the caps');
  const drawn = await page.evaluate(async ([aircraft, ships, satellites, zoom]) => {
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const ctx = globalThis.__vantorixPage;
    const want = { maxAircraft: aircraft, maxShips: ships, maxSatellites: satellites };
    for (const [key, n] of Object.entries(want)) {
      const el = document.querySelector(`input[data-setting="${key}"]`);
      if (el) { el.value = String(n); el.dispatchEvent(new Event('change')); }
      if (Number(ctx.settings[key]) !== n) ctx.settings[key] = n;
    }
    for (const title of ['Aircraft', 'Ships', 'Satellites']) {
      const box = document.querySelector(`label[title="${title}"] input`);
      if (box && !box.checked) document.querySelector(`label[title="${title}"]`).click();
    }
    if (zoom !== null) ctx.map.jumpTo({ zoom: Number(zoom) });
    const counts = () => ({ ...ctx.uiState.visibleCounts });
    const full = () => { const c = counts(); return (c.aircraft ?? 0) >= aircraft * 0.95 && (c.ships ?? 0) >= ships * 0.95 && (c.satellites ?? 0) >= satellites * 0.95; };
    for (const end = Date.now() + 90000; !full() && Date.now() < end;) await sleep(250);
    await Promise.race([new Promise((r) => (ctx.map.loaded() ? r() : ctx.map.once('idle', r))), sleep(10000)]);
    await sleep(2000);
    return { ...counts(), zoom: Math.round(ctx.map.getZoom() * 100) / 100 };
  }, [...caps, zoom]);
  console.error('[demo-pan] drawn', JSON.stringify(drawn));
  if (shot) await page.screenshot({ path: shot });
  const box = await page.evaluate(() => {
    const r = globalThis.__vantorixPage.map.getCanvas().getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  // A real drag: the mouse pressed on the map and moved in circles every 16 ms.
  const drag = async () => {
    await page.mouse.move(box.x, box.y);
    await page.mouse.down();
    const end = performance.now() + seconds * 1000;
    for (let a = 0; performance.now() < end; a += 0.15) {
      await page.mouse.move(box.x + 120 * Math.cos(a), box.y + 80 * Math.sin(a));
      await new Promise((r) => setTimeout(r, 16));
    }
    await page.mouse.up();
  };
  const counted = async (install) => {
    await page.evaluate(install);
    await drag();
    return page.evaluate(() => window.__vxPanProfile.finish());
  };
  // Without hooks: only the redraws counted.
  const plain = await counted(() => {
    const map = globalThis.__vantorixPage.map;
    let frames = 0;
    const count = () => frames++;
    map.on('render', count);
    const t0 = performance.now();
    window.__vxPanProfile = { finish: () => (map.off('render', count), { fps: Math.round((frames * 10000) / (performance.now() - t0)) / 10, frames }) };
  });
  await page.waitForTimeout(1500);
  const profiled = await counted(`(${hooks})(${sync})`);
  // The basemap picture's frames, strips and pictures over both drags.
  const basemapPicture = await page.evaluate(() => globalThis.__vantorixPage.basemapPicture?.stats() ?? null);
  console.log(JSON.stringify({ drawn, size: `${width}x${height}`, outsideRefused: outside, plain, sync, profiled, basemapPicture }, null, 1));
} finally {
  await app.close();
  fw.proc.kill();
  await removeWhenUnused(dir);
}
