// The front end's entry point: binds the bridge, creates the state and the map, and runs the boot
// in its fixed order. The bridge must be installed before anything else reads it.
import './core/bridge.js';
import maplibregl from 'maplibre-gl';
import { loadSettingsWithNotice, saveSettings } from './core/settings.js';
import { createUiState, isLayerOn } from './core/state.js';
import { loadEndpoints, mergeEndpoints } from './core/endpoints.js';
import { buildBasemaps } from './map/basemaps.js';
import { createMap, createBasemapController, basemapLabel, registerRtlPlugin } from './map/map.js';
import { basemapPictureOf } from './map/basemapPicture.js';
import { pageBase, createOfflineStyleLoader } from './map/offline.js';
import {
  installFixedLayers, restackLiveLayers, applyColorRules, setVisibility, createCameraSelection,
  applyCameraLayerVisibility, applySatellitesVisibleVisibility,
} from './map/layers.js';
import { relabelCountries } from './map/relabel.js';
import { EMERGENCY_LAYERS, warmStyleLayers } from './map/warmLayers.js';
import { allowWarmUps } from './map/iconLayer.js';
import { createDayNight } from './map/daynight.js';
import { keepFramesWhileHidden } from './map/frames.js';
import { setStatus as setStatusIn } from './shell/chrome.js';
import { createShellUi } from './shell/shellUi.js';
import {
  takeBridge, makeSplashCloser, pushRecordingPrefs, startMigrationNotice, subscribeBackendEvents,
  restoreLayers, armSplashMoments, startConnectivityGate,
} from './core/boot.js';
import { KEYED_ROADCAM_SOURCES, keyedSourceFields } from './roadcam-sources.js';
import { createPageRegistry } from './domains/pageRegistry.js';
import * as panels from './shell/panels.js';
import { installTools } from './shell/tools.js';
import './operators.js';
import './shipTypes.js';
import './typeCats.js';

const doc = document;
performance.mark('vantorix-script-start');
// The desktop's main window is hidden behind the splash until the first idle map.
keepFramesWhileHidden(window);

// Every domain's layer is checked against the contract before anything starts: a missing
// member stops the boot here, with the list of what is missing, instead of failing quietly later.
// The layers loaded on demand (domains/pageRegistry.js) are checked when they come in; one that
// comes once the fixed layers are in place is installed at once, then gets its render timer and
// its place among the live layers.
let domains;
let liveLayersIn = false;
// The orbit library is the satellites layer's: the page's tools (the watch rules' passes, the
// search's positions) take it once that layer has brought it in, and hold no satellite before.
let satellite = null;
const layerLoaded = (layer) => {
  if (layer.name === 'satellites' && !satellite) {
    import('satellite.js').then((m) => (satellite = m), (e) => console.warn('[satellites] orbit library failed to load:', e));
  }
  if (!liveLayersIn) return;
  startRenderTimer(layer);
  restackLiveLayers(map);
};
try {
  domains = createPageRegistry({ styleReady: () => liveLayersIn, onLoaded: layerLoaded });
} catch (e) {
  console.error(e.message);
  throw e;
}
const aircraft = domains.get('aircraft');
const ships = domains.get('ships');
const satellites = domains.get('satellites');
const transit = domains.get('transit');
const cameras = domains.get('cameras');
const weather = domains.get('weather');
const online = domains.get('online');
const recording = domains.get('recording');
const playback = domains.get('playback');

// Phase 1, step 1: the bridge members, read once.
const { invoke, listen, dialog } = takeBridge(window);
export const UNVERIFIED_KEY_FIELDS = new Set(
  KEYED_ROADCAM_SOURCES.filter((s) => s.unverified).flatMap((s) => keyedSourceFields(s)),
);

// Steps 2 and 3: settings, then the one state object.
const loaded = loadSettingsWithNotice();
const settings = loaded.settings;
const uiState = createUiState();
const setStatus = (text, kind) => setStatusIn(doc, text, kind);
let ui = null;
const toast = (text, kind, ms) => ui.toast(text, kind, ms);
const closeSplashOnce = makeSplashCloser(invoke);

// Step 4: right-to-left shaping, loaded lazily from the embedded plugin.
registerRtlPlugin(maplibregl);

