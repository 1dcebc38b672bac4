// The global search box: live aircraft, ships, satellites and transit agencies from the stores,
// places and addresses from a Photon-style geocoder. `localMatches`, `placeResults` and
// `placeZoom` are pure; the geocoder answers are cached (at most 200 queries, 5 minutes each).
import { substitutePlaceText } from '../map/relabel.js';

export const DEBOUNCE_MS = 200;
export const CACHE_MS = 300000;
export const CACHE_MAX = 200;
export const GROUP_LIMIT = 60;
export const SHOWN_ROWS = 30;
export const MAX_BODY_BYTES = 1024 * 1024;
export const MAX_PLACES = 6;
const ICONS = { aircraft: '✈', ship: '🚢', satellite: '🛰', transit: '🚌', place: '📍' };

export const TRANSIT_POSITIONS = {
  mta_nyc: [40.7128, -74.006], sf_bay_area: [37.7749, -122.4194], cta_chicago: [41.8781, -87.6298], mbta_boston: [42.3601, -71.0589],
  trimet_portland: [45.5152, -122.6784], marta_atlanta: [33.749, -84.388], rtd_denver: [39.7392, -104.9903], ttc_toronto: [43.6532, -79.3832],
  calgary_transit: [51.0447, -114.0719], translink_van: [49.2827, -123.1207], hsl_helsinki: [60.1699, 24.9384], kcm_seattle: [47.6062, -122.3321],
  sound_transit: [47.548, -122.321], metro_twincities: [44.9778, -93.265], dart_dallas: [32.7767, -96.797], halifax_hrm: [44.6488, -63.5752],
  septa_philly: [39.9526, -75.1652], capmetro_austin: [30.2672, -97.7431], via_sanantonio: [29.4241, -98.4936],
};

const low = (v) => String(v ?? '').toLowerCase();

// Local matches in group order; each group stops after the entry that brings the list to 60.
export function localMatches(q, { aircraft, ships, satellites = [], agencies = [], satPosition = () => null }) {
  const out = [];
  const group = (fn) => fn(() => out.length >= GROUP_LIMIT);
  group((full) => {
    for (const ac of aircraft.values()) {
      const cs = String(ac.callsign ?? '').trim();
      if (!low(cs).includes(q) && !low(ac.id).includes(q)) continue;
      out.push({ type: 'aircraft', id: ac.id, label: cs || String(ac.id), sublabel: ac.origin || String(ac.id), lat: ac.lat, lon: ac.lon, rec: ac });
      if (full()) break;
    }
  });
  group((full) => {
    for (const sh of ships.values()) {
      const name = String(sh.name ?? '').trim();
      if (!low(name).includes(q) && !String(sh.mmsi).includes(q)) continue;
      out.push({ type: 'ship', id: sh.mmsi, label: name || `MMSI ${sh.mmsi}`, sublabel: `MMSI ${sh.mmsi}`, lat: sh.lat, lon: sh.lon, rec: sh });
      if (full()) break;
    }
  });
  group((full) => {
    for (const s of satellites) {
      if (!low(s.name).includes(q)) continue;
      const p = satPosition(s);
      if (!p) continue;
      out.push({ type: 'satellite', id: s.id, label: s.name, sublabel: s.group || 'satellite', lat: p.lat, lon: p.lon, altKm: p.altKm });
      if (full()) break;
    }
  });
  group((full) => {
    for (const a of agencies) {
      if (!low(a.name).includes(q) && !low(a.region).includes(q) && !low(a.country).includes(q)) continue;
      const pos = a.stopsCentre ?? (TRANSIT_POSITIONS[a.id] ? { lat: TRANSIT_POSITIONS[a.id][0], lon: TRANSIT_POSITIONS[a.id][1] } : null);
      if (!pos) continue;
      out.push({ type: 'transit', id: a.id, label: a.name, sublabel: (a.region || a.country || '') + (a.downloaded ? '' : ' · not downloaded'), lat: pos.lat, lon: pos.lon });
      if (full()) break;
    }
  });
  return out;
}

export function placeZoom(props) {
  const key = low(props?.osm_key);
  const value = low(props?.osm_value);
  if (props?.housenumber || value === 'house' || key === 'highway') return 16;
  if (key === 'place') {
    const z = { country: 5, state: 7, region: 7, county: 9, city: 11, town: 12, village: 13, suburb: 13, neighbourhood: 13 }[value];
    if (z) return z;
  }
  return 13;
}

const str = (v) => (typeof v === 'string' ? v.trim() : '');

export function placeResults(body) {
  const feats = Array.isArray(body?.features) ? body.features.slice(0, MAX_PLACES) : [];
  const out = [];
  for (const f of feats) {
    const c = f?.geometry?.coordinates;
    if (!Array.isArray(c) || !Number.isFinite(c[0]) || !Number.isFinite(c[1])) continue;
    const p = f.properties ?? {};
    const label = str(p.name) || str(p.street) || str(p.city) || str(p.country) || 'Unnamed place';
    const parts = [];
    if (str(p.street) && str(p.housenumber)) parts.push(`${str(p.street)} ${str(p.housenumber)}`);
    for (const k of ['city', 'state', 'country']) if (str(p[k])) parts.push(str(p[k]));
    const sub = parts.filter((x) => x !== label).join(', ') || str(p.osm_value) || 'place';
    out.push({ type: 'place', id: `${c[0]},${c[1]}`, label, sublabel: sub, lat: c[1], lon: c[0], zoom: placeZoom(p) });
  }
  return out;
}

