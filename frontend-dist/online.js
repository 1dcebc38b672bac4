// Online services: the entry points the shell calls. They do nothing until the layer's own work
// replaces this module.

const noop = () => {};
const resolved = () => Promise.resolve();

export const checkAnnouncementsAtBoot = resolved;
export const reloadCommunityCameras = resolved;
export const wireCommunityCameraDialog = noop;
