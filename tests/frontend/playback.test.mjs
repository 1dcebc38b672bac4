// Playback in the page: the camera follower's interpolation, the bar's time and speed logic, and
// the real playback controller driven through a fake bridge, map, DOM and timers.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { lerpAngle, lerpLng, cameraAt, isUserCameraMove, makeCameraFollower } from '../../frontend-dist/playbackCamera.js';
import {
  formatDuration, formatSpeed, formatUtcClock, steppedSpeed, seekTarget, stepTarget, isContainerPath, playbackLayers, playbackLabel,
  describePlaybackScene, damagedLoadText, crossesFrame,
} from '../../frontend-dist/domains/playback/playbackText.js';
import { createPlaybackControls } from '../../frontend-dist/domains/playback/playbackControls.js';
import { createUiState } from '../../frontend-dist/core/state.js';
import { SETTINGS_DEFAULTS } from '../../frontend-dist/core/settings.js';
import { createSetDataQueue, createDecimator } from '../../frontend-dist/map/render.js';
import { createShipsLayer } from '../../frontend-dist/domains/ships/shipsLayer.js';
import { createAircraftLayer } from '../../frontend-dist/domains/aircraft/aircraftLayer.js';
import { fakeBridge, fakeDocument, settle } from './fakeDom.mjs';
import { PREFS_DEBOUNCE_MS } from '../../frontend-dist/core/prefsPusher.js';

const close = (a, b) => Math.abs(a - b) < 1e-9;

describe('camera follower', () => {
  it('interpolates angles and longitudes the shortest way', () => {
    const angles = [
      [350, 10, 0.5, 360], [10, 350, 0.5, 0], [0, 180, 0.5, -90], [0, -180, 0.5, -90], [90, 90, 0.7, 90], [0, 90, 0, 0], [0, 90, 1, 90],
      [720, 10, 1, 730],
    ];
    for (const [a, b, s, want] of angles) assert.ok(close(lerpAngle(a, b, s), want), `lerpAngle(${a}, ${b}, ${s}) = ${lerpAngle(a, b, s)}`);
    const lngs = [[170, -170, 0.5, -180], [-170, 170, 0.25, -175], [179, -179, 0.75, -179.5], [10, 20, 0.5, 15], [-180, 180, 0.5, -180]];
    for (const [a, b, s, want] of lngs) assert.ok(close(lerpLng(a, b, s), want), `lerpLng(${a}, ${b}, ${s}) = ${lerpLng(a, b, s)}`);
  });

  it('finds the pose at a time: ends, midpoints, equal times and missing values', () => {
    const k = (t, lng, extra = {}) => ({ t, lng, lat: lng / 10, zoom: 4, bearing: 0, pitch: 0, ...extra });
    const two = [k(10, 0, { bearing: 350, zoom: 2 }), k(20, 10, { bearing: 10, zoom: 6, pitch: 40 })];
    const cases = [
      [two, 15, { lng: 5, lat: 0.5, zoom: 4, bearing: 360, pitch: 20 }],
      [two, 5, { lng: 0, lat: 0, zoom: 2, bearing: 350, pitch: 0 }],
      [two, 25, { lng: 10, lat: 1, zoom: 6, bearing: 10, pitch: 40 }],
      [[k(0, 0), k(10, 1), k(10, 2), k(20, 3)], 10, { lng: 2, lat: 0.2, zoom: 4, bearing: 0, pitch: 0 }],
      [[k(10, 1), k(10, 2)], 10, { lng: 2, lat: 0.2, zoom: 4, bearing: 0, pitch: 0 }],
      [[{ t: 1, lng: 3, lat: 'x', bearing: NaN }], 1, { lng: 3, lat: 0, zoom: 0, bearing: 0, pitch: 0 }],
    ];
    for (const [track, t, want] of cases) {
      const got = cameraAt(track, t);
      for (const key of Object.keys(want)) assert.ok(close(got[key], want[key]), `${key} at ${t}: ${got[key]} != ${want[key]}`);
      assert.deepEqual(Object.keys(got).sort(), ['bearing', 'lat', 'lng', 'pitch', 'zoom']);
    }
    assert.equal(cameraAt([], 5), null);
    assert.equal(cameraAt('x', 5), null);
  });

  it('keeps only usable keyframes, lets the user take over, and moves the camera by jump or ease', () => {
    const moves = [];
    const f = makeCameraFollower({ jump: (p) => moves.push(['jump', p.lng]), ease: (p, ms) => moves.push(['ease', p.lng, ms]) });
    assert.equal(f.noteUserGesture(), false, 'no track: no take-over');
    assert.equal(f.setTrack([{ t: 20, lng: 2 }, null, { lng: 9 }, { t: '5', lng: 7 }, { t: 10, lng: 1 }]), 2);
    assert.equal(f.hasTrack(), true);
    f.apply(15);
    f.apply(15, { animate: true, durationMs: 200 });
    f.apply(15, { animate: true, durationMs: 0 });
    assert.deepEqual(moves, [['jump', 1.5], ['ease', 1.5, 200], ['jump', 1.5]]);
    assert.equal(f.noteUserGesture(), true);
    assert.equal(f.noteUserGesture(), false, 'already free');
    assert.equal(f.apply(15), null);
    assert.equal(f.setTrack([{ t: 1 }]), 1);
    assert.equal(f.isEnabled(), true, 'a new track follows again');
    f.reset();
    assert.deepEqual([f.hasTrack(), f.isEnabled()], [false, true]);
    assert.equal(isUserCameraMove({ pbCamera: true }), false);
    assert.equal(isUserCameraMove({}), true);
    assert.equal(isUserCameraMove(null), false);
  });
});

