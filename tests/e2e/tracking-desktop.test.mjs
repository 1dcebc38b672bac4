// Per-object tracking in the desktop shell under Xvfb, driven with the pointer as a person drives
// it: the Aircraft chip, a right-click on one of the stand-in's aircraft where the map draws it,
// "30 minutes" in the "Record this aircraft" menu, Settings → Recording where the tracked row
// counts events, its Stop button, and the saved toast. The page cannot be scripted from outside:
// the test hooks' probe logs where the controls are, an uncovered aircraft on the map, the menu and
// the tracked list ("[probe] layout", "[probe] tracking", "[probe] tools" lines), and the pointer
// goes there. Then the saved recording plays back, a ship and a satellite offer their own
// "Record this …" menus, and with "Auto-record emergencies (the object itself)" ticked a stand-in
// squawk 7700 starts a recording unasked.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { displayOf, haveXvfb, startDesktopApp, stopDesktopApp, which, probeLines } from './desktop-harness.mjs';
import { removeWhenUnused, startFakeworld } from './harness.mjs';
import { sleep } from './recording-support.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const tools = ['xdotool', 'import'].every((t) => which(t));
const skip = (!haveXvfb && 'no Xvfb on this machine') || (!tools && 'no xdotool or ImageMagick') || (!fakeworldBin && 'no fakeworld binary');

