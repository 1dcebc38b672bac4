// The page's domains in registry order (the order the boot installs, renders and frees them),
// and the members the page calls on each beyond the layer contract. The boot checks both.
import { createRegistry } from '../core/domains.js';
import aircraft from './aircraft/index.js';
import ships from './ships/index.js';
import satellites from './satellites/index.js';
import transit from './transit/index.js';
import cameras from './cameras/index.js';
import weather from './weather/index.js';
import online from './online/index.js';
import recording from './recording/index.js';
import playback from './playback/index.js';

export const DOMAIN_LAYERS = Object.freeze({ aircraft, ships, satellites, transit, cameras, weather, online, recording, playback });

export const PAGE_CALLS = Object.freeze({
  aircraft: ['pushAircraftLastSeenWindow', 'clearFlightRoute', 'pushPremiumBox', 'pushAircraftBroadcastPrefs'],
  ships: ['pushShipBroadcastPrefs', 'pushShipsLastSeenWindow'],
  satellites: ['applySkyWatch', 'redrawSelectedOrbit', 'clearSelectedOrbit', 'clearFootprint'],
  transit: ['loadTransitAgencies', 'redrawStaticTransit', 'dropTransitGeometry', 'renderTransitTab'],
  cameras: ['rebuildCameraFeatures', 'loadCameraCatalogue', 'releaseDetailsMedia', 'loadRoadCameras', 'refreshKeyedRoadCameras', 'openCameraViewer'],
  weather: ['applyRadiosondes', 'setWeatherEnabled', 'openPointWeather', 'redrawWeatherLegends', 'wireWeatherHover', 'wireWeatherLegend', 'enableWeatherLayer', 'disableWeatherLayer', 'setForecastHour'],
  online: ['applyConnectivityStatus', 'checkAnnouncementsAtBoot', 'reloadCommunityCameras', 'wireCommunityCameraDialog'],
  recording: [
    'listenAutoRecord', 'resumePackagingAtBoot', 'refreshRecordingStatus', 'evaluateWholeMapAutoRecord', 'sendRecordingCameraEvent',
    'syncRecordButton', 'startManualSession', 'stopSession', 'refreshSessionsList', 'renderRecordingTab', 'openRecordContextMenu',
    'syncActiveSession',
  ],
  playback: [
    'wirePlaybackBar', 'listenDroppedRecordings', 'stopPlayback', 'togglePlayback', 'stepPlaybackSpeed', 'seekPlayback', 'jumpRecordedFrame',
    'openContainerForPlayback', 'loadRecordingFileForPlayback', 'loadSessionForPlayback', 'pickRecordingForPlayback', 'isContainerPath',
  ],
});

export function createDomainRegistry(layers = DOMAIN_LAYERS, extras = PAGE_CALLS) {
  return createRegistry(layers, { extras });
}
