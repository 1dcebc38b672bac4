// The page's own satellites layer in Chromium against the headless shell and the loopback
// stand-in (12,000 element sets): the main-thread time of each 3 s render (pre-cap, the hand-over
// to the propagation worker, decimation, features, setData) over several renders, beside
// satellite.js's bare propagate + eciToGeodetic of every set in the same page (what a render
// without the worker and without the pre-cap would cost). Reported, never asserted.
//   VANTORIX_BIN=build/release/vantorix VANTORIX_FAKEWORLD_BIN=build/release/fakeworld node bench/frontend/satellites.bench.mjs
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, routeOutside } from '../../tests/e2e/harness.mjs';

const dir = mkdtempSync(join(tmpdir(), 'vantorix-sat-bench-'));
const file = join(dir, 'endpoints.json');
const world = spawn(process.env.VANTORIX_FAKEWORLD_BIN ?? 'build/dev/fakeworld', ['--port', '0', '--write-endpoints', file], { stdio: 'ignore' });
for (let i = 0; i < 100 && !existsSync(file); i++) await new Promise((r) => setTimeout(r, 100));
const app = await launchApp({
  env: { VANTORIX_ENDPOINTS: file },
  beforeOpen: async (page) => {
    await routeOutside(page);
    await page.setViewportSize({ width: 1280, height: 800 });
  },
});
try {
  const { page } = app;
  await page.waitForFunction(() => !!window.__vantorixPage?.map?.getLayer('satellites-layer'), null, { timeout: 60000 });
  await page.locator('label[title="Satellites"]').click();
  await page.waitForFunction(() => (window.__vantorixPage.uiState.satellites?.length ?? 0) >= 10000, null, { timeout: 120000 });
  const results = await page.evaluate(async () => {
    const { uiState, settings } = window.__vantorixPage;
    const lib = await import(new URL('vendor/satellite.es.js', document.baseURI).href);
    const layer = (await import(new URL('domains/satellites/index.js', document.baseURI).href)).default;
    const renders = async (n) => {
      const out = [];
      for (let i = 0; i < n; i++) {
        const before = uiState._satStats?.renders ?? 0;
        layer.render();
        const t0 = performance.now();
        while ((uiState._satStats?.renders ?? 0) === before && performance.now() - t0 < 5000) await new Promise((r) => setTimeout(r, 5));
        out.push(uiState._satStats.lastMainMs);
        await new Promise((r) => setTimeout(r, 150));
      }
      return out.sort((a, b) => a - b);
    };
    const median = (xs) => xs[Math.floor(xs.length / 2)];
    const report = {};
    for (const cap of [200, 10000]) {
      settings.maxSatellites = cap;
      const xs = await renders(9);
      report[`cap ${cap}`] = { median: median(xs), max: xs.at(-1), viaWorker: uiState._satStats.viaWorker, propagated: uiState._satStats.propagated };
    }
    // The bare library over every set of the catalogue, once warm.
    const recs = uiState.satellites.map((e) => e.rec);
    const bare = () => {
      const d = new Date();
      const g = lib.gstime(d);
      const t0 = performance.now();
      for (const r of recs) {
        const p = lib.propagate(r, d).position;
        if (p) lib.eciToGeodetic(p, g);
      }
      return performance.now() - t0;
    };
    bare();
    const bareXs = [bare(), bare(), bare()].sort((a, b) => a - b);
    report[`bare propagate+geodetic of ${recs.length}`] = { median: bareXs[1] };
    settings.maxSatellites = 200;
    return report;
  });
  console.log(JSON.stringify(results, null, 2));
} finally {
  await app.close();
  world.kill();
  rmSync(dir, { recursive: true, force: true });
}
