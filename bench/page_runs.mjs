// Runs the page's measuring function (bench/transport_page.js) in either shell and returns its
// result: Chromium on the headless shell (outside requests answered by the test fixtures), or
// WebKitGTK under Xvfb with VANTORIX_BENCH=1 (outside requests sent to a proxy that refuses them).
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchApp, removeWhenUnused, routeOutside } from '../tests/e2e/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const measureSource = readFileSync(join(here, 'transport_page.js'), 'utf8');

const TYPES = { '.js': 'text/javascript', '.html': 'text/html', '.css': 'text/css', '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png' };

// The page's own files answered from `dir` (another tree's frontend-dist) instead of the app's
// embedded copy, so that two fronts ends are measured against the same backend in one run; the
// vendored libraries and everything else come from the app as usual.
async function routeFrontend(page, dir) {
  await page.route((url) => url.hostname === '127.0.0.1', (route) => {
    const url = new URL(route.request().url());
    const rest = url.pathname.split('/').slice(2).join('/') || 'index.html';
    const file = join(dir, rest);
    if (rest.includes('..') || !existsSync(file) || !statSync(file).isFile()) return route.fallback();
    const ext = file.slice(file.lastIndexOf('.'));
    return route.fulfill({ contentType: TYPES[ext] ?? 'application/octet-stream', body: readFileSync(file) });
  });
}

export async function headless(bin, options, { frontend = null } = {}) {
  process.env.VANTORIX_BIN = bin;
  const app = await launchApp({
    beforeOpen: async (page) => {
      await routeOutside(page);
      if (frontend) await routeFrontend(page, frontend);
    },
  });
  try {
    // Lets the front end finish its start-up calls before measuring.
    await app.page.waitForTimeout(3000);
    return await app.page.evaluate(`(${measureSource})(window.__VANTORIX__, ${JSON.stringify(options)})`);
  } finally {
    await app.close();
  }
}

export function which(program) {
  try {
    return execFileSync('sh', ['-c', `command -v ${program}`], { encoding: 'utf8' }).trim() || null;
  } catch {
    return null;
  }
}

// env: more variables for the app (they win over the defaults here); limitS: how long the
// measurement may take.
export async function desktop(bin, options, { args = [], env: more = {}, limitS: limit = null } = {}) {
  const xvfbRun = which('xvfb-run');
  if (!xvfbRun || !which('Xvfb')) throw new Error('no Xvfb on this machine');
  const home = mkdtempSync(join(tmpdir(), 'vantorix-bench-'));
  const refuse = 'http://127.0.0.1:9';
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_RUNTIME_DIR: home,
    VANTORIX_BENCH: '1',
    VANTORIX_BENCH_OPTIONS: JSON.stringify(options),
    // The page's basemap requests go to a closed loopback port instead of the internet.
    http_proxy: refuse,
    https_proxy: refuse,
    all_proxy: refuse,
    no_proxy: '',
    ...more,
  };
  for (const k of ['VANTORIX_SHELL', 'VANTORIX_TEST_HOOKS', 'DISPLAY', 'WAYLAND_DISPLAY', 'WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS']) {
    delete env[k];
  }
  const proc = spawn(xvfbRun, ['-a', '-s', '-screen 0 1600x1000x24', 'sh', '-c', 'echo "[bench] pid $$" >&2; exec "$0" "$@"', bin, ...args], {
    env,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  proc.stderr.setEncoding('utf8');
  const done = new Promise((resolveResult, reject) => {
    // Every live layer drawn at once takes WebKitGTK minutes to lay out at the larger sizes.
    const limitS = limit ?? (options.layers ? 900 : options.playback ? 600 : 180);
    const timer = setTimeout(() => reject(new Error(`no benchmark result within ${limitS} s; stderr:\n${stderr}`)), limitS * 1000);
    proc.stderr.on('data', (chunk) => {
      stderr += chunk;
      const m = stderr.match(/\[bench\] (result|failed): ([^\n]*)\n/);
      if (!m) return;
      clearTimeout(timer);
      if (m[1] === 'result') resolveResult(JSON.parse(m[2]));
      else reject(new Error(`the page's measurement failed: ${m[2]}`));
    });
    proc.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`the app ended (${code ?? signal}); stderr:\n${stderr}`));
    });
  });
  const ended = new Promise((r) => proc.once('exit', r));
  try {
    return await done;
  } finally {
    const pid = Number(stderr.match(/\[bench\] pid (\d+)\n/)?.[1]);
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

