// Playback end to end in the headless shell, driven as a person would: with aircraft, ships and
// satellites live from the loopback stand-in, a short session is recorded; its container is opened
// from the recordings panel by clicking its row, the visible bar is paused and scrubbed to three
// times, and each time the globe holds what was live then (the page's own stores, logged while
// the stand-in's frames arrived; positions compared to 1e-6°, since the recorded and the live
// frame are written by different serialisers); ⏹ unloads it and the live layers come back. The
// stand-in flies more aircraft than the page keeps, so the played-back store must hold the very
// aircraft the live one held for the same view, no more and no fewer.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';
import { writeStandInKeys, logLiveFrames, quietTimes, pickThree } from './playback-helpers.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const RECORD_MS = 40000;

// In the page: which of the candidate frames each store holds (its index, -1 for none; the
// aircraft store holds exactly that frame's aircraft), how far the aircraft store is from the
// closest candidate (ids missing, ids extra), and the bar's time and clock text.
function installHeldFrames() {
  window.__heldFrames = ([, expAc, expSh]) => {
    const s = window.__vantorixPage.uiState;
    const same = (store, exp, numeric) => Object.keys(exp).every((k) => {
      const r = store.get(numeric && /^\d+$/.test(k) ? Number(k) : k);
      return r && Math.abs(r.lon - exp[k][0]) < 1e-6 && Math.abs(r.lat - exp[k][1]) < 1e-6;
    });
    const ids = Object.keys(expAc[0] ?? {});
    return {
      ts: Math.floor(s.playback.currentTs),
      ac: expAc.findIndex((exp) => s.aircraft.size === Object.keys(exp).length && same(s.aircraft, exp, false)),
      acHeld: s.aircraft.size,
      seq: s.playback.frameSeq,
      fetched: s.playback.fetchedTs,
      acMissing: ids.filter((k) => !s.aircraft.has(k)).length,
      acExtra: [...s.aircraft.keys()].filter((k) => !(k in expAc[0])).length,
      sh: expSh.findIndex((exp) => same(s.ships, exp, true)),
      sats: s.satellites.length,
      clock: document.getElementById('pb-clock').textContent,
    };
  };
}