// The geocoder's base: https, or http on the loopback address only (the test stand-in).
export function geocoderBase(url) {
  try {
    const u = new URL(url);
    if (u.protocol === 'https:') return url.replace(/\/+$/, '');
    if (u.protocol === 'http:' && (u.hostname === '127.0.0.1' || u.hostname === 'localhost' || u.hostname === '[::1]')) return url.replace(/\/+$/, '');
  } catch {
    /* not a URL */
  }
  return null;
}

// A bounded read: more than `limit` bytes is refused without reading the rest.
async function boundedText(res, limit) {
  const len = Number(res.headers?.get?.('content-length'));
  if (Number.isFinite(len) && len > limit) throw new Error('geocoder answer too large');
  if (!res.body?.getReader) {
    const t = await res.text();
    if (t.length > limit) throw new Error('geocoder answer too large');
    return t;
  }
  const reader = res.body.getReader();
  const chunks = [];
  let n = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    n += value.length;
    if (n > limit) {
      reader.cancel().catch(() => {});
      throw new Error('geocoder answer too large');
    }
    chunks.push(value);
  }
  const all = new Uint8Array(n);
  let o = 0;
  for (const c of chunks) {
    all.set(c, o);
    o += c.length;
  }
  return new TextDecoder().decode(all);
}

export function createGeocoder({ base, fetchFn = globalThis.fetch, now = () => Date.now() }) {
  const cache = new Map();
  return {
    cache,
    async places(q) {
      const key = q.toLowerCase();
      const hit = cache.get(key);
      if (hit && now() - hit.time < CACHE_MS) return hit.results;
      const b = geocoderBase(base());
      if (!b) return [];
      let results;
      try {
        const res = await fetchFn(`${b}/api/?q=${encodeURIComponent(q)}&limit=6`);
        if (!res.ok) return [];
        results = placeResults(JSON.parse(await boundedText(res, MAX_BODY_BYTES)));
      } catch {
        return [];
      }
      cache.delete(key);
      cache.set(key, { time: now(), results });
      while (cache.size > CACHE_MAX) cache.delete(cache.keys().next().value);
      return results;
    },
  };
}

let ctx = null;
let timer = null;
let shown = [];
let marker = null;
const el = (id) => ctx?.doc.getElementById(id);

function render(results, pending) {
  const box = el('search-results');
  if (!box) return;
  shown = results;
  box.replaceChildren();
  const make = (tag, cls, text) => {
    const e = ctx.doc.createElement(tag);
    e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  if (!results.length) box.append(make('div', 'search-empty', pending ? 'Searching places…' : 'No matches'));
  results.slice(0, SHOWN_ROWS).forEach((r) => {
    const row = make('button', 'search-row');
    row.type = 'button';
    row.append(make('span', 'search-row-icon', ICONS[r.type]), make('span', 'search-row-label', substitutePlaceText(r.label)), make('span', 'search-row-sub', substitutePlaceText(r.sublabel)));
    row.addEventListener('click', () => choose(r));
    box.append(row);
  });
  if (results.length > SHOWN_ROWS) box.append(make('div', 'search-overflow', `…${results.length - SHOWN_ROWS} more — refine your query`));
  if (pending && results.length) box.append(make('div', 'search-overflow', '📍 searching places…'));
  box.hidden = false;
}

const hide = () => {
  const box = el('search-results');
  if (box) box.hidden = true;
};

async function run(q) {
  const local = localMatches(q.toLowerCase(), ctx.stores());
  render(local, true);
  const places = await ctx.geocoder.places(q);
  if (el('global-search')?.value.trim() !== q) return;
  render([...local, ...places], false);
}

function choose(r) {
  const { map } = ctx;
  if (Number.isFinite(r.lat) && Number.isFinite(r.lon)) {
    const zoom = r.type === 'place' ? r.zoom ?? 12 : Math.max(map.getZoom(), r.type === 'transit' ? 10 : 6);
    map.flyTo({ center: [r.lon, r.lat], zoom });
  }
  hide();
  if (r.type === 'place') {
    placeMarker(r);
    return;
  }
  ctx.select(r);
}

function placeMarker(r) {
  marker?.remove();
  const e = ctx.doc.createElement('div');
  e.className = 'place-marker';
  e.title = r.label ? `${r.label} — click to remove` : 'click to remove';
  e.addEventListener('click', (ev) => {
    ev.stopPropagation();
    marker?.remove();
    marker = null;
  });
  marker = new ctx.Marker({ element: e, anchor: 'bottom' }).setLngLat([r.lon, r.lat]).addTo(ctx.map);
}

const typing = (t) => !!t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable);

// ctx: {doc, map, Marker, stores(), geocoder, select(result)}
export function installSearch(c) {
  ctx = c;
  const box = el('global-search');
  if (!box) return;
  box.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      const q = box.value.trim();
      if (q.length < 2) return hide();
      run(q).catch((e) => console.warn('[search] failed:', e));
    }, DEBOUNCE_MS);
  });
  box.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      box.value = '';
      hide();
      box.blur();
    } else if (e.key === 'Enter' && shown.length) {
      e.preventDefault();
      choose(shown[0]);
    }
  });
  box.addEventListener('focus', () => {
    if (box.value.trim().length >= 2 && shown.length) el('search-results').hidden = false;
  });
  c.doc.addEventListener('mousedown', (e) => {
    if (!box.contains(e.target) && !el('search-results')?.contains(e.target)) hide();
  });
  c.doc.addEventListener('keydown', (e) => {
    if (e.key === '/' && !typing(e.target) && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      box.focus();
      box.select();
    }
  });
}
