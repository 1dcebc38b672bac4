// Whole-map recording from the page: starting and stopping a session, the record button, the
// session line and the REC indicator, the emergency auto-record, the sleep notice and the camera
// reports that give a recording its camera track. The text helpers are pure; the controls take
// the bridge, the document, the clock and the timers as arguments, so node's test runner drives
// the real state machine with a fake bridge.

import { captureView } from '../../core/views.js';

export const EMERGENCY_HOLD_S = 45;
export const EMERGENCY_CHECK_MS = 2000;
export const CAMERA_SPACING_MS = 1000;
export const REFRESH_MS = 1000;
export const SLEEP_NOTICE_MS = 14000;
export const SLEEP_SURFACED_KEY = 'vx_sleep_events_surfaced';

export const NEEDS_DESKTOP_TEXT = 'Recording needs the desktop app';
export const NO_LAYERS_TEXT =
  'Recording started with no data layers on — turn on Aircraft / Ships / Satellites / Transit to capture anything.';
export const NOT_RECORDING_TEXT =
  'Not recording. Press ⏺ to capture the map — the current view, layers and filters are saved with it.';
export const EMERGENCY_STOPPED_TEXT = '⏹ Emergency recording stopped';
export const INDICATOR_TITLE = 'Recording — click to open the Recording tab';

const pad2 = (n) => String(n).padStart(2, '0');
const localDateTime = (d) =>
  `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;

export function defaultRecordingName(date = new Date()) {
  return `Recording ${localDateTime(date)}`;
}

// The date-and-time part of the default name, for the emergency auto-record's own name.
export function emergencyRecordingName(date = new Date()) {
  return `Emergency auto-record ${localDateTime(date)}`;
}

export function sessionElapsedSeconds(session, nowS = Math.floor(Date.now() / 1000)) {
  if (!session) return 0;
  const end = Number.isFinite(session.endedTs) ? session.endedTs : Math.floor(nowS);
  const start = Number.isFinite(session.startedTs) ? session.startedTs : 0;
  return Math.max(0, end - start);
}

// H:MM:SS from one hour on, M:SS below.
export function formatElapsed(sec) {
  const s = Math.max(0, Math.floor(Number(sec) || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s % 60)}` : `${m}:${pad2(s % 60)}`;
}

export function describeScene(scene, styleLabel = (k) => k) {
  if (!scene || typeof scene !== 'object' || Array.isArray(scene)) return '';
  const style = scene.style ? styleLabel(scene.style) || scene.style : '—';
  const layers = scene.layers && typeof scene.layers === 'object' ? Object.values(scene.layers).filter(Boolean).length : 0;
  const zoom = typeof scene.zoom === 'number' && Number.isFinite(scene.zoom) ? scene.zoom.toFixed(1) : '?';
  return `Scene: ${style} · ${layers} layer${layers === 1 ? '' : 's'} · zoom ${zoom}`;
}

const round = (v, places) => {
  const f = 10 ** places;
  const n = Number(v);
  return Number.isFinite(n) ? Math.round(n * f) / f : 0;
};

// The arguments of one camera report, or null for a view without a finite position.
export function cameraArgs(view) {
  if (!view || !Number.isFinite(view.lng) || !Number.isFinite(view.lat)) return null;
  return {
    lng: round(view.lng, 5),
    lat: round(view.lat, 5),
    zoom: round(view.zoom, 3),
    bearing: round(view.bearing, 2),
    pitch: round(view.pitch, 2),
  };
}

export function sleepNoticeText(gapSec) {
  const n = Math.max(1, Math.round((Number(gapSec) || 0) / 60));
  return `The machine slept ${n} min during recording — that period is missing from the file.`;
}

export function emergencyStartText(count) {
  return `🔴 Recording — ${count} emergency${count > 1 ? ' events' : ''} detected`;
}

