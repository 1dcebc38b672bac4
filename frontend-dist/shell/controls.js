// Layer chips, clicks on the map and the page's global keys. The click order and the Escape
// order are what decide which card or mode a user leaves, so both are kept in one place here.
import { subsolarPoint } from '../core/sun.js';

const pad2 = (n) => String(n).padStart(2, '0');
const hhmm = (ms) => {
  const d = new Date(ms);
  return `${pad2(d.getUTCHours())}:${pad2(d.getUTCMinutes())}`;
};

// The rows of the local time card for a point at a moment (UTC ms).
export function localTimeRows(lat, lon, nowMs = Date.now()) {
  const solarMs = nowMs + (lon / 15) * 3600000;
  const k = Math.round(lon / 15);
  const clock = `${hhmm(nowMs + k * 3600000)}  (UTC${k < 0 ? '-' : '+'}${Math.abs(k)})`;
  const h = new Date(solarMs).getUTCHours();
  const period = h < 5 ? 'night' : h < 7 ? 'dawn' : h < 12 ? 'morning' : h < 13 ? 'noon' : h < 17 ? 'afternoon' : h < 19 ? 'evening' : h < 21 ? 'dusk' : 'night';
  const sub = subsolarPoint(new Date(nowMs));
  const rad = Math.PI / 180;
  const H = (lon - sub.lon) * rad;
  const sinA = Math.sin(lat * rad) * Math.sin(sub.lat * rad) + Math.cos(lat * rad) * Math.cos(sub.lat * rad) * Math.cos(H);
  const a = Math.asin(Math.max(-1, Math.min(1, sinA))) / rad;
  const sky = a > 0 ? 'day' : a > -6 ? 'civil twilight' : a > -12 ? 'nautical twilight' : a > -18 ? 'astronomical twilight' : 'night';
  return [
    ['Lat / Lon', `${lat.toFixed(3)}, ${lon.toFixed(3)}`],
    ['Approx clock time', clock],
    ['Solar time', hhmm(solarMs)],
    ['Period', period],
    ['Solar altitude', `${a.toFixed(1)}°`],
    ['Sky phase', sky],
    ['Note', 'Clock time is rounded to nearest whole-hour UTC offset; ignores DST and country-wide non-solar zones (China, Spain, etc.)'],
  ];
}

// Escape after the measure tool, context menu and playback had their turn: the first that
// applies of these, in order. Returns the name of what was done, or null.
export function escapeStep(s) {
  if (s.manualOpen) return null;
  if (s.streetArmed) return 'disarm-street';
  if (s.detailsCamExpanded) return 'collapse-camera';
  if (s.topmost && s.topmostExpanded) return 'collapse-topmost';
  if (s.topmost) return 'close-topmost';
  return null;
}

const typed = (t) => !!t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable);

// Global keys. `s` gives the live state and the actions; missing actions do nothing.
export function wireKeys(doc, s) {
  doc.addEventListener('click', () => s.closeContextMenu?.());
  doc.addEventListener('keydown', (e) => {
    if (s.measureActive?.()) {
      if (e.key === 'Escape') {
        e.preventDefault();
        s.finishMeasure?.();
        return;
      }
      // While measuring, Backspace and Delete take the last point whatever has the focus.
      if (e.key === 'Backspace' || e.key === 'Delete') {
        e.preventDefault();
        s.undoMeasure?.();
        return;
      }
    }
    if (e.key === 'Escape') {
      if (s.contextMenuOpen?.()) {
        s.closeContextMenu?.();
        e.preventDefault();
      } else if (!e.defaultPrevented && s.playbackActive?.() && !s.manualOpen?.() && !s.streetCardOpen?.() && !s.threedCardOpen?.()) {
        s.stopPlayback?.();
        e.preventDefault();
      }
    }
    if (s.playbackActive?.() && !typed(e.target)) {
      const map = {
        ' ': () => s.togglePlayback?.(),
        ',': () => s.stepPlaybackSpeed?.(-1),
        '.': () => s.stepPlaybackSpeed?.(1),
        ArrowLeft: () => (e.shiftKey ? s.jumpRecordedFrame?.(-1) : s.seekPlayback?.(-10)),
        ArrowRight: () => (e.shiftKey ? s.jumpRecordedFrame?.(1) : s.seekPlayback?.(10)),
      };
      if (map[e.key]) {
        e.preventDefault();
        map[e.key]();
        return;
      }
    }
  });
  // The second Escape handler: the floating cards, after everything above had its chance.
  doc.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    const step = escapeStep({
      manualOpen: s.manualOpen?.(),
      streetArmed: s.streetArmed?.(),
      detailsCamExpanded: s.detailsCamExpanded?.(),
      topmost: s.topmost?.(),
      topmostExpanded: s.topmostExpanded?.(),
    });
    if (!step) return;
    e.preventDefault();
    s.escapeAction?.(step);
  });
}

