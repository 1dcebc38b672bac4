// The display settings record: the schema's defaults overlaid with what local storage holds.
// The full schema (labels, bounds, the panel) belongs to the settings panel; these are the
// defaults every other module may rely on until a key is stored.

export const SETTINGS_STORAGE_KEY = 'vantorix-settings-v2';

export const SETTINGS_DEFAULTS = Object.freeze({
  dayNight: false,
  nightOpacity: 0.42,
  twilightBands: false,
  radiosondes: false,
  showTimeOnClick: false,
  maxAircraft: 200,
  maxShips: 200,
  maxSatellites: 200,
  maxGround: 200,
  maxCameras: 1000,
  showYouTubeCams: true,
  showCommunityCams: true,
  showRoadCamsVideo: false,
  showRoadCamsStill: false,
  showRoadCamsOffline: false,
  offlineShipsWindow: '6h',
  lostAircraftWindow: 'off',
  freeMemoryOnToggleOff: true,
  alarmEnabled: true,
  showTrails: false,
  groundColorMode: 'mode',
  trailMaxPoints: 8,
  trailMinZoom: 1,
  smoothingMs: 600,
  iconScale: 2,
  shipIconScale: 1.5,
  labelDetail: 'off',
  notableOnly: false,
  notableRings: false,
  isolateWatched: false,
  mapBrightness: 1,
  mapContrast: 1,
  satVisibleNow: false,
  airportBoardRadiusKm: 55,
  seaportBoardRadiusKm: 40,
  shipColorMode: 'status',
  aircraftColorMode: 'status',
  satelliteColorMode: 'single',
  satOrbitMode: 'ring',
  airportScope: 'major',
  seaportScope: 'major',
  renderTickMs: 400,
  autoReloadMin: 0,
  heatmapAircraft: false,
  heatmapShips: false,
  heatmapSatellites: false,
  heatmapGround: false,
  heatmapCameras: false,
  heatmapHideIcons: false,
  unitTemperature: 'C',
  unitDistance: 'metric',
  unitSpeed: 'kmh',
  unitPressure: 'hPa',
  recEnabled: false,
  recRetentionMin: 60,
  autoRecordEmergencies: false,
  autoRecordEmergencyObjects: false,
  recKeepAwake: true,
});

// Stored keys outside the defaults are kept, so a newer page's settings survive an older one.
export function loadSettings(storage = globalThis.localStorage) {
  const out = { ...SETTINGS_DEFAULTS };
  try {
    const stored = JSON.parse(storage?.getItem(SETTINGS_STORAGE_KEY) ?? 'null');
    if (stored && typeof stored === 'object' && !Array.isArray(stored)) Object.assign(out, stored);
  } catch {
    /* unreadable storage: the defaults */
  }
  return out;
}

export function saveSettings(settings, storage = globalThis.localStorage) {
  try {
    storage?.setItem(SETTINGS_STORAGE_KEY, JSON.stringify(settings));
  } catch {
    /* storage full or refused: the settings stay in memory */
  }
}
