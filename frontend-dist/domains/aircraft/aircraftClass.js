// Aircraft classification: the airframe class and maker from the type designator and emitter
// category, and the emergency and notable tests. Pure module: static data and pure functions.
import { aircraftCategoryFromCallsign } from '../../typeCats.js';

const words = (text) => new Set(text.trim().split(/\s+/));

export const LIVE_THRESHOLD_MS = 120000;

export const AIRCRAFT_CLASSES = [
  { id: 'heli', name: 'helicopter', option: '🚁 Helicopter' },
  { id: 'glider', name: 'glider', option: '🪂 Glider / paraglider' },
  { id: 'small', name: 'small aircraft', option: '🛩 Small / light plane' },
  { id: 'bizjet', name: 'business jet', option: '✈ Business jet' },
  { id: 'large', name: 'large aircraft', option: '✈ Large plane / airliner' },
];

export function aircraftClassName(id) {
  return AIRCRAFT_CLASSES.find((c) => c.id === id)?.name ?? 'aircraft';
}

export const AIRCRAFT_MAKERS = [
  { id: 'airbus', name: 'Airbus' },
  { id: 'boeing', name: 'Boeing' },
  { id: 'embraer', name: 'Embraer' },
  { id: 'bombardier', name: 'Bombardier' },
  { id: 'atr', name: 'ATR' },
  { id: 'cessna', name: 'Cessna / Textron' },
  { id: 'gulfstream', name: 'Gulfstream' },
  { id: 'dassault', name: 'Dassault' },
  { id: 'beechcraft', name: 'Beechcraft' },
  { id: 'piper', name: 'Piper' },
  { id: 'cirrus', name: 'Cirrus' },
  { id: 'pilatus', name: 'Pilatus' },
  { id: 'diamond', name: 'Diamond' },
  { id: 'dehavilland', name: 'De Havilland' },
  { id: 'mcdonnell', name: 'McDonnell Douglas' },
  { id: 'antonov', name: 'Antonov' },
  { id: 'robinson', name: '🚁 Robinson' },
  { id: 'bell', name: '🚁 Bell' },
  { id: 'airbus_heli', name: '🚁 Airbus Helicopters' },
  { id: 'leonardo', name: '🚁 Leonardo' },
  { id: 'sikorsky', name: '🚁 Sikorsky' },
  { id: 'other', name: 'Other / unknown' },
];

export const AIRCRAFT_STATUSES = [
  { id: 'live', name: '📡 Reporting (live)' },
  { id: 'lost', name: '📵 Signal lost (last known)' },
];

// ICAO type designators (Doc 8643) of the class test.
export const HELICOPTER_TYPES = words(`
  R22 R44 R66 B06 B06T B407 B412 B429 B505 B525 B212 B214 B222 B230 B430 B427 B47G B47J B47T UH1
  UH1Y B205 AS50 AS55 AS65 AS32 AS3B H125 H130 H135 H140 H145 H160 H175 H120 H155 H215 H225 EC20
  EC25 EC30 EC35 EC45 EC55 EC75 S76 S92 S61 S64 S70 S70I S434 H60 H53 CH47 H47 A109 A119 A139 A149
  A169 A189 A129 EH10 EXPL MD52 MD60 MD50 H500 H50 H269 369 369D 369E GAZL LYNX NH90 EN28 EN48
  G2CA CABR S330 S333 S300 W3 KA32 MI8 MI17 PUMA TIGR
`);

export const BUSINESS_JET_TYPES = words(`
  C25A C25B C25C C25M C500 C501 C510 C525 C526 C550 C551 C55B C560 C56X C650 C680 C68A C700 C750
  LJ28 LJ31 LJ35 LJ40 LJ45 LJ55 LJ60 LJ70 LJ75 LJ85 CL30 CL35 CL60 GL5T GL7T GLEX GLF2 GLF3 GLF4
  GLF5 GLF6 G150 G250 G280 GA5C GA6C GA7C GA8C GALX FA10 FA20 FA50 FA6X FA7X FA8X F2TH F900 E50P
  E55P E545 E550 E35L H25A H25B H25C HA4T BE40 BE4W PRM1 EA50 HDJT SF50 ASTR WW23 WW24 PC24
`);

