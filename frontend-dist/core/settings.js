// The display and recording settings record: its schema, the load with its one-time changes,
// the snap rule of range values, saving, and the change effect of every key. Pure module: the
// effects reach the map, the domains and the backend through the functions handed to
// createSettingsEffects().
import { LAST_SEEN_WINDOWS } from './state.js';

export const SETTINGS_STORAGE_KEY = 'vantorix-settings-v2';
export const AUTORELOAD_MIGRATED_KEY = 'vantorix-autoreload-migrated-v1';

const WINDOW_OPTIONS = LAST_SEEN_WINDOWS.map((w) => ({ value: w.value, label: w.label }));
const WINDOW_VALUES = new Set(LAST_SEEN_WINDOWS.map((w) => w.value));

const toggle = (key, label, dflt) => ({ tab: 'display', key, label, type: 'toggle', default: dflt });
const range = (key, label, min, max, step, dflt) => ({ tab: 'display', key, label, type: 'range', min, max, step, default: dflt });
const select = (key, label, options, dflt) => ({
  tab: 'display', key, label, type: 'select', options: options.map(([value, l]) => ({ value, label: l })), default: dflt,
});
const rec = (entry) => ({ ...entry, tab: 'recording' });

export const SETTINGS_SCHEMA = Object.freeze([
  toggle('dayNight', 'Day/night shading', false),
  range('nightOpacity', 'Night darkness', 0.1, 0.7, 0.02, 0.42),
  toggle('twilightBands', 'Twilight gradient (day · dusk · night)', false),
  toggle('radiosondes', 'Weather balloons (radiosondes)', false),
  toggle('showTimeOnClick', 'Show local time on click', false),
  range('maxAircraft', 'Max aircraft rendered', 10, 50000, 10, 200),
  range('maxShips', 'Max ships rendered', 10, 250000, 10, 200),
  range('maxSatellites', 'Max satellites rendered', 10, 30000, 10, 200),
  range('maxGround', 'Max transit vehicles', 10, 10000, 10, 200),
  range('maxCameras', 'Max cameras rendered', 10, 60000, 10, 1000),
  toggle('showYouTubeCams', 'Curated live streams (YouTube)', true),
  toggle('showCommunityCams', 'Community cameras (user-posted)', true),
  toggle('showRoadCamsVideo', 'Road cameras — live video', false),
  toggle('showRoadCamsStill', 'Road cameras — still images', false),
  toggle('showRoadCamsOffline', 'Road cameras — include offline', false),
  { ...select('offlineShipsWindow', 'Ships — include offline (last-known)', [], '6h'), options: WINDOW_OPTIONS, lastSeenWindow: 'ships' },
  { ...select('lostAircraftWindow', 'Aircraft — show last position before signal loss', [], 'off'), options: WINDOW_OPTIONS, lastSeenWindow: 'aircraft' },
  toggle('freeMemoryOnToggleOff', 'Free memory when objects are unchecked', true),
  toggle('alarmEnabled', 'Alarm sound (alerts)', true),
  toggle('showTrails', 'Show aircraft/ship trails', false),
  select('groundColorMode', 'Transit colour', [
    ['mode', 'By mode  (subway green / bus orange)'],
    ['status', 'By status  (red stopped / green moving)'],
  ], 'mode'),
  range('trailMaxPoints', 'Trail length (points)', 0, 30, 1, 8),
  range('trailMinZoom', 'Trails visible from zoom', 0, 8, 1, 1),
  range('smoothingMs', 'Position smoothing (ms)', 0, 2000, 50, 600),
  range('iconScale', 'Aircraft icon scale', 0.5, 2.5, 0.1, 2),
  range('shipIconScale', 'Ship icon scale', 0.5, 2.5, 0.1, 1.5),
  select('labelDetail', 'On-map labels', [
    ['off', 'Off'],
    ['basic', 'Basic  (callsign / name)'],
    ['extended', 'Extended  (+ altitude / speed)'],
  ], 'off'),
  toggle('notableOnly', 'Show notable / rare only', false),
  toggle('notableRings', 'Ring around notable / rare objects', false),
  toggle('isolateWatched', 'Isolate: show only followed', false),
  range('mapBrightness', 'Map brightness', 0.5, 1.4, 0.05, 1),
  range('mapContrast', 'Map contrast', 0.6, 1.6, 0.05, 1),
  toggle('satVisibleNow', 'Sky-watch: highlight eye-visible satellites now (from map centre)', false),
  range('airportBoardRadiusKm', 'Airport activity radius (km)', 10, 150, 5, 55),
  range('seaportBoardRadiusKm', 'Seaport activity radius (km)', 5, 80, 5, 40),
  select('shipColorMode', 'Ship colour', [
    ['status', 'By status  (red stopped / green moving)'],
    ['type', 'By vessel type  (cargo, tanker, cruise, yacht, ...)'],
  ], 'status'),
  select('aircraftColorMode', 'Aircraft colour', [
    ['status', 'By status  (blue flying / red on ground)'],
    ['category', 'By category  (commercial, cargo, military, private)'],
  ], 'status'),
  select('satelliteColorMode', 'Satellite colour', [
    ['single', 'Single colour  (orange)'],
    ['category', 'By category  (comms, nav, weather, science, station, ...)'],
  ], 'single'),
  select('satOrbitMode', 'Satellite orbit line', [
    ['ring', 'Orbit ring  (closed loop — orbital plane now)'],
    ['track', 'Ground-track  (actual path over rotating Earth)'],
  ], 'ring'),
  select('airportScope', 'Airport detail', [
    ['major', 'Major  (hubs + scheduled-service airports)'],
    ['all', 'All  (incl. minor / private airfields)'],
  ], 'major'),
  select('seaportScope', 'Seaport detail', [
    ['major', 'Major  (large & medium harbours)'],
    ['all', 'All  (incl. small harbours)'],
  ], 'major'),
  range('renderTickMs', 'Render interval (ms)', 100, 1000, 50, 400),
  range('autoReloadMin', 'Auto-reload every N min (0 = off)', 0, 240, 15, 0),
  toggle('heatmapAircraft', 'Aircraft density heatmap', false),
  toggle('heatmapShips', 'Ship density heatmap', false),
  toggle('heatmapSatellites', 'Satellite density heatmap', false),
  toggle('heatmapGround', 'Transit density heatmap', false),
  toggle('heatmapCameras', 'Camera density heatmap', false),
  toggle('heatmapHideIcons', 'Hide icons when heatmap on', false),
  select('unitTemperature', 'Temperature unit', [['C', '°C  (Celsius)'], ['F', '°F  (Fahrenheit)']], 'C'),
  select('unitDistance', 'Distance / altitude unit', [['metric', 'Metric  (m, km)'], ['imperial', 'Imperial  (ft, mi)']], 'metric'),
  select('unitSpeed', 'Speed / wind unit', [['kmh', 'km/h'], ['mph', 'mph'], ['kt', 'knots'], ['ms', 'm/s']], 'kmh'),
  select('unitPressure', 'Pressure unit', [['hPa', 'hPa / mbar'], ['inHg', 'inHg'], ['mmHg', 'mmHg']], 'hPa'),
  rec({ ...toggle('recEnabled', 'Recording enabled', false), hidden: true }),
  rec(range('recRetentionMin', 'Retention (minutes)', 30, 10080, 30, 60)),
  rec(toggle('autoRecordEmergencies', 'Auto-record the whole map during emergencies', false)),
  rec(toggle('autoRecordEmergencyObjects', 'Auto-record emergencies (the object itself)', false)),
  rec(toggle('recKeepAwake', 'Keep computer awake while recording', true)),
].map((e) => Object.freeze(e)));

