// Viewport decimation as the aircraft layer uses it: which of the held aircraft the map draws
// within the budget. The ranking and the sticky choices are the shared ones of render.js; this
// module names the four aircraft groups and adds the aircraft that are never hidden.
// Pure module.

import { selectByBuckets, rankForView, decimate, padViewportBox, viewCenter } from '../../map/render.js';

export const AIRCRAFT_CACHE_NAMES = Object.freeze({
  inLive: 'aircraft',
  inOffline: 'aircraftLost',
  outLive: 'aircraftOut',
  outOffline: 'aircraftLostOut',
});

export { decimate };
export const rankCandidates = rankForView;

// The padded box and centre of a map's current view.
export function getViewportBox(map) {
  const b = map.getBounds();
  return padViewportBox(b.getWest(), b.getEast(), b.getSouth(), b.getNorth());
}

export function getViewCenter(map) {
  const b = map.getBounds();
  return viewCenter(b.getWest(), b.getEast(), b.getSouth(), b.getNorth());
}

// The four-group form: pinned first, then live inside the view, stale inside, live outside,
// stale outside. `names` is the four cache names in that order, as a list or as
// {inLive, inOffline, outLive, outOffline}.
export function decimateByGroup(live, stale, budget, box, centre, pinned, includeStale, names, decimator = null) {
  const cacheNames = Array.isArray(names)
    ? { inLive: names[0], inOffline: names[1], outLive: names[2], outOffline: names[3] }
    : names ?? {};
  const select = decimator?.selectByBuckets ?? selectByBuckets;
  return select(live, stale, budget, box, centre, pinned instanceof Set ? pinned : new Set(pinned ?? []), !!includeStale, cacheNames);
}

// The aircraft drawn this tick: the decimated choice, then every aircraft in distress or tracked
// that the choice left out, whatever the budget. `neverHidden` lists those candidates.
export function selectAircraft({ live, lost, neverHidden = [], budget, box, centre, pinned, includeLost, decimator = null }) {
  const chosen = decimateByGroup(live, lost, budget, box, centre, pinned, includeLost, AIRCRAFT_CACHE_NAMES, decimator);
  const taken = new Set(chosen.map((it) => it.key));
  for (const it of neverHidden) {
    if (taken.has(it.key)) continue;
    taken.add(it.key);
    chosen.push(it);
  }
  return chosen;
}
