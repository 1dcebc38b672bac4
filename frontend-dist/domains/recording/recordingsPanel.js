// The recordings panel: fills the recording tab's status block, disk projection, list of
// recordings (play, save as one file, delete), delete-all, the list of every recording file and
// the folder switch. Stateless views: every refresh replaces its content from a fresh reply.
// Names, labels, ids and paths from the backend reach the page only as text.
import { formatDuration } from '../../core/units.js';
import { watchPackaging, resumePackagingWatch } from './packagingWatch.js';

export { watchPackaging, resumePackagingWatch };

export const SAVING_RERENDER_MS = 2500;
export const MAX_SESSION_ROWS = 30;
export const MAX_FILE_ROWS = 20;
export const STATUS_POLL_MS = 5000;
const SAVING_GRACE_S = 90;
const KB = 1024;
const MB = 1024 * 1024;

export const TRACKED_KINDS = Object.freeze({
  aircraft: { icon: '✈', label: 'Aircraft' },
  ships: { icon: '🚢', label: 'Ship' },
  satellites: { icon: '🛰', label: 'Satellite' },
  ground: { icon: '🚆', label: 'Vehicle' },
});

const FILE_KINDS = Object.freeze({
  main_bucket: ['📼', 'Main bucket'],
  tracked_aircraft: ['✈', 'Aircraft · '],
  tracked_ships: ['🚢', 'Ship · '],
  tracked_satellites: ['🛰', 'Satellite · '],
  tracked_ground: ['🚆', 'Vehicle · '],
});

const pad2 = (n) => String(n).padStart(2, '0');

// "just now", "{n} min ago", "{n} h ago", "{n} d ago", else the local date.
export function formatAgo(ts, nowS = Date.now() / 1000) {
  const d = nowS - ts;
  if (d < 60) return 'just now';
  if (d < 3600) return `${Math.round(d / 60)} min ago`;
  if (d < 86400) return `${Math.round(d / 3600)} h ago`;
  if (d < 604800) return `${Math.round(d / 86400)} d ago`;
  const t = new Date(ts * 1000);
  return `${t.getFullYear()}-${pad2(t.getMonth() + 1)}-${pad2(t.getDate())}`;
}

export function formatByteSize(n) {
  const v = Number(n) || 0;
  if (v < KB) return `${v} B`;
  if (v < MB) return `${(v / KB).toFixed(1)} KB`;
  if (v < KB * MB) return `${(v / MB).toFixed(1)} MB`;
  return `${(v / (KB * MB)).toFixed(2)} GB`;
}

// A list row's size: one decimal MB from 1 MB, else rounded KB.
export function rowSizeText(bytes) {
  const v = Number(bytes) || 0;
  return v / MB >= 1 ? `${(v / MB).toFixed(1)} MB` : `${Math.round(v / KB)} KB`;
}

export function trackedRowLabel(kind, row) {
  const label = TRACKED_KINDS[kind]?.label ?? kind ?? '';
  const who = row?.name || row?.id || '';
  return who ? `${label} · ${who}` : label;
}

const trackedKindOf = (row) => (typeof row?.trackedKind === 'string' ? row.trackedKind.replace(/^tracked_/, '') : null);

// Everything one recordings row shows and offers, worked out from the listed session.
export function sessionRowModel(row, nowS) {
  const running = row.endedTs === null || row.endedTs === undefined;
  const kind = trackedKindOf(row);
  const started = Number(row.startedTs) || 0;
  const end = running ? nowS : Number(row.endedTs);
  const duration = formatDuration(Math.max(0, end - started));
  const size = rowSizeText(row.sizeBytes);
  const age = started ? formatAgo(started, nowS) : '';
  const saving = row.packaging === true || (!running && !row.file && Number.isFinite(Number(row.endedTs)) && nowS - Number(row.endedTs) < SAVING_GRACE_S);
  let meta = running ? `recording… ${duration} · ${size}` : `${duration} · ${size} · ${age}`;
  if (saving) meta += ' · saving…';
  const degraded = row.containerMissing === true && !saving;
  if (degraded) meta += ' · file missing';
  let icon = '📼';
  if (kind) icon = TRACKED_KINDS[kind]?.icon ?? '📼';
  else if (running) icon = '⏺';
  else if (row.auto === true) icon = '🚨';
  const name = kind ? trackedRowLabel(kind, row) : row.name || row.id;
  return {
    running, kind, icon, name, meta, saving, degraded,
    canSave: !running && !row.file && !saving,
    saveTitle: row.containerMissing === true
      ? 'This recording’s file is missing — rebuild it from the raw data, which retention will otherwise clear'
      : 'Save as one .kvex file — this recording is still stored as raw buckets, which retention will eventually clear',
    deleteLabel: kind ? trackedRowLabel(kind, row) : row.name || row.id,
  };
}

