// A live layer switched on well after start-up, through its chip as a person does: the page has
// booted with every chip off and its map is idle, then the Aircraft and Satellites chips are
// clicked and their layers draw the loopback stand-in's objects. In the headless shell the drawn
// features are read from the map; in the desktop shell under Xvfb the chips are clicked with the
// pointer where the test hooks' probe says they are, and the probe reports what the map draws.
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

describe('chips switched on after start (headless)', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let world;
  let app;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-chips-'));
    world = await startFakeworld(dir);
    app = await launchApp({ env: { VANTORIX_ENDPOINTS: world.file }, beforeOpen: routeOutside });
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('installs and draws each layer when its chip is clicked after the first idle map', async () => {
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
    const fetched = () => page.evaluate(() => performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname).filter((p) => /\/domains\/(aircraft|satellites)\/index\.js$/.test(p)).map((p) => p.split('/').at(-2)));
    assert.deepEqual(await fetched(), [], 'a layer module was fetched before its chip');

    for (const [title, layer] of CHIPS) {
      await page.locator(`label[title="${title}"]`).click();
      await page.waitForFunction((l) => {
        const map = window.__vantorixPage.map;
        return !!map.getLayer(l) && map.queryRenderedFeatures({ layers: [l] }).length > 0;
      }, layer, { timeout: 90000 });
    }
    assert.deepEqual((await fetched()).sort(), ['aircraft', 'satellites']);
    const on = await app.invoke('get_domain_enabled');
    assert.deepEqual([on.value.aircraft, on.value.satellites], [true, true]);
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
    app = await startDesktopApp({ env: { VANTORIX_ENDPOINTS: world.file, XDG_DATA_HOME: join(dir, 'data'), no_proxy: '127.0.0.1' } });
    display = await displayOf(app);
  });

  after(async () => {
    await stopDesktopApp(app, display);
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('draws aircraft and satellites when their chips are clicked after the window is up', async () => {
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
    execFileSync('import', ['-window', 'root', join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'chips-after-start-desktop.png')], { env: xenv() });
  });
});