describe('playback bar text and steps', () => {
  it('formats durations, speeds and the UTC clock', () => {
    const durations = [[45, '0:45'], [727, '12:07'], [3723, '1:02:03'], [-5, '0:00'], [59.9, '0:59'], [3600, '1:00:00']];
    for (const [s, want] of durations) assert.equal(formatDuration(s), want);
    const speeds = [[1, '1×'], [2, '2×'], [25, '25×'], [0.5, '½×'], [0.25, '¼×'], [0.125, '⅛×']];
    for (const [v, want] of speeds) assert.equal(formatSpeed(v), want);
    assert.equal(formatUtcClock(Date.UTC(2024, 0, 1, 7, 5, 9) / 1000), '07:05:09 UTC');
  });

  it('steps speeds within the list and lands seeks and frame steps', () => {
    let v = 1;
    const down = [];
    for (let i = 0; i < 4; i++) down.push((v = steppedSpeed(v, -1)));
    assert.deepEqual(down, [0.5, 0.25, 0.125, 0.125]);
    v = 16;
    const up = [];
    for (let i = 0; i < 3; i++) up.push((v = steppedSpeed(v, 1)));
    assert.deepEqual(up, [25, 50, 50]);
    assert.equal(steppedSpeed(3, 1), 2, 'an unknown speed steps from 1');
    const times = [100, 110, 120];
    const steps = [[105, 1, 110], [105, -1, 100], [100, -1, null], [95, -1, null], [120, 1, null], [110, 1, 120]];
    for (const [at, dir, want] of steps) assert.equal(stepTarget(times, at, dir), want, `step ${dir} from ${at}`);
    assert.equal(stepTarget([], 5, 1), null);
    const crossing = [[null, 100, true], [100, 100, false], [100, 109, false], [100, 110, true], [105, 125, true], [120, 130, false], [110, 105, true], [90, 99, false]];
    for (const [from, to, want] of crossing) assert.equal(crossesFrame(times, from, to), want, `crosses (${from}, ${to}]`);
    assert.equal(crossesFrame([], 5, 9), false);
    assert.deepEqual([seekTarget(105, -10, 100, 200), seekTarget(195, 10, 100, 200), seekTarget(150, 10, 100, 200)], [100, 200, 160]);
  });

  it('chooses the layers a recording shows and labels it', () => {
    const counts = { aircraftCount: 3, shipsCount: 0, satellitesCount: 1, groundCount: 0 };
    const cases = [
      [null, { aircraft: true, ships: false, satellites: true, ground: false, cameras: true, airports: false, seaports: false }],
      [{ recordedDomains: ['ships'], layers: { ground: true } }, { aircraft: true, ships: true, satellites: true, ground: true, cameras: false, airports: false, seaports: false }],
      [{ layers: { aircraft: false, ships: true, airports: true } }, { aircraft: false, ships: true, satellites: true, ground: false, cameras: false, airports: true, seaports: false }],
    ];
    for (const [scene, want] of cases) assert.deepEqual(playbackLayers(scene, counts, { cameras: true }), want, JSON.stringify(scene));
    const labels = [
      [{ objectLabel: 'Trip', fileKind: 'session', eventCount: 12 }, 'Trip · 12 events'],
      [{ objectLabel: 'BAW12', fileKind: 'tracked_aircraft', eventCount: 1 }, 'BAW12 (aircraft) · 1 events'],
      [{ objectLabel: null, fileKind: 'main_bucket', eventCount: 0 }, 'all objects · 0 events'],
    ];
    for (const [s, want] of labels) assert.equal(playbackLabel(s), want);
    assert.equal(isContainerPath('/x/Trip.KVEX'), true);
    assert.equal(isContainerPath('/x/rec.kvexw'), false);
    assert.equal(isContainerPath(7), false);
    assert.match(damagedLoadText(1), /the 1 event that survived/);
    assert.match(damagedLoadText(2), /the 2 events that survived/);
    assert.equal(describePlaybackScene({ scene: { weather: { layers: ['radar'] } }, layers: { ships: true, aircraft: true }, liveScene: {}, describeScene: () => 'Scene: Dark' }),
      'Scene: Dark · showing aircraft, ships · live weather · live view restored on ⏹');
  });
});

