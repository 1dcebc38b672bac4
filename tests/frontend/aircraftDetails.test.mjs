import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { aircraftDetailRows } from '../../frontend-dist/domains/aircraft/details.js';
import { aircraftSunlit, pointSunlit } from '../../frontend-dist/core/sunShadow.js';

const NOW = Date.UTC(2026, 11, 17, 12, 0, 0);
const fresh = { timePos: NOW / 1000 - 5, lat: 47, lon: 8 };
const rowsOf = (e, t = {}, opts = {}) => aircraftDetailRows({ id: 'abc123', ...e }, { ...fresh, ...t }, { nowMs: NOW, ...opts }).rows;
const value = (rows, key) => rows.find(([k]) => k === key)?.[1];
const keys = (rows) => rows.map(([k, v]) => (k === '§' ? `§${v}` : k));

describe('aircraft details rows', () => {
  it('an emergency squawk with a reported emergency, also with blanks around the code', () => {
    const cases = [
      [{ squawk: '7700', emergency: 'general' }, 'General emergency — squawk 7700', '7700 — ⚠ EMERGENCY'],
      [{ squawk: ' 7700 ' }, 'Emergency — squawk 7700', '7700 — ⚠ EMERGENCY'],
      [{ squawk: '7500', emergency: 'unlawful' }, 'Unlawful interference (hijack) — squawk 7500', '7500 — ⚠ hijack'],
      [{ squawk: '1200', emergency: 'Odd' }, 'Emergency (Odd)', '1200 — VFR'],
      [{ squawk: '4321', emergency: 'none' }, undefined, '4321'],
      [{ emergency: 'minfuel' }, 'Minimum fuel', undefined],
    ];
    for (const [t, alert, squawk] of cases) {
      const rows = rowsOf({}, t);
      assert.equal(value(rows, '⚠'), alert, JSON.stringify(t));
      assert.equal(value(rows, 'Squawk'), squawk, JSON.stringify(t));
    }
  });

  it('the order of the rows and sections, and the conditions aloft only when reported', () => {
    assert.deepEqual(keys(rowsOf({ callsign: 'SWR12' }, { alt: 11000 })), [
      'Callsign', 'ICAO24', 'Type', 'Country (registry)', '§In flight', 'Altitude (baro)', 'Vertical speed',
      'Ground speed', 'Track (over ground)', '§Status', 'On ground',
    ]);
    const oatOnly = rowsOf({}, { oat: -56 });
    const at = keys(oatOnly).indexOf('§Conditions up there');
    assert.ok(at > 0);
    assert.deepEqual(keys(oatOnly).slice(at, at + 2), ['§Conditions up there', 'Outside temperature']);
    assert.equal(value(oatOnly, 'Outside temperature'), '-56.0 °C');
    assert.equal(value(oatOnly, 'Wind'), undefined);
    const windy = rowsOf({}, { windSpd: 20, windDir: 271, oat: 10 }, { settings: { unitSpeed: 'kt', unitTemperature: 'F' } });
    assert.equal(value(windy, 'Wind'), '39 kn from W (271°)');
    assert.equal(value(windy, 'Outside temperature'), '50.0 °F');
  });

  it('a lost aircraft says so right after its country', () => {
    const rows = rowsOf({ origin: 'Switzerland', ageMs: 12 * 60000 });
    assert.deepEqual(rows[4], ['📵 Signal lost', '12 min ago — last known position and readings, the aircraft has moved since']);
    // Within the feed's lag it is not lost yet.
    assert.equal(value(rowsOf({ ageMs: 150000 }, {}, { lagMs: 40000 }), '📵 Signal lost'), undefined);
    assert.equal(value(rowsOf({}, { timePos: NOW / 1000 - 130 }), '📵 Signal lost'), '2 min ago — last known position and readings, the aircraft has moved since');
  });

  it('values in the user units', () => {
    const cases = [
      [{ hdg: 359.6 }, 'Track (over ground)', '360°  (N)'],
      [{ hdg: 11.2 }, 'Track (over ground)', '11°  (N)'],
      [{ hdg: 11.3 }, 'Track (over ground)', '11°  (NNE)'],
      [{ trueHeading: 181 }, 'Heading (nose)', '181°  (S)'],
      [{ selAlt: 20 }, 'Selected altitude', undefined],
      [{ selAlt: 3048 }, 'Selected altitude', '3048 m  (autopilot target)'],
      [{ vRate: 2 }, 'Vertical speed', '2.0 m/s · ↑ climbing'],
      [{ vRate: -0.5 }, 'Vertical speed', '-0.5 m/s · level'],
      [{ vRate: -3.1 }, 'Vertical speed', '-3.1 m/s · ↓ descending'],
      [{}, 'Vertical speed', '—'],
      [{ mach: 0.786, tas: 240, ias: 150 }, 'Air speed', 'Mach 0.79  ·  864 km/h true  ·  540 km/h indicated'],
      [{ altGeom: 10120 }, 'Altitude (GPS)', '10120 m'],
      [{ navModes: ['autopilot', 'vnav'] }, 'Autopilot', 'autopilot, vnav'],
      [{ onGround: true }, 'On ground', 'yes'],
    ];
    for (const [t, key, want] of cases) assert.equal(value(rowsOf({}, t), key, JSON.stringify(t)), want, JSON.stringify(t));
    assert.equal(value(rowsOf({}, { alt: 3000 }, { settings: { unitDistance: 'imperial' } }), 'Altitude (baro)'), '9843 ft');
  });

  it('data sources in words, an unknown one as sent', () => {
    const cases = [
      ['adsb_icao', 'ADS-B — live from the aircraft'], ['mlat', 'MLAT — estimated position'],
      ['tisb_trackfile', 'TIS-B — relayed ground radar'], ['adsr_icao', 'TIS-B — relayed ground radar'],
      ['mode_s', 'Mode-S — limited (no GPS position)'], ['other', 'other'], ['OGN/FLARM', 'OGN/FLARM'],
    ];
    for (const [source, want] of cases) assert.equal(value(rowsOf({}, { source }), 'Data source'), want);
    assert.equal(value(rowsOf({}, {}), 'Data source'), undefined);
  });

  it('the title and the type text', () => {
    assert.equal(aircraftDetailRows({ id: 'flr:dd1a01', callsign: ' HB-1841 ' }, null, { nowMs: NOW }).title, 'Aircraft HB-1841');
    assert.equal(aircraftDetailRows({ id: 'abc123' }, null, { nowMs: NOW }).title, 'Aircraft');
    assert.equal(value(rowsOf({ acClass: 'large' }, { acType: 'A320' }), 'Type'), 'A320 · large aircraft');
    assert.equal(value(rowsOf({}, { category: 'B1' }), 'Type'), 'glider');
    assert.equal(value(rowsOf({ acType: 'Discus 2' }, { category: 'B1' }), 'Type'), 'Discus 2 · glider');
    assert.equal(value(rowsOf({}, {}), 'Callsign'), '—');
    assert.equal(value(rowsOf({}, { callsign: 'DLH4' }), 'Callsign'), 'DLH4');
  });
});

