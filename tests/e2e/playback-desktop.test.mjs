// Playback in the desktop shell under Xvfb, driven with the pointer as a person drives it: a short
// session of the stand-in's aircraft and ships is recorded first through the headless shell on the
// same data folder, which logs what the page's stores held after every live frame; the desktop app
// then opens the settings, the Recording tab and the session's row, the playback bar appears with
// the playback badge, ⏸ pauses, drags on the scrubber land on three times at which the globe holds
// what was live then, and ⏹ unloads the recording. The page cannot be scripted from outside: the
// test hooks' probe logs where its controls are and what playback holds ("[probe] layout" and
// "[probe] playback" lines), the pointer goes there, and screenshots show the window changing.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { haveXvfb, startDesktopApp, which, displayOf, stopDesktopApp } from './desktop-harness.mjs';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';
import { writeStandInKeys, logLiveFrames, quietTimes, pickThree, heldCandidate } from './playback-helpers.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const tools = ['xdotool', 'import', 'compare'].every((t) => which(t));
const skip = (!haveXvfb && 'no Xvfb on this machine') || (!tools && 'no xdotool or ImageMagick') || (!fakeworldBin && 'no fakeworld binary');
const WIDTH = 1280;
const HEIGHT = 800;

// Records with the Aircraft and Ships chips on until the session holds three quiet seconds on
// different aircraft frames, and gives the live log with the session's bounds.
async function recordSession(endpoints, data) {
  const app = await launchApp({ env: { VANTORIX_ENDPOINTS: endpoints, XDG_DATA_HOME: data }, beforeOpen: routeOutside });
  try {
    const { page } = app;
    await page.setViewportSize({ width: WIDTH, height: HEIGHT });
    await page.waitForFunction(() => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('ships-layer')), null, { timeout: 30000 });
    await page.evaluate(logLiveFrames);
    for (const chip of ['Aircraft', 'Ships']) await page.locator(`label[title="${chip}"]`).click();
    await page.waitForFunction(() => window.__vantorixPage.uiState.aircraft.size > 10 && window.__vantorixPage.uiState.ships.size > 10, null, { timeout: 90000 });
    for (let i = 0; i < 100; i++) {
      const st = await app.invoke('get_recording_status');
      if (st.ok && st.value.baseDir) break;
      await page.waitForTimeout(200);
    }
    const camera = await page.evaluate(() => {
      const m = window.__vantorixPage.map;
      return { lng: m.getCenter().lng, lat: m.getCenter().lat, zoom: m.getZoom(), bearing: 0, pitch: 0 };
    });
    const scene = { ...camera, layers: { aircraft: true, ships: true } };
    const started = await app.invoke('start_recording_session', { scene, name: 'Desktop playback', auto: false });
    assert.equal(started.ok, true, JSON.stringify(started));
    const from = started.value.startedTs + 1;
    const enough = async () => {
      const log = await page.evaluate(() => window.__liveLog);
      return new Set(quietTimes(log, from, Date.now() / 1000 - 3).map((t) => t.acAt)).size >= 3;
    };
    for (let i = 0; i < 240 && !(await enough()); i++) await page.waitForTimeout(500);
    const stopped = await app.invoke('stop_recording_session');
    assert.equal(stopped.ok, true);
    let row;
    for (let i = 0; i < 300 && !row?.file; i++) {
      row = (await app.invoke('list_recording_sessions')).value?.find((r) => r.id === started.value.id);
      await page.waitForTimeout(200);
    }
    assert.ok(row?.file, `packaged: ${JSON.stringify(row)}`);
    const log = await page.evaluate(() => window.__liveLog);
    return { log, from, to: stopped.value.endedTs };
  } finally {
    await app.close();
  }
}

