// The page's recording controls: the text helpers as tables, and the press/stop state machine,
// the emergency auto-record, the camera reports and the sleep notice through the real module
// with a fake bridge, a fake clock and fake timers.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  createRecordingControls, defaultRecordingName, formatElapsed, sessionElapsedSeconds, describeScene, cameraArgs,
  sleepNoticeText, emergencyStartText, indicatorText, sessionSinceText, NOT_RECORDING_TEXT, NO_LAYERS_TEXT,
  NEEDS_DESKTOP_TEXT, SLEEP_SURFACED_KEY,
} from '../../frontend-dist/domains/recording/controls.js';
import { createUiState } from '../../frontend-dist/core/state.js';
import { healthRows } from '../../frontend-dist/shell/status.js';

describe('recording text helpers', () => {
  it('names, elapsed times and scene lines', () => {
    assert.equal(defaultRecordingName(new Date(2024, 2, 1, 13, 45, 59)), 'Recording 2024-03-01 13:45');
    assert.equal(defaultRecordingName(new Date(2024, 10, 9, 7, 5)), 'Recording 2024-11-09 07:05');
    for (const [sec, want] of [[0, '0:00'], [59, '0:59'], [61, '1:01'], [3599, '59:59'], [3600, '1:00:00'], [36061, '10:01:01'], [-5, '0:00']]) {
      assert.equal(formatElapsed(sec), want, String(sec));
    }
    for (const [session, now, want] of [
      [null, 100, 0],
      [{ startedTs: 100, endedTs: 160 }, 999, 60],
      [{ startedTs: 100, endedTs: null }, 130, 30],
      [{ startedTs: 200 }, 100, 0],
      [{}, 50, 50],
    ]) assert.equal(sessionElapsedSeconds(session, now), want, JSON.stringify(session));
    const label = (k) => ({ dark: 'Dark' })[k];
    for (const [scene, want] of [
      [null, ''],
      [[1, 2], ''],
      ['x', ''],
      [{ style: 'dark', layers: { aircraft: true, ships: false }, zoom: 3.14 }, 'Scene: Dark · 1 layer · zoom 3.1'],
      [{ style: 'odd', layers: { aircraft: true, ships: true }, zoom: 2 }, 'Scene: odd · 2 layers · zoom 2.0'],
      [{}, 'Scene: — · 0 layers · zoom ?'],
    ]) assert.equal(describeScene(scene, label), want, JSON.stringify(scene));
  });

  it('camera arguments, notices and the indicator', () => {
    assert.deepEqual(cameraArgs({ lng: 10.1234567, lat: -59.9999949, zoom: 4.56789, bearing: 12.345, pitch: 0.005 }),
      { lng: 10.12346, lat: -59.99999, zoom: 4.568, bearing: 12.35, pitch: 0.01 });
    assert.deepEqual(cameraArgs({ lng: 1, lat: 2 }), { lng: 1, lat: 2, zoom: 0, bearing: 0, pitch: 0 });
    for (const v of [null, {}, { lng: NaN, lat: 1 }, { lng: 1, lat: Infinity }]) assert.equal(cameraArgs(v), null);
    for (const [gap, n] of [[0, 1], [20, 1], [150, 3], [3600, 60]]) {
      assert.equal(sleepNoticeText(gap), `The machine slept ${n} min during recording — that period is missing from the file.`);
    }
    assert.equal(emergencyStartText(1), '🔴 Recording — 1 emergency detected');
    assert.equal(emergencyStartText(3), '🔴 Recording — 3 emergency events detected');
    const s = { startedTs: 1000, auto: false };
    for (const [session, tracked, want] of [
      [null, 0, ''],
      [s, 0, 'REC 0:59'],
      [{ ...s, auto: true }, 1, 'AUTO REC 0:59 · ⏺ Tracking 1 object'],
      [null, 2, '⏺ Tracking 2 objects'],
    ]) assert.equal(indicatorText(session, 1059, tracked), want);
    assert.equal(sessionSinceText(null, 0), NOT_RECORDING_TEXT);
    const start = new Date(2024, 2, 1, 9, 7).getTime() / 1000;
    assert.equal(sessionSinceText({ startedTs: start }, start + 3600), 'Recording 1:00:00 · since 09:07');
    assert.equal(sessionSinceText({ startedTs: 0, auto: true }, 5), '🚨 Auto-recording 0:05 · since —');
    // The health panel's system row reads the same Session: its start is startedTs.
    const system = healthRows({ report: {}, isOn: () => false, mem: null, session: { name: 'A', startedTs: 100 }, nowS: 160 }).at(-1);
    assert.ok(system.detail.some((d) => d.text === 'recording “A” (60s)'), JSON.stringify(system));
  });
});

