// The registry the page boots with, in the order of domains/registry.js. The layers the boot
// calls at once are imported with the page; the aircraft and satellites layers, which have
// nothing to do until their chip is on, are loaded on demand: a stand-in in the contract's shape
// (core/domains.js deferredLayer) holds their place until the chip is switched on, a card or a
// click asks for one of theirs, a frame of theirs comes (the feed's or a recording's), or the page
// calls them beyond the boot's pushes. Their modules are not part of the page's static graph, so
// the first map does not wait for them.
import { createRegistry, deferredLayer, DOMAIN_NAMES } from '../core/domains.js';
import { emptyFeatureCollection } from '../map/render.js';
import { PAGE_CALLS } from './calls.js';
import ships from './ships/index.js';
import transit from './transit/index.js';
import cameras from './cameras/index.js';
import weather from './weather/index.js';
import online from './online/index.js';
import recording from './recording/index.js';
import playback from './playback/index.js';

// Each layer loaded on demand: its module, the page calls of the boot it keeps for its load (the
// pushes of the state as it is then), and what it does before it is in.
export const ON_DEMAND = Object.freeze({
  aircraft: {
    load: () => import('./aircraft/index.js'),
    waits: ['pushAircraftLastSeenWindow', 'pushAircraftBroadcastPrefs', 'pushPremiumBox'],
    early: {
      // The route line is the cards' (a ship's destination draws on it too): cleared as the
      // aircraft layer clears it.
      clearFlightRoute(page) {
        if (!page) return;
        page.uiState.routeAircraftId = null;
        page.uiState.routeEndpoints = null;
        for (const id of ['flight-route', 'flight-route-ports']) page.map?.getSource(id)?.setData(emptyFeatureCollection());
      },
    },
  },
  satellites: {
    load: () => import('./satellites/index.js'),
    waits: ['applySkyWatch', 'redrawSelectedOrbit', 'clearSelectedOrbit', 'clearFootprint'],
    early: {},
  },
});

const AT_ONCE = { ships, transit, cameras, weather, online, recording, playback };

// `styleReady()`: the fixed layers of the current style are in place, so a layer that comes in
// is installed at once; `onLoaded(layer)`: after a layer has come in and run what it was kept
// (its render timer, the live layers' order); `load(name)`: the module of a layer (the tests'
// stand-in for import()).
export function createPageRegistry({ styleReady = () => false, onLoaded = () => {}, load = (name) => ON_DEMAND[name].load() } = {}) {
  const layers = {};
  for (const name of DOMAIN_NAMES) {
    const lazy = ON_DEMAND[name];
    layers[name] = lazy
      ? deferredLayer(name, () => Promise.resolve(load(name)).then((m) => m?.default), {
        extras: PAGE_CALLS[name], waits: lazy.waits, early: lazy.early, styleReady, onLoaded,
      })
      : AT_ONCE[name];
  }
  return createRegistry(layers, { extras: PAGE_CALLS });
}
