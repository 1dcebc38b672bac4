// Cameras in the desktop shell under Xvfb, driven as a person drives it: the Cameras chip is
// clicked with the pointer (xdotool) at the place the same page puts it, and the screenshots show
// the catalogue's cyan dots on the map. (The viewer's players are read from the page in
// cameras.test.mjs; this page cannot be scripted from outside.)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { haveXvfb, startDesktopApp, which, displayOf, stopDesktopApp } from './desktop-harness.mjs';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const tools = ['xdotool', 'import', 'convert'].every((t) => which(t));
const skip = (!haveXvfb && 'no Xvfb on this machine') || (!tools && 'no xdotool or ImageMagick') || (!fakeworldBin && 'no fakeworld binary');

const WIDTH = 1280;
const HEIGHT = 800;
// A curated camera's dot.
const CYAN = '#22D3EE';

// Where the page puts the Cameras chip, the map and the chrome over the map at the desktop
// window's size, measured on the same page in the headless shell.
async function layoutAt(endpoints, root) {
  const app = await launchApp({ env: { VANTORIX_ENDPOINTS: endpoints, VANTORIX_GATEWAY_TEST_ROOT: root }, beforeOpen: routeOutside });
  try {
    await app.page.setViewportSize({ width: WIDTH, height: HEIGHT });
    await app.page.waitForFunction(() => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('cameras-layer')), null, { timeout: 30000 });
    await app.page.waitForFunction(() => document.querySelector('#legend-body .legend-section') && document.querySelector('#status-rows .sc-row'), null, { timeout: 30000 });
    return await app.page.evaluate(() => {
      const box = (r) => ({ left: Math.round(r.left), top: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) });
      const chip = document.querySelector('label:has(#t-cameras)').getBoundingClientRect();
      const mapEl = document.getElementById('map');
      const over = [...document.body.children].filter((e) => e !== mapEl && !e.contains(mapEl));
      over.push(...mapEl.querySelectorAll('.maplibregl-ctrl'));
      const chrome = over.map((e) => e.getBoundingClientRect()).filter((r) => r.width > 0 && r.height > 0).map(box);
      return {
        chip: { x: Math.round(chip.left + chip.width / 2), y: Math.round(chip.top + chip.height / 2) },
        map: box(window.__vantorixPage.map.getCanvas().getBoundingClientRect()),
        chrome,
      };
    });
  } finally {
    await app.close();
  }
}

describe('cameras in the desktop shell', { skip }, () => {
  let dir;
  let world;
  let app;
  let display;
  let layout;
  let shot = 0;

  const xenv = () => ({ ...process.env, DISPLAY: display.DISPLAY, XAUTHORITY: display.XAUTHORITY });
  const screenshot = () => {
    const file = join(dir, `screen-${shot++}.png`);
    execFileSync('import', ['-window', 'root', file], { env: xenv() });
    return file;
  };
  // Pixels of the map in the colour of a moving ship. The chrome over the map is masked out: the
  // legend's Moving swatch and the status card's live dot have that colour too, and either may be
  // drawn only after the picture without ships was taken. The masks get a margin for WebKit's
  // fonts, which lay the panels out a little differently from Chromium's.
  const MARGIN = 24;
  const cyanPixels = (file) => {
    const masks = layout.chrome.flatMap((r) => [
      '-draw',
      `rectangle ${r.left - MARGIN},${r.top - MARGIN} ${r.left + r.width + MARGIN},${r.top + r.height + MARGIN}`,
    ]);
    const m = layout.map;
    const w = Math.min(m.width, WIDTH - m.left);
    const h = Math.min(m.height, HEIGHT - m.top);
    return Number.parseFloat(
      execFileSync('convert', [file, '-crop', `${WIDTH}x${HEIGHT}+0+0`, '+repage', '-fuzz', '10%', '-fill', 'black', '+opaque', CYAN,
        '-fill', 'white', '-opaque', CYAN, '-fill', 'black', ...masks, '-crop', `${w}x${h}+${m.left}+${m.top}`, '+repage',
        '-format', '%[fx:mean*w*h]', 'info:'], { encoding: 'utf8' }),
    );
  };
  const click = (p) => execFileSync('xdotool', ['mousemove', String(p.x), String(p.y), 'click', '1'], { env: xenv() });

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-cameras-desktop-'));
    world = await startFakeworld(dir);
    layout = await layoutAt(world.file, world.root);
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