// ---- a page around the controls --------------------------------------------------------------

function fakeElement(id) {
  const classes = new Set();
  const attrs = {};
  return {
    id, textContent: '', title: '', value: '', hidden: false, attrs,
    classList: { toggle: (c, on) => (on ? classes.add(c) : classes.delete(c)), contains: (c) => classes.has(c) },
    setAttribute: (k, v) => {
      attrs[k] = String(v);
    },
  };
}

function fakeDoc() {
  const els = new Map();
  for (const id of ['rec-record-btn', 'rec-record-label', 'rec-session-name', 'rec-session-since', 'rec-indicator', 'rec-indicator-text']) els.set(id, fakeElement(id));
  els.get('rec-indicator').hidden = true;
  return { getElementById: (id) => els.get(id) ?? null, activeElement: null, el: (id) => els.get(id) };
}

function fakeTimers(clock) {
  let seq = 0;
  const jobs = new Map();
  return {
    setTimeout: (fn, ms) => (jobs.set(++seq, { fn, at: clock.ms + ms, every: 0 }), seq),
    setInterval: (fn, ms) => (jobs.set(++seq, { fn, at: clock.ms + ms, every: ms }), seq),
    clearTimeout: (id) => jobs.delete(id),
    clearInterval: (id) => jobs.delete(id),
    running: () => jobs.size,
    // Moves the clock on, running every job that falls due on the way, in time order.
    advance(ms) {
      const end = clock.ms + ms;
      for (;;) {
        const due = [...jobs].filter(([, j]) => j.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        const [id, j] = due;
        clock.ms = j.at;
        if (j.every) j.at += j.every;
        else jobs.delete(id);
        j.fn();
      }
      clock.ms = end;
    },
  };
}

function storageStub(map = new Map()) {
  return { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)), map };
}

const flush = () => new Promise((r) => setImmediate(r));

// A backend with the commands the controls call; `answers` replaces any of them.
function harness({ answers = {}, invoke: noBackend = false, storage = storageStub(), startMs = Date.UTC(2024, 2, 1, 13, 45, 0) } = {}) {
  const clock = { ms: startMs };
  const calls = [];
  const toasts = [];
  const warnings = [];
  const watched = [];
  let saved = 0;
  const sessionFor = (args) => ({
    id: `ses-${calls.filter((c) => c.name === 'start_recording_session').length}`, startedTs: Math.floor(clock.ms / 1000), endedTs: null,
    name: args.name, auto: args.auto, scene: { ...args.scene, recordedDomains: ['aircraft', 'ships'] }, files: [], events: 0,
  });
  const handlers = {
    start_recording_session: (a) => sessionFor(a),
    stop_recording_session: () => null,
    get_active_recording_session: () => null,
    set_recording_enabled: () => null,
    record_camera_event: () => null,
    get_sleep_during_recording: () => ({ events: 0, lastGapSec: 0 }),
    ...answers,
  };
  const invoke = async (name, args) => {
    calls.push({ name, args });
    const h = handlers[name];
    if (!h) throw new Error(`unknown command ${name}`);
    return h(args);
  };
  const doc = fakeDoc();
  const uiState = createUiState();
  const settings = { recEnabled: false, autoRecordEmergencies: false };
  const view = { lng: 10, lat: 50, zoom: 4, bearing: 0, pitch: 0 };
  const timers = fakeTimers(clock);
  const deps = {
    invoke: noBackend ? null : invoke, doc, uiState, settings,
    save: () => saved++,
    toast: (text, opts = {}) => toasts.push({ text, type: opts.type ?? 'info', duration: opts.duration }),
    captureScene: () => ({ style: 'dark', layers: { aircraft: true }, zoom: 4 }),
    currentView: () => ({ ...view }),
    watchPackaging: (id, name) => watched.push([id, name]),
    storage,
    nowMs: () => clock.ms,
    timers,
    log: { warn: (...a) => warnings.push(a.join(' ')) },
  };
  const controls = createRecordingControls(deps);
  return {
    controls, calls, toasts, warnings, watched, doc, uiState, settings, view, timers, clock, deps,
    saved: () => saved,
    named: (n) => calls.filter((c) => c.name === n),
  };
}

