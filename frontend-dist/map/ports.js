// Airports and seaports: the two reference layers from airports.json and seaports.json, their
// detail scopes, the details card and the live activity board that lists the traffic around a
// port every 4 s. `portFeatures`, `classifyAircraft`, `classifyShip` and `boardModel` are pure.
import { isLayerOn } from '../core/state.js';
import { haversineMeters, initialBearingDeg } from '../core/geodesy.js';
import { fmtHeight, fmtSpeedMs, fmtSpeedKnots, fmtMapDistance } from '../core/units.js';
import { airportLinks, seaportLinks, renderLinkSection } from '../core/units.js';
import { shipTypeInfo } from '../shipTypes.js';

export const BOARD_MS = 4000;
export const BOARD_ROWS = 12;
const AIRPORT_TYPES = ['large airport', 'medium airport', 'small airport'];
const SEAPORT_TYPES = ['large harbour', 'medium harbour', 'small harbour', 'very small harbour'];
export const airportType = (s) => AIRPORT_TYPES[s] ?? 'airport';
export const seaportType = (s) => SEAPORT_TYPES[s] ?? 'harbour';

// Which rows a scope keeps. A seaport without a size class counts as major: the shipped list has
// no sizes, and dropping them would leave the major scope empty.
export function keepsRow(kind, scope, row) {
  if (scope === 'all') return true;
  if (kind === 'airports') return row.s === 0 || row.s === 1 || (row.s === 2 && row.sc === 1);
  return row.s === 0 || row.s === 1 || row.s === undefined || row.s === null;
}

export function portFeatures(kind, rows, scope) {
  const features = [];
  for (const r of rows) {
    if (!keepsRow(kind, scope ?? 'major', r) || !Number.isFinite(r.lo) || !Number.isFinite(r.la)) continue;
    const properties = kind === 'airports'
      ? { n: r.n, s: r.s, c: r.c, i: r.i, co: r.co, ci: r.ci }
      : { n: r.n, s: r.s ?? null, co: r.co };
    features.push({ type: 'Feature', geometry: { type: 'Point', coordinates: [r.lo, r.la] }, properties });
  }
  return { type: 'FeatureCollection', features };
}

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : Number.isFinite(Number(v)) && v !== null && v !== '' ? Number(v) : null);

export function classifyAircraft(ac) {
  if (ac.onGround === true || ac.onGround === 'true') return 'ground';
  const alt = num(ac.alt) ?? 0;
  const vr = num(ac.vRate) ?? 0;
  if (alt > 6000 && Math.abs(vr) < 2) return 'over';
  if (vr < -1) return 'arr';
  if (vr > 1) return 'dep';
  if (alt > 3000) return 'over';
  if (vr < 0) return 'arr';
  return 'dep';
}

export function classifyShip(sh, port) {
  const status = Number(sh.navStatus);
  if (status === 5) return 'moored';
  if (status === 1) return 'anchored';
  if ((num(sh.sog) ?? 0) < 0.5) return 'moored';
  const course = num(sh.cog) ?? num(sh.hdg);
  if (course === null) return 'underway';
  const bearing = initialBearingDeg(sh.lat, sh.lon, port.lat, port.lon);
  let diff = Math.abs((((course - bearing) % 360) + 360) % 360);
  if (diff > 180) diff = 360 - diff;
  if (diff < 60) return 'arr';
  if (diff > 120) return 'dep';
  return 'underway';
}

export const AIRPORT_SECTIONS = [['arr', '🛬 Arriving'], ['dep', '🛫 Departing'], ['ground', '🅿️ On ground'], ['over', '✈ Overflying']];
export const SEAPORT_SECTIONS = [['arr', '🛬 Arriving'], ['dep', '🛫 Departing'], ['moored', '⚓ At berth / moored'], ['anchored', '⚓ Anchored'], ['underway', '➡ Underway / passing']];

// {total, sections: [{label, rows: [{obj, dist}], more}]} for a port at {lat, lon}.
export function boardModel(kind, port, store, radiusKm) {
  const classes = new Map();
  let total = 0;
  for (const o of store.values()) {
    if (!Number.isFinite(o.lat) || !Number.isFinite(o.lon)) continue;
    const dist = haversineMeters(port.lat, port.lon, o.lat, o.lon);
    if (dist > radiusKm * 1000) continue;
    const cls = kind === 'airports' ? classifyAircraft(o) : classifyShip(o, port);
    if (!classes.has(cls)) classes.set(cls, []);
    classes.get(cls).push({ obj: o, dist });
    total++;
  }
  const sections = [];
  for (const [cls, label] of kind === 'airports' ? AIRPORT_SECTIONS : SEAPORT_SECTIONS) {
    const list = classes.get(cls);
    if (!list?.length) continue;
    list.sort((a, b) => a.dist - b.dist);
    sections.push({ cls, label: `${label} (${list.length})`, rows: list.slice(0, BOARD_ROWS), more: Math.max(0, list.length - BOARD_ROWS) });
  }
  return { total, sections };
}

let ctx = null;
let boardGen = 0;
const el = (id) => ctx?.doc.getElementById(id);

export async function loadPortData(kind) {
  const { uiState } = ctx;
  if (Array.isArray(uiState[kind])) return uiState[kind];
  try {
    const res = await (ctx.fetch ?? fetch)(`${kind}.json`);
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    const body = await res.json();
    uiState[kind] = Array.isArray(body?.[kind]) ? body[kind] : [];
    console.log(`[${kind}] loaded ${uiState[kind].length} entries`);
  } catch (e) {
    console.warn(`[${kind}] failed to load:`, e?.message ?? e);
    uiState[kind] = [];
  }
  return uiState[kind];
}

