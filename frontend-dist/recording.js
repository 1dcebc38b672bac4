// Recording: the entry points the shell calls. They do nothing until the layer's own work
// replaces this module.

const noop = () => {};
const resolved = () => Promise.resolve();

export const listenAutoRecord = resolved;
export const resumePackagingAtBoot = resolved;
export const refreshRecordingStatus = noop;
export const evaluateWholeMapAutoRecord = noop;
export const sendRecordingCameraEvent = noop;
export const syncRecordButton = noop;
