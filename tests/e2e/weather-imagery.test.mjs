// The weather imagery end to end in the headless shell against the loopback stand-in, as a person
// uses it: radar on (the frame shown changes while each frame's tiles are fetched once), the
// radar index down (one toast) or naming another tile host (no request goes there), the
// satellite mosaic (yesterday's tiles), both cloud animations (TIME advances), the opacity
// sliders, and unticking each (every wx- source and layer it added goes).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, pageBecomes, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const row = (page, id) => page.locator(`.weather-layer-row[data-layer="${id}"] input[type=checkbox]`);
const slider = (page, id) => page.locator(`.weather-layer-row[data-layer="${id}"] input[type=range]`);

// The wx- sources and the wx- layers with their opacity, as the map holds them.
const onMap = (page, prefix) =>
  page.evaluate((p) => {
    const map = window.__vantorixPage.map;
    const style = map.getStyle();
    return {
      sources: Object.keys(style.sources).filter((s) => s.startsWith(p)),
      layers: Object.fromEntries(style.layers.filter((l) => l.id.startsWith(p)).map((l) => [l.id, map.getPaintProperty(l.id, 'raster-opacity')])),
    };
  }, prefix);
const shownRadar = async (page) => Object.entries((await onMap(page, 'wx-radar-')).layers).filter(([, o]) => o > 0).map(([id]) => id);

// The radar's index refresh, run through the weather domain's own parts as the page's modules
// reach them.
const refreshRadar = (page) =>
  page.evaluate(async () => {
    const weather = (await import(new URL('domains/weather/index.js', document.baseURI).href)).default;
    await weather.parts().panel.handles.get('radar')?.refresh();
  });