// The session line under the record button.
export function sessionSinceText(session, nowS) {
  if (!session) return NOT_RECORDING_TEXT;
  const what = session.auto === true ? '🚨 Auto-recording' : 'Recording';
  const since = Number.isFinite(session.startedTs) && session.startedTs > 0
    ? (() => {
      const d = new Date(session.startedTs * 1000);
      return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
    })()
    : '—';
  return `${what} ${formatElapsed(sessionElapsedSeconds(session, nowS))} · since ${since}`;
}

// The REC indicator's text: the recording part and the tracking part; empty hides it.
export function indicatorText(session, nowS, trackedCount = 0) {
  const parts = [];
  if (session) parts.push(`${session.auto === true ? 'AUTO ' : ''}REC ${formatElapsed(sessionElapsedSeconds(session, nowS))}`);
  if (trackedCount > 0) parts.push(`⏺ Tracking ${trackedCount} object${trackedCount === 1 ? '' : 's'}`);
  return parts.join(' · ');
}

const errorText = (e) => (typeof e === 'string' ? e : e?.message ?? String(e));

/**
 * The recording controls bound to one page.
 * deps: invoke (null outside the desktop shell), doc, uiState, settings, save(), toast(text, {type,
 * duration}), captureScene(), currentView(), styleLabel(key), watchPackaging(id, name),
 * refreshRecordingStatus(), renderRecordingSessions(), refreshStatusCard(), storage (session
 * storage), nowMs(), timers {setInterval, clearInterval, setTimeout, clearTimeout}, log.
 */
