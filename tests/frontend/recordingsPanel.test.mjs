// The recordings panel and the recording tab: the formatting helpers as tables, then the real
// panel and tab over a fake DOM and a fake bridge (rows, actions, delete-all, the status block).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  formatAgo, formatByteSize, rowSizeText, trackedRowLabel, sessionRowModel, fileRowModel, deleteAllConfirmText, deleteAllResultToast,
  statusModel, createRecordingsPanel,
} from '../../frontend-dist/domains/recording/recordingsPanel.js';
import { createRecordingTab } from '../../frontend-dist/domains/recording/recordingTab.js';
import { fakeDocument, settle } from './fakeDom.mjs';

const NOW = 1_700_000_000;
const MB = 1024 * 1024;

describe('recordings panel text helpers', () => {
  it('formats ages and sizes', () => {
    const ages = [[NOW - 59, 'just now'], [NOW - 90, '2 min ago'], [NOW - 3599, '60 min ago'], [NOW - 7200, '2 h ago'], [NOW - 3 * 86400, '3 d ago']];
    for (const [ts, want] of ages) assert.equal(formatAgo(ts, NOW), want, `${NOW - ts} s`);
    assert.match(formatAgo(NOW - 8 * 86400, NOW), /^\d{4}-\d{2}-\d{2}$/);
    const t = new Date((NOW - 8 * 86400) * 1000);
    assert.equal(formatAgo(NOW - 8 * 86400, NOW), `${t.getFullYear()}-${String(t.getMonth() + 1).padStart(2, '0')}-${String(t.getDate()).padStart(2, '0')}`);
    const sizes = [[undefined, '0 B'], [1023, '1023 B'], [1536, '1.5 KB'], [5 * MB, '5.0 MB'], [1.5 * 1024 * MB, '1.50 GB']];
    for (const [n, want] of sizes) assert.equal(formatByteSize(n), want);
    const rows = [[0, '0 KB'], [1500, '1 KB'], [MB - 1, '1024 KB'], [MB, '1.0 MB'], [2.25 * MB, '2.3 MB']];
    for (const [n, want] of rows) assert.equal(rowSizeText(n), want);
  });

  it('labels tracked rows and builds session and file rows', () => {
    assert.equal(trackedRowLabel('ships', { name: 'Nordic Star', id: 'trk-1' }), 'Ship · Nordic Star');
    assert.equal(trackedRowLabel('ground', { id: 'trk-2' }), 'Vehicle · trk-2');
    assert.equal(trackedRowLabel('zeppelin', {}), 'zeppelin');
    const base = { id: 'ses-1', name: 'Trip', startedTs: NOW - 3600, endedTs: NOW - 600, sizeBytes: 2 * MB, file: '/r/sessions/ses-1.kvex' };
    const cases = [
      [base, { icon: '📼', name: 'Trip', meta: '50:00 · 2.0 MB · 1 h ago', canSave: false, saving: false }],
      [{ ...base, endedTs: null, file: undefined }, { icon: '⏺', running: true, meta: 'recording… 1:00:00 · 2.0 MB', canSave: false }],
      [{ ...base, file: undefined, endedTs: NOW - 10 }, { meta: '59:50 · 2.0 MB · 1 h ago · saving…', saving: true, canSave: false }],
      [{ ...base, file: undefined, endedTs: NOW - 95 }, { saving: false, canSave: true }],
      [{ ...base, file: undefined, containerMissing: true }, { meta: '50:00 · 2.0 MB · 1 h ago · file missing', degraded: true, canSave: true }],
      [{ ...base, auto: true, name: '' }, { icon: '🚨', name: 'ses-1' }],
      [{ ...base, trackedKind: 'tracked_ships', name: 'Nordic Star' }, { icon: '🚢', kind: 'ships', name: 'Ship · Nordic Star', deleteLabel: 'Ship · Nordic Star' }],
      [{ ...base, packaging: true }, { saving: true }],
    ];
    for (const [row, want] of cases) {
      const m = sessionRowModel(row, NOW);
      for (const [k, v] of Object.entries(want)) assert.equal(m[k], v, `${k} of ${JSON.stringify(row)}`);
    }
    assert.match(sessionRowModel({ ...base, file: undefined, containerMissing: true }, NOW).saveTitle, /file is missing — rebuild it/);
    const files = [
      [{ fileKind: 'main_bucket', objectLabel: null, sizeBytes: 3 * MB, modifiedTs: NOW - 30, path: '/w/rec.kvexw' }, ['📼', 'Main bucket', '3.0 MB · just now']],
      [{ fileKind: 'tracked_aircraft', objectLabel: 'BAW12', sizeBytes: 2048, modifiedTs: 0 }, ['✈', 'Aircraft · BAW12', '2 KB · ']],
      [{ fileKind: 'tracked_ground', sizeBytes: 0, modifiedTs: -1 }, ['🚆', 'Vehicle · ', '0 KB · ']],
      [{ fileKind: 'odd', sizeBytes: 0 }, ['📄', 'odd', '0 KB · ']],
    ];
    for (const [entry, [icon, kindText, meta]] of files) assert.deepEqual(Object.values(fileRowModel(entry, NOW)).slice(0, 3), [icon, kindText, meta]);
  });

  it('words the delete-all dialog and its result', () => {
    assert.equal(deleteAllConfirmText(1, false), 'Delete all 1 recording? This cannot be undone.');
    assert.equal(deleteAllConfirmText(3, true), 'Delete all 3 recordings? This cannot be undone. The recording still running is kept — stop it first to delete it too.');
    const results = [
      [{ deleted: 1 }, ['Deleted 1 recording.', 'success']],
      [{ deleted: 4, failed: 1, stillSaving: 1 }, ['Deleted 4 recordings — 1 could not be deleted (still on disk) · 1 still saving — try again in a moment.', 'error']],
      [{ deleted: 0, stillSaving: 2, skippedRunning: true }, ['Deleted 0 recordings · 2 still saving — try again in a moment · the one still recording was kept.', 'warn']],
      [null, ['Deleted 0 recordings.', 'success']],
    ];
    for (const [r, want] of results) assert.deepEqual(deleteAllResultToast(r), want);
  });

  it('builds the status rows and the disk projection', () => {
    const idle = statusModel({ enabled: false, baseDir: '', diskBytes: 0, bucketCount: 0, oldestTimestamp: 0, newestTimestamp: 0, eventsRecorded: 0, sessionCount: 0, sessionBytes: 0 }, undefined, NOW);
    assert.deepEqual(idle.rows.map((r) => r[1]), ['⏸ Stopped (saving CPU + disk)', 'starting…', '0.0 MB across 0 file(s)', '0 · 0 KB', '0', '…']);
    assert.equal(idle.estimate, 'Selected retention: 60 min. Disk projection appears once recording has been running for a few minutes.');
    assert.equal(idle.path, '—');
    const busy = statusModel({ enabled: true, baseDir: '/r', diskBytes: 100 * MB, bucketCount: 2, oldestTimestamp: NOW - 600, newestTimestamp: NOW - 60, eventsRecorded: 9, sessionCount: 3, sessionBytes: 5 * MB }, 10080, NOW, 150);
    assert.deepEqual(busy.rows.map((r) => r[0]), ['Status', 'Buffered', 'On disk', 'Sessions on disk', 'Events recorded', 'Current rate', 'Machine slept']);
    assert.deepEqual(busy.rows.map((r) => r[1]), ['⏺ Recording', '10 min', '100.0 MB across 2 file(s)', '3 · 5.0 MB', '9', '10.00 MB/min', '3 min during a recording — that period is missing from the file']);
    assert.equal(busy.estimate, 'At current rate, 10080 min retention ≈ 98.44 GB on disk.');
  });
});

