// The emergency pulse of the aircraft and ship rings. A map redraw costs the whole scene (with
// software GL a tenth of a second of the page's thread), so a ring that pulses through the map's
// paint properties keeps the map redrawing for as long as anyone is in distress. Instead the few
// rings are drawn over the map as elements with a CSS animation (the compositor animates them;
// neither the page's thread nor the map redraws), the map's own ring layers are hidden meanwhile,
// and they come back when the last emergency ends. Only when more emergencies are shown than the
// overlay holds does the pulse fall back to stepping the layers' paint, a few steps a period.

const PULSE_PERIOD_MS = 1400;
export const MAX_OVERLAY_RINGS = 64;
export const PULSE_STEP_MS = 175;
// How often the rings follow the features while nothing else refreshes them (ships draw once a
// second, aircraft on their own render timer, which also refreshes).
export const PULSE_REFRESH_MS = 500;
const RING_LAYERS = [['aircraft', 'aircraft-emergency'], ['ships', 'ships-emergency']];
const HIDDEN = { 'circle-opacity': 0, 'circle-stroke-opacity': 0 };

// Radius and stroke opacity of the emergency rings at a monotonic time (the overlay's keyframes
// in styles/base.css follow the same curve).
export function emergencyPulse(ms) {
  const w = Math.sin(2 * Math.PI * ((ms % PULSE_PERIOD_MS) / PULSE_PERIOD_MS));
  return { radius: 14 + 5 * w, strokeOpacity: 0.85 + 0.15 * w };
}

// The features of a source's last collection that are in distress, as [key, [lon, lat]].
export function emergencyPoints(sourceId, data, out = []) {
  const features = data && Array.isArray(data.features) ? data.features : [];
  for (const f of features) {
    if (f?.properties?.emergency !== true) continue;
    const c = f.geometry?.coordinates;
    if (!Array.isArray(c) || !Number.isFinite(c[0]) || !Number.isFinite(c[1])) continue;
    out.push([`${sourceId}:${f.properties.id ?? f.properties.mmsi ?? out.length}`, c]);
  }
  return out;
}

export function createEmergencyPulse({
  map,
  doc = globalThis.document,
  emergencyCount,
  setTimeout: startTimer = globalThis.setTimeout,
  clearTimeout: stopTimer = globalThis.clearTimeout,
  nowMs = () => performance.now(),
}) {
  const rings = new Map(); // key -> {el, coords}
  let layer = null; // the overlay's element over the map's canvas
  let timer = null;
  let mode = 'off'; // 'off' | 'overlay' | 'paint'
  const saved = new Map(); // layer id -> paint values the overlay replaced

  const sourceData = (id) => {
    try {
      return map.getSource(id)?.serialize?.()?.data ?? null;
    } catch {
      return null;
    }
  };
  const setPaint = (id, prop, value) => {
    try {
      if (map.getLayer(id)) map.setPaintProperty(id, prop, value);
    } catch {
      /* the style is being replaced */
    }
  };

  // Every paint value the pulse writes is kept first as it was, to be put back when it ends.
  function touch(id, prop, value) {
    if (!map.getLayer(id)) return;
    let keep = saved.get(id);
    if (!keep) saved.set(id, (keep = {}));
    if (!(prop in keep)) keep[prop] = map.getPaintProperty(id, prop);
    setPaint(id, prop, value);
  }

  function hideMapRings() {
    for (const [, id] of RING_LAYERS) {
      // A new style brings the layer back with its own paint: hidden again, once.
      if (!map.getLayer(id) || map.getPaintProperty(id, 'circle-stroke-opacity') === 0) continue;
      for (const [prop, v] of Object.entries(HIDDEN)) touch(id, prop, v);
    }
  }

  function restoreMapRings() {
    for (const [id, keep] of saved) for (const [prop, v] of Object.entries(keep)) setPaint(id, prop, v);
    saved.clear();
  }

  function overlay() {
    if (layer?.isConnected) return layer;
    const host = map.getCanvasContainer?.();
    if (!host || !doc) return null;
    layer = doc.createElement('div');
    layer.className = 'vx-pulse-layer';
    host.appendChild(layer);
    return layer;
  }

  function place(ring) {
    const p = map.project(ring.coords);
    ring.el.style.transform = `translate(${p.x}px, ${p.y}px)`;
  }
  const placeAll = () => {
    for (const ring of rings.values()) place(ring);
  };

  function clearRings() {
    for (const ring of rings.values()) ring.el.remove();
    rings.clear();
  }

  function schedule(ms) {
    if (timer !== null) return;
    timer = startTimer(() => {
      timer = null;
      refresh();
    }, ms);
  }

  function stop() {
    if (timer !== null) stopTimer(timer);
    timer = null;
    clearRings();
    if (mode === 'overlay') map.off?.('move', placeAll);
    restoreMapRings();
    mode = 'off';
  }

  function stepPaint() {
    const { radius, strokeOpacity } = emergencyPulse(nowMs());
    for (const [, id] of RING_LAYERS) {
      touch(id, 'circle-radius', radius);
      touch(id, 'circle-stroke-opacity', strokeOpacity);
    }
  }

  // Follows the shown features: called by the layers after their render passes and by the
  // pulse's own timer while any emergency is counted.
  function refresh() {
    if (emergencyCount() <= 0) {
      stop();
      return;
    }
    const points = [];
    for (const [source] of RING_LAYERS) emergencyPoints(source, sourceData(source), points);
    const host = points.length <= MAX_OVERLAY_RINGS ? overlay() : null;
    if (!host) {
      if (mode === 'overlay') {
        clearRings();
        map.off?.('move', placeAll);
        restoreMapRings();
      }
      mode = 'paint';
      stepPaint();
      schedule(PULSE_STEP_MS);
      return;
    }
    if (mode !== 'overlay') {
      restoreMapRings();
      map.on('move', placeAll);
      mode = 'overlay';
    }
    hideMapRings();
    const seen = new Set();
    for (const [key, coords] of points) {
      seen.add(key);
      let ring = rings.get(key);
      if (!ring) {
        const el = doc.createElement('div');
        el.className = 'vx-pulse';
        el.appendChild(doc.createElement('div')).className = 'vx-pulse-ring';
        host.appendChild(el);
        ring = { el, coords };
        rings.set(key, ring);
      } else if (ring.coords[0] === coords[0] && ring.coords[1] === coords[1]) {
        continue;
      }
      ring.coords = coords;
      place(ring);
    }
    for (const [key, ring] of rings) {
      if (seen.has(key)) continue;
      ring.el.remove();
      rings.delete(key);
    }
    schedule(PULSE_REFRESH_MS);
  }

  return {
    refresh,
    stop,
    get mode() {
      return mode;
    },
    get rings() {
      return rings.size;
    },
  };
}

// The one pulse of a page's map, shared by the layers whose rings it draws (aircraft and ships):
// whichever layer counts an emergency first starts it, and it counts both.
const pagePulses = new WeakMap();
export function pagePulse(ctx) {
  let pulse = pagePulses.get(ctx.map);
  if (!pulse) {
    const counts = ctx.uiState.emergencyCounts;
    pulse = createEmergencyPulse({ map: ctx.map, emergencyCount: () => (counts.aircraft || 0) + (counts.ships || 0) });
    pagePulses.set(ctx.map, pulse);
  }
  return pulse;
}
