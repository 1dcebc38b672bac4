// Start-up beside its floors, in both shells (a row module of bench/floors.mjs):
//   launch → splash shown, beside the splash page alone in the same shell;
//   launch → first idle map on the embedded offline style with every chip off, beside a bare
//     page of the same map library and style (bench/pages/bare-map.html);
//   launch → first idle with the aircraft, ships and satellites chips on and drawn (switched on
//     at the first style load the way the boot's layer restore does, fakeworld as the feeds),
//     beside the same bare page.
// The floors are the same binary in benchmark mode with VANTORIX_BENCH_ALONE=<page>: the shell
// shows that one page, served from the app's own origin like the app's pages (the bare page from
// VANTORIX_BENCH_PAGES), and the app's setup hook does not run. Outside hosts are refused in both
// shells, so the app's page falls back to the embedded offline map as the bare page starts on it;
// the backend's outside services go to a loopback answerer (and the feeds to fakeworld).
// Headless: the app's launch to its "headless at" line, plus the page's own time from navigation
// start (Chromium's own start is left out of both). Desktop (WebKitGTK under Xvfb): from the exec
// of the app to the splash window's "shown" line, or to the page's first idle mark (wall clock).
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, FIRST_START_KEYS, removeWhenUnused, startApp, startFakeworld, startOutsideAnswerer } from '../../tests/e2e/harness.mjs';
import { which } from '../page_runs.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const measureSource = readFileSync(join(here, '../transport_page.js'), 'utf8');
const PAGES = join(here, '../pages');
const BARE = 'bench/bare-map.html';
const SPLASH = 'splashscreen.html';
const CHIPS = ['t-aircraft', 't-ships', 't-satellites'];
const BASEMAP_SERVICES = ['carto_basemaps', 'carto_glyphs', 'openfreemap', 'esri_styles'];

const median = (xs) => {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : null;
};

// The loopback feeds without the basemaps, which stay on their (refused) outside hosts.
async function feedsOnly(dir, build) {
  const world = await startFakeworld(dir, join(build, 'fakeworld'));
  const eps = JSON.parse(readFileSync(world.file, 'utf8'));
  for (const s of BASEMAP_SERVICES) delete eps[s];
  const file = join(dir, 'feeds.json');
  writeFileSync(file, JSON.stringify(eps));
  return { file, stop: () => world.proc.kill() };
}

const refuseOutside = (page) =>
  page.route('**/*', (route) => (new URL(route.request().url()).hostname === '127.0.0.1' ? route.continue() : route.abort('internetdisconnected')));

// One headless launch (Chromium started after the app, its own start not counted): `alone` (a page shown alone, no setup hook) or the app; `what` 'splash'
// (the splash page's first contentful paint) or 'idle' (the measuring function's start-up mode).
export async function headlessOnce(build, { alone = null, what, chips = [], endpoints = null }) {
  process.env.VANTORIX_BIN = join(build, 'vantorix');
  const env = { VANTORIX_BENCH: '1', VANTORIX_BENCH_PAGES: PAGES };
  if (alone) env.VANTORIX_BENCH_ALONE = alone;
  if (endpoints) env.VANTORIX_ENDPOINTS = endpoints;
  // The app's launch: spawn to its "headless at" line, which follows the setup hook.
  const spawned = performance.now();
  const app = await startApp({ env });
  const launchMs = performance.now() - spawned;
  const profile = mkdtempSync(join(tmpdir(), 'vantorix-bench-chromium-'));
  let context = null;
  try {
    context = await chromium.launchPersistentContext(profile, { executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
    await context.addInitScript((keys) => {
      for (const k of keys) localStorage.setItem(k, '1');
    }, FIRST_START_KEYS);
    const page = context.pages()[0] ?? (await context.newPage());
    await refuseOutside(page);
    const path = what === 'splash' ? `/${SPLASH}` : alone ? `/${alone}` : '/';
    if (what === 'idle') {
      const options = JSON.stringify({ startup: true, chips });
      await page.addInitScript(`window.__benchStartup = (${measureSource})(undefined, ${options}); window.__benchStartup.catch(() => {});`);
    }
    await page.goto(`${app.origin}/${app.token}${path}`, { waitUntil: 'load' });
    if (what === 'splash') {
      const paint = await page.evaluate(async () => {
        for (let i = 0; i < 1000; i++) {
          const e = performance.getEntriesByName('first-contentful-paint')[0];
          if (e) return e.startTime;
          await new Promise((r) => setTimeout(r, 10));
        }
        return null;
      });
      return { ms: launchMs + paint };
    }
    const r = await page.evaluate(() => window.__benchStartup);
    return { ms: launchMs + r.sinceNavigation, trace: r };
  } finally {
    await context?.close();
    await app.stop();
    await removeWhenUnused(profile);
  }
}

// One desktop launch under Xvfb; resolves the time from the app's exec to the splash window's
// "shown" line (`what` 'splash') or to the page's first idle.
export async function desktopOnce(build, { alone = null, what, chips = [], endpoints }) {
  const home = mkdtempSync(join(tmpdir(), 'vantorix-bench-startup-'));
  const refuse = 'http://127.0.0.1:9';
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_RUNTIME_DIR: home,
    VANTORIX_BENCH: '1',
    VANTORIX_BENCH_PAGES: PAGES,
    VANTORIX_BENCH_OPTIONS: JSON.stringify({ startup: true, chips }),
    VANTORIX_ENDPOINTS: endpoints,
    http_proxy: refuse,
    https_proxy: refuse,
    all_proxy: refuse,
    no_proxy: '127.0.0.1,localhost',
  };
  if (alone) env.VANTORIX_BENCH_ALONE = alone;
  for (const k of ['VANTORIX_SHELL', 'VANTORIX_TEST_HOOKS', 'DISPLAY', 'WAYLAND_DISPLAY', 'WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS']) delete env[k];
  const proc = spawn(which('xvfb-run'), ['-a', '-s', '-screen 0 1600x1000x24', 'sh', '-c', 'echo "[bench] pid $$" >&2; exec "$0" "$@"', join(build, 'vantorix')], {
    env,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  let execAt = 0;
  let pid = 0;
  const ended = new Promise((r) => proc.once('exit', r));
  const result = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no start-up figure within 180 s; stderr:\n${stderr.slice(-2000)}`)), 180000);
    proc.stderr.setEncoding('utf8');
    proc.stderr.on('data', (chunk) => {
      const now = Date.now();
      if (process.env.VANTORIX_BENCH_TRACE) for (const l of chunk.split('\n')) if (l) console.error(`[${execAt ? now - execAt : 0} ms] ${l.slice(0, 200)}`);
      stderr += chunk;
      if (!execAt) {
        const m = stderr.match(/\[bench\] pid (\d+)\n/);
        if (m) {
          execAt = now;
          pid = Number(m[1]);
        }
      }
      if (!execAt) return;
      if (what === 'splash' && /\[webview\] window splashscreen shown/.test(stderr)) {
        clearTimeout(timer);
        resolve({ ms: now - execAt });
        return;
      }
      const m = stderr.match(/\[bench\] (result|failed): ([^\n]*)\n/);
      if (what === 'idle' && m) {
        clearTimeout(timer);
        if (m[1] === 'failed') reject(new Error(`the page's measurement failed: ${m[2]}`));
        const r = JSON.parse(m[2]);
        resolve({ ms: r.idleAt - execAt, trace: r });
      }
    });
    proc.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`the app ended (${code ?? signal}); stderr:\n${stderr.slice(-2000)}`));
    });
  });
  try {
    return await result;
  } finally {
    if (pid) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        /* already gone */
      }
    }
    const force = setTimeout(() => pid && process.kill(pid, 'SIGKILL'), 5000);
    await ended;
    clearTimeout(force);
    await removeWhenUnused(home);
  }
}

