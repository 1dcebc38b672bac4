// In Chromium against the headless shell (basemap answered from the test fixtures, nothing leaves
// the machine): page script start to the map's first idle, and one full render pass of 10,000
// synthetic aircraft (decimation, display positions, features, setData, until the map is idle).
// Reported, never asserted.
//   VANTORIX_BIN=build/dev/vantorix node bench/frontend/page.bench.mjs
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchApp } from '../../tests/e2e/harness.mjs';

const fixtures = join(dirname(fileURLToPath(import.meta.url)), '../../tests/e2e/fixtures');
const fixture = (n) => readFileSync(join(fixtures, n));

function answerOutside(route) {
  const url = new URL(route.request().url());
  if (url.hostname === '127.0.0.1') return route.continue();
  if (url.pathname.endsWith('/style.json')) return route.fulfill({ contentType: 'application/json', body: fixture('style.json') });
  if (url.pathname.endsWith('.pbf')) return route.fulfill({ body: fixture('glyphs.pbf') });
  return route.fulfill({ contentType: 'image/png', body: fixture('tile.png') });
}

const app = await launchApp({ beforeOpen: (page) => page.route('**/*', answerOutside) });
try {
  const { page } = app;
  await page.waitForFunction(() => performance.getEntriesByName('vantorix-first-idle').length > 0, null, { timeout: 60000 });
  const startToIdle = await page.evaluate(() => {
    const s = performance.getEntriesByName('vantorix-script-start')[0].startTime;
    const i = performance.getEntriesByName('vantorix-first-idle')[0].startTime;
    return i - s;
  });
  console.log(`page script start to first map idle: ${startToIdle.toFixed(0)} ms`);

  const passes = await page.evaluate(async () => {
    const { map, uiState } = window.__vantorixPage;
    const render = await import(new URL('map/render.js', document.baseURI).href);
    const geo = await import(new URL('core/geodesy.js', document.baseURI).href);
    const N = 10000;
    const now = Date.now() / 1000;
    const store = new Map();
    for (let i = 0; i < N; i++) {
      const id = `ac${i}`;
      store.set(id, {
        id, callsign: `TST${i}`, lat: ((i * 7919) % 16000) / 100 - 80, lon: ((i * 104729) % 36000) / 100 - 180,
        vel: 200, hdg: (i * 37) % 360, onGround: false, tServer: now - (i % 60),
      });
    }
    uiState.showAircraft = true;
    map.setLayoutProperty('aircraft-layer', 'visibility', 'visible');
    const queue = render.createSetDataQueue({ getSource: (id) => map.getSource(id) });
    const decimator = render.createDecimator({ warn: () => {} });
    const onePass = async (cap) => {
      const t0 = performance.now();
      const b = map.getBounds();
      const box = render.padViewportBox(b.getWest(), b.getEast(), b.getSouth(), b.getNorth());
      const centre = render.viewCenter(b.getWest(), b.getEast(), b.getSouth(), b.getNorth());
      const t = Date.now() / 1000;
      const items = [];
      for (const rec of store.values()) {
        const [lon, lat] = geo.smoothedPosition(rec, t);
        items.push({ key: rec.id, lon, lat, rec });
      }
      const chosen = decimator.selectByBuckets(items, [], cap, box, centre, new Set(), false, { inLive: 'aircraft', outLive: 'aircraftOut' });
      const features = chosen.map((it) => ({
        type: 'Feature',
        geometry: { type: 'Point', coordinates: [it.lon, it.lat] },
        properties: { id: it.key, hdg: it.rec.hdg, acClass: 'large', label: '', ageClass: 'live', emergency: false, notable: false, tracked: false },
      }));
      const t1 = performance.now();
      queue.queueSetData('aircraft', { type: 'FeatureCollection', features });
      await new Promise((r) => map.once('idle', r));
      return { build: t1 - t0, total: performance.now() - t0, drawn: features.length };
    };
    map.triggerRepaint();
    return [await onePass(N), await onePass(N), await onePass(2000)];
  });
  for (const p of passes) {
    console.log(`render pass, ${p.drawn} of 10000 aircraft drawn: build ${p.build.toFixed(0)} ms, to idle ${p.total.toFixed(0)} ms`);
  }
} finally {
  await app.close();
}
