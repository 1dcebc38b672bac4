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

const NAMES = {
  unknown: 'Unknown type', wig: 'WIG (Wing in Ground)', fishing: 'Fishing', towing: 'Towing',
  service: 'Service / pilot / SAR', military: 'Military', yacht: 'Yacht / Sailing', hsc: 'High-speed craft',
  tug: 'Tug', passenger: 'Passenger', cargo: 'Cargo', tanker: 'Tanker', other: 'Other',
};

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
  return { cat, name: NAMES[cat], color: SHIP_TYPE_COLORS[cat] };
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