// Step 5: the map. The first style request waits for the endpoints table, which is quick: it is
// a local asset, and anything but JSON means the built-in hosts.
const base = pageBase(window.location.href);
const map = createMap(maplibregl, doc, base);
const styleSelect = doc.getElementById('style-select');
let basemaps = null;
const controller = createBasemapController({
  map,
  getBasemaps: () => basemaps,
  label: (k) => basemapLabel(doc, k),
  toast,
  getStyleKey: () => uiState.styleKey,
  setStyleKey: (k) => {
    uiState.styleKey = k;
    if (styleSelect) styleSelect.value = k;
  },
  loadOffline: createOfflineStyleLoader({ base }),
});
let pageEndpoints = mergeEndpoints(null);
const endpointsReady = loadEndpoints().then((eps) => {
  pageEndpoints = eps;
  basemaps = buildBasemaps(eps);
  return eps;
});
const setBasemap = (key) => endpointsReady.then(() => controller.setBasemap(key));

const dayNight = createDayNight({ map, settings, uiState });
const applyCameraSelection = createCameraSelection();
// After every selection change: the selected ship and aircraft are part of the broadcast
// preferences, then the colour rules, then the selected camera's mark.
const applyColorModes = () => {
  Promise.resolve(ships.pushShipBroadcastPrefs()).catch(() => {});
  Promise.resolve(aircraft.pushAircraftBroadcastPrefs()).catch(() => {});
  applyColorRules(map, settings, uiState);
  applyCameraSelection(map, uiState);
};
ui = createShellUi({
  doc, map, settings, uiState, invoke, setStatus, dayNight,
  domains,
  applyColorRules: applyColorModes,
  restartAircraftTimer: () => startRenderTimer(aircraft),
  unverifiedFields: UNVERIFIED_KEY_FIELDS,
  autoReloadNotice: loaded.autoReloadNotice,
});
panels.installPanels(ui);

// Steps 6 to 10: work that does not need the map.
startConnectivityGate({ invoke, listen, closeSplashOnce, onStatus: (s) => online.applyConnectivityStatus(s) });
startMigrationNotice(invoke, toast);
pushRecordingPrefs(invoke, settings);
Promise.resolve(recording.listenAutoRecord()).catch((e) => console.warn('[record] auto-record notices failed:', e));
setTimeout(() => {
  Promise.resolve(recording.resumePackagingAtBoot()).catch((e) => console.warn('[record] packaging boot resume failed:', e));
}, 0);
setTimeout(() => {
  Promise.resolve(online.checkAnnouncementsAtBoot()).catch((e) => console.warn('[announce] boot notice failed:', e));
}, 0);

// Step 11: the splash closes 10 s after start whatever else happens.
const splash = armSplashMoments({ closeSplashOnce });

// Render timers, one per layer that asks for one (started on the first style load, restarted
// by visibility and settings).
const timers = new Map();
const guarded = (name, fn) => () => {
  try {
    fn();
  } catch (e) {
    console.error(`[render] ${name} failed:`, e);
  }
};
function startRenderTimer(layer) {
  clearInterval(timers.get(layer.name));
  const ms = layer.renderEveryMs();
  if (ms > 0) timers.set(layer.name, setInterval(guarded(layer.name, () => layer.render()), ms));
}
const startRenderTimers = () => {
  for (const name of domains.names) startRenderTimer(domains.get(name));
};
// Beyond the contract's members, playback and the recordings panel need the registry (to feed
// recorded frames to the other layers), the day/night shading, the basemap switch and the dialog.
const basemapSwitch = {
  current: () => uiState.styleKey,
  known: (k) => !!basemaps && Object.hasOwn(basemaps, k),
  set: (k) => {
    uiState.styleKey = k;
    if (styleSelect) styleSelect.value = k;
    setBasemap(k);
  },
  // When the connection comes back: the chosen basemap again, if the embedded outlines stand in.
  retryChosen: () => endpointsReady.then(() => controller.retryChosen()),
};
domains.each('start', { map, uiState, settings, invoke, listen, doc, ui, domains, dayNight, basemaps: basemapSwitch, dialog, endpoints: endpointsReady, styleIn: () => liveLayersIn, layerLoaded });
for (const name of domains.names) domains.get(name).setFilter(ui.filterHooks(name));

function clearRenderGates() {
  uiState._acRenderedEmpty = false;
  uiState._shRenderedEmpty = false;
  uiState._gndRenderedEmpty = false;
  uiState._acLastRenderAt = 0;
  uiState._shLastRenderAt = 0;
}

