// Category vocabularies of aircraft, ships and satellites with their legend colours, and the
// callsign rule that sorts aircraft into their categories. The satellite classifier is completed
// with the satellites layer; until then every satellite falls in `other`.
import { airlineCodeFromCallsign } from './operators.js';

export const AIRCRAFT_CATEGORIES = [
  { id: 'commercial', name: 'Commercial (passenger)' },
  { id: 'cargo', name: 'Cargo / freight' },
  { id: 'military', name: 'Military' },
  { id: 'private', name: 'Private / general aviation' },
  { id: 'other', name: 'Other / unclassified' },
];

export const AIRCRAFT_CATEGORY_COLORS = {
  commercial: '#4ea1ff',
  cargo: '#ffd54e',
  military: '#ff5252',
  private: '#c4a3ef',
  other: '#cfd2dc',
};

export const SHIP_CATEGORIES = [
  { id: 'cargo', name: 'Cargo ships' },
  { id: 'tanker', name: 'Tankers' },
  { id: 'passenger', name: 'Passenger / cruise / ferry' },
  { id: 'yacht', name: 'Yachts / sailing / pleasure' },
  { id: 'fishing', name: 'Fishing' },
  { id: 'military', name: 'Military' },
  { id: 'tug', name: 'Tugs' },
  { id: 'hsc', name: 'High-speed craft' },
  { id: 'service', name: 'Service / pilot / SAR' },
  { id: 'towing', name: 'Towing' },
  { id: 'wig', name: 'WIG (Wing in Ground)' },
  { id: 'other', name: 'Other / unclassified' },
  { id: 'unknown', name: 'Unknown type' },
];

export const SATELLITE_CATEGORIES = [
  { id: 'comms', name: 'Communications' },
  { id: 'nav', name: 'Navigation / positioning' },
  { id: 'weather', name: 'Weather' },
  { id: 'science', name: 'Scientific / observation' },
  { id: 'station', name: 'Space stations' },
  { id: 'amateur', name: 'Amateur radio' },
  { id: 'military', name: 'Military (where labelled)' },
  { id: 'other', name: 'Other / unclassified' },
];

export const SATELLITE_CATEGORY_COLORS = {
  comms: '#5dade2',
  nav: '#6fe6a3',
  weather: '#4fd1c7',
  science: '#c4a3ef',
  station: '#ff8e3c',
  amateur: '#ffd54e',
  military: '#ff5252',
  other: '#ffb84e',
};

export const CARGO_AIRLINE_CODES = new Set(['FDX', 'UPS', 'DHL', 'DHK', 'CLX', 'POT', 'NCA', 'GTI', 'CKK', 'AYK']);

export const MILITARY_CALLSIGN_PREFIXES = new Set([
  'RCH', 'HKY', 'KING', 'LIFT', 'SAM', 'ASY', 'IAM', 'NAVY', 'ARMY', 'COBRA', 'DUKE', 'CNV', 'PAT',
  'STING', 'GAF', 'FAF', 'CFC', 'AME', 'RFR', 'NAVAJO', 'RRR', 'BAF', 'BRK',
]);

// Registration-style callsigns of general aviation: US N-numbers, prefix-dash registrations
// (G-ABCD, D-EFGH), Australian VH and Japanese JA marks.
const PRIVATE_CALLSIGN = /^(?:N[0-9]|[A-Z]{1,2}-[A-Z0-9]|VH-?[A-Z]|JA[0-9])/;

// The whole leading run of letters is compared, so SAMU12 is not the prefix SAM.
export function aircraftCategoryFromCallsign(callsign, airlineCodeOf = airlineCodeFromCallsign) {
  const cs = (typeof callsign === 'string' ? callsign : callsign == null ? '' : String(callsign)).trim().toUpperCase();
  if (!cs) return 'other';
  const airline = airlineCodeOf(cs);
  if (airline) return CARGO_AIRLINE_CODES.has(airline) ? 'cargo' : 'commercial';
  const letters = /^[A-Z]*/.exec(cs)[0];
  if (MILITARY_CALLSIGN_PREFIXES.has(letters)) return 'military';
  if (PRIVATE_CALLSIGN.test(cs)) return 'private';
  return 'other';
}

export function satelliteCategoryFromGroup(_group, _name) {
  return 'other';
}

function matchColors(prop, colors) {
  const expr = ['match', ['to-string', ['coalesce', ['get', prop], '']]];
  for (const [id, color] of Object.entries(colors)) if (id !== 'other') expr.push(id, color);
  expr.push(colors.other);
  return expr;
}

export function aircraftColorByCategoryExpression() {
  return matchColors('aircraftType', AIRCRAFT_CATEGORY_COLORS);
}

export function satelliteColorByCategoryExpression() {
  return matchColors('satType', SATELLITE_CATEGORY_COLORS);
}
