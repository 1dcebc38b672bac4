// Value formatting in the user's units, map distances and areas, compass points, ages, and the
// "External" link sections of the details card. Pure apart from renderLinkSection().
import { substitutePlaceText } from '../map/relabel.js';

const num = (v) => {
  if (v === null || v === undefined || v === '') return null;
  const n = typeof v === 'number' ? v : Number(v);
  return Number.isFinite(n) ? n : null;
};
const whole = (n) => String(Math.round(n));
const fixed = (n, d) => n.toFixed(d);
const DASH = '—';
const pad2 = (n) => String(n).padStart(2, '0');

// 0:45, 12:07, 1:02:03; floored, never below 0.
export function formatDuration(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(sec)}` : `${m}:${pad2(sec)}`;
}

const unit = (s, key, first) => s?.[key] ?? first;

export function fmtTemperature(c, s) {
  const n = num(c);
  if (n === null) return DASH;
  return unit(s, 'unitTemperature', 'C') === 'F' ? `${fixed(n * 9 / 5 + 32, 1)} °F` : `${fixed(n, 1)} °C`;
}

export function temperatureNumber(c, s) {
  const n = num(c);
  if (n === null) return null;
  return Math.round(unit(s, 'unitTemperature', 'C') === 'F' ? n * 9 / 5 + 32 : n);
}

export function fmtHeight(m, s) {
  const n = num(m);
  if (n === null) return DASH;
  return unit(s, 'unitDistance', 'metric') === 'imperial' ? `${whole(n * 3.28084)} ft` : `${whole(n)} m`;
}

export function fmtLongDistance(km, s) {
  const n = num(km);
  if (n === null) return DASH;
  return unit(s, 'unitDistance', 'metric') === 'imperial' ? `${whole(n * 0.621371)} mi` : `${whole(n)} km`;
}

export function fmtSpeedMs(v, s) {
  const n = num(v);
  if (n === null) return DASH;
  switch (unit(s, 'unitSpeed', 'kmh')) {
    case 'ms': return `${whole(n)} m/s`;
    case 'mph': return `${whole(n * 2.23694)} mph`;
    case 'kt': return `${whole(n * 1.94384)} kn`;
    default: return `${whole(n * 3.6)} km/h`;
  }
}

export function fmtVerticalRate(v, s) {
  const n = num(v);
  if (n === null) return DASH;
  return unit(s, 'unitDistance', 'metric') === 'imperial' ? `${whole(n * 196.85)} ft/min` : `${fixed(n, 1)} m/s`;
}

export function fmtSpeedKnots(v, s) {
  const n = num(v);
  if (n === null) return DASH;
  switch (unit(s, 'unitSpeed', 'kmh')) {
    case 'ms': return `${fixed(n * 0.514444, 1)} m/s`;
    case 'kt': return `${fixed(n, 1)} kn`;
    case 'mph': return `${fixed(n * 1.15078, 1)} mph`;
    default: return `${fixed(n * 1.852, 1)} km/h`;
  }
}

export function fmtPressure(hpa, s) {
  const n = num(hpa);
  if (n === null) return DASH;
  switch (unit(s, 'unitPressure', 'hPa')) {
    case 'inHg': return `${fixed(n * 0.02953, 2)} inHg`;
    case 'mmHg': return `${whole(n * 0.750062)} mmHg`;
    default: return `${whole(n)} hPa`;
  }
}

export function fmtPrecipitation(mm, s) {
  const n = num(mm);
  if (n === null) return DASH;
  return unit(s, 'unitDistance', 'metric') === 'imperial' ? `${fixed(n * 0.0393701, 2)} in` : `${n} mm`;
}

export function fmtForecastField(name, value, s) {
  const n = num(value);
  if (n === null) return DASH;
  switch (name) {
    case 'temperature_2m':
    case 'apparent_temperature':
    case 'dew_point_2m':
      return `${temperatureNumber(n, s)}°${unit(s, 'unitTemperature', 'C') === 'F' ? 'F' : 'C'}`;
    case 'wind_speed_10m':
    case 'wind_gusts_10m':
      return fmtSpeedMs(n, s);
    case 'pressure_msl': return fmtPressure(n, s);
    case 'precipitation': return fmtPrecipitation(n, s);
    case 'cloud_cover':
    case 'relative_humidity_2m':
      return `${whole(n)}%`;
    case 'cape': return `${whole(n)} J/kg`;
    case 'uv_index': return fixed(n, 1).replace(/\.0$/, '');
    default: return String(n);
  }
}

const oneOrWhole = (x) => (x < 100 ? fixed(x, 1) : whole(x));

export function fmtMapDistance(m, s) {
  const n = num(m);
  if (n === null) return DASH;
  if (unit(s, 'unitDistance', 'metric') === 'imperial') {
    const mi = n / 1609.344;
    return mi < 0.19 ? `${whole(n / 0.3048)} ft` : `${oneOrWhole(mi)} mi`;
  }
  return n < 1000 ? `${whole(n)} m` : `${oneOrWhole(n / 1000)} km`;
}

export function fmtMapArea(m2, s, locale = undefined) {
  const n = num(m2);
  if (n === null || n <= 0) return DASH;
  const imperial = unit(s, 'unitDistance', 'metric') === 'imperial';
  const a = imperial ? n / 2589988.11 : n / 1e6;
  const text = a < 100 ? fixed(a, 1) : Math.round(a).toLocaleString(locale);
  return `${text} ${imperial ? 'mi²' : 'km²'}`;
}

const COMPASS = ['N', 'NNE', 'NE', 'ENE', 'E', 'ESE', 'SE', 'SSE', 'S', 'SSW', 'SW', 'WSW', 'W', 'WNW', 'NW', 'NNW'];

export function compassPoint(deg) {
  const n = num(deg);
  if (n === null) return DASH;
  return COMPASS[((Math.round(n / 22.5) % 16) + 16) % 16];
}

// The age text of the details card and the ship labels, from an age in milliseconds.
export function ageText(ageMs) {
  if (!Number.isFinite(ageMs) || ageMs < 60_000) return 'just now';
  const m = Math.floor(ageMs / 60_000);
  if (m < 60) return `${m} min ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return m % 60 ? `${h} h ${m % 60} min ago` : `${h} h ago`;
  const d = Math.floor(h / 24);
  if (d < 7) return h % 24 ? `${d} d ${h % 24} h ago` : `${d} d ago`;
  if (d < 30) return `${Math.floor(d / 7)} w ago`;
  if (d < 365) return `${Math.floor(d / 30)} mo ago`;
  const y = Math.floor(d / 365);
  const mo = Math.floor((d % 365) / 30);
  return mo ? `${y} y ${mo} mo ago` : `${y} y ago`;
}