async function refresh(kind) {
  if (!ctx) return;
  const { map, uiState, settings } = ctx;
  const layer = `${kind}-layer`;
  const on = isLayerOn(uiState, kind);
  if (map.getLayer(layer)) map.setLayoutProperty(layer, 'visibility', on ? 'visible' : 'none');
  if (!on) {
    uiState.visibleCounts[kind] = 0;
    return;
  }
  const rows = await loadPortData(kind);
  const data = portFeatures(kind, rows, kind === 'airports' ? settings.airportScope : settings.seaportScope);
  map.getSource(kind)?.setData(data);
  uiState.visibleCounts[kind] = data.features.length;
  if (rows.length > 0) uiState.lastTotals[kind] = rows.length;
}

export const refreshAirports = () => refresh('airports');
export const refreshSeaports = () => refresh('seaports');

function openPort(kind, f) {
  const p = f.properties ?? {};
  const [lon, lat] = f.geometry.coordinates;
  const coords = `${lat.toFixed(4)}, ${lon.toFixed(4)}`;
  const name = String(p.n ?? '');
  if (kind === 'airports') {
    const codes = [p.c, p.i].filter((x) => x && String(x).trim()).join(' / ') || '—';
    ctx.details.show(`Airport — ${name}`, [['Type', airportType(Number(p.s))], ['IATA / ICAO', codes], ['Country', p.co || '—'], ['City', p.ci || '—'], ['Coordinates', coords]]);
  } else {
    ctx.details.show(`Seaport — ${name}`, [['Type', seaportType(p.s === null || p.s === undefined || p.s === 'null' ? undefined : Number(p.s))], ['Country', p.co || '—'], ['Coordinates', coords]]);
  }
  ctx.portAlertControl?.(kind === 'airports' ? 'airport' : 'port', name, lon, lat);
  renderLinkSection(ctx.doc, 'port-links', kind === 'airports' ? airportLinks(p) : seaportLinks(p), { openUrl: ctx.openUrl, toast: ctx.toast });
  startBoard(kind, { lat, lon });
}

function make(tag, cls, text) {
  const e = ctx.doc.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function drawBoard(box, kind, port) {
  const { uiState, settings } = ctx;
  box.replaceChildren();
  const air = kind === 'airports';
  const domain = air ? 'aircraft' : 'ships';
  if (!isLayerOn(uiState, domain)) {
    box.append(make('div', 'ab-note', air ? 'Turn on the Aircraft layer to see live arrivals & departures here.' : 'Turn on the Ships layer to see live arrivals & departures here.'));
    return;
  }
  const r = Number(air ? settings.airportBoardRadiusKm : settings.seaportBoardRadiusKm);
  const radius = Number.isFinite(r) && r > 0 ? r : air ? 55 : 40;
  const model = boardModel(kind, port, uiState[domain], radius);
  box.append(make('div', 'ab-title', `Live activity — ${model.total} within ${radius} km`));
  if (!model.total) {
    box.append(make('div', 'ab-note', air ? 'No tracked aircraft near this airport right now.' : 'No tracked ships near this seaport right now.'));
    return;
  }
  for (const sec of model.sections) {
    box.append(make('div', 'ab-section', sec.label));
    for (const { obj, dist } of sec.rows) {
      const row = make('button', 'ab-row');
      row.type = 'button';
      let name;
      let meta;
      if (air) {
        name = String(obj.callsign ?? '').trim() || String(obj.id);
        meta = [obj.onGround === true || obj.onGround === 'true' ? 'on ground' : fmtHeight(obj.alt, settings), fmtSpeedMs(obj.vel, settings), fmtMapDistance(dist, settings)];
      } else {
        name = String(obj.name ?? '').trim() || `MMSI ${obj.mmsi}`;
        const t = Number.isFinite(Number(obj.type)) && obj.type !== null ? shipTypeInfo(Number(obj.type)).name : '';
        meta = [t && t !== 'Unknown' ? t : 'vessel', fmtSpeedKnots(obj.sog, settings), fmtMapDistance(dist, settings)];
      }
      row.append(make('span', 'ab-cs', name), make('span', 'ab-meta', meta.join(' · ')));
      row.addEventListener('click', () => ctx.locate?.({ domain: air ? 'aircraft' : 'ship', id: air ? obj.id : obj.mmsi }));
      box.append(row);
    }
    if (sec.more) box.append(make('div', 'ab-more', `+${sec.more} more`));
  }
}

function startBoard(kind, port) {
  const body = el('details-body');
  if (!body) return;
  const gen = ++boardGen;
  const box = make('div', 'activity-board');
  body.append(box);
  const tick = () => {
    if (gen !== boardGen || !box.isConnected || el('details')?.hidden) return;
    drawBoard(box, kind, port);
    setTimeout(tick, BOARD_MS);
  };
  tick();
}

// ctx: {doc, map, uiState, settings, details, toast, openUrl, portAlertControl, locate, blocked}
export function installPorts(c) {
  ctx = c;
}

// The layers' click and hover handlers, once, at the first style load.
export function wirePortLayers() {
  const { map } = ctx;
  for (const kind of ['airports', 'seaports']) {
    const layer = `${kind}-layer`;
    map.on('click', layer, (e) => {
      if (ctx.blocked?.()) return;
      const f = e.features?.[0];
      if (f) openPort(kind, f);
    });
    map.on('mouseenter', layer, () => {
      if (!ctx.uiState.measure?.active) map.getCanvas().style.cursor = 'pointer';
    });
    map.on('mouseleave', layer, () => {
      map.getCanvas().style.cursor = '';
    });
  }
}
