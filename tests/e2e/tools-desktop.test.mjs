// The page tools in the desktop shell under Xvfb, by pointer and keyboard (xdotool): ❓ opens the
// manual and Escape closes it; "/" and typed keys find a place through the stand-in geocoder; K
// turns kiosk mode on with its toast; a stand-in 7700 rings the bell (toast and badge). The page
// cannot be scripted from outside: the test hooks' probe logs where the controls are ("[probe]
// layout") and what the tools show ("[probe] tools"), and a screenshot shows the manual.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { haveXvfb, startDesktopApp, which, displayOf, stopDesktopApp } from './desktop-harness.mjs';
import { removeWhenUnused, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const skip = (!haveXvfb && 'no Xvfb on this machine') || (!which('xdotool') && 'no xdotool') || (!fakeworldBin && 'no fakeworld binary');

describe('the page tools in the desktop shell', { skip }, () => {
  let dir;
  let world;
  let app;
  let display;

  const xenv = () => ({ ...process.env, DISPLAY: display.DISPLAY, XAUTHORITY: display.XAUTHORITY });
  const xdo = (...args) => execFileSync('xdotool', args, { env: xenv() });
  const centre = ([l, t, w, h]) => [String(Math.round(l + w / 2)), String(Math.round(t + h / 2))];
  // The probe logs a line whenever what it watches changes; `when` takes the first line after the
  // last one taken that satisfies `pred`.
  const taken = {};
  const probeLines = (kind) => [...app.stderr().matchAll(new RegExp(`log main: \\[probe\\] ${kind}: ([^\\n]*)\\n`, 'g'))].map((m) => JSON.parse(m[1]));
  const when = async (kind, pred, what, timeoutMs = 30000) => {
    const until = performance.now() + timeoutMs;
    for (;;) {
      const lines = probeLines(kind);
      const i = lines.findIndex((l, k) => k >= (taken[kind] ?? 0) && pred(l));
      if (i >= 0) {
        taken[kind] = i;
        return lines[i];
      }
      if (performance.now() > until) assert.fail(`no ${kind} line: ${what}; the last: ${JSON.stringify(lines.at(-1))}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-tools-desktop-'));
    world = await startFakeworld(dir);
    app = await startDesktopApp({ env: { VANTORIX_ENDPOINTS: world.file, no_proxy: '127.0.0.1' } });
    display = await displayOf(app);
  });

  after(async () => {
    await stopDesktopApp(app, display);
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('opens the manual, searches a place, goes kiosk and rings the bell for an emergency', async () => {
    await app.waitForLog(/\[probe\] painted: "visible"/, 60000);
    const layout = await when('layout', (l) => l.help && l.search && l.aircraftChip, 'the top bar');
    xdo('mousemove', ...centre(layout.help), 'click', '1');
    await when('tools', (t) => t.manual, 'the manual open');
    await new Promise((r) => setTimeout(r, 500));
    const shot = join(dir, 'manual.png');
    execFileSync('import', ['-window', 'root', shot], { env: xenv() });
    copyFileSync(shot, join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'tools-desktop-manual.png'));
    xdo('key', 'Escape');
    await when('tools', (t) => !t.manual, 'the manual closed by Escape');

    xdo('key', 'slash');
    xdo('type', '--delay', '60', 'lond');
    await when('tools', (t) => t.search.includes('London'), 'a place found');
    xdo('key', 'Escape');

    xdo('mousemove', '640', '500', 'click', '1');
    xdo('key', 'k');
    await when('tools', (t) => t.toasts.some((x) => x.startsWith('Clean / kiosk mode')), 'the kiosk toast');
    xdo('key', 'k');

    xdo('mousemove', ...centre(layout.aircraftChip), 'click', '1');
    await app.waitForLog(/\[domain\] aircraft -> enabled\n/, 20000);
    const eps = JSON.parse(readFileSync(world.file, 'utf8'));
    const base = new URL(eps.adsb_lol).origin;
    await fetch(`${base}/control/aircraft?emergency=7700&count=20`);
    await when('tools', (t) => t.badge !== '' || t.toasts.some((x) => x.startsWith('🚨 Aircraft emergency')), 'the emergency alert', 90000);
  });
});
