// Playback of a large recording in both shells, beside the same frames on the live road, in one
// run (release build):
//
//   node bench/playback_pace.mjs [--kvex FILE] [--shells headless,desktop] [--seconds 20] [--frames 5]
//                                [--build build/release]
//
// Without --kvex it first writes one with the build's kvex_sample: 3 minutes of 10,000 aircraft a
// second and 30,000 ships every second frame. The app (the benchmark app, with
// bench_emit_playback_frame) starts with the recording on its command line, the page opens and
// plays it at 1x, and the page's measuring function (bench/transport_page.js, `playback: true`)
// reports the pace (recording seconds per wall second), each frame's `playback_frame_at` from the
// call to its value on the page beside the same text emitted as an event from the emit to its
// handler, and the first ask of each frame (its segment not cached: a cold seek). Figures are
// reported, not checked.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchApp, routeOutside } from '../tests/e2e/harness.mjs';
import { desktop } from './page_runs.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const measureSource = readFileSync(join(here, 'transport_page.js'), 'utf8');

const opt = { shells: 'headless,desktop', seconds: 20, frames: 5, build: 'build/release', kvex: null };
for (let i = 2; i < process.argv.length; i += 2) opt[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const build = resolve(here, '..', opt.build);
const bin = join(build, 'bench', 'vantorix_transport_app');
if (!existsSync(bin)) throw new Error(`no ${bin}: build the benchmarks first`);
let kvex = opt.kvex;
if (!kvex) {
  kvex = join(mkdtempSync(join(tmpdir(), 'vantorix-pace-')), 'pace.kvex');
  execFileSync(join(build, 'kvex_sample'), [kvex, '--minutes', '3', '--aircraft', '10000', '--ships', '30000', '--step', '1'], { stdio: 'inherit' });
}
const options = { playback: true, seconds: Number(opt.seconds), frames: Number(opt.frames) };

const results = {};
for (const shell of opt.shells.split(',')) {
  if (shell === 'headless') {
    process.env.VANTORIX_BIN = bin;
    const app = await launchApp({ args: [kvex], beforeOpen: (page) => routeOutside(page) });
    try {
      results.headless = await app.page.evaluate(`(${measureSource})(window.__VANTORIX__, ${JSON.stringify(options)})`);
    } finally {
      await app.close();
    }
  } else if (shell === 'desktop') {
    results.desktop = await desktop(bin, options, { args: [kvex] });
  }
}

const row = (r) =>
  r ? `${r.pace} | ${r.reply.median} / ${r.reply.max} | ${r.live.median} / ${r.live.max} | ${r.coldSeek.median} / ${r.coldSeek.max} | ${(r.bytes / 1e6).toFixed(2)}` : '-';
console.log('| shell | pace at 1x (recording s per wall s) | frame as reply, median / max ms | same text as a live event, median / max ms | first ask (cold seek), median / max ms | frame MB |');
console.log('| --- | --- | --- | --- | --- | --- |');
for (const [shell, r] of Object.entries(results)) console.log(`| ${shell} | ${row(r)} |`);
console.log(JSON.stringify(results));
