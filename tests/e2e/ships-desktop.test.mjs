// Live ships in the desktop shell under Xvfb, driven as a person drives it: the AIS key is the
// user's saved one in api-keys.json, the Ships chip is clicked with the pointer (xdotool) at the
// place the same page puts it, and what the window shows is read from screenshots: ships appear
// on the map and go when the chip is clicked again. (Movement, the details card and the status
// count are read from the page in ships-live.test.mjs; this page cannot be scripted from outside.)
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

// The icon colour of a moving ship.
const MOVING = '#6FE6A3';

describe('live ships in the desktop shell', { skip }, () => {
  let dir;
  let world;
  let app;
  let display;
  let layout;

  const screen = desktopScreen(() => dir, () => display);
  const { screenshot, click } = screen;
  // Pixels of the map in the colour of a moving ship. The chrome over the map is masked out: the
  // legend's Moving swatch and the status card's live dot have that colour too, and either may be
  // drawn only after the picture without ships was taken.
  const shipPixels = (file) => screen.pixels(file, MOVING, { layout });

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-ships-desktop-'));
    world = await startFakeworld(dir);
    // Where the page puts the Ships chip, the map and the chrome over the map.
    layout = await layoutAt({
      env: { VANTORIX_ENDPOINTS: world.file },
      ready: () => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('ships-layer')),
      chrome: true,
      measure: (page) => page.evaluate(() => {
        const chip = document.querySelector('label[title="Ships"]').getBoundingClientRect();
        return { chip: { x: Math.round(chip.left + chip.width / 2), y: Math.round(chip.top + chip.height / 2) } };
      }),
    });
    // The user's saved key, as the API Keys settings write it.
    const data = join(dir, 'data');
    mkdirSync(join(data, 'com.vantorix.app'), { recursive: true, mode: 0o700 });
    writeFileSync(
      join(data, 'com.vantorix.app', 'api-keys.json'),
      JSON.stringify({ activeProfileId: 'p1', keyFailover: false, profiles: [{ id: 'p1', name: 'Test', aisStreamKey: 'stand-in-key' }] }),
      { mode: 0o600 },
    );
    // The stand-in on loopback (its basemap too) is reached directly, everything else goes to the
    // closed proxy port.
    app = await startDesktopApp({ env: { VANTORIX_ENDPOINTS: world.file, VANTORIX_GATEWAY_TEST_ROOT: world.root, XDG_DATA_HOME: data, no_proxy: '127.0.0.1' } });
    display = await displayOf(app);
  });

  after(async () => {
    await stopDesktopApp(app, display);
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('draws the stream ships on the Ships chip and clears them on the second click', async () => {
    await app.waitForLog(/\[webview\] window main shown\n/, 60000);
    await app.waitForLog(/\[probe\] painted: "visible"/, 120000);
    // The map settles (its style from the stand-in, the first frames) before the empty picture.
    await new Promise((r) => setTimeout(r, 3000));
    const empty = shipPixels(screenshot());

    click(layout.chip);
    await app.waitForLog(/\[domain\] ships -> enabled\n/, 20000);
    await app.waitForLog(/\[ships\] AISStream connected/, 60000);
    // The emitter sends every 5 s: wait until the map shows a good many ship icons.
    let drawn = 0;
    let file;
    for (let i = 0; i < 60 && drawn < 300; i++) {
      await new Promise((r) => setTimeout(r, 500));
      file = screenshot();
      drawn = shipPixels(file) - empty;
    }
    copyFileSync(file, join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'ships-desktop.png'));
    assert.ok(drawn >= 300, `ships drawn: only ${drawn} pixels in the colour of moving ships`);

    click(layout.chip);
    await app.waitForLog(/\[domain\] ships -> paused \+ cleared\n/, 20000);
    // A loaded machine can take many seconds to repaint the web view.
    let left = Infinity;
    const cleared = (n) => n <= 20;
    for (let i = 0; i < 120 && !cleared(left); i++) {
      await new Promise((r) => setTimeout(r, 500));
      left = shipPixels(screenshot()) - empty;
    }
    assert.ok(cleared(left), `ships left on the map after switching off: ${left} of ${drawn} pixels`);
    console.log(`ships desktop: ${drawn} ship pixels drawn, ${left} left after off`);
  });
});
