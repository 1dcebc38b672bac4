// Point weather and weather balloons in the desktop shell under Xvfb, driven with the pointer
// (xdotool) at the places the same page puts its controls (measured in the headless shell): the
// weather button, the master switch, a click on the map asks the stand-in's MET Norway for the
// point (its counter says so) and the card shows; the balloons setting makes the backend poll
// SondeHub. (The card's contents and the hazard clicks are read from the page in hazards.test.mjs;
// this page cannot be scripted from outside.)
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { desktopScreen, haveXvfb, layoutAt, startDesktopApp, which, displayOf, stopDesktopApp } from './desktop-harness.mjs';
import { removeWhenUnused, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const tools = ['xdotool', 'import'].every((t) => which(t));
const skip = (!haveXvfb && 'no Xvfb on this machine') || (!tools && 'no xdotool or ImageMagick') || (!fakeworldBin && 'no fakeworld binary');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const centre = (r) => ({ x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) });

describe('point weather and balloons in the desktop shell', { skip }, () => {
  let dir;
  let world;
  let app;
  let display;
  let layout;

  const { screenshot, click } = desktopScreen(() => dir, () => display);
  const counters = async () => {
    const base = JSON.parse(readFileSync(world.file, 'utf8')).met_norway.replace(/\/met-norway$/, '');
    return (await fetch(`${base}/control/weather`)).json();
  };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-hazards-desktop-'));
    world = await startFakeworld(dir);
    // Where the page puts the controls.
    layout = await layoutAt({
      env: { VANTORIX_ENDPOINTS: world.file, VANTORIX_GATEWAY_TEST_ROOT: world.root },
      ready: () => !!window.__vantorixPage?.map?.isStyleLoaded?.(),
      measure: async (page) => {
        const rect = (sel) => page.evaluate((s) => {
          const r = document.querySelector(s).getBoundingClientRect();
          return { left: r.left, top: r.top, width: r.width, height: r.height };
        }, sel);
        const out = { weatherBtn: centre(await rect('#weather-btn')) };
        await page.locator('#weather-btn').click();
        out.master = centre(await rect('#weather-master'));
        out.weatherClose = centre(await rect('#weather-close'));
        await page.locator('#weather-close').click();
        const map = await rect('#map');
        // Low on the map's left half, away from the panels and cards of the right side.
        out.mapPoint = { x: Math.round(map.left + map.width * 0.3), y: Math.round(map.top + map.height * 0.7) };
        out.settingsBtn = centre(await rect('#settings-btn'));
        await page.locator('#settings-btn').click();
        out.balloons = centre(await rect('#settings-body input[type=checkbox][data-setting="radiosondes"]'));
        out.settingsClose = centre(await rect('#settings-close'));
        return out;
      },
    });
    app = await startDesktopApp({ env: { VANTORIX_ENDPOINTS: world.file, VANTORIX_GATEWAY_TEST_ROOT: world.root, no_proxy: '127.0.0.1' } });
    display = await displayOf(app);
  });

  after(async () => {
    await stopDesktopApp(app, display);
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('opens the weather card of a clicked point and polls balloons from the setting', async () => {
    await app.waitForLog(/\[webview\] window main shown\n/, 60000);
    await app.waitForLog(/\[probe\] painted: "visible"/, 120000);
    await sleep(3000);
    click(layout.weatherBtn);
    await sleep(800);
    click(layout.master);
    await sleep(500);
    click(layout.weatherClose);
    await sleep(800);
    const before = (await counters()).met;
    click(layout.mapPoint);
    let met = before;
    for (let i = 0; i < 40 && met === before; i++) {
      await sleep(500);
      met = (await counters()).met;
    }
    assert.ok(met > before, 'the click asked MET Norway for the point');
    await sleep(1500);
    copyFileSync(screenshot('weather.png'), join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'hazards-desktop-weather.png'));

    click(layout.settingsBtn);
    await sleep(800);
    click(layout.balloons);
    await sleep(300);
    click(layout.settingsClose);
    await app.waitForLog(/\[radiosondes\] 502 balloons in the last 30 min\n/, 30000);
    await sleep(2000);
    copyFileSync(screenshot('balloons.png'), join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'hazards-desktop-balloons.png'));
  });
});
