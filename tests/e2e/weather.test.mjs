// The weather grid end to end in the headless shell against the loopback stand-in, as a person
// uses it: open the panel, switch weather on, tick Temperature (the globe is painted, the legend
// shows, the pointer reads a value), play the time bar (the image is painted again), tick Wind
// (particles are drawn), choose NOAA GFS (the grid comes from the stand-in's GRIB2 files) and
// switch weather off (sources, canvas and legend go).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;

// The painted image of an overlay, read back: [r, g, b, a] at a fraction of its width and height.
const imagePixel = (page, source, fx, fy) =>
  page.evaluate(async ([id, x, y]) => {
    const url = window.__vantorixPage.map.getSource(id)?.url;
    if (!url || url.startsWith('data:')) return null;
    const img = new Image();
    img.src = url;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    return [...g.getImageData(Math.floor(x * (img.width - 1)), Math.floor(y * (img.height - 1)), 1, 1).data];
  }, [source, fx, fy]);

const row = (page, id) => page.locator(`.weather-layer-row[data-layer="${id}"] input[type=checkbox]`);

describe('weather grid from the loopback stand-in', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let world;
  let app;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-weather-'));
    world = await startFakeworld(dir, fakeworldBin, ['--gfs-grid', '1']);
    app = await launchApp({ env: { VANTORIX_ENDPOINTS: world.file }, beforeOpen: routeOutside });
    await app.page.waitForFunction(() => !!window.__vantorixPage?.map?.isStyleLoaded?.(), null, { timeout: 30000 });
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('paints, reads, steps, animates, switches provider and switches off', async () => {
    const { page } = app;
    await page.locator('#weather-btn').click();
    assert.ok(await page.locator('.weather-layer-row.disabled').count() > 0, 'rows are dimmed while weather is off');
    await page.locator('#weather-master').check();
    assert.equal(await page.locator('#weather-time-bar').isVisible(), true);
    await row(page, 'temp').check();

    // Painted: the image replaced the placeholder, the legend shows the overlay.
    await page.waitForFunction(() => (window.__vantorixPage.map.getSource('wx-temp-src')?.url ?? 'data:').startsWith('blob:'), null, { timeout: 30000 });
    await page.locator('#wl-item-temp').waitFor({ timeout: 5000 });
    assert.match(await page.locator('#wl-item-temp .wl-title').textContent(), /Temperature \(2 m\)/);
    // The stand-in's temperature near 85 N, 180 W lies between −7 and −1 °C: the ramp's blue, at
    // its alpha of 220. Near the equator at 0° it is 27 to 33 °C: orange.
    const north = await imagePixel(page, 'wx-temp-src', 0, 0);
    assert.ok(north[2] > north[0] && north[3] > 200, `north pixel ${north}`);
    const equator = await imagePixel(page, 'wx-temp-src', 0.5, 0.5);
    assert.ok(equator[0] > 200 && equator[2] < 120, `equator pixel ${equator}`);

    // The pointer's readout.
    const box = await page.locator('#map').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.move(box.x + box.width / 2 + 5, box.y + box.height / 2 + 5);
    await page.locator('#weather-hover').waitFor({ state: 'visible', timeout: 5000 });
    assert.match(await page.locator('#weather-hover').textContent(), /Temperature: -?\d+°C/);

    // ▶ steps the hour (label, then a new image) and ⏸ stops it.
    const firstUrl = await page.evaluate(() => window.__vantorixPage.map.getSource('wx-temp-src').url);
    await page.locator('#wt-play').click();
    await page.waitForFunction(() => document.getElementById('wt-label').textContent === '+1 h', null, { timeout: 5000 });
    await page.waitForFunction((u) => window.__vantorixPage.map.getSource('wx-temp-src').url !== u, firstUrl, { timeout: 5000 });
    await page.locator('#wt-play').click();
    assert.equal(await page.locator('#wt-play').textContent(), '▶');

    // Wind: particles on their canvas, drawn frame after frame.
    await row(page, 'wind').check();
    await page.locator('#wind-particles-canvas').waitFor({ state: 'attached', timeout: 5000 });
    await page.waitForFunction(() => {
      const c = document.getElementById('wind-particles-canvas');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let lit = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i] > 0) lit++;
      return lit > 500;
    }, null, { timeout: 30000 });
    // At the flat world view the particles are stepped off the main thread.
    await page.waitForFunction(() => document.getElementById('wind-particles-canvas').dataset.stepper === 'worker', null, { timeout: 10000 });

    // Models → NOAA GFS: the overlays are rebuilt from the stand-in's GRIB2 records.
    await page.locator('#weather-tabs [data-w-tab="models"]').click();
    await page.locator('input[name="weather-provider"][value="grib-gfs"]').check();
    const gfs = await app.invoke('get_weather_grid', { req: { variables: ['temperature_2m', 'uv_index', 'cape'], provider: 'grib-gfs' } });
    assert.ok(gfs.ok, JSON.stringify(gfs.error));
    assert.equal(gfs.value.provider, 'grib-gfs');
    assert.ok(gfs.value.matrices.cape.some((v) => v > 0), 'CAPE has values');
    assert.ok(gfs.value.matrices.uv_index.some((v) => v > 0), 'UV index has values');
    await page.locator('#weather-tabs [data-w-tab="overlays"]').click();
    await row(page, 'uv').check();
    await page.waitForFunction(() => (window.__vantorixPage.map.getSource('wx-uv-src')?.url ?? 'data:').startsWith('blob:'), null, { timeout: 60000 });

    // Off: every overlay's source, the particle canvas and the legend go; the bar resets.
    await page.locator('#weather-master').uncheck();
    const left = await page.evaluate(() => ({
      sources: Object.keys(window.__vantorixPage.map.getStyle().sources).filter((s) => s.startsWith('wx-')),
      canvas: !!document.getElementById('wind-particles-canvas'),
      legend: document.getElementById('weather-legend').hidden,
      label: document.getElementById('wt-label').textContent,
    }));
    assert.deepEqual(left, { sources: [], canvas: false, legend: true, label: 'Now' });
    assert.deepEqual(app.consoleErrors, []);
  });
});
