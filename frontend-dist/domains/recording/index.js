// Recording: the layer object the shell calls (contract in core/domains.js). It binds the
// recording controls (controls.js) to the map, the bridge and the shell; the recordings panel's
// members forward to the panel's own modules. Until `start` has run every member does nothing.
import { stubLayer } from '../../core/domains.js';
import { saveSettings } from '../../core/settings.js';
import {
  createRecordingControls, captureSceneFrom, currentViewOf, describeScene, defaultRecordingName, sessionElapsedSeconds,
} from './controls.js';
import { watchPackaging, resumePackagingWatch } from './packagingWatch.js';
import { startRecordingPanels, recordingPanels } from './panels.js';
import { createTracking } from './tracking.js';
import { setStatus } from '../../shell/chrome.js';
import { isLayerOn } from '../../core/state.js';

let controls = null;
let tracking = null;
let page = null;
// Asked for before the layer started: the listener is registered by start.
let listenWanted = false;

// The recordings panel (list, status, the settings tab and the packaging watch's set-up) lives in
// panels.js; these are the calls the controls and the page make on it.
const panel = recordingPanels;

function styleLabel(key) {
  const sel = page?.doc?.getElementById('style-select');
  for (const o of sel?.options ?? []) if (o.value === key) return o.textContent || key;
  return key;
}

const run = (fn, fallback) => (...args) => (controls ? fn(...args) : fallback);

const layer = stubLayer('recording', {
  start(p) {
    page = p;
    const storage = (() => {
      try {
        return p.doc?.defaultView?.sessionStorage ?? globalThis.sessionStorage ?? null;
      } catch {
        return null;
      }
    })();
    controls = createRecordingControls({
      invoke: p.invoke,
      doc: p.doc,
      uiState: p.uiState,
      settings: p.settings,
      save: () => (p.ui?.save ? p.ui.save() : saveSettings(p.settings)),
      toast: (text, opts) => p.ui?.toast?.(text, opts),
      captureScene: () => captureSceneFrom({ map: p.map, uiState: p.uiState, settings: p.settings, filters: p.ui?.filters }),
      currentView: () => currentViewOf(p.map),
      watchPackaging: (id, name) => watchPackaging(id, name),
      refreshRecordingStatus: () => panel.refreshRecordingStatus(),
      renderRecordingSessions: () => panel.renderRecordingSessions(),
      refreshStatusCard: () => p.ui?.pollStatus?.(),
      storage,
    });
    tracking = createTracking({
      doc: p.doc,
      invoke: p.invoke,
      listen: p.listen,
      uiState: p.uiState,
      toast: (text, opts) => p.ui?.toast?.(text, opts),
      setStatusText: (text, kind) => setStatus(p.doc, text, kind),
      refreshStatusCard: () => p.ui?.pollStatus?.(),
      refreshRecordingControls: () => controls?.refreshRecordingControls(),
      refreshRecordingStatus: () => panel.refreshRecordingStatus(),
      renderRecordingSessions: () => panel.renderRecordingSessions(),
      renderRecordingFiles: () => panel.renderRecordingFiles(),
      showSleepNotice: () => controls?.showSleepNotice(),
      isLayerOn: (d) => isLayerOn(p.uiState, d),
      rebuildLayerFilters: () => p.ui?.reapplyLayerFilters?.(),
    });
    startRecordingPanels(p, {
      controls,
      describeScene: (scene) => describeScene(scene, styleLabel),
      refreshTrackList: () => tracking.refreshTrackList(),
    });
    if (listenWanted) tracking.listenAutoRecord();
  },
  renderEveryMs: () => 0,

  // What the page and the settings call.
  startManualSession: run(() => controls.startRecording({ auto: false }), Promise.resolve(null)),
  stopSession: run(() => controls.stopRecording(), Promise.resolve(null)),
  syncRecordButton: run(() => controls.refreshRecordingControls()),
  syncActiveSession: run(() => controls.startUp(), Promise.resolve()),
  evaluateWholeMapAutoRecord: run(() => controls.checkEmergencyAutoRecord(), Promise.resolve()),
  sendRecordingCameraEvent: run(() => controls.reportCameraAfterMove()),
  refreshRecordingStatus: () => panel.refreshRecordingStatus(),
  refreshSessionsList: () => panel.renderRecordingSessions(),
  renderRecordingTab: (body) => panel.buildRecordingTab(body),
  resumePackagingAtBoot: () => resumePackagingWatch(),

  // The controls by their own names, for the recordings tab and playback.
  startRecording: run((opts) => controls.startRecording(opts), Promise.resolve(null)),
  stopRecording: run(() => controls.stopRecording(), Promise.resolve(null)),
  refreshRecordingControls: run(() => controls.refreshRecordingControls()),
  showSleepNotice: run(() => controls.showSleepNotice(), Promise.resolve(false)),
  applyRecordingEnabled: run((on) => controls.applyRecordingEnabled(on), Promise.resolve(null)),
  reportCurrentCamera: run(() => controls.reportCurrentCamera()),
  resetCameraSpacing: run(() => controls.resetCameraSpacing()),
  describeScene: (scene) => describeScene(scene, styleLabel),
  defaultRecordingName,
  sessionElapsedSeconds,

  // Per-object tracking and auto-record (tracking.js).
  openRecordContextMenu: (e, domain, props) => tracking?.openTrackMenu(e, domain, props),
  openTrackMenu: (e, domain, props) => tracking?.openTrackMenu(e, domain, props),
  hideTrackMenu: () => tracking?.hideTrackMenu(),
  refreshTrackList: () => (tracking ? tracking.refreshTrackList() : Promise.resolve()),
  stopTracking: (id) => (tracking ? tracking.stopTracking(id) : Promise.resolve(null)),
  listenAutoRecord: () => {
    listenWanted = true;
    return tracking ? tracking.listenAutoRecord() : Promise.resolve();
  },
});

export default layer;
