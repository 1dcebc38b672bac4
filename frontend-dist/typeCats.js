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

const SAT_GROUP_CATEGORY = {
  stations: 'station',
  weather: 'weather', noaa: 'weather', goes: 'weather', resource: 'weather', sarsat: 'weather', dmc: 'weather',
  geo: 'comms', intelsat: 'comms', ses: 'comms', 'iridium-next': 'comms', starlink: 'comms', oneweb: 'comms',
  globalstar: 'comms', swarm: 'comms', 'x-comm': 'comms', 'other-comm': 'comms',
  amateur: 'amateur',
  'gps-ops': 'nav', 'glo-ops': 'nav', galileo: 'nav', beidou: 'nav', sbas: 'nav', nnss: 'nav', musson: 'nav',
  science: 'science', visual: 'science', geodetic: 'science', engineering: 'science', education: 'science', cubesat: 'science',
  military: 'military', radar: 'military',
};

const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// A word boundary before (and, for whole words, after) an alternative; alternatives that end in a
// blank or a dash carry their own boundary.
const wordRule = (cat, words, whole) => {
  const alt = (w) => {
    if (typeof w !== 'string') return w.source;
    return esc(w) + (whole && /[A-Z0-9]$/.test(w) ? '(?![A-Z0-9])' : '');
  };
  return { cat, re: new RegExp(`(?:^|[^A-Z0-9])(?:${words.map(alt).join('|')})`) };
};
const SAT_NAME_RULES = [
  wordRule('station', ['ISS', 'ZARYA', 'TIANGONG', 'CSS (', 'PROGRESS-M', 'SOYUZ-M', 'CYGNUS', 'CREW DRAGON', 'DRAGON', 'SHENZHOU', 'TIANZHOU'], true),
  { cat: 'comms', re: /^(?:STARLINK|ONEWEB|IRIDIUM|GLOBALSTAR|ORBCOMM|FLOCK|LEMUR)/ },
  wordRule('comms', ['INTELSAT', 'SES-', 'EUTELSAT', 'INMARSAT', 'TELSTAR', 'ASTRA', 'TURKSAT', 'ARABSAT', 'NILESAT', 'YAHSAT', 'VIASAT', 'JUPITER-',
    'ECHOSTAR', 'DIRECTV', 'SKYNET', 'TDRS', 'LUCH', 'EXPRESS-A', 'YAMAL', 'CHINASAT', 'ZHONGXING', 'APSTAR', 'KOREASAT', 'JCSAT', 'SUPERBIRD',
    'OPTUS', 'AMAZONAS', 'HISPASAT', 'EUTE', 'THAICOM', 'MEASAT', 'PAKSAT', 'GSAT-', 'INSAT', 'TIBA', 'BADR', 'ALCOMSAT', 'KUIPER', 'QIANFAN',
    'SPACEMOBILE', 'BLUEBIRD'], false),
  wordRule('nav', ['NAVSTAR', 'GPS ', 'GLONASS', 'GALILEO', 'GSAT0', 'BEIDOU', 'BDS-', 'QZS', 'IRNSS', 'NVS-'], false),
  wordRule('weather', ['NOAA ', 'GOES', 'METEOSAT', 'METOP', 'METEOR-M', 'FENGYUN', 'FY-', 'HIMAWARI', 'GK-2A', 'ELEKTRO', 'INSAT-3D', 'DMSP',
    'SCATSAT', 'OCEANSAT', 'HAIYANG', 'JASON-', 'SENTINEL-6'], false),
  wordRule('science', ['HUBBLE', 'HST', 'LANDSAT', 'SENTINEL', 'TERRA', 'AQUA', 'AURA', 'SUOMI', 'JPSS', 'ICESAT', 'GRACE', 'SWOT', 'CALIPSO',
    'CLOUDSAT', 'SMAP', 'TIMED', 'TESS', 'CHEOPS', 'GAIA', 'SPEKTR', 'XMM', 'INTEGRAL', 'FERMI', 'NUSTAR', 'SWIFT', 'IXPE', 'WORLDVIEW', 'GEOEYE',
    'PLEIADES', 'SPOT ', 'KOMPSAT', 'CARTOSAT', 'RESOURCESAT', 'RISAT', 'ALOS', 'GOSAT', 'GCOM', 'EROS ', 'SKYSAT', 'DOVE', 'SUPERVIEW', 'GAOFEN',
    'ZIYUAN', 'JILIN', 'CBERS', 'PRISMA', 'ENMAP', 'TANDEM', 'TERRASAR', 'ICEYE', 'CAPELLA', 'UMBRA-', 'BLACKSKY', 'HAWK-', 'NUSAT', 'PATHFINDER'], false),
  wordRule('military', [/USA \d/, 'NROL', /COSMOS \d/, 'YAOGAN', 'OFEQ', 'SAR-LUPE', 'SARAH-', 'HELIOS', 'CERES', 'ESSAIM', 'SICRAL', 'MILSTAR',
    'AEHF', 'WGS', 'MUOS', 'SBIRS', 'DSP ', 'KH-', 'LACROSSE', 'ONYX', 'TITAN', 'SHIJIAN', 'TJS-', 'LUDI', 'QIANSHAO'], false),
  wordRule('amateur', ['OSCAR', /(?:AO|SO|FO|XW|CAS)-\d/, 'JAS-', 'FUNCUBE', 'AMSAT', 'LILACSAT', 'BY70', 'BUGSAT', 'EYESAT'], false),
];

export function satelliteCategoryFromName(name) {
  const up = String(name ?? '').toUpperCase();
  if (!up) return 'other';
  for (const rule of SAT_NAME_RULES) if (rule.re.test(up)) return rule.cat;
  return 'other';
}

export function satelliteCategoryFromGroup(group, name) {
  const cat = SAT_GROUP_CATEGORY[String(group ?? '').toLowerCase()] ?? 'other';
  return cat === 'other' ? satelliteCategoryFromName(name) : cat;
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
