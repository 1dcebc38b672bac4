// The aircraft card's look-ups: the route banner with origin and destination, the flight's
// progress and arrival estimate, the route line on the map through the aircraft, the winds aloft
// along the route (asked of the forecast service straight from the page) and the registry block
// with its photo. Each look-up takes a number from its own counter; a reply whose number is no
// longer the latest (another aircraft was picked, or the card closed) is dropped. Every text from
// outside goes in as text.
import {
  LOOKING_UP_ROUTE, NO_REGISTRY, LOOKUP_FAILED, NO_PHOTO, REPRESENTATIVE,
  WINDS_LOADING, WINDS_NONE, WINDS_FAILED, WINDS_NOTE,
  pressureLevel, flightLevelOf, hasCoords, routeLine, portCode, routeIsEmpty, routePlausible,
  flightProgress, arrivalLines, samplePoints, windsQuery, windsAlong, windsSummary, airportTexts,
  registrationForLink, photoAllowed,
} from './lookupsLogic.js';
import { aircraftClassName, aircraftClassOf } from './aircraftClass.js';
import { deadReckon } from '../../core/geodesy.js';
import { substitutePlaceText } from '../../map/relabel.js';

const EMPTY = { type: 'FeatureCollection', features: [] };

let ctx = null; // {doc, map, invoke, uiState, settings, endpoints(), openUrl, redrawAircraft, fetch}
let routeSeq = 0;
let photoSeq = 0;

// The page's parts the look-ups use; the aircraft layer binds them when it starts.
export function bindAircraftLookups(c) {
  ctx = c;
}

const endpoints = () => ctx?.endpoints?.() ?? {};
const el = (tag, cls, text) => {
  const n = ctx.doc.createElement(tag);
  if (cls) n.className = cls;
  if (text !== undefined) n.textContent = String(text);
  return n;
};
const kmText = (m) => {
  const km = m / 1000;
  return ctx.settings?.unitDistance === 'imperial' ? `${Math.round(km * 0.621371)} mi` : `${Math.round(km)} km`;
};

function setSources(line, ports) {
  ctx?.map?.getSource('flight-route')?.setData(line);
  ctx?.map?.getSource('flight-route-ports')?.setData(ports);
}

function clearLine() {
  if (!ctx) return;
  setSources(EMPTY, EMPTY);
  ctx.uiState.routeAircraftId = null;
  ctx.uiState.routeEndpoints = null;
}

function drawRoute(origin, dest, via) {
  const coords = routeLine(origin, dest, via);
  if (!coords) return clearLine();
  const pt = (ap, role) => ({
    type: 'Feature', geometry: { type: 'Point', coordinates: [ap.longitude, ap.latitude] }, properties: { role, code: portCode(ap) },
  });
  setSources(
    { type: 'FeatureCollection', features: [{ type: 'Feature', geometry: { type: 'LineString', coordinates: coords }, properties: {} }] },
    { type: 'FeatureCollection', features: [pt(origin, 'origin'), pt(dest, 'dest')] },
  );
}

function positionOf(rec) {
  if (!rec) return null;
  try {
    const p = deadReckon(rec, Date.now() / 1000);
    if (Number.isFinite(p[0]) && Number.isFinite(p[1])) return p;
  } catch {
    /* the raw position below */
  }
  return Number.isFinite(rec.lon) && Number.isFinite(rec.lat) ? [rec.lon, rec.lat] : null;
}

// Empties the route line and forgets its aircraft; a look-up still out for the card is dropped.
export function clearAircraftRoute() {
  routeSeq++;
  photoSeq++;
  clearLine();
}

// Each render tick: the line follows its aircraft, and goes when the aircraft has left.
export function redrawAircraftRoute(store, via) {
  if (!ctx) return;
  const id = ctx.uiState.routeAircraftId;
  const ends = ctx.uiState.routeEndpoints;
  if (id == null || !ends) return;
  const rec = store?.get(String(id));
  if (!rec) return clearLine();
  drawRoute(ends.origin, ends.dest, via ?? positionOf(rec));
}