export const SCHEMA_BY_KEY = new Map(SETTINGS_SCHEMA.map((e) => [e.key, e]));

export const SETTINGS_DEFAULTS = Object.freeze(Object.fromEntries(SETTINGS_SCHEMA.map((e) => [e.key, e.default])));

const decimalsOf = (step) => {
  const text = String(step);
  const dot = text.indexOf('.');
  return dot < 0 ? 0 : text.length - dot - 1;
};

// The grid value nearest to v, written with the step's own decimals so that 0.1 + 0.2 style
// noise never reaches the record; undefined when v is not a finite number.
export function snapRange(entry, v) {
  const n0 = typeof v === 'number' ? v : Number(v);
  if (!Number.isFinite(n0)) return undefined;
  const { min, max, step } = entry;
  if (n0 <= min) return min;
  if (n0 >= max) return max;
  const n = Math.round((n0 - min) / step);
  const value = Number((min + n * step).toFixed(decimalsOf(step)));
  return Math.min(max, Math.max(min, value));
}

// Log lines for ranges whose bounds, step or default do not fit together.
export function schemaProblems(schema = SETTINGS_SCHEMA) {
  const out = [];
  for (const e of schema) {
    if (e.type !== 'range') continue;
    const steps = (e.max - e.min) / e.step;
    if (Math.abs(steps - Math.round(steps)) > 1e-9) {
      const last = Number((e.min + Math.floor(steps + 1e-9) * e.step).toFixed(decimalsOf(e.step)));
      out.push(`[settings] range '${e.key}' is off the step grid: (max ${e.max} - min ${e.min}) is not a multiple of step ${e.step} - the slider will stop at ${last}.`);
    }
    if (e.default < e.min || e.default > e.max || snapRange(e, e.default) !== e.default) {
      out.push(`[settings] range '${e.key}' default ${e.default} is not on its own step grid.`);
    }
  }
  return out;
}

