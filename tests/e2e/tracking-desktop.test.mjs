// Per-object tracking in the desktop shell under Xvfb, driven with the pointer as a person drives
// it: the Aircraft chip, a right-click on one of the stand-in's aircraft where the map draws it,
// "30 minutes" in the "Record this aircraft" menu, Settings → Recording where the tracked row
// counts events, its Stop button, and the saved toast. The page cannot be scripted from outside:
// the test hooks' probe logs where the controls are, an uncovered aircraft on the map, the menu and
// the tracked list ("[probe] layout", "[probe] tracking", "[probe] tools" lines), and the pointer
// goes there.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { displayOf, haveXvfb, startDesktopApp, stopDesktopApp, which } from './desktop-harness.mjs';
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
  const latest = (kind) => {
    const re = new RegExp(`log main: \\[probe\\] ${kind}: ([^\\n]*)\\n`, 'g');
    let last = null;
    for (let m = re.exec(app.stderr()); m; m = re.exec(app.stderr())) last = m[1];
    return last === null ? null : JSON.parse(last);
  };
  const when = async (kind, pred, what, timeoutMs = 30000) => {
    const until = performance.now() + timeoutMs;
    for (;;) {
      const v = latest(kind);
      if (v && pred(v)) return v;
      if (performance.now() > until) assert.fail(`no ${kind} line: ${what}; the last: ${JSON.stringify(v)}`);
      await sleep(100);
    }
  };
  // A control's place once nothing moved for a while, so that a click lands where it stays.
  const settled = async (name) => {
    for (;;) {
      const a = (await when('layout', (l) => l[name], `${name} shown`))[name];
      await sleep(750);
      const b = latest('layout')[name];
      if (b && JSON.stringify(a) === JSON.stringify(b)) return b;
    }
  };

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

  it('records a right-clicked aircraft for 30 minutes, counts its events and saves it on Stop', async () => {
    const { match } = await app.waitForLog(/\[record\] resolved dir: (.+)\n/);
    const folder = match[1];
    await app.waitForLog(/\[webview\] window main shown\n/, 60000);
    await app.waitForLog(/\[probe\] painted: "visible"/, 60000);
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
    click(await settled('menuFirst'));  // "30 minutes", the first choice
    const started = await app.waitForLog(/\[track\] started: (aircraft-\S+-\d+) \(.* for Some\(1800\)\)\n/, 20000);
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
  });
});
