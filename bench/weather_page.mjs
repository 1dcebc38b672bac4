// The weather overlays' cost on the page's main thread, in the headless shell (Chromium, scripted
// through Playwright, 1280 × 800) and the desktop shell (WebKitGTK under Xvfb, VANTORIX_BENCH=1,
// the page measuring itself and logging its result), both against the loopback stand-in
// (fakeworld), world view. The page's measuring function is bench/transport_page.js with
// `weather: true` (what it measures is written there); this runs it `--runs` times in each shell,
// the shells taking turns, and prints each figure's median beside its baseline from the same runs
// and the goal (reported, never asserted):
//   - radar, 10 frames on the map (the layer's cap), map redrawn every frame: ms per frame vs the
//     same map without radar: goal ≤ 1.2×, ambitious ≤ 1.05×; the radar animating by itself, ms
//     per second beside the still map;
//   - radar tiles requested in the minute after the first loop: goal 0;
//   - a cloud tick's template swap vs one bare setTiles: reported;
//   - wind on (its raster and 18,000 particles), map redrawn every frame: ms per frame vs without;
//     the particle field's frame vs a bare loop drawing as many segments: goal ≤ 2×, ambitious 1.2×;
// and the hazards (a launch of its own, the stand-in serving `--fires` FIRMS rows):
//   - the fires layer drawing 100,000 detections, map redrawn every frame: ms per frame vs the same
//     map without it, measured just before (reported);
//   - the aurora heatmap (the 360 × 181 grid's cells of 4 % and more), the same way (reported).
//
//   node bench/weather_page.mjs [--build build/release] [--runs 3] [--shells headless,desktop]
//                               [--only weather,hazards] [--fires 100000] [--quick] [--json]
// --quick shortens every span to a few seconds (a check that the measurement runs, no figures).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld, startOutsideAnswerer } from '../tests/e2e/harness.mjs';
import { desktop, which } from './page_runs.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const measureSource = readFileSync(join(here, 'transport_page.js'), 'utf8');
const { values: opts } = parseArgs({
  options: {
    build: { type: 'string', default: 'build/release' },
    runs: { type: 'string', default: '3' },
    shells: { type: 'string', default: 'headless,desktop' },
    only: { type: 'string', default: 'weather,hazards' },
    fires: { type: 'string', default: '100000' },
    quick: { type: 'boolean', default: false },
    json: { type: 'boolean', default: false },
  },
});
const parts = opts.only.split(',');
// The one key the stand-in's FIRMS accepts.
const FIRMS_KEY = 'DEMOFIRMSKEY0123456789ABCDEF0000';
const build = resolve(opts.build);
const bin = join(build, 'vantorix');
const runs = Number(opts.runs);
const shells = opts.shells.split(',');

async function withWorld(part, run) {
  const dir = mkdtempSync(join(tmpdir(), 'vantorix-weather-bench-'));
  const hazards = part === 'hazards';
  // A one-degree forecast grid keeps the stand-in's GRIB2 answers small and quick.
  const world = await startFakeworld(dir, join(build, 'fakeworld'), ['--gfs-grid', '1', ...(hazards ? ['--fires', opts.fires] : [])]);
  try {
    const eps = JSON.parse(readFileSync(world.file, 'utf8'));
    const options = { weather: true, quick: opts.quick, controlUrl: `${new URL(eps.rainviewer).origin}/control/imagery` };
    if (hazards) Object.assign(options, { hazards: true, fires: Number(opts.fires), firmsKey: FIRMS_KEY });
    return await run(dir, world.file, options);
  } finally {
    world.proc.kill();
    await removeWhenUnused(dir);
  }
}

const headlessRun = (part) =>
  withWorld(part, async (dir, endpoints, options) => {
    process.env.VANTORIX_BIN = bin;
    const app = await launchApp({
      env: { VANTORIX_ENDPOINTS: endpoints },
      beforeOpen: async (page) => {
        await routeOutside(page);
        await page.setViewportSize({ width: 1280, height: 800 });
      },
    });
    try {
      return await app.page.evaluate(`(${measureSource})(window.__VANTORIX__, ${JSON.stringify(options)})`);
    } finally {
      await app.close();
    }
  });

// The backend's outside services go to a loopback answerer, the feeds and imagery to the stand-in;
// the page's own requests to loopback go straight, everything else to a refusing proxy.
const desktopRun = (part) =>
  withWorld(part, async (dir, endpoints, options) => {
    const answerer = await startOutsideAnswerer(dir, endpoints);
    try {
      return await desktop(bin, options, { env: { VANTORIX_ENDPOINTS: answerer.file, no_proxy: '127.0.0.1,localhost' }, limitS: 900 });
    } finally {
      await answerer.close();
    }
  });

const median = (xs) => {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : null;
};
const uptime = () => execFileSync('uptime', { encoding: 'utf8' }).trim();