describe('weather imagery from the loopback stand-in', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let world;
  let app;
  let base;
  const control = async (query = '') => (await fetch(`${base}/control/imagery?${query}`)).json();

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-imagery-'));
    world = await startFakeworld(dir, fakeworldBin, ['--gfs-grid', '1']);
    base = new URL(JSON.parse(readFileSync(world.file, 'utf8')).rainviewer).origin;
    app = await launchApp({
      env: { VANTORIX_ENDPOINTS: world.file },
      beforeOpen: async (page) => {
        await routeOutside(page);
        await page.setViewportSize({ width: 1280, height: 800 });
      },
    });
    await app.page.waitForFunction(() => !!window.__vantorixPage?.map?.isStyleLoaded?.(), null, { timeout: 30000 });
    const { page } = app;
    await page.locator('#weather-btn').click();
    await page.locator('#weather-master').check();
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('toasts once while the radar index is down and never asks a foreign tile host', async () => {
    const { page } = app;
    await control('reset=1&index_status=503');
    await row(page, 'radar').check();
    const toast = page.locator('#toast-stack .toast-text', { hasText: 'Radar index unavailable — retrying' });
    await toast.first().waitFor({ timeout: 10000 });
    await refreshRadar(page);
    await refreshRadar(page);
    assert.equal(await toast.count(), 1);
    // An index that failed is not kept: each refresh asked again (the stand-in counts a request
    // once it has answered it, which a loaded machine can leave a moment behind the page).
    for (let i = 0; i < 100 && (await control()).index < 3; i++) await sleep(100);
    assert.ok((await control()).index >= 3, `index asked ${(await control()).index} times`);
    await row(page, 'radar').uncheck();

    await control('reset=1&foreign_host=1');
    await row(page, 'radar').check();
    for (let i = 0; i < 40 && (await control()).index < 1; i++) await sleep(100);
    await sleep(3000);
    const counts = await control();
    assert.equal(counts.index, 1);
    assert.equal(counts.foreign, 0, 'no request reached the foreign host');
    assert.deepEqual((await onMap(page, 'wx-radar-')).sources, []);
    await row(page, 'radar').uncheck();
  });

  it('animates the radar by opacity, fetching each frame\'s tiles once', async () => {
    const { page } = app;
    await row(page, 'radar').uncheck();
    await control('reset=1');
    await row(page, 'radar').check();
    // Ten frames (seven past, three nowcast) go on the map as their own sources.
    assert.ok(await pageBecomes(page, () => Object.keys(window.__vantorixPage.map.getStyle().sources).filter((s) => s.startsWith('wx-radar-')).length === 10, { timeoutMs: 60000 }),
      'ten radar frames on the map');
    const seen = new Set();
    for (let i = 0; i < 120 && seen.size < 4; i++) {
      const shown = await shownRadar(page);
      assert.ok(shown.length <= 1, `one frame at a time: ${shown}`);
      if (shown.length) seen.add(shown[0]);
      await sleep(250);
    }
    assert.ok(seen.size >= 4, `frames shown: ${[...seen]}`);
    // The slider sets the frame's opacity.
    await slider(page, 'radar').fill('0.3');
    assert.ok(await pageBecomes(page, () => {
      const map = window.__vantorixPage.map;
      return map.getStyle().layers.some((l) => l.id.startsWith('wx-radar-') && map.getPaintProperty(l.id, 'raster-opacity') === 0.3);
    }, { timeoutMs: 5000 }), 'the shown frame takes the slider\'s opacity');
    // Every frame's tiles come in, each once.
    let counts = await control();
    for (let i = 0; i < 300 && Object.keys(counts.frames).length < 10; i++) {
      await sleep(100);
      counts = await control();
    }
    assert.equal(Object.keys(counts.frames).length, 10, JSON.stringify(Object.keys(counts.frames)));
    await sleep(3000);
    counts = await control();
    const again = Object.entries(counts.tiles).filter(([, n]) => n > 1);
    assert.deepEqual(again, [], 'no tile was fetched twice');
    // The frames off screen keep their tiles loaded for the view but hand the painter none; the
    // one shown (and one fading out after a step) hands it its tiles.
    const frameState = () => page.evaluate(() => {
      const map = window.__vantorixPage.map;
      return map.getStyle().layers.filter((l) => l.id.startsWith('wx-radar-')).map((l) => {
        const cache = map.style.sourceCaches[l.source];
        const tiles = Object.values(cache._tiles);
        return {
          id: l.id, opacity: map.getPaintProperty(l.id, 'raster-opacity'), drawn: cache.getVisibleCoordinates().length,
          loaded: tiles.length > 0 && tiles.every((t) => t.state === 'loaded'),
        };
      });
    });
    // (A step sets the next frame's opacity a redraw before the painter sees it.)
    let painted = await frameState();
    for (let i = 0; i < 20 && !painted.every((f) => f.opacity === 0 || f.drawn > 0); i++) {
      await sleep(100);
      painted = await frameState();
    }
    assert.equal(painted.length, 10);
    assert.deepEqual(painted.filter((f) => !f.loaded).map((f) => f.id), [], 'every frame holds its loaded tiles');
    assert.ok(painted.filter((f) => f.drawn > 0).length <= 2, `frames drawn: ${JSON.stringify(painted)}`);
    assert.ok(painted.every((f) => f.opacity === 0 || f.drawn > 0), `the frame shown is drawn: ${JSON.stringify(painted)}`);
    await row(page, 'radar').uncheck();
    assert.deepEqual(await onMap(page, 'wx-radar-'), { sources: [], layers: {} });
  });

  it('lays yesterday\'s satellite mosaic and loops both cloud animations', async () => {
    const { page } = app;
    await control('reset=1');
    const yesterday = new Date(Date.now() - 86_400_000).toISOString().slice(0, 10);
    await row(page, 'satellite').check();
    for (let i = 0; i < 300 && !Object.keys((await control()).gibsDates).length; i++) await sleep(100);
    assert.deepEqual(Object.keys((await control()).gibsDates), [yesterday]);
    await slider(page, 'satellite').fill('0.5');
    assert.equal((await onMap(page, 'wx-satellite-')).layers['wx-satellite-lyr-0'], 0.5);
    await row(page, 'satellite').uncheck();
    assert.deepEqual(await onMap(page, 'wx-satellite-'), { sources: [], layers: {} });

    // Infrared clouds: the first frame asked is the newest slot, then the loop goes on from the
    // oldest.
    const slot = 10_800_000;
    const newest = new Date(Math.floor(Date.now() / slot) * slot - slot).toISOString();
    const oldest = new Date(Math.floor(Date.now() / slot) * slot - 8 * slot).toISOString();
    await row(page, 'satellite-ir').check();
    let times = [];
    for (let i = 0; i < 200 && times.length < 3; i++) {
      times = Object.keys((await control()).wmsTimes);
      await sleep(100);
    }
    assert.ok(times.length >= 3, `TIME values asked: ${times}`);
    assert.ok(times.includes(newest) && times.includes(oldest), `${times}`);
    await row(page, 'satellite-ir').uncheck();
    assert.deepEqual(await onMap(page, 'wx-satellite-ir-'), { sources: [], layers: {} });

    // GeoColor: both WMS layers, natural colour above infrared, stepping together.
    await control('reset=1');
    await row(page, 'clouds-geocolor').check();
    let counts = await control();
    for (let i = 0; i < 200 && Object.keys(counts.wmsTimes).length < 3; i++) {
      await sleep(100);
      counts = await control();
    }
    assert.deepEqual(Object.keys(counts.wmsLayers).sort(), ['mumi:wideareacoverage_rgb_natural', 'mumi:worldcloudmap_ir108']);
    assert.ok(Object.keys(counts.wmsTimes).length >= 3);
    const order = Object.keys((await onMap(page, 'wx-clouds-geocolor-')).layers);
    assert.deepEqual(order, ['wx-clouds-geocolor-0-lyr', 'wx-clouds-geocolor-1-lyr']);
    await slider(page, 'clouds-geocolor').fill('0.4');
    assert.deepEqual(Object.values((await onMap(page, 'wx-clouds-geocolor-')).layers), [0.4, 0.4]);
    await row(page, 'clouds-geocolor').uncheck();
    assert.deepEqual(await onMap(page, 'wx-'), { sources: [], layers: {} });
    // The browser's own lines for the index answering 503 in the first case are all it logged.
    assert.deepEqual(app.consoleErrors.filter((e) => !/status of 503/.test(e)), []);
  });
});
