// What the recording browser tests and the crash trials share: the recordings folder the app
// resolved, the file check with the app's own readers (the `reccheck` tool), calls through a
// page's bridge, and the crash-trial engine that bench/crash_trials.mjs runs in full.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, removeWhenUnused, routeOutside, startApp, startFakeworld } from './harness.mjs';

export const reccheckBin = () =>
  process.env.VANTORIX_RECCHECK_BIN || (process.env.VANTORIX_BUILD_DIR ? join(process.env.VANTORIX_BUILD_DIR, 'reccheck') : null);

// Every container and working file under the folder, opened with the app's readers.
export function reccheck(folder) {
  return JSON.parse(execFileSync(reccheckBin(), [folder], { encoding: 'utf8', maxBuffer: 64 << 20 }));
}

// The folder the app logged at start ("[record] resolved dir: ...").
export async function recordingsDirOf(app) {
  const m = await app.waitForLog(/\[record\] resolved dir: (.+)\n/, { timeoutMs: 20000 });
  return m[1];
}

export const call = (page, name, args = {}) =>
  page.evaluate(
    ([n, a]) => window.__VANTORIX__.core.invoke(n, a).then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) })),
    [name, args],
  );

export async function mustCall(page, name, args = {}) {
  const r = await call(page, name, args);
  if (!r.ok) throw new Error(`${name} failed: ${r.error}`);
  return r.value;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The user's AIS key, so that the stand-in's ship stream connects.
export const AIS_KEY_STORE = {
  activeProfileId: 'p1', keyFailover: false, profiles: [{ id: 'p1', name: 'Test', aisStreamKey: 'stand-in-key' }],
};

// Waits until the listing shows no session being packaged (reconcile and the stop package in
// the background, and packaging moves bucket files away).
export async function settledSessions(page, { timeoutMs = 120000 } = {}) {
  const end = performance.now() + timeoutMs;
  for (;;) {
    const rows = await mustCall(page, 'list_recording_sessions');
    if (!rows.some((r) => r.packaging === true) || performance.now() > end) return rows;
    await sleep(250);
  }
}

// A small deterministic generator, so a failing trial can be run again with its seed.
export function seededRandom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The newest recorded second of a session across its working files and its container, or null.
export function lastRecordedSecond(check, id) {
  let last = null;
  for (const f of check.workingFiles) if (f.session === id && f.lastT > 0) last = Math.max(last ?? 0, f.lastT);
  for (const c of check.containers) if (c.path.endsWith(`/${id}.kvex`) && c.lastT > 0) last = Math.max(last ?? 0, c.lastT);
  return last;
}

/**
 * Crash trials: the app records from the stand-in (aircraft and ships on, the page reporting the
 * camera five times a second so the newest line shows how much was lost), is killed with SIGKILL
 * at a random moment, sometimes right after a stop while it packages, and is started again on the
 * same data. After every restart: every session started so far is listed, every container and
 * working file opens, and a killed session lost at most `maxLossS` seconds before the kill.
 * Returns the figures and the problems found; `log` reports each trial.
 */
// With `packagingShare`, that share of the trials stops its session and kills the app inside the
// packaging that follows: the test hooks hold the packaging at two points (the container in its
// temporary; the container in place before its row names it) and the kill comes at the log line
// of one of them, chosen at random.
export async function runCrashTrials({ trials, seed = Date.now() & 0xffff, maxLossS = 5, packagingShare = 0.25, log = () => {} }) {
  const random = seededRandom(seed);
  const dir = mkdtempSync(join(tmpdir(), 'vantorix-crash-'));
  const home = join(dir, 'home');
  mkdirSync(home);
  const world = await startFakeworld(dir);
  const env = {
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    VANTORIX_ENDPOINTS: world.file,
    VANTORIX_TEST_HOOKS: '1',
    VANTORIX_TEST_PACKAGING_PAUSE_MS: '4000',
  };
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  // Sessions and files are counted at every restart: a session made in trial 1 is looked for
  // after each of the later restarts too.
  const figures = {
    seed, trials: 0, sessionChecks: 0, sessionsListed: 0, fileChecks: 0, filesOpened: 0, worstLossS: 0, lossesS: [], worstRawGapS: 0, rawGapsS: [], stoppedBeforeKill: 0,
    rowsPerSession: 0, sharedFiles: 0, strayTemps: 0,
    killedInTemporary: 0, killedBeforeRow: 0, packagingMissed: 0,
    trackingsStarted: 0, trackingCountChecks: 0, trackedFilesPackaged: 0, worstTrackingGapS: 0,
  };
  const problems = [];
  const started = []; // {id, killS, stopS}
  let app = null;
  let page = null;
  // Per-object tracking beside the sessions: one aircraft recorded until stopped from the first
  // trial on, and in every trial a tracking of a few seconds that ends before, during or after the
  // kill. Times at which the app logged an aircraft frame tell how much of the tracking was lost.
  let trackedId = null;
  let forever = null; // {id, startS}
  const frameTimes = [];
  let processStartS = 0;

  const open = async () => {
    processStartS = Date.now() / 1000;
    app = await startApp({ env, startTimeoutMs: 30000 });
    app.proc.stderr.on('data', (chunk) => {
      for (const _ of String(chunk).matchAll(/\[adsb\] tick:/g)) frameTimes.push(Date.now() / 1000);
    });
    const folder = await recordingsDirOf(app);
    page = await browser.newPage();
    await routeOutside(page);
    await page.goto(app.url, { waitUntil: 'load' });
    await page.waitForFunction(() => typeof window.__VANTORIX__?.core?.invoke === 'function', null, { timeout: 30000 });
    // The page turns the backend's recording switch off at its first style load when no session
    // runs; a session started before that would lose its frames.
    await app.waitForLog(/\[record\] enabled = false\n/, { timeoutMs: 60000 });
    return folder;
  };

  const check = async (folder, trial) => {
    const rows = await settledSessions(page);
    const listed = new Set(rows.map((r) => r.id));
    const files = reccheck(folder);
    for (const s of started) {
      figures.sessionChecks++;
      if (listed.has(s.id)) figures.sessionsListed++;
      else problems.push(`trial ${trial}: session ${s.id} is not listed`);
    }
    // One row per session: no copy row of a started session, no file named by two rows, and no
    // temporary of a killed packager left behind after the restart.
    const ids = new Set(started.map((x) => x.id));
    for (const r of rows) {
      const base = r.id.replace(/-\d+$/, '');
      if (!ids.has(r.id) && ids.has(base)) {
        figures.rowsPerSession++;
        problems.push(`trial ${trial}: session ${base} has a second row ${r.id}`);
      }
    }
    const owners = new Map();
    for (const r of rows) {
      if (!r.file) continue;
      if (owners.has(r.file)) {
        figures.sharedFiles++;
        problems.push(`trial ${trial}: ${r.file} is named by ${owners.get(r.file)} and ${r.id}`);
      }
      owners.set(r.file, r.id);
    }
    const sessionsDir = join(folder, 'sessions');
    for (const name of existsSync(sessionsDir) ? readdirSync(sessionsDir) : []) {
      if (!name.endsWith('.tmp')) continue;
      figures.strayTemps++;
      problems.push(`trial ${trial}: ${name} was left in sessions/`);
    }
    for (const f of [...files.containers, ...files.workingFiles]) {
      figures.fileChecks++;
      if (f.ok && !f.linesError) figures.filesOpened++;
      else problems.push(`trial ${trial}: ${f.path} does not open: ${f.error ?? f.linesError}`);
    }
    // The tracking catalogue never counts a line the files do not hold (it is read first).
    const stemOf = (path) => path.replace(/(_\d+)?\.kvexw$/, '');
    const linesOf = (path) => files.trackedFiles.filter((f) => stemOf(f.path) === stemOf(path)).reduce((n, f) => n + f.lines, 0);
    // A tracking that ended between the two reads has had its file packaged (checked below).
    const running = new Set((await mustCall(page, 'list_object_trackings')).map((s) => s.id));
    for (const s of files.trackingCatalogue ?? []) {
      const held = files.trackedFiles.some((f) => stemOf(f.path) === stemOf(s.filePath));
      if (!held && !running.has(s.id)) continue;
      figures.trackingCountChecks++;
      if (s.eventsWritten > linesOf(s.filePath)) {
        problems.push(`trial ${trial}: tracking ${s.id} counts ${s.eventsWritten} events, its files hold ${linesOf(s.filePath)} lines`);
      }
    }
    // The tracking that ran through the kill kept every frame logged up to 5 s before it.
    const killed = started.at(-1);
    if (forever && killed && !killed.trackingChecked) {
      killed.trackingChecked = true;
      const newest = Math.max(0, ...files.trackedFiles.filter((f) => stemOf(f.path) === stemOf(forever.path)).map((f) => f.lastT));
      // Frames of the killed process only: the one before may have lost its own last seconds.
      const due = frameTimes.filter((t) => t > Math.max(forever.startS + 1, killed.processStartS) && t <= killed.killS - maxLossS).at(-1);
      if (newest > 0) figures.worstTrackingGapS = Math.max(figures.worstTrackingGapS, killed.killS - (newest + 1));
      if (due !== undefined && newest + 1 < due - 1) {
        problems.push(`trial ${trial}: tracking ${forever.id} holds frames up to ${newest}, the app logged one at ${due.toFixed(2)}, more than ${maxLossS} s before the kill at ${killed.killS.toFixed(2)}`);
      }
    }
    // Every per-object file that no running tracking writes to any more is packaged (the
    // start-up pass, the expiry, the stop), and what it became opens.
    for (let end = performance.now() + 60000; ;) {
      const live = new Set((await mustCall(page, 'list_object_trackings')).map((s) => stemOf(s.filePath)));
      const now = reccheck(folder);
      const stray = now.trackedFiles.filter((f) => !live.has(stemOf(f.path)));
      if (!stray.length) break;
      if (performance.now() > end) {
        for (const f of stray) problems.push(`trial ${trial}: ${f.path} was not packaged`);
        break;
      }
      await sleep(500);
    }
    for (const c of reccheck(folder).containers) {
      if (!/\/(aircraft|ships|satellites|ground)-[^/]*\.kvex$/.test(c.path)) continue;
      figures.trackedFilesPackaged++;
      if (!c.ok) problems.push(`trial ${trial}: ${c.path} does not open: ${c.error}`);
    }
    const last = started.at(-1);
    if (last && !last.checked) {
      last.checked = true;
      const row = rows.find((r) => r.id === last.id);
      const newest = lastRecordedSecond(files, last.id);
      // A recorded second t covers [t, t + 1). Lost is what the recorder had received after
      // that: from the first camera report answered after it up to the kill (or the stop). The
      // plain distance from the newest line to the kill is kept as well (it also counts moments
      // in which a loaded machine's page sent nothing).
      const upTo = last.stopS ?? last.killS;
      const kept = Math.max(newest === null ? 0 : newest + 1, row?.startedTs ?? last.startS);
      const firstLost = (last.acks ?? []).find((a) => a > kept && a <= upTo);
      const loss = firstLost === undefined ? 0 : Math.max(0, upTo - firstLost);
      const raw = Math.max(0, upTo - kept);
      figures.lossesS.push(Number(loss.toFixed(2)));
      figures.rawGapsS.push(Number(raw.toFixed(2)));
      figures.worstLossS = Math.max(figures.worstLossS, loss);
      figures.worstRawGapS = Math.max(figures.worstRawGapS, raw);
      if (loss > maxLossS) problems.push(`trial ${trial}: session ${last.id} lost ${loss.toFixed(2)} s before the ${last.stopS ? 'stop' : 'kill'}`);
      if (row && row.endedTs === null) problems.push(`trial ${trial}: session ${last.id} is still open after the restart`);
    }
  };

  try {
    let folder = await open();
    await mustCall(page, 'save_api_keys_store', { store: AIS_KEY_STORE });
    for (let trial = 1; trial <= trials; trial++) {
      await mustCall(page, 'set_domain_enabled', { domain: 'aircraft', enabled: true });
      await mustCall(page, 'set_domain_enabled', { domain: 'ships', enabled: true });
      const session = await mustCall(page, 'start_recording_session', {
        scene: { style: 'dark', layers: { aircraft: true, ships: true }, zoom: 3 }, name: `Crash trial ${trial}`, auto: false,
      });
      const entry = { id: session.id, startS: session.startedTs, killS: 0, stopS: null };
      started.push(entry);
      trackedId ??= await page.evaluate(() => new Promise((resolve, reject) => {
        setTimeout(() => reject(new Error('no aircraft frame within 120 s')), 120000);
        window.__VANTORIX__.event.listen('aircraft-update', (e) => {
          const s = e.payload?.states?.find((x) => typeof x.id === 'string');
          if (s) resolve(s.id);
        });
      }));
      const track = (durationSec) => mustCall(page, 'start_object_tracking', { objectType: 'aircraft', objectId: trackedId, objectLabel: 'crash trial', durationSec });
      if (!forever) {
        const s = await track(null);
        forever = { id: s.id, path: s.filePath, startS: s.startedAt };
        figures.trackingsStarted++;
        await sleep(1100); // the next start of the same aircraft gets an id of its own
      }
      await track(Math.round(3 + random() * 15));
      figures.trackingsStarted++;
      // The camera track: a report every 200 ms, as a user moving the map continuously would.
      // Each report's answer time is kept: an event answered after the newest recorded second
      // reached the recorder and was lost, one the page never sent (a stalled page) was not.
      await page.evaluate(() => {
        let lng = 0;
        window.__crashAcks = [];
        window.__crashCamera = setInterval(() => {
          lng = (lng + 0.01) % 180;
          window.__VANTORIX__.core.invoke('record_camera_event', { lng, lat: 10, zoom: 3, bearing: 0, pitch: 0 })
            .then(() => window.__crashAcks.push(Date.now() / 1000), () => {});
        }, 200);
      });
      await sleep(1500 + random() * 10500);
      if (random() < packagingShare) {
        // Killed while the stopped session is being packaged, at one of the points the test
        // hooks hold it at.
        const inTemporary = random() < 0.5;
        const at = inTemporary ? 'with the container in its temporary' : 'with the container in place, before its row names it';
        const from = app.stderr().length;
        await page.evaluate(() => clearInterval(window.__crashCamera));
        await mustCall(page, 'stop_recording_session');
        entry.stopS = Date.now() / 1000;
        figures.stoppedBeforeKill++;
        const held = new RegExp(`\\[record\\] test hook: packaging ${session.id} paused \\d+ ms ${at}\\n`);
        try {
          await app.waitForLog(held, { from, timeoutMs: 60000 });
          if (inTemporary) figures.killedInTemporary++;
          else figures.killedBeforeRow++;
          entry.packagingKill = inTemporary ? 'temporary' : 'before the row';
        } catch {
          figures.packagingMissed++;
          problems.push(`trial ${trial}: the packaging of ${session.id} never reached the point ${at}`);
        }
      }
      entry.killS = Date.now() / 1000;
      entry.processStartS = processStartS;
      const ended = new Promise((r) => app.proc.once('exit', r));
      app.proc.kill('SIGKILL');
      await ended;
      entry.acks = await page.evaluate(() => window.__crashAcks).catch(() => []);
      await page.close().catch(() => {});
      await app.stop();
      figures.trials = trial;
      folder = await open();
      await check(folder, trial);
      log(`trial ${trial}/${trials}: ${session.id} ${entry.stopS ? `stopped, then killed in packaging (${entry.packagingKill ?? 'missed'})` : 'killed'}; loss ${figures.lossesS.at(-1)} s (newest line ${figures.rawGapsS.at(-1)} s before); ${problems.length} problems so far`);
    }
  } finally {
    await page?.close().catch(() => {});
    await app?.stop().catch(() => {});
    await browser.close().catch(() => {});
    world.proc.kill();
    await removeWhenUnused(dir);
  }
  return { figures, problems };
}

export const haveReccheck = () => {
  const bin = reccheckBin();
  return Boolean(bin && existsSync(bin));
};