function airportBlock(label, ap) {
  const t = airportTexts(ap, substitutePlaceText);
  const b = el('div', 'route-airport');
  if (t.title) b.title = t.title;
  b.append(el('div', 'route-airport-label', label), el('div', 'route-airport-code', t.code), el('div', 'route-airport-sub', t.sub));
  return b;
}

async function routeWeather(body, origin, dest, rec, banner, seq) {
  if (!hasCoords(origin) || !hasCoords(dest)) return;
  const level = pressureLevel(rec?.alt);
  const points = samplePoints(origin, dest);
  const block = el('div', 'route-wx');
  const title = () => el('div', 'rw-title', `Route weather — winds aloft (${flightLevelOf(level.hpa)})`);
  const note = el('div', 'rw-note', WINDS_LOADING);
  block.append(title(), note);
  body.appendChild(block);
  const stale = () => seq !== routeSeq || !block.isConnected;
  try {
    const base = String(endpoints().open_meteo || '').replace(/\/+$/, '');
    if (!base) throw new Error('no forecast service');
    const res = await (ctx.fetch || globalThis.fetch)(base + windsQuery(points, level.hpa));
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    const reply = await res.json();
    if (stale()) return;
    const winds = windsAlong(reply, points, dest, level.hpa);
    if (!winds.length) {
      note.textContent = WINDS_NONE;
      return;
    }
    const s = windsSummary(winds);
    block.replaceChildren(title());
    for (const [k, v] of s.rows) {
      const row = el('div', 'rw-row');
      row.append(el('span', 'rw-k', k), el('span', 'rw-v', v));
      block.appendChild(row);
    }
    const strip = el('div', 'rw-strip');
    for (const seg of s.segments) {
      const d = el('div', 'rw-seg');
      d.style.background = seg.colour;
      d.title = seg.title;
      strip.appendChild(d);
    }
    block.append(strip, el('div', 'rw-note', WINDS_NOTE));
  } catch {
    if (!stale()) note.textContent = WINDS_FAILED;
  }
  void banner;
}

async function showAircraftRoute(body, callsign, id) {
  if (!ctx?.invoke || !callsign) return;
  const cs = String(callsign).trim().toUpperCase();
  if (cs.length < 4) return;
  const seq = ++routeSeq;
  clearLine();
  const banner = el('div', 'route-banner route-banner-loading', LOOKING_UP_ROUTE);
  body.insertBefore(banner, body.firstChild);
  let route;
  try {
    route = await ctx.invoke('get_aircraft_route', { callsign: cs });
  } catch {
    if (seq === routeSeq) banner.remove();
    return;
  }
  if (seq !== routeSeq) return;
  if (routeIsEmpty(route)) return banner.remove();
  const origin = route.origin, dest = route.destination;
  const rec = ctx.uiState.aircraft?.get(String(id));
  if (rec && !routePlausible(rec, origin, dest)) return banner.remove();

  banner.className = 'route-banner';
  banner.replaceChildren(airportBlock('From', origin), el('div', 'route-arrow', '→'), airportBlock('To', dest));
  drawRoute(origin, dest, rec ? positionOf(rec) : null);
  ctx.uiState.routeAircraftId = id;
  ctx.uiState.routeEndpoints = { origin, dest };

  const progress = flightProgress(rec, origin, dest);
  if (progress) {
    const fp = el('div', 'flight-progress');
    const bar = el('div', 'fp-bar');
    const fill = el('div', 'fp-fill');
    fill.style.width = `${progress.pct}%`;
    const plane = el('div', 'fp-plane', '✈');
    plane.style.left = `${progress.pct}%`;
    bar.append(fill, plane);
    const stats = el('div', 'fp-stats');
    stats.append(el('span', '', `Flown ${kmText(progress.flown)}`), el('span', '', `${progress.pct}%`), el('span', '', `${kmText(progress.left)} to go`));
    fp.append(bar, stats);
    const eta = arrivalLines(progress, rec.vel);
    if (eta) {
      const line = el('div', 'fp-eta');
      if (eta.clock) {
        line.append(el('b', '', eta.eta), ctx.doc.createTextNode(eta.clock));
      } else {
        line.textContent = eta.eta;
      }
      fp.append(line, el('div', 'fp-travelled', eta.travelled));
    }
    banner.after(fp);
  }
  await routeWeather(body, origin, dest, rec, banner, seq);
}

