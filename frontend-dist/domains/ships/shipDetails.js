// The ship details card: identity, movement, voyage with the destination resolved against the
// port table, vessel particulars, last seen, outside links and the photo row. Every value from
// the feed goes in as text; links are built from fixed https hosts with percent-encoded parts.

import { shipTypeInfo } from '../../shipTypes.js';
import { resolveDestination } from '../../portCodes.js';
import { shipLinks, ageText } from '../../core/units.js';
import { substitutePlaceText } from '../../map/relabel.js';
import { mmsiKind, isDistressBeaconMmsi, shipAgeMs, shipAgeClass, distanceNm } from './shipsLayer.js';

export const NAV_STATUS = [
  'Under way (engine)', 'At anchor', 'Not under command', 'Restricted manoeuvrability', 'Constrained by draught',
  'Moored', 'Aground', 'Engaged in fishing', 'Under way (sailing)', 'Reserved (high-speed craft)',
  'Reserved (wing-in-ground)', 'Towing astern', 'Pushing ahead / towing alongside', 'Reserved',
  'AIS-SART / MOB / EPIRB (distress)',
];
const ALERT_STATUS = new Set([2, 6, 14]);
export const SOURCE_LABELS = { live: 'live feed', kystverket: 'Kystverket (Norway)', digitraffic: 'Digitraffic (Finland)', snapshot: 'server snapshot' };
export const PHOTO_PENDING_TEXT = 'Vessel photo lookup failed.';
export const PHOTO_NONE_TEXT = 'No vessel photo available.';
export const PHOTO_LOOKING_TEXT = 'Looking up vessel photo…';
export const PHOTO_NOT_ON_FILE_TEXT = 'No photo on file for this vessel.';

// The arguments of get_ship_photo for a ship, or null when there is nothing to look it up by.
export function shipPhotoArgs(p) {
  const positive = (v) => {
    const n = Number(v);
    return v !== null && v !== undefined && Number.isFinite(n) && n > 0 ? n : null;
  };
  const trimmed = typeof p?.name === 'string' ? p.name.trim() : '';
  const name = /\p{L}/u.test(trimmed) && [...trimmed].length >= 4 ? trimmed : null;
  const cat = p?.shipTypeCat ?? shipTypeInfo(Number(p?.type)).cat;
  const typeCat = cat && cat !== 'unknown' ? String(cat) : null;
  const args = { imo: positive(p?.imo), mmsi: positive(p?.mmsi), name, typeCat };
  return Object.values(args).every((v) => v === null) ? null : args;
}

// The note above a photo that may not show this very ship, or null.
export function shipPhotoNote(reply) {
  if (reply?.representative !== true) return null;
  return String(reply.photo_source ?? '').startsWith('Representative ')
    ? 'Representative photo of this vessel type — not this specific ship.'
    : 'Representative photo — matched by ship name; may differ for a same-name vessel.';
}

const present = (v) => v !== undefined && v !== null && v !== '' && v !== 'undefined' && v !== 'null';
const num = (v) => (present(v) && Number.isFinite(Number(v)) ? Number(v) : null);

export { ageText as shipAgeText };