// Sun positions worked from the almanac, not from the code under test: the subsolar point (the
// declination and the equation of time) at three instants.
const SUN = [
  { at: Date.UTC(2026, 2, 20, 12), lat: -0.05, lon: 1.85 }, // equinox 14:46 UTC, equation of time -7.4 min
  { at: Date.UTC(2026, 5, 21, 12), lat: 23.44, lon: 0.4 }, // solstice, -1.7 min
  { at: Date.UTC(2026, 11, 21, 0), lat: -23.44, lon: 179.6 }, // solstice, +1.6 min
];
const RAD = Math.PI / 180;
// The point `dist` degrees of arc from (lat, lon) along the initial bearing (spherical).
function along(lat, lon, bearing, dist) {
  const p = lat * RAD, l = lon * RAD, b = bearing * RAD, d = dist * RAD;
  const p2 = Math.asin(Math.sin(p) * Math.cos(d) + Math.cos(p) * Math.sin(d) * Math.cos(b));
  const l2 = l + Math.atan2(Math.sin(b) * Math.sin(d) * Math.cos(p), Math.cos(d) - Math.sin(p) * Math.sin(p2));
  return { lat: p2 / RAD, lon: ((l2 / RAD + 540) % 360) - 180 };
}

describe('sunlit against a dark sky', () => {
  it('lit at height over dark ground only just past the terminator', () => {
    for (const sun of SUN) {
      for (const bearing of [90, 270]) {
        // Angular distance from the subsolar point: the ground is dark past 90°; at 10 km the
        // aircraft is still lit until about 93°.
        const cases = [[88.5, 10000, false], [91.5, 10000, true], [95, 10000, false], [90.6, 900, false], [91.5, 1001, false]];
        for (const [dist, alt, want] of cases) {
          const p = along(sun.lat, sun.lon, bearing, dist);
          assert.equal(aircraftSunlit({ ...p, alt }, sun.at), want, `${new Date(sun.at).toISOString()} ${bearing} ${dist}° ${alt} m`);
        }
      }
      assert.equal(pointSunlit(sun.lat, sun.lon, 0, sun.at), true);
      const anti = along(sun.lat, sun.lon, 90, 180);
      assert.equal(pointSunlit(anti.lat, anti.lon, 0, sun.at), false);
      assert.equal(pointSunlit(anti.lat, anti.lon, 400, sun.at), false, 'the shadow is a cylinder, not a cone');
    }
  });

  it('the sunlit row appears when it holds', () => {
    const sun = SUN[0];
    const p = along(sun.lat, sun.lon, 90, 91.5);
    const rows = aircraftDetailRows({ id: 'abc123' }, { ...p, alt: 11000, timePos: sun.at / 1000 }, { nowMs: sun.at }).rows;
    assert.equal(value(rows, '🌇 Visibility'), 'Sunlit — visible now (glowing against a darkening sky)');
    const keysIn = keys(rows);
    assert.equal(keysIn.indexOf('🌇 Visibility'), keysIn.indexOf('Altitude (baro)') + 1);
  });
});