function rewriteTypeRow(body, id, code) {
  for (const row of body.querySelectorAll('[data-ac-type-row]')) {
    if (row.dataset.acTypeRow !== String(id)) continue;
    const v = row.querySelector('.v');
    const cls = aircraftClassName(aircraftClassOf({ acType: code }));
    if (v) v.textContent = `${code} · ${cls}`;
  }
}

async function showAircraftPhoto(body, id, type) {
  if (!ctx?.invoke || id == null || id === '') return;
  const seq = ++photoSeq;
  const block = el('div', 'photo-placeholder', 'Looking up…');
  body.appendChild(block);
  let p;
  try {
    p = await ctx.invoke('get_aircraft_photo', { icao24: String(id), acType: type ? String(type) : null });
  } catch {
    if (seq === photoSeq) block.textContent = LOOKUP_FAILED;
    return;
  }
  if (seq !== photoSeq) return;
  if (!p) {
    block.textContent = NO_REGISTRY;
    return;
  }
  const rec = ctx.uiState.aircraft?.get(String(id));
  const code = String(p.icao_type_code ?? '').trim().toUpperCase();
  if (rec && !rec.acType && code) {
    rec.acType = code;
    ctx.redrawAircraft?.();
    rewriteTypeRow(body, id, code);
  }
  block.replaceChildren(el('div', 'info-sep', 'Aircraft registry'));
  for (const [k, key] of [['Registration', 'registration'], ['Type', 'aircraft_type'], ['Manufacturer', 'manufacturer'], ['Owner', 'owner'], ['Country', 'country']]) {
    if (!p[key]) continue;
    const row = el('div', 'row');
    row.append(el('span', 'k', k), el('span', 'v', key === 'country' || key === 'owner' ? substitutePlaceText(p[key]) : p[key]));
    block.appendChild(row);
  }
  const url = p.full_url || p.thumbnail_url;
  const hosts = [endpoints().aircraft_photos, endpoints().wikimedia_upload];
  if (url && photoAllowed(url, hosts)) {
    if (/^wikipedia/i.test(String(p.photo_source || ''))) block.appendChild(el('div', 'photo-disclaimer', REPRESENTATIVE));
    const img = el('img', 'aircraft-photo');
    img.alt = p.registration || 'aircraft';
    img.referrerPolicy = 'no-referrer';
    img.addEventListener('error', () => { img.hidden = true; });
    img.src = url;
    block.append(img, el('div', 'photo-credit', `Source: ${p.photo_source || '?'}`));
  } else {
    block.appendChild(el('div', 'photo-credit', NO_PHOTO));
  }
  const reg = registrationForLink(p.registration);
  const site = String(endpoints().abpic || 'https://abpic.co.uk').replace(/\/+$/, '');
  if (reg) {
    const a = el('a', 'abpic-link', `🔗 More real photos of ${reg} on abpic ↗`);
    a.href = '#';
    a.title = `${site} (photographer-hosted)`;
    a.addEventListener('click', (ev) => {
      ev.preventDefault();
      const target = `${site}/pictures/registration/${encodeURIComponent(reg)}`;
      const fallback = () => globalThis.open?.(target, '_blank', 'noopener');
      if (!ctx.openUrl) return fallback();
      Promise.resolve(ctx.openUrl(target)).catch(fallback);
    });
    block.appendChild(a);
  }
}

// Starts both look-ups for the aircraft card: body is the card's details-body, e the aircraft.
export function startAircraftLookups(body, e) {
  if (!ctx || !body || !e) return;
  showAircraftRoute(body, e.callsign, e.id);
  showAircraftPhoto(body, e.id, e.acType);
}
