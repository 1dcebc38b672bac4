// Viewport decimation as the aircraft layer uses it: which of the held aircraft the map draws
// within the budget. The ranking and the sticky choices are the shared ones of render.js; this
// module names the four aircraft groups and adds the aircraft that are never hidden.
// Pure module.

import { rankForView, decimate } from '../../map/render.js';
import { decimateByGroup } from '../../map/viewport.js';

export { decimateByGroup, getViewCenter, getViewportBox } from '../../map/viewport.js';

export const AIRCRAFT_CACHE_NAMES = Object.freeze({
  inLive: 'aircraft',
  inOffline: 'aircraftLost',
  outLive: 'aircraftOut',
  outOffline: 'aircraftLostOut',
});

export { decimate };
export const rankCandidates = rankForView;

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
