// The full crash trials of recording: `node bench/crash_trials.mjs --trials 100 [--seed N]
// [--packaging-share 0.25]` (VANTORIX_BIN, VANTORIX_FAKEWORLD_BIN and VANTORIX_BUILD_DIR default to
// build/dev). Each trial records from the loopback stand-in, kills the app with SIGKILL and starts
// it again on the same data, with per-object trackings running beside the sessions. A share of the
// trials (a quarter unless told) stops the session first and kills the app inside the packaging
// that follows, at a point the test hooks hold it at (the container in its temporary, or in place
// before its row names it); the others kill it at a random moment while it records. The figures
// are printed, the problems listed. Reported, never asserted by ctest.
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : def;
};
const build = resolve(process.env.VANTORIX_BUILD_DIR ?? join(fileURLToPath(new URL('..', import.meta.url)), 'build/dev'));
process.env.VANTORIX_BUILD_DIR = build;
process.env.VANTORIX_BIN ??= join(build, 'vantorix');
process.env.VANTORIX_FAKEWORLD_BIN ??= join(build, 'fakeworld');

const { runCrashTrials } = await import('../tests/e2e/recording-support.mjs');
const trials = Number(arg('trials', 100));
const seed = Number(arg('seed', Date.now() & 0xffff));
const packagingShare = Number(arg('packaging-share', 0.25));
const t0 = Date.now();
const { figures, problems } = await runCrashTrials({ trials, seed, packagingShare, log: (l) => console.log(l) });
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const quantile = (xs, p) => xs[Math.min(xs.length - 1, Math.floor(p * xs.length))] ?? 0;
const losses = sorted(figures.lossesS);
const gaps = sorted(figures.rawGapsS);
const q = (p) => quantile(losses, p);
console.log('');
console.log(`seed                 ${figures.seed}`);
console.log(`trials               ${figures.trials} (${figures.stoppedBeforeKill} stopped, then killed while packaging)`);
console.log(`killed in packaging  ${figures.killedInTemporary} with the container in its temporary, ${figures.killedBeforeRow} with it in place before its row, ${figures.packagingMissed} missed`);
console.log(`sessions listed      ${figures.sessionsListed} of ${figures.sessionChecks} checks`);
console.log(`files opened         ${figures.filesOpened} of ${figures.fileChecks} checks`);
console.log(`second rows          ${figures.rowsPerSession}, files named by two rows ${figures.sharedFiles}, temporaries left ${figures.strayTemps}`);
console.log(`loss before the kill median ${q(0.5).toFixed(2)} s, p95 ${q(0.95).toFixed(2)} s, worst ${figures.worstLossS.toFixed(2)} s`);
console.log(`newest line to kill  median ${quantile(gaps, 0.5).toFixed(2)} s, p95 ${quantile(gaps, 0.95).toFixed(2)} s, worst ${figures.worstRawGapS.toFixed(2)} s`);
console.log(`trackings            ${figures.trackingsStarted} started, ${figures.trackingCountChecks} catalogue counts checked, ${figures.trackedFilesPackaged} per-object containers checked`);
console.log(`tracking newest line to kill  worst ${figures.worstTrackingGapS.toFixed(2)} s`);
console.log(`wall time            ${((Date.now() - t0) / 60000).toFixed(1)} min`);
if (problems.length) {
  console.log(`\n${problems.length} problems:`);
  for (const p of problems) console.log(`  ${p}`);
  process.exitCode = 1;
}
