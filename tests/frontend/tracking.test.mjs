// Per-object tracking on the page: the menu's ids and labels, the list's meta line, the stop
// toasts, the tracked-id sets and the auto-record notices, through the real module with a fake
// bridge and a fake document.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  createTracking, objectOf, metaLine, outcomeToast, trackedSetsOf, signatureOf, NO_ID_TEXT, EMPTY_LIST_TEXT,
} from '../../frontend-dist/domains/recording/tracking.js';
import { createUiState } from '../../frontend-dist/core/state.js';
import { fakeDocument, fakeBridge, settle } from './fakeDom.mjs';

const AUTO = ' · auto · emergency';

function setup(handlers = {}, { layersOn = true } = {}) {
  const doc = fakeDocument(['ctx-menu', 'track-list']);
  const menu = doc.getElementById('ctx-menu');
  menu.style = {};
  menu.offsetWidth = 200;
  menu.offsetHeight = 300;
  const calls = [];
  const toasts = [];
  const status = [];
  const uiState = createUiState();
  let rebuilt = 0;
  const t = createTracking({
    doc, uiState, win: { innerWidth: 1000, innerHeight: 800 },
    invoke: fakeBridge({ list_object_trackings: () => [], ...handlers }, calls),
    toast: (text, opts) => toasts.push([text, opts]),
    setStatusText: (text, kind) => status.push([text, kind]),
    isLayerOn: () => layersOn,
    rebuildLayerFilters: () => rebuilt++,
    nowS: () => 10_000,
    timers: { setTimeout: () => 0 },
  });
  return { t, doc, menu, calls, toasts, status, uiState, rebuilt: () => rebuilt };
}

describe('tracking menu', () => {
  it('derives ids and labels per domain', () => {
    for (const [domain, props, want] of [
      ['aircraft', { id: '4CA1D3', callsign: 'DLH1' }, { id: '4ca1d3', label: 'DLH1' }],
      ['aircraft', { id: '4ca1d3' }, { id: '4ca1d3', label: '4ca1d3' }],
      ['aircraft', {}, { id: '', label: 'aircraft' }],
      ['ships', { mmsi: 257000001, name: 'BALTIC' }, { id: '257000001', label: 'BALTIC' }],
      ['ships', {}, { id: '', label: 'ship' }],
      ['ground', { id: 7, routeId: '31', agency: 'Ruter' }, { id: '7', label: '31 · Ruter' }],
      ['ground', { id: 'bus-7' }, { id: 'bus-7', label: 'bus-7' }],
      ['satellites', { satId: ' 25544 ', name: 'ISS' }, { id: '25544', label: 'ISS (#25544)' }],
      ['satellites', { satId: '25544', name: 'ISS (#25544)' }, { id: '25544', label: 'ISS (#25544)' }],
      ['satellites', { name: 'HUBBLE' }, { id: 'HUBBLE', label: 'HUBBLE' }],
    ]) assert.deepEqual(objectOf(domain, props), want, `${domain} ${JSON.stringify(props)}`);
  });

  it('opens at the pointer inside the window, starts with the chosen duration, and refuses a missing id', async () => {
    const started = [];
    const s = setup({ start_object_tracking: (a) => (started.push(a), { id: 'x' }) });
    s.t.openTrackMenu({ originalEvent: { clientX: 950, clientY: 700, preventDefault() {}, stopPropagation() {} } }, 'ships', { mmsi: 257000001, name: '<b>BALTIC</b>' });
    assert.equal(s.menu.hidden, false);
    assert.deepEqual([s.menu.style.left, s.menu.style.top], ['794px', '494px']);
    assert.equal(s.menu.byClass('ctx-header')[0].textContent, 'Record this ship<b>BALTIC</b>');
    assert.equal(s.menu.byClass('ctx-title')[0].textContent, '<b>BALTIC</b>');  // as text
    const items = s.menu.byClass('ctx-item');
    assert.deepEqual(items.map((b) => b.textContent),
      ['30 minutes', '1 hour', '6 hours', '1 day', '1 week', '1 month', 'Indefinitely (until I stop)']);
    await items[0].click();
    await settle();
    assert.equal(s.menu.hidden, true);
    assert.deepEqual(started, [{ objectType: 'ships', objectId: '257000001', objectLabel: '<b>BALTIC</b>', durationSec: 1800 }]);
    assert.deepEqual(s.status, [['▶ Tracking <b>BALTIC</b>', 'live']]);

    await s.t.startTracking('aircraft', 'abc', 'A', null);
    assert.equal(started[1].durationSec, null);

    const bare = setup();
    bare.t.openTrackMenu({ clientX: 1, clientY: 1 }, 'aircraft', {});
    assert.deepEqual([bare.menu.style.left, bare.menu.style.top], ['6px', '6px']);
    await bare.menu.byClass('ctx-item')[1].click();
    await settle();
    assert.deepEqual(bare.toasts, [[NO_ID_TEXT, { type: 'error' }]]);
    assert.ok(!bare.calls.some(([n]) => n === 'start_object_tracking'));

    const failing = setup({ start_object_tracking: () => { throw 'registry not initialised'; } });
    await failing.t.startTracking('ships', '1', 'x', 60);
    assert.deepEqual(failing.toasts, [['Failed to start tracking: registry not initialised', { type: 'error' }]]);
  });
});

