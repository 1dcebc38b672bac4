// Puts the recordings panel, the recording settings tab and the packaging watch together from the
// page context. The recording layer calls `startRecordingPanels` from its `start` and hands over
// its recording controls (start, stop, the record button's refresh, the default name, the scene
// text); the members below are what the shell and the layer call afterwards.
import { createRecordingsPanel } from './recordingsPanel.js';
import { createRecordingTab } from './recordingTab.js';
import { configurePackagingWatch } from './packagingWatch.js';

let panel = null;
let tab = null;

export function startRecordingPanels(page, { controls = {}, describeScene = () => '', refreshTrackList = () => {} } = {}) {
  const { doc, settings, invoke, ui, uiState, domains, dialog } = page;
  const playback = domains?.get('playback') ?? null;
  const toast = (text, opts) => ui.toast(text, opts);
  panel = createRecordingsPanel({
    doc, settings, invoke, toast,
    confirm: (text, opts) => ui.confirm(text, opts),
    openFolderDialog: dialog?.open ? (o) => dialog.open(o) : null,
    playback,
    describeScene,
    refreshTrackList,
    sleepGapSec: () => uiState.lastSleepGapSec ?? 0,
  });
  tab = createRecordingTab({
    doc, invoke, toast, panel, controls, refreshTrackList,
    session: () => uiState.recSession ?? null,
    setSessionName: (name) => {
      if (uiState.recSession) uiState.recSession.name = name;
    },
    pickRecordingForPlayback: () => playback?.pickRecordingForPlayback(),
  });
  configurePackagingWatch({
    invoke,
    toast,
    onDone: () => panel.refreshAll(),
    onFailed: () => panel.renderRecordingSessions(),
  });
  return { panel, tab };
}

export const recordingPanels = {
  renderRecordingSessions: () => panel?.renderRecordingSessions(),
  renderRecordingFiles: () => panel?.renderRecordingFiles(),
  refreshRecordingStatus: () => panel?.refreshRecordingStatus(),
  deleteAllRecordings: () => panel?.deleteAllRecordings(),
  pickRecordingsFolder: () => panel?.pickRecordingsFolder(),
  buildRecordingTab: (body) => tab?.buildRecordingTab(body),
};
