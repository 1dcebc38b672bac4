// Cameras layer: the entry points the shell calls. They do nothing until the layer's own work
// replaces this module.

const noop = () => {};
const resolved = () => Promise.resolve();

export const rebuildCameraFeatures = noop;
export const loadCameraCatalogue = resolved;
