// Per-object tracking and emergency auto-record in the headless shell, as a person uses them:
// an aircraft of the loopback stand-in right-clicked on the map, "30 minutes" chosen, its row in
// Settings → Recording counting events, Stop, the saved toast, the recording listed and played
// back; then a stand-in squawk 7700 recorded unasked, the app restarted mid-recording, and the
// recording stopped once the aircraft has been gone for the grace (the test hooks move the
// tracking clock instead of waiting ten minutes).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';
import { mustCall, sleep } from './recording-support.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;

async function toastWith(page, re, timeout = 30000) {
  const h = await page.waitForFunction((src) => {
    const r = new RegExp(src);
    // The message itself: the toast also holds its × button.
    return [...document.querySelectorAll('#toast-stack .toast .toast-text')].map((e) => e.textContent).find((t) => r.test(t)) ?? null;
  }, re.source, { timeout });
  return h.jsonValue();
}

async function until(fn, what, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(250);
  }
}

describe('per-object tracking and auto-record', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let home;
  let world;
  let app;
  let env;

  const launch = async () => {
    app = await launchApp({ env, beforeOpen: routeOutside });
    await app.page.waitForFunction(() => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('aircraft-layer')), null, { timeout: 30000 });
  };
  const aircraftOn = async () => {
    // The chip as the settings left it: clicked only when the layer is off.
    if (!(await app.page.locator('#t-aircraft').isChecked())) await app.page.locator('label[title="Aircraft"]').click();
    await app.page.waitForFunction(() => (window.__vantorixPage.map.getSource('aircraft')?.serialize()?.data?.features?.length ?? 0) > 10,
      null, { timeout: 150000 });
  };
  const control = (query) => {
    const base = JSON.parse(readFileSync(world.file, 'utf8')).adsb_lol.match(/^http:\/\/127\.0\.0\.1:\d+/)[0];
    return fetch(`${base}/control/aircraft?${query}`).then((r) => r.json());
  };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-track-'));
    home = mkdtempSync(join(tmpdir(), 'vantorix-track-home-'));
    world = await startFakeworld(dir);
    // One home for both runs, so the second start finds the first one's tracking catalogue.
    env = {
      VANTORIX_ENDPOINTS: world.file, VANTORIX_TEST_HOOKS: '1',
      HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'), XDG_CACHE_HOME: join(home, 'cache'),
    };
    await launch();
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
    if (home) await removeWhenUnused(home);
  });

  it('records one right-clicked aircraft, stops it and plays it back', async () => {
    const { page } = app;
    await aircraftOn();
    // Centre the map on one aircraft and right-click it where it is drawn.
    const id = await page.evaluate(() => {
      const f = window.__vantorixPage.map.getSource('aircraft').serialize().data.features[0];
      window.__vantorixPage.map.jumpTo({ center: f.geometry.coordinates, zoom: 7 });
      return f.properties.id;
    });
    await until(async () => {
      const at = await page.evaluate((want) => {
        const { map } = window.__vantorixPage;
        const f = map.getSource('aircraft').serialize().data.features.find((x) => x.properties.id === want);
        if (!f) return null;
        const p = map.project(f.geometry.coordinates);
        const r = map.getCanvas().getBoundingClientRect();
        return { x: r.left + p.x, y: r.top + p.y };
      }, id);
      if (!at) return false;
      await page.mouse.click(at.x, at.y, { button: 'right' });
      return page.evaluate(() => !document.getElementById('ctx-menu').hidden);
    }, 'the record menu');
    assert.equal(await page.locator('#ctx-menu .ctx-header').evaluate((e) => e.firstChild.textContent), 'Record this aircraft');
    await page.locator('#ctx-menu .ctx-item', { hasText: '30 minutes' }).click();
    // The start answers from the blocking pool; the status line says so until the next status poll.
    await page.waitForFunction(() => /^▶ Tracking /.test(document.getElementById('status-msg').textContent), null, { timeout: 15000 });

    await page.locator('#settings-btn').click();
    await page.locator('#settings-panel [data-tab="recording"]').click();
    await page.locator('#track-list .info-sep', { hasText: 'Tracked objects (1)' }).waitFor({ timeout: 15000 });
    // The list refreshes every 5 s; the aircraft's lines count up as frames arrive.
    await page.waitForFunction(() => /· [1-9]\d* events$/.test(document.querySelector('#track-list .track-row-meta')?.textContent ?? ''),
      null, { timeout: 90000 });
    await page.locator('#track-list .track-row-stop').click();
    const saved = await toastWith(page, /^Recording saved as aircraft-.*\.kvex — /);
    const stem = saved.match(/saved as (\S+)\.kvex/)[1];
    assert.equal(stem.split('-')[1], id);
    await page.locator('#track-list .track-list-empty').waitFor({ timeout: 15000 });

    const row = page.locator(`#rec-sessions-list .rec-session-row[data-id="${stem}"]`);
    await row.waitFor({ timeout: 15000 });
    await row.click();
    await page.waitForFunction(() => window.__vantorixPage.uiState.playback.active === true, null, { timeout: 30000 });
    // ⏹ on the playback bar unloads it and returns to the live globe.
    if (await page.locator('#settings-close').isVisible()) await page.locator('#settings-close').click();
    await page.locator('#pb-stop').click();
    await page.waitForFunction(() => window.__vantorixPage.uiState.playback.active !== true, null, { timeout: 30000 });
  });

  it('records a squawk 7700 unasked, keeps it across a restart and stops it after the grace', async () => {
    await aircraftOn();  // live frames again after the playback
    // The live store refills after the playback's ⏹: an aircraft drawn from the live frames.
    const hex = await (await app.page.waitForFunction(() => window.__vantorixPage.map.getSource('aircraft').serialize().data.features.at(-1)?.properties?.id ?? null,
      null, { timeout: 60000 })).jsonValue();
    // "Auto-record emergencies (the object itself)" switched on in Settings → Recording.
    await app.page.locator('#settings-btn').click();
    await app.page.locator('#settings-panel [data-tab="recording"]').click();
    const toggle = app.page.locator('#settings-panel label', { hasText: 'Auto-record emergencies (the object itself)' })
      .locator('input[data-setting="autoRecordEmergencyObjects"]');
    if (!(await toggle.isChecked())) await toggle.click();
    await control(`emergency=7700&hex=${hex}`);
    const started = await toastWith(app.page, /^⏺ Auto-recording .* — emergency squawk 7700$/, 90000);
    const [session] = await mustCall(app.page, 'list_object_trackings');
    assert.equal(session.objectId, hex);
    assert.ok(session.objectLabel.endsWith(' · auto · emergency'), session.objectLabel);
    assert.equal(started, `⏺ Auto-recording ${session.objectLabel.slice(0, -' · auto · emergency'.length)} — emergency squawk 7700`);
    await app.page.locator('#track-list .track-row-meta', { hasText: /^auto · emergency · started / }).waitFor({ timeout: 15000 });
    // The recording holds frames of the aircraft (the row counts them), sealed by the next 5 s tick.
    await app.page.locator('#track-list .track-row-meta', { hasText: /· [1-9]\d* events$/ }).waitFor({ timeout: 90000 });
    await sleep(6000);

    // A restart mid-recording: the session comes back and auto-record takes it over again.
    await app.close();
    await launch();
    await app.waitForLog(/\[autorec\] adopted 1 running emergency recording\(s\)/, { timeoutMs: 20000 });
    assert.deepEqual((await mustCall(app.page, 'list_object_trackings')).map((s) => s.id), [session.id]);
    // The switch is the saved setting again; the aircraft stops squawking and drops out of every
    // answer.
    await mustCall(app.page, 'set_auto_record_emergencies', { enabled: true });
    await control(`reset=1&hide=${hex}`);
    await aircraftOn();
    // Once auto-record has seen it missing (its last position counts as live for two minutes),
    // a jump of the tracking clock past the grace stops the recording.
    const graceLog = new RegExp(`\\[autorec\\] grace expired, saved ${session.id}: (\\w+)`);
    const told = () => app.stderr().split('\n').filter((l) => /\[(autorec|track)\]/.test(l)).slice(-12).join('\n');
    await until(async () => {
      if (graceLog.test(app.stderr())) return true;
      await mustCall(app.page, 'test_shift_tracking_clock', { seconds: 601 });
      await sleep(5000);
      return graceLog.test(app.stderr());
    }, 'the grace stop', 240000).catch((e) => assert.fail(`${e.message}; the app said:\n${told()}`));
    assert.equal(app.stderr().match(graceLog)[1], 'Saved', told());
    assert.deepEqual(await mustCall(app.page, 'list_object_trackings'), []);
    const files = await mustCall(app.page, 'list_recording_sessions');
    assert.ok(files.some((r) => r.id === session.id && r.trackedKind === 'tracked_aircraft'), JSON.stringify(files.map((r) => r.id)));
  });
});