// results[part][shell]: one result per run.
const results = Object.fromEntries(parts.map((p) => [p, Object.fromEntries(shells.map((s) => [s, []]))]));
const errors = [];
const loads = [uptime()];
for (let i = 0; i < runs; i++) {
  for (const part of parts) {
    for (const shell of shells) {
      if (shell === 'desktop' && !(which('xvfb-run') && which('Xvfb'))) {
        errors.push('desktop: no Xvfb on this machine');
        continue;
      }
      try {
        results[part][shell].push(await (shell === 'headless' ? headlessRun : desktopRun)(part));
        // Each run as it ends, so that a long series cut short still leaves its figures.
        console.error(`[run] ${part} ${shell} ${i + 1}: ${JSON.stringify(results[part][shell].at(-1))}`);
      } catch (e) {
        errors.push(`${part} ${shell} run ${i + 1}: ${String(e.message).split('\n')[0]}`);
      }
      loads.push(uptime());
    }
  }
}

const at = (r, path) => path.split('.').reduce((o, k) => o?.[k], r);
const med = (part, shell, path) => median(results[part][shell].map((r) => at(r, path)));
const ROWS = {
  weather: [
    ['radar on, map redrawn every frame: ms/frame', 'radarRepaint.msPerFrame', 'same map without radar', 'mapRepaint.msPerFrame', '≤ 1.2× (1.05×)'],
    ['radar on, map redrawn every frame: ms/frame', 'radarRepaint.msPerFrame', 'same map just after the radar went off', 'afterRadarRepaint.msPerFrame', '≤ 1.2× (1.05×)'],
    ['radar on, map redrawn every frame: median callback ms', 'radarRepaint.medianMs', 'same map without radar', 'mapRepaint.medianMs', 'reported'],
    ['radar on, map redrawn every frame: frames/s', 'radarRepaint.fps', 'same map without radar', 'mapRepaint.fps', 'reported'],
    ['radar animating by itself: ms/s', 'radar.msPerSecond', 'still map without radar', 'stillMap.msPerSecond', 'reported'],
    ['radar animating by itself: frames/s', 'radar.fps', 'still map without radar', 'stillMap.fps', 'reported'],
    ['radar tiles requested in the minute after the first loop', 'radar.tileRequestsAfterFirstLoop', '-', null, '0'],
    ['cloud tick: both sources\' template swap, the call: ms', 'cloudSwap.tickSwapMs', 'one setTiles on a loaded source', 'cloudSwap.bareSetTilesMs', 'reported'],
    ['cloud tick: the same with the 3 animation frames after it: ms', 'cloudSwap.tickWithFramesMs', 'the same for the one setTiles', 'cloudSwap.bareWithFramesMs', 'reported'],
    ['wind on, map redrawn every frame: ms/frame', 'windRepaint.msPerFrame', 'same map without wind', 'mapRepaint.msPerFrame', 'reported'],
    ['particle field\'s frame, still map: ms/frame', 'windParticles.msPerFrame', 'bare loop, same segments and fade', 'bareLoop.msPerFrame', '≤ 2× (1.2×)'],
  ],
  hazards: [
    [`fires on (${opts.fires}), map redrawn every frame: ms/frame`, 'fires.msPerFrame', 'same map without it', 'beforeFires.msPerFrame', 'reported'],
    ['fires on, map redrawn every frame: frames/s', 'fires.fps', 'same map without it', 'beforeFires.fps', 'reported'],
    ['fires: tick to drawn and idle: ms', 'fires.loadMs', '-', null, 'reported'],
    ['aurora heatmap on, map redrawn every frame: ms/frame', 'aurora.msPerFrame', 'same map without it', 'beforeAurora.msPerFrame', 'reported'],
    ['aurora heatmap on, map redrawn every frame: frames/s', 'aurora.fps', 'same map without it', 'beforeAurora.fps', 'reported'],
  ],
};
const NOTES = {
  weather: (part, shell) => `${med(part, shell, 'radar.frameSources')} radar frame sources, ${med(part, shell, 'windParticles.segmentsPerFrame')} segments/frame`,
  hazards: (part, shell) => `${med(part, shell, 'fires.features')} fires in the source (${med(part, shell, 'fires.rendered')} rendered), ${med(part, shell, 'aurora.features')} aurora cells of 4 % and more`,
};
const table = [];
for (const part of parts) {
  for (const shell of shells) {
    if (!results[part][shell].length) continue;
    for (const [what, value, baseline, base, goal] of ROWS[part]) {
      const v = med(part, shell, value);
      const b = base ? med(part, shell, base) : null;
      table.push({ shell, what: `${part}: ${what}`, value: v, baseline, base: b, ratio: b ? Math.round((v / b) * 100) / 100 : null, goal });
    }
    const r0 = results[part][shell][0];
    table.push({ shell, what: `${part} notes: ${r0.viewport.join('×')} px at ${r0.devicePixelRatio}×, ${NOTES[part](part, shell)}, ${results[part][shell].length} runs` });
  }
}
if (opts.json) console.log(JSON.stringify({ results, errors, loads }, null, 2));
console.log(`build ${build}; runs ${runs} per shell${opts.quick ? ' (quick: no figures)' : ''}`);
for (const l of loads) console.log(`load: ${l}`);
for (const row of table) {
  if (!row.goal) {
    console.log(`${row.shell}: ${row.what}`);
    continue;
  }
  const base = row.base === null ? '' : `  beside ${row.base} (${row.baseline})${row.ratio === null ? '' : `  = ${row.ratio}×`}`;
  console.log(`${row.shell}: ${row.what}: ${row.value}${base}  goal ${row.goal}`);
}
for (const e of errors) console.log(`error: ${e}`);
