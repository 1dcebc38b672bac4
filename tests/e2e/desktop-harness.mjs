// Starts the desktop shell on its own virtual display (xvfb-run) for the browser tests of the
// desktop shell: the app's pid, display and log lines, and a clean removal of its home folder.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, startOutsideAnswerer } from './harness.mjs';

export function which(program) {
  try {
    return execFileSync('sh', ['-c', `command -v ${program}`], { encoding: 'utf8' }).trim() || null;
  } catch {
    return null;
  }
}

export const xvfbRun = which('xvfb-run');
export const haveXvfb = Boolean(xvfbRun && which('Xvfb'));
// The background of a GTK window before its web view has drawn anything.
export const UNPAINTED = 'F6F5F4';
// The window's size under Xvfb (no window manager maximises it).
export const WIDTH = 1280;
export const HEIGHT = 800;

// Starts the app on its own virtual display. The wrapper prints the display, its authority file
// and the app's pid (exec keeps the pid) before it becomes the app. The backend's outside services
// are on a loopback answerer, with the test's own endpoints merged over it (as in startApp).
export async function startDesktopApp({ env = {}, args = [] } = {}) {
  const bin = process.env.VANTORIX_BIN;
  if (!bin) throw new Error('VANTORIX_BIN must name the built vantorix binary');
  const home = mkdtempSync(join(tmpdir(), 'vantorix-desktop-'));
  const outside = await startOutsideAnswerer(home, env.VANTORIX_ENDPOINTS || process.env.VANTORIX_ENDPOINTS || null);
  const childEnv = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_RUNTIME_DIR: home,
    VANTORIX_TEST_HOOKS: '1',
    // The page's basemap requests go to a closed loopback port, never to the internet; the
    // backend's loopback services are reached directly.
    http_proxy: 'http://127.0.0.1:9',
    https_proxy: 'http://127.0.0.1:9',
    all_proxy: 'http://127.0.0.1:9',
    no_proxy: '127.0.0.1',
    ...env,
    VANTORIX_ENDPOINTS: outside.file,
  };
  // The web process runs sandboxed as it would for a user; the test must not turn that off.
  delete childEnv.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS;
  delete childEnv.VANTORIX_SHELL;
  delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;
  const started = performance.now();
  // `-a` takes the first display number from its start without a lock file; two apps started
  // together from the same start would both take it and the second would fail, so each starts its
  // search at a number of its own.
  const firstDisplay = 100 + Math.floor(Math.random() * 30000);
  const proc = spawn(
    xvfbRun,
    [
      '-a',
      '-n',
      String(firstDisplay),
      '-s',
      '-screen 0 1600x1000x24',
      'sh',
      '-c',
      'echo "[smoke] display $DISPLAY $XAUTHORITY $$" >&2; exec "$0" "$@"',
      bin,
      ...args,
    ],
    { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let stderr = '';
  const waiters = [];
  const check = () => {
    for (const w of [...waiters]) {
      const m = stderr.match(w.re);
      if (m) {
        waiters.splice(waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve({ match: m, ms: performance.now() - started });
      }
    }
  };
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (chunk) => {
    stderr += chunk;
    check();
  });
  proc.stdout.resume();
  const exited = new Promise((resolve) => {
    proc.on('exit', (code, signal) => {
      for (const w of waiters.splice(0)) {
        clearTimeout(w.timer);
        w.reject(new Error(`the app ended (${code ?? signal}) before ${w.re}; stderr:\n${stderr}`));
      }
      resolve({ code, signal });
    });
  });
  const waitForLog = (re, timeoutMs = 30000) =>
    new Promise((resolve, reject) => {
      const w = { re, resolve, reject };
      w.timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(w), 1);
        reject(new Error(`no log line ${re} within ${timeoutMs} ms; stderr:\n${stderr}`));
      }, timeoutMs);
      waiters.push(w);
      check();
    });
  return {
    proc,
    home,
    exited,
    waitForLog,
    stderr: () => stderr,
    // WebKit's web and network processes outlive the app for a moment and write to the home
    // (their shader cache) until they end; the folder goes once none of them runs.
    cleanup: async () => {
      await outside.close();
      await removeWhenUnused(home);
    },
  };
}

