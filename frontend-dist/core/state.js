// The page's one state object and the small helpers every layer uses to read it. Pure module.

const HOUR = 3600000;
const DAY = 24 * HOUR;

export const LAST_SEEN_WINDOWS = [
  { value: 'off', label: 'Off', short: 'off', ms: 0 },
  { value: '1h', label: '1 hour', short: '1 h', ms: HOUR },
  { value: '6h', label: '6 hours', short: '6 h', ms: 6 * HOUR },
  { value: '24h', label: '24 hours', short: '24 h', ms: 24 * HOUR },
  { value: '3d', label: '3 days', short: '3 d', ms: 3 * DAY },
  { value: '1w', label: '1 week', short: '1 w', ms: 7 * DAY },
  { value: '1mo', label: '1 month', short: '1 mo', ms: 30 * DAY },
  { value: '6mo', label: '6 months', short: '6 mo', ms: 180 * DAY },
  { value: '1y', label: '1 year', short: '1 y', ms: 365 * DAY },
  { value: '3y', label: '3 years', short: '3 y', ms: 1095 * DAY },
];

export function lastSeenWindow(value) {
  return LAST_SEEN_WINDOWS.find((w) => w.value === value) ?? LAST_SEEN_WINDOWS[0];
}

const DOMAINS7 = ['aircraft', 'ships', 'satellites', 'ground', 'cameras', 'airports', 'seaports'];
const zeros = (keys) => Object.fromEntries(keys.map((k) => [k, 0]));

export function createUiState() {
  return {
    aircraft: new Map(),
    ships: new Map(),
    trails: new Map(),
    shipTrails: new Map(),
    satellites: [],
    ground: new Map(),
    cameras: new Map(),
    airports: null,
    seaports: null,
    visibleCounts: zeros(DOMAINS7),
    emergencyCounts: zeros(['aircraft', 'ships']),
    lastTotals: zeros(DOMAINS7),
    lastTotalsLive: zeros(['aircraft', 'ships']),
    matchingTotals: zeros(['aircraft', 'ships', 'satellites', 'ground']),
    trackedIds: { aircraft: new Set(), ships: new Set(), satellites: new Set(), ground: new Set() },
    showAircraft: false,
    showShips: false,
    showSatellites: false,
    showGround: false,
    showCameras: false,
    showWeather: false,
    showAirports: false,
    showSeaports: false,
    showTrails: false,
    roadCamsLoaded: false,
    roadCamsLoading: false,
    keyedRoadCamCooldown: new Map(),
    roadCamAttributions: [],
    keyedRoadCamAttributions: [],
    keyedRoadCamNotices: [],
    roadCamNotices: [],
    keyedRoadCamsLoaded: new Set(),
    radiosondeCount: 0,
    radiosondeAttribution: '',
    weather: {
      enabled: false,
      forecastHour: 0,
      playing: false,
      speed: 1,
      activeLayers: new Set(),
      opacity: {},
      activeProvider: 'auto',
      activeModel: 'best_match',
    },
    styleKey: 'dark',
    selectedAircraftId: null,
    selectedShipMmsi: null,
    selectedSatId: null,
    selectedGroundId: null,
    selectedCameraId: null,
    routeAircraftId: null,
    routeEndpoints: null,
    _orbitName: null,
    measure: { active: false, mode: 'ruler', points: [] },
    playback: {
      active: false,
      meta: null,
      currentTs: 0,
      playing: false,
      speed: 1,
      tickHandle: null,
      scrubbing: false,
      scene: null,
      layers: null,
      liveScene: null,
      frameTimes: [],
      fetchedTs: null,
      satKey: null,
      satIngested: null,
      hasCameraTrack: false,
      frameSeq: 0,
      generation: 0,
      warnedDamaged: false,
    },
  };
}

const LAYER_FLAG = {
  aircraft: 'showAircraft',
  ships: 'showShips',
  satellites: 'showSatellites',
  ground: 'showGround',
  cameras: 'showCameras',
  airports: 'showAirports',
  seaports: 'showSeaports',
};

export function isLayerOn(uiState, domain) {
  const pb = uiState.playback;
  if (pb.active && pb.layers) return !!pb.layers[domain];
  return !!uiState[LAYER_FLAG[domain]];
}

export function trackedIdsFor(uiState, domain) {
  if (uiState.playback.active) return new Set();
  return uiState.trackedIds[domain] ?? new Set();
}

export function isHiddenButTracked(uiState, domain) {
  return !isLayerOn(uiState, domain) && trackedIdsFor(uiState, domain).size > 0;
}

// The first call runs `send`; every later call does nothing.
export function makeOnce(send) {
  let done = false;
  return () => {
    if (done) return false;
    done = true;
    try {
      Promise.resolve(send()).catch(() => {});
    } catch {
      /* the splash close never matters enough to fail the caller */
    }
    return true;
  };
}