describe('recording controls: start and stop', () => {
  it('a double press sends one start; the controls count up and show the stop at once', async () => {
    let answer;
    const stopReply = new Promise((r) => (answer = r));
    const h = harness({ answers: { stop_recording_session: () => stopReply } });
    const { controls, doc } = h;
    controls.refreshRecordingControls();
    assert.equal(doc.el('rec-record-btn').textContent, '⏺');
    assert.equal(doc.el('rec-session-since').textContent, NOT_RECORDING_TEXT);
    assert.equal(doc.el('rec-indicator').hidden, true);

    const [a, b] = [controls.startRecording(), controls.startRecording()];
    assert.equal(a, b);
    const [sa, sb] = await Promise.all([a, b]);
    assert.equal(sa, sb);
    assert.equal(h.named('start_recording_session').length, 1);
    const start = h.named('start_recording_session')[0].args;
    assert.deepEqual(start, { scene: { style: 'dark', layers: { aircraft: true }, zoom: 4 }, name: defaultRecordingName(new Date(h.clock.ms)), auto: false });
    // One camera report at the start, the recording switch remembered.
    assert.deepEqual(h.named('record_camera_event').map((c) => c.args), [{ lng: 10, lat: 50, zoom: 4, bearing: 0, pitch: 0 }]);
    assert.equal(h.settings.recEnabled, true);
    assert.ok(h.saved() >= 1);
    assert.equal(await controls.startRecording(), sa, 'a press while recording resolves to the running session');
    assert.equal(h.named('start_recording_session').length, 1);

    const btn = doc.el('rec-record-btn');
    assert.equal(btn.textContent, '⏹');
    assert.ok(btn.classList.contains('recording'));
    assert.equal(btn.title, 'Stop recording');
    assert.equal(btn.attrs['aria-label'], 'Stop recording');
    assert.equal(doc.el('rec-record-label').textContent, 'Stop');
    assert.equal(doc.el('rec-indicator').hidden, false);
    assert.equal(doc.el('rec-indicator-text').textContent, 'REC 0:00');
    assert.equal(doc.el('rec-session-name').value, sa.name);
    h.timers.advance(59000);
    assert.equal(doc.el('rec-indicator-text').textContent, 'REC 0:59');
    assert.match(doc.el('rec-session-since').textContent, /^Recording 0:59 · since \d\d:\d\d$/);
    assert.ok(doc.el('rec-session-since').classList.contains('live'));
    // The refresh leaves the name field alone while the user types in it.
    doc.activeElement = doc.el('rec-session-name');
    doc.el('rec-session-name').value = 'typing';
    h.timers.advance(1000);
    assert.equal(doc.el('rec-session-name').value, 'typing');

    // The stop shows the not-recording state before the backend has answered.
    const stopped = controls.stopRecording();
    assert.equal(btn.textContent, '⏺');
    assert.equal(doc.el('rec-record-label').textContent, 'Record');
    assert.equal(doc.el('rec-indicator').hidden, true);
    assert.equal(h.settings.recEnabled, false);
    assert.equal(h.timers.running(), 0, 'the 1-second refresh stopped');
    assert.equal(h.watched.length, 0);
    answer(null);
    assert.equal(await stopped, sa);
    assert.deepEqual(h.watched, [[sa.id, sa.name]]);
    assert.equal(h.named('stop_recording_session').length, 1);
  });

  it('the packaging watch takes the reply\'s id and name, else the old session\'s', async () => {
    for (const [reply, want] of [
      [{ id: 'ses-r', name: 'From reply' }, ['ses-r', 'From reply']],
      [null, ['ses-1', 'Mine']],
      [new Error('gone'), ['ses-1', 'Mine']],
    ]) {
      const h = harness({
        answers: {
          stop_recording_session: () => {
            if (reply instanceof Error) throw reply;
            return reply;
          },
        },
      });
      await h.controls.startRecording({ name: 'Mine' });
      await h.controls.stopRecording();
      assert.deepEqual(h.watched, [want]);
      assert.equal(h.warnings.length, reply instanceof Error ? 1 : 0);
      assert.equal(h.toasts.length, 0);
    }
  });

  it('start failures, no backend, no data layers and a failed scene capture', async () => {
    const refused = harness({ answers: { start_recording_session: () => { throw 'Recording is not initialised yet'; } } });
    assert.equal(await refused.controls.startRecording(), null);
    assert.deepEqual(refused.toasts, [{ text: 'Could not start recording: Recording is not initialised yet', type: 'error', duration: undefined }]);
    assert.equal(refused.uiState.recSession, null);
    assert.equal(refused.settings.recEnabled, false);
    // The in-flight marker is cleared: the next press asks again.
    await refused.controls.startRecording();
    assert.equal(refused.named('start_recording_session').length, 2);

    const desk = harness({ invoke: true });
    assert.equal(await desk.controls.startRecording(), null);
    assert.deepEqual(desk.toasts, [{ text: NEEDS_DESKTOP_TEXT, type: 'warn', duration: undefined }]);

    const bare = harness({ answers: { start_recording_session: (a) => ({ id: 'ses-x', startedTs: 1, name: a.name, auto: false, scene: a.scene }) } });
    bare.deps.captureScene = () => {
      throw new Error('no map');
    };
    const c = createRecordingControls(bare.deps);
    bare.doc.el('rec-session-name').value = '  Harbour watch  ';
    await c.startRecording();
    assert.deepEqual(bare.named('start_recording_session')[0].args, { scene: {}, name: 'Harbour watch', auto: false });
    assert.deepEqual(bare.warnings, ['[rec] scene capture failed']);
    assert.deepEqual(bare.toasts, [{ text: NO_LAYERS_TEXT, type: 'warn', duration: 9000 }]);
  });

  it('start-up: a running backend session resumes the controls; none turns the switch off', async () => {
    const idle = harness();
    idle.settings.recEnabled = true;
    await idle.controls.startUp();
    assert.equal(idle.settings.recEnabled, false);
    assert.deepEqual(idle.named('set_recording_enabled').map((c) => c.args), [{ enabled: false }]);
    assert.equal(idle.timers.running(), 0);

    const running = { id: 'ses-a', startedTs: Math.floor(Date.UTC(2024, 2, 1, 13, 40) / 1000), name: 'Before reload', auto: true };
    const busy = harness({ answers: { get_active_recording_session: () => running } });
    await busy.controls.startUp();
    assert.equal(busy.uiState.recSession, running);
    assert.equal(busy.named('set_recording_enabled').length, 0);
    assert.equal(busy.doc.el('rec-indicator-text').textContent, 'AUTO REC 5:00');
    busy.timers.advance(2000);
    assert.equal(busy.doc.el('rec-indicator-text').textContent, 'AUTO REC 5:02');
  });
});

