// The street-level and 3D cards in the desktop shell under Xvfb, driven as a person drives them:
// the search box takes "London" typed key by key, then the pointer (xdotool) clicks 🧍 and the map,
// and later 3D. With a key saved, WebKit runs the stand-in's Maps JavaScript API in the sandboxed
// frame: the screenshots show the panorama and then the photoreal view in their cards, and the
// page's log names no fallback. Where the controls are is measured on the same page in the
// headless shell.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { desktopScreen, haveXvfb, layoutAt, startDesktopApp, which, displayOf, stopDesktopApp } from './desktop-harness.mjs';
import { removeWhenUnused, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const tools = ['xdotool', 'import', 'convert'].every((t) => which(t));
const skip = (!haveXvfb && 'no Xvfb on this machine') || (!tools && 'no xdotool or ImageMagick') || (!fakeworldBin && 'no fakeworld binary');

// The stand-in's panorama and photoreal backgrounds.
const PANORAMA = '#334455';
const PHOTOREAL = '#226633';

describe('street-level and 3D cards in the desktop shell', { skip }, () => {
  let dir;
  let world;
  let app;
  let display;
  let layout;

  const screen = desktopScreen(() => dir, () => display);
  const { screenshot, click } = screen;
  const pixels = (file, colour) => screen.pixels(file, colour, { fuzz: '4%' });
  const type = (text) => screen.xdo('type', '--delay', '80', text);
  const key = (k) => screen.xdo('key', k);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const waitPixels = async (colour, atLeast, name) => {
    let n = 0;
    let file;
    for (let i = 0; i < 60 && n < atLeast; i++) {
      await sleep(500);
      file = screenshot();
      n = pixels(file, colour);
    }
    copyFileSync(file, join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), `${name}.png`));
    return n;
  };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-streetview-desktop-'));
    world = await startFakeworld(dir);
    layout = await layoutAt({
      env: { VANTORIX_ENDPOINTS: world.file, VANTORIX_GATEWAY_TEST_ROOT: world.root },
      ready: () => !!window.__vantorixPage?.map?.style,
      measure: (page) => page.evaluate(() => {
        const centre = (sel) => {
          const r = document.querySelector(sel).getBoundingClientRect();
          return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
        };
        return { search: centre('#global-search'), street: centre('#streetview-btn'), threed: centre('#threed-btn'), map: centre('#map') };
      }),
    });
    const data = join(dir, 'data');
    mkdirSync(join(data, 'com.vantorix.app'), { recursive: true, mode: 0o700 });
    writeFileSync(join(data, 'com.vantorix.app', 'api-keys.json'),
      JSON.stringify({ activeProfileId: 'p1', keyFailover: false, profiles: [{ id: 'p1', name: 'Test', googleMapsKey: 'stand-in-maps-key' }] }), { mode: 0o600 });
    app = await startDesktopApp({ env: { VANTORIX_ENDPOINTS: world.file, VANTORIX_GATEWAY_TEST_ROOT: world.root, XDG_DATA_HOME: data, no_proxy: '127.0.0.1' } });
    display = await displayOf(app);
  });

  after(async () => {
    await stopDesktopApp(app, display);
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('shows the keyed panorama and the photoreal view in their sandboxed frames', async () => {
    await app.waitForLog(/\[webview\] window main shown\n/, 60000);
    await app.waitForLog(/\[probe\] painted: "visible"/, 120000);
    await sleep(2000);
    const before = screenshot();
    // The dark basemap has a few pixels near the stand-ins' colours; the cards add a whole view's.
    const [pano0, photo0] = [pixels(before, PANORAMA), pixels(before, PHOTOREAL)];

    click(layout.search);
    // A busy page takes the focus late; keys typed before it land nowhere.
    await sleep(1500);
    type('London');
    await sleep(2500);
    key('Return');
    await sleep(3000);

    click(layout.street);
    await sleep(800);
    click(layout.map);
    const panorama = await waitPixels(PANORAMA, pano0 + 20000, 'streetview-desktop');
    assert.ok(panorama >= pano0 + 20000, `panorama pixels: ${panorama} (${pano0} before)`);

    click(layout.threed);
    const photoreal = await waitPixels(PHOTOREAL, photo0 + 20000, 'threed-desktop');
    assert.ok(photoreal >= photo0 + 20000, `photoreal pixels: ${photoreal} (${photo0} before)`);
    const log = app.stderr();
    assert.doesNotMatch(log, /Maps JS API unavailable|Map3DElement unavailable|auth\/config failure/);
  });
});
