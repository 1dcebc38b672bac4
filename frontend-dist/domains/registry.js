// The page's domains in registry order (the order the boot installs, renders and frees them),
// every layer object imported, and the members the page calls on each beyond the layer contract
// (core/pageCalls.js). The page itself boots with domains/pageRegistry.js, which loads some of
// these layers on demand (the ships layer through the stand-in of ships/index.js); this registry
// holds them all at once.
import { createRegistry } from '../core/domains.js';
import { PAGE_CALLS } from '../core/pageCalls.js';
import aircraft from './aircraft/index.js';
import ships from './ships/layer.js';
import satellites from './satellites/index.js';
import transit from './transit/index.js';
import cameras from './cameras/index.js';
import weather from './weather/index.js';
import online from './online/index.js';
import recording from './recording/index.js';
import playback from './playback/index.js';

export const DOMAIN_LAYERS = Object.freeze({ aircraft, ships, satellites, transit, cameras, weather, online, recording, playback });

export { PAGE_CALLS };

export function createDomainRegistry(layers = DOMAIN_LAYERS, extras = PAGE_CALLS) {
  return createRegistry(layers, { extras });
}