describe('recording controls: emergency auto-record', () => {
  it('starts on an emergency, holds 45 s after it clears, restarts after a hand stop', async () => {
    const h = harness();
    const { controls, uiState, settings } = h;
    const check = async () => {
      await controls.checkEmergencyAutoRecord();
      await flush();
    };
    uiState.emergencyCounts.aircraft = 1;
    await check();
    assert.equal(h.named('start_recording_session').length, 0, 'off by default');
    settings.autoRecordEmergencies = true;
    uiState.emergencyCounts.ships = 1;
    await check();
    const auto = h.named('start_recording_session')[0].args;
    assert.equal(auto.auto, true);
    assert.match(auto.name, /^Emergency auto-record \d{4}-\d\d-\d\d \d\d:\d\d$/);
    assert.equal(h.toasts.at(-1).text, '🔴 Recording — 2 emergency events detected');
    assert.equal(uiState.emergRec.autoStarted, true);

    // Gone at the next check; back 20 s later keeps the same session.
    uiState.emergencyCounts.aircraft = 0;
    uiState.emergencyCounts.ships = 0;
    for (let i = 0; i < 10; i++) {
      h.clock.ms += 2000;
      await check();
    }
    uiState.emergencyCounts.ships = 1;
    await check();
    assert.equal(uiState.emergRec.clearedAt, 0);
    uiState.emergencyCounts.ships = 0;
    h.clock.ms += 2000;
    await check();
    const clearedAt = uiState.emergRec.clearedAt;
    assert.ok(clearedAt > 0);
    h.clock.ms = (clearedAt + 44) * 1000;
    await check();
    assert.ok(uiState.recSession, 'still recording inside the hold');
    h.clock.ms += 1000;
    await check();
    assert.equal(uiState.recSession, null);
    assert.equal(h.toasts.at(-1).text, '⏹ Emergency recording stopped');
    assert.equal(h.named('start_recording_session').length, 1);
    assert.equal(h.named('stop_recording_session').length, 1);

    // A hand stop while the emergency lasts: the next check starts a new auto session.
    uiState.emergencyCounts.aircraft = 1;
    await check();
    assert.equal(h.named('start_recording_session').length, 2);
    await controls.stopRecording();
    await check();
    assert.equal(h.named('start_recording_session').length, 3);

    // Switching the setting off stops the auto session at once.
    settings.autoRecordEmergencies = false;
    await check();
    assert.equal(uiState.recSession, null);
    assert.equal(h.named('stop_recording_session').length, 3);
  });

  it('never stops a hand-started session, and an emergency during one starts nothing', async () => {
    const h = harness();
    h.settings.autoRecordEmergencies = true;
    await h.controls.startRecording();
    h.uiState.emergencyCounts.aircraft = 2;
    await h.controls.checkEmergencyAutoRecord();
    h.uiState.emergencyCounts.aircraft = 0;
    for (let i = 0; i < 40; i++) {
      h.clock.ms += 2000;
      await h.controls.checkEmergencyAutoRecord();
    }
    h.settings.autoRecordEmergencies = false;
    await h.controls.checkEmergencyAutoRecord();
    assert.ok(h.uiState.recSession);
    assert.equal(h.named('start_recording_session').length, 1);
    assert.equal(h.named('stop_recording_session').length, 0);
  });

  it('a refused auto-start tries again at the next check', async () => {
    let fail = true;
    const h = harness({
      answers: {
        start_recording_session: (a) => {
          if (fail) throw 'disk full';
          return { id: 'ses-1', startedTs: 1, name: a.name, auto: true, scene: { recordedDomains: ['aircraft'] } };
        },
      },
    });
    h.settings.autoRecordEmergencies = true;
    h.uiState.emergencyCounts.aircraft = 1;
    await h.controls.checkEmergencyAutoRecord();
    assert.equal(h.uiState.emergRec.autoStarted, false);
    fail = false;
    await h.controls.checkEmergencyAutoRecord();
    assert.equal(h.uiState.emergRec.autoStarted, true);
    assert.equal(h.named('start_recording_session').length, 2);
  });
});

