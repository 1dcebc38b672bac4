// Everyday costs beside their floors, in one run and as ONE markdown table (stdout, and --out FILE):
// start-up in both shells beside a bare page of the same map library, the satellites catalogue's
// publish beside parsing its text, and the live frame's trip to the page beside JSON.parse and a
// bare loopback WebSocket of the same bytes. Each row is measured at 1× and again with the
// machine's other cores busy (--busy-only / --quiet-only pick one).
//   cmake --preset release && cmake --build --preset release -j4
//   node bench/floors.mjs [--build build/release] [--only startup,catalogue,live] [--runs N] [--out FILE]
// A row module under bench/floors/ exports `rows({ build, runs, busy })`, which resolves to a list of
// { path, baseline, baseMs, valueMs, goal } (goal: a ratio such as 1.2, or a text such as
// "≤ 50 ms"); a module may add `note`. Reported, never asserted. Only loopback.
import { writeFileSync } from 'node:fs';
import { cpus } from 'node:os';
import { Worker } from 'node:worker_threads';
import { arg, flag, releaseBuild } from './cli.mjs';

const build = releaseBuild();
const runs = Number(arg('runs', 5));
const only = arg('only', 'startup,catalogue,live').split(',');
const out = arg('out', null);
const phases = flag('busy-only') ? [true] : flag('quiet-only') ? [false] : [false, true];

// Spinning threads on every core but one, so the measured process competes as on a loaded machine.
function busyCores() {
  const spin = 'const { parentPort } = require("node:worker_threads"); let stop = false; parentPort.on("message", () => { stop = true; }); (function loop() { const end = Date.now() + 50; while (Date.now() < end) {} if (!stop) setImmediate(loop); })();';
  const workers = Array.from({ length: Math.max(1, cpus().length - 1) }, () => new Worker(spin, { eval: true }));
  return () => Promise.all(workers.map((w) => { w.postMessage('stop'); return w.terminate(); }));
}

const fmt = (ms) => (ms === null || ms === undefined || Number.isNaN(ms) ? '—' : ms >= 100 ? ms.toFixed(0) : ms.toFixed(1));

const table = [];
for (const name of only) {
  const module = await import(`./floors/${name}.mjs`);
  for (const busy of phases) {
    const stop = busy ? busyCores() : null;
    try {
      for (const row of await module.rows({ build, runs, busy })) table.push({ ...row, busy });
    } catch (e) {
      table.push({ path: `${name}: ${e.message}`, baseline: '', baseMs: null, valueMs: null, goal: '', busy });
    } finally {
      if (stop) await stop();
    }
  }
}

const lines = [
  `floors, build ${build}, ${cpus().length} cores, ${runs} runs per figure (medians)`,
  '',
  '| path | load | baseline | baseline ms | ms | × | goal | note |',
  '|---|---|---|---|---|---|---|---|',
  ...table.map((r) => {
    const ratio = r.baseMs > 0 && r.valueMs !== null ? `${(r.valueMs / r.baseMs).toFixed(2)}×` : '—';
    const goal = typeof r.goal === 'number' ? `≤ ${r.goal}×` : r.goal;
    return `| ${r.path} | ${r.busy ? 'busy' : '1×'} | ${r.baseline} | ${fmt(r.baseMs)} | ${fmt(r.valueMs)} | ${ratio} | ${goal} | ${r.note ?? ''} |`;
  }),
];
console.log(lines.join('\n'));
if (out) writeFileSync(out, `${lines.join('\n')}\n`);
