// The desktop shell under a virtual X display: both windows, the splash hand-over, the page's call
// path and events, a screenshot, and a clean stop. Skipped only where no Xvfb is installed.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { haveXvfb, startDesktopApp, UNPAINTED, which } from './desktop-harness.mjs';

// The JSON value a probe step of the main page logged:
// "[webview] console: log main: [probe] <what>: <json>" (the splash page runs the probe too).
async function probe(app, what) {
  const escaped = what.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const { match } = await app.waitForLog(new RegExp(`log main: \\[probe\\] ${escaped}: ([^\\n]*)\\n`));
  return JSON.parse(match[1]);
}

describe('desktop shell under Xvfb', { skip: !haveXvfb && 'no Xvfb on this machine' }, () => {
  let app;
  let display;

  before(async () => {
    app = await startDesktopApp();
    const { match } = await app.waitForLog(/\[smoke\] display (\S+) (\S+) (\d+)\n/);
    display = { DISPLAY: match[1], XAUTHORITY: match[2], pid: Number(match[3]) };
  });

  after(async () => {
    if (app && app.proc.exitCode === null) {
      try {
        process.kill(display.pid, 'SIGKILL');
      } catch {
        /* already gone */
      }
      await app.exited;
    }
    await app?.cleanup();
  });

  it('shows the splash window first, with the heap ceiling set before it', async () => {
    const { ms } = await app.waitForLog(/\[webview\] window splashscreen shown\n/);
    console.log(`splash visible ${ms} ms after process start`);
    const heap = app.stderr().indexOf('[webview] JS heap ceiling ');
    assert.ok(heap >= 0 && heap < app.stderr().indexOf('window splashscreen shown'));
  });

  it("closes the splash and brings up the main window on the page's close_splashscreen call", async () => {
    await app.waitForLog(/\[webview\] window splashscreen closed\n/);
    await app.waitForLog(/\[webview\] window main shown\n/);
    assert.doesNotMatch(app.stderr(), /unknown command close_splashscreen/);
  });

  it('has exactly one mapped Vantorix window, the main one at its restored size', { skip: !(which('xwininfo') && which('xprop')) && 'no X11 utilities' }, () => {
    const env = { ...process.env, DISPLAY: display.DISPLAY, XAUTHORITY: display.XAUTHORITY };
    const tree = execFileSync('xwininfo', ['-root', '-tree'], { env, encoding: 'utf8' });
    const ids = [...tree.matchAll(/^\s+(0x[0-9a-f]+) "Vantorix"/gm)].map((m) => m[1]);
    const mapped = ids.filter((id) =>
      /Map State: IsViewable/.test(execFileSync('xwininfo', ['-id', id], { env, encoding: 'utf8' })),
    );
    assert.equal(mapped.length, 1, tree);
    const info = execFileSync('xwininfo', ['-id', mapped[0]], { env, encoding: 'utf8' });
    // No window manager runs under Xvfb, so the maximise request leaves the restored size.
    assert.match(info, /Width: 1280\n/);
    assert.match(info, /Height: 800\n/);
    const props = execFileSync('xprop', ['-id', mapped[0]], { env, encoding: 'utf8' });
    assert.match(props, /_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_MAXIMIZED_VERT/);
    assert.match(props, /program specified minimum size: 480 by 320/);
    assert.match(props, /_NET_WM_ICON\(CARDINAL\)/);
  });

  it('answers calls that carry the page secret and refuses those that do not', async () => {
    assert.deepEqual(await probe(app, 'version'), { ok: true, value: '1.1.0' });
    assert.deepEqual(await probe(app, 'wrong secret'), {
      ok: false,
      error: "call refused: not from the application's page",
    });
    assert.deepEqual(await probe(app, 'unknown command'), {
      ok: false,
      error: 'Command vantorix_probe_unknown not found',
    });
    assert.equal(await probe(app, 'storage'), '1');
  });

  it('runs no script injected into the page, neither an element nor an inline handler', async () => {
    assert.deepEqual(await probe(app, 'injected script'), { script: false, handler: false, violations: 2 });
  });

  it('delivers events to a listening page, large payloads in order with small ones', async () => {
    assert.deepEqual(await probe(app, 'event'), { n: 42, text: 'é"\u2028' });
    // 400 KB parsed on the page, a small one inline, 5 MB in the bridge's worker, in emit order.
    assert.deepEqual(await probe(app, 'large event'), { order: [1, 2, 3, 4, 5], sizes: [400000, 0, 5000000, 400000, 0] });
  });

  it('draws the page and writes a screenshot to the build folder', { skip: !which('import') && 'no ImageMagick import' }, async () => {
    assert.equal(await probe(app, 'painted'), 'visible');
    const out = join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'desktop-smoke.png');
    const env = { ...process.env, DISPLAY: display.DISPLAY, XAUTHORITY: display.XAUTHORITY };
    // The page's frame reaches the screen a little after the page drew it; a loaded machine may
    // take a while, so the screen is read again until the middle of the main window shows the
    // page instead of the window's own empty background.
    const centre = () => {
      execFileSync('import', ['-window', 'root', out], { env });
      const pixel = execFileSync('convert', [out, '-crop', '1x1+640+400', '-depth', '8', 'txt:-'], { encoding: 'utf8' });
      return pixel.match(/#([0-9A-F]{6})/i)?.[1]?.toUpperCase();
    };
    let colour = centre();
    for (let tries = 0; colour === UNPAINTED && tries < 60; tries++) {
      await new Promise((r) => setTimeout(r, 250));
      colour = centre();
    }
    assert.ok(existsSync(out) && statSync(out).size > 1000);
    console.log(`screenshot: ${out}`);
    assert.ok(colour, 'no pixel read from the screenshot');
    assert.notEqual(colour, UNPAINTED, 'the main window shows no page');
  });

  // The hidden main window's view is given the size the window is shown at (no window manager
  // runs under Xvfb, so the maximise request leaves the restored 1280 × 800): the map is first
  // idle behind the splash at that size already, and showing the window draws nothing anew.
  it('draws the map behind the splash at the size the window is shown at', async () => {
    assert.deepEqual(await probe(app, 'first idle'), { viewport: [1280, 800], visibility: 'hidden' });
  });

  // The map is made while the main window is hidden; it must still cover the whole window once
  // the window is shown, not the 400 × 300 it starts with.
  it('draws the map over the whole main window', async () => {
    const sizes = await probe(app, 'map size');
    assert.deepEqual(sizes.viewport, [1280, 800], JSON.stringify(sizes));
    assert.deepEqual(sizes.canvas, sizes.viewport, JSON.stringify(sizes));
    assert.deepEqual(sizes.buffer, sizes.canvas.map((n) => Math.floor(n * sizes.ratio)), JSON.stringify(sizes));
    if (!which('import')) return;
    // Beyond the first 400 × 300 and clear of the page's panels, the screen shows the map's
    // outlines and labels, not one flat background colour.
    const out = join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'desktop-map.png');
    const env = { ...process.env, DISPLAY: display.DISPLAY, XAUTHORITY: display.XAUTHORITY };
    const colours = () => {
      execFileSync('import', ['-window', 'root', '-crop', '760x360+440+320', out], { env });
      return Number(execFileSync('identify', ['-format', '%k', out], { encoding: 'utf8' }));
    };
    let n = colours();
    for (let tries = 0; n < 8 && tries < 60; tries++) {
      await new Promise((r) => setTimeout(r, 250));
      n = colours();
    }
    assert.ok(n >= 8, `the map does not reach the lower right of the window (${n} colours there, ${out})`);
  });

  it('ends cleanly when asked to stop', async () => {
    process.kill(display.pid, 'SIGTERM');
    const { code, signal } = await app.exited;
    assert.equal(signal, null);
    assert.equal(code, 0, app.stderr());
    assert.match(app.stderr(), /\[webview\] stop requested by signal\n/);
  });
});
