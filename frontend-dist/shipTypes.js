// AIS ship-type codes: category, name and colour.

export const SHIP_TYPE_COLORS = {
  unknown: '#cfd2dc',
  wig: '#a3c4d4',
  fishing: '#4fd1c7',
  towing: '#7a8aa6',
  service: '#a3c4d4',
  military: '#ff5252',
  yacht: '#9b6ff2',
  hsc: '#ffaf60',
  tug: '#6fe6a3',
  passenger: '#5dade2',
  cargo: '#ffd54e',
  tanker: '#ff8e3c',
  other: '#cfd2dc',
};

const haz = (what, from) => Object.fromEntries(['A', 'B', 'C', 'D'].map((l, i) => [from + i, `${what}${l}`]));
// Names of the type codes; codes without one are named by their range.
const TYPE_NAMES = {
  ...haz('WIG, hazardous category ', 20), 24: 'WIG (reserved)', 25: 'WIG (reserved)', 26: 'WIG (reserved)',
  27: 'WIG (reserved)', 28: 'WIG (reserved)', 29: 'WIG (reserved)', 30: 'Fishing vessel', 31: 'Towing',
  32: 'Towing (length >200 m or breadth >25 m)', 33: 'Dredging / underwater ops', 34: 'Diving ops', 35: 'Military ops',
  36: 'Sailing vessel', 37: 'Pleasure craft', 40: 'High-speed craft', ...haz('HSC, hazardous category ', 41),
  49: 'High-speed craft (no info)', 50: 'Pilot vessel', 51: 'Search & rescue', 52: 'Tug', 53: 'Port tender',
  54: 'Anti-pollution', 55: 'Law enforcement', 56: 'Local vessel', 57: 'Local vessel', 58: 'Medical transport',
  59: 'Noncombatant', 60: 'Passenger ship', ...haz('Passenger, hazardous ', 61), 69: 'Passenger (no info)',
  70: 'Cargo ship', ...haz('Cargo, hazardous ', 71), 79: 'Cargo (no info)', 80: 'Tanker', ...haz('Tanker, hazardous ', 81),
  89: 'Tanker (no info)', 90: 'Other type', 99: 'Other (no info)',
};

function typeName(t) {
  if (TYPE_NAMES[t]) return TYPE_NAMES[t];
  if (t >= 20 && t <= 29) return 'WIG (Wing in Ground)';
  if (t >= 40 && t <= 48) return 'High-speed craft';
  if (t >= 60 && t <= 68) return 'Passenger ship';
  if (t >= 70 && t <= 78) return 'Cargo ship';
  if (t >= 80 && t <= 88) return 'Tanker';
  if (t >= 90 && t <= 98) return 'Other type';
  return `Type ${t}`;
}

function categoryOf(code) {
  const t = Number(code);
  if (!Number.isFinite(t) || t <= 0) return 'unknown';
  if (t >= 20 && t <= 29) return 'wig';
  if (t === 30) return 'fishing';
  if (t === 31 || t === 32) return 'towing';
  if (t === 33 || t === 34) return 'service';
  if (t === 35) return 'military';
  if (t === 36 || t === 37) return 'yacht';
  if (t >= 40 && t <= 49) return 'hsc';
  if (t === 52) return 'tug';
  if (t >= 50 && t <= 59) return 'service';
  if (t >= 60 && t <= 69) return 'passenger';
  if (t >= 70 && t <= 79) return 'cargo';
  if (t >= 80 && t <= 89) return 'tanker';
  return 'other';
}

export function shipTypeInfo(code) {
  const cat = categoryOf(code);
  return { cat, name: cat === 'unknown' ? 'Unknown' : typeName(Number(code)), color: SHIP_TYPE_COLORS[cat] };
}

export function shipColorByTypeExpression() {
  const c = SHIP_TYPE_COLORS;
  return [
    'step', ['to-number', ['coalesce', ['get', 'type'], 0], 0],
    c.unknown,
    20, c.wig, 30, c.fishing, 31, c.towing, 33, c.service, 35, c.military, 36, c.yacht, 38, c.unknown,
    40, c.hsc, 50, c.service, 52, c.tug, 53, c.service, 60, c.passenger, 70, c.cargo, 80, c.tanker, 90, c.other,
  ];
}
