// Operator tables of airlines, shipping lines and satellite operators, and the classifiers that
// give a callsign, a ship or a satellite name its operator id ("" when none is known). Order
// matters in SHIPPERS and SAT_OPS: the first matching entry wins.

export const OTHER_ID = '__OTHER__';

const A = (id, name, country) => ({ id, name, country });

export const AIRLINES = [
  A('BAW', 'British Airways', 'GB'), A('QTR', 'Qatar Airways', 'QA'), A('UAE', 'Emirates', 'AE'),
  A('ETD', 'Etihad Airways', 'AE'), A('SVA', 'Saudia', 'SA'), A('FDB', 'flydubai', 'AE'),
  A('ABY', 'Air Arabia', 'AE'), A('GFA', 'Gulf Air', 'BH'), A('KAC', 'Kuwait Airways', 'KW'),
  A('JZR', 'Jazeera Airways', 'KW'), A('OMA', 'Oman Air', 'OM'), A('OMS', 'SalamAir', 'OM'),
  A('RJA', 'Royal Jordanian', 'JO'), A('MEA', 'Middle East Airlines', 'LB'), A('IRA', 'Iran Air', 'IR'),
  A('IRM', 'Mahan Air', 'IR'), A('IRC', 'Iran Aseman Airlines', 'IR'), A('IRZ', 'Saha Airlines', 'IR'),
  A('IRK', 'Kish Air', 'IR'), A('QSM', 'Qeshm Air', 'IR'), A('TBN', 'Taban Air', 'IR'),
  A('IRX', 'Aria Air', 'IR'), A('ELY', 'El Al', 'IL'), A('IZR', 'Israir', 'IL'),
  A('AHY', 'Azerbaijan Airlines', 'AZ'), A('BUC', 'Bulgarian Air Charter', 'BG'), A('KZR', 'Air Astana', 'KZ'),
  A('UZB', 'Uzbekistan Airways', 'UZ'), A('TUA', 'Turkmenistan Airlines', 'TM'), A('KGZ', 'Air Kyrgyzstan', 'KG'),
  A('DLH', 'Lufthansa', 'DE'), A('CFG', 'Condor', 'DE'), A('AFR', 'Air France', 'FR'),
  A('KLM', 'KLM Royal Dutch Airlines', 'NL'), A('TFL', 'TUI fly Netherlands', 'NL'), A('TRA', 'Transavia', 'NL'),
  A('SWR', 'Swiss International Air Lines', 'CH'), A('EDW', 'Edelweiss Air', 'CH'), A('AUA', 'Austrian Airlines', 'AT'),
  A('BEL', 'Brussels Airlines', 'BE'), A('IBE', 'Iberia', 'ES'), A('AEA', 'Air Europa', 'ES'),
  A('VLG', 'Vueling', 'ES'), A('VOE', 'Volotea', 'ES'), A('TAP', 'TAP Air Portugal', 'PT'),
  A('FIN', 'Finnair', 'FI'), A('SAS', 'Scandinavian Airlines', 'SE'), A('NAX', 'Norwegian Air Shuttle', 'NO'),
  A('IBK', 'Norwegian Air International', 'IE'), A('BTI', 'airBaltic', 'LV'), A('LOT', 'LOT Polish Airlines', 'PL'),
  A('EIN', 'Aer Lingus', 'IE'), A('RYR', 'Ryanair', 'IE'), A('EZY', 'easyJet', 'GB'),
  A('VIR', 'Virgin Atlantic', 'GB'), A('EXS', 'Jet2.com', 'GB'), A('WZZ', 'Wizz Air', 'HU'),
  A('ROT', 'TAROM', 'RO'), A('LZB', 'Bulgaria Air', 'BG'), A('AEE', 'Aegean Airlines', 'GR'),
  A('THY', 'Turkish Airlines', 'TR'), A('PGT', 'Pegasus Airlines', 'TR'), A('SXS', 'SunExpress', 'TR'),
  A('AFL', 'Aeroflot', 'RU'), A('SBI', 'S7 Airlines', 'RU'), A('UTA', 'UTair', 'RU'),
  A('AAL', 'American Airlines', 'US'), A('DAL', 'Delta Air Lines', 'US'), A('UAL', 'United Airlines', 'US'),
  A('SWA', 'Southwest Airlines', 'US'), A('JBU', 'JetBlue', 'US'), A('ASA', 'Alaska Airlines', 'US'),
  A('HAL', 'Hawaiian Airlines', 'US'), A('NKS', 'Spirit Airlines', 'US'), A('FFT', 'Frontier Airlines', 'US'),
  A('AAY', 'Allegiant Air', 'US'), A('SCX', 'Sun Country Airlines', 'US'), A('ACA', 'Air Canada', 'CA'),
  A('WJA', 'WestJet', 'CA'), A('POE', 'Porter Airlines', 'CA'), A('TSC', 'Air Transat', 'CA'),
  A('JZA', 'Jazz Aviation', 'CA'), A('AMX', 'Aeroméxico', 'MX'), A('VOI', 'Volaris', 'MX'),
  A('VIV', 'Viva Aerobus', 'MX'), A('AVA', 'Avianca', 'CO'), A('LAN', 'LATAM Airlines', 'CL'),
  A('TAM', 'LATAM Airlines Brasil', 'BR'), A('GLO', 'Gol Linhas Aéreas', 'BR'), A('AZU', 'Azul Brazilian Airlines', 'BR'),
  A('ARG', 'Aerolíneas Argentinas', 'AR'), A('CMP', 'Copa Airlines', 'PA'), A('JAT', 'JetSMART', 'CL'),
  A('SKU', 'Sky Airline', 'CL'), A('EGY', 'EgyptAir', 'EG'), A('RAM', 'Royal Air Maroc', 'MA'),
  A('DAH', 'Air Algérie', 'DZ'), A('TAR', 'Tunisair', 'TN'), A('LAA', 'Libyan Airlines', 'LY'),
  A('SUD', 'Sudan Airways', 'SD'), A('ETH', 'Ethiopian Airlines', 'ET'), A('KQA', 'Kenya Airways', 'KE'),
  A('TCV', 'Cabo Verde Airlines', 'CV'), A('SAA', 'South African Airways', 'ZA'), A('CAW', 'Comair', 'ZA'),
  A('HRB', 'Air Seychelles', 'SC'), A('AFW', 'Africa World Airlines', 'GH'), A('WAA', 'Westair Aviation', 'NA'),
  A('SIA', 'Singapore Airlines', 'SG'), A('SLK', 'SilkAir', 'SG'), A('CPA', 'Cathay Pacific', 'HK'),
  A('HKE', 'HK Express', 'HK'), A('JAL', 'Japan Airlines', 'JP'), A('ANA', 'All Nippon Airways', 'JP'),
  A('APJ', 'Peach Aviation', 'JP'), A('KAL', 'Korean Air', 'KR'), A('AAR', 'Asiana Airlines', 'KR'),
  A('JNA', 'Jin Air', 'KR'), A('CCA', 'Air China', 'CN'), A('CSN', 'China Southern Airlines', 'CN'),
  A('CES', 'China Eastern Airlines', 'CN'), A('CHH', 'Hainan Airlines', 'CN'), A('CSZ', 'Shenzhen Airlines', 'CN'),
  A('CXA', 'Xiamen Airlines', 'CN'), A('CSC', 'Sichuan Airlines', 'CN'), A('CDG', 'Shandong Airlines', 'CN'),
  A('CSH', 'Shanghai Airlines', 'CN'), A('GCR', 'Tianjin Airlines', 'CN'), A('HVN', 'Vietnam Airlines', 'VN'),
  A('BAV', 'Bamboo Airways', 'VN'), A('VJC', 'VietJet Air', 'VN'), A('THA', 'Thai Airways', 'TH'),
  A('THD', 'Thai Smile', 'TH'), A('TVJ', 'Thai Vietjet Air', 'TH'), A('MAS', 'Malaysia Airlines', 'MY'),
  A('AXM', 'AirAsia', 'MY'), A('BTK', 'Batik Air', 'ID'), A('GIA', 'Garuda Indonesia', 'ID'),
  A('CTV', 'Citilink', 'ID'), A('LNI', 'Lion Air', 'ID'), A('PAL', 'Philippine Airlines', 'PH'),
  A('CEB', 'Cebu Pacific', 'PH'), A('AIC', 'Air India', 'IN'), A('IGO', 'IndiGo', 'IN'),
  A('AXB', 'Air India Express', 'IN'), A('AKJ', 'Akasa Air', 'IN'), A('SEJ', 'SpiceJet', 'IN'),
  A('PIA', 'Pakistan International Airlines', 'PK'), A('ABQ', 'Airblue', 'PK'), A('BBC', 'Biman Bangladesh Airlines', 'BD'),
  A('ULA', 'SriLankan Airlines', 'LK'), A('QFA', 'Qantas', 'AU'), A('VOZ', 'Virgin Australia', 'AU'),
  A('JST', 'Jetstar Airways', 'AU'), A('ANZ', 'Air New Zealand', 'NZ'), A('FJI', 'Fiji Airways', 'FJ'),
  A('FDX', 'FedEx', 'US'), A('UPS', 'UPS Airlines', 'US'), A('DHL', 'DHL Aviation', 'US'),
  A('DHK', 'DHL Air UK', 'GB'), A('CLX', 'Cargolux', 'LU'), A('POT', 'Polet Airlines', 'RU'),
  A('NCA', 'Nippon Cargo Airlines', 'JP'), A('GTI', 'Atlas Air', 'US'), A('CKK', 'China Cargo Airlines', 'CN'),
  A('AYK', 'AirAsia X', 'MY'),
];

