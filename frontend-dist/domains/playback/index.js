// Playback: the layer object the shell calls (contract in core/domains.js). Every member does
// nothing until the layer's own work fills it.
import { stubLayer } from '../../core/domains.js';

export default stubLayer('playback', {}, {
  extras: ['wirePlaybackBar', 'listenDroppedRecordings', 'stopPlayback', 'togglePlayback', 'stepPlaybackSpeed', 'seekPlayback', 'jumpRecordedFrame'],
});
