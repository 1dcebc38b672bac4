// Recording: the layer object the shell calls (contract in core/domains.js). The recordings panel
// and the settings tab come from panels.js; the other members do nothing until the layer's own
// work fills them.
import { stubLayer } from '../../core/domains.js';
import { startRecordingPanels, recordingPanels } from './panels.js';
import { resumePackagingWatch } from './packagingWatch.js';

export default stubLayer('recording', {
  start(page) {
    startRecordingPanels(page);
  },
  refreshRecordingStatus: () => recordingPanels.refreshRecordingStatus(),
  refreshSessionsList: () => recordingPanels.renderRecordingSessions(),
  renderRecordingTab: (body) => recordingPanels.buildRecordingTab(body),
  resumePackagingAtBoot: () => resumePackagingWatch(),
}, {
  extras: [
    'refreshRecordingStatus', 'evaluateWholeMapAutoRecord', 'sendRecordingCameraEvent', 'syncRecordButton',
    'refreshSessionsList', 'renderRecordingTab', 'openRecordContextMenu',
  ],
  asyncExtras: ['listenAutoRecord', 'resumePackagingAtBoot', 'startManualSession', 'stopSession'],
});
