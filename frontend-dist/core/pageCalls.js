// The members the page calls on each domain's layer beyond the layer contract (core/domains.js);
// the boot checks every layer for them.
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
