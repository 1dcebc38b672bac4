// Recording in the desktop shell under Xvfb, driven with the pointer (xdotool) at the places the
// same page puts the controls (measured in the headless shell at the window's size): the Aircraft
// chip, the settings button, the Recording tab and its record button, clicked once to start and
// once to stop. The app's log shows the session start and stop, and the session's container in
// the recordings folder opens with the app's readers. (The controls' states are read from the
// page in recording.test.mjs; this page cannot be scripted from outside.)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { desktopScreen, displayOf, haveXvfb, layoutAt, startDesktopApp, stopDesktopApp, which } from './desktop-harness.mjs';
import { removeWhenUnused, startFakeworld } from './harness.mjs';
import { haveReccheck, reccheck, sleep } from './recording-support.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const tools = ['xdotool', 'import', 'convert'].every((t) => which(t));
const skip = (!haveXvfb && 'no Xvfb on this machine') || (!tools && 'no xdotool or ImageMagick')
  || (!fakeworldBin && 'no fakeworld binary') || (!haveReccheck() && 'no reccheck binary');

describe('recording in the desktop shell', { skip }, () => {
  let dir;
  let world;
  let app;
  let display;
  let layout;

  const screen = desktopScreen(() => dir, () => display);
  const { click } = screen;
  const screenshot = (name = 'screen.png') => screen.screenshot(name);
  const pixel = (p) => execFileSync('convert', [screenshot(), '-crop', `1x1+${p.x}+${p.y}`, '-format', '%[hex:p{0,0}]', 'info:'], { encoding: 'utf8' });
  // Clicks `p`, then waits until the window shows something else at `watch` (a panel opened, a
  // tab drawn), so that the next click lands on what it is meant for.
  const clickUntilChanged = async (p, watch) => {
    const before = pixel(watch);
    click(p);
    for (let i = 0; i < 80; i++) {
      if (pixel(watch) !== before) return;
      await sleep(250);
    }
    throw new Error(`nothing changed at ${JSON.stringify(watch)} after the click at ${JSON.stringify(p)}`);
  };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-recording-desktop-'));
    world = await startFakeworld(dir);
    // Where the page puts the Aircraft chip, the settings button, the Recording tab and its record
    // button.
    layout = await layoutAt({
      env: { VANTORIX_ENDPOINTS: world.file },
      ready: () => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('aircraft-layer')),
      measure: async (page) => {
        const centre = (sel) => page.evaluate((s) => {
          const r = document.querySelector(s).getBoundingClientRect();
          return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
        }, sel);
        const chip = await centre('label[title="Aircraft"]');
        const settings = await centre('#settings-btn');
        await page.locator('#settings-btn').click();
        const tab = await centre('#settings-panel [data-tab="recording"]');
        await page.locator('#settings-panel [data-tab="recording"]').click();
        await page.locator('#rec-record-btn').waitFor({ state: 'visible', timeout: 10000 });
        const record = await centre('#rec-record-btn');
        return { chip, settings, tab, record };
      },
    });
    app = await startDesktopApp({
      env: { VANTORIX_ENDPOINTS: world.file, VANTORIX_GATEWAY_TEST_ROOT: world.root, XDG_DATA_HOME: join(dir, 'data'), no_proxy: '127.0.0.1' },
    });
    display = await displayOf(app);
  });

  after(async () => {
    await stopDesktopApp(app, display);
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('starts and stops a recording with the record button and saves its container', async () => {
    const { match } = await app.waitForLog(/\[record\] resolved dir: (.+)\n/);
    const folder = match[1];
    await app.waitForLog(/\[webview\] window main shown\n/, 60000);
    await app.waitForLog(/\[probe\] painted: "visible"/, 120000);
    // The page turns the backend's switch off at its first style load; the clicks come after.
    await app.waitForLog(/\[record\] enabled = false\n/, 60000);
    click(layout.chip);
    await app.waitForLog(/\[domain\] aircraft -> enabled\n/, 20000);
    await clickUntilChanged(layout.settings, layout.tab);
    await clickUntilChanged(layout.tab, layout.record);
    click(layout.record);
    const start = await app.waitForLog(/\[record\] session start: (ses-[0-9-]+) \(/, 20000);
    const id = start.match[1];
    // Real timers: the clock runs until an aircraft poll has published into the session (one every
    // 15 s, later on a loaded machine), then a little more.
    await app.waitForLog(new RegExp(`session start: ${id} [\\s\\S]*\\[adsb\\] tick:`), 90000);
    await sleep(3000);
    copyFileSync(screenshot('recording.png'), join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'recording-desktop.png'));
    click(layout.record);
    // A loaded machine can take a while to hand the click to the page and the stop to the recorder.
    await app.waitForLog(new RegExp(`\\[record\\] session stop: ${id} \\((\\d+) events\\)`), 60000);
    const container = join(folder, 'sessions', `${id}.kvex`);
    for (let i = 0; i < 240 && !existsSync(container); i++) await sleep(500);
    assert.ok(existsSync(container), `no ${container}; sessions: ${readdirSync(join(folder, 'sessions')).join(', ')}`);
    let c;
    for (let i = 0; i < 20; i++) {
      c = reccheck(folder).containers.find((x) => x.path === container);
      if (c?.ok) break;
      await sleep(500);
    }
    assert.equal(c?.ok, true, c?.error);
    assert.ok(c.kinds.includes('aircraft'), `kinds ${c.kinds}`);
    console.log(`recording desktop: ${id}, ${c.lines} lines`);
  });
});
