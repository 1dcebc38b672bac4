// The page's own aircraft layer in Chromium against the headless shell (basemap answered from the
// test fixtures, nothing leaves the machine): one frame of 10,000 synthetic aircraft through the
// ingest, then one render pass (decimation, eased positions, features, setData) until the map has
// drawn it, with budgets of 200 and 10,000. Reported, never asserted.
//   VANTORIX_BIN=build/dev/vantorix node bench/frontend/aircraft.bench.mjs
import { launchApp, routeOutside } from '../../tests/e2e/harness.mjs';

const app = await launchApp({
  beforeOpen: async (page) => {
    await routeOutside(page);
    await page.setViewportSize({ width: 1280, height: 800 });
  },
});
try {
  const { page } = app;
  await page.waitForFunction(() => performance.getEntriesByName('vantorix-first-idle').length > 0, null, { timeout: 60000 });
  const results = await page.evaluate(async () => {
    const { map, uiState, settings } = window.__vantorixPage;
    // The layer loads with its chip; its logic is there once the module has started.
    const chip = document.getElementById('t-aircraft');
    if (!chip.checked) chip.click();
    const mod = (await import(new URL('domains/aircraft/index.js', document.baseURI).href)).default;
    for (const end = performance.now() + 30000; !mod.logic; ) {
      if (performance.now() > end) throw new Error('the aircraft layer did not load');
      await new Promise((r) => setTimeout(r, 50));
    }
    const aircraft = mod.logic;
    const N = 10000;
    const now = Date.now() / 1000;
    const states = [];
    for (let i = 0; i < N; i++) {
      states.push({
        id: `ac${i}`, callsign: `TST${i}`, origin: null, timePos: now - (i % 90),
        lat: ((i * 7919) % 16000) / 100 - 80, lon: ((i * 104729) % 36000) / 100 - 180, alt: 9000,
        onGround: false, vel: 230, hdg: (i * 37) % 360, vRate: 0, acType: i % 7 ? 'B738' : 'C172',
        squawk: i % 1000 === 0 ? '7700' : '2000',
      });
    }
    uiState.showAircraft = true;
    map.setLayoutProperty('aircraft-layer', 'visibility', 'visible');
    // The page's own render timer keeps redrawing moving aircraft, so the map never goes idle
    // while they are shown: a pass counts as drawn once the source has taken its data and the
    // next frame is rendered.
    const drawnOnce = () =>
      new Promise((resolve) => {
        const onData = (e) => {
          if (e.sourceId !== 'aircraft' || !map.isSourceLoaded('aircraft')) return;
          map.off('sourcedata', onData);
          map.once('render', resolve);
        };
        map.on('sourcedata', onData);
      });
    const out = [];
    for (const budget of [200, 10000, 10000]) {
      settings.maxAircraft = budget;
      const t0 = performance.now();
      aircraft.ingestAircraftFrame({ time: Math.floor(now), states });
      const t1 = performance.now();
      // A pass of the timer may still have its collection queued; wait for it to be taken.
      let pass = 0;
      let t2 = t1;
      for (;;) {
        uiState._acLastRenderAt = 0;
        const drawn = drawnOnce();
        const s0 = performance.now();
        if (aircraft.renderAircraft()) {
          t2 = performance.now();
          pass = t2 - s0;
          await drawn;
          break;
        }
        await new Promise((r) => setTimeout(r, 10));
      }
      out.push({ budget, ingest: t1 - t0, pass, shown: performance.now() - t2 + pass, drawn: uiState.visibleCounts.aircraft, held: uiState.aircraft.size });
    }
    return out;
  });
  for (const r of results) {
    console.log(
      `aircraft frame of 10000, budget ${r.budget}: ingest ${r.ingest.toFixed(0)} ms (${r.held} held), ` +
        `render pass ${r.pass.toFixed(0)} ms (${r.drawn} drawn), pass to drawn frame ${r.shown.toFixed(0)} ms`,
    );
  }
} finally {
  await app.close();
}
