// The ships layer the page boots with: the stand-in of core/domains.js deferredLayer, in the
// contract's shape, for the layer of layer.js, which is loaded once the chip is switched on, a
// card or a click asks for a ship, a frame comes (the feed's or a recording's), or the page calls
// it beyond the boot's pushes. Those pushes (the broadcast preferences, the last-seen window) are
// kept and sent once it is in: with the chip off the backend sends only the ships drawn whatever
// the chip (distress beacons, tracked ships), and a frame of those brings the layer in. The boot
// checks this module against the contract, so a ships module that does not fit still stops it.
import { deferredLayer } from '../../core/domains.js';
import { PAGE_CALLS } from '../../core/pageCalls.js';
import { preloadLayerModules } from '../../core/onDemandModules.js';

let real = null;

const ships = deferredLayer('ships', () => import('./layer.js').then((m) => (real = m.default)), {
  extras: PAGE_CALLS.ships,
  waits: ['pushShipBroadcastPrefs', 'pushShipsLastSeenWindow'],
  preload: () => preloadLayerModules('ships'),
  early: {
    // The backend's frames come with the chip off too: an empty one into the empty store changes
    // nothing; one that holds ships (a distress beacon, a tracked ship) brings the layer in.
    ingest(page, payload) {
      if (!Array.isArray(payload?.ships) || (payload.ships.length === 0 && !page?.uiState?.ships?.size)) return undefined;
      return ships.load().then((layer) => layer.ingest(payload));
    },
  },
});

// The layer's logic once it is in (the browser tests count its passes).
Object.defineProperty(ships, 'logic', { get: () => real?.logic ?? null });

export default ships;
