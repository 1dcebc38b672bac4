// Written by node scripts/module-graph.mjs --write; do not edit.
// The modules of each layer loaded on demand that the page's static graph does not hold (paths
// from the page's folder): preloaded all at once when the layer is brought in, so that its
// imports are not fetched one level after another while the first map is being drawn.
export const ON_DEMAND_MODULES = Object.freeze({
  aircraft: [
    'domains/aircraft/index.js',
    'domains/aircraft/aircraftLayer.js',
    'domains/aircraft/aircraftDecimate.js',
    'map/viewport.js',
    'map/pulse.js',
    'domains/aircraft/details.js',
    'domains/aircraft/lookups.js',
    'domains/aircraft/lookupsLogic.js',
  ],
  ships: [
    'domains/ships/layer.js',
    'domains/ships/shipsLayer.js',
    'map/viewport.js',
    'domains/ships/shipDetails.js',
    'portCodes.js',
    'map/pulse.js',
  ],
  satellites: [
    'domains/satellites/index.js',
    'vendor/satellite.es.js',
    'domains/satellites/satDetails.js',
  ],
  transit: [
    'domains/transit/index.js',
    'domains/transit/transitLayer.js',
    'domains/transit/transitNetwork.js',
    'domains/transit/transitTab.js',
  ],
  cameras: [
    'domains/cameras/index.js',
    'domains/cameras/keyed.js',
    'domains/cameras/viewer.js',
  ],
});

const preloaded = new Set();

// Asks for every module of the layer at once (<link rel="modulepreload">), once per page.
export function preloadLayerModules(name, doc = globalThis.document) {
  const files = ON_DEMAND_MODULES[name];
  if (!files || preloaded.has(name) || !doc?.head || typeof doc.createElement !== 'function') return;
  preloaded.add(name);
  for (const href of files) {
    const link = doc.createElement('link');
    link.rel = 'modulepreload';
    link.href = href;
    doc.head.appendChild(link);
  }
}
