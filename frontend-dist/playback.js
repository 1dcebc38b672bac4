// Playback: the entry points the shell calls. They do nothing until the layer's own work
// replaces this module.

const noop = () => {};

export const wirePlaybackBar = noop;
export const listenDroppedRecordings = noop;