export function fmtAge(tsMs, nowMs = Date.now()) {
  const secs = Math.max(0, Math.floor((nowMs - tsMs) / 1000));
  if (secs < 60) return `${secs}s ago`;
  if (secs < 3600) return `${Math.floor(secs / 60)}m ago`;
  if (secs < 86400) return `${Math.floor(secs / 3600)}h ago`;
  return `${Math.floor(secs / 86400)}d ago`;
}

// ---- external links -------------------------------------------------------------------------

export const LINK_HOSTS = Object.freeze({
  n2yo: 'https://www.n2yo.com',
  heavensAbove: 'https://www.heavens-above.com',
  imageSearch: 'https://www.google.com',
  vesselFinder: 'https://www.vesselfinder.com',
  myShipTracking: 'https://www.myshiptracking.com',
  shipSpotting: 'https://www.shipspotting.com',
});
const enc = encodeURIComponent;
const imageSearch = (q) => `${LINK_HOSTS.imageSearch}/search?tbm=isch&q=${enc(q)}`;
const domainOf = (url) => new URL(url).hostname.replace(/^www\./, '');

export function satelliteLinks(number, name) {
  const digits = String(number ?? '').replace(/\D/g, '');
  const nm = String(name ?? '').trim();
  const out = [];
  if (digits) {
    out.push({ text: '🛰 Track & full data on N2YO ↗', url: `${LINK_HOSTS.n2yo}/satellite/?s=${enc(digits)}`, title: 'Live position, orbital elements & pass predictions (works for debris too)' });
    out.push({ text: '🔭 Orbit & visible passes on Heavens-Above ↗', url: `${LINK_HOSTS.heavensAbove}/orbit.aspx?satid=${enc(digits)}`, title: 'Orbit diagram, ground track & naked-eye pass predictions (works for every object)' });
  }
  if (nm) out.push({ text: `📷 Photos of “${nm}” ↗`, url: imageSearch(`${nm} satellite`), title: 'Image search for real photos of this satellite (named sats — debris has none)' });
  return out;
}