// Alternates the app and its floor run by run, so that a change of the machine's load meets both.
async function pair(runs, value, base) {
  const v = [];
  const b = [];
  let trace = null;
  for (let i = 0; i < runs; i++) {
    const bb = await base();
    b.push(bb.ms);
    const vv = await value();
    v.push(vv.ms);
    trace = vv.trace ?? trace;
  }
  return { baseMs: median(b), valueMs: median(v), trace };
}

// WebKitGTK gives no resource timing for the app's own scheme: there only the script start and the idle.
const traceNote = (t) => {
  if (!t) return '';
  const loads = t.requests > 0 ? `${t.modules} modules, the last at ${t.lastModuleEnd} ms, ` : '';
  return `page: ${loads}script start ${t.scriptStart} ms, idle ${t.sinceNavigation} ms after navigation`;
};

export async function rows({ build, runs }) {
  const dir = mkdtempSync(join(tmpdir(), 'vantorix-bench-startup-'));
  const answerer = await startOutsideAnswerer(dir);
  const feeds = await feedsOnly(dir, build);
  // The desktop app's backend services: the loopback answerer, the feeds from fakeworld.
  const merged = join(dir, 'desktop-endpoints.json');
  writeFileSync(merged, JSON.stringify({ ...JSON.parse(readFileSync(answerer.file, 'utf8')), ...JSON.parse(readFileSync(feeds.file, 'utf8')) }));
  const out = [];
  try {
    const shells = [['headless', headlessOnce, { off: null, on: feeds.file }]];
    if (which('xvfb-run') && which('Xvfb')) shells.push(['desktop', desktopOnce, { off: answerer.file, on: merged }]);
    for (const [shell, once, eps] of shells) {
      const add = async (path, baseline, goal, value, base) => {
        try {
          const r = await pair(runs, () => once(build, value), () => once(build, base));
          out.push({ path: `${shell}: ${path}`, baseline, goal, ...r, note: traceNote(r.trace) });
        } catch (e) {
          out.push({ path: `${shell}: ${path}`, baseline, goal, baseMs: null, valueMs: null, note: String(e.message).split('\n')[0] });
        }
      };
      await add('launch → splash shown', 'the splash page alone', 1.2, { what: 'splash', endpoints: eps.off }, { what: 'splash', alone: SPLASH, endpoints: eps.off });
      await add('launch → first idle map, offline style, every chip off', 'bare map page, same library and style', 1.2, { what: 'idle', endpoints: eps.off }, { what: 'idle', alone: BARE, endpoints: eps.off });
      await add('launch → first idle, aircraft + ships + satellites on and drawn', 'bare map page, same library and style', 1.5, { what: 'idle', chips: CHIPS, endpoints: eps.on }, { what: 'idle', alone: BARE, endpoints: eps.off });
    }
  } finally {
    feeds.stop();
    await answerer.close();
    await removeWhenUnused(dir);
  }
  return out;
}