// ---- the controller --------------------------------------------------------------------------

const BAR_IDS = [
  'playback-bar', 'pb-step-back', 'pb-back', 'pb-play', 'pb-pause', 'pb-stop', 'pb-fwd', 'pb-step-fwd', 'pb-follow', 'pb-scrubber',
  'pb-time-current', 'pb-clock', 'pb-loading', 'pb-slow', 'pb-speed', 'pb-fast', 'pb-time-total', 'pb-label', 'pb-scene',
];
const T0 = 1_700_000_000;

function fakeMap() {
  const map = {
    moves: [], handlers: {}, center: { lng: 5, lat: 50 }, zoom: 3,
    jumpTo(o, data) {
      map.moves.push(['jump', o, data]);
      map.center = { lng: o.center[0], lat: o.center[1] };
    },
    easeTo(o, data) {
      map.moves.push(['ease', o, data]);
    },
    getCenter: () => map.center, getZoom: () => map.zoom, getBearing: () => 0, getPitch: () => 0,
    on(ev, fn) {
      (map.handlers[ev] ??= []).push(fn);
    },
  };
  return map;
}

// A summary, frame times and frames keyed by time; `answers` overrides any command.
function rig({ summary = {}, frameTimes = [T0 + 45, T0 + 60, T0 + 120], camera = [], answers = {} } = {}) {
  const doc = fakeDocument(BAR_IDS);
  doc.getElementById('playback-bar').hidden = true;
  const uiState = createUiState();
  uiState.showAircraft = true;
  const calls = [];
  const toasts = [];
  const statuses = [];
  const fed = [];
  const repeats = new Map();
  let nextHandle = 1;
  const sum = { path: 'ses-1', fileKind: 'session', objectLabel: 'Trip', startTs: T0, endTs: T0 + 300, eventCount: 40, aircraftCount: 3, shipsCount: 2, satellitesCount: 1, groundCount: 0, damaged: false, scene: { layers: { aircraft: true, ships: true, satellites: true }, lng: 10, lat: 20, zoom: 5 }, ...summary };
  const handlers = {
    load_recording_session: () => sum,
    open_kvex: () => sum,
    playback_frame_times: () => frameTimes,
    playback_camera_track: () => camera,
    playback_frame_at: ({ ts }) => ({ ts, aircraft: { states: [`a@${ts}`] }, ships: { ships: [`s@${ts}`] }, satellites: null, ground: null, satKey: 7 }),
    unload_recording: () => null,
    ...answers,
  };
  const invoke = fakeBridge(handlers, calls);
  const layer = (n) => ({ ingest: (p) => fed.push([n, p]), pushShipBroadcastPrefs: () => null });
  const map = fakeMap();
  const layersCalled = [];
  const pc = createPlaybackControls({
    doc, map, uiState, settings: {}, invoke,
    toast: (t, o) => toasts.push([o?.type, t]),
    setStatus: (t, k) => statuses.push([t, k]),
    layers: { aircraft: layer('aircraft'), ships: layer('ships'), satellites: layer('satellites'), transit: layer('ground'), weather: {} },
    eachLayer: (m) => layersCalled.push(m),
    basemaps: { current: () => 'dark', known: (k) => ['dark', 'light'].includes(k), set: (k) => layersCalled.push(`basemap ${k}`) },
    setTimer: () => 0, clearTimer: () => {},
    setRepeat: (fn) => {
      const h = nextHandle++;
      repeats.set(h, fn);
      return h;
    },
    clearRepeat: (h) => repeats.delete(h),
    log: { warn: () => {} },
  });
  pc.wirePlaybackBar();
  return { pc, doc, uiState, calls, toasts, statuses, fed, repeats, map, layersCalled, pb: uiState.playback, el: (id) => doc.getElementById(id) };
}

