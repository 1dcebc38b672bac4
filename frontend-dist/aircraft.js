// Aircraft layer on the page: binds the layer logic (aircraftLayer.js) to the map, the bridge,
// the aircraft chip and the animation frames. The shell calls the exported entry points; until
// `wireAircraftLayer` has run they do nothing.

import { createAircraftLayer, emergencyPulse } from './aircraftLayer.js';
import { createSetDataQueue } from './render.js';
import { aircraftColor, setVisibility } from './layers.js';
import { isLayerOn } from './state.js';

export { aircraftClassOf, aircraftMakerOf, isAircraftEmergency, isNotableAircraft } from './aircraftClass.js';
export { aircraftAgeMs, aircraftAgeClass, aircraftLabel } from './aircraftLayer.js';

let layer = null;
let page = null; // {map, uiState, settings, invoke, doc, restartTimer}
let pulseRunning = false;

export function wireAircraftLayer({ map, uiState, settings, invoke = null, doc = globalThis.document, restartTimer = null }) {
  const queue = createSetDataQueue({ getSource: (id) => map.getSource(id) });
  page = { map, uiState, settings, invoke, doc, restartTimer };
  layer = createAircraftLayer({ uiState, settings, map, queue, invoke, onEmergencies: startEmergencyPulse });
  // Registered before the shell's own chip handling, which reads nothing this changes.
  doc?.getElementById('t-aircraft')?.addEventListener('change', (e) => layer.aircraftLayerToggled(!!e.target.checked));
  // Both last-seen windows go out once the map is up; this one is the aircraft's.
  map.once('style.load', () => layer.pushAircraftLastSeenWindow(true));
  return layer;
}

export const ingestAircraftFrame = (payload) => layer?.ingestAircraftFrame(payload);
export const renderAircraft = () => layer?.renderAircraft();
export const invalidateAircraftFeatures = () => layer?.invalidateAircraftFeatures();
export const resetFeedLagBaseline = () => layer?.resetFeedLagBaseline();
export const resetAircraftStore = () => layer?.resetAircraftStore();
export const pushAircraftLastSeenWindow = (force = false) => layer?.pushAircraftLastSeenWindow(force) ?? Promise.resolve();
export const sendLastSeenWindow = pushAircraftLastSeenWindow;
export const clearFlightRoute = () => layer?.clearFlightRoute();
export const feedLagMs = (nowMs) => layer?.feedLagMs(nowMs) ?? 0;
export const lostWindowMs = () => layer?.lostWindowMs() ?? 0;

// `sceneTime` in Unix seconds; without it, the layer's clock (the playback position or now).
export function aircraftReportingState(rec, sceneTime) {
  if (!layer) return 'live';
  return sceneTime === undefined ? layer.reportingState(rec) : layer.reportingState(rec, sceneTime * 1000);
}

// The filter panel registers {active(), matches(record, ageClass), holdsLostStatus()} here.
export function setAircraftFilter(hooks) {
  layer?.setFilter(hooks);
}

export function pushPremiumBox() {
  if (!page?.invoke) return;
  const b = page.map.getBounds();
  page.invoke('set_premium_bbox', { west: b.getWest(), south: b.getSouth(), east: b.getEast(), north: b.getNorth() }).catch(() => {});
}

function setPaint(id, prop, value) {
  try {
    if (page.map.getLayer(id)) page.map.setPaintProperty(id, prop, value);
  } catch {
    /* the style is being replaced */
  }
}

// The rings pulse while any aircraft or ship is in distress and stop by themselves after.
function startEmergencyPulse() {
  if (pulseRunning || !page || typeof requestAnimationFrame !== 'function') return;
  pulseRunning = true;
  const frame = () => {
    const counts = page.uiState.emergencyCounts;
    if ((counts.aircraft || 0) + (counts.ships || 0) <= 0) {
      pulseRunning = false;
      return;
    }
    const { radius, strokeOpacity } = emergencyPulse(performance.now());
    for (const id of ['aircraft-emergency', 'ships-emergency']) {
      setPaint(id, 'circle-radius', radius);
      setPaint(id, 'circle-stroke-opacity', strokeOpacity);
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

const iconSize = (scale) => {
  const s = Number(scale) || 1;
  return ['interpolate', ['linear'], ['zoom'], 2, 0.55 * s, 6, 0.75 * s, 10, 1.0 * s];
};

// The layer's reactions to a changed setting; the settings panel calls this with the key.
export function aircraftSettingChanged(key) {
  if (!layer || !page) return;
  const { map, settings, uiState } = page;
  switch (key) {
    case 'renderTickMs':
      page.restartTimer?.();
      break;
    case 'iconScale':
      for (const id of ['aircraft-layer', 'aircraft-emergency-icon']) {
        try {
          if (map.getLayer(id)) map.setLayoutProperty(id, 'icon-size', iconSize(settings.iconScale));
        } catch {
          /* the style is being replaced */
        }
      }
      break;
    case 'aircraftColorMode': {
      const rule = aircraftColor(settings, uiState.selectedAircraftId);
      setPaint('aircraft-layer', 'icon-color', rule);
      setPaint('aircraft-emergency-icon', 'icon-color', rule);
      break;
    }
    case 'labelDetail':
    case 'unitDistance':
    case 'unitSpeed':
    case 'unitTemperature':
      layer.invalidateAircraftFeatures();
      layer.renderNow();
      break;
    case 'showTrails':
      uiState.showTrails = settings.showTrails === true;
      setVisibility(map, 'trails-layer', uiState.showTrails && isLayerOn(uiState, 'aircraft'));
      if (!uiState.showTrails) {
        uiState.trails.clear();
        layer.renderNow();
      }
      break;
    case 'lostAircraftWindow':
      layer.pushAircraftLastSeenWindow();
      layer.renderNow();
      break;
    default:
      break;
  }
}

// Just enough of the details card for a click to show which aircraft it picked; the full card
// belongs to the details panel. Everything from the feed goes in as text.
export function openAircraftDetails(props) {
  const doc = page?.doc;
  const body = doc?.getElementById('details-body');
  if (!body || !props) return;
  const title = doc.createElement('h3');
  title.textContent = String(props.callsign || props.id || '');
  body.replaceChildren(title);
  const panel = doc.getElementById('details');
  if (panel) panel.hidden = false;
}