// ---- the panel and the tab on a fake page ----------------------------------------------------

function page({ sessions = [], answers = {}, confirmAnswer = true } = {}) {
  const doc = fakeDocument();
  const body = doc.add('settings-body');
  const calls = [];
  const toasts = [];
  const confirms = [];
  const opened = [];
  const timers = [];
  const handlers = {
    list_recording_sessions: () => sessions,
    list_recordings: () => [],
    get_recording_status: () => ({ enabled: false, baseDir: '/home/u/recordings', diskBytes: 0, bucketCount: 0, oldestTimestamp: 0, newestTimestamp: 0, eventsRecorded: 0, sessionCount: 0, sessionBytes: 0 }),
    delete_recording_session: () => null,
    delete_tracked_recording: () => null,
    ...answers,
  };
  const invoke = async (name, args) => {
    calls.push([name, args]);
    const h = handlers[name];
    if (!h) throw new Error(`unexpected ${name}`);
    return h(args);
  };
  const playback = {
    loadSessionForPlayback: (id) => opened.push(['session', id]),
    openContainerForPlayback: (p, verb) => opened.push(['container', p, verb]),
    loadRecordingFileForPlayback: (p) => opened.push(['file', p]),
    isContainerPath: (p) => p.toLowerCase().endsWith('.kvex'),
    pickRecordingForPlayback: () => opened.push(['pick']),
  };
  const panel = createRecordingsPanel({
    doc, settings: {}, invoke, playback,
    toast: (t, o) => toasts.push([o?.type, t]),
    confirm: async (t, o) => (confirms.push([t, o]), confirmAnswer),
    nowS: () => NOW,
    setTimer: (fn, ms) => (timers.push(ms), 0), clearTimer: () => {},
  });
  const tab = createRecordingTab({ doc, invoke, panel, toast: (t, o) => toasts.push([o?.type, t]), pickRecordingForPlayback: () => playback.pickRecordingForPlayback() });
  return { doc, body, calls, toasts, confirms, opened, timers, panel, tab };
}