export const SMALL_PLANE_TYPES = words(`
  AN2 AN28 AN38 Y12 C150 C152 C162 C170 C172 C72R C175 C177 C180 C182 C185 C188 C190 C195 C205
  C206 C207 C208 C210 C21T C310 C320 C335 C337 C340 C402 C404 C411 C414 C421 C425 C441 P210 T206
  T210 C400 LC40 LC41 LC42 PA18 PA20 PA22 PA23 PA24 PA25 PA27 PA28 PA30 PA31 PA32 PA34 PA38 PA44
  PA46 P28A P28B P28R P28S P28T P32R P32T P46T PA42 PA60 PAY1 PAY2 PAY3 PAY4 SR20 SR22 S22T DA40
  DA42 DA62 DV20 DA20 DA50 BE23 BE24 BE33 BE35 BE36 BE55 BE58 BE60 BE76 BE77 BE95 BE99 BE9L BE9T
  BE18 BE10 BE20 BE30 B190 B350 B360 DHC1 DHC2 DHC3 DHC4 DHC6 DH82 DH83 DH88 PC6 PC6T PC7 PC9 PC12
  PC21 M20P M20T M20J M20R M20S M20V M20 TBM7 TBM8 TBM9 TBM TB10 TB20 TB21 TB9 AA1 AA5 GA7 KODI
  P750 GA8 P92 P2002 P2006 P2008 P2010 P2012 RV4 RV6 RV7 RV8 RV9 RV10 RV12 RV14 M4 M5 M7 BL8 HUSK
  J3 PA11 DR40 DR22 R200
`);

// Sailplane designators; most gliders also announce themselves by emitter category B1.
export const GLIDER_TYPES = words(`
  GLID DISC DUOD VENT NIMB JANU ARCS LS4 LS6 LS8 DG1T G102 G103 L13 L23 PW5 AS21 AS29
`);

// Maker designator sets, searched in this order; the first set holding the designator wins.
export const MAKER_TYPES = [
  ['airbus', words(`A19N A20N A21N A318 A319 A320 A321 A306 A30B A310 A332 A333 A338 A339 A342 A343 A345 A346 A359 A35K A388 A3ST A400 BCS1 BCS3`)],
  ['boeing', words(`B712 B721 B722 B731 B732 B733 B734 B735 B736 B737 B738 B739 B73J B37M B38M B39M B3XM B741 B742 B743 B744 B748 B74D B74R B74S B752 B753 B762 B763 B764 B772 B77L B773 B77W B778 B779 B788 B789 B78X B703 BLCF K35R B52`)],
  ['embraer', words(`E110 E120 E135 E13L E145 E45X E170 E75L E75S E190 E290 E195 E295 E35L E50P E55P E545 E550`)],
  ['bombardier', words(`CRJ1 CRJ2 CRJ7 CRJ9 CRJX CL30 CL35 CL60 CL2T CL64 GLEX GL5T GL7T LJ23 LJ24 LJ25 LJ28 LJ31 LJ35 LJ36 LJ40 LJ45 LJ55 LJ60 LJ70 LJ75 LJ85 DH8A DH8B DH8C DH8D DHC8 CS10 CS30 BD10`)],
  ['atr', words(`AT43 AT44 AT45 AT46 AT72 AT73 AT75 AT76`)],
  ['cessna', words(`C150 C152 C162 C172 C72R C175 C177 C180 C182 C185 C188 C195 C205 C206 C207 C208 C210 C21T C25A C25B C25C C25M C500 C501 C510 C525 C526 C550 C551 C55B C560 C56X C650 C680 C68A C700 C750 P210 T206 T210 C402 C404 C414 C421 C425 C441 C337`)],
  ['gulfstream', words(`GLF2 GLF3 GLF4 GLF5 GLF6 G150 G280 GA5C GA6C GA7C GALX ASTR G159`)],
  ['dassault', words(`FA10 FA20 FA50 FA5X FA7X FA8X F2TH F900 FA30 FA40`)],
  ['beechcraft', words(`BE10 BE20 BE9L BE9T BE99 BE58 BE55 BE60 BE76 BE77 BE95 BE36 BE35 BE33 BE24 BE23 BE18 B190 B350 B360 BE40 BE30 PRM1 PREM`)],
  ['piper', words(`PA18 PA20 PA22 PA23 PA24 PA25 PA27 PA28 PA30 PA31 PA32 PA34 PA38 PA44 PA46 P28A P28B P28R P28S P28T P32R P32T P46T PA42 PA60 PAY1 PAY2 PAY3 PAY4`)],
  ['cirrus', words(`SR20 SR22 S22T SF50`)],
  ['pilatus', words(`PC6 PC6T PC7 PC9 PC12 PC21 PC24`)],
  ['diamond', words(`DA40 DA42 DA62 DV20 DA20 DA50`)],
  ['dehavilland', words(`DHC1 DHC2 DHC3 DHC4 DHC5 DHC6 DHC7`)],
  ['mcdonnell', words(`MD11 MD81 MD82 MD83 MD87 MD88 MD90 DC10 DC85 DC86 DC87 DC91 DC92 DC93 DC94 DC95 DC9`)],
  ['antonov', words(`AN12 AN24 AN26 AN28 AN30 AN32 AN72 AN74 A124 A140 A148 A158 A225 AN2 AN38`)],
  ['robinson', words(`R22 R44 R66`)],
  ['bell', words(`B06 B06T B07 B47G B47J B47T B204 B205 B206 B212 B214 B222 B230 B407 B412 B427 B429 B430 B505 B525 UH1 UH1Y`)],
  ['airbus_heli', words(`AS50 AS55 AS65 AS32 AS3B H120 H125 H130 H135 H140 H145 H155 H160 H175 H215 H225 EC20 EC25 EC30 EC35 EC45 EC55 EC75 SA31 SA34 SA36 SE3B BK17 NH90`)],
  ['leonardo', words(`A109 A119 A129 A139 A149 A169 A189 AW09 AW139 AW169 AW189 EH10`)],
  ['sikorsky', words(`S76 S92 S61 S64 S70 S434 UH60 H60 S97 S300 S330`)],
];