describe('recording controls: camera reports and the sleep notice', () => {
  it('three moves in a second send one report at once and one trailing with the final view; none in playback', async () => {
    const h = harness();
    const { controls } = h;
    controls.reportCameraAfterMove();
    assert.equal(h.named('record_camera_event').length, 0, 'nothing without a session');
    await controls.startRecording();
    assert.equal(h.named('record_camera_event').length, 1);
    h.clock.ms += 1500;
    h.view.lng = 11;
    controls.reportCameraAfterMove();
    h.timers.advance(300);
    h.view.lng = 12;
    controls.reportCameraAfterMove();
    h.timers.advance(300);
    h.view.lng = 13;
    controls.reportCameraAfterMove();
    assert.deepEqual(h.named('record_camera_event').map((c) => c.args.lng), [10, 11]);
    h.timers.advance(399);
    assert.equal(h.named('record_camera_event').length, 2);
    h.timers.advance(1);
    assert.deepEqual(h.named('record_camera_event').map((c) => c.args.lng), [10, 11, 13]);

    h.uiState.playback.active = true;
    h.clock.ms += 5000;
    controls.reportCameraAfterMove();
    controls.reportCurrentCamera();
    h.timers.advance(2000);
    assert.equal(h.named('record_camera_event').length, 3);
    // During playback a start reports the live view saved when playback began, else nothing.
    await controls.stopRecording();
    h.uiState.playback.liveScene = { lng: -3, lat: 40, zoom: 5 };
    await controls.startRecording();
    assert.deepEqual(h.named('record_camera_event').at(-1).args, { lng: -3, lat: 40, zoom: 5, bearing: 0, pitch: 0 });
  });

  it('each new sleep event count is shown once, built from the last gap, and not again after a reload', async () => {
    const storage = storageStub();
    const h = harness({ storage, answers: { get_sleep_during_recording: () => ({ events: 2, lastGapSec: 150 }) } });
    assert.equal(await h.controls.showSleepNotice(), true);
    assert.deepEqual(h.toasts, [{ text: sleepNoticeText(150), type: 'warn', duration: 14000 }]);
    assert.equal(h.uiState.lastSleepGapSec, 150);
    assert.equal(storage.map.get(SLEEP_SURFACED_KEY), '2');
    assert.equal(await h.controls.showSleepNotice(), false);
    const reloaded = harness({ storage, answers: { get_sleep_during_recording: () => ({ events: 2, lastGapSec: 150 }) } });
    await reloaded.controls.startUp();
    assert.equal(reloaded.toasts.length, 0);
    const broken = harness({ storage: { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('denied'); } }, answers: { get_sleep_during_recording: () => ({ events: 'x', lastGapSec: null }) } });
    assert.equal(await broken.controls.showSleepNotice(), false);
    const failing = harness({ answers: { get_sleep_during_recording: () => { throw 'no'; } } });
    assert.equal(await failing.controls.showSleepNotice(), false);
  });
});

