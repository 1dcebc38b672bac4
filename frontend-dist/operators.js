// Operator tables of airlines, shipping lines and satellite operators, filled by the filters'
// own work; with empty tables every object counts as `other`.

export const OTHER_ID = 'other';
export const AIRLINES = [];
export const SHIPPERS = [];
export const SAT_OPS = [];

const AIRLINE_IDS = () => new Set(AIRLINES.map((a) => a.id));

export function airlineCodeFromCallsign(callsign) {
  const head = String(callsign ?? '').toUpperCase().slice(0, 3);
  return /^[A-Z]{3}$/.test(head) && AIRLINE_IDS().has(head) ? head : '';
}

export function shipperCodeForShip(_ship) {
  return OTHER_ID;
}

export function satOperatorFromName(_name) {
  return OTHER_ID;
}