export function sizeAndKind(lengthM, cat) {
  const l = num(lengthM);
  let size = '';
  if (l !== null && l > 0) size = l >= 300 ? 'Very large ' : l >= 200 ? 'Large ' : l >= 100 ? 'Mid-size ' : l >= 50 ? 'Small ' : 'Compact ';
  const kind = cat && cat !== 'unknown' ? cat : 'vessel';
  const text = size + kind;
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// [title, rows, port] for a ship's properties at nowMs; the destination goes through the place-text
// substitution, as every place name from outside sources does.
export function shipDetailRows(p, nowMs, settings = {}, subst = substitutePlaceText) {
  const rows = [];
  const info = shipTypeInfo(num(p.type));
  const name = present(p.name) ? String(p.name) : null;
  rows.push(['Name', name ?? '—'], ['MMSI', String(p.mmsi)], ['Type', num(p.type) !== null ? `${info.name}  (${num(p.type)})` : '—']);
  const kind = mmsiKind(p.mmsi);
  if (kind === 'station') rows.push(['ℹ', 'Shore / group station MMSI — not a vessel; no track drawn']);
  if (kind === 'placeholder') rows.push(['ℹ', 'Placeholder MMSI — shared by many transmitters; identity and track unreliable']);
  rows.push(['§', 'Movement']);
  const sog = num(p.sog);
  rows.push(['Speed', sog === null ? '—' : `${sog.toFixed(1)} kn · ${(sog * 1.852).toFixed(1)} km/h`]);
  rows.push(['Heading', num(p.hdg) === null ? '—' : `${Math.round(num(p.hdg))}°`]);
  rows.push(['Course', num(p.cog) === null ? '—' : `${Math.round(num(p.cog))}°`]);
  const st = num(p.navStatus);
  if (st !== null && st >= 0 && st <= 14 && Number.isInteger(st)) {
    rows.push(ALERT_STATUS.has(st) ? ['⚠', `Status: ${NAV_STATUS[st]}`] : ['Status', NAV_STATUS[st]]);
    if (st === 14 && !isDistressBeaconMmsi(p.mmsi)) {
      rows.push(['ℹ', 'Possible false alert — transponder misconfiguration (status 14 from a vessel MMSI; real SART / MOB / EPIRB beacons use MMSIs starting 970, 972 or 974).']);
    }
  }
  const rot = num(p.rateOfTurn);
  if (rot !== null) rows.push(['Rate of turn', Math.abs(rot) <= 3 ? 'Steady (not turning)' : `Turning ${Math.abs(rot) >= 120 ? 'hard ' : ''}${rot > 0 ? 'to starboard' : 'to port'}`]);
  if (present(p.posAccuracy)) rows.push(['GPS fix', p.posAccuracy === true || p.posAccuracy === 'true' ? 'High (< 10 m)' : 'Low (> 10 m)']);
  const dest = present(p.destination) ? String(p.destination).trim() : '';
  let port = null;
  if (dest || present(p.eta)) {
    rows.push(['§', 'Voyage']);
    port = dest ? resolveDestination(dest) : null;
    if (dest) rows.push(['Destination', subst(port ? `${port.name}, ${port.country}  (${port.code})` : dest)]);
    const lat = num(p.lat), lon = num(p.lon);
    if (port && lat !== null && lon !== null) {
      const nm = distanceNm(lat, lon, port.lat, port.lon);
      rows.push(['Distance to go', `~${Math.round(nm)} nm · ${Math.round(nm * 1.852)} km`]);
      if (sog !== null && sog > 0.5) {
        const mins = Math.round((nm / sog) * 60);
        const h = Math.floor(mins / 60);
        rows.push(['Est. time to go', `~${h > 0 ? `${h}h ${mins % 60}m` : `${mins} min`} (at current speed)`]);
      }
    }
    if (present(p.eta)) rows.push(['ETA (broadcast)', String(p.eta)]);
  }
  const imperial = settings.unitDistance === 'imperial';
  const vessel = [];
  if (num(p.imo) > 0) vessel.push(['IMO', `IMO ${num(p.imo)}`]);
  if (present(p.callsign) && String(p.callsign).trim()) vessel.push(['Call sign', String(p.callsign).trim()]);
  if (num(p.lengthM) > 0 && num(p.beamM) > 0) {
    vessel.push(['Dimensions', imperial ? `${Math.round(num(p.lengthM) * 3.28084)} × ${Math.round(num(p.beamM) * 3.28084)} ft` : `${num(p.lengthM)} × ${num(p.beamM)} m`]);
  }
  if (num(p.draftM) > 0) vessel.push(['Draft', imperial ? `${(num(p.draftM) * 3.28084).toFixed(1)} ft` : `${num(p.draftM).toFixed(1)} m`]);
  if (vessel.length) rows.push(['§', 'Vessel'], ...vessel);
  if (num(p.lastSeen) > 0) {
    const age = shipAgeMs(p, nowMs);
    let text = ageText(age);
    if (shipAgeClass(age) === 'offline') text += ' · last known position, may have moved';
    if (SOURCE_LABELS[p.source]) text += ` · via ${SOURCE_LABELS[p.source]}`;
    rows.push(['Last seen', text]);
  }
  const sk = sizeAndKind(p.lengthM, p.shipTypeCat ?? info.cat);
  return [sk === 'Vessel' ? 'Ship' : `Ship — ${sk}`, rows, port];
}

export function links(p) {
  return shipLinks({ mmsi: p.mmsi, imo: p.imo, name: p.name });
}