describe('playback from the recordings panel (headless shell)', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let world;
  let app;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-playback-ui-'));
    // More flights than the page keeps (2,000 by default): both roads pick the view's first.
    world = await startFakeworld(dir, fakeworldBin);
    const data = join(dir, 'data');
    writeStandInKeys(data);
    app = await launchApp({ env: { VANTORIX_ENDPOINTS: world.file, XDG_DATA_HOME: data }, beforeOpen: routeOutside });
    await app.page.setViewportSize({ width: 1280, height: 800 });
    await app.page.waitForFunction(() => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('ships-layer')), null, { timeout: 30000 });
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('plays back what was live at three scrubbed times, then returns to the live globe', async () => {
    const { page } = app;
    await page.evaluate(logLiveFrames);
    for (const chip of ['Aircraft', 'Ships', 'Satellites']) await page.locator(`label[title="${chip}"]`).click();
    await page.waitForFunction(() => {
      const s = window.__vantorixPage.uiState;
      // The stand-in flies more aircraft than the page keeps: the session starts once the page
      // holds its budget, so that every frame it records is one the budget cut.
      return s.aircraft.size >= 2000 && s.ships.size > 10 && s.satellites.length > 10;
    }, null, { timeout: 120000 });
    const liveSatellites = () => page.evaluate(() => window.__vantorixPage.uiState.satellites.length);

    // The recorder names its folder with its first status scan.
    for (let i = 0; i < 100; i++) {
      const st = await app.invoke('get_recording_status');
      if (st.ok && st.value.baseDir) break;
      await page.waitForTimeout(200);
    }
    const scene = await page.evaluate(() => {
      const m = window.__vantorixPage.map;
      const c = m.getCenter();
      return { lng: c.lng, lat: c.lat, zoom: m.getZoom(), bearing: 0, pitch: 0, style: 'dark', layers: { aircraft: true, ships: true, satellites: true } };
    });
    const started = await app.invoke('start_recording_session', { scene, name: 'Playback e2e', auto: false });
    assert.equal(started.ok, true, JSON.stringify(started));
    // The catalogue the session records: the one held at its start, or a fuller one that came
    // during it (on a loaded machine the stand-in's full catalogue can follow the seed late).
    const recordedSatellites = new Set([await liveSatellites()]);
    await page.waitForTimeout(RECORD_MS);
    recordedSatellites.add(await liveSatellites());
    const stopped = await app.invoke('stop_recording_session');
    assert.equal(stopped.ok, true, JSON.stringify(stopped));
    const id = started.value.id;
    let row;
    for (let i = 0; i < 300; i++) {
      const list = await app.invoke('list_recording_sessions');
      row = list.value?.find((r) => r.id === id);
      if (row?.file) break;
      await page.waitForTimeout(200);
    }
    assert.ok(row?.file, `the session was packaged: ${JSON.stringify(row)}`);

    const log = await page.evaluate(() => window.__liveLog);
    const times = quietTimes(log, started.value.startedTs + 1, stopped.value.endedTs);
    assert.ok(times.length >= 3, `quiet times in the session: ${times.length} (${log.length} live frames)`);
    const picks = pickThree(times);

    // The recordings panel: settings, Recording tab, the row of the session.
    await page.locator('#settings-btn').click();
    await page.locator('#settings-tabs [data-tab="recording"]').click();
    const rowEl = page.locator('#rec-sessions-list .rec-session-row', { hasText: 'Playback e2e' });
    await rowEl.waitFor({ timeout: 60000 });
    // The row shows the session's own length: about RECORD_MS, but a loaded machine answers the stop late.
    const length = Math.floor(row.endedTs - row.startedTs);
    const shown = `${Math.floor(length / 60)}:${String(length % 60).padStart(2, '0')}`;
    assert.ok(length >= RECORD_MS / 1000 - 1, `session length ${length} s`);
    assert.match(await rowEl.locator('.rec-recent-meta').textContent(), new RegExp(`^${shown} · [\\d.]+ (KB|MB) · (just now|\\d+ min ago)$`));
    await rowEl.click();
    await page.locator('#playback-bar').waitFor({ state: 'visible', timeout: 30000 });
    assert.equal(await page.locator('#pb-label').textContent(), `Playback e2e · ${row.events} events`);
    await page.locator('#settings-close').click();
    // The bar shows while the first frame is still on its way; it plays once that frame is in.
    await page.waitForFunction(() => window.__vantorixPage.uiState.playback.playing === true, null, { timeout: 30000 });
    await page.locator('#pb-pause').click();
    assert.equal(await page.evaluate(() => window.__vantorixPage.uiState.playback.playing), false);

    await page.evaluate(installHeldFrames);
    const seen = [];
    for (const pick of picks) {
      await page.locator('#pb-scrubber').fill(String(pick.ts));
      const args = [pick.ts, pick.aircraft, pick.ships];
      await page.waitForFunction((a) => {
        const h = window.__heldFrames(a);
        return h.ts === a[0] && h.ac >= 0 && h.sh >= 0;
      }, args, { timeout: 20000 }).catch(() => null);
      const state = await page.evaluate((a) => window.__heldFrames(a), args);
      assert.equal(state.ts, pick.ts, 'the scrubbed time');
      assert.ok(Object.keys(pick.aircraft[0]).length >= 2000, `the live store at ${pick.ts} is at the budget: ${Object.keys(pick.aircraft[0]).length}`);
      assert.ok(state.ac >= 0, `aircraft at ${pick.ts}: none of the ${pick.aircraft.length} live frames around that time (${state.acHeld} held; of the closest, ${state.acMissing} missing, ${state.acExtra} extra; fetch ${state.seq} at ${state.fetched}; scrubbed before to ${seen.join(', ')})`);
      assert.ok(state.sh >= 0, `ships at ${pick.ts}: none of the ${pick.ships.length} live frames around that time`);
      assert.ok(recordedSatellites.has(state.sats), `the recorded satellite catalogue: ${state.sats} of ${[...recordedSatellites]}`);
      assert.match(state.clock, /^\d\d:\d\d:\d\d UTC · \d\d:\d\d:\d\d local$/);
      seen.push(pick.ts);
    }
    await page.screenshot({ path: join(process.env.VANTORIX_BUILD_DIR ?? dir, 'playback.png') });
    console.log(`playback e2e: ${log.length} live frames, ${times.length} quiet seconds, scrubbed to ${seen.map((t) => t - started.value.startedTs).join(', ')} s`);

    // ⏹: the recording is unloaded, the bar goes, and the next live frame reaches the globe.
    const liveBefore = await page.evaluate(() => window.__liveLog.length);
    await page.locator('#pb-stop').click();
    await app.waitForLog(/\[playback\] unloaded/);
    await page.locator('#playback-bar').waitFor({ state: 'hidden' });
    // The first live frame after the unload need not refill the stores (a ships batch holds only
    // what the emitter picked): wait until one of them holds live objects again.
    await page.waitForFunction((n) => {
      const s = window.__vantorixPage.uiState;
      return window.__liveLog.length > n && (s.aircraft.size > 0 || s.ships.size > 0);
    }, liveBefore, { timeout: 60000 }).catch(() => null);
    const back = await page.evaluate(() => {
      const s = window.__vantorixPage.uiState;
      return { active: s.playback.active, aircraft: s.aircraft.size, ships: s.ships.size, status: document.getElementById('status-msg').textContent };
    });
    assert.equal(back.active, false);
    assert.ok(back.aircraft > 0 || back.ships > 0, JSON.stringify(back));
    assert.equal(back.status, 'live');
  });
});
