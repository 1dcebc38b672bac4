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

let controls = null;
let page = null;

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
    startRecordingPanels(p, { controls, describeScene: (scene) => describeScene(scene, styleLabel) });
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
}, {
  extras: ['openRecordContextMenu'],
  asyncExtras: ['listenAutoRecord'],
});

export default layer;
