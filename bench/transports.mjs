// The two transports measured the same way, from the page: a small synchronous command's round
// trip (N=500) and the delivery of a 10,000-aircraft `aircraft-update` frame (emit to the page's
// handler, and the page's main-thread stall). Reported, never asserted; run by hand:
//   cmake --build --preset dev -j3 --target vantorix_transport_app
//   node bench/transports.mjs [headless|desktop ...] [--calls N] [--frames N] [--count N]
// headless: Chromium (playwright-core) on the headless shell's WebSocket, outside requests
// answered by the test fixtures; desktop: WebKitGTK under Xvfb with VANTORIX_BENCH=1, outside
// requests sent to a proxy address that refuses them.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchApp, routeOutside } from '../tests/e2e/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const measureSource = readFileSync(join(here, 'transport_page.js'), 'utf8');
const bin = resolve(process.env.VANTORIX_BENCH_APP ?? join(here, '../build/dev/bench/vantorix_transport_app'));

const argv = process.argv.slice(2);
const flag = (name, fallback) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 ? Number(argv[i + 1]) : fallback;
};
const options = { calls: flag('calls', 500), frames: flag('frames', 5), count: flag('count', 10000) };
const wanted = argv.filter((a, i) => !a.startsWith('--') && !(i > 0 && argv[i - 1].startsWith('--')));
const transports = wanted.length ? wanted : ['headless', 'desktop'];

if (!existsSync(bin)) {
  console.error(`transports: ${bin} is not built (cmake --build --preset dev --target vantorix_transport_app)`);
  process.exit(1);
}

async function headless() {
  process.env.VANTORIX_BIN = bin;
  const app = await launchApp({ beforeOpen: routeOutside });
  try {
    // Lets the front end finish its start-up calls before measuring.
    await app.page.waitForTimeout(3000);
    return await app.page.evaluate(`(${measureSource})(window.__VANTORIX__, ${JSON.stringify(options)})`);
  } finally {
    await app.close();
  }
}

function which(program) {
  try {
    return execFileSync('sh', ['-c', `command -v ${program}`], { encoding: 'utf8' }).trim() || null;
  } catch {
    return null;
  }
}

async function desktop() {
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
    // The page's basemap requests go to a closed loopback port instead of the internet.
    http_proxy: refuse,
    https_proxy: refuse,
    all_proxy: refuse,
    no_proxy: '',
  };
  for (const k of ['VANTORIX_SHELL', 'VANTORIX_TEST_HOOKS', 'DISPLAY', 'WAYLAND_DISPLAY', 'WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS']) {
    delete env[k];
  }
  const proc = spawn(xvfbRun, ['-a', '-s', '-screen 0 1600x1000x24', 'sh', '-c', 'echo "[bench] pid $$" >&2; exec "$0"', bin], {
    env,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  proc.stderr.setEncoding('utf8');
  const done = new Promise((resolveResult, reject) => {
    const timer = setTimeout(() => reject(new Error(`no benchmark result within 180 s; stderr:\n${stderr}`)), 180000);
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
    rmSync(home, { recursive: true, force: true });
  }
}

const runs = { headless, desktop };
const results = {};
for (const t of transports) {
  if (!runs[t]) {
    console.error(`transports: unknown transport ${t} (headless or desktop)`);
    process.exit(2);
  }
  try {
    results[t] = await runs[t]();
    console.log(`${t}: ${JSON.stringify(results[t])}`);
  } catch (e) {
    console.error(`${t}: ${e.message}`);
  }
}

const ms = (x) => (x === null || x === undefined ? '-' : x < 10 ? x.toFixed(2) : x.toFixed(0));
const row = (cells) => `| ${cells.join(' | ')} |`;
console.log(`\nround trip of is_window_fullscreen from the page, N=${options.calls}; frames of ${options.count} aircraft, ${options.frames} each`);
console.log(row(['transport', 'round trip median / p95 / mean ms', 'frame', 'MB', 'emit to handler median / max ms', 'stall median / max ms', 'long task median / max ms']));
console.log(row(['---', '---', '---', '---', '---', '---', '---']));
for (const [t, r] of Object.entries(results)) {
  for (const [event, f] of Object.entries(r.frames)) {
    console.log(
      row([
        t,
        `${ms(r.roundTrip.medianMs)} / ${ms(r.roundTrip.p95Ms)} / ${ms(r.roundTrip.meanMs)}`,
        `${event} (${f.states})`,
        (f.bytes / 1e6).toFixed(1),
        `${ms(f.emitToHandlerMs.median)} / ${ms(f.emitToHandlerMs.max)}`,
        `${ms(f.stallMs.median)} / ${ms(f.stallMs.max)}`,
        f.longTaskMs ? `${ms(f.longTaskMs.median)} / ${ms(f.longTaskMs.max)}` : 'not reported',
      ]),
    );
  }
}