export function airportLinks(p, subst = substitutePlaceText) {
  const name = subst(String(p?.n ?? '')).trim();
  if (!name) return [];
  const code = String(p?.i || p?.c || '').trim() || name;
  const place = [p?.ci, p?.co].filter((x) => x && String(x).trim()).join(' ');
  const q = [p?.i || p?.c || '', name, place].filter((x) => String(x).trim()).join(' ');
  return [{ text: `📷 Photos of ${code} ↗`, url: imageSearch(q), title: 'Image search for real photos of this airport' }];
}

export function seaportLinks(p, subst = substitutePlaceText) {
  const name = subst(String(p?.n ?? '')).trim();
  if (!name) return [];
  const q = [name, p?.co, 'port harbour'].filter((x) => x && String(x).trim()).join(' ');
  return [{ text: `📷 Photos of ${name} ↗`, url: imageSearch(q), title: 'Image search for real photos of this seaport' }];
}

export function shipLinks({ mmsi, imo, name } = {}, subst = substitutePlaceText) {
  const m = /^\d{9}$/.test(String(mmsi ?? '')) ? String(mmsi) : null;
  const imoNum = imo !== undefined && imo !== null && String(imo) !== 'null' && Number(imo) > 0 ? String(Math.trunc(Number(imo))) : null;
  const nm = subst(String(name ?? '')).trim();
  const searchName = /\p{L}/u.test(nm) && nm.length >= 3 && !/^mmsi\b/i.test(nm) ? nm : null;
  const out = [];
  if (m) {
    const vf = `${LINK_HOSTS.vesselFinder}/vessels/details/${enc(m)}`;
    const mst = `${LINK_HOSTS.myShipTracking}/vessels/mmsi-${enc(m)}`;
    out.push({ text: '🚢 Live position on VesselFinder ↗', url: vf, title: `Particulars, photo and last reported position on ${domainOf(vf)}` });
    out.push({ text: '🌐 Live track on MyShipTracking ↗', url: mst, title: `Live AIS track, voyage and port calls on ${domainOf(mst)}` });
  }
  if (imoNum) {
    const ss = `${LINK_HOSTS.shipSpotting}/photos/gallery?imo=${enc(imoNum)}`;
    out.push({ text: `📷 Photos of IMO ${imoNum} on ShipSpotting ↗`, url: ss, title: `Photographer-hosted gallery for this hull on ${domainOf(ss)}` });
  }
  if (searchName || imoNum) {
    const subject = searchName ?? `IMO ${imoNum}`;
    const q = [searchName, imoNum, 'ship'].filter(Boolean).join(' ');
    out.push({ text: `📷 Photos of ${subject} ↗`, url: imageSearch(q), title: 'Image search for real photos of this vessel' });
  }
  return out;
}

// Appends (or replaces) a link section at the end of the details body.
export function renderLinkSection(doc, cls, links, { openUrl, toast }) {
  const body = doc.getElementById('details-body');
  if (!body) return;
  body.querySelector(`.${cls}`)?.remove();
  if (!links.length) return;
  const block = doc.createElement('div');
  block.className = cls;
  const head = doc.createElement('div');
  head.className = 'details-section';
  head.textContent = 'External';
  block.appendChild(head);
  for (const l of links) {
    const a = doc.createElement('a');
    a.className = 'abpic-link';
    a.href = '#';
    a.style.display = 'block';
    a.title = l.title;
    a.textContent = l.text;
    a.dataset.url = l.url;
    a.addEventListener('click', (e) => {
      e.preventDefault();
      Promise.resolve(openUrl(l.url)).catch((err) => toast?.(`Could not open URL: ${err}`, { type: 'error' }));
    });
    block.appendChild(a);
  }
  body.appendChild(block);
}
