// The registry the page boots with, in the order of domains/registry.js. The layers the boot
// calls at once are imported with the page; the aircraft, satellites, transit and cameras layers,
// which have nothing to draw until their chip is on, are loaded on demand: a stand-in in
// the contract's shape (core/domains.js deferredLayer) holds their place until the chip is
// switched on, a card or a click asks for one of theirs, a frame of theirs comes (the feed's or a
// recording's), or the page calls them beyond the boot's part. Their modules are not part of the
// page's static graph, so the first map does not wait for them; what the boot needs of them
// without their module (the camera catalogue) is a small module of its own. The ships module is
// its own stand-in (ships/index.js).
import { createRegistry, deferredLayer, DOMAIN_NAMES } from '../core/domains.js';
import { emptyFeatureCollection } from '../map/render.js';
import { PAGE_CALLS } from '../core/pageCalls.js';
import { loadCameraCatalogue } from './cameras/catalogue.js';
import { preloadLayerModules } from '../core/onDemandModules.js';
import ships from './ships/index.js';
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
  // The boot's agency list (the vehicles' countries, the settings tab) comes with the module.
  transit: {
    load: () => import('./transit/index.js'),
    waits: ['loadTransitAgencies'],
    early: {
      // No network is drawn or held before the module is in.
      redrawStaticTransit() {},
      dropTransitGeometry() {},
    },
  },
  // The catalogue is the boot's (the status card and the search read the store): loaded into
  // the store without the layer, which draws it once it is in. Nothing is drawn, viewed or
  // keyed before.
  cameras: {
    load: () => import('./cameras/index.js'),
    waits: [],
    early: {
      loadCameraCatalogue(page) {
        if (!page) return Promise.resolve();
        const layer = page.domains?.get('cameras');
        return loadCameraCatalogue({
          uiState: page.uiState,
          invoke: page.invoke ?? null,
          render: () => layer?.loaded && layer.rebuildCameraFeatures(),
          fetch: (...a) => globalThis.fetch(...a),
        });
      },
      rebuildCameraFeatures() {},
      releaseDetailsMedia() {},
      refreshKeyedRoadCameras() {},
    },
  },
});

const AT_ONCE = { ships, weather, online, recording, playback };

// `styleReady()`: the fixed layers of the current style are in place, so a layer that comes in
// is installed at once; `onLoaded(layer)`: after a layer has come in and run what it was kept
// (its render timer, the live layers' order); `load(name)`: the module of a layer (the tests'
// stand-in for import()); `preload(name)`: asks for the layer's whole module graph at once.
export function createPageRegistry({ styleReady = () => false, onLoaded = () => {}, load = (name) => ON_DEMAND[name].load(), preload = preloadLayerModules } = {}) {
  const layers = {};
  for (const name of DOMAIN_NAMES) {
    const lazy = ON_DEMAND[name];
    layers[name] = lazy
      ? deferredLayer(name, () => Promise.resolve(load(name)).then((m) => m?.default), {
        extras: PAGE_CALLS[name], waits: lazy.waits, early: lazy.early, styleReady, onLoaded, preload: () => preload(name),
      })
      : AT_ONCE[name];
  }
  return createRegistry(layers, { extras: PAGE_CALLS });
}