// Designators outside the sets above still tell their maker by their beginning.
const MAKER_PREFIXES = [
  [['A3'], 'airbus'],
  [['B7'], 'boeing'],
  [['E1', 'E2'], 'embraer'],
  [['AT4', 'AT7'], 'atr'],
  [['CRJ', 'CL3', 'CL6', 'GLEX', 'GL5T', 'GL7T', 'LJ'], 'bombardier'],
  [['DC', 'MD1', 'MD8', 'MD9'], 'mcdonnell'],
];

const GLIDER_CATEGORIES = new Set(['B1', 'B4']);
const SMALL_CATEGORIES = new Set(['A1', 'A2', 'B2', 'B3', 'B6']);

const text = (v) => (typeof v === 'string' ? v : v == null ? '' : String(v));

export function aircraftClassOf(rec) {
  const type = text(rec?.acType).trim().toUpperCase();
  if (type) {
    if (HELICOPTER_TYPES.has(type)) return 'heli';
    if (BUSINESS_JET_TYPES.has(type)) return 'bizjet';
    if (SMALL_PLANE_TYPES.has(type)) return 'small';
    if (GLIDER_TYPES.has(type)) return 'glider';
  }
  const cat = text(rec?.category).trim().toUpperCase();
  if (GLIDER_CATEGORIES.has(cat)) return 'glider';
  if (cat === 'A7') return 'heli';
  if (SMALL_CATEGORIES.has(cat)) return 'small';
  return 'large';
}

export function aircraftMakerOf(rec) {
  const type = text(rec?.acType).toUpperCase().replace(/[^A-Z0-9]/g, '');
  if (!type) return 'other';
  for (const [maker, set] of MAKER_TYPES) if (set.has(type)) return maker;
  for (const [prefixes, maker] of MAKER_PREFIXES) if (prefixes.some((p) => type.startsWith(p))) return maker;
  return 'other';
}

// Position time in Unix seconds: the stored time, else the reported one; 0 when there is none.
export function positionTimeOf(rec) {
  const t = rec?.tServer ?? rec?.timePos;
  return typeof t === 'number' && Number.isFinite(t) && t > 0 ? t : 0;
}

// A record without a position time counts as just seen.
export function isFreshAircraft(rec, nowMs) {
  const t = positionTimeOf(rec);
  return t === 0 || nowMs - t * 1000 < LIVE_THRESHOLD_MS;
}

const EMERGENCY_SQUAWKS = new Set(['7500', '7600', '7700']);

// The squawk text without the blanks around it, as auto-record reads it: " 7700" is 7700.
export const squawkOf = (rec) => (typeof rec?.squawk === 'string' ? rec.squawk.trim() : '');

export function reportsEmergency(rec) {
  if (EMERGENCY_SQUAWKS.has(squawkOf(rec))) return true;
  const word = text(rec?.emergency).trim().toLowerCase();
  return word !== '' && word !== 'none' && word !== 'no';
}

// An old emergency report is no longer an emergency: only fresh aircraft count.
export function isAircraftEmergency(rec, nowMs) {
  return reportsEmergency(rec) && isFreshAircraft(rec, nowMs);
}

export function isNotableAircraft(rec, nowMs, category = aircraftCategoryFromCallsign(rec?.callsign)) {
  if (!isFreshAircraft(rec, nowMs)) return false;
  return reportsEmergency(rec) || category === 'military' || squawkOf(rec) === '7777';
}