describe('per-object tracking in the desktop shell', { skip }, () => {
  let dir;
  let world;
  let app;
  let display;

  const xenv = () => ({ ...process.env, DISPLAY: display.DISPLAY, XAUTHORITY: display.XAUTHORITY });
  const xdo = (...args) => execFileSync('xdotool', args.map(String), { env: xenv() });
  const centre = ([left, top, width, height]) => ({ x: Math.round(left + width / 2), y: Math.round(top + height / 2) });
  const click = (r, button = 1) => {
    const p = Array.isArray(r) ? centre(r) : r;
    xdo('mousemove', p.x, p.y, 'click', button);
  };

  // The newest probe line of one kind, parsed; `when` waits until one satisfies `pred`.
  const { latest, when, settled } = probeLines(() => app);

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-tracking-desktop-'));
    world = await startFakeworld(dir);
    app = await startDesktopApp({
      env: { VANTORIX_ENDPOINTS: world.file, XDG_DATA_HOME: join(dir, 'data'), no_proxy: '127.0.0.1' },
    });
    display = await displayOf(app);
  });

  after(async () => {
    await stopDesktopApp(app, display);
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('records a right-clicked aircraft for 30 minutes, counts its events, saves it on Stop and plays it back', async () => {
    const { match } = await app.waitForLog(/\[record\] resolved dir: (.+)\n/);
    const folder = match[1];
    await app.waitForLog(/\[webview\] window main shown\n/, 60000);
    await app.waitForLog(/\[probe\] painted: "visible"/, 120000);
    click(await settled('aircraftChip'));
    await app.waitForLog(/\[domain\] aircraft -> enabled\n/, 20000);

    // Right-click the aircraft the probe finds uncovered on the map until the menu opens.
    let id;
    for (let i = 0; !latest('tracking')?.menu; i++) {
      if (i >= 60) assert.fail(`no record menu after right-clicks on aircraft; the last: ${JSON.stringify(latest('tracking'))}`);
      const t = await when('tracking', (v) => v.aircraft, 'an aircraft drawn on the map', 150000);
      id = t.aircraft[2];
      click({ x: t.aircraft[0], y: t.aircraft[1] }, 3);
      await sleep(1500);
    }
    assert.match(latest('tracking').menu, /^Record this aircraft/);
    // "30 minutes", the first choice; on a starved machine the click can land before the menu
    // takes it, and a person clicks again while the menu is still open.
    const startedLine = /\[track\] started: (aircraft-\S+-\d+) \(.* for Some\(1800\)\)\n/;
    let started = null;
    for (let i = 0; !started; i++) {
      if (latest('tracking')?.menu) click(await settled('menuFirst'));
      started = await app.waitForLog(startedLine, 15000).catch(() => null);
      if (!started && i >= 3) assert.fail(`no tracking started after ${i + 1} clicks on "30 minutes"; the last: ${JSON.stringify(latest('tracking'))}`);
    }
    const session = started.match[1];

    click(await settled('settings'));
    click(await settled('recordingTab'));
    await when('tracking', (t) => t.list === 'Tracked objects (1)', 'the tracked list');
    // The list refreshes every 5 s while the aircraft's frames arrive.
    await when('tracking', (t) => /· [1-9]\d* events$/.test(t.meta), 'events counting in the row', 120000);
    execFileSync('import', ['-window', 'root', join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'tracking-desktop.png')], { env: xenv() });
    click(await settled('trackStop'));
    const tools = await when('tools', (t) => t.toasts.some((x) => x.startsWith('Recording saved as ')), 'the saved toast', 60000);
    const saved = tools.toasts.find((x) => x.startsWith('Recording saved as '));
    assert.match(saved, new RegExp(`^Recording saved as ${session}\\.kvex — it is in your Recordings list`));
    assert.ok(session.includes(`-${id.replace(/[^A-Za-z0-9-]/g, '_')}-`), `${session} is not the right-clicked ${id}`);
    assert.ok(existsSync(join(folder, 'sessions', `${session}.kvex`)), 'the container is in the sessions folder');
    await when('tracking', (t) => t.list === 'Tracked objects (0)', 'the emptied list');
    console.log(`tracking desktop: ${saved}`);

    // The saved recording in the Recordings list plays back the one aircraft (a person clicks
    // again when the first click did nothing).
    for (let i = 0; !latest('playback')?.active; i++) {
      if (i >= 4) assert.fail(`the session row did not open playback; the last: ${JSON.stringify(latest('playback'))}`);
      click(await settled('sessionRow'));
      for (let waited = 0; waited < 8000 && !latest('playback')?.active; waited += 200) await sleep(200);
    }
    // A loaded machine can take a while to draw the first played-back frame over the live one.
    const played = await when('playback', (p) => p.seq > 0 && p.drawn.aircraft === 1, 'the one recorded aircraft drawn', 90000);
    assert.match(played.status, /PREVIEW/);
    click(await settled('stop'));
    await when('playback', (p) => !p.active, 'the playback stopped', 20000);
  });

  it('offers "Record this ship" and "Record this satellite" on a right-click', async () => {
    // A menu left open by the case before would be taken for this one's.
    if (latest('tracking')?.menu) {
      xdo('key', 'Escape');
      await when('tracking', (t) => t.menu === null, 'the menu left open closed by Escape', 10000);
    }
    for (const [chip, kind, noun] of [['shipsChip', 'ship', 'ship'], ['satellitesChip', 'satellite', 'satellite']]) {
      click(await settled(chip));
      for (let i = 0; !(latest('tracking')?.menu ?? '').startsWith(`Record this ${noun}`); i++) {
        if (i >= 40) assert.fail(`no record menu on a ${noun}; the last: ${JSON.stringify(latest('tracking'))}`);
        const t = await when('tracking', (v) => v[kind], `a ${noun} drawn on the map`, 120000);
        click({ x: t[kind][0], y: t[kind][1] }, 3);
        await sleep(1500);
      }
      xdo('key', 'Escape');
      await when('tracking', (t) => t.menu === null, 'the menu closed by Escape', 10000);
      click(await settled(chip));
    }
  });

  it('auto-records an aircraft that squawks 7700 once the setting is on', async () => {
    const hex = (await when('tracking', (v) => v.aircraft && !v.aircraft[2].startsWith('f0'), 'a stand-in aircraft on the map', 60000)).aircraft[2];
    if (!latest('layout').settingsPanel) click(await settled('settings'));
    click(await settled('recordingTab'));
    // The box is further down the tab: the wheel over the panel brings it into view, and a person
    // clicks it again when the first click did not tick it.
    for (let attempt = 0; !latest('tracking').autoRecord; attempt++) {
      assert.ok(attempt < 4, `the auto-record box was not ticked: ${JSON.stringify(latest('layout'))}`);
      for (let i = 0; ; i++) {
        const l = latest('layout');
        const [panel, box] = [l.settingsPanel, l.autoRecord];
        if (box && panel && box[1] > panel[1] + 60 && box[1] + box[3] < panel[1] + panel[3] - 40) break;
        assert.ok(i < 60, `the auto-record box never came into view: ${JSON.stringify({ panel, box })}`);
        if (panel) xdo('mousemove', panel[0] + Math.round(panel[2] / 2), panel[1] + Math.round(panel[3] / 2), 'click', 5);
        await sleep(300);
      }
      click(await settled('autoRecord'));
      await when('tracking', (t) => t.autoRecord, 'the auto-record box ticked', 4000).catch(() => null);
    }
    const base = JSON.parse(readFileSync(world.file, 'utf8')).adsb_lol.match(/^http:\/\/127\.0\.0\.1:\d+/)[0];
    await fetch(`${base}/control/aircraft?emergency=7700&hex=${hex}`);
    const tools = await when('tools', (t) => t.toasts.some((x) => /^⏺ Auto-recording .* — emergency squawk 7700$/.test(x)), 'the auto-record toast', 90000);
    await when('tracking', (t) => t.list === 'Tracked objects (1)' && /^auto · emergency · started /.test(t.meta), 'the auto row in the list', 20000);
    console.log(`tracking desktop: ${tools.toasts.find((x) => x.startsWith('⏺ Auto-recording'))}`);
  });
});