// Phase 2: every style load.
let firstStyleLoaded = false;
map.on('style.load', async () => {
  controller.styleLoaded();
  liveLayersIn = false;
  try {
    await installFixedLayers(map, { settings, uiState });
    if (!firstStyleLoaded) {
      firstStyleLoaded = true;
      firstStyleLoad();
    }
    ui.reapplyLayerFilters();
    clearRenderGates();
    domains.each('install');
    liveLayersIn = true;
    applyCameraSelection(map, uiState);
    if (settings.dayNight === true) {
      dayNight.applyDayNightVisibility();
      dayNight.refreshDayNight();
    }
    relabelCountries(map);
    restackLiveLayers(map);
  } catch (e) {
    console.error('[layers] install failed', e);
    return;
  }
  setTimeout(() => {
    try {
      clearRenderGates();
      domains.each('render');
      restackLiveLayers(map);
    } catch (e) {
      console.error('[style] deferred restack/redraw failed', e);
    }
  }, 450);
});

// The first draw of a layer's program is dear with software GL (a long wait of the page's thread in
// that frame), so the layers that have nothing to draw yet build theirs once the first map has
// been idle a moment (the desktop's window is shown and drawn at its size then): the emergency
// ring and icon, which draw first with the first emergency mid-delivery, as twins out of sight,
// and the empty icon layers. A layer that gets data before then pays its own first draw.
const WARM_UP_AFTER_IDLE_MS = 1000;
function warmUpOnceIdle() {
  const warm = () => {
    warmStyleLayers(map, EMERGENCY_LAYERS);
    allowWarmUps(map);
    performance.mark('vantorix-warm-up');
  };
  if (map.loaded() && !map.isMoving()) warm();
  else map.once('idle', warm);
}

// Phase 3: the first style load only.
function firstStyleLoad() {
  ui.afterFirstStyle();
  subscribeBackendEvents({
    listen,
    invoke,
    uiState,
    setStatus,
    pushShipBroadcastPrefs: () => ships.pushShipBroadcastPrefs(),
    ingest: {
      aircraft: (p) => aircraft.ingest(p),
      ships: (p) => ships.ingest(p),
      satellites: (p) => satellites.ingest(p),
      ground: (p) => transit.ingest(p),
    },
  }).catch((e) => console.warn('[boot] event subscriptions failed:', e));
  startRenderTimers();
  transit.loadTransitAgencies({ geometry: false });
  Promise.resolve(cameras.loadCameraCatalogue())
    .then(() => online.reloadCommunityCameras())
    .catch((e) => console.warn('[cameras] catalogue load failed:', e));
  online.wireCommunityCameraDialog();
  let cameraMoveTimer = null;
  map.on('moveend', () => {
    clearTimeout(cameraMoveTimer);
    cameraMoveTimer = setTimeout(guarded('cameras', () => cameras.rebuildCameraFeatures()), 150);
  });
  ui.wireMapClick();
  tools.afterFirstStyle();
  weather.wireWeatherHover();
  dayNight.startTimer();
  setInterval(guarded('recording status', () => recording.refreshRecordingStatus()), 5000);
  setInterval(guarded('auto-record', () => recording.evaluateWholeMapAutoRecord()), 2000);
  playback.wirePlaybackBar();
  playback.listenDroppedRecordings();
  weather.wireWeatherLegend();
  splash.firstStyleLoaded(map);
  map.once('idle', () => {
    performance.mark('vantorix-first-idle', { detail: { viewport: [innerWidth, innerHeight], visibility: document.visibilityState } });
    setTimeout(warmUpOnceIdle, WARM_UP_AFTER_IDLE_MS);
  });
  // The aircraft layer sends the premium box after moves itself; here the first one goes out.
  let shipPrefsTimer = null;
  map.on('moveend', () => {
    clearTimeout(shipPrefsTimer);
    shipPrefsTimer = setTimeout(() => Promise.resolve(ships.pushShipBroadcastPrefs()).catch(() => {}), 500);
    guarded('camera event', () => recording.sendRecordingCameraEvent())();
  });
  aircraft.pushPremiumBox();
  Promise.resolve(ships.pushShipBroadcastPrefs()).catch(() => {});
  // The controls, the backend's running session (a reload during a recording keeps it), and the
  // backend's recording switch turned off when none runs.
  Promise.resolve(recording.syncActiveSession()).catch((e) => console.warn('[record] active session unavailable:', e));
  for (const [id, flag] of CHIP_FLAGS.slice(0, 6)) {
    const chip = doc.getElementById(id);
    if (chip) chip.checked = !!uiState[flag];
  }
  if (invoke) {
    restoreLayers({
      invoke,
      chipFor: (id) => doc.getElementById(id),
      makeChangeEvent: () => new Event('change', { bubbles: true }),
    }).catch((e) => console.warn('[boot] layer restore failed:', e));
  }
  uiState.showTrails = settings.showTrails === true;
  doc.addEventListener('visibilitychange', () => {
    if (doc.visibilityState !== 'visible') return;
    startRenderTimers();
    dayNight.startTimer();
    // A satellites layer not in yet holds no catalogue to refresh: its chip fetches one.
    if (invoke && satellites.loaded !== false) {
      invoke('get_satellites_snapshot', {})
        .then((snap) => {
          if (Array.isArray(snap?.tles) && snap.tles.length > 0 && !uiState.playback.active) satellites.ingest(snap);
        })
        .catch(() => {});
    }
  });
}

