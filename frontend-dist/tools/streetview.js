// Street-level and 3D views: the entry points the keys, cards and map click call. They do
// nothing until the views' own work replaces this module.
export function disarm() {}
export function openAt() {}
export function resizeViews() {}
export function resizeThreeD() {}
