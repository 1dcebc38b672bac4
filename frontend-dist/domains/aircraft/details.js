// The aircraft details card: identity and type, any emergency, the flight data in the user's
// units, the conditions aloft and the status, under small section headers; then the follow button
// and the registry, photo and route look-ups. aircraftDetailRows is pure (the rows the shell's
// renderer draws); showAircraftDetails fills the card.

import { aircraftClassName, aircraftClassOf, squawkOf } from './aircraftClass.js';
import { aircraftAgeClass, aircraftAgeMs } from './aircraftLayer.js';
import { startAircraftLookups, clearAircraftRoute } from './lookups.js';
import { ageText, compassPoint, fmtHeight, fmtSpeedMs, fmtTemperature, fmtVerticalRate } from '../../core/units.js';
import { aircraftSunlit } from '../../core/sunShadow.js';

const SQUAWK_TEXT = {
  7500: '⚠ hijack', 7600: '⚠ radio failure', 7700: '⚠ EMERGENCY', 7777: 'military intercept', 7000: 'VFR', 1200: 'VFR', 2000: 'default',
};
const EMERGENCY_SQUAWKS = new Set(['7500', '7600', '7700']);
const EMERGENCY_TEXT = {
  general: 'General emergency',
  lifeguard: 'Lifeguard / medical',
  minfuel: 'Minimum fuel',
  nordo: 'No communications (radio failure)',
  unlawful: 'Unlawful interference (hijack)',
  downed: 'Downed aircraft',
  reserved: 'Emergency (reserved code)',
};

const text = (v) => (v === null || v === undefined ? '' : String(v));
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const present = (v) => v !== null && v !== undefined && v !== '';


export function emergencyText(value) {
  const raw = text(value).trim();
  if (!raw) return 'Emergency';
  return EMERGENCY_TEXT[raw.toLowerCase()] ?? `Emergency (${raw})`;
}

export function dataSourceText(source) {
  const s = text(source).toLowerCase();
  if (s.startsWith('mlat')) return 'MLAT — estimated position';
  if (s.startsWith('adsb')) return 'ADS-B — live from the aircraft';
  if (s.includes('tisb') || s.startsWith('adsr')) return 'TIS-B — relayed ground radar';
  if (s.startsWith('mode_s') || s === 'mode-s') return 'Mode-S — limited (no GPS position)';
  return String(source);
}

export function squawkText(code) {
  const t = SQUAWK_TEXT[code];
  return t ? `${code} — ${t}` : code;
}

const reportedEmergency = (rec) => {
  const w = text(rec?.emergency).trim().toLowerCase();
  return w !== '' && w !== 'none' && w !== 'no';
};

const direction = (deg) => `${Math.round(deg)}°  (${compassPoint(deg)})`;