// Step 12 is the style-load handler above; the basemap is requested once it is in place.
setBasemap(uiState.styleKey);

// Step 13: the page's own controls.
const CHIP_FLAGS = [
  ['t-aircraft', 'showAircraft', 'aircraft'],
  ['t-ships', 'showShips', 'ships'],
  ['t-satellites', 'showSatellites', 'satellites'],
  ['t-ground', 'showGround', 'ground'],
  ['t-cameras', 'showCameras', null],
  ['t-weather', 'showWeather', null],
  ['t-airports', 'showAirports', null],
  ['t-seaports', 'showSeaports', null],
];
const CHIP_LAYERS = {
  showAircraft: ['aircraft-layer', 'aircraft-emergency', 'aircraft-notable'],
  showShips: ['ships-layer', 'ships-emergency', 'ships-notable'],
  showSatellites: ['satellites-layer', 'satellites-labels', 'satellites-notable'],
  showGround: ['ground-layer'],
  showAirports: ['airports-layer'],
  showSeaports: ['seaports-layer'],
};
const CHIP_DOMAIN_OF_FLAG = {
  showAircraft: 'aircraft', showShips: 'ships', showSatellites: 'satellites', showGround: 'ground',
  showAirports: 'airports', showSeaports: 'seaports', showCameras: 'cameras',
};

function applyChipLayers(flag) {
  const domain = CHIP_DOMAIN_OF_FLAG[flag];
  const on = domain ? isLayerOn(uiState, domain) : !!uiState[flag];
  for (const id of CHIP_LAYERS[flag] ?? []) {
    const ring = id.endsWith('-notable');
    setVisibility(map, id, on && (!ring || settings.notableRings !== false));
  }
  if (flag === 'showCameras') applyCameraLayerVisibility(map, settings, uiState);
  if (flag === 'showSatellites') applySatellitesVisibleVisibility(map, settings, uiState);
}

ui.wireControls();
const tools = installTools({
  doc, win: window, map, maplibregl, satellite: () => satellite, uiState, settings, invoke, dialog, ui, domains, basemaps: basemapSwitch,
  endpoints: () => pageEndpoints,
  styleUrl: (key) => (basemaps?.[key]?.kind === 'url' ? basemaps[key].url : basemaps?.dark?.url),
});
for (const [id, flag] of CHIP_FLAGS) {
  const chip = doc.getElementById(id);
  if (!chip) continue;
  chip.addEventListener('change', () => {
    uiState[flag] = chip.checked;
    applyChipLayers(flag);
    ui.chipChanged(flag, chip.checked);
  });
}

if (styleSelect) {
  styleSelect.value = uiState.styleKey;
  styleSelect.addEventListener('change', () => {
    uiState.styleKey = styleSelect.value;
    setBasemap(uiState.styleKey);
  });
}

if (!invoke) {
  setStatus('Map only — no backend: open this page from the Vantorix app', 'warn');
}

// A handle for the browser tests and the console; nothing of the bridge is reachable through it.
Object.defineProperty(window, '__vantorixPage', {
  value: Object.freeze({ map, basemapPicture: basemapPictureOf(map), uiState, settings, setBasemap, filters: ui.filters, details: ui.details, toast: ui.toast, confirm: ui.confirm, applyColorRules: applyColorModes, get satellite() { return satellite; }, tools: tools.testHandle }),
});