describe('playback controller', () => {
  it('enters a session at its first frame, fills the bar, feeds the frame and plays', async () => {
    const r = rig();
    assert.equal(await r.pc.loadSessionForPlayback('ses-1'), true);
    assert.deepEqual(r.calls.map((c) => c[0]), ['load_recording_session', 'playback_frame_times', 'playback_camera_track', 'playback_frame_at']);
    assert.deepEqual(r.calls[1][1], { kinds: ['aircraft', 'ships', 'satellites'] });
    assert.deepEqual(r.calls[3][1], { ts: T0 + 45, satKey: null, wantSat: true });
    assert.equal(r.pb.currentTs, T0 + 45);
    const late = r.toasts.find((t) => t[1].startsWith('Nothing was captured'));
    assert.match(late[1], /of this recording — its first 0:45 has nothing/);
    assert.equal(r.el('playback-bar').hidden, false);
    assert.deepEqual([r.el('pb-scrubber').min, r.el('pb-scrubber').max, r.el('pb-scrubber').value], [String(T0 + 45), String(T0 + 300), String(T0 + 45)]);
    assert.equal(r.el('pb-time-total').textContent, '5:00');
    assert.equal(r.el('pb-time-current').textContent, '0:45');
    assert.equal(r.el('pb-label').textContent, 'Trip · 40 events');
    assert.deepEqual(r.fed, [['aircraft', { states: [`a@${T0 + 45}`] }], ['ships', { ships: [`s@${T0 + 45}`] }]]);
    assert.equal(r.pb.satKey, 7);
    assert.deepEqual(r.statuses.at(-1), ['📼 PREVIEW', 'warn']);
    assert.equal(r.pb.playing, true);
    assert.equal(r.repeats.size, 1, 'one tick interval');
    assert.equal(r.el('pb-play').disabled, true);
    assert.equal(r.el('pb-step-back').disabled, true, 'no frame before the first');
    assert.equal(r.el('pb-follow').disabled, true);
    assert.equal(r.el('pb-follow').title, 'This recording has no camera movement saved');
    assert.deepEqual(r.map.moves[0], ['jump', { center: [10, 20], zoom: 5, bearing: 0, pitch: 0 }, { pbCamera: true }]);
    assert.ok(r.layersCalled.includes('playbackStarted'));
  });

  it('refuses empty recordings and those without playable frames', async () => {
    const cases = [
      [{ startTs: 0, eventCount: 0 }, /^This recording is empty — 0 events were captured/],
      [{ startTs: 0, eventCount: 5 }, /^Recording has 5 events but no playable frames/],
    ];
    for (const [summary, text] of cases) {
      const r = rig({ summary });
      assert.equal(await r.pc.loadSessionForPlayback('x'), false);
      assert.equal(r.pb.active, false);
      assert.match(r.toasts[0][1], text);
      assert.deepEqual(r.statuses.at(-1), ['live', 'live']);
    }
    const failing = rig({ answers: { open_kvex: () => { throw 'not a recording'; } } });
    assert.equal(await failing.pc.openContainerForPlayback('/a.kvex'), false);
    assert.deepEqual(failing.toasts, [['error', 'Could not open this recording: not a recording']]);
  });

  it('a tick while the previous fetch is out does not move the clock; the end stops, ▶ restarts', async () => {
    let release;
    let hold = false;
    const r = rig({
      frameTimes: [T0, T0 + 1, T0 + 2],
      summary: { endTs: T0 + 2 },
      answers: {
        playback_frame_at: ({ ts }) => (hold ? new Promise((res) => (release = () => res({ ts, aircraft: null, ships: null, satellites: null, ground: null }))) : { ts }),
      },
    });
    await r.pc.loadSessionForPlayback('ses-1');
    hold = true;
    // Just before a recorded frame, so that the tick fetches it.
    r.pb.currentTs = T0 + 0.9;
    const first = r.pc.playbackTick();
    assert.ok(Math.abs(r.pb.currentTs - (T0 + 1.1)) < 1e-6);
    r.pc.playbackTick();
    assert.ok(Math.abs(r.pb.currentTs - (T0 + 1.1)) < 1e-6, 'the second tick waits');
    release();
    await first;
    hold = false;
    r.pc.changeSpeed(1);
    r.pc.changeSpeed(1);
    assert.equal(r.el('pb-speed').textContent, '4×');
    await r.pc.playbackTick();
    await r.pc.playbackTick();
    assert.equal(r.pb.currentTs, T0 + 2, 'clamped to the end');
    assert.equal(r.pb.playing, false);
    assert.equal(r.el('pb-pause').disabled, true);
    assert.equal(r.repeats.size, 0);
    r.el('pb-play').click();
    assert.equal(r.pb.currentTs, T0, 'back to the first frame');
    assert.equal(r.pb.playing, true);
  });

  it('fetches on the ticks that reach a recorded frame; the others only move the camera', async () => {
    const camera = [{ t: T0 + 45, lng: 0, lat: 0, zoom: 3 }, { t: T0 + 60, lng: 10, lat: 0, zoom: 3 }];
    const r = rig({ camera });
    await r.pc.loadSessionForPlayback('ses-1');
    const fetches = () => r.calls.filter((c) => c[0] === 'playback_frame_at').map((c) => c[1].ts);
    const moves = r.map.moves.length;
    r.pc.changeSpeed(1);
    r.pc.changeSpeed(1);
    r.pc.changeSpeed(1);
    r.pc.changeSpeed(1);
    assert.equal(r.pb.speed, 16);
    // 3.2 s a tick from 0:45: 48.2, 51.4, 54.6, 57.8 hold the frame of 0:45, 61.0 reaches 1:00.
    for (let i = 0; i < 5; i++) await r.pc.playbackTick();
    assert.deepEqual(fetches(), [T0 + 45, T0 + 61]);
    assert.equal(r.map.moves.length - moves, 5, 'the camera moved on every tick');
    // Back before the frame held: fetched again.
    r.pc.seekBy(-10);
    await settle();
    assert.deepEqual(fetches().slice(-1), [T0 + 51]);
  });

  it('scrubs, steps and seeks; the damage warning shows once; stale answers are dropped', async () => {
    let damaged = false;
    const r = rig({ answers: { playback_frame_at: ({ ts }) => ({ ts, aircraft: { at: ts }, ships: null, satellites: null, ground: null, ...(damaged ? { damaged: true } : {}) }) } });
    await r.pc.loadSessionForPlayback('ses-1');
    const scrub = r.el('pb-scrubber');
    scrub.value = String(T0 + 100);
    await scrub.dispatch('input');
    assert.equal(r.pb.scrubbing, true);
    assert.equal(r.el('pb-time-current').textContent, '1:40');
    damaged = true;
    r.fed.length = 0;
    await scrub.dispatch('change');
    assert.equal(r.pb.scrubbing, false);
    assert.deepEqual(r.fed, [['aircraft', { at: T0 + 100 }]]);
    r.pc.stepFrame(1);
    assert.equal(r.pb.playing, false, 'a step pauses');
    assert.equal(r.pb.currentTs, T0 + 120);
    r.pc.seekBy(-1000);
    assert.equal(r.pb.currentTs, T0 + 45, 'not before the first frame');
    await settle();
    assert.equal(r.toasts.filter((t) => t[1].startsWith('Part of this recording could not be read — those minutes')).length, 1);
    r.fed.length = 0;
    const pending = r.pc.fetchPlaybackFrame();
    const stopped = r.pc.stopPlayback();
    await pending;
    await stopped;
    assert.deepEqual(r.fed, [], 'an answer from before the stop is not drawn');
  });

  it('stop unloads, hides the bar and puts the live camera back', async () => {
    const r = rig();
    await r.pc.loadSessionForPlayback('ses-1');
    r.map.moves.length = 0;
    await r.el('pb-stop').click();
    assert.equal(r.pb.active, false);
    assert.equal(r.pb.meta, null);
    assert.ok(r.calls.some((c) => c[0] === 'unload_recording'));
    assert.equal(r.el('playback-bar').hidden, true);
    assert.deepEqual(r.map.moves[0][1].center, [5, 50]);
    assert.deepEqual(r.statuses.at(-1), ['live', 'live']);
    assert.ok(r.layersCalled.includes('playbackStopped'));
    assert.equal(r.repeats.size, 0);
  });

  it('follows the recorded camera until the user moves the map; 🎥 brings it back', async () => {
    const r = rig({ camera: [{ t: T0, lng: 0, lat: 0, zoom: 2 }, { t: T0 + 100, lng: 100, lat: 10, zoom: 4 }] });
    await r.pc.loadSessionForPlayback('ses-1');
    assert.equal(r.el('pb-follow').getAttribute('aria-pressed'), 'true');
    assert.deepEqual(r.map.moves.at(-1)[1].center, [45, 4.5]);
    for (const fn of r.map.handlers.dragstart) fn({});
    for (const fn of r.map.handlers.movestart) fn({});
    assert.equal(r.toasts.filter((t) => t[1].startsWith('Free camera')).length, 1);
    assert.equal(r.el('pb-follow').classList.contains('pb-off'), true);
    assert.equal(r.el('pb-follow').title, 'Free camera — click to follow the recorded camera again');
    r.map.moves.length = 0;
    await r.pc.playbackTick();
    assert.equal(r.map.moves.length, 0, 'no camera move while free');
    await r.el('pb-follow').click();
    assert.equal(r.map.moves[0][0], 'jump');
    assert.equal(r.el('pb-follow').title, 'Following the recorded camera — click for a free camera');
  });

  it('opens the first dropped container and warns about raw files', async () => {
    const r = rig();
    await r.pc.onDroppedFiles(['/a/one.KVEX', '/a/two.kvex', '/a/x.txt']);
    assert.deepEqual(r.calls[0], ['open_kvex', { path: '/a/one.KVEX' }]);
    assert.equal(r.toasts[0][1], 'Opening the first of 2 recordings — they play one at a time.');
    const raw = rig();
    await raw.pc.onDroppedFiles(['/a/rec.GZ']);
    assert.deepEqual(raw.calls, []);
    assert.match(raw.toasts[0][1], /^That is a raw recording file\./);
    const other = rig();
    await other.pc.onDroppedFiles(['/a/x.txt']);
    assert.deepEqual([other.calls, other.toasts], [[], []]);
  });
});