// e: the clicked feature's properties (or the search's object); t: the store record of the same id.
// nowMs: the layer's clock; lagMs: the feed lag the layer allows for; settings: the units.
export function aircraftDetailRows(e, t, { nowMs = Date.now(), lagMs = 0, settings = {} } = {}) {
  e = e ?? {};
  t = t ?? e;
  const acType = text(t.acType).trim() || text(e.acType).trim();
  const className = aircraftClassName(e.acClass ?? aircraftClassOf(t));
  const typeText = acType ? `${acType} · ${className}` : className;
  const onGround = t.onGround === true || e.onGround === true || t.onGround === 'true' || e.onGround === 'true';
  const squawk = squawkOf(t);
  const squawkEmergency = EMERGENCY_SQUAWKS.has(squawk);
  const callsign = text(e.callsign).trim() || text(t.callsign).trim();
  const rows = [
    ['Callsign', callsign || '—'],
    ['ICAO24', text(e.id)],
    ['Type', typeText],
    ['Country (registry)', text(e.origin).trim() || text(t.origin).trim() || '—'],
  ];
  const age = num(e.ageMs) ?? aircraftAgeMs(t, nowMs);
  if (aircraftAgeClass(age, lagMs) === 'lost') {
    rows.push(['📵 Signal lost', `${ageText(age)} — last known position and readings, the aircraft has moved since`]);
  }
  if (reportedEmergency(t) || squawkEmergency) {
    rows.push(['⚠', `${reportedEmergency(t) ? emergencyText(t.emergency) : 'Emergency'}${squawkEmergency ? ` — squawk ${squawk}` : ''}`]);
  }
  rows.push(['§', 'In flight']);
  rows.push(['Altitude (baro)', fmtHeight(t.alt, settings)]);
  if (num(t.altGeom) !== null) rows.push(['Altitude (GPS)', fmtHeight(t.altGeom, settings)]);
  if (aircraftSunlit(t, nowMs)) rows.push(['🌇 Visibility', 'Sunlit — visible now (glowing against a darkening sky)']);
  if (num(t.selAlt) !== null && t.selAlt > 30) rows.push(['Selected altitude', `${fmtHeight(t.selAlt, settings)}  (autopilot target)`]);
  const vr = num(t.vRate);
  rows.push(['Vertical speed', vr === null ? '—'
    : `${fmtVerticalRate(vr, settings)} · ${vr > 0.5 ? '↑ climbing' : vr < -0.5 ? '↓ descending' : 'level'}`]);
  rows.push(['Ground speed', fmtSpeedMs(t.vel, settings)]);
  const air = [];
  if (num(t.mach) !== null) air.push(`Mach ${t.mach.toFixed(2)}`);
  if (num(t.tas) !== null) air.push(`${fmtSpeedMs(t.tas, settings)} true`);
  if (num(t.ias) !== null) air.push(`${fmtSpeedMs(t.ias, settings)} indicated`);
  if (air.length) rows.push(['Air speed', air.join('  ·  ')]);
  rows.push(['Track (over ground)', num(t.hdg) === null ? '—' : direction(t.hdg)]);
  if (num(t.trueHeading) !== null) rows.push(['Heading (nose)', direction(t.trueHeading)]);
  if (Array.isArray(t.navModes) && t.navModes.length) rows.push(['Autopilot', t.navModes.map(text).join(', ')]);
  if (present(t.windSpd) || present(t.oat)) {
    rows.push(['§', 'Conditions up there']);
    if (num(t.windSpd) !== null && num(t.windDir) !== null) {
      rows.push(['Wind', `${fmtSpeedMs(t.windSpd, settings)} from ${compassPoint(t.windDir)} (${Math.round(t.windDir)}°)`]);
    }
    if (present(t.oat)) rows.push(['Outside temperature', fmtTemperature(t.oat, settings)]);
  }
  rows.push(['§', 'Status']);
  rows.push(['On ground', onGround ? 'yes' : 'no']);
  if (squawk) rows.push(['Squawk', squawkText(squawk)]);
  if (present(t.source)) rows.push(['Data source', dataSourceText(t.source)]);
  return { title: `Aircraft ${callsign}`.trim(), rows };
}

// Registry and photo look-ups go by ICAO address: a FLARM or OGN tracker's id is none.
export const isIcaoId = (id) => /^[0-9a-f]{6}$/i.test(text(id));

export function showAircraftDetails(page, e, { nowMs, lagMs = 0 } = {}) {
  if (!page?.ui || !e) return;
  const id = text(e.id);
  const t = page.uiState?.aircraft?.get?.(id) ?? null;
  const { title, rows } = aircraftDetailRows(e, t, { nowMs: nowMs ?? Date.now(), lagMs, settings: page.settings });
  clearAircraftRoute();
  page.ui.details.show(title, rows);
  const body = page.doc?.getElementById?.('details-body') ?? globalThis.document?.getElementById('details-body');
  if (!body) return;
  for (const row of body.querySelectorAll('.row')) {
    if (row.querySelector('.k')?.textContent === 'Type') row.dataset.acTypeRow = id;
  }
  const label = text(e.callsign).trim() || text(t?.callsign).trim() || id;
  page.ui.followControl?.('aircraft', id, label);
  if (isIcaoId(id)) startAircraftLookups(body, e);
}
