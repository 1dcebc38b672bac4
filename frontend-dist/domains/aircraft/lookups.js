// The registry, photo and route look-ups of the aircraft details card. Until they are built they
// show nothing and raise nothing.

// Starts the look-ups of one card; they append their blocks to `body` when they answer.
export function startAircraftLookups(body, e) {}
// Empties the route line (the card closed, or another object was picked).
export function clearAircraftRoute() {}
// Redraws the route line through the aircraft's displayed position (each render tick).
export function redrawAircraftRoute(store) {}