const CAPS_RESET_AT_START = ['maxAircraft', 'maxShips', 'maxSatellites', 'maxGround'];

function readStored(storage) {
  try {
    const parsed = JSON.parse(storage?.getItem(SETTINGS_STORAGE_KEY) ?? 'null');
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

// Loads the record once at page start. Returns the record; `loadSettingsWithNotice` also says
// whether the one-time auto-reload change happened (the boot then shows its notice).
export function loadSettingsWithNotice(storage = globalThis.localStorage, log = console) {
  const stored = readStored(storage);
  const out = { ...SETTINGS_DEFAULTS, ...stored };

  if (!('lostAircraftWindow' in stored) && 'showLostAircraft' in stored) {
    out.lostAircraftWindow = stored.showLostAircraft === true ? '1h' : 'off';
  }
  if (!('offlineShipsWindow' in stored) && 'showOfflineShips' in stored) {
    out.offlineShipsWindow = stored.showOfflineShips === false ? 'off' : '6h';
  }
  delete out.showLostAircraft;
  delete out.showOfflineShips;
  for (const key of ['lostAircraftWindow', 'offlineShipsWindow']) {
    if (!WINDOW_VALUES.has(out[key])) out[key] = SETTINGS_DEFAULTS[key];
  }

  for (const key of CAPS_RESET_AT_START) out[key] = 200;
  if (out.maxCameras === 250) out.maxCameras = 1000;

  let autoReloadNotice = false;
  try {
    if (storage && storage.getItem(AUTORELOAD_MIGRATED_KEY) !== '1') {
      storage.setItem(AUTORELOAD_MIGRATED_KEY, '1');
      if (stored.autoReloadMin === 90) {
        out.autoReloadMin = 0;
        autoReloadNotice = true;
      }
    }
  } catch {
    /* storage refused: the flag stays unset and the value as stored */
  }

  for (const e of SETTINGS_SCHEMA) {
    if (e.type !== 'range') continue;
    const v = out[e.key];
    // null and '' convert to 0 on purpose: they snap to the minimum as they always have.
    const snapped = snapRange(e, typeof v === 'number' ? v : Number(v));
    out[e.key] = snapped === undefined ? e.default : snapped;
  }
  for (const line of schemaProblems()) log?.warn?.(line);
  return { settings: out, autoReloadNotice };
}

export function loadSettings(storage = globalThis.localStorage, log = console) {
  return loadSettingsWithNotice(storage, log).settings;
}

export function saveSettings(settings, storage = globalThis.localStorage) {
  try {
    storage?.setItem(SETTINGS_STORAGE_KEY, JSON.stringify(settings));
  } catch {
    /* storage full or refused: the settings stay in memory */
  }
}

// Writes one key the way every writer must: snapped when it is a range, then its effect, then
// the save. Returns false (and changes nothing) for a range value that is not a number.
export function writeSetting(settings, key, value, { apply, save }) {
  const entry = SCHEMA_BY_KEY.get(key);
  let v = value;
  if (entry?.type === 'range') {
    v = snapRange(entry, value);
    if (v === undefined) return false;
  }
  settings[key] = v;
  apply?.(key);
  save?.();
  return true;
}

// Every schema key back to its default; keys outside the schema stay.
export function resetSettings(settings, { apply, save, rerender }) {
  for (const e of SETTINGS_SCHEMA) settings[e.key] = e.default;
  save?.();
  rerender?.();
  for (const e of SETTINGS_SCHEMA) apply?.(e.key);
}

const call = (fn, ...args) => (typeof fn === 'function' ? fn(...args) : undefined);
const quiet = (p) => Promise.resolve(p).catch(() => {});

// The change effect of every key. `deps` carries the page's services; a missing one does
// nothing. Returns apply(key).
export function createSettingsEffects(settings, deps) {
  const d = deps;
  const legend = () => call(d.rebuildLegend);
  // The layers rebuild their cached labels in their own settingChanged(key); this repaints.
  const relabelAll = () => {
    for (const [name, fn] of [['aircraft', d.renderAircraft], ['ships', d.renderShips], ['satellites', d.renderSatellites]]) {
      try {
        call(fn);
      } catch {
        console.error(`[labels] ${name} repaint failed`);
      }
    }
  };
  const roadCams = () => {
    call(d.loadRoadCameras);
    call(d.rebuildCameraFeatures);
    legend();
  };
  const heatmap = () => {
    call(d.reapplyLayerFilters);
    call(d.applyCameraLayerVisibility);
  };
  const invoke = (name, args) => (d.invoke ? quiet(d.invoke(name, args)) : Promise.resolve());
  const colour = () => {
    call(d.applyColorRules);
    legend();
  };

  const table = {
    notableOnly: () => call(d.reapplyLayerFilters),
    isolateWatched: () => call(d.reapplyLayerFilters),
    notableRings: () => call(d.reapplyLayerFilters),
    heatmapAircraft: heatmap,
    heatmapShips: heatmap,
    heatmapSatellites: heatmap,
    heatmapGround: heatmap,
    heatmapHideIcons: heatmap,
    heatmapCameras: () => call(d.applyCameraLayerVisibility),
    alarmEnabled: () => {
      call(d.refreshAlertToolbar);
      if (settings.alarmEnabled === false) call(d.silenceAlarm);
    },
    mapBrightness: () => call(d.applyMapFilter),
    mapContrast: () => call(d.applyMapFilter),
    satVisibleNow: () => {
      call(d.applySkyWatch);
      const n = call(d.visibleNowCount);
      if (settings.satVisibleNow !== true) return;
      const count = typeof n === 'number' ? n : 0;
      call(d.toast, count > 0
        ? `🔭 ${count} ${count === 1 ? 'satellite' : 'satellites'} eye-visible now from the map centre — look up`
        : '🔭 Sky-watch: nothing is eye-visible from the map centre now — its sky is in daylight (or nothing sunlit is above the horizon). The map dots are all tracked satellites, not eye sightings. Centre on your night-side location.',
      { type: 'info', duration: 9000 });
    },
    iconScale: () => call(d.applyIconScale, 'aircraft'),
    shipIconScale: () => call(d.applyIconScale, 'ships'),
    maxShips: () => quiet(call(d.pushShipBroadcastPrefs)),
    aircraftColorMode: colour,
    shipColorMode: colour,
    satelliteColorMode: colour,
    groundColorMode: colour,
    autoReloadMin: () => call(d.restartAutoReload),
    renderTickMs: () => call(d.restartAircraftTimer),
    satOrbitMode: () => call(d.redrawSelectedOrbit),
    autoRecordEmergencies: () => call(d.evaluateWholeMapAutoRecord),
    autoRecordEmergencyObjects: () => invoke('set_auto_record_emergencies', { enabled: settings.autoRecordEmergencyObjects === true }),
    airportScope: () => call(d.refreshAirports),
    seaportScope: () => call(d.refreshSeaports),
    dayNight: () => {
      call(d.applyDayNightVisibility);
      if (settings.dayNight === true) call(d.refreshDayNight);
    },
    nightOpacity: () => call(d.setNightOpacity, settings.nightOpacity),
    twilightBands: () => {
      call(d.applyDayNightVisibility);
      call(d.redrawTwilight);
    },
    radiosondes: () => call(d.applyRadiosondes),
    recRetentionMin: () =>
      invoke('set_recording_retention', { minutes: settings.recRetentionMin }).then(() => call(d.refreshRecordingStatus)),
    recKeepAwake: () => invoke('set_keep_awake', { enabled: settings.recKeepAwake !== false }),
    recEnabled: () => {
      if (settings.recEnabled === true) return quiet(call(d.startManualSession));
      if (call(d.isSessionRunning)) return quiet(call(d.stopSession));
      return invoke('set_recording_enabled', { enabled: false });
    },
    maxCameras: () => call(d.rebuildCameraFeatures),
    showCommunityCams: () => {
      if (settings.showCommunityCams === true) call(d.reloadCommunityCameras);
      call(d.rebuildCameraFeatures);
      legend();
    },
    showYouTubeCams: roadCams,
    showRoadCamsVideo: roadCams,
    showRoadCamsStill: roadCams,
    showRoadCamsOffline: roadCams,
    offlineShipsWindow: () => {
      quiet(call(d.pushShipsLastSeenWindow));
      call(d.renderShips);
      legend();
    },
    lostAircraftWindow: () => {
      quiet(call(d.pushAircraftLastSeenWindow));
      call(d.renderAircraft);
      legend();
    },
    showTrails: () => call(d.trailsChanged, settings.showTrails === true),
    labelDetail: relabelAll,
    unitTemperature: () => { call(d.redrawWeatherLegends); relabelAll(); },
    unitDistance: () => { call(d.redrawWeatherLegends); relabelAll(); },
    unitSpeed: () => { call(d.redrawWeatherLegends); relabelAll(); },
    unitPressure: () => { call(d.redrawWeatherLegends); relabelAll(); },
  };

  return function apply(key) {
    const fn = table[key];
    if (!fn) return;
    try {
      fn();
    } catch (e) {
      console.warn(`[settings] applying ${key} failed:`, e);
    }
  };
}

export const AUTORELOAD_NOTICE =
  'Automatic periodic reload is now off by default. Re-enable it in Settings → Display → Auto-reload if you want it.';
