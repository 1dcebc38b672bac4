// The live-layer goal table at 1k / 10k / 30k in one run and as ONE markdown table (stdout, and
// --out FILE), each figure beside its baseline of the same run:
//   cmake --preset release && cmake --build --preset release -j4
//   node bench/live_scale.mjs [--build build/release] [--sizes 1000,10000,30000] [--frames 3] [--out FILE]
//                             [--shells headless,desktop] [--only aircraft|ships|layers] [--before DIR]
//                             [--ships N] [--layers 1,3,1] [--skip backend,memory] [--before-app FILE]
// A column is a size n. Rows: the backend road of one aggregator answer of n aircraft
// (vantorix_bench's BM_LiveRoad beside BM_LiveRoadBareParse); delivery of a frame of n aircraft to
// the page's handler, still and while panning, in both shells, beside JSON.parse of the same text
// on that page; map redraws per second of a still map with the aircraft on; pan redraws per second
// with the aircraft beside the empty map; the backend's resident memory with the stand-in
// (fakeworld --scale n/3000) after its first ticks. Then the ships: a `ships-update` of n ships
// (--ships N: N in every column; the emitter's own frame text) to the page's handler and until the
// ships layer's collection is drawn, still and while panning, beside JSON.parse of the same text,
// and the backend's broadcast selection from a 300,000-ship table (vantorix_bench's
// BM_BroadcastSelection, budget 250,000). Then every live layer at once: pan redraws per second
// with aircraft, ships and satellites drawn in the --layers mix of n (default 1,3,1: 10,000 +
// 30,000 + 10,000 at 10k) beside the map with every layer off, and redraws of the still map.
// --before DIR adds headless rows of the page in DIR (another tree's frontend-dist, for example
// `git archive main frontend-dist | tar -x -C /tmp/before`) against the same app, run alternately
// with the built one, so that a change of the page is measured beside the page before it.
// Reported, never asserted. Only loopback: the app talks to fakeworld, the pages to the fixtures.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { headless, desktop } from './page_runs.mjs';
import { startStandIn } from './stand_in.mjs';
import { launchApp, routeOutside } from '../tests/e2e/harness.mjs';
import { arg, releaseBuild } from './cli.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const build = releaseBuild();
const sizes = arg('sizes', '1000,10000,30000').split(',').map(Number);
const frames = Number(arg('frames', 3));
const shells = arg('shells', 'headless,desktop').split(',');
const out = arg('out', null);
const shipsCount = arg('ships', null) === null ? null : Number(arg('ships'));
const only = arg('only', null);
const before = arg('before', null);
// --skip backend,memory leaves those rows out (while working on the page rows).
const skip = new Set(arg('skip', '').split(',').filter(Boolean));
const [mixAircraft, mixShips, mixSats] = arg('layers', '1,3,1').split(',').map(Number);
// --before-app FILE: another build's vantorix_transport_app (its own embedded page and shell
// scripts: `main` built elsewhere), run in each shell right after the built one.
const beforeApp = arg('before-app', null);
// The shells to run: the built app in each (and the app of --before-app after it), and the page of
// --before in Chromium.
const runShell = (shell, options) => {
  if (shell === 'before') return headless(transportApp, options, { frontend: resolve(before) });
  const [name, old] = shell.split(':');
  return (name === 'headless' ? headless : desktop)(old ? resolve(beforeApp) : transportApp, options);
};
const pageShells = [
  ...shells.filter((s) => s === 'headless' || s === 'desktop').flatMap((s) => (beforeApp ? [s, `${s}:before`] : [s])),
  ...(before ? ['before'] : []),
];
const shellName = (shell) => (shell === 'before' ? `headless, page before (${before})` : shell.endsWith(':before') ? `${shell.split(':')[0]}, before (${beforeApp})` : shell);

const f = (x, digits = 1) => (x === null || x === undefined || Number.isNaN(x) ? '-' : Number(x).toFixed(digits));
// The bridge's marks of a delivery (medians, ms after the emit).
// The shell's marks first: written (headless: the frame's last byte in the socket; desktop: WebKit
// took the call), then the page's: received, back from the worker (headless), taken by the page's
// thread (headless), value whole, handled.
const MARK_KEYS = ['written', 'received', 'posted', 'taken', 'settled', 'handled'];
const marksText = (m) => (m ? MARK_KEYS.map((k) => f(m[k], 0)).join(' / ') + ` (worker parse ${f(m.workerParseMs, 0)})` : '-');
const MARKS_ROW = '… written by the shell / received / handed back by the worker / taken by the page (headless) / value whole on the page / handled, ms after the emit';
// The longest task over the frames, and in how many of them one passed 50 ms.
// (Where Chromium saw long animation frames: the most script one had, and the most of the
// browser's rendering after the script.)
const longTaskText = (lt) => {
  const split = lt.script === undefined ? '' : `; long frames: script ≤ ${f(lt.script, 0)}, rendering ≤ ${f(lt.rendering, 0)}`;
  return `, long task ${f(lt.max, 0)}${lt.over ? ` (${lt.over} of ${lt.frames} frames${split})` : ''}`;
};

