// Cameras in the desktop shell under Xvfb, driven as a person drives it, with the pointer, the
// wheel and the keyboard (xdotool): the Cameras chip draws the catalogue's cyan dots; a dot
// clicked opens its viewer with a sandboxed embed; the road cameras switched on under Settings →
// Display load (the saved netraveldata credentials give their toast) and a still refreshes, also
// one fetched on the gateway; a live stream plays, ⤢ expands it, Esc restores it, closing leaves
// no player; and with the catalogue at 503 the app started again on the same data folder (the
// desktop shell has no reload key) reads the sealed offline copy in Data health. The page cannot
// be scripted from outside: the test hooks' probe logs where the dots and the controls are and
// what the viewer shows ("[probe] cameras" lines), and the pointer goes there.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { desktopScreen, haveXvfb, layoutAt, startDesktopApp, which, displayOf, stopDesktopApp, WIDTH, HEIGHT, probeLines } from './desktop-harness.mjs';
import { removeWhenUnused, startFakeworld } from './harness.mjs';
import { sleep } from './recording-support.mjs';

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
  let control;

  const screen = desktopScreen(() => dir, () => display);
  const { screenshot, click, xdo } = screen;
  // Pixels of the map in the colour of a camera's dot. The chrome over the map is masked out: the
  // legend's swatch has that colour too, and may be drawn only after the picture without dots was
  // taken.
  const cyanPixels = (file) => screen.pixels(file, CYAN, { layout });
  const centre = ([left, top, width, height]) => ({ x: Math.round(left + width / 2), y: Math.round(top + height / 2) });
  const start = async () => {
    app = await startDesktopApp({
      env: { VANTORIX_ENDPOINTS: world.file, VANTORIX_GATEWAY_TEST_ROOT: world.root, XDG_DATA_HOME: join(dir, 'data'), no_proxy: '127.0.0.1' },
    });
    display = await displayOf(app);
  };

  // Every probe line of one kind so far, parsed; the newest; `when` waits until the newest
  // satisfies `pred`.
  const lines = (kind) => {
    const re = new RegExp(`log main: \\[probe\\] ${kind}: ([^\\n]*)\\n`, 'g');
    return [...app.stderr().matchAll(re)].map((m) => JSON.parse(m[1]));
  };
  const { latest, when } = probeLines(() => app);
  const cams = (pred, what, timeoutMs) => when('cameras', pred, what, timeoutMs);
  // A control of the cameras line clicked where a click reaches it, again while `done` is not
  // seen; a box scrolled out of its panel is brought in with the wheel over the panel first.
  const press = async (name, done, what, timeoutMs = 30000) => {
    const until = performance.now() + timeoutMs;
    while (!done(latest('cameras'))) {
      if (performance.now() > until) assert.fail(`${name} clicked, still not ${what}; the last: ${JSON.stringify(latest('cameras'))}`);
      const r = (await cams((c) => c.rects[name], `${name} shown`)).rects[name];
      if (!r[4]) {
        // The wheel over the part of the settings panel in the window: down for a box below it.
        const [left, top, width, height] = latest('cameras').rects.panel ?? r;
        const bottom = Math.min(top + height, HEIGHT);
        xdo('mousemove', Math.round(left + width / 2), Math.round((Math.max(top, 0) + bottom) / 2), 'click', r[1] > top ? 5 : 4);
        await sleep(400);
        continue;
      }
      // Where it stays once nothing moved for a moment.
      await sleep(500);
      const again = latest('cameras').rects[name];
      if (JSON.stringify(again) !== JSON.stringify(r)) continue;
      click(centre(r));
      for (let i = 0; i < 30 && !done(latest('cameras')); i++) await sleep(100);
    }
    return latest('cameras');
  };
  // A camera's dot brought to the middle of the map with the pointer (dragged there), zoomed in on
  // with the wheel until a click finds it alone, and clicked until its viewer shows it. The viewer
  // of another camera is closed first: it covers a part of the map.
  const MIDDLE = { x: Math.round(WIDTH / 2), y: Math.round(HEIGHT / 2) + 40 };
  const openDot = async (id) => {
    const until = performance.now() + 180000;
    for (;;) {
      const c = await cams((v) => v.dots[id], `${id} in the store`, 60000);
      if (c.selected === id && c.card) return c;
      if (performance.now() > until) assert.fail(`${id} not opened; the last: ${JSON.stringify(c)}`);
      if (c.card) {
        await press('close', (v) => !v.card, 'closed');
        continue;
      }
      const [x, y, state] = c.dots[id];
      const far = Math.hypot(x - MIDDLE.x, y - MIDDLE.y) > 160;
      if (state === 'lone' && !far) {
        await sleep(500);
        const d = latest('cameras').dots[id];
        if (d[0] !== x || d[1] !== y || d[2] !== 'lone') continue;
        click({ x, y });
        for (let i = 0; i < 30 && latest('cameras').selected !== id; i++) await sleep(100);
      } else if (far) {
        // Dragged from the middle by the dot's distance (at most 300 px a drag), held still before
        // the release so that the map does not glide on.
        const dx = Math.max(-300, Math.min(300, MIDDLE.x - x));
        const dy = Math.max(-300, Math.min(300, MIDDLE.y - y));
        xdo('mousemove', MIDDLE.x - dx, MIDDLE.y - dy, 'mousedown', 1, 'sleep', 0.1,
          'mousemove', Math.round(MIDDLE.x - dx / 2), Math.round(MIDDLE.y - dy / 2), 'sleep', 0.1, 'mousemove', MIDDLE.x, MIDDLE.y, 'sleep', 0.4, 'mouseup', 1);
        await sleep(600);
      } else if (c.zoom < 14) {
        xdo('mousemove', x, y, 'click', 4);
        await sleep(500);
      } else {
        assert.fail(`${id} never drawn alone; the last: ${JSON.stringify(c)}`);
      }
    }
  };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-cameras-desktop-'));
    world = await startFakeworld(dir);
    control = `${new URL(JSON.parse(readFileSync(world.file, 'utf8')).adsb_lol).origin}/control/cameras`;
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
    // The stand-in's netraveldata credentials, saved in an earlier run as the API keys tab saves them.
    const appDir = join(dir, 'data', 'com.vantorix.app');
    mkdirSync(appDir, { recursive: true, mode: 0o700 });
    writeFileSync(join(appDir, 'api-keys.json'), JSON.stringify({
      activeProfileId: 'fw', keyFailover: false,
      profiles: [{ id: 'fw', name: 'Stand-in', netraveldataUser: 'fw-user', netraveldataPass: 'fw-pass' }],
    }), { mode: 0o600 });
    await start();
  });

  after(async () => {
    await stopDesktopApp(app, display);
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('draws the catalogue\'s dots when the Cameras chip is clicked', async () => {
    await app.waitForLog(/\[webview\] window main shown\n/, 60000);
    await app.waitForLog(/\[probe\] painted: "visible"/, 120000);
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

  it('opens a clicked dot in its viewer with a sandboxed embed', async () => {
    const { card } = await openDot('fw-cam-00000');
    assert.equal(card.title, '📹 Helsinki harbour <b>live</b>');
    assert.equal(card.location, 'Helsinki, Finland');
    assert.equal(card.embed?.sandbox, 'allow-scripts allow-same-origin allow-presentation');
    assert.match(card.embed.src, /\/youtube\/embed\/fwVid0\?autoplay=1&mute=0&playsinline=1&rel=0$/);
  });

  it('loads road cameras from Settings → Display and refreshes a still, also one on the gateway', async () => {
    await press('close', (v) => !v.card, 'closed');
    await press('settings', (v) => v.rects.displayTab, 'open');
    await press('displayTab', (v) => v.rects.still, 'on the Display tab');
    await press('still', (v) => v.checked.showRoadCamsStill, 'ticked');
    await press('video', (v) => v.checked.showRoadCamsVideo, 'ticked');
    await cams((c) => c.roadLoaded, 'the road cameras loaded', 60000);
    const toast = '📷 North East England (Newcastle) — netraveldata UTMC Open Data Service: 300 cameras loaded';
    for (let i = 0; !lines('tools').some((t) => t.toasts.some((x) => x.includes(toast))); i++) {
      if (i > 240) assert.fail(`no "${toast}" toast; the toasts: ${JSON.stringify([...new Set(lines('tools').flatMap((t) => t.toasts))])}`);
      await sleep(250);
    }
    await press('settingsClose', (v) => !v.rects.displayTab, 'closed');
    for (const id of ['fw-road-5', 'fw-road-15']) {
      const { card } = await openDot(id);
      assert.equal(card.title.replace(/^\S+ /, ''), `Stand-in road camera ${id.slice(8)}`);
      const first = (await cams((c) => c.selected === id && /^Frame fetched just now · next in 1\ds$/.test(c.card?.still?.stamp ?? ''),
        `${id}'s frame fetched`, 20000)).card.still.src;
      if (id === 'fw-road-15') assert.match(first, /^data:image\/jpeg;base64,\/9j\//);
      else assert.match(first, /\/fw-media\/still\/5\.jpg\?t=\d+$/);
      // The refreshed frame is drawn once it has loaded, a moment after its address changed.
      await cams((c) => c.card?.still && c.card.still.src !== first && c.card.still.loaded, `${id}'s frame refreshed`, 40000);
    }
  });

  it('plays a live stream, expands and restores it, and closing leaves no player', async () => {
    const { card } = await openDot('fw-road-4');
    assert.equal(card.title, '🟢 Stand-in road camera 4');
    await cams((c) => c.card?.video?.time > 1, 'the stream playing', 60000);
    await press('expand', (v) => v.card?.expanded, 'expanded');
    for (let i = 0; latest('cameras').card?.expanded; i++) {
      if (i >= 5) assert.fail(`Esc never restored the viewer; the last: ${JSON.stringify(latest('cameras'))}`);
      xdo('key', 'Escape');
      for (let j = 0; j < 20 && latest('cameras').card?.expanded; j++) await sleep(100);
    }
    assert.ok(latest('cameras').card, 'the viewer stays open after Esc');
    const closed = await press('close', (v) => !v.card, 'closed');
    assert.equal((await cams((c) => c.players === 0, 'no player left', 5000)).selected, null);
    assert.equal(closed.card, null);
  });

  it('reads the sealed offline copy in Data health when the catalogue is at 503', async () => {
    await app.waitForLog(/\[catalog\] cached \d+ bytes for offline use/, 60000);
    assert.equal((await fetch(`${control}?catalog=503`)).status, 200);
    try {
      await stopDesktopApp(app, display);
      await start();
      await app.waitForLog(/using cached catalogue: 300 cameras, 0 h old/, 90000);
      await cams((c) => c.source === 'cache', 'the catalogue from the offline copy', 60000);
      const health = await press('status', (v) => v.health, 'Data health shown');
      assert.match(health.health, /📷 Cameras\s*cached \(offline\)\s*300 cameras · cached catalogue, 0 h old · gateway unreachable/);
    } finally {
      await fetch(`${control}?catalog=ok`);
    }
  });
});
