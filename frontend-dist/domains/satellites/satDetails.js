// The satellite details card's rows: identity, position now, orbit figures, identity figures and
// visibility from the map centre with the next pass; and the SATCAT section. Pure module: the
// orbit library, the clock and the map centre are handed in.

import {
  positionAt, orbitFigures, intlDesignator, epochMs, lookAngles, nextPass, satelliteSunlit,
} from './satCore.js';

const sep = (n, locale) => Math.round(n).toLocaleString(locale ?? 'en-US');

export function fmtDuration(minutes) {
  const s = Math.round(minutes * 60);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}h ${m}m` : `${m} min`;
}

// Hours and minutes in the locale; a time on another day gets the short month and day first.
export function fmtClock(ms, nowMs, locale) {
  const d = new Date(ms);
  const hm = d.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
  if (d.toDateString() === new Date(nowMs).toDateString()) return hm;
  return `${d.toLocaleDateString(locale, { month: 'short', day: 'numeric' })} ${hm}`;
}

const fmtAlt = (km, settings) => (settings?.unitDistance === 'imperial' ? `${sep(km * 0.621371)} mi` : `${sep(km)} km`);

export function satelliteRows({ lib, props, entry, nowMs, centre, settings, locale }) {
  const id = String(props?.satId ?? entry?.id ?? '');
  const name = String(props?.name ?? entry?.name ?? '');
  let shown = name || 'satellite';
  if (/^\d+$/.test(id) && !name.includes(`(#${id})`)) shown += ` (#${id})`;
  const rows = [['Name', shown], ['Group', props?.group || entry?.group || '—']];
  const rec = entry?.rec;
  const figures = rec ? orbitFigures(rec) : null;
  // A set that cannot be propagated now (or lands where no satellite can be) offers no figures.
  const p = rec && figures ? positionAt(lib, rec, new Date(nowMs)) : null;
  if (!p) {
    rows.push(['Altitude', Number.isFinite(props?.altKm) ? fmtAlt(props.altKm, settings) : '—']);
    return rows;
  }
  rows.push(['§', 'Position now']);
  rows.push(['Sub-satellite point', `${p.lat.toFixed(2)}°, ${p.lon.toFixed(2)}°`]);
  rows.push(['Altitude', fmtAlt(p.altKm, settings)]);
  const v = p.velocity;
  if (v && Number.isFinite(v.x)) {
    const kms = Math.hypot(v.x, v.y, v.z);
    rows.push(['Orbital speed', `${kms.toFixed(2)} km/s · ${sep(kms * 3600, locale)} km/h`]);
  }
  rows.push(['§', 'Orbit']);
  rows.push(['Class', figures.orbitClass]);
  rows.push(['Period', `${fmtDuration(figures.periodMin)} (${(1440 / figures.periodMin).toFixed(1)} orbits/day)`]);
  rows.push(['Inclination', `${figures.inclinationDeg.toFixed(2)}°${figures.inclinationDeg > 90 ? ' (retrograde)' : ''}`]);
  rows.push(['Apogee / Perigee', `${sep(figures.apogeeKm, locale)} / ${sep(figures.perigeeKm, locale)} km`]);
  rows.push(['Eccentricity', `${figures.eccentricity.toFixed(4)}${figures.eccentricity < 0.01 ? ' (near-circular)' : ''}`]);
  rows.push(['§', 'Identity']);
  rows.push(['NORAD #', String(rec.satnum ?? id).replace(/^0+(?=.)/, '')]);
  const desig = intlDesignator(entry.l1);
  if (desig) rows.push(["Int'l designator", desig]);
  const ageH = (nowMs - epochMs(rec)) / 3600000;
  rows.push(['Orbit data age', ageH < 48 ? `${ageH.toFixed(1)} h` : `${(ageH / 24).toFixed(1)} days`]);
  rows.push(['§', `Visibility (from map centre ${centre.lat.toFixed(1)}°, ${centre.lon.toFixed(1)}°)`]);
  const observer = { lat: centre.lat, lon: centre.lon, heightKm: 0.1 };
  const la = lookAngles(lib, rec, observer, nowMs);
  if (la && la.elevation > 0) {
    rows.push(['Overhead NOW', `${Math.round(la.elevation)}° up, az ${Math.round(la.azimuth)}°, ${sep(la.rangeKm, locale)} km`]);
    rows.push(['Sunlit', satelliteSunlit(lib, rec, nowMs) ? 'yes (potentially visible)' : "no (in Earth's shadow)"]);
  } else {
    const pass = nextPass(lib, rec, observer, nowMs);
    if (!pass) {
      rows.push(['Next pass', 'none in next 24 h from here']);
    } else {
      rows.push(['Next pass', `${fmtClock(pass.startMs, nowMs, locale)} → ${pass.endMs ? fmtClock(pass.endMs, nowMs, locale) : '?'}`]);
      rows.push(['Max elevation', `${Math.round(pass.maxEl)}° at ${fmtClock(pass.maxAtMs, nowMs, locale)}`]);
      rows.push(['At peak', satelliteSunlit(lib, rec, pass.maxAtMs) ? 'sunlit (potentially visible)' : "in Earth's shadow"]);
    }
  }
  return rows;
}

export function satcatRows(info) {
  if (!info) return [];
  const rows = [];
  const add = (k, v) => {
    if (v !== null && v !== undefined && String(v) !== '') rows.push([k, String(v)]);
  };
  add('Object type', info.object_type);
  add('Owner / country', info.country);
  if (info.launch_date) add('Launched', info.launch_site ? `${info.launch_date} · ${info.launch_site}` : info.launch_date);
  add('Status', info.status);
  add('Size (RCS)', info.rcs_size);
  add('Re-entered', info.decay_date);
  return rows;
}