// ---- a recording opened at launch, through the real ships and aircraft layers ----------------

// A map with the GeoJSON sources of both layers, loading at once, over the whole globe.
function layerMap() {
  const sources = new Map();
  for (const id of ['aircraft', 'trails', 'ships', 'ship-trails', 'flight-route', 'flight-route-ports']) {
    sources.set(id, { data: null, loaded: () => true, setData(d) { this.data = d; } });
  }
  return {
    ...fakeMap(),
    getSource: (id) => sources.get(id),
    getBounds: () => ({ getWest: () => -180, getEast: () => 180, getSouth: () => -85, getNorth: () => 85 }),
    drawn: (id) => sources.get(id).data?.features ?? [],
  };
}

// The app started with a container on its command line: every live chip is off (a fresh start),
// the page takes the pending path and opens it. `at` is the recording's time, a day before the
// wall clock.
function launchRig({ ships = [], aircraft = [] } = {}) {
  const at = T0 - 86400;
  const uiState = createUiState();
  const settings = { ...SETTINGS_DEFAULTS };
  const map = layerMap();
  const queue = createSetDataQueue({ getSource: map.getSource, setInterval: () => 1, clearInterval: () => {} });
  const wall = () => T0 * 1000;
  const shipsLayer = createShipsLayer({ uiState, settings, map, queue, invoke: null, now: wall });
  const aircraftLayer = createAircraftLayer({ uiState, settings, map, queue, clock: { nowMs: wall }, decimator: createDecimator({ warn: () => {} }) });
  const calls = [];
  const statuses = [];
  const summary = {
    path: 'ses-1', fileKind: 'session', objectLabel: 'Trip', startTs: at, endTs: at + 60, eventCount: 3, aircraftCount: 1, shipsCount: 1,
    satellitesCount: 0, groundCount: 0, damaged: false,
    scene: { layers: { aircraft: true, ships: true }, recordedDomains: ['aircraft', 'ships'] },
  };
  const invoke = fakeBridge({
    take_pending_kvex: () => '/rec/Trip.kvex',
    open_kvex: () => summary,
    playback_frame_times: () => [at],
    playback_camera_track: () => [],
    playback_frame_at: ({ ts }) => ({ ts, aircraft: { time: at * 1000, states: aircraft }, ships: { ships: ships.map((s) => ({ ...s })) }, satellites: null, ground: null }),
  }, calls);
  const pc = createPlaybackControls({
    doc: fakeDocument(BAR_IDS), map, uiState, settings, invoke,
    setStatus: (t, k) => statuses.push([t, k]),
    layers: {
      aircraft: { ingest: (p) => aircraftLayer.ingestAircraftFrame(p) },
      ships: { ingest: (p) => shipsLayer.ingestShipsFrame(p) },
      satellites: { ingest: () => {} }, transit: { ingest: () => {} }, weather: {},
    },
    setTimer: () => 0, clearTimer: () => {}, setRepeat: () => 1, clearRepeat: () => {},
    log: { warn: () => {} },
  });
  const render = () => {
    uiState._acLastRenderAt = 0;
    aircraftLayer.renderAircraft();
    shipsLayer.renderShips(true);
  };
  return { pc, uiState, map, calls, statuses, render, at };
}

