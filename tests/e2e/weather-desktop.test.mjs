// Weather in the desktop shell under Xvfb against the loopback stand-in, driven as a person drives
// it: the pointer (xdotool) clicks 🌦, the master switch, the overlay rows, ▶ and the Models tab
// where the test hooks' probe says they are ("[probe] weather" lines, which
// also tell what the overlays put on the map). The forecast grid: Temperature paints the globe
// with its legend and the pointer's readout, Wind streams particles (screenshots differ), ▶ steps
// to "+48 h", NOAA GFS rebuilds from the stand-in's GRIB2, weather off clears it all. The imagery:
// the radar index down (its toast), a foreign tile host (never asked), radar frames stepping with
// each tile fetched once, yesterday's mosaic, both cloud loops, each cleared when unticked. (The
// opacity sliders are moved in the headless test: a pointer drag on WebKitGTK's range under Xvfb
// did not move it.)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { displayOf, haveXvfb, startDesktopApp, stopDesktopApp, which } from './desktop-harness.mjs';
import { removeWhenUnused, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const tools = ['xdotool', 'import', 'compare'].every((t) => which(t));
const skip = (!haveXvfb && 'no Xvfb on this machine') || (!tools && 'no xdotool or ImageMagick') || (!fakeworldBin && 'no fakeworld binary');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('weather in the desktop shell', { skip }, () => {
  let dir;
  let world;
  let app;
  let display;
  let base;
  let shots = 0;
  const control = async (kind, query = '') => (await fetch(`${base}/control/${kind}?${query}`)).json();

  const xenv = () => ({ ...process.env, DISPLAY: display.DISPLAY, XAUTHORITY: display.XAUTHORITY });
  const screenshot = () => {
    const file = join(dir, `screen-${shots++}.png`);
    execFileSync('import', ['-window', 'root', '-crop', '1280x800+0+0', file], { env: xenv() });
    return file;
  };
  const xdo = (...args) => execFileSync('xdotool', args.map(String), { env: xenv() });
  const at = ([left, top, width, height], fx = 0.5) => ({ x: Math.round(left + width * fx), y: Math.round(top + height / 2) });
  const click = (r, fx) => {
    const p = at(r, fx);
    xdo('mousemove', p.x, p.y, 'click', 1);
  };
  const changed = (a, b, [left, top, width, height]) => {
    try {
      execFileSync('compare', ['-metric', 'AE', '-fuzz', '8%', `${a}[${width}x${height}+${left}+${top}]`, `${b}[${width}x${height}+${left}+${top}]`, 'null:'], { stdio: 'pipe' });
      return 0;
    } catch (e) {
      return Number(String(e.stderr).trim().split(/\s/)[0]) || 0;
    }
  };

  // The probe's weather lines, parsed; `when` waits for the newest line (or a later one) that
  // satisfies `pred`.
  const lines = () => {
    const re = /log main: \[probe\] weather: ([^\n]*)\n/g;
    const out = [];
    for (let m = re.exec(app.stderr()); m; m = re.exec(app.stderr())) out.push(JSON.parse(m[1]));
    return out;
  };
  const latest = () => lines().at(-1) ?? null;
  const when = async (pred, what, timeoutMs = 30000) => {
    const until = performance.now() + timeoutMs;
    for (;;) {
      const l = latest();
      if (l && pred(l)) return l;
      if (performance.now() > until) assert.fail(`never ${what}; the last probe line: ${JSON.stringify(l)}`);
      await sleep(100);
    }
  };
  // Clicks a row's checkbox until it shows the wanted state (a person clicks again when a click
  // did not take).
  const tick = async (id, on) => {
    for (let i = 0; i < 3; i++) {
      const l = await when((w) => w.rows[id]?.[0], `the ${id} row`);
      if (l.rows[id][2] === on) return;
      click(l.rows[id][0]);
      if (await when((w) => w.rows[id]?.[2] === on, `${id} ${on ? 'ticked' : 'unticked'}`, 5000).then(() => true, () => false)) return;
    }
    assert.fail(`the ${id} row did not switch ${on ? 'on' : 'off'}`);
  };
  // Opens the panel with 🌦 (again when a click came before the page had wired it, as a person
  // clicks again when nothing happens).
  const openPanel = async () => {
    for (let i = 0; i < 4; i++) {
      if (latest()?.master) return;
      click((await when((w) => w.button, 'the weather button')).button);
      if (await when((w) => w.master, 'the weather panel', 5000).then(() => true, () => false)) return;
    }
    assert.fail('the weather panel did not open');
  };
  // The master switch to the wanted state.
  const master = async (on) => {
    for (let i = 0; i < 3; i++) {
      const l = await when((w) => w.master, 'the master switch');
      if (l.enabled === on) return;
      click(l.master);
      if (await when((w) => w.enabled === on, `weather ${on ? 'on' : 'off'}`, 5000).then(() => true, () => false)) return;
    }
    assert.fail(`weather did not switch ${on ? 'on' : 'off'}`);
  };
  const sourcesOf = (w, id) => w.sources.filter((s) => s.startsWith(`wx-${id}-`));

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-weather-desktop-'));
    world = await startFakeworld(dir, fakeworldBin, ['--gfs-grid', '1']);
    base = new URL(JSON.parse(readFileSync(world.file, 'utf8')).rainviewer).origin;
    app = await startDesktopApp({ env: { VANTORIX_ENDPOINTS: world.file, VANTORIX_GATEWAY_TEST_ROOT: world.root, no_proxy: '127.0.0.1' } });
    display = await displayOf(app);
    await app.waitForLog(/\[webview\] window main shown\n/, 60000);
    await app.waitForLog(/log main: \[probe\] painted: "visible"/, 120000);
  });

  after(async () => {
    await stopDesktopApp(app, display);
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('shows the radar\'s toast, never asks a foreign host, steps radar frames and loops the satellite and clouds', async () => {
    await openPanel();
    await master(true);

    // Index down, nothing on the map yet: one toast.
    await control('imagery', 'reset=1&index_status=503');
    await tick('radar', true);
    await app.waitForLog(/log main: \[probe\] tools: [^\n]*Radar index unavailable — retrying/, 20000);
    await tick('radar', false);

    // A foreign tile host in the index: no frame, no request there.
    await control('imagery', 'reset=1&foreign_host=1');
    await tick('radar', true);
    for (let i = 0; i < 100 && (await control('imagery')).index < 1; i++) await sleep(100);
    await sleep(3000);
    const foreign = await control('imagery');
    assert.equal(foreign.foreign, 0);
    assert.deepEqual(sourcesOf(latest(), 'radar'), []);
    await tick('radar', false);

    // The real index: frames step by opacity, each tile fetched once.
    await control('imagery', 'reset=1');
    await tick('radar', true);
    await when((w) => sourcesOf(w, 'radar').length === 10, 'ten radar frames', 60000);
    // A frame is shown once its tiles are in: on a loaded machine the first loop takes a while.
    const seen = new Set();
    for (let i = 0; i < 480 && seen.size < 4; i++) {
      for (const id of Object.keys(latest().drawn)) if (id.startsWith('wx-radar-')) seen.add(id);
      await sleep(250);
    }
    assert.ok(seen.size >= 4, `radar frames shown: ${[...seen]}`);
    const counts = await control('imagery');
    assert.deepEqual(Object.entries(counts.tiles).filter(([, n]) => n > 1), [], 'no radar tile fetched twice');
    await tick('radar', false);

    const yesterday = new Date(Date.now() - 86_400_000).toISOString().slice(0, 10);
    await tick('satellite', true);
    for (let i = 0; i < 100 && !Object.keys((await control('imagery')).gibsDates).length; i++) await sleep(100);
    assert.deepEqual(Object.keys((await control('imagery')).gibsDates), [yesterday]);
    await tick('satellite', false);

    for (const id of ['satellite-ir', 'clouds-geocolor']) {
      await control('imagery', 'reset=1');
      await tick(id, true);
      let times = [];
      for (let i = 0; i < 300 && times.length < 3; i++) {
        times = Object.keys((await control('imagery')).wmsTimes);
        await sleep(100);
      }
      assert.ok(times.length >= 3, `${id}: TIME values asked: ${times}`);
      await tick(id, false);
    }
    await when((w) => !w.sources.length, 'no wx- source left');
  });

  it('paints temperature with its legend and readout, streams wind, plays to +48 h, switches to GFS and off', async () => {
    await openPanel();
    await master(true);
    // What an earlier case may have left ticked comes off first (its rows move the ones below).
    for (const id of ['radar', 'satellite', 'satellite-ir', 'clouds-geocolor']) await tick(id, false);
    await tick('temp', true);
    await when((w) => w.drawn['wx-temp-lyr'] !== undefined, 'the temperature overlay drawn');
    await when((w) => w.legend.some((t) => t.includes('Temperature (2 m)')), 'the temperature legend');
    // The readout under the pointer, over the middle of the map.
    for (let i = 0; i < 20 && !/Temperature: -?\d+°C/.test(latest().hover); i++) {
      xdo('mousemove', 640 + i, 420 + i);
      await sleep(300);
    }
    assert.match(latest().hover, /Temperature: -?\d+°C/);

    // ▶ first: the particles' drawing slows the page's timers in this shell.
    const started = performance.now();
    click((await when((w) => w.play, 'the play button')).play);
    await when((w) => w.label === '+48 h', '+48 h on the time bar', 90000);
    click(latest().play);
    console.log(`weather desktop: ▶ reached +48 h in ${Math.round(performance.now() - started)} ms`);

    await tick('wind', true);
    await when((w) => w.particles, 'the particle canvas');
    await sleep(1000);
    const region = [300, 200, 600, 400];
    // A busy machine starves the particles' frames for a while: watch for a few seconds.
    const first = screenshot();
    let moved = 0;
    for (let i = 0; i < 10 && moved <= 200; i++) moved = changed(first, (await sleep(400), screenshot()), region);
    assert.ok(moved > 200, `particles move on the screen: ${moved} pixels changed`);

    const gfsBefore = await control('gfs');
    click((await when((w) => w.tabs.models, 'the Models tab')).tabs.models);
    click((await when((w) => w.providers['grib-gfs'], 'the GFS choice')).providers['grib-gfs']);
    await when((w) => /Fetching weather data/.test(w.status), 'the GFS fetch', 15000).catch(() => {});
    await when((w) => w.status === '' && w.drawn['wx-temp-lyr'] !== undefined, 'the GFS grid painted', 120000);
    const gfsAfter = await control('gfs');
    assert.ok(JSON.stringify(gfsAfter) !== JSON.stringify(gfsBefore), `the stand-in's GRIB2 tree was read: ${JSON.stringify(gfsAfter)}`);

    click((await when((w) => w.tabs.overlays, 'the Overlays tab')).tabs.overlays);
    await master(false);
    await when((w) => !w.sources.length && !w.legend.length && !w.particles && w.label === 'Now', 'everything cleared');
  });
});