function backendRoad() {
  const text = execFileSync(join(build, 'bench/vantorix_bench'), ['--benchmark_filter=LiveRoad', '--benchmark_format=json', '--benchmark_min_time=0.5'], {
    encoding: 'utf8', maxBuffer: 64 << 20,
  });
  const rows = {};
  for (const b of JSON.parse(text).benchmarks) {
    const m = b.name.match(/^BM_(LiveRoad|LiveRoadBareParse)\/(\d+)(?:\/(\d))?/);
    if (!m) continue;
    const key = m[1] === 'LiveRoadBareParse' ? 'parse' : m[3] === '1' ? 'tracked' : 'road';
    (rows[m[2]] ??= {})[key] = b.real_time;
  }
  return rows;
}

// The app on fakeworld with n aircraft, the Aircraft chip switched on in Chromium: resident
// memory of the backend once two ticks have merged them.
async function residentMemory(n) {
  const dir = mkdtempSync(join(tmpdir(), 'vantorix-scale-'));
  const endpoints = join(dir, 'endpoints.json');
  let world = null;
  let app = null;
  try {
    world = await startStandIn(build, ['--port', '0', '--write-endpoints', endpoints, '--scale', String(n / 3000)]);
    process.env.VANTORIX_BIN = join(build, 'vantorix');
    app = await launchApp({ env: { VANTORIX_ENDPOINTS: endpoints }, beforeOpen: routeOutside });
    await app.page.locator('label[title="Aircraft"]').click();
    await app.waitForLog(/\[adsb\] tick:/, { timeoutMs: 120000 });
    const from = app.stderr().length;
    const m = await app.waitForLog(/\[adsb\] tick:[^\n]*merged total (\d+)/, { from, timeoutMs: 120000 });
    const status = readFileSync(`/proc/${app.proc.pid}/status`, 'utf8');
    return { aircraft: Number(m[1]), rssMiB: Number(status.match(/VmRSS:\s+(\d+)/)[1]) / 1024 };
  } finally {
    await app?.close();
    await world?.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

function broadcastSelection() {
  const text = execFileSync(join(build, 'bench/vantorix_bench'), ['--benchmark_filter=BroadcastSelection', '--benchmark_format=json', '--benchmark_min_time=0.5'], {
    encoding: 'utf8', maxBuffer: 64 << 20,
  });
  const rows = {};
  for (const b of JSON.parse(text).benchmarks) {
    const m = b.name.match(/^BM_BroadcastSelection\/(\d)/);
    if (m) rows[m[1] === '1' ? 'box' : 'globe'] = { ms: b.real_time, batch: b.batch };
  }
  return rows;
}

const transportApp = join(build, 'bench/vantorix_transport_app');
const lines = [];
const row = (cells) => lines.push(`| ${cells.join(' | ')} |`);
const sizeHead = (n) => n.toLocaleString('en');
row(['path', 'shell', ...sizes.map(sizeHead), 'baseline (same run)']);
row(['---', '---', ...sizes.map(() => '---'), '---']);
if (!only || only === 'aircraft') await aircraftRows();
if (!only || only === 'ships') await shipsRows();
if (!only || only === 'layers') await layersRows();
const table = lines.join('\n');
console.log(table);
if (out) writeFileSync(out, `${table}\n`);

// Each page run of every size in every shell, a failed one reported and left out of its cells.
async function pageRuns(what, options) {
  const runs = {};
  for (const n of sizes) {
    for (const shell of pageShells) {
      try {
        (runs[n] ??= {})[shell] = await runShell(shell, options(n));
      } catch (e) {
        console.error(`${what} in ${shell} at ${n}: ${e.message}`);
      }
    }
  }
  return runs;
}

async function shipsRows() {
  const runs = await pageRuns('ships', (n) => ({ scale: true, domain: 'ships', count: shipsCount ?? n, frames }));
  let sel = {};
  try {
    sel = broadcastSelection();
  } catch (e) {
    console.error(`broadcast selection: ${e.message}`);
  }
  const what = shipsCount ? `${shipsCount.toLocaleString('en')} ships in every column` : 'as many ships as the column says';
  for (const shell of pageShells) {
    const cell = (n, m, key) => {
      const r = runs[n]?.[shell];
      const x = r?.[m]?.[key];
      if (!x) return '-';
      const lt = key === 'emitToHandlerMs' && r[m].longTaskMs ? longTaskText(r[m].longTaskMs) : '';
      const drawn = key === 'emitToDrawnMs' ? ` (${r[m].drawnShips} drawn)` : '';
      return `${f(x.median, 0)} / ${f(x.max, 0)}${lt}${drawn}`;
    };
    for (const m of ['still', 'panning']) {
      const base = sizes.map((n) => f(runs[n]?.[shell]?.[m]?.jsonParseMs?.median, 1)).join(' / ');
      row([`ships-update → page handler, median / max ms, map ${m} (${what})`, shellName(shell), ...sizes.map((n) => cell(n, m, 'emitToHandlerMs')), `JSON.parse of the same text on the page: ${base} ms`]);
      row([`ships-update → drawn, median / max ms, map ${m}`, shellName(shell), ...sizes.map((n) => cell(n, m, 'emitToDrawnMs')), 'the same parse']);
      if (sizes.some((n) => runs[n]?.[shell]?.[m]?.marks)) {
        row([`${MARKS_ROW}, map ${m}`, shellName(shell), ...sizes.map((n) => marksText(runs[n]?.[shell]?.[m]?.marks)), 'the bridge\'s marks of the same frames']);
      }
    }
    row(['map redraws per second, still map with the ships', shellName(shell), ...sizes.map((n) => f(runs[n]?.[shell]?.stillRedrawsPerSecond)), 'goal 0']);
  }
  row(['broadcast selection of 300,000 ships (budget 250,000), whole globe / view box, ms', 'backend',
    `${f(sel.globe?.ms, 1)} / ${f(sel.box?.ms, 1)} (${sel.globe?.batch ?? '-'} / ${sel.box?.batch ?? '-'} rows)`, ...sizes.slice(1).map(() => '—'), 'goal < 30 ms']);
}

// The aircraft and bytes each column's frame held, as "states / MB" per size.
function sent(page, shell, pick) {
  const cells = sizes.map((n) => {
    const r = page[n]?.[shell] ? pick(page[n][shell]) : null;
    return r?.bytes ? `${r.states ?? '-'} / ${f(r.bytes / 1e6, 2)}` : '-';
  });
  return `aircraft / MB sent: ${cells.join('; ')}`;
}

async function aircraftRows() {
  const road = skip.has('backend') ? {} : backendRoad();
  const page = await pageRuns('aircraft', (n) => ({ scale: true, count: n, frames }));
  const memory = {};
  for (const n of skip.has('memory') ? [] : sizes) {
    try {
      memory[n] = await residentMemory(n);
    } catch (e) {
      console.error(`memory at ${n}: ${e.message}`);
    }
  }
  const ratio = (a, b) => (a && b ? ` (${(a / b).toFixed(2)}×)` : '');
  row(['answer → registry → event text, ms', 'backend', ...sizes.map((n) => `${f(road[n]?.road, 2)}${ratio(road[n]?.road, road[n]?.parse)}`), 'bare Boost.JSON parse + free of the same bytes: ' + sizes.map((n) => f(road[n]?.parse, 2)).join(' / ')]);
  row(['… with one aircraft tracked, ms', 'backend', ...sizes.map((n) => `${f(road[n]?.tracked, 2)}${ratio(road[n]?.tracked, road[n]?.parse)}`), 'the same parse']);
  for (const shell of pageShells) {
    for (const mode of ['still', 'panning']) {
      const cell = (n) => {
        const r = page[n]?.[shell]?.[mode];
        if (!r) return '-';
        const lt = r.longTaskMs ? longTaskText(r.longTaskMs) : '';
        return `${f(r.emitToHandlerMs.median, 0)} / ${f(r.emitToHandlerMs.max, 0)}${lt}`;
      };
      const base = sizes.map((n) => f(page[n]?.[shell]?.[mode]?.jsonParseMs?.median, 1)).join(' / ');
      row([`tick → page handler, median / max ms, map ${mode}`, shellName(shell), ...sizes.map(cell), `JSON.parse of the same text on the page: ${base} ms; ${sent(page, shell, (r) => r)}`]);
      // The same app and page sent every aircraft (no preferences pushed yet, or a filter active).
      const wholeCell = (n) => {
        const r = page[n]?.[shell]?.whole?.[mode];
        if (!r) return '-';
        const lt = r.longTaskMs ? longTaskText(r.longTaskMs) : '';
        return `${f(r.emitToHandlerMs.median, 0)} / ${f(r.emitToHandlerMs.max, 0)}${lt}`;
      };
      if (sizes.some((n) => page[n]?.[shell]?.whole?.[mode])) {
        row([`… the whole frame (every aircraft sent), map ${mode}`, shellName(shell), ...sizes.map(wholeCell), sent(page, shell, (r) => r.whole)]);
      }
      // Where the time goes: the bridge's marks, medians in ms after the emit.
      if (sizes.some((n) => page[n]?.[shell]?.[mode]?.marks)) {
        row([`${MARKS_ROW}, map ${mode}`, shellName(shell), ...sizes.map((n) => marksText(page[n]?.[shell]?.[mode]?.marks)), 'the bridge\'s marks of the same frames']);
      }
    }
    const hand = (n, key) => page[n]?.[shell]?.handBack?.[key];
    row(['frame read on the page, whole / longest stall of its thread, ms', shellName(shell), ...sizes.map((n) => (hand(n, 'workerMs') ? `${f(hand(n, 'workerMs').median, 0)} / ${f(hand(n, 'workerStallMs').median, 0)}` : '-')),
      `the bridge's worker with the sliced hand-back, beside JSON.parse of the same bytes on the page: ${sizes.map((n) => (hand(n, 'pageMs') ? `${f(hand(n, 'pageMs').median, 0)} / ${f(hand(n, 'pageStallMs').median, 0)}` : '-')).join('; ')}`]);
    row(['map redraws per second, still map, the aircraft drawn', shellName(shell), ...sizes.map((n) => f(page[n]?.[shell]?.stillRedrawsPerSecond)), 'goal 0']);
    row(['pan redraws per second (fps), the aircraft drawn', shellName(shell), ...sizes.map((n) => f(page[n]?.[shell]?.panFps)), `empty map: ${sizes.map((n) => f(page[n]?.[shell]?.panFpsEmpty)).join(' / ')}`]);
  }
  row(['backend resident memory, MiB (aircraft merged)', 'headless', ...sizes.map((n) => (memory[n] ? `${f(memory[n].rssMiB, 0)} (${memory[n].aircraft})` : '-')), '—']);
}

// All three live layers drawn at once: n aircraft, ships and satellites in the --layers mix per
// column (1,3,1: 10,000 aircraft + 30,000 ships + 10,000 satellites at 10,000), each raised to the
// most its setting allows.
async function layersRows() {
  const mixOf = (n) => ({ count: n * mixAircraft, ships: Math.min(250000, n * mixShips), satellites: Math.min(30000, n * mixSats) });
  const runs = await pageRuns('layers', (n) => ({ scale: true, layers: true, ...mixOf(n) }));
  const mixText = `${mixAircraft}n aircraft + ${mixShips}n ships + ${mixSats}n satellites`.replace(/\b1n/g, 'n');
  for (const shell of pageShells) {
    const cell = (n) => {
      const r = runs[n]?.[shell];
      if (!r) return '-';
      const d = r.drawn ?? {};
      const m = mixOf(n);
      const short = ['aircraft', 'ships', 'satellites'].some((k, i) => (d[k] ?? 0) < [m.count, m.ships, m.satellites][i]);
      const pan = r.panBy ? ', panned by the map\'s own calls' : '';
      return `${f(r.panFpsOn)}${short ? ` (drawn only ${d.aircraft ?? '-'} / ${d.ships ?? '-'} / ${d.satellites ?? '-'})` : ''}${pan}`;
    };
    row([`pan redraws per second (fps), ${mixText} drawn`, shellName(shell), ...sizes.map(cell), `every layer off: ${sizes.map((n) => f(runs[n]?.[shell]?.panFpsOff)).join(' / ')}; goal ≥ 30`]);
    row(['… all three drawn after the first frames, ms', shellName(shell), ...sizes.map((n) => f(runs[n]?.[shell]?.drawnAfterMs, 0)), '—']);
    row([`map redraws per second, still map, ${mixText} drawn`, shellName(shell), ...sizes.map((n) => f(runs[n]?.[shell]?.stillOn)), `every layer off: ${sizes.map((n) => f(runs[n]?.[shell]?.stillOff)).join(' / ')}; goal 0 (the satellites move every 3 s)`]);
  }
}