export function createRecordingControls(deps) {
  const {
    invoke = null, doc = null, uiState, settings, save = () => {}, toast = () => {},
    captureScene = () => ({}), currentView = () => null,
    watchPackaging = () => {}, refreshRecordingStatus = () => {}, renderRecordingSessions = () => {},
    refreshStatusCard = () => {}, storage = null, nowMs = () => Date.now(),
    timers = globalThis, log = console,
  } = deps;
  if (uiState.recSession === undefined) uiState.recSession = null;
  uiState.emergRec ??= { autoStarted: false, clearedAt: 0 };
  uiState.lastSleepGapSec ??= 0;

  let pendingStart = null;
  let refreshTimer = null;
  let lastCameraMs = 0;
  let cameraTimer = null;

  const nowS = () => Math.floor(nowMs() / 1000);
  const el = (id) => doc?.getElementById?.(id) ?? null;
  const quietly = (fn) => {
    try {
      const r = fn();
      if (r && typeof r.catch === 'function') r.catch(() => {});
    } catch {
      /* a panel that is not there yet */
    }
  };
  const afterChange = () => {
    quietly(refreshRecordingStatus);
    quietly(renderRecordingSessions);
    quietly(refreshStatusCard);
  };

  function startTimer() {
    if (refreshTimer === null) refreshTimer = timers.setInterval(() => refreshRecordingControls(), REFRESH_MS);
  }
  function stopTimer() {
    if (refreshTimer !== null) timers.clearInterval(refreshTimer);
    refreshTimer = null;
  }

  function trackedCount() {
    const t = uiState.trackedIds ?? {};
    return ['aircraft', 'ships', 'satellites', 'ground'].reduce((n, d) => n + (t[d]?.size ?? 0), 0);
  }

  function refreshRecordingControls() {
    const s = uiState.recSession;
    const recording = !!s;
    const now = nowS();
    const btn = el('rec-record-btn');
    if (btn) {
      btn.classList.toggle('recording', recording);
      btn.textContent = recording ? '⏹' : '⏺';
      const label = recording ? 'Stop recording' : 'Start recording';
      btn.title = label;
      btn.setAttribute('aria-label', label);
    }
    const label = el('rec-record-label');
    if (label) label.textContent = recording ? 'Stop' : 'Record';
    const since = el('rec-session-since');
    if (since) {
      since.classList.toggle('live', recording);
      since.textContent = sessionSinceText(s, now);
    }
    const name = el('rec-session-name');
    if (name && recording && doc.activeElement !== name) name.value = s.name ?? '';
    const ind = el('rec-indicator');
    if (ind) {
      const text = indicatorText(s, now, trackedCount());
      ind.hidden = text === '';
      const span = el('rec-indicator-text');
      if (span && text !== '') span.textContent = text;
    }
  }

  // The view to report: the live view, or during playback the live view saved when it began.
  function cameraForRecording() {
    const pb = uiState.playback;
    if (!pb?.active) return currentView();
    const live = pb.liveScene;
    return live && Number.isFinite(live.lng) && Number.isFinite(live.lat) ? live : null;
  }

  function reportCamera(view) {
    if (!invoke || !uiState.recSession) return;
    const args = cameraArgs(view);
    if (!args) return;
    lastCameraMs = nowMs();
    Promise.resolve(invoke('record_camera_event', args)).catch(() => {});
  }

  function reportCurrentCamera() {
    if (uiState.playback?.active) return;
    reportCamera(currentView());
  }

  function reportCameraAfterMove() {
    if (!uiState.recSession || uiState.playback?.active) return;
    const since = nowMs() - lastCameraMs;
    if (since >= CAMERA_SPACING_MS) {
      reportCurrentCamera();
      return;
    }
    if (cameraTimer !== null) return;
    cameraTimer = timers.setTimeout(() => {
      cameraTimer = null;
      reportCurrentCamera();
    }, CAMERA_SPACING_MS - since);
  }

  function scene() {
    try {
      return captureScene() ?? {};
    } catch {
      log.warn('[rec] scene capture failed');
      return {};
    }
  }

  function startRecording({ auto = false, name = null } = {}) {
    if (uiState.recSession) return Promise.resolve(uiState.recSession);
    if (pendingStart) return pendingStart;
    if (!invoke) {
      toast(NEEDS_DESKTOP_TEXT, { type: 'warn' });
      return Promise.resolve(null);
    }
    const typed = el('rec-session-name')?.value?.trim?.() ?? '';
    const args = { scene: scene(), name: name || typed || defaultRecordingName(new Date(nowMs())), auto: auto === true };
    pendingStart = (async () => {
      let session;
      try {
        session = await invoke('start_recording_session', args);
      } catch (e) {
        toast(`Could not start recording: ${errorText(e)}`, { type: 'error' });
        return null;
      }
      uiState.recSession = session ?? null;
      if (!uiState.recSession) return null;
      lastCameraMs = 0;
      reportCamera(cameraForRecording());
      const domains = session?.scene?.recordedDomains;
      if (!Array.isArray(domains) || domains.length === 0) toast(NO_LAYERS_TEXT, { type: 'warn', duration: 9000 });
      settings.recEnabled = true;
      save();
      startTimer();
      refreshRecordingControls();
      afterChange();
      return uiState.recSession;
    })().finally(() => {
      pendingStart = null;
    });
    return pendingStart;
  }

  async function stopRecording() {
    const old = uiState.recSession;
    uiState.recSession = null;
    uiState.emergRec.autoStarted = false;
    uiState.emergRec.clearedAt = 0;
    settings.recEnabled = false;
    save();
    stopTimer();
    refreshRecordingControls();
    if (!invoke) return old;
    let reply = null;
    try {
      reply = await invoke('stop_recording_session', {});
    } catch (e) {
      log.warn('[rec] stop failed', e);
    }
    const id = reply?.id ?? old?.id;
    const name = reply?.name ?? old?.name ?? id;
    if (id) quietly(() => watchPackaging(id, name));
    afterChange();
    await showSleepNotice();
    return old;
  }

  async function syncActiveSession() {
    if (!invoke) return;
    let s;
    try {
      s = await invoke('get_active_recording_session', {});
    } catch {
      return;
    }
    uiState.recSession = s ?? null;
    if (uiState.recSession) startTimer();
    else stopTimer();
    refreshRecordingControls();
    await showSleepNotice();
  }

  async function showSleepNotice() {
    if (!invoke) return false;
    let r;
    try {
      r = await invoke('get_sleep_during_recording', {});
    } catch {
      return false;
    }
    const events = typeof r?.events === 'number' ? r.events : 0;
    uiState.lastSleepGapSec = typeof r?.lastGapSec === 'number' ? r.lastGapSec : 0;
    let surfaced = 0;
    try {
      surfaced = Number(storage?.getItem(SLEEP_SURFACED_KEY)) || 0;
    } catch {
      surfaced = 0;
    }
    if (!(events > surfaced)) return false;
    try {
      storage?.setItem(SLEEP_SURFACED_KEY, String(events));
    } catch {
      /* storage refused: the notice may show again after a reload */
    }
    toast(sleepNoticeText(uiState.lastSleepGapSec), { type: 'warn', duration: SLEEP_NOTICE_MS });
    return true;
  }

  // On the first style load: the controls, then the backend's session; without one the backend's
  // recording switch (on at program start) is turned off.
  async function startUp() {
    refreshRecordingControls();
    await syncActiveSession();
    if (uiState.recSession) return;
    settings.recEnabled = false;
    save();
    if (invoke) Promise.resolve(invoke('set_recording_enabled', { enabled: false })).catch(() => {});
  }

  function applyRecordingEnabled(on) {
    if (on) return startRecording({ auto: false });
    if (uiState.recSession || settings.recEnabled === true) return stopRecording();
    return Promise.resolve(null);
  }

  async function stopEmergencyRecording() {
    if (!uiState.emergRec.autoStarted) return;
    uiState.emergRec.autoStarted = false;
    uiState.emergRec.clearedAt = 0;
    await stopRecording();
    toast(EMERGENCY_STOPPED_TEXT, { type: 'info' });
  }

  function checkEmergencyAutoRecord() {
    const er = uiState.emergRec;
    if (settings.autoRecordEmergencies !== true) {
      if (er.autoStarted) return stopEmergencyRecording();
      return Promise.resolve();
    }
    const counts = uiState.emergencyCounts ?? {};
    const count = (Number(counts.aircraft) || 0) + (Number(counts.ships) || 0);
    if (count > 0) {
      er.clearedAt = 0;
      if (er.autoStarted || uiState.recSession) return Promise.resolve();
      er.autoStarted = true;
      return startRecording({ auto: true, name: emergencyRecordingName(new Date(nowMs())) }).then((s) => {
        if (!s) er.autoStarted = false;
        else toast(emergencyStartText(count), { type: 'info' });
      });
    }
    if (!er.autoStarted) return Promise.resolve();
    if (er.clearedAt === 0) er.clearedAt = nowS();
    else if (nowS() - er.clearedAt >= EMERGENCY_HOLD_S) return stopEmergencyRecording();
    return Promise.resolve();
  }

  return {
    startRecording, stopRecording, syncActiveSession, showSleepNotice, refreshRecordingControls, startUp,
    applyRecordingEnabled, checkEmergencyAutoRecord, stopEmergencyRecording,
    reportCamera, reportCurrentCamera, reportCameraAfterMove, cameraForRecording,
    describeScene, defaultRecordingName, sessionElapsedSeconds,
    // Playback sets this back to 0 when the live view returns during a session.
    resetCameraSpacing: () => {
      lastCameraMs = 0;
    },
    isRecording: () => !!uiState.recSession,
  };
}

// The current view as a recording's scene: a saved view without its name, stamped in ms as the
// recorded scenes always were.
export function captureSceneFrom({ map, uiState, settings, filters = null, nowMs = Date.now() }) {
  const scene = captureView({ map, uiState, settings, filters, nowMs });
  delete scene.name;
  scene.t = nowMs;
  return scene;
}

export function currentViewOf(map) {
  const c = map.getCenter();
  return { lng: c.lng, lat: c.lat, zoom: map.getZoom(), bearing: map.getBearing(), pitch: map.getPitch() };
}
