// Category vocabularies of aircraft, ships and satellites with their legend colours. The
// classifiers are completed with the aircraft and satellite layers; until then every object
// falls in `other`.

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

export function aircraftCategoryFromCallsign(_callsign) {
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
