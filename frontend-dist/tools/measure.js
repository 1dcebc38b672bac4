// The measure tool's entry points the keys and the map click call. They do nothing until the
// tool's own work replaces this module.
export function finishMeasure() {}
export function undoMeasurePoint() {}
export function addMeasurePoint() {}
