// Transit in the desktop shell under Xvfb, driven as a person drives it, with the pointer and the
// keyboard (xdotool): the wheel zooms the map onto New York, the Transit chip brings orange buses
// and green trains that move, Settings → Transit → Download on MTA draws its violet lines, a click
// on a bus opens its card, and a key typed into TriMet's card (the panel scrolled to it with the
// wheel) turns its badge and brings its vehicles. What the window shows is read from screenshots;
// what the page holds from the test hooks' probe lines (this page cannot be scripted from outside).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { HEIGHT, WIDTH, desktopScreen, haveXvfb, layoutAt, startDesktopApp, which, displayOf, stopDesktopApp } from './desktop-harness.mjs';
import { removeWhenUnused, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const tools = ['xdotool', 'import', 'convert', 'compare'].every((t) => which(t));
const skip = (!haveXvfb && 'no Xvfb on this machine') || (!tools && 'no xdotool or ImageMagick') || (!fakeworldBin && 'no fakeworld binary');

const BUS = '#F97316';
const TRAIN = '#22C55E';
// The network's lines are violet, hsl(280, 65%, 60%) drawn at 55 % over the basemap: pixels of that
// hue, somewhat saturated, count as network.
const VIOLET = 'abs(r - 0.778) < 0.06 && g > 0.3 && b > 0.15';
const NYC = [-73.98, 40.75];

describe('transit in the desktop shell', { skip }, () => {
  let dir;
  let world;
  let app;
  let display;
  let layout;

  const screen = desktopScreen(() => dir, () => display);
  const { screenshot, xdo } = screen;
  const click = ([x, y]) => screen.click({ x, y });
  const centre = (r) => [r[0] + Math.round(r[2] / 2), r[1] + Math.round(r[3] / 2)];
  // Pixels of the map in one colour, the chrome over the map masked out (the legend's swatches
  // have these colours too).
  const pixels = (file, colour) => screen.pixels(file, colour, { layout });
  const violetPixels = (file) => screen.pixelsWhere(file, VIOLET, { layout });
  // Pixels in the bus colour that differ between two screenshots.
  const movedBusPixels = (a, b) => {
    const mask = (f, out) => execFileSync('convert', [f, '-crop', `${WIDTH}x${HEIGHT}+0+0`, '+repage', '-fuzz', '10%', '-fill', 'black', '+opaque', BUS, '-fill', 'white', '-opaque', BUS, out]);
    mask(a, join(dir, 'a.png'));
    mask(b, join(dir, 'b.png'));
    try {
      return Number(execFileSync('compare', ['-metric', 'AE', join(dir, 'a.png'), join(dir, 'b.png'), 'null:'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }));
    } catch (e) {
      return Number(String(e.stderr).trim());
    }
  };
  // The latest probe line of a kind, parsed, once `test` holds for it.
  const probe = async (kind, test, timeoutMs = 30000) => {
    const end = performance.now() + timeoutMs;
    const re = new RegExp(`\\[probe\\] ${kind}: (.*)\\n`, 'g');
    for (;;) {
      const all = [...app.stderr().matchAll(re)];
      const last = all.length ? JSON.parse(all.at(-1)[1]) : null;
      if (last && test(last)) return last;
      if (performance.now() > end) throw new Error(`no ${kind} probe line as wanted; the last: ${JSON.stringify(last)}`);
      await new Promise((r) => setTimeout(r, 250));
    }
  };
  const control = async (name) => centre((await probe('layout', (l) => !!l[name], 30000))[name]);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const lineCount = (kind) => (app.stderr().match(new RegExp(`\\[probe\\] ${kind}: `, 'g')) ?? []).length;
  // The map's zoom once no transit line came for a second (the line comes when the zoom changes).
  const settledZoom = async () => {
    for (let i = 0; i < 120; i++) {
      const seen = lineCount('transit');
      await sleep(1000);
      if (lineCount('transit') === seen) break;
    }
    return (await probe('transit', () => true)).zoom;
  };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-transit-desktop-'));
    world = await startFakeworld(dir);
    // Where the page puts New York, the map and the chrome over the map.
    layout = await layoutAt({
      env: { VANTORIX_ENDPOINTS: world.file },
      ready: () => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('ground-layer')),
      chrome: true,
      measure: (page) => page.evaluate((nyc) => {
        const m = window.__vantorixPage.map;
        const canvas = m.getCanvas().getBoundingClientRect();
        const p = m.project(nyc);
        return { nyc: { x: Math.round(canvas.left + p.x), y: Math.round(canvas.top + p.y) } };
      }, NYC),
    });
    app = await startDesktopApp({ env: { VANTORIX_ENDPOINTS: world.file, no_proxy: '127.0.0.1' } });
    display = await displayOf(app);
    await app.waitForLog(/\[webview\] window main shown\n/, 60000);
    await app.waitForLog(/\[probe\] painted: "visible"/, 120000);
  });

  after(async () => {
    await stopDesktopApp(app, display);
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('zooms onto New York, and the Transit chip brings orange buses and green trains that move', async () => {
    // The wheel over New York, a few notches at a time while far out, one at a time near, and back
    // out after an overshoot (a loaded machine draws the wheel's zoom late), each time read once
    // the map has stopped.
    const { x, y } = layout.nyc;
    let zoom = 0;
    for (let i = 0; i < 80; i++) {
      zoom = await settledZoom();
      if (zoom >= 11.5 && zoom <= 12.5) break;
      if (zoom < 11.5) xdo('mousemove', x, y, 'click', '--repeat', zoom < 10 ? 3 : 1, '--delay', 60, 4);
      else xdo('mousemove', x, y, 'click', 5);
    }
    assert.ok(zoom >= 11.5 && zoom <= 12.5, `the wheel zoomed the map onto New York: zoom ${zoom}`);
    await new Promise((r) => setTimeout(r, 2000));
    const empty = screenshot();
    const [bus0, train0] = [pixels(empty, BUS), pixels(empty, TRAIN)];
    click(await control('transitChip'));
    await probe('transit', (t) => t.drawn > 0, 45000);
    let file;
    let buses = 0;
    let trains = 0;
    // The display cap (200 of some 700) leaves New York a few dozen buses beside its trains.
    for (let i = 0; i < 40 && (buses < 30 || trains < 150); i++) {
      await new Promise((r) => setTimeout(r, 500));
      file = screenshot();
      buses = pixels(file, BUS) - bus0;
      trains = pixels(file, TRAIN) - train0;
    }
    copyFileSync(file, join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'transit-desktop.png'));
    assert.ok(buses >= 30 && trains >= 150, `drawn: ${buses} bus pixels, ${trains} train pixels`);
    // The next poll (every 30 s) moves the buses.
    const cycles = () => (app.stderr().match(/\[ground\] cycle: /g) ?? []).length;
    const seen = cycles();
    for (let i = 0; i < 90 && cycles() === seen; i++) await new Promise((r) => setTimeout(r, 500));
    assert.ok(cycles() > seen, 'another poll came');
    await new Promise((r) => setTimeout(r, 3000));
    const moved = movedBusPixels(file, screenshot());
    assert.ok(moved >= 100, `bus pixels that changed over a poll: ${moved}`);
    console.log(`transit desktop: zoom ${zoom}, ${buses} bus and ${trains} train pixels, ${moved} bus pixels moved over a poll`);
  });

  it('downloads the MTA network from Settings → Transit and draws its violet lines', async () => {
    const before = violetPixels(screenshot());
    click(await control('settings'));
    click(await control('transitTab'));
    click(await control('firstCountry'));
    click(await control('mtaDownload'));
    const t = await probe('tools', (l) => l.toasts.some((s) => s.startsWith('mta_nyc ready — ')), 60000);
    assert.match(t.toasts.find((s) => s.startsWith('mta_nyc ready')), /^mta_nyc ready — [1-9]\d* stops, [1-9]\d* shape points\. Network shown automatically/);
    click(await control('settingsClose'));
    let lines = 0;
    let file;
    for (let i = 0; i < 40 && lines < 300; i++) {
      await new Promise((r) => setTimeout(r, 500));
      file = screenshot();
      lines = violetPixels(file) - before;
    }
    copyFileSync(file, join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'transit-desktop-network.png'));
    assert.ok(lines >= 300, `network pixels drawn: ${lines}`);
  });

  // Clicked where the probe last saw a bus drawn on its own; a poll that moved it just then leaves
  // the click on the bare map, so a person clicks where it is drawn now.
  it('opens the card of a bus that is clicked', async () => {
    let t = null;
    let tries = 0;
    for (; tries < 6 && !t; tries++) {
      const { bus } = await probe('transit', (s) => Array.isArray(s.bus), 30000);
      click(bus);
      t = await probe('tools', (l) => l.details !== '', 5000).catch(() => null);
    }
    assert.ok(t, 'a click on a bus opened a card');
    assert.equal(t.details, '🚌 MTA bus');
    console.log(`transit desktop: the bus card opened on click ${tries}`);
    click(await control('detailsClose'));
    await probe('tools', (l) => l.details === '', 15000);
  });

  // TriMet's card lies below the panel's visible part: the wheel over the panel scrolls it into
  // view, then its key is typed key by key.
  it('turns TriMet live once a key is typed into its card and saved', async () => {
    click(await control('settings'));
    click(await control('transitTab'));
    await probe('transit', (t) => t.trimet === 'needs your key', 15000);
    const within = (r, p) => r[0] >= p[0] && r[1] >= p[1] && r[0] + r[2] <= p[0] + p[2] && r[1] + r[3] <= p[1] + p[3];
    const inside = (l) => !!l.trimetKey && !!l.trimetSave && !!l.settingsPanel && within(l.trimetKey, l.settingsPanel) && within(l.trimetSave, l.settingsPanel);
    let shown = null;
    for (let i = 0; i < 40 && !shown; i++) {
      const l = await probe('layout', (x) => !!x.trimetKey && !!x.settingsPanel, 30000);
      if (inside(l)) {
        // Read again once the scroll has stopped, so that the click lands where the box stays.
        await sleep(500);
        shown = await probe('layout', () => true).then((x) => (inside(x) ? x : null));
        if (shown) break;
      }
      // Down while the box is below the panel's visible part, up once a scroll went past it.
      const [px, py] = centre(l.settingsPanel);
      xdo('mousemove', px, py, 'click', l.trimetKey[1] < l.settingsPanel[1] ? 4 : 5);
      await sleep(300);
    }
    assert.ok(shown, "the wheel scrolled TriMet's key box into the panel's view");
    click(centre(shown.trimetKey));
    xdo('type', '--delay', 40, 'stand-in key');
    click(centre(shown.trimetSave));
    await probe('transit', (t) => t.trimet === 'live · your key', 15000);
    click(await control('settingsClose'));
    const t = await probe('transit', (s) => (s.agencies.trimet_portland ?? 0) > 0, 45000);
    assert.ok(t.agencies.trimet_portland > 0);
    assert.match(app.stderr(), /\[ground\] cycle: \d+\/\d+ feeds ok keyed=\[trimet_portland\]/);
  });
});