describe('playback in the desktop shell', { skip }, () => {
  let dir;
  let world;
  let app;
  let display;
  let recorded;
  let shots = 0;

  const xenv = () => ({ ...process.env, DISPLAY: display.DISPLAY, XAUTHORITY: display.XAUTHORITY });
  const screenshot = () => {
    const file = join(dir, `screen-${shots++}.png`);
    execFileSync('import', ['-window', 'root', '-crop', `${WIDTH}x${HEIGHT}+0+0`, file], { env: xenv() });
    return file;
  };
  const xdo = (...args) => execFileSync('xdotool', args.map(String), { env: xenv() });
  const centre = ([left, top, width, height]) => ({ x: Math.round(left + width / 2), y: Math.round(top + height / 2) });
  const click = (r) => {
    const p = centre(r);
    xdo('mousemove', p.x, p.y, 'click', 1);
  };
  // Pixels that differ between two shots inside a rectangle.
  const changed = (a, b, [left, top, width, height]) => {
    try {
      execFileSync('compare', ['-metric', 'AE', '-fuzz', '8%', `${a}[${width}x${height}+${left}+${top}]`, `${b}[${width}x${height}+${left}+${top}]`, 'null:'], { stdio: 'pipe' });
      return 0;
    } catch (e) {
      return Number(String(e.stderr).trim().split(/\s/)[0]) || 0;
    }
  };

  // The probe's lines of one kind, parsed, from the main page; `next` waits for the first one
  // after the last taken that satisfies `pred`, and `latest` is the newest one.
  let cursor = 0;
  const probeLines = (kind, start) => {
    const re = new RegExp(`log main: \\[probe\\] ${kind}: ([^\\n]*)\\n`, 'g');
    re.lastIndex = start;
    const out = [];
    for (let m = re.exec(app.stderr()); m; m = re.exec(app.stderr())) out.push({ value: JSON.parse(m[1]), end: re.lastIndex });
    return out;
  };
  const latest = (kind) => probeLines(kind, 0).at(-1)?.value ?? null;
  const next = async (kind, pred, what, timeoutMs = 30000) => {
    const until = performance.now() + timeoutMs;
    for (;;) {
      const hit = probeLines(kind, cursor).find((l) => pred(l.value));
      if (hit) {
        cursor = hit.end;
        return hit.value;
      }
      if (performance.now() > until) assert.fail(`no ${kind} line: ${what}; the last: ${JSON.stringify(latest(kind))}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  // The state as it stands once `pred` holds (the probe logs a line only when it changes).
  const when = async (kind, pred, what, timeoutMs) => {
    const now = latest(kind);
    if (now && pred(now)) return now;
    return next(kind, pred, what, timeoutMs);
  };
  const layoutWhen = (pred, what) => when('layout', pred, what);
  // The layout once `pred` holds and nothing moved for a while (panels fill in as their data
  // comes), so that a click lands where the control stays.
  const settledLayout = async (pred, what) => {
    for (;;) {
      const l = await layoutWhen(pred, what);
      const count = probeLines('layout', 0).length;
      await new Promise((r) => setTimeout(r, 750));
      if (probeLines('layout', 0).length === count) return l;
    }
  };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-playback-desktop-'));
    // More flights than the page keeps (2,000 by default): both roads pick the view's first, and
    // the desktop window shows the recorded view at the headless page's size.
    world = await startFakeworld(dir, fakeworldBin);
    const data = join(dir, 'data');
    writeStandInKeys(data);
    recorded = await recordSession(world.file, data);
    app = await startDesktopApp({ env: { VANTORIX_ENDPOINTS: world.file, VANTORIX_GATEWAY_TEST_ROOT: world.root, XDG_DATA_HOME: data, no_proxy: '127.0.0.1' } });
    display = await displayOf(app);
  });

  after(async () => {
    await stopDesktopApp(app, display);
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('opens the session from the Recording tab, scrubs it with the pointer to what was live and stops', async () => {
    const picks = pickThree(quietTimes(recorded.log, recorded.from, recorded.to));
    assert.equal(picks.length, 3);
    await app.waitForLog(/\[webview\] window main shown\n/, 60000);
    await app.waitForLog(/log main: \[probe\] painted: "visible"/, 120000);
    await next('playback', (p) => p.active === false && p.status === 'live', 'the live page after its first status poll', 60000);

    click((await settledLayout((l) => l.settings, 'the settings button')).settings);
    click((await settledLayout((l) => l.recordingTab, 'the Recording tab')).recordingTab);
    const live = screenshot();
    // A person clicks again when the first click did nothing.
    let opened = null;
    for (let i = 0; i < 3 && !opened; i++) {
      click((await settledLayout((l) => l.sessionRow, 'the session row')).sessionRow);
      opened = await app.waitForLog(/\[playback\] opened .* windowed/, 20000).catch(() => null);
    }
    assert.ok(opened, 'the session opened from its row');
    const playing = await next('playback', (p) => p.active && p.playing, 'playing');
    assert.equal(playing.status, '📼 PREVIEW');
    const layout = await layoutWhen((l) => l.bar && l.pause && l.scrubber, 'the playback bar');
    let shown = 0;
    for (let i = 0; i < 60 && shown < 2000; i++) {
      shown = changed(live, screenshot(), layout.bar);
      if (shown < 2000) await new Promise((r) => setTimeout(r, 250));
    }
    assert.ok(shown >= 2000, `the playback bar appeared: ${shown} pixels changed where it sits`);
    if (layout.settingsClose) click(layout.settingsClose);

    click(layout.pause);
    let held = await next('playback', (p) => p.active && !p.playing, 'paused');
    const beforeDrag = screenshot();
    // A drag to a time, from the start of the track: a notice toast may cover the middle of the
    // bar, and once pressed on the track the pointer keeps the thumb over it. The thumb's travel
    // is the track less its own width.
    const [left, top, width, height] = layout.scrubber;
    const y = Math.round(top + height / 2);
    const THUMB = 16;
    const xOf = (ts) => Math.round(left + THUMB / 2 + ((ts - held.min) / Math.max(1, held.max - held.min)) * (width - THUMB));
    const drag = (toTs) => {
      const x0 = left + 2;
      const x1 = xOf(toTs);
      xdo('mousemove', x0, y, 'mousedown', 1);
      for (let k = 1; k <= 8; k++) xdo('mousemove', Math.round(x0 + ((x1 - x0) * k) / 8), y);
      xdo('mouseup', 1);
    };
    const seen = [];
    for (const pick of picks) {
      // Dragged again, aimed past by what the last drag missed, until the page holds that second.
      // Every drag ends in one frame fetch, which moves the probe's fetch count.
      let offset = 0;
      for (let tries = 0; tries < 4 && held.ts !== pick.ts; tries++) {
        const seq = held.seq;
        drag(pick.ts + offset);
        held = await next('playback', (p) => p.seq > seq && !p.scrubbing, `the drag to ${pick.ts} let go`, 60000);
        offset += pick.ts - held.ts;
      }
      assert.equal(held.ts, pick.ts, 'the dragged-to time');
      const state = await when(
        'playback',
        (p) => p.ts === pick.ts && heldCandidate(p.aircraft, pick.aircraft) >= 0 && heldCandidate(p.ships, pick.ships) >= 0,
        `what was live at ${pick.ts}`,
        60000,
      ).catch(() => latest('playback'));
      assert.ok(heldCandidate(state.aircraft, pick.aircraft) >= 0, `aircraft at ${pick.ts}: none of the ${pick.aircraft.length} live frames around that time`);
      assert.ok(heldCandidate(state.ships, pick.ships) >= 0, `ships at ${pick.ts}: none of the ${pick.ships.length} live frames around that time`);
      assert.equal(state.status, '📼 PREVIEW');
      held = state;
      seen.push(pick.ts - recorded.from + 1);
    }
    // The web view repaints on its own time, which a loaded machine stretches.
    const [cl, ct, cw, ch] = layout.current;
    let afterDrag = screenshot();
    for (let i = 0; i < 80 && changed(beforeDrag, afterDrag, [cl - 2, ct - 2, cw + 30, ch + 4]) === 0; i++) {
      await new Promise((r) => setTimeout(r, 250));
      afterDrag = screenshot();
    }
    copyFileSync(afterDrag, join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'playback-desktop.png'));
    assert.ok(changed(beforeDrag, afterDrag, [cl - 2, ct - 2, cw + 30, ch + 4]) > 0, 'the elapsed time changed with the drags');

    click(layout.stop);
    await app.waitForLog(/\[playback\] unloaded/, 20000);
    await next('playback', (p) => !p.active, 'playback ended');
    await layoutWhen((l) => !l.bar, 'the bar gone');
    console.log(`playback desktop: bar ${shown} px, scrubbed to ${seen.join(', ')} s of the session`);
  });
});
