// The two transports measured the same way, from the page: a small synchronous command's round
// trip (N=500) and the delivery of a 10,000-aircraft `aircraft-update` frame (emit to the page's
// handler, and the page's main-thread stall). Reported, never asserted; run by hand:
//   cmake --build --preset dev -j3 --target vantorix_transport_app
//   node bench/transports.mjs [headless|desktop ...] [--calls N] [--frames N] [--count N]
// headless: Chromium (playwright-core) on the headless shell's WebSocket, outside requests
// answered by the test fixtures; desktop: WebKitGTK under Xvfb with VANTORIX_BENCH=1, outside
// requests sent to a proxy address that refuses them.
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { headless, desktop } from './page_runs.mjs';

const here = dirname(fileURLToPath(import.meta.url));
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

const runs = { headless, desktop };
const results = {};
for (const t of transports) {
  if (!runs[t]) {
    console.error(`transports: unknown transport ${t} (headless or desktop)`);
    process.exit(2);
  }
  try {
    results[t] = await runs[t](bin, options);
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