const session = (i, over = {}) => ({ id: `ses-${i}`, name: `Trip ${i}`, startedTs: NOW - 4000, endedTs: NOW - 3000, sizeBytes: MB, file: `/r/sessions/ses-${i}.kvex`, ...over });

describe('recordings panel on the page', () => {
  it('builds the tab in order and fills list, files and status', async () => {
    const p = page({ sessions: [session(1)] });
    p.tab.buildRecordingTab(p.body);
    await settle();
    const ids = [...p.body.walk()].slice(1).map((e) => e.id).filter(Boolean);
    assert.deepEqual(ids, [
      'rec-record-btn', 'rec-record-label', 'rec-session-name', 'rec-session-since', 'rec-path-value', 'rec-status', 'rec-estimate', 'track-list',
      'rec-sessions-refresh', 'rec-sessions-delete-all', 'rec-sessions-list', 'rec-recent-list',
    ]);
    assert.match(p.body.byClass('rec-path-note')[0].textContent, /^Finished recordings are saved here as \.kvex files in sessions — copy, archive, or delete them freely\. Everything else .* Use "Open recordings folder \(\.kvex\)" below to jump there in File Explorer\.$/);
    assert.equal(p.doc.getElementById('rec-path-value').textContent, '/home/u/recordings');
    assert.equal(p.doc.getElementById('rec-recent-list').textContent, 'No files yet — they appear once a recording has written to disk.');
    assert.equal(p.doc.getElementById('rec-status').byClass('rec-row').length, 6);
    const row = p.doc.getElementById('rec-sessions-list').byClass('rec-session-row')[0];
    await row.click();
    assert.deepEqual(p.opened, [['session', 'ses-1']]);
    const play = p.body.byClass('rec-folder-btn').find((b) => b.textContent === '📼 Open recording for playback…');
    await play.click();
    assert.deepEqual(p.opened.at(-1), ['pick']);
  });

  it('shows 30 rows of 31, names as text, and the list failures', async () => {
    const rows = Array.from({ length: 31 }, (_, i) => session(i, { name: i === 0 ? '<img src=x onerror=alert(1)>' : `Trip ${i}` }));
    const p = page({ sessions: rows });
    const list = p.doc.add('rec-sessions-list');
    await p.panel.renderRecordingSessions();
    assert.equal(list.byClass('rec-session-row').length, 30);
    assert.equal(list.children.at(-1).textContent, '…1 older recording(s)');
    assert.equal(list.byClass('rec-session-rowname')[0].textContent, '<img src=x onerror=alert(1)>');
    assert.equal(list.queryAll((e) => e.tagName === 'IMG').length, 0);

    const empty = page();
    const l2 = empty.doc.add('rec-sessions-list');
    await empty.panel.renderRecordingSessions();
    assert.equal(l2.textContent, 'No recordings yet — press ⏺ above to make one.');
    const broken = page({ answers: { list_recording_sessions: () => { throw 'x'; }, list_recordings: () => { throw 'y'; } } });
    const l3 = broken.doc.add('rec-sessions-list');
    const l4 = broken.doc.add('rec-recent-list');
    await broken.panel.renderRecordingSessions();
    await broken.panel.renderRecordingFiles();
    assert.deepEqual([l3.textContent, l4.textContent], ['Could not read the recordings catalogue', 'Failed to list folder']);
  });

  it('a saving row re-renders itself; the save button reports a refusal and comes back', async () => {
    const p = page({
      sessions: [session(1, { file: undefined, endedTs: NOW - 10 }), session(2, { file: undefined, endedTs: NOW - 500 })],
      answers: { convert_recording_session: () => { throw 'that recording is already saving - give it a moment'; } },
    });
    const list = p.doc.add('rec-sessions-list');
    await p.panel.renderRecordingSessions();
    assert.deepEqual(p.timers, [2500]);
    const [saving, old] = list.byClass('rec-session-row');
    assert.equal(saving.byClass('rec-session-del').length, 1, 'only the delete button while saving');
    assert.ok(old.classList.contains('has-convert'));
    const save = old.byClass('rec-session-del')[0];
    assert.equal(save.textContent, '⬇');
    await save.click();
    await settle();
    assert.equal(p.opened.length, 0, 'the button click does not open the row');
    assert.deepEqual(p.toasts, [['info', 'Packaging "Trip 2"…'], ['error', 'Could not save it as a file: that recording is already saving - give it a moment']]);
    assert.equal(save.disabled, false);
  });

  it('deletes a tracked row through its own command, and refuses the running one', async () => {
    const p = page({ sessions: [session(1, { trackedKind: 'tracked_ships', name: 'Nordic Star' }), session(2, { endedTs: null })] });
    const list = p.doc.add('rec-sessions-list');
    await p.panel.renderRecordingSessions();
    const [tracked, running] = list.byClass('rec-session-row');
    await tracked.byClass('rec-session-del').at(-1).click();
    await settle();
    assert.deepEqual(p.confirms[0], ['Delete "Ship · Nordic Star"? The recording file is removed from disk.', { okLabel: 'Delete', danger: true }]);
    assert.ok(p.calls.some((c) => c[0] === 'delete_tracked_recording' && c[1].id === 'ses-1'));
    assert.deepEqual(p.toasts.at(-1), ['success', 'Deleted "Ship · Nordic Star".']);
    assert.ok(running.classList.contains('running'));
    await running.byClass('rec-session-del')[0].click();
    assert.deepEqual(p.toasts.at(-1), ['warn', 'Stop the recording first']);
    await running.click();
    assert.equal(p.opened.length, 0, 'a running row does not open');
  });

  it('delete all: only the running one left, and a mixed result', async () => {
    const p = page({ sessions: [session(1, { endedTs: null })] });
    await p.panel.deleteAllRecordings();
    assert.deepEqual([p.confirms, p.toasts], [[], [['warn', 'Only the recording in progress is left — stop it first.']]]);
    const q = page({ sessions: [session(1), session(2), session(3, { endedTs: null })], answers: { delete_all_recording_sessions: () => ({ deleted: 1, failed: 1, stillSaving: 1, skippedRunning: true }) } });
    await q.panel.deleteAllRecordings();
    await settle();
    assert.equal(q.confirms[0][0], 'Delete all 2 recordings? This cannot be undone. The recording still running is kept — stop it first to delete it too.');
    assert.deepEqual(q.toasts.at(-1), ['error', 'Deleted 1 recording — 1 could not be deleted (still on disk) · 1 still saving — try again in a moment · the one still recording was kept.']);
  });

  it('opens file rows by kind', async () => {
    const p = page({ answers: { list_recordings: () => [{ fileKind: 'main_bucket', path: '/w/rec-1.kvexw', sizeBytes: 1 }, { fileKind: 'tracked_ships', objectLabel: 'X', path: '/s/trk.KVEX', sizeBytes: 1 }] } });
    const list = p.doc.add('rec-recent-list');
    await p.panel.renderRecordingFiles();
    const rows = list.byClass('rec-recent-row');
    assert.equal(rows[0].title, '/w/rec-1.kvexw');
    await rows[0].click();
    await rows[1].click();
    assert.deepEqual(p.opened, [['file', '/w/rec-1.kvexw'], ['container', '/s/trk.KVEX', 'open']]);
  });
});
