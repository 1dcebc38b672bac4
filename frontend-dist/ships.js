// Ships layer: the entry points the shell calls. They do nothing until the layer's own work
// replaces this module.

const noop = () => {};
const resolved = () => Promise.resolve();

export const ingestShipsFrame = noop;
export const renderShips = noop;
export const pushShipBroadcastPrefs = resolved;
export const pushShipsLastSeenWindow = resolved;
