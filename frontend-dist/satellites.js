// Satellites layer: the entry points the shell calls. They do nothing until the layer's own work
// replaces this module.

const noop = () => {};

export const ingestSatelliteSnapshot = noop;
export const renderSatellites = noop;
export const applySkyWatch = noop;