describe('a recording opened at launch with every live chip off', () => {
  it('feeds and draws the recorded aircraft and ships, and shows the playback badge', async () => {
    const at = T0 - 86400;
    const r = launchRig({
      aircraft: [{ id: 'a1', lat: 10, lon: 20, timePos: at, vel: 0, hdg: 0 }],
      ships: [{ mmsi: 211000001, lat: 54, lon: 10, sog: 12, lastSeen: at * 1000, type: 70 }],
    });
    await r.pc.initPlaybackOpeners();
    assert.deepEqual(r.calls.slice(0, 2).map((c) => c[0]), ['take_pending_kvex', 'open_kvex']);
    assert.equal(r.uiState.showShips, false);
    assert.equal(r.uiState.showAircraft, false);
    assert.deepEqual([...r.uiState.aircraft.keys()], ['a1']);
    assert.deepEqual([...r.uiState.ships.keys()], [211000001]);
    r.render();
    assert.deepEqual(r.map.drawn('aircraft').map((f) => f.properties.id), ['a1']);
    assert.deepEqual(r.map.drawn('ships').map((f) => f.properties.mmsi), [211000001]);
    assert.deepEqual([r.uiState.visibleCounts.aircraft, r.uiState.visibleCounts.ships], [1, 1]);
    assert.deepEqual(r.statuses.at(-1), ['📼 PREVIEW', 'warn']);
  });

  it('ages ships and their distress by the playback clock, not the wall clock', async () => {
    const at = T0 - 86400;
    // Reported at the recording's time: live then, though a day old by the wall clock. The second
    // one reports distress, which counts only while its report is fresh.
    const r = launchRig({
      ships: [
        { mmsi: 211000001, lat: 54, lon: 10, sog: 12, lastSeen: at * 1000, type: 70 },
        { mmsi: 211000002, lat: 55, lon: 11, sog: 0, lastSeen: at * 1000 - 60000, navStatus: 14 },
      ],
    });
    r.uiState.showShips = true;
    await r.pc.initPlaybackOpeners();
    r.render();
    const drawn = new Map(r.map.drawn('ships').map((f) => [f.properties.mmsi, f.properties]));
    assert.deepEqual([drawn.get(211000001).ageClass, drawn.get(211000001).ageMs], ['live', 0]);
    assert.deepEqual([drawn.get(211000002).ageMs, drawn.get(211000002).emergency], [60000, true]);
    assert.equal(r.uiState.emergencyCounts.ships, 1);
  });
});

