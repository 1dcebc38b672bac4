import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { clampPosition, clampSize, savedGeometryFor, createStacking, escapeHtml } from '../../frontend-dist/shell/chrome.js';
import { memoryGuardStep, createAutoReload, takeReloadFlag, RELOAD_FLAG, statusRows, memoryGauge, statusToasts, relativeTime, takeTotals } from '../../frontend-dist/shell/status.js';
import { createKeyStore, newProfileId } from '../../frontend-dist/shell/settingsPanel.js';
import { escapeStep, localTimeRows, selectionFor } from '../../frontend-dist/shell/controls.js';
import { readMemory } from '../../frontend-dist/core/memory.js';
import { createUiState } from '../../frontend-dist/core/state.js';

const WIN = { width: 1280, height: 800 };

describe('floating card geometry', () => {
  it('keeps 80 px inside horizontally and the top in range', () => {
    const cases = [
      [{ left: -5000, top: 10, width: 400, height: 300 }, { left: -320, top: 10 }],
      [{ left: 5000, top: 10, width: 400, height: 300 }, { left: 1200, top: 10 }],
      [{ left: -5000, top: 10, width: 50, height: 300 }, { left: 0, top: 10 }],
      [{ left: 10, top: -20, width: 400, height: 300 }, { left: 10, top: 0 }],
      [{ left: 10, top: 5000, width: 400, height: 300 }, { left: 10, top: 760 }],
      [{ left: 10, top: 5000, width: 400, height: 30 }, { left: 10, top: 770 }],
    ];
    for (const [rect, want] of cases) assert.deepEqual(clampPosition(rect, WIN), want, JSON.stringify(rect));
    assert.deepEqual(clampSize({ width: 100, height: 5000 }, WIN), { width: 260, height: 800 });
  });

  it('applies only usable parts of saved geometry, and nothing in narrow windows', () => {
    assert.equal(savedGeometryFor({ left: 10, top: 10, width: 400 }, { width: 720, height: 800 }), null);
    assert.equal(savedGeometryFor(undefined, WIN), null);
    assert.deepEqual(savedGeometryFor({ left: 10, top: 10, width: 200 }, WIN), { left: 10, top: 10 });
    assert.deepEqual(savedGeometryFor({ left: 10, top: 10, width: 2000, height: 100 }, WIN), { left: 10, top: 10 });
    assert.deepEqual(savedGeometryFor({ left: -9999, top: 'x', width: 400, height: 300 }, WIN), { width: 400, height: 300 });
    assert.deepEqual(savedGeometryFor({ left: -9999, top: 20, width: 400, height: 300 }, WIN), { left: -320, top: 20, width: 400, height: 300 });
  });

  it('renumbers the three cards once the counter reaches 900', () => {
    const s = createStacking(['a', 'b', 'c']);
    s.raise('b');
    s.raise('c');
    for (let i = 0; i < 838; i++) s.raise('a');
    assert.equal(s.counter, 900);
    assert.equal(s.raise('b'), 64);
    assert.deepEqual(['a', 'b', 'c'].map((id) => s.value(id)), [63, 64, 62]);
    assert.equal(s.topmost(() => true), 'b');
    assert.equal(s.topmost((id) => id !== 'b'), 'a');
    const tie = createStacking(['x', 'y']);
    assert.equal(tie.topmost(() => true), 'y');
  });

  it('escapes markup characters', () => {
    assert.equal(escapeHtml(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
    assert.equal(escapeHtml(null), '');
  });
});

describe('memory guard and auto-reload', () => {
  const GB = 1024 ** 3;
  const mem = (p) => ({ used: p * GB, limit: GB });

  it('sheds trails first, waits 90 s from the first critical reading, never reloads while recording', () => {
    const g = {};
    let a = memoryGuardStep(g, mem(0.93), { nowMs: 0, trailsOn: true, recording: false });
    assert.equal(a.toast, true);
    assert.equal(a.reload, false);
    assert.match(a.shedTrails, /shed trails instead of reloading/);
    a = memoryGuardStep(g, mem(0.5), { nowMs: 30_000, trailsOn: false, recording: false });
    assert.deepEqual([a.toast, a.reload, a.shedTrails], [false, false, null]);
    a = memoryGuardStep(g, mem(0.95), { nowMs: 60_000, trailsOn: false, recording: false });
    assert.equal(a.reload, false, 'under 90 s since the first critical reading');
    a = memoryGuardStep(g, mem(0.95), { nowMs: 95_000, trailsOn: false, recording: true });
    assert.equal(a.reload, false);
    assert.ok(a.logs.includes('[memory] critical, but a recording is running — not reloading'));
    a = memoryGuardStep(g, mem(0.95), { nowMs: 96_000, trailsOn: false, recording: false });
    assert.equal(a.reload, true);
    assert.equal(a.detailsCard, false, 'nothing else once the page reloads');
  });

  it('disables trails above 85 % and shows the pressure card above 75 % at most once a minute', () => {
    const g = {};
    let a = memoryGuardStep(g, mem(0.88), { nowMs: 0, trailsOn: true, recording: false });
    assert.match(a.shedTrails, /high pressure/);
    assert.equal(a.detailsCard, true);
    a = memoryGuardStep(g, mem(0.8), { nowMs: 30_000, trailsOn: false, recording: false });
    assert.equal(a.detailsCard, false);
    a = memoryGuardStep(g, mem(0.8), { nowMs: 61_000, trailsOn: false, recording: false });
    assert.equal(a.detailsCard, true);
    assert.deepEqual(memoryGuardStep({}, null, { nowMs: 0 }).logs, []);
  });

  it('auto-reload defers in 10-minute steps while recording and flags the reload', () => {
    const timers = [];
    const logs = [];
    const session = new Map();
    const ss = { setItem: (k, v) => session.set(k, v), getItem: (k) => session.get(k) ?? null, removeItem: (k) => session.delete(k) };
    let recording = true;
    let reloads = 0;
    const ar = createAutoReload({
      getMinutes: () => 30, isRecording: () => recording, reload: () => reloads++, session: ss,
      setTimer: (fn, ms) => timers.push([fn, ms]) - 1, clearTimer: () => {}, log: { info: (l) => logs.push(l) },
    });
    ar.restart();
    assert.equal(timers[0][1], 30 * 60000);
    timers[0][0]();
    assert.equal(timers[1][1], 10 * 60000);
    timers[1][0]();
    assert.equal(reloads, 0);
    recording = false;
    timers[2][0]();
    assert.equal(reloads, 1);
    assert.deepEqual(logs, [
      '[stability] next auto-reload in 30 min', '[stability] auto-reload deferred 10 min — a recording is running',
      '[stability] auto-reload still deferred — recording continues', '[stability] scheduled auto-reload after 30 min',
    ]);
    assert.equal(takeReloadFlag(ss), true);
    assert.equal(session.has(RELOAD_FLAG), false);
    assert.equal(takeReloadFlag(ss), false);
  });
});

describe('status card rows', () => {
  const base = (over = {}) => {
    const uiState = createUiState();
    Object.assign(uiState, over);
    return uiState;
  };
  const ctx = (uiState, report, on = () => true, extra = {}) => ({
    settings: { maxAircraft: 200, maxShips: 200, maxSatellites: 200, maxGround: 200, maxCameras: 1000 },
    uiState, report, isOn: on, windowMs: () => 0, filterActive: () => false, transitFiltered: false, locale: 'en-US', ...extra,
  });

  it('shows drawn/total, the cap mark with its tooltip, suffixes and the emergencies row', () => {
    const uiState = base();
    takeTotals(uiState, { aircraft: { count: 5000, liveCount: 4800 }, ships: { count: 0 }, satellites: { count: 12 } });
    uiState.visibleCounts.aircraft = 200;
    uiState.emergencyCounts.ships = 2;
    const report = { aircraft: { rateLimited: true }, ships: { enabled: true, connected: false }, transit: { enabled: true, feedsOk: 3, feedsFailed: 1 } };
    const rows = statusRows(ctx(uiState, report, (d) => d !== 'seaports'));
    const byLabel = Object.fromEntries(rows.map((r) => [r.label, r]));
    assert.equal(byLabel.Aircraft.value, '200/4800 ⤒ (OS ltd)');
    assert.equal(byLabel.Aircraft.title, 'Showing 200 of 4,800 — capped at 200 because your "Max aircraft rendered" setting is 200.');
    assert.equal(byLabel.Ships.value, '0 (conn…)');
    assert.equal(byLabel.Transit.value, '0 [3/4]');
    assert.equal(byLabel.Satellites.value, '0/12');
    assert.deepEqual([byLabel.Seaports.value, byLabel.Seaports.dimmed], ['0', true]);
    assert.deepEqual(rows.at(-1), { icon: '🚨', label: 'Emergencies', value: '2', title: '', dimmed: false, emphasised: true });
    // A layer with a last-seen window counts everything held; zero counts keep the last totals.
    takeTotals(uiState, { aircraft: { count: 0, liveCount: 0 } });
    const withWindow = statusRows(ctx(uiState, {}, () => true, { windowMs: () => 3600000 }));
    assert.equal(withWindow[0].value, '200/5000 ⤒');
  });

  it('gauge, toasts once per condition, relative times', () => {
    assert.equal(memoryGauge(null), '');
    assert.equal(memoryGauge({ used: 900 * 1048576, limit: 1000 * 1048576 }), '⚠️ 900MB (90%)');
    assert.equal(memoryGauge({ used: 700 * 1048576, limit: 1000 * 1048576 }), '🔥 700MB (70%)');
    const seen = {};
    assert.equal(statusToasts({ satellites: { blocked: true } }, seen).length, 1);
    assert.equal(statusToasts({ satellites: { blocked: true } }, seen).length, 0);
    statusToasts({ satellites: { blocked: false } }, seen);
    assert.equal(statusToasts({ satellites: { blocked: true }, aircraft: { premiumLastError: 'HTTP 401' } }, seen).length, 2);
    assert.equal(statusToasts({ satellites: { blocked: true }, aircraft: { premiumLastError: 'HTTP 401' } }, seen).length, 0);
    const now = Date.now() / 1000;
    assert.deepEqual([relativeTime(0), relativeTime(now + 100), relativeTime(now - 30), relativeTime((now - 7200) * 1000)], ['never', 'just now', '30s ago', '2 h ago']);
  });
});

describe('API-key working copy', () => {
  const harness = () => {
    const sent = [];
    const timers = [];
    let resolveSend = null;
    const invoke = (name, args) => {
      if (name === 'get_api_keys_store') return Promise.resolve({ activeProfileId: 'p1', keyFailover: 1, profiles: [{ id: 'p1', name: 'A' }] });
      sent.push(JSON.parse(JSON.stringify(args.store)));
      return new Promise((r) => { resolveSend = r; });
    };
    const ks = createKeyStore({ invoke, setTimer: (fn, ms) => { timers.push({ fn, ms, live: true }); return timers.length - 1; }, clearTimer: (i) => { if (timers[i]) timers[i].live = false; } });
    const fire = () => timers.filter((t) => t.live).forEach((t) => { t.live = false; t.fn(); });
    return { ks, sent, fire, timers, done: () => resolveSend?.() };
  };

  it('coalesces quick edits into one save and an immediate save carries them all', async () => {
    const h = harness();
    await h.ks.load();
    assert.equal(h.ks.working.keyFailover, false, 'only a real true counts');
    for (let i = 0; i < 5; i++) {
      h.ks.working.profiles[0].aisStreamKey = `k${i}`;
      h.ks.saveDebounced();
    }
    assert.equal(h.sent.length, 0);
    h.fire();
    assert.equal(h.sent.length, 1);
    assert.equal(h.sent[0].profiles[0].aisStreamKey, 'k4');
    h.ks.working.profiles[0].name = 'B';
    h.ks.saveDebounced();
    h.ks.saveNow();
    h.fire();
    assert.equal(h.sent.length, 2, 'the pending save was cancelled');
    assert.equal(h.sent[1].profiles[0].name, 'B');
    assert.equal(h.ks.inFlight(), 2);
    // While saves are in flight the working copy is not replaced from the backend.
    assert.equal(await h.ks.load(), false);
  });

  it('keeps an edit made while the load was on its way', async () => {
    let answer = null;
    const invoke = (name) => (name === 'get_api_keys_store' ? new Promise((r) => { answer = r; }) : Promise.resolve());
    const ks = createKeyStore({ invoke, setTimer: () => 1, clearTimer: () => {} });
    const loading = ks.load();
    const added = ks.addProfile();
    answer({ activeProfileId: '', profiles: [] });
    assert.equal(await loading, false, 'the older copy is not taken');
    assert.deepEqual(ks.working.profiles.map((p) => p.id), [added.id]);
    const again = ks.load();
    answer({ activeProfileId: 'p9', profiles: [{ id: 'p9' }] });
    assert.equal(await again, true, 'a round trip with no edit takes the backend copy');
    assert.equal(ks.working.activeProfileId, 'p9');
    const same = ks.load();
    answer({ activeProfileId: 'p9', profiles: [{ id: 'p9' }] });
    assert.equal(await same, false, 'the copy already on screen is not drawn again');
    // Keys typed but not yet committed (no change event) win over a load that lands meanwhile.
    const typing = ks.load();
    ks.touch();
    answer({ activeProfileId: 'p9', profiles: [{ id: 'p9', googleMapsKey: 'old' }] });
    assert.equal(await typing, false);
    assert.equal(ks.working.profiles[0].googleMapsKey, undefined);
  });

  it('adds, activates and removes profiles', async () => {
    const h = harness();
    const a = h.ks.addProfile(1_000, () => 0.5);
    assert.match(a.id, /^prof-rs-i{4}$/);
    assert.equal(h.ks.working.activeProfileId, a.id);
    const b = h.ks.addProfile();
    assert.equal(b.name, 'Account 2');
    assert.equal(h.ks.working.activeProfileId, a.id);
    h.ks.removeProfile(a.id);
    assert.equal(h.ks.working.activeProfileId, b.id);
    h.ks.removeProfile(b.id);
    assert.equal(h.ks.working.activeProfileId, '');
    assert.match(newProfileId(), /^prof-[0-9a-z]+-[0-9a-z]{4}$/);
  });
});

describe('keys, clicks and the local time card', () => {
  it('Escape closes in its order and leaves the manual alone', () => {
    const cases = [
      [{ manualOpen: true, streetArmed: true, topmost: 'details' }, null],
      [{ streetArmed: true, detailsCamExpanded: true }, 'disarm-street'],
      [{ detailsCamExpanded: true, topmost: 'details' }, 'collapse-camera'],
      [{ topmost: 'threed-card', topmostExpanded: true }, 'collapse-topmost'],
      [{ topmost: 'threed-card' }, 'close-topmost'],
      [{}, null],
    ];
    for (const [s, want] of cases) assert.equal(escapeStep(s), want, JSON.stringify(s));
  });

  it('selects by layer and parses ship MMSIs', () => {
    assert.equal(selectionFor('ships-layer', { mmsi: '244123456' }).selectedShipMmsi, 244123456);
    assert.equal(selectionFor('ships-emergency-icon', { mmsi: 'x' }).selectedShipMmsi, null);
    assert.equal(selectionFor('aircraft-emergency-icon', { id: 'a1' }).selectedAircraftId, 'a1');
    assert.equal(selectionFor('satellites-layer', { satId: 25544 }).selectedSatId, 25544);
    assert.deepEqual(Object.values(selectionFor('aircraft-layer', {})), [null, null, null, null, null]);
  });

  it('writes solar and clock time with the offset and the sky phase', () => {
    const noonUtc = Date.UTC(2024, 2, 20, 12, 0, 0);
    const rows = Object.fromEntries(localTimeRows(0, 0, noonUtc));
    assert.equal(rows['Solar time'], '12:00');
    assert.equal(rows['Approx clock time'], '12:00  (UTC+0)');
    assert.equal(rows.Period, 'noon');
    assert.equal(rows['Sky phase'], 'day');
    const west = Object.fromEntries(localTimeRows(51.5, -100, noonUtc));
    assert.equal(west['Approx clock time'], '05:00  (UTC-7)');
    assert.equal(west['Solar time'], '05:20');
    assert.equal(west.Period, 'dawn');
    assert.equal(west['Lat / Lon'], '51.500, -100.000');
    assert.equal(Object.fromEntries(localTimeRows(0, 180, noonUtc))['Sky phase'], 'night');
  });
});

describe('memory reading', () => {
  it('prefers the script heap, then the shell, else unknown', async () => {
    const perf = { memory: { usedJSHeapSize: 10, jsHeapSizeLimit: 100 } };
    assert.deepEqual(await readMemory({ perf }), { used: 10, limit: 100 });
    const invoke = async (name) => (name === 'plugin:app|memory' ? { usedBytes: 5, limitBytes: 50 } : null);
    assert.deepEqual(await readMemory({ perf: {}, invoke }), { used: 5, limit: 50 });
    assert.equal(await readMemory({ perf: {}, invoke: async () => { throw new Error('Command not found'); } }), null);
    assert.equal(await readMemory({ perf: {}, invoke: async () => ({ usedBytes: null, limitBytes: 50 }) }), null);
    assert.equal(await readMemory({ perf: {} }), null);
  });
});