describe('tracked list and stop', () => {
  it('lists the sessions with their meta lines and stops one with the outcome toast', async () => {
    const sessions = [
      { id: 'aircraft-4ca1d3-1', objectType: 'aircraft', objectId: '4ca1d3', objectLabel: `DLH1${AUTO}`, startedAt: 10_000 - 180, expiresAt: null, eventsWritten: 42 },
      { id: 'satellites-25544-1', objectType: 'satellites', objectId: '25544', objectLabel: 'ISS', startedAt: 10_000, expiresAt: 10_000 + 1770, eventsWritten: 0 },
    ];
    const s = setup({
      list_object_trackings: () => sessions,
      stop_object_tracking: () => ({ status: 'saved', path: 'C:\\r\\sessions\\aircraft-4ca1d3-1.kvex', partial: false }),
    });
    await s.t.refreshTrackList();
    const box = s.doc.getElementById('track-list');
    assert.equal(box.byClass('info-sep')[0].textContent, 'Tracked objects (2)');
    assert.deepEqual(box.byClass('track-row-label').map((e) => e.textContent), [`aircraft: DLH1${AUTO}`, 'satellite: ISS (#25544)']);
    assert.deepEqual(box.byClass('track-row-meta').map((e) => e.textContent),
      ['auto · emergency · started 3 min ago · indefinite · 42 events', 'started 0 min ago · 30 min remaining · 0 events']);
    await box.byClass('track-row-stop')[0].click();
    await settle();
    assert.ok(s.calls.some(([n, a]) => n === 'stop_object_tracking' && a.sessionId === 'aircraft-4ca1d3-1'));
    assert.deepEqual(s.toasts.at(-1), ['Recording saved as aircraft-4ca1d3-1.kvex — it is in your Recordings list and in your recordings folder.', { type: 'success', duration: 8000 }]);

    const empty = setup();
    await empty.t.refreshTrackList();
    assert.equal(empty.doc.getElementById('track-list').byClass('track-list-empty')[0].textContent, EMPTY_LIST_TEXT);
  });

  it('has one toast per outcome', () => {
    for (const [outcome, text, type] of [
      [{ status: 'saved', path: '/r/sessions/a.kvex', partial: true }, 'Recording saved as a.kvex — but part of it could not be read, so what was saved is what survived.', 'warn'],
      [{ status: 'failedRawKept', reason: '' }, 'Recording could not be packaged; the raw file is kept in tracked/ and will be retried at next start. (no reason given)', 'error'],
      [{ status: 'failedRawKept', reason: 'disk full' }, 'Recording could not be packaged; the raw file is kept in tracked/ and will be retried at next start. (disk full)', 'error'],
      [{ status: 'nothingCaptured' }, 'Stopped. Nothing was captured for that object, so no recording file was saved.', 'warn'],
    ]) {
      const [t, o] = outcomeToast(outcome);
      assert.equal(t, text);
      assert.equal(o.type, type);
    }
    assert.equal(metaLine({ startedAt: 100, expiresAt: 50, eventsWritten: 1, objectLabel: 'x' }, 200), 'started 2 min ago · 0 min remaining · 1 events');
  });
});

describe('tracked ids', () => {
  it('builds the sets, skips what cannot be an id, and prunes hidden layers only when they changed', async () => {
    const list = [
      { objectType: 'aircraft', objectId: '4CA1D3' },
      { objectType: 'ships', objectId: '257000001' },
      { objectType: 'ships', objectId: 'not a number' },
      { objectType: 'satellites', objectId: ' 25544 ' },
      { objectType: 'ground', objectId: '' },
      { objectType: 'weather', objectId: 'x' },
    ];
    const sets = trackedSetsOf(list);
    assert.equal(signatureOf(sets), '4ca1d3|257000001|25544|');

    let reply = list;
    const s = setup({ list_object_trackings: () => reply }, { layersOn: false });
    s.uiState.aircraft.set('4ca1d3', { squawk: '1200' });
    s.uiState.aircraft.set('aaaaaa', { squawk: '1200' });
    s.uiState.aircraft.set('bbbbbb', { squawk: '7700' });
    s.uiState.ships.set(1, { navStatus: 0 });
    s.uiState.ships.set(2, { navStatus: 14 });
    await s.t.refreshTrackedIds();
    assert.deepEqual([...s.uiState.aircraft.keys()], ['4ca1d3', 'bbbbbb']);
    assert.deepEqual([...s.uiState.ships.keys()], [2]);
    assert.equal(s.rebuilt(), 1);
    await s.t.refreshTrackedIds();  // same signature: nothing pruned again
    assert.equal(s.rebuilt(), 1);

    // During playback the sets are replaced but the live stores are left alone.
    s.uiState.playback.active = true;
    s.uiState.aircraft.set('cccccc', {});
    reply = [];
    await s.t.refreshTrackedIds();
    assert.ok(s.uiState.aircraft.has('cccccc'));
    assert.equal(s.rebuilt(), 1);

    const broken = setup({ list_object_trackings: () => ({}) });
    broken.uiState.trackedIds.aircraft.add('keep');
    await broken.t.refreshTrackedIds();
    assert.ok(broken.uiState.trackedIds.aircraft.has('keep'));
  });
});

describe('auto-record notices', () => {
  it('toasts each start and the limit, and refreshes the list only when something started or stopped', async () => {
    const s = setup();
    s.t.onAutoRecord({ capReached: false, max: 10, started: [{ label: 'DLH1', why: 'emergency squawk 7700' }], stopped: [] });
    await settle();
    assert.deepEqual(s.toasts, [['⏺ Auto-recording DLH1 — emergency squawk 7700', { type: 'warn', duration: 10000 }]]);
    assert.equal(s.calls.filter(([n]) => n === 'list_object_trackings').length, 2);
    s.t.onAutoRecord({ capReached: true, started: [], stopped: [] });
    await settle();
    assert.equal(s.toasts[1][0], 'Emergency auto-record limit reached (10 at once) — further emergencies are not being recorded automatically. Stop one to free a slot.');
    assert.equal(s.calls.filter(([n]) => n === 'list_object_trackings').length, 2);
  });
});