const PAX = [60, 61, 62, 63, 64, 65, 66, 67, 68, 69];
const CARGO = [70, 71, 72, 73, 74, 75, 76, 77, 78, 79];
const TANKER = [80, 81, 82, 83, 84, 85, 86, 87, 88, 89];
const cruise = (id, name, patterns) => ({ id, name, patterns, types: PAX });
const line = (id, name, patterns) => ({ id, name, patterns });

export const SHIPPERS = [
  cruise('cruise_royalcaribbean', 'Royal Caribbean', [
    'OF THE SEAS', 'ICON OF', 'UTOPIA OF', 'WONDER OF', 'SYMPHONY OF', 'HARMONY OF', 'OASIS OF', 'ALLURE OF',
    'OVATION OF', 'QUANTUM OF', 'ANTHEM OF', 'SPECTRUM OF', 'ODYSSEY OF', 'MARINER OF', 'NAVIGATOR OF', 'FREEDOM OF',
    'INDEPENDENCE OF', 'LIBERTY OF', 'JEWEL OF', 'BRILLIANCE OF', 'RHAPSODY OF', 'GRANDEUR OF', 'ENCHANTMENT OF',
    'VOYAGER OF', 'ADVENTURE OF', 'EXPLORER OF', 'RADIANCE OF', 'SERENADE OF', 'VISION OF',
  ]),
  cruise('cruise_carnival', 'Carnival Cruise Line', ['CARNIVAL ']),
  cruise('cruise_msc', 'MSC Cruises', ['MSC ']),
  cruise('cruise_norwegian', 'Norwegian Cruise Line', ['NORWEGIAN ']),
  cruise('cruise_princess', 'Princess Cruises', [' PRINCESS']),
  cruise('cruise_disney', 'Disney Cruise Line', ['DISNEY ']),
  cruise('cruise_celebrity', 'Celebrity Cruises', ['CELEBRITY ']),
  cruise('cruise_costa', 'Costa Cruises', ['COSTA ']),
  cruise('cruise_cunard', 'Cunard', ['QUEEN MARY', 'QUEEN ELIZABETH', 'QUEEN VICTORIA', 'QUEEN ANNE']),
  cruise('cruise_aida', 'AIDA Cruises', ['AIDA']),
  cruise('cruise_holland', 'Holland America Line', [
    'ROTTERDAM', 'NIEUW ', 'KONINGSDAM', 'EURODAM', 'NOORDAM', 'VEENDAM', 'ZAANDAM', 'ZUIDERDAM', 'OOSTERDAM',
    'WESTERDAM', 'VOLENDAM',
  ]),
  cruise('cruise_pno', 'P&O Cruises', ['ARVIA', 'IONA', 'AZURA', 'BRITANNIA', 'VENTURA']),
  cruise('cruise_viking', 'Viking Cruises', ['VIKING ']),
  cruise('cruise_tui', 'TUI Cruises (Mein Schiff)', ['MEIN SCHIFF']),
  cruise('cruise_seabourn', 'Seabourn', ['SEABOURN ']),
  cruise('cruise_silversea', 'Silversea', ['SILVER ']),
  cruise('cruise_oceania', 'Oceania Cruises', ['MARINA', 'RIVIERA', 'NAUTICA', 'INSIGNIA', 'REGATTA', 'SIRENA', 'VISTA', 'ALLURA']),
  cruise('cruise_regent', 'Regent Seven Seas', ['SEVEN SEAS ']),
  line('maersk', 'Maersk', ['MAERSK']),
  line('msc', 'MSC (cargo)', ['MSC ']),
  line('cmacgm', 'CMA CGM', ['CMA CGM', 'CMA-CGM']),
  line('cosco', 'COSCO Shipping', ['COSCO']),
  line('evergreen', 'Evergreen', ['EVERGREEN', 'EVER ']),
  // Only Hapag-Lloyd's own "<city> EXPRESS" ships: the word alone is in many other lines' names.
  line('hapag', 'Hapag-Lloyd', [
    'HAPAG', 'HAMBURG EXPRESS', 'BERLIN EXPRESS', 'BUDAPEST EXPRESS', 'TOKYO EXPRESS', 'OSAKA EXPRESS',
    'KYOTO EXPRESS', 'KOBE EXPRESS',
  ]),
  line('one', 'ONE (Ocean Network Express)', ['ONE ']),
  line('oocl', 'OOCL', ['OOCL']),
  line('yangming', 'Yang Ming', ['YM ', 'YANG MING']),
  line('zim', 'ZIM', ['ZIM ']),
  line('hmm', 'HMM', ['HMM ']),
  line('wanhai', 'Wan Hai', ['WAN HAI']),
  line('pil', 'PIL (Pacific Intl. Lines)', ['KOTA ']),
  line('hyundai', 'Hyundai Merchant Marine', ['HYUNDAI']),
  line('apl', 'APL', ['APL ']),
  line('mol', 'MOL (Mitsui O.S.K. Lines)', ['MOL ']),
  line('nyk', 'NYK Line', ['NYK ']),
  line('kline', '"K" Line', ['K-LINE', 'K LINE']),
  line('sinokor', 'Sinokor Merchant Marine', ['SINOKOR']),
  line('crowley', 'Crowley', ['CROWLEY']),
  line('matson', 'Matson', ['MATSON', 'MAUNAWILI', 'MAHIMAHI']),
  line('bahri', 'Bahri (Saudi Shipping)', ['BAHRI', 'NCC ']),
  line('walleniuswilhelmsen', 'Wallenius Wilhelmsen', ['WALLENIUS ']),
  line('hoegh', 'Höegh Autoliners', ['HOEGH ']),
  line('eukor', 'EUKOR Car Carriers', ['EUKOR ']),
  line('frontline', 'Frontline', ['FRONT ']),
  line('euronav', 'Euronav', ['EURONAV ']),
  line('teekay', 'Teekay', ['TEEKAY ']),
  line('stena', 'Stena Line', ['STENA']),
  line('dfds', 'DFDS', ['DFDS']),
  line('pno_ferry', 'P&O Ferries', ['P&O ', 'PO PRIDE', 'PO SPIRIT']),
  line('tote', 'TOTE Maritime', ['TOTE']),
  { id: 'yacht', name: 'Yachts / Pleasure craft', types: [36, 37] },
  { id: 'fishing', name: 'Fishing vessels', types: [30] },
  { id: 'tug', name: 'Tugs / port service', types: [52, 31, 32] },
  { id: 'passenger_other', name: 'Other passenger ships', types: PAX },
  { id: 'cargo_other', name: 'Other cargo ships', types: CARGO },
  { id: 'tanker_other', name: 'Tankers (uncategorized)', types: TANKER },
];

