// The push of a layer's broadcast preferences to the backend: equal preferences are not sent
// again, one call at a time, a push during a call runs once it ends, and a failure forgets the
// last ones so that the next push goes out. `onApplied(reply, prefs)` sees each answer.
export function createPrefsPusher(invoke, command, { log = console, onApplied = () => {} } = {}) {
  let last = null; // the preferences last sent, as text
  let inFlight = false;
  let again = null;
  async function push(prefs) {
    const key = JSON.stringify(prefs);
    if (key === last) return;
    if (inFlight) {
      again = prefs;
      return;
    }
    inFlight = true;
    last = key;
    try {
      onApplied(await invoke(command, prefs), prefs);
    } catch (e) {
      last = null;
      log.warn?.(`${command} failed:`, e);
    } finally {
      inFlight = false;
      if (again) {
        const next = again;
        again = null;
        await push(next);
      }
    }
  }
  return { push, lastSent: () => (last === null ? null : JSON.parse(last)) };
}

// How long the layers wait after the last change of the view or the settings before they push.
export const PREFS_DEBOUNCE_MS = 500;

// Runs fn once the calls stop for `ms` (each call restarts the wait).
export function debounce(fn, ms, { setTimeout: st = globalThis.setTimeout, clearTimeout: ct = globalThis.clearTimeout } = {}) {
  let t = null;
  return (...args) => {
    if (t !== null) ct(t);
    t = st(() => {
      t = null;
      fn(...args);
    }, ms);
  };
}

export function boxForPrefs(box) {
  if (!box) return null;
  let { minLon, maxLon, minLat, maxLat } = box;
  if (![minLon, maxLon, minLat, maxLat].every(Number.isFinite)) return null;
  const span = maxLon < minLon ? maxLon + 360 - minLon : maxLon - minLon;
  const wrap = (l) => ((((l + 180) % 360) + 360) % 360) - 180 + (l === 180 ? 360 : 0);
  if (span >= 360) [minLon, maxLon] = [-180, 180];
  else [minLon, maxLon] = [wrap(minLon), wrap(maxLon)];
  return { minLon, maxLon, minLat: Math.max(-90, minLat), maxLat: Math.min(90, maxLat) };
}
