// A live layer switched on well after start-up, through its chip as a person does: the page has
// booted with every chip off and its map is idle, then the Aircraft, Satellites, Ships, Transit and
// Cameras chips are clicked and the weather panel switches an overlay on, and each layer draws the
// loopback stand-in's objects. The live layers' modules are loaded on demand: none of them is in
// before its chip, while the boot's part of them (the camera catalogue) is. In the headless
// shell the drawn features are read from the map; in the desktop shell under Xvfb the controls are
// clicked with the pointer where the test hooks' probe says they are, and the probe reports what
// the map draws.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';
import { displayOf, haveXvfb, startDesktopApp, stopDesktopApp, which, probeLines } from './desktop-harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const CHIPS = [
  ['Aircraft', 'aircraft-layer'],
  ['Satellites', 'satellites-layer'],
];
// The chips of the second round: the chip, its layer, the module it brings in and where the map
// looks for the stand-in's objects (null: the view as it is).
const MORE_CHIPS = [
  ['Ships', 'ships-layer', 'ships/layer.js', null],
  ['Transit', 'ground-layer', 'transit/index.js', { center: [-73.98, 40.75], zoom: 11 }],
  ['Cameras', 'cameras-layer', 'cameras/index.js', { center: [24.9384, 60.1699], zoom: 9 }],
];
const ON_DEMAND_MODULES = /\/domains\/(aircraft\/index|satellites\/index|ships\/layer|transit\/index|cameras\/index)\.js$/;

describe('chips switched on after start (headless)', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let world;
  let app;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-chips-'));
    world = await startFakeworld(dir);
    app = await launchApp({ env: { VANTORIX_ENDPOINTS: world.file, VANTORIX_GATEWAY_TEST_ROOT: world.root }, beforeOpen: routeOutside });
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('installs and draws each layer when its chip or panel is used after the first idle map', async () => {
    const { page } = app;
    await page.waitForFunction(() => performance.getEntriesByName('vantorix-first-idle').length > 0, null, { timeout: 60000 });
    // Nothing is on before the chips: the layers draw nothing and the backend holds them off.
    const drawn = (layer) => page.evaluate((l) => {
      const map = window.__vantorixPage.map;
      return map.getLayer(l) ? map.queryRenderedFeatures({ layers: [l] }).length : -1;
    }, layer);
    for (const [, layer] of CHIPS) assert.ok((await drawn(layer)) <= 0, `${layer} drew before its chip was on`);
    const before = await app.invoke('get_domain_enabled');
    assert.deepEqual([before.value.aircraft, before.value.satellites], [false, false]);
    await sleep(1500);
    // The two layers are loaded on demand: their modules are not fetched before their chips.
    const fetched = () => page.evaluate((re) => performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname)
      .filter((p) => new RegExp(re).test(p)).map((p) => p.split('/').slice(-2).join('/')), ON_DEMAND_MODULES.source);
    assert.deepEqual(await fetched(), [], 'a layer module was fetched before its chip');
    // The camera catalogue is the boot's (the gateway's, through the loopback stand-in): in the
    // store without the cameras module.
    await page.waitForFunction(() => window.__vantorixPage.uiState.cameras.size > 0, null, { timeout: 40000 });

    for (const [title, layer] of CHIPS) {
      await page.locator(`label[title="${title}"]`).click();
      await page.waitForFunction((l) => {
        const map = window.__vantorixPage.map;
        return !!map.getLayer(l) && map.queryRenderedFeatures({ layers: [l] }).length > 0;
      }, layer, { timeout: 90000 });
    }
    assert.deepEqual((await fetched()).sort(), ['aircraft/index.js', 'satellites/index.js']);
    const on = await app.invoke('get_domain_enabled');
    assert.deepEqual([on.value.aircraft, on.value.satellites], [true, true]);

    for (const [title, layer, module, view] of MORE_CHIPS) {
      assert.ok(!(await fetched()).includes(module), `${module} was fetched before its chip`);
      if (view) await page.evaluate((v) => window.__vantorixPage.map.jumpTo(v), view);
      await page.locator(`label[title="${title}"]`).click();
      await page.waitForFunction((l) => {
        const map = window.__vantorixPage.map;
        return !!map.getLayer(l) && map.queryRenderedFeatures({ layers: [l] }).length > 0;
      }, layer, { timeout: 90000 });
      assert.ok((await fetched()).includes(module), `${module} came with its chip`);
    }
    const more = await app.invoke('get_domain_enabled');
    assert.deepEqual([more.value.ships, more.value.ground], [true, true]);

    // The weather panel (its module comes with the page): an overlay switched on after start draws.
    await page.locator('#weather-btn').click();
    await page.locator('.weather-layer-row[data-layer="temp"]').waitFor({ timeout: 20000 });
    await page.locator('#weather-master').check();
    await page.locator('.weather-layer-row[data-layer="temp"] input[type=checkbox]').check();
    await page.waitForFunction(() => (window.__vantorixPage.map.getSource('wx-temp-src')?.url ?? 'data:').startsWith('blob:'), null, { timeout: 60000 });
    assert.deepEqual(app.consoleErrors.filter((e) => /\[domains\]|\[layers\]|\[render\]/.test(e)), []);
  });
});