describe('recording layer on a page', () => {
  it('the page\'s calls reach the controls: one start for a double press, the map view as the scene, the watch after a stop', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
    const { default: layer } = await import('../../frontend-dist/domains/recording/index.js');
    const calls = [];
    const toasts = [];
    const invoke = async (name, args) => {
      calls.push({ name, args });
      if (name === 'start_recording_session') return { id: 'ses-9', startedTs: 1, name: args.name, auto: args.auto, scene: args.scene };
      if (name === 'stop_recording_session') return { id: 'ses-9', startedTs: 1, endedTs: 9, name: 'Harbour' };
      if (name === 'list_recording_sessions') return [{ id: 'ses-9', name: 'Harbour', file: '/r/sessions/ses-9.kvex', sizeBytes: 2 * 1048576 }];
      if (name === 'get_sleep_during_recording') return { events: 0, lastGapSec: 0 };
      return null;
    };
    const uiState = createUiState();
    uiState.showAircraft = true;
    const map = { getCenter: () => ({ lng: 24.9, lat: 60.2 }), getZoom: () => 6, getBearing: () => 10, getPitch: () => 20 };
    const doc = fakeDoc();
    layer.start({ map, uiState, settings: { recEnabled: false }, invoke, doc, ui: { toast: (text, opts) => toasts.push([text, opts]), save: () => {}, filters: { airlines: new Set(['FIN']), scope: 'hide' } } });
    const [a, b] = [layer.startManualSession(), layer.startManualSession()];
    assert.equal(await a, await b);
    const starts = calls.filter((c) => c.name === 'start_recording_session');
    assert.equal(starts.length, 1);
    const { scene } = starts[0].args;
    assert.deepEqual([scene.lng, scene.lat, scene.zoom, scene.bearing, scene.pitch, scene.style], [24.9, 60.2, 6, 10, 20, 'dark']);
    assert.equal(scene.layers.aircraft, true);
    // The scene is a saved view: all nine lists of a view, the age-status lists left out.
    assert.deepEqual(scene.filters, {
      airlines: ['FIN'], shippers: [], satOps: [], aircraftTypes: [], shipTypes: [], satTypes: [], aircraftClasses: [], aircraftMakers: [], cameraCats: [], scope: 'hide',
    });
    assert.equal(doc.el('rec-record-btn').textContent, '⏹');
    await layer.stopSession();
    assert.equal(doc.el('rec-record-btn').textContent, '⏺');
    t.mock.timers.tick(5000);
    await flush();
    assert.ok(calls.some((c) => c.name === 'list_recording_sessions'), 'the packaging watch polled the listing');
  });
});
