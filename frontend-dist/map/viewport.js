// The padded box and centre of a map's view, and the four-group decimation of a domain's held
// objects within its budget, as the aircraft and ships layers draw them. Pure module.

import { selectByBuckets, padViewportBox, viewCenter } from './render.js';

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