export const CLICK_LAYERS = ['sondes-layer', 'aircraft-layer', 'ships-layer', 'satellites-layer', 'ground-layer', 'aircraft-emergency-icon', 'ships-emergency-icon', 'cameras-layer'];
// A click on any of these opens that object's card, never the point weather card (the weather
// hazard layers come and go with their overlays).
export const HIT_LAYERS = ['aircraft-layer', 'ships-layer', 'satellites-layer', 'ground-layer', 'cameras-layer', 'airports-layer', 'seaports-layer', 'aircraft-emergency-icon', 'ships-emergency-icon', 'sondes-layer',
  'wx-storms-pts', 'wx-fires-pts', 'wx-quakes-pts', 'wx-disasters-pts'];
const CLICK_DOMAIN = { 'aircraft-layer': 'aircraft', 'aircraft-emergency-icon': 'aircraft', 'ships-layer': 'ships', 'ships-emergency-icon': 'ships', 'ground-layer': 'transit', 'satellites-layer': 'satellites' };
const RECORD_DOMAIN = { 'aircraft-layer': 'aircraft', 'aircraft-emergency-icon': 'aircraft', 'ships-layer': 'ships', 'ships-emergency-icon': 'ships', 'ground-layer': 'ground', 'satellites-layer': 'satellites' };

// Selection by layer: a pure mapping from the clicked feature to the selection ids.
export function selectionFor(layer, props) {
  const sel = { selectedAircraftId: null, selectedShipMmsi: null, selectedSatId: null, selectedGroundId: null, selectedCameraId: null };
  if (layer === 'aircraft-layer' || layer === 'aircraft-emergency-icon') sel.selectedAircraftId = props?.id ?? null;
  else if (layer === 'ships-layer' || layer === 'ships-emergency-icon') {
    const m = parseInt(props?.mmsi, 10);
    sel.selectedShipMmsi = Number.isFinite(m) ? m : null;
  } else if (layer === 'ground-layer') sel.selectedGroundId = props?.id ?? null;
  else if (layer === 'satellites-layer') sel.selectedSatId = props?.satId ?? null;
  return sel;
}

export function wireLayerClicks(map, s) {
  const blocked = () => s.measureActive?.() || s.streetArmed?.();
  for (const layer of CLICK_LAYERS) {
    map.on('click', layer, (e) => {
      if (blocked()) return;
      const f = e.features?.[0];
      if (!f) return;
      const p = f.properties ?? {};
      if (layer === 'sondes-layer') return s.clickLayer('weather', p, e);
      if (layer === 'cameras-layer') {
        const cam = s.uiState.cameras.get?.(p.id) ?? s.uiState.cameras.get?.(String(p.id));
        if (!cam) return;
        Object.assign(s.uiState, selectionFor(null, {}), { selectedCameraId: p.id });
        s.clearFlightRoute?.();
        s.clickLayer('cameras', p, e);
        s.applyColorModes?.();
        return;
      }
      Object.assign(s.uiState, selectionFor(layer, p));
      s.clearFlightRoute?.();
      // The layer gets the feature's properties, not just the id: its card is built from them.
      s.clickLayer(CLICK_DOMAIN[layer], p, e);
      s.applyColorModes?.();
    });
    if (RECORD_DOMAIN[layer]) {
      map.on('contextmenu', layer, (e) => {
        const f = e.features?.[0];
        if (f) s.openRecordContextMenu?.(e, RECORD_DOMAIN[layer], f.properties ?? {});
      });
    }
    map.on('mouseenter', layer, () => {
      map.getCanvas().style.cursor = 'pointer';
    });
    map.on('mouseleave', layer, () => {
      map.getCanvas().style.cursor = '';
    });
  }
}

export function wireMapClick(map, s) {
  map.on('click', (e) => {
    if (s.streetArmed?.()) return s.openStreetAt?.(e.lngLat);
    if (s.measureActive?.()) return s.addMeasurePoint?.(e.lngLat);
    const layers = HIT_LAYERS.filter((id) => map.getLayer(id));
    if (layers.length && map.queryRenderedFeatures(e.point, { layers }).length > 0) return undefined;
    const d = s.details;
    if ((d.isOpen() && !d.isInfo()) || s.panels.isOpen('settings-panel') || s.panels.isOpen('operators-panel') || s.routeShown?.()) {
      if (d.isOpen()) d.close();
      for (const id of ['settings-panel', 'operators-panel']) {
        const p = map.getContainer().ownerDocument.getElementById(id);
        if (p) p.hidden = true;
      }
      s.clearFlightRoute?.();
      return undefined;
    }
    if (s.uiState.showWeather) return s.openPointWeather?.(e.lngLat);
    if (s.settings.showTimeOnClick === true) {
      d.show('Local time', localTimeRows(e.lngLat.lat, e.lngLat.lng));
      d.setKind('local-time');
      return undefined;
    }
    if (d.isInfo()) d.close();
    return undefined;
  });
}
