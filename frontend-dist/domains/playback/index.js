// Playback: the layer object the shell calls (contract in core/domains.js). `start` creates the
// playback controller (playbackControls.js) from the page context; the bar's buttons, the
// keyboard and the recordings panel reach it through the members below.
import { stubLayer } from '../../core/domains.js';
import { writeSetting } from '../../core/settings.js';
import { setStatus } from '../../shell/chrome.js';
import { createPlaybackControls } from './playbackControls.js';
import { isContainerPath } from './playbackText.js';

let controls = null;
const call = (fn) => (...args) => (controls ? controls[fn](...args) : undefined);
const callAsync = (fn) => (...args) => (controls ? controls[fn](...args) : Promise.resolve(false));

const playback = stubLayer('playback', {
  start(page) {
    const { map, uiState, settings, invoke, listen, doc, ui, domains, dayNight, basemaps, dialog } = page;
    const layer = (n) => domains?.get(n);
    const own = (n, member) => !!domains && member in layer(n) && typeof layer(n)[member] === 'function';
    controls = createPlaybackControls({
      doc, map, uiState, settings, invoke, listen,
      openFileDialog: dialog?.open ? (o) => dialog.open(o) : null,
      toast: (text, opts) => ui.toast(text, opts),
      setStatus: (text, kind) => setStatus(doc, text, kind),
      layers: {
        aircraft: layer('aircraft'), ships: layer('ships'), satellites: layer('satellites'), transit: layer('transit'), weather: layer('weather'),
      },
      eachLayer: (member) => domains?.each(member),
      reapplyLayerFilters: () => ui.reapplyLayerFilters(),
      dayNight,
      basemaps,
      filters: ui.filters,
      setSetting: (key, value) => writeSetting(settings, key, value, { apply: ui.apply, save: ui.save }),
      // The recording layer's own scene text and camera report, where it has them.
      describeScene: (scene) => (own('recording', 'describeScene') ? layer('recording').describeScene(scene) : ''),
      recording: {
        sessionRunning: () => !!uiState.recSession,
        reportCamera: () => (own('recording', 'reportCurrentCamera') ? layer('recording').reportCurrentCamera() : layer('recording').sendRecordingCameraEvent()),
      },
      refreshStatusCard: () => ui.pollStatus?.(),
    });
    playback.controls = controls;
  },
  wirePlaybackBar: call('wirePlaybackBar'),
  listenDroppedRecordings: callAsync('initPlaybackOpeners'),
  stopPlayback: callAsync('stopPlayback'),
  togglePlayback: call('togglePlayback'),
  stepPlaybackSpeed: call('changeSpeed'),
  seekPlayback: call('seekBy'),
  jumpRecordedFrame: call('stepFrame'),
  openContainerForPlayback: callAsync('openContainerForPlayback'),
  loadRecordingFileForPlayback: callAsync('loadRecordingFileForPlayback'),
  loadSessionForPlayback: callAsync('loadSessionForPlayback'),
  pickRecordingForPlayback: callAsync('pickRecordingForPlayback'),
  isContainerPath,
  controls: null,
});

export default playback;