export function fileRowModel(entry, nowS) {
  const [icon, prefix] = FILE_KINDS[entry.fileKind] ?? ['📄', null];
  const kindText = prefix === null ? String(entry.fileKind ?? '') : entry.fileKind === 'main_bucket' ? prefix : prefix + (entry.objectLabel ?? '');
  const mod = Number(entry.modifiedTs) || 0;
  return { icon, kindText, meta: `${rowSizeText(entry.sizeBytes)} · ${mod > 0 ? formatAgo(mod, nowS) : ''}`, path: String(entry.path ?? '') };
}

export function deleteAllConfirmText(n, running) {
  let t = n === 1 ? `Delete all ${n} recording? This cannot be undone.` : `Delete all ${n} recordings? This cannot be undone.`;
  if (running) t += ' The recording still running is kept — stop it first to delete it too.';
  return t;
}

export function deleteAllResultToast(r) {
  const deleted = Number(r?.deleted) || 0;
  const failed = Number(r?.failed) || 0;
  const stillSaving = Number(r?.stillSaving) || 0;
  let t = `Deleted ${deleted} ${deleted === 1 ? 'recording' : 'recordings'}`;
  if (failed > 0) t += ` — ${failed} could not be deleted (still on disk)`;
  if (stillSaving > 0) t += ` · ${stillSaving} still saving — try again in a moment`;
  if (r?.skippedRunning) t += ' · the one still recording was kept';
  t += '.';
  return [t, failed > 0 ? 'error' : stillSaving > 0 ? 'warn' : 'success'];
}

// The status rows, in order, and the disk projection line.
export function statusModel(st, retentionSetting, nowS, sleepGapSec = 0) {
  const buffered = st.oldestTimestamp && st.newestTimestamp ? Math.max(0, (nowS - st.oldestTimestamp) / 60) : 0;
  const disk = Number(st.diskBytes) || 0;
  const rate = buffered > 0 ? disk / buffered : 0;
  const rows = [
    ['Status', st.enabled ? '⏺ Recording' : '⏸ Stopped (saving CPU + disk)'],
    ['Buffered', buffered > 0 ? `${Math.round(buffered)} min` : 'starting…'],
    ['On disk', `${(disk / MB).toFixed(1)} MB across ${Number(st.bucketCount) || 0} file(s)`],
    ['Sessions on disk', `${Number(st.sessionCount) || 0} · ${rowSizeText(st.sessionBytes)}`],
    ['Events recorded', String(Number(st.eventsRecorded) || 0)],
    ['Current rate', rate > 0 ? `${(rate / MB).toFixed(2)} MB/min` : '…'],
  ];
  const gap = Number(sleepGapSec) || 0;
  if (gap > 0) rows.push(['Machine slept', `${Math.max(1, Math.round(gap / 60))} min during a recording — that period is missing from the file`]);
  const R = Number(retentionSetting) || 60;
  let estimate;
  if (rate > 0) {
    const projected = (rate * R) / MB;
    estimate = `At current rate, ${R} min retention ≈ ${projected >= 1024 ? `${(projected / 1024).toFixed(2)} GB` : `${projected.toFixed(1)} MB`} on disk.`;
  } else {
    estimate = `Selected retention: ${R} min. Disk projection appears once recording has been running for a few minutes.`;
  }
  return { rows, estimate, path: st.baseDir || '—' };
}

