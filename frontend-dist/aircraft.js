// Aircraft layer: the entry points the shell calls. They do nothing until the layer's own work
// replaces this module.

const noop = () => {};
const resolved = () => Promise.resolve();

export const ingestAircraftFrame = noop;
export const renderAircraft = noop;
export const resetFeedLagBaseline = noop;
export const pushAircraftLastSeenWindow = resolved;
export const clearFlightRoute = noop;
export const pushPremiumBox = noop;