const S = (id, name, patterns) => ({ id, name, patterns });

export const SAT_OPS = [
  S('starlink', 'Starlink (SpaceX)', ['STARLINK']),
  S('oneweb', 'OneWeb (Eutelsat)', ['ONEWEB']),
  S('kuiper', 'Project Kuiper (Amazon)', ['KUIPER']),
  S('iridium', 'Iridium', ['IRIDIUM']),
  S('globalstar', 'Globalstar', ['GLOBALSTAR']),
  S('orbcomm', 'ORBCOMM', ['ORBCOMM']),
  S('intelsat', 'Intelsat', ['INTELSAT', 'IS-']),
  S('ses', 'SES', ['SES-', 'SES ', 'ASTRA', 'O3B']),
  S('eutelsat', 'Eutelsat', ['EUTELSAT', 'HOTBIRD', 'HOT BIRD']),
  S('inmarsat', 'Inmarsat', ['INMARSAT']),
  S('telesat', 'Telesat', ['TELSTAR', 'ANIK', 'NIMIQ', 'TELESAT']),
  S('echostar', 'EchoStar / DISH', ['ECHOSTAR']),
  S('viasat', 'Viasat', ['VIASAT', 'WILDBLUE']),
  S('arabsat', 'Arabsat', ['ARABSAT', 'BADR']),
  S('yahsat', 'Yahsat', ['YAHSAT', 'AL YAH', 'THURAYA']),
  S('eshail', "Es'hailSat", ['ES\'HAIL', 'ESHAIL']),
  S('nilesat', 'Nilesat', ['NILESAT']),
  S('turksat', 'Türksat', ['TURKSAT']),
  S('hellas', 'Hellas Sat', ['HELLAS']),
  S('amos', 'Spacecom (AMOS)', ['AMOS']),
  S('asiasat', 'AsiaSat', ['ASIASAT']),
  S('chinasat', 'China Satcom', ['CHINASAT', 'ZHONGXING']),
  S('yamal', 'Gazprom Space Systems (Yamal)', ['YAMAL']),
  S('express', 'RSCC (Express)', ['EXPRESS-', 'EXPRESS A', 'EXPRESS AM', 'EXPRESS AT']),
  S('jcsat', 'SKY Perfect JSAT', ['JCSAT', 'SUPERBIRD']),
  S('helios', 'Helios Wire', ['HELIOS']),
  S('gps', 'GPS (NAVSTAR)', ['GPS BIIR', 'GPS BIIF', 'GPS BIII', 'NAVSTAR']),
  S('glonass', 'GLONASS', ['GLONASS', 'COSMOS 24', 'COSMOS 25', 'COSMOS 26']),
  S('galileo', 'Galileo', ['GALILEO', 'GSAT0']),
  S('beidou', 'BeiDou', ['BEIDOU']),
  S('qzss', 'QZSS (Michibiki)', ['QZS', 'MICHIBIKI']),
  S('irnss', 'NavIC (IRNSS)', ['IRNSS', 'NVS-']),
  S('landsat', 'Landsat', ['LANDSAT']),
  S('sentinel', 'Copernicus Sentinel', ['SENTINEL']),
  S('worldview', 'Maxar WorldView', ['WORLDVIEW', 'GEOEYE']),
  S('spot', 'SPOT', ['SPOT ']),
  S('pleiades', 'Pléiades', ['PLEIADES']),
  S('cosmoskymed', 'COSMO-SkyMed', ['COSMO-SKYMED', 'CSG-']),
  S('terrasar', 'TerraSAR-X / TanDEM-X', ['TERRASAR', 'TANDEM-X']),
  S('iceye', 'ICEYE', ['ICEYE']),
  S('capella', 'Capella Space', ['CAPELLA']),
  S('blacksky', 'BlackSky', ['BLACKSKY']),
  S('planet', 'Planet (Dove / SkySat)', ['FLOCK', 'DOVE', 'SKYSAT', 'PELICAN']),
  S('spire', 'Spire (Lemur)', ['LEMUR', 'SPIRE']),
  S('kompsat', 'KOMPSAT', ['KOMPSAT']),
  S('cartosat', 'Cartosat', ['CARTOSAT']),
  S('noaa', 'NOAA polar satellites', ['NOAA ', 'NOAA-', 'SUOMI NPP', 'JPSS']),
  S('goes', 'GOES', ['GOES ']),
  S('meteosat', 'Meteosat', ['METEOSAT', 'MSG-', 'MTG-']),
  S('metop', 'MetOp', ['METOP']),
  S('himawari', 'Himawari', ['HIMAWARI']),
  S('fengyun', 'Fengyun', ['FENGYUN', 'FY-']),
  S('iss', 'ISS (International Space Station)', ['ISS (ZARYA)']),
  S('tiangong', 'Tiangong', ['TIANGONG', 'CSS (TIANHE)', 'TIANHE']),
  S('gsat', 'ISRO GSAT', ['GSAT-', 'GSAT ']),
  S('amateur', 'Amateur radio sats', ['AMSAT', 'AO-', 'SO-', 'FO-', 'EO-']),
];

const AIRLINE_IDS = new Set(AIRLINES.map((a) => a.id));

export function airlineCodeFromCallsign(callsign) {
  const head = String(callsign ?? '').toUpperCase().slice(0, 3);
  return /^[A-Z]{3}$/.test(head) && AIRLINE_IDS.has(head) ? head : '';
}

export function shipperCodeForShip(name, aisType) {
  const nm = String(name ?? '').toUpperCase();
  const t = typeof aisType === 'number' ? aisType : parseInt(aisType, 10) || 0;
  for (const e of SHIPPERS) {
    if (!e.patterns) continue;
    if (e.patterns.some((p) => nm.includes(p)) && (!e.types || e.types.includes(t))) return e.id;
  }
  for (const e of SHIPPERS) {
    if (!e.patterns && e.types?.includes(t)) return e.id;
  }
  return '';
}

export function satOperatorFromName(name) {
  const nm = String(name ?? '').toUpperCase();
  if (!nm) return '';
  for (const e of SAT_OPS) {
    for (const p of e.patterns) if (nm.includes(p)) return e.id;
  }
  return '';
}