// The test hooks' probe lines of an app started by startDesktopApp ("[probe] <kind>: <json>"):
// `lines(kind)` all of them parsed, `latest(kind)` the newest whole one, and `when(kind, pred,
// what)` waits for a newest one that `pred` accepts, `settled(name)` a control's rectangle once
// it stopped moving. `appOf` gives the app once it runs.
export function probeLines(appOf, { timeoutMs = 30000 } = {}) {
  const mark = (kind) => `log main: [probe] ${kind}: `;
  const lines = (kind) => {
    const out = [];
    for (const line of appOf().stderr().split('\n').slice(0, -1)) {
      const at = line.indexOf(mark(kind));
      if (at >= 0) out.push(JSON.parse(line.slice(at + mark(kind).length)));
    }
    return out;
  };
  const latest = (kind) => {
    const text = appOf().stderr();
    const m = mark(kind);
    for (let from = text.length; ;) {
      const at = text.lastIndexOf(m, from);
      if (at < 0) return null;
      const end = text.indexOf('\n', at);
      if (end >= 0) return JSON.parse(text.slice(at + m.length, end));
      from = at - 1;
    }
  };
  const when = async (kind, pred, what, waitMs = timeoutMs) => {
    const until = performance.now() + waitMs;
    for (;;) {
      const v = latest(kind);
      if (v && pred(v)) return v;
      if (performance.now() > until) assert.fail(`no ${kind} line: ${what}; the last: ${JSON.stringify(v)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  // A control's place in the newest "[probe] layout" line once it stayed put for 750 ms, so
  // that a click lands where the control stays.
  const settled = async (name) => {
    for (;;) {
      const a = (await when('layout', (l) => l[name], `${name} shown`))[name];
      await new Promise((r) => setTimeout(r, 750));
      const b = latest('layout')[name];
      if (b && JSON.stringify(a) === JSON.stringify(b)) return b;
    }
  };
  return { lines, latest, when, settled };
}

// The virtual display the wrapper of startDesktopApp printed, and the app's pid.
export async function displayOf(app) {
  const { match } = await app.waitForLog(/\[smoke\] display (\S+) (\S+) (\d+)\n/);
  return { DISPLAY: match[1], XAUTHORITY: match[2], pid: Number(match[3]) };
}

// Ends an app started by startDesktopApp (SIGTERM to its pid, as a window close would end it) and
// removes its home once WebKit's helpers are gone.
export async function stopDesktopApp(app, display) {
  if (app && app.proc.exitCode === null && display) {
    try {
      process.kill(display.pid, 'SIGTERM');
    } catch {
      /* already gone */
    }
    await app.exited;
  }
  await app?.cleanup();
}

// Where the page puts its controls at the desktop window's size, measured on the same page in the
// headless shell: `ready` (a page function) is waited for, then `measure(page)` answers. With
// `chrome`, the legend and the status rows are waited for too and the answer gets `map` (the
// map's canvas) and `chrome` (the boxes drawn over the map: top bar, cards, legend, map controls).
export async function layoutAt({ env, ready, measure = async () => ({}), chrome = false }) {
  const app = await launchApp({ env, beforeOpen: routeOutside });
  try {
    await app.page.setViewportSize({ width: WIDTH, height: HEIGHT });
    await app.page.waitForFunction(ready, null, { timeout: 30000 });
    if (!chrome) return await measure(app.page);
    await app.page.waitForFunction(() => document.querySelector('#legend-body .legend-section') && document.querySelector('#status-rows .sc-row'), null, { timeout: 30000 });
    const over = await app.page.evaluate(() => {
      const box = (r) => ({ left: Math.round(r.left), top: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) });
      const mapEl = document.getElementById('map');
      const above = [...document.body.children].filter((e) => e !== mapEl && !e.contains(mapEl));
      above.push(...mapEl.querySelectorAll('.maplibregl-ctrl'));
      return {
        map: box(window.__vantorixPage.map.getCanvas().getBoundingClientRect()),
        chrome: above.map((e) => e.getBoundingClientRect()).filter((r) => r.width > 0 && r.height > 0).map(box),
      };
    });
    return { ...over, ...(await measure(app.page)) };
  } finally {
    await app.close();
  }
}

// The screen of one desktop app: screenshots of the whole display into `dir`, pointer clicks and
// other xdotool calls, and pixel counts of a colour. `display()` gives the app's display once it
// is known (displayOf).
export function desktopScreen(dir, display) {
  let shot = 0;
  const env = () => ({ ...process.env, DISPLAY: display().DISPLAY, XAUTHORITY: display().XAUTHORITY });
  const xdo = (...args) => execFileSync('xdotool', args.map(String), { env: env() });
  // The chrome over the map masked out, with a margin for WebKit's fonts, which lay the panels
  // out a little differently from Chromium's; then the map's part alone.
  const MARGIN = 24;
  const onMap = (layout) => {
    const masks = layout.chrome.flatMap((r) => ['-draw', `rectangle ${r.left - MARGIN},${r.top - MARGIN} ${r.left + r.width + MARGIN},${r.top + r.height + MARGIN}`]);
    const m = layout.map;
    return ['-fill', 'black', ...masks, '-crop', `${Math.min(m.width, WIDTH - m.left)}x${Math.min(m.height, HEIGHT - m.top)}+${m.left}+${m.top}`, '+repage'];
  };
  const count = (file, select, layout) => Number.parseFloat(
    execFileSync('convert', [file, '-crop', `${WIDTH}x${HEIGHT}+0+0`, '+repage', ...select, ...(layout ? onMap(layout) : []),
      '-format', '%[fx:mean*w*h]', 'info:'], { encoding: 'utf8' }),
  );
  return {
    env,
    xdo,
    click: (p) => xdo('mousemove', p.x, p.y, 'click', 1),
    // The whole display as a PNG in the test's folder: `name`, or the next numbered one.
    screenshot: (name) => {
      const file = join(dir(), name ?? `screen-${shot++}.png`);
      execFileSync('import', ['-window', 'root', file], { env: env() });
      return file;
    },
    // Pixels within `fuzz` of `colour`; with a layout of layoutAt({ chrome: true }), only those on
    // the map outside the chrome.
    pixels: (file, colour, { fuzz = '10%', layout } = {}) =>
      count(file, ['-fuzz', fuzz, '-fill', 'black', '+opaque', colour, '-fill', 'white', '-opaque', colour], layout),
    // The same for pixels that an ImageMagick -fx expression on HSL values selects.
    pixelsWhere: (file, hslExpression, { layout } = {}) =>
      count(file, ['-colorspace', 'HSL', '-fx', hslExpression, '-colorspace', 'sRGB'], layout),
  };
}