// A recording played back over the aircraft budget: the backend cuts and orders each recorded
// frame by the view box the page pushed, as it does the live frames, so the page pushes the view
// while a recording plays: the recorded scene's before the first frame is asked for, and a paused
// scene moved to another view is asked for again once the new view has gone out.
describe('the view of a recording over the aircraft budget', () => {
  function viewRig() {
    const uiState = createUiState();
    const settings = { ...SETTINGS_DEFAULTS };
    const map = Object.assign(fakeMap(), {
      getSource: () => ({ loaded: () => true, setData() {} }),
      // A view 20° wide and 10° high around the centre.
      getBounds: () => ({
        getWest: () => map.center.lng - 10, getEast: () => map.center.lng + 10,
        getSouth: () => map.center.lat - 5, getNorth: () => map.center.lat + 5,
      }),
    });
    const timers = [];
    const calls = [];
    const invoke = fakeBridge({
      load_recording_session: () => ({
        path: 'ses-1', fileKind: 'session', objectLabel: 'Trip', startTs: T0, endTs: T0 + 60, eventCount: 3, aircraftCount: 3, shipsCount: 0,
        satellitesCount: 0, groundCount: 0, damaged: false, scene: { layers: { aircraft: true }, lng: 40, lat: 10, zoom: 5 },
      }),
      playback_frame_times: () => [T0],
      playback_camera_track: () => [],
      playback_frame_at: ({ ts }) => ({ ts, aircraft: { time: ts, states: [] }, ships: null, satellites: null, ground: null }),
      set_aircraft_broadcast_prefs: (a) => a.budget,
    }, calls);
    const queue = createSetDataQueue({ getSource: map.getSource, setInterval: () => 1, clearInterval: () => {} });
    const aircraftLayer = createAircraftLayer({ uiState, settings, map, queue, invoke, clock: { nowMs: () => T0 * 1000 }, log: { warn: () => {}, info: () => {} } });
    const pc = createPlaybackControls({
      doc: fakeDocument(BAR_IDS), map, uiState, settings, invoke,
      layers: {
        aircraft: { ingest: (p) => aircraftLayer.ingestAircraftFrame(p), pushAircraftBroadcastPrefs: (o) => aircraftLayer.pushAircraftBroadcastPrefs(o) },
        ships: { ingest: () => {} }, satellites: { ingest: () => {} }, transit: { ingest: () => {} }, weather: {},
      },
      setTimer: (fn, ms) => timers.push([fn, ms]), clearTimer: () => {}, setRepeat: () => 1, clearRepeat: () => {},
      log: { warn: () => {} },
    });
    pc.wirePlaybackBar();
    // The map's moves end: each moveend handler runs, then the debounced waits of that length.
    const moveEnd = async () => {
      timers.length = 0;
      for (const fn of map.handlers.moveend ?? []) fn({});
      for (const [fn, ms] of timers.splice(0)) if (ms === PREFS_DEBOUNCE_MS) await fn();
      await settle();
    };
    const names = () => calls.map((c) => c[0]).filter((n) => n !== 'playback_frame_times' && n !== 'playback_camera_track');
    return { pc, map, calls, names, moveEnd, uiState };
  }

  it('pushes the recorded view before the first frame, and the new view of a paused scene before asking again', async () => {
    const r = viewRig();
    // The live chip is off: the recording's layer is what shows.
    assert.equal(r.uiState.showAircraft, false);
    assert.equal(await r.pc.loadSessionForPlayback('ses-1'), true);
    assert.deepEqual(r.names(), ['load_recording_session', 'set_aircraft_broadcast_prefs', 'playback_frame_at']);
    const boxOf = (c) => c[1].viewBox;
    const first = r.calls.find((c) => c[0] === 'set_aircraft_broadcast_prefs');
    assert.equal(first[1].layerOn, true);
    assert.ok(boxOf(first).minLon <= 30 && boxOf(first).maxLon >= 50 && boxOf(first).minLat <= 5 && boxOf(first).maxLat >= 15, JSON.stringify(boxOf(first)));

    r.pc.setPlaying(false);
    const cases = [
      // [what, move, calls that follow]
      ['a move that ends where the frame was asked for', () => {}, []],
      ['a pan to another view', () => (r.map.center = { lng: -60, lat: -20 }), ['set_aircraft_broadcast_prefs', 'playback_frame_at']],
      ['the same view again', () => {}, []],
    ];
    for (const [what, move, want] of cases) {
      const before = r.calls.length;
      move();
      await r.moveEnd();
      assert.deepEqual(r.calls.slice(before).map((c) => c[0]), want, what);
    }
    const last = r.calls.findLast((c) => c[0] === 'set_aircraft_broadcast_prefs');
    assert.ok(boxOf(last).minLon <= -70 && boxOf(last).maxLon >= -50 && boxOf(last).maxLat >= -15, JSON.stringify(boxOf(last)));

    // Playing, the next frame is cut for the view: a move asks for nothing more itself.
    r.pc.setPlaying(true);
    const before = r.calls.length;
    r.map.center = { lng: 100, lat: 0 };
    await r.moveEnd();
    assert.deepEqual(r.calls.slice(before).map((c) => c[0]), []);
  });
});
