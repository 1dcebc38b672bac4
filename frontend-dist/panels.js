// Shell panels: filters, layer clicks, status card: the entry points the shell calls. They do nothing until the layer's own work
// replaces this module.

const noop = () => {};

export const reapplyLayerFilters = noop;
export const wireLayerClicks = noop;
export const wireMapClick = noop;
export const pollStatus = noop;
