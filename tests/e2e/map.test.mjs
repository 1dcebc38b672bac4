// The main page in Chromium against the headless shell: boot, splash hand-over, basemap load and
// switch, the fixed layers in their order. Every request that would leave the machine is
// answered from the small fixtures here (or refused), so nothing reaches the internet.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { answerOutside, launchApp, routeOutside } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const fixture = (name) => readFileSync(join(here, 'fixtures', name));

// The basemap's own layers of the fixture style, then ours: the ones that stay where the install
// put them, then the live layers restacked on top.
const FIXTURE_LAYERS = ['background', 'land', 'place-label'];
const INSTALLED_BELOW = [
  'night-fill-layer', 'night-grad-layer', 'flight-route-line', 'flight-route-ports-dot',
  'flight-route-ports-label', 'sat-orbit-line', 'measure-area-fill', 'measure-area-line',
  'measure-line-layer', 'measure-points-dot', 'measure-points-label', 'airports-layer', 'seaports-layer',
  'static-transit-shapes-layer', 'static-transit-stops-layer', 'ground-heatmap', 'sat-footprint-fill',
  'sat-footprint-line', 'cameras-heatmap',
];
const RESTACKED = [
  'trails-layer', 'ship-trails-layer', 'aircraft-heatmap', 'ships-heatmap', 'satellites-heatmap',
  'satellites-notable', 'ships-notable', 'aircraft-notable', 'satellites-visible', 'ships-emergency',
  'aircraft-emergency', 'ground-layer', 'ships-layer', 'aircraft-layer', 'satellites-layer',
  'satellites-labels', 'ships-emergency-icon', 'aircraft-emergency-icon', 'sondes-layer', 'cameras-layer',
];

const layerIds = (page) => page.evaluate(() => window.__vantorixPage.map.getStyle().layers.map((l) => l.id));
const waitForInstalled = (page, firstLayer) =>
  page.waitForFunction(
    (first) => {
      const m = window.__vantorixPage?.map;
      const layers = m?.getStyle()?.layers ?? [];
      return layers[0]?.id === first && layers.at(-1)?.id === 'cameras-layer';
    },
    firstLayer,
    { timeout: 30000 },
  );

describe('map page', () => {
  let app;
  const splashCalls = [];
  let openedAt = 0;

  before(async () => {
    app = await launchApp({
      beforeOpen: async (page) => {
        await routeOutside(page);
        await page.routeWebSocket(/\/ws\?/, (ws) => {
          const server = ws.connectToServer();
          ws.onMessage((m) => {
            try {
              const msg = JSON.parse(m);
              if (msg.name === 'close_splashscreen') splashCalls.push(performance.now());
            } catch {
              /* not JSON: passed on untouched */
            }
            server.send(m);
          });
          server.onMessage((m) => ws.send(m));
        });
        await page.setViewportSize({ width: 1280, height: 800 });
        openedAt = performance.now();
      },
    });
    await waitForInstalled(app.page, 'background');
  });

  after(async () => {
    await app?.close();
  });

  it('loads the basemap and installs the fixed layers in their order', async () => {
    assert.deepEqual(await layerIds(app.page), [...FIXTURE_LAYERS, ...INSTALLED_BELOW, ...RESTACKED]);
    const images = await app.page.evaluate(() =>
      ['aircraft-icon', 'plane-small-icon', 'bizjet-icon', 'heli-icon', 'glider-icon', 'ship-icon', 'subway-icon', 'bus-icon', 'balloon-icon']
        .filter((id) => !window.__vantorixPage.map.hasImage(id)),
    );
    assert.deepEqual(images, [], 'every fixed icon is installed');
    // The canvas is out of sight only until the first style is in.
    const canvas = await app.page.evaluate(() => getComputedStyle(window.__vantorixPage.map.getCanvas()).visibility);
    assert.equal(canvas, 'visible');
  });

  it('relabels the basemap place labels once', async () => {
    const field = await app.page.evaluate(() => window.__vantorixPage.map.getLayoutProperty('place-label', 'text-field'));
    assert.equal(field[0], 'case');
    assert.ok(JSON.stringify(field).includes('Palestine'));
    assert.deepEqual(field.at(-1).slice(0, 2), ['coalesce', ['get', 'name_en']]);
  });

  it('switching the basemap reinstalls the fixed layers above the imagery', async () => {
    await app.page.selectOption('#style-select', 'satellite');
    await waitForInstalled(app.page, 'esri');
    // The geofence overlay of the alerts is put back by the alerts themselves, once they have
    // drawn it: when it is there, it sits right above the imagery.
    const ids = await layerIds(app.page);
    const geofences = ['alert-geofences-fill', 'alert-geofences-line'];
    assert.deepEqual(ids.filter((id) => !geofences.includes(id)), ['esri', ...INSTALLED_BELOW, ...RESTACKED]);
    if (ids.includes(geofences[0])) assert.deepEqual(ids.slice(1, 3), geofences);
    const key = await app.page.evaluate(() => window.__vantorixPage.uiState.styleKey);
    assert.equal(key, 'satellite');
    await app.page.evaluate(() => new Promise((r) => window.__vantorixPage.map.once('idle', r)));
    await app.page.screenshot({ path: join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'map.png') });
  });

  it('a basemap that cannot be fetched falls back to the last good one with a toast', async () => {
    await app.page.unroute('**/*');
    await app.page.route('**/*', (route) =>
      new URL(route.request().url()).pathname.startsWith('/styles/liberty') ? route.abort('failed') : answerOutside(route),
    );
    await app.page.selectOption('#style-select', 'streets');
    await app.page.waitForFunction(() => window.__vantorixPage.uiState.styleKey === 'satellite', null, { timeout: 15000 });
    await waitForInstalled(app.page, 'esri');
    const toasts = await app.page.$$eval('#toast-stack .toast .toast-text', (els) => els.map((e) => e.textContent));
    assert.ok(toasts.includes('Basemap could not be loaded — reverting to Satellite'), `toasts: ${toasts}`);
    assert.equal(await app.page.inputValue('#style-select'), 'satellite');
  });

  it('draws the panels over the map without their background blur while the map is dragged, and with it again once it stops', async () => {
    const { page } = app;
    const blurOf = () => page.evaluate(() => ['#status', '.legend'].map((sel) => getComputedStyle(document.querySelector(sel)).backdropFilter));
    assert.deepEqual(await blurOf(), ['blur(6px)', 'blur(8px)']);
    const box = await page.locator('#map canvas.maplibregl-canvas').boundingBox();
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let i = 1; i <= 6; i++) {
      await page.mouse.move(x + 12 * i, y + 5 * i);
      await page.waitForTimeout(30);
    }
    assert.deepEqual(await blurOf(), ['none', 'none']);
    await page.mouse.up();
    await page.waitForFunction(() => !window.__vantorixPage.map.isMoving(), null, { timeout: 10000 });
    assert.deepEqual(await blurOf(), ['blur(6px)', 'blur(8px)']);
  });

  it('closes the splash exactly once and boots without console errors', async () => {
    // Outlive every splash moment (the last is 10 s after the script starts).
    const wait = Math.max(0, openedAt + 11000 - performance.now());
    await app.page.waitForTimeout(wait);
    assert.equal(splashCalls.length, 1);
    const pageErrors = app.consoleErrors.filter((t) => !/net::ERR_FAILED|ERR_BLOCKED_BY_CLIENT/.test(t));
    assert.deepEqual(pageErrors, []);
  });
});
