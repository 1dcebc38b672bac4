// Recording: the layer object the shell calls (contract in core/domains.js). Every member does
// nothing until the layer's own work fills it.
import { stubLayer } from '../../core/domains.js';

export default stubLayer('recording', {}, {
  extras: [
    'refreshRecordingStatus', 'evaluateWholeMapAutoRecord', 'sendRecordingCameraEvent', 'syncRecordButton',
    'refreshSessionsList', 'renderRecordingTab', 'openRecordContextMenu',
  ],
  asyncExtras: ['listenAutoRecord', 'resumePackagingAtBoot', 'startManualSession', 'stopSession'],
});
