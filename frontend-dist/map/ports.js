// Airports and seaports: the entry points the chips and settings call. They do nothing until
// the ports' own work replaces this module.
export function refreshAirports() {}
export function refreshSeaports() {}