export function createRecordingsPanel(deps) {
  const {
    doc, settings, invoke = null, toast = () => {}, confirm = async () => false,
    openFolderDialog = null,
    playback = null, // the playback layer's openers
    describeScene = () => '',
    refreshTrackList = () => {},
    sleepGapSec = () => 0, // the last sleep gap the recording controls heard of
    nowS = () => Date.now() / 1000,
    setTimer = (fn, ms) => setTimeout(fn, ms),
    clearTimer = (h) => clearTimeout(h),
    setRepeat = (fn, ms) => setInterval(fn, ms),
  } = deps;
  const el = (id) => doc.getElementById(id);
  const make = (tag, cls, text) => {
    const e = doc.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const emptyLine = (text) => make('div', 'rec-recent-empty', text);
  let savingTimer = null;
  let statusTimer = null;

  const refreshAll = () => {
    renderRecordingSessions();
    renderRecordingFiles();
    refreshRecordingStatus();
  };

  function saveButton(row, model) {
    const b = make('button', 'rec-session-del', '⬇');
    b.type = 'button';
    b.title = model.saveTitle;
    b.addEventListener('click', async (e) => {
      e.stopPropagation();
      b.disabled = true;
      const name = row.name || row.id;
      toast(`Packaging "${name}"…`, { type: 'info' });
      try {
        await invoke('convert_recording_session', { id: row.id });
      } catch (err) {
        b.disabled = false;
        toast(`Could not save it as a file: ${err}`, { type: 'error', duration: 9000 });
        return;
      }
      toast(`"${name}" is now one file.`, { type: 'success' });
      refreshAll();
    });
    return b;
  }

  function deleteButton(row, model) {
    const b = make('button', 'rec-session-del', '🗑');
    b.type = 'button';
    b.title = model.running ? 'Stop the recording before deleting it' : 'Delete this recording';
    b.addEventListener('click', async (e) => {
      e.stopPropagation();
      if (model.running) {
        toast('Stop the recording first', { type: 'warn' });
        return;
      }
      const label = model.deleteLabel;
      const ok = await confirm(`Delete "${label}"? The recording file is removed from disk.`, { okLabel: 'Delete', danger: true });
      if (!ok) return;
      try {
        await invoke(model.kind ? 'delete_tracked_recording' : 'delete_recording_session', { id: row.id });
      } catch (err) {
        toast(`Delete failed: ${err}`, { type: 'error' });
        renderRecordingSessions();
        return;
      }
      refreshAll();
      toast(`Deleted "${label}".`, { type: 'success' });
    });
    return b;
  }

  async function renderRecordingSessions() {
    const list = el('rec-sessions-list');
    if (!list || !invoke) return;
    let rows;
    try {
      rows = await invoke('list_recording_sessions', {});
    } catch {
      list.replaceChildren(emptyLine('Could not read the recordings catalogue'));
      return;
    }
    rows = Array.isArray(rows) ? rows : [];
    if (rows.length === 0) {
      list.replaceChildren(emptyLine('No recordings yet — press ⏺ above to make one.'));
      return;
    }
    const scroll = list.scrollTop;
    list.replaceChildren();
    const now = nowS();
    let anySaving = false;
    for (const row of rows.slice(0, MAX_SESSION_ROWS)) {
      const m = sessionRowModel(row, now);
      const r = make('div', `rec-session-row${m.running ? ' running' : ''}${m.degraded ? ' rec-session-degraded' : ''}`);
      r.title = m.running ? 'Still recording — press ⏹ above to stop it, then play it back' : describeScene(row.scene) || String(row.id);
      r.dataset.id = String(row.id);
      const main = make('div', 'rec-session-main');
      main.append(make('div', 'rec-session-rowname', String(m.name ?? '')), make('div', 'rec-recent-meta', m.meta));
      r.append(make('span', 'rec-recent-icon', m.icon), main);
      if (m.canSave) {
        r.classList.add('has-convert');
        r.append(saveButton(row, m));
      }
      r.append(deleteButton(row, m));
      if (!m.running) r.addEventListener('click', () => playback?.loadSessionForPlayback(row.id));
      if (m.saving) anySaving = true;
      list.append(r);
    }
    if (rows.length > MAX_SESSION_ROWS) list.append(emptyLine(`…${rows.length - MAX_SESSION_ROWS} older recording(s)`));
    list.scrollTop = scroll;
    if (anySaving) {
      if (savingTimer !== null) clearTimer(savingTimer);
      savingTimer = setTimer(() => {
        savingTimer = null;
        renderRecordingSessions();
      }, SAVING_RERENDER_MS);
    }
  }

  async function deleteAllRecordings() {
    if (!invoke) return;
    let rows;
    try {
      rows = await invoke('list_recording_sessions', {});
    } catch (e) {
      toast(`Could not read the recordings catalogue: ${e}`, { type: 'error' });
      return;
    }
    rows = Array.isArray(rows) ? rows : [];
    const running = rows.some((r) => r.endedTs === null || r.endedTs === undefined);
    const n = rows.filter((r) => r.endedTs !== null && r.endedTs !== undefined).length;
    if (n === 0) {
      renderRecordingSessions();
      toast(running ? 'Only the recording in progress is left — stop it first.' : 'There are no recordings to delete.', { type: 'warn' });
      return;
    }
    if (!(await confirm(deleteAllConfirmText(n, running), { okLabel: 'Delete all', danger: true }))) return;
    let result;
    try {
      result = await invoke('delete_all_recording_sessions', {});
    } catch (e) {
      toast(`Delete failed: ${e}`, { type: 'error', duration: 9000 });
      renderRecordingSessions();
      return;
    }
    refreshAll();
    const [text, type] = deleteAllResultToast(result);
    toast(text, { type });
  }

  async function renderRecordingFiles() {
    const list = el('rec-recent-list');
    if (!list || !invoke) return;
    let entries;
    try {
      entries = await invoke('list_recordings', {});
    } catch {
      list.replaceChildren(emptyLine('Failed to list folder'));
      return;
    }
    entries = Array.isArray(entries) ? entries : [];
    if (entries.length === 0) {
      list.replaceChildren(emptyLine('No files yet — they appear once a recording has written to disk.'));
      return;
    }
    list.replaceChildren();
    const now = nowS();
    for (const entry of entries.slice(0, MAX_FILE_ROWS)) {
      const m = fileRowModel(entry, now);
      const r = make('div', 'rec-recent-row');
      r.title = m.path;
      r.append(make('span', 'rec-recent-icon', m.icon), make('span', 'rec-recent-kind', m.kindText), make('span', 'rec-recent-meta', m.meta));
      r.addEventListener('click', () => {
        if (playback?.isContainerPath(m.path)) playback.openContainerForPlayback(m.path, 'open');
        else playback?.loadRecordingFileForPlayback(m.path);
      });
      list.append(r);
    }
    if (entries.length > MAX_FILE_ROWS) list.append(emptyLine(`…${entries.length - MAX_FILE_ROWS} more in the folder`));
  }

  async function refreshRecordingStatus() {
    try {
      refreshTrackList();
    } catch (e) {
      console.warn('[record] tracked list refresh failed', e);
    }
    if (!invoke) return;
    let st;
    try {
      st = await invoke('get_recording_status', {});
    } catch {
      return;
    }
    const box = el('rec-status');
    if (!box || !st) return;
    const m = statusModel(st, settings?.recRetentionMin, nowS(), sleepGapSec());
    const path = el('rec-path-value');
    if (path) path.textContent = m.path;
    box.replaceChildren(...m.rows.map(([k, v]) => {
      const r = make('div', 'rec-row');
      r.append(make('span', 'rec-k', k), make('span', 'rec-v', v));
      return r;
    }));
    const est = el('rec-estimate');
    if (est) est.textContent = m.estimate;
  }

  function startRecordingStatusPolling() {
    if (statusTimer !== null) return;
    statusTimer = setRepeat(() => refreshRecordingStatus(), STATUS_POLL_MS);
  }

  async function pickRecordingsFolder() {
    if (!openFolderDialog || !invoke) {
      toast('Folder picker unavailable', { type: 'error' });
      return;
    }
    let chosen;
    try {
      chosen = await openFolderDialog({ directory: true, multiple: false, title: 'Choose a folder for recordings' });
    } catch (e) {
      toast(`Folder picker failed: ${e}`, { type: 'error' });
      return;
    }
    const path = typeof chosen === 'string' ? chosen : Array.isArray(chosen) ? chosen[0] : chosen?.path;
    if (!path) return;
    try {
      await invoke('set_recording_folder', { path });
    } catch (e) {
      toast(`Could not switch folder: ${e}`, { type: 'error' });
      return;
    }
    setTimer(() => {
      refreshRecordingStatus();
      renderRecordingSessions();
      renderRecordingFiles();
    }, 400);
  }

  return {
    renderRecordingSessions, deleteAllRecordings, renderRecordingFiles, refreshRecordingStatus,
    startRecordingStatusPolling, pickRecordingsFolder, refreshAll,
  };
}
