// Cameras in the desktop shell under Xvfb, driven as a person drives it: the Cameras chip is
// clicked with the pointer (xdotool) at the place the same page puts it, and the screenshots show
// the catalogue's cyan dots on the map. (The viewer's players are read from the page in
// cameras.test.mjs; this page cannot be scripted from outside.)
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { desktopScreen, haveXvfb, layoutAt, startDesktopApp, which, displayOf, stopDesktopApp } from './desktop-harness.mjs';
import { removeWhenUnused, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const tools = ['xdotool', 'import', 'convert'].every((t) => which(t));
const skip = (!haveXvfb && 'no Xvfb on this machine') || (!tools && 'no xdotool or ImageMagick') || (!fakeworldBin && 'no fakeworld binary');

// A curated camera's dot.
const CYAN = '#22D3EE';

describe('cameras in the desktop shell', { skip }, () => {
  let dir;
  let world;
  let app;
  let display;
  let layout;

  const screen = desktopScreen(() => dir, () => display);
  const { screenshot, click } = screen;
  // Pixels of the map in the colour of a camera's dot. The chrome over the map is masked out: the
  // legend's swatch has that colour too, and may be drawn only after the picture without dots was
  // taken.
  const cyanPixels = (file) => screen.pixels(file, CYAN, { layout });

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-cameras-desktop-'));
    world = await startFakeworld(dir);
    // Where the page puts the Cameras chip, the map and the chrome over the map.
    layout = await layoutAt({
      env: { VANTORIX_ENDPOINTS: world.file, VANTORIX_GATEWAY_TEST_ROOT: world.root },
      ready: () => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('cameras-layer')),
      chrome: true,
      measure: (page) => page.evaluate(() => {
        const chip = document.querySelector('label:has(#t-cameras)').getBoundingClientRect();
        return { chip: { x: Math.round(chip.left + chip.width / 2), y: Math.round(chip.top + chip.height / 2) } };
      }),
    });
    app = await startDesktopApp({ env: { VANTORIX_ENDPOINTS: world.file, VANTORIX_GATEWAY_TEST_ROOT: world.root, no_proxy: '127.0.0.1' } });
    display = await displayOf(app);
  });

  after(async () => {
    await stopDesktopApp(app, display);
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('draws the catalogue\'s dots when the Cameras chip is clicked', async () => {
    await app.waitForLog(/\[webview\] window main shown\n/, 60000);
    await app.waitForLog(/\[probe\] painted: "visible"/, 60000);
    await app.waitForLog(/\[catalog\] gateway catalog received: 300 cameras/, 60000);
    await new Promise((r) => setTimeout(r, 3000));
    const empty = cyanPixels(screenshot());
    click(layout.chip);
    let drawn = 0;
    let file;
    for (let i = 0; i < 60 && drawn < 400; i++) {
      await new Promise((r) => setTimeout(r, 500));
      file = screenshot();
      drawn = cyanPixels(file) - empty;
    }
    copyFileSync(file, join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'cameras-desktop.png'));
    assert.ok(drawn >= 400, `camera dots drawn: only ${drawn} cyan pixels`);
    console.log(`cameras desktop: ${drawn} cyan pixels drawn`);
  });
});