const tools = ['xdotool', 'import'].every((t) => which(t));
const desktopSkip = (!haveXvfb && 'no Xvfb on this machine') || (!tools && 'no xdotool or ImageMagick') || (!fakeworldBin && 'no fakeworld binary');

describe('chips switched on after start (desktop)', { skip: desktopSkip }, () => {
  let dir;
  let world;
  let app;
  let display;

  const xenv = () => ({ ...process.env, DISPLAY: display.DISPLAY, XAUTHORITY: display.XAUTHORITY });
  const { latest, when, settled } = probeLines(() => app, { timeoutMs: 60000 });
  const click = ([left, top, width, height]) =>
    execFileSync('xdotool', ['mousemove', String(Math.round(left + width / 2)), String(Math.round(top + height / 2)), 'click', '1'], { env: xenv() });

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-chips-desktop-'));
    world = await startFakeworld(dir);
    app = await startDesktopApp({ env: { VANTORIX_ENDPOINTS: world.file, VANTORIX_GATEWAY_TEST_ROOT: world.root, XDG_DATA_HOME: join(dir, 'data'), no_proxy: '127.0.0.1' } });
    display = await displayOf(app);
  });

  after(async () => {
    await stopDesktopApp(app, display);
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('draws each layer when its chip or panel is used after the window is up', async () => {
    await app.waitForLog(/\[webview\] window main shown\n/, 60000);
    await app.waitForLog(/\[probe\] painted: "visible"/, 120000);
    const idle = await when('playback', (p) => p.drawn, 'the drawn counts');
    assert.deepEqual([idle.drawn.aircraft || 0, idle.drawn.satellites || 0], [0, 0], 'nothing is drawn before the chips');
    await sleep(1500);
    // The aircraft layer is loaded on demand, once its chip is clicked.
    assert.doesNotMatch(app.stderr(), /\[domains\] aircraft loaded on demand/);

    click(await settled('aircraftChip'));
    await app.waitForLog(/\[domains\] aircraft loaded on demand/, 20000);
    await app.waitForLog(/\[domain\] aircraft -> enabled\n/, 20000);
    await when('tracking', (t) => t.aircraft, 'an aircraft drawn on the map', 120000);

    click(await settled('satellitesChip'));
    await app.waitForLog(/\[domain\] satellites -> enabled\n/, 20000);
    await when('playback', (p) => p.drawn.satellites > 0, 'satellites drawn', 120000);

    // The second round: none of these modules came before its chip or the panel; the camera
    // catalogue (the boot's) is in the store all the same.
    for (const name of ['ships', 'transit', 'cameras']) {
      assert.doesNotMatch(app.stderr(), new RegExp(`\\[domains\\] ${name} loaded on demand`), `${name} came before its chip`);
    }
    await when('cameras', (c) => c.count > 0, 'the camera catalogue in the store');

    click(await settled('shipsChip'));
    await app.waitForLog(/\[domains\] ships loaded on demand/, 20000);
    await app.waitForLog(/\[domain\] ships -> enabled\n/, 20000);
    await when('playback', (p) => p.drawn.ships > 0, 'ships drawn', 120000);

    click(await settled('transitChip'));
    await app.waitForLog(/\[domains\] transit loaded on demand/, 20000);
    await app.waitForLog(/\[domain\] ground -> enabled\n/, 20000);
    await when('transit', (t) => t.drawn > 0, 'transit vehicles drawn', 120000);

    click((await when('cameras', (c) => c.rects?.chip?.[4], 'the Cameras chip')).rects.chip);
    await app.waitForLog(/\[domains\] cameras loaded on demand/, 20000);
    await when('cameras', (c) => Object.values(c.dots).some(([, , state]) => state !== 'off'), 'a camera drawn', 60000);

    // An overlay switched on in the weather panel draws.
    click((await when('weather', (w) => w.button, 'the weather button')).button);
    click((await when('weather', (w) => w.master, 'the master switch')).master);
    await when('weather', (w) => w.enabled, 'weather on');
    click((await when('weather', (w) => w.rows.temp?.[0], 'the temperature row')).rows.temp[0]);
    await when('weather', (w) => w.drawn['wx-temp-lyr'] !== undefined, 'the temperature overlay drawn', 120000);
    execFileSync('import', ['-window', 'root', join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'chips-after-start-desktop.png')], { env: xenv() });
  });
});
