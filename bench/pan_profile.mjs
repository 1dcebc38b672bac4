// Where a pan's frame goes with the live layers drawn, layer by layer: the headless shell with
// Chromium (software GL) on the transport app, n aircraft, ships and satellites drawn as the layers
// benchmark draws them (bench/transport_page.js), then a synthetic drag for 6 s while MapLibre's
// painter is timed per layer and its symbol placement per layer (bench/pan_hooks.js):
//   node bench/pan_profile.mjs [--build build/release] [--layers 10000,30000,10000] [--sync] [--shot FILE]
// --sync reads one pixel back after every layer that queued GL work (the hooks' file says more).
// A tool for finding the cost, not a benchmark row. Reported, never asserted; only loopback.
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchApp, routeOutside } from '../tests/e2e/harness.mjs';
import { arg, flag, releaseBuild } from './cli.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const build = releaseBuild();
const [aircraft, ships, satellites] = arg('layers', '10000,30000,10000').split(',').map(Number);
const sync = flag('sync');
const shot = arg('shot', null);
const measure = readFileSync(join(here, 'transport_page.js'), 'utf8');
const hooks = readFileSync(join(here, 'pan_hooks.js'), 'utf8');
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
  await app.page.evaluate(`(${hooks})(${sync})`);
  const out = await app.page.evaluate(`(async () => {
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const canvas = globalThis.__vantorixPage.map.getCanvas();
    const r = canvas.getBoundingClientRect();
    const cx = r.left + r.width / 2;
    const cy = r.top + r.height / 2;
    const fire = (type, x, y) => canvas.dispatchEvent(new MouseEvent(type, { bubbles: true, clientX: x, clientY: y, button: 0, buttons: type === 'mouseup' ? 0 : 1 }));
    fire('mousedown', cx, cy);
    let a = 0;
    const timer = setInterval(() => { a += 0.15; fire('mousemove', cx + 120 * Math.cos(a), cy + 80 * Math.sin(a)); }, 16);
    await sleep(6000);
    clearInterval(timer);
    fire('mouseup', cx, cy);
    return window.__vxPanProfile.finish();
  })()`);
  console.log(JSON.stringify({ drawn, sync, ...out }, null, 1));
} finally {
  await app.close();
}
