// A recording named on the command line, end to end through the page's bridge: the app offers it
// once, opens it in playback, answers frames at chosen times from what was recorded, and lets it
// go again. The container is made by kvex_sample (the real working-file writer and packager).
// Also the desktop shell under Xvfb takes the same argument as its pending recording.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { haveXvfb, startDesktopApp } from './desktop-harness.mjs';
import { launchApp, removeWhenUnused, routeOutside } from './harness.mjs';

const START = 1700000000;
let dir;
let container;

before(() => {
  dir = mkdtempSync(join(tmpdir(), 'vantorix-playback-'));
  container = join(dir, 'Trip.KVEX');
  execFileSync(join(process.env.VANTORIX_BUILD_DIR, 'kvex_sample'), [
    container, '--minutes', '3', '--aircraft', '20', '--ships', '5', '--step', '5', '--start', String(START),
  ]);
});
// The apps of both shells took the container's path; the folder goes once none of them runs.
after(() => removeWhenUnused(dir));

describe('a recording given on the command line (headless shell)', () => {
  let app;
  before(async () => {
    app = await launchApp({ args: ['--flag', join(dir, 'missing.kvex'), container], beforeOpen: routeOutside });
  });
  after(async () => {
    await app?.close();
  });

  // The page's start-up takes the file (and opens it); asked again, nobody gets it. Asking before
  // the page has would race its start-up.
  it('is offered to the page once', async () => {
    await app.waitForLog(/\[kvex\] launched with .*Trip\.KVEX\n/);
    await app.waitForLog(new RegExp(`\\[playback\\] opened sample-${START} windowed`), { timeoutMs: 60000 });
    assert.deepEqual(await app.invoke('take_pending_kvex'), { ok: true, value: null });
  });

  it('opens in playback and answers frames from what was recorded', async () => {
    const opened = await app.invoke('open_kvex', { path: container });
    assert.equal(opened.ok, true, JSON.stringify(opened));
    const s = opened.value;
    assert.equal(s.fileKind, 'session');
    assert.equal(s.path, `sample-${START}`);
    assert.equal(s.sessionId, s.path);
    assert.equal(s.objectLabel, 'Sample recording');
    assert.equal(s.formatVersion, 2);
    assert.equal(s.startTs, START);
    assert.equal(s.endTs, START + 180);
    assert.equal(s.aircraftCount, 37);
    assert.equal(s.damaged, false);

    const times = await app.invoke('playback_frame_times', { kinds: ['aircraft'] });
    assert.equal(times.value.length, 37);
    assert.equal(times.value[0], START);

    // Three times, each answered with the frame recorded at or before it.
    for (const ts of [START + 7, START + 92, START + 180]) {
      const f = await app.invoke('playback_frame_at', { ts, wantSat: true });
      assert.equal(f.ok, true, JSON.stringify(f));
      const at = ts - ((ts - START) % 5);
      assert.equal(f.value.ts, ts);
      assert.equal(f.value.aircraft.time, at);
      assert.equal(f.value.aircraft.states.length, 20);
      // The page's view box orders them as it orders a live frame (the view's aircraft first).
      const ids = f.value.aircraft.states.map((a) => a.id).sort();
      assert.equal(ids[0], 'a00000');
      assert.equal(new Set(ids).size, 20);
      assert.equal(typeof f.value.satKey, 'number');
      assert.ok(Array.isArray(f.value.satellites.tles));
      assert.ok(f.value.ships.ships.length === 5);
      assert.ok(!('damaged' in f.value));
    }
    const track = await app.invoke('playback_camera_track');
    assert.equal(track.value.length, 4);
    assert.equal(track.value[1].t, START + 60);
  });

  it('refuses what is not a recording with a sentence, keeping the open one', async () => {
    const r = await app.invoke('load_recording', { path: join(dir, 'aircraft-x-1.jsonl.gz') });
    assert.equal(r.ok, false);
    assert.match(r.error, /is not an Vantorix working file$/);
    const f = await app.invoke('playback_frame_at', { ts: START + 10 });
    assert.equal(f.value.aircraft.time, START + 10);
  });

  it('lets it go on unload', async () => {
    assert.deepEqual(await app.invoke('unload_recording'), { ok: true, value: null });
    await app.waitForLog(/\[playback\] unloaded\n/);
    const f = await app.invoke('playback_frame_at', { ts: START + 10 });
    assert.deepEqual(f.value, { ts: START + 10, aircraft: null, ships: null, satellites: null, ground: null });
    assert.deepEqual((await app.invoke('playback_frame_times')).value, []);
  });
});

describe('a recording given on the command line, opened by the page (headless shell)', () => {
  let app;
  before(async () => {
    app = await launchApp({ args: [container], beforeOpen: routeOutside });
  });
  after(async () => {
    await app?.close();
  });

  it('plays with every recorded layer drawn and the playback badge, though the live chips are off', async () => {
    const { page } = app;
    await app.waitForLog(/\[playback\] opened sample-1700000000 windowed/, { timeoutMs: 60000 });
    await page.waitForFunction(() => {
      const s = window.__vantorixPage?.uiState;
      return s?.playback.active && s.visibleCounts.aircraft === 20 && s.visibleCounts.ships === 5;
    }, null, { timeout: 60000 });
    // The status card counts what is drawn once a poll has run after the frames came in.
    const row = (label) => page.locator(`#status-rows .sc-row[data-label="${label}"] .sc-val`);
    await page.waitForFunction(() => document.querySelector('#status-rows .sc-row[data-label="Ships"] .sc-val')?.textContent === '5', null, { timeout: 60000 });
    assert.equal(await row('Aircraft').textContent(), '20');
    assert.equal(await page.locator('#status-msg').textContent(), '📼 PREVIEW');
    assert.equal(await page.locator('#playback-bar').isVisible(), true);
    assert.equal(await page.locator('#pb-label').textContent(), 'Sample recording · 64 events');
    const chips = await page.evaluate(() => ['t-aircraft', 't-ships'].map((id) => document.getElementById(id).checked));
    assert.deepEqual(chips, [false, false]);
  });
});

describe('a recording given on the command line (desktop shell under Xvfb)', { skip: !haveXvfb && 'no Xvfb on this machine' }, () => {
  let app;
  let pid;
  before(async () => {
    app = await startDesktopApp({ args: [container] });
    const { match } = await app.waitForLog(/\[smoke\] display (\S+) (\S+) (\d+)\n/);
    pid = Number(match[3]);
  });
  after(async () => {
    if (app && app.proc.exitCode === null) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        /* already gone */
      }
      await app.exited;
    }
    await app?.cleanup();
  });

  it('takes the file as its pending recording', async () => {
    const { match } = await app.waitForLog(/\[kvex\] launched with (.*)\n/);
    assert.equal(match[1], container);
  });
});
