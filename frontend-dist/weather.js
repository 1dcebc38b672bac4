// Weather overlays and hazards: the entry points the shell calls. They do nothing until the layer's own work
// replaces this module.

const noop = () => {};

export const applyRadiosondes = noop;
export const wireWeatherHover = noop;
export const wireWeatherLegend = noop;
