// Alert rules (emergencies, watch changes, geofences, close approaches), the inbox and badge, the
// alarm player with fake timers, port scopes and boards, the search's geocoder and zooms, passes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as satlib from 'satellite.js';
import {
  activeEmergencies, evaluateWatch, evaluateGeofence, closestApproach, nearestApproach, pushInbox, badgeText,
  takeCooldown, pruneCooldowns, loadRules, zoneRule, placeRule,
} from '../../frontend-dist/shell/alertRules.js';
import { createAlarmPlayer, geofenceFeatures, ALARM_STOP_MS } from '../../frontend-dist/shell/alerts.js';
import { keepsRow, portFeatures, boardModel, classifyShip, classifyAircraft } from '../../frontend-dist/map/ports.js';
import { placeZoom, placeResults, createGeocoder, geocoderBase, localMatches } from '../../frontend-dist/tools/search.js';
import { nextPass, lookAngles } from '../../frontend-dist/domains/satellites/satCore.js';

const NOW = 1_800_000_000_000;
const nowS = NOW / 1000;
const ac = (id, o = {}) => ({ id, callsign: `CS${id} `, lat: 51, lon: 0, tServer: nowS - 5, ...o });
const ship = (mmsi, o = {}) => ({ mmsi, name: `SHIP ${mmsi}`, lat: 54, lon: 10, sog: 0, lastSeen: NOW - 5000, navStatus: 0, ...o });
const byId = (list, key = 'id') => new Map(list.map((x) => [x[key], x]));

test('emergencies: squawks, ADS-B words, live only, ships by MMSI class', () => {
  const aircraft = byId([
    ac('a1', { squawk: '7700' }), ac('a2', { emergency: 'minfuel' }), ac('a3', { emergency: 'none' }), ac('a4', { squawk: '7500', tServer: nowS - 200 }),
    ac('a5', { emergency: 'weird' }),
  ]);
  const ships = new Map([[970000001, ship(970000001, { navStatus: 14 })], [211000001, ship(211000001, { navStatus: 14, name: '' })], [211000002, ship(211000002, { navStatus: 14, lastSeen: NOW - 700000 })]]);
  const ems = activeEmergencies(aircraft, ships, nowS);
  assert.deepEqual(ems.map((e) => [e.key, e.label, e.description]), [
    ['em:ac:a1', 'CSa1', 'EMERGENCY · squawk 7700'],
    ['em:ac:a2', 'CSa2', 'ADS-B · Minimum fuel'],
    ['em:ac:a5', 'CSa5', 'ADS-B · Emergency (weird)'],
    ['em:sh:970000001', 'SHIP 970000001', 'AIS-SART / distress (nav-status 14)'],
    ['em:sh:211000001', '211000001', 'Possible false alert · status 14 from a vessel MMSI, not a SART beacon'],
  ]);
});

test('watch rules: changes raise once the object was seen; destinations, landing, emergencies', () => {
  const rule = { id: 'r1', type: 'watch', domain: 'ship', objId: 211000001, name: 'Mary', enabled: true, muteUntil: 0 };
  const ships = new Map([[211000001, ship(211000001, { sog: 12, destination: 'HAMBURG ' })]]);
  const first = evaluateWatch(rule, undefined, { aircraft: new Map(), ships, nowMs: NOW });
  assert.deepEqual(first.alerts, [], 'the first sighting only stores the state');
  ships.set(211000001, ship(211000001, { sog: 0.2, destination: 'ROTTERDAM' }));
  const second = evaluateWatch(rule, first.state, { aircraft: new Map(), ships, nowMs: NOW });
  assert.deepEqual(second.alerts.map((a) => [a.key, a.title, a.body ?? '']), [
    ['w:r1:uw', 'Mary anchored / moored', ''],
    ['w:r1:dest', 'Mary → ROTTERDAM', 'Destination changed'],
  ]);
  const muted = evaluateWatch({ ...rule, muteUntil: NOW + 1 }, first.state, { aircraft: new Map(), ships, nowMs: NOW });
  assert.deepEqual(muted.alerts, []);
  const gone = evaluateWatch(rule, second.state, { aircraft: new Map(), ships: new Map(), nowMs: NOW });
  assert.equal(gone.state.present, false);

  const arule = { id: 'r2', domain: 'aircraft', objId: 'abc', name: 'BAW1', enabled: true };
  const air = new Map([['abc', ac('abc', { onGround: false })]]);
  const s1 = evaluateWatch(arule, undefined, { aircraft: air, ships: new Map(), nowMs: NOW }).state;
  air.set('abc', ac('abc', { onGround: true, squawk: '7600' }));
  const out = evaluateWatch(arule, s1, { aircraft: air, ships: new Map(), nowMs: NOW });
  assert.deepEqual(out.alerts.map((a) => [a.title, a.sev]), [['BAW1 landed', 'info'], ['BAW1 declared emergency', 'critical']]);
});

test('geofences: seeding raises nothing, entries and exits after, an object that left the feed raises nothing', () => {
  const rule = { ...zoneRule({ shape: 'circle', center: [0, 51], radiusM: 5000 }, { id: 'g1', nowMs: NOW }) };
  assert.equal(rule.name, 'Zone @ 51.0, 0.0');
  const inside = ac('in1');
  const aircraft = byId([inside, ac('out1', { lat: 52 })]);
  const seed = evaluateGeofence(rule, undefined, { aircraft, ships: new Map(), nowMs: NOW });
  assert.deepEqual(seed.alerts, []);
  assert.deepEqual([...seed.inside], ['a:in1']);
  const prev = { inside: seed.inside, seeded: true };
  aircraft.set('out1', ac('out1', { lat: 51.01 }));
  aircraft.delete('in1');
  const next = evaluateGeofence(rule, prev, { aircraft, ships: new Map(), nowMs: NOW });
  assert.deepEqual(next.alerts.map((a) => a.title), ['CSout1 entered Zone @ 51.0, 0.0'], 'no "left" for the aircraft that vanished');
  const port = placeRule('airport', 'Heathrow', 0, 51, { id: 'g2', nowMs: NOW });
  assert.equal(port.portKey, '0.000,51.000');
  aircraft.set('out1', ac('out1', { lat: 52 }));
  const left = evaluateGeofence(port, { inside: new Set(['a:out1']), seeded: true }, { aircraft, ships: new Map(), nowMs: NOW });
  assert.deepEqual(left.alerts.map((a) => a.title), ['CSout1 departed Airport: Heathrow']);
  const mutedRule = { ...port, muteUntil: NOW + 1 };
  assert.deepEqual(evaluateGeofence(mutedRule, { inside: new Set(['a:out1']), seeded: true }, { aircraft, ships: new Map(), nowMs: NOW }).alerts, []);
  const polyAcross = zoneRule({ shape: 'polygon', ring: [[179, -1], [-179, -1], [-179, 1], [179, 1]] }, { id: 'g3', nowMs: NOW });
  const wrap = evaluateGeofence(polyAcross, undefined, { aircraft: byId([ac('w', { lat: 0, lon: -179.5 })]), ships: new Map(), nowMs: NOW });
  assert.deepEqual([...wrap.inside], ['a:w']);
  assert.equal(geofenceFeatures([rule, polyAcross]).features[0].geometry.coordinates[0].length, 97);
});

test('close approach: parallel courses none, head-on 5 km apart at 10 kn meet in about 8 minutes', () => {
  const dLat = 5000 / 110540;
  const cases = [
    ['parallel, same speed', { lat: 0, lon: 0, sog: 10, cog: 0 }, { lat: 0, lon: 0.01, sog: 10, cog: 0 }, null],
    ['head-on', { lat: 0, lon: 0, sog: 10, cog: 0 }, { lat: dLat, lon: 0, sog: 10, cog: 180 }, [0, 486]],
    ['moving apart', { lat: 0, lon: 0, sog: 10, cog: 180 }, { lat: dLat, lon: 0, sog: 10, cog: 0 }, null],
    ['across the antimeridian', { lat: 0, lon: 179.99, sog: 10, cog: 90 }, { lat: 0, lon: -179.99, sog: 10, cog: 270 }, [0, 216]],
  ];
  for (const [name, a, b, want] of cases) {
    const c = closestApproach(a, b);
    if (want === null) assert.equal(c, null, name);
    else {
      assert.ok(c.distM < 1, name);
      assert.ok(Math.abs(c.tS - want[1]) < 3, `${name}: ${c.tS}`);
    }
  }
  const own = ship(1, { lat: 0, lon: 0, sog: 10, cog: 0 });
  const ships = new Map([[1, own], [2, ship(2, { lat: dLat, lon: 0, sog: 10, cog: 180 })], [3, ship(3, { lat: 1, lon: 0, sog: 10, cog: 180 })]]);
  const best = nearestApproach(own, ships, nowS);
  assert.equal(best.other.mmsi, 2);
  assert.equal(Math.round(best.tS / 60), 8);
});

test('inbox: the 201st entry drops the oldest; the badge from 100 unread reads 99+', () => {
  const inbox = [];
  for (let i = 0; i < 201; i++) pushInbox(inbox, { id: i, read: false });
  assert.equal(inbox.length, 200);
  assert.equal(inbox[0].id, 200);
  assert.equal(inbox.at(-1).id, 1);
  assert.equal(badgeText(inbox.slice(0, 99)), '99');
  assert.equal(badgeText(inbox.slice(0, 100)), '99+');
  assert.equal(badgeText(inbox.map((e) => ({ ...e, read: true }))), null);
  const fired = new Map();
  assert.equal(takeCooldown(fired, 'k', 300, NOW), true);
  assert.equal(takeCooldown(fired, 'k', 300, NOW + 299000), false);
  assert.equal(takeCooldown(fired, 'k', 300, NOW + 300000), true);
  takeCooldown(fired, 'old', 60, NOW);
  pruneCooldowns(fired, NOW + 61000);
  assert.deepEqual([...fired.keys()], ['k'], 'expired keys are dropped');
  const stored = { getItem: () => JSON.stringify([{ type: 'watch', domain: 'satellite', objId: 'ISS (ZARYA)' }, { type: 'watch', domain: 'satellite', objId: '25544' }, 'junk']) };
  assert.deepEqual(loadRules(stored, 'k'), { rules: [{ type: 'watch', domain: 'satellite', objId: '25544' }], dropped: true });
});

test('alarm sounds: repeat stops itself after 2 minutes, single-pass makes no sound over a repeat', () => {
  const timers = [];
  const audios = [];
  const p = createAlarmPlayer({
    makeAudio: (src) => {
      const a = { src, plays: 0, paused: true, loop: false, currentTime: 5, play() { this.plays++; this.paused = false; }, pause() { this.paused = true; } };
      audios.push(a);
      return a;
    },
    setTimer: (fn, ms) => {
      const t = { fn, ms, live: true };
      timers.push(t);
      return t;
    },
    clearTimer: (t) => {
      if (t) t.live = false;
    },
  });
  assert.equal(p.play('alarm.mp3', true), true);
  assert.equal(audios[0].loop, true);
  assert.equal(audios[0].volume, 0.75);
  assert.equal(p.play('ship_alarm.mp3', false), false, 'a single pass during a repeat is silent');
  assert.equal(audios.length, 1);
  assert.equal(p.play('alarm.mp3', true), true, 'renewal restarts the stop timer only');
  assert.equal(audios[0].plays, 1);
  const live = timers.filter((t) => t.live);
  assert.equal(live.length, 1);
  assert.equal(live[0].ms, ALARM_STOP_MS);
  live[0].fn();
  assert.equal(p.isRepeating(), false);
  assert.equal(audios[0].paused, true);
  assert.equal(p.play('ship_alarm.mp3', false), true);
  assert.equal(audios[1].loop, false);
});

test('ports: scopes, board classes and the 12-row cut', () => {
  assert.equal(keepsRow('airports', 'major', { s: 2, sc: 1 }), true);
  assert.equal(keepsRow('airports', 'major', { s: 2, sc: 0 }), false);
  assert.equal(keepsRow('airports', 'all', { s: 2, sc: 0 }), true);
  assert.equal(keepsRow('seaports', 'major', { n: 'no class' }), true, 'a seaport without a class counts as major');
  assert.equal(keepsRow('seaports', 'major', { s: 2 }), false);
  assert.equal(portFeatures('airports', [{ n: 'X', la: 1, lo: 2, s: 0 }, { n: 'bad', la: null, lo: 2, s: 0 }], 'major').features.length, 1);
  const port = { lat: 54, lon: 10 };
  const cases = [
    [{ navStatus: 5, sog: 10, cog: 0 }, 'moored'],
    [{ navStatus: 1, sog: 10 }, 'anchored'],
    [{ sog: 0.3 }, 'moored'],
    [{ sog: 5 }, 'underway'],
    [{ lat: 53.9, lon: 10, sog: 5, cog: 0 }, 'arr'],
    [{ lat: 53.9, lon: 10, sog: 5, cog: 180 }, 'dep'],
    [{ lat: 53.9, lon: 10, sog: 5, cog: 90 }, 'underway'],
  ];
  for (const [o, want] of cases) assert.equal(classifyShip({ lat: 53.9, lon: 10, ...o }, port), want, JSON.stringify(o));
  assert.deepEqual([{ onGround: 'true' }, { alt: 9000, vRate: 0 }, { alt: 2000, vRate: -3 }, { alt: 2000, vRate: 3 }, { alt: 4000 }, {}].map(classifyAircraft), ['ground', 'over', 'arr', 'dep', 'over', 'dep']);
  const store = new Map();
  for (let i = 0; i < 15; i++) store.set(`a${i}`, { id: `a${i}`, lat: 51 + i * 0.01, lon: 0, alt: 1000, vRate: -3 });
  const m = boardModel('airports', { lat: 51, lon: 0 }, store, 55);
  assert.equal(m.total, 15);
  assert.equal(m.sections[0].label, '🛬 Arriving (15)');
  assert.deepEqual(m.sections[0].rows.map((r) => r.obj.id), Array.from({ length: 12 }, (_, i) => `a${i}`), 'the 12 nearest');
  assert.equal(m.sections[0].more, 3);
});

test('search: place zooms, labels, the bounded and cached geocoder', async () => {
  const zooms = [
    [{ osm_key: 'place', osm_value: 'country' }, 5], [{ osm_key: 'place', osm_value: 'State' }, 7], [{ osm_key: 'place', osm_value: 'county' }, 9],
    [{ osm_key: 'place', osm_value: 'city' }, 11], [{ osm_key: 'place', osm_value: 'town' }, 12], [{ osm_key: 'place', osm_value: 'suburb' }, 13],
    [{ osm_key: 'highway', osm_value: 'primary' }, 16], [{ housenumber: '1' }, 16], [{ osm_value: 'house' }, 16], [{ osm_key: 'amenity' }, 13],
  ];
  for (const [p, z] of zooms) assert.equal(placeZoom(p), z, JSON.stringify(p));
  const body = { features: [
    { geometry: { coordinates: [1, 2] }, properties: { street: 'Baker Street', housenumber: '221', city: 'London', country: 'UK' } },
    { geometry: { coordinates: [1, 'x'] }, properties: { name: 'bad' } },
    { geometry: { coordinates: [3, 4] }, properties: { osm_value: 'peak' } },
    ...Array.from({ length: 10 }, (_, i) => ({ geometry: { coordinates: [i, i] }, properties: { name: `P${i}` } })),
  ] };
  const r = placeResults(body);
  assert.equal(r.length, 5, 'six features taken, one without coordinates skipped');
  assert.deepEqual([r[0].label, r[0].sublabel, r[0].zoom], ['Baker Street', 'Baker Street 221, London, UK', 16]);
  assert.deepEqual([r[1].label, r[1].sublabel], ['Unnamed place', 'peak']);

  assert.equal(geocoderBase('http://photon.example'), null, 'plain http to an outside host is refused');
  assert.equal(geocoderBase('http://127.0.0.1:9/geo/'), 'http://127.0.0.1:9/geo');
  assert.equal(geocoderBase('https://photon.example/'), 'https://photon.example');
  const asked = [];
  let status = 200;
  const fetchFn = async (url) => {
    asked.push(url);
    return { ok: status === 200, headers: { get: () => null }, text: async () => JSON.stringify(body) };
  };
  let t = NOW;
  const g = createGeocoder({ base: () => 'https://photon.example', fetchFn, now: () => t });
  await g.places('London');
  await g.places('london');
  assert.equal(asked.length, 1, 'the same query within 5 minutes sends no request');
  assert.equal(asked[0], 'https://photon.example/api/?q=London&limit=6');
  t += 300001;
  await g.places('london');
  assert.equal(asked.length, 2);
  status = 500;
  assert.deepEqual(await g.places('fail'), []);
  assert.equal(g.cache.has('fail'), false, 'a failure is not cached');
  status = 200;
  for (let i = 0; i < 250; i++) await g.places(`q${i}`);
  assert.equal(g.cache.size, 200);
  const big = createGeocoder({ base: () => 'https://x', fetchFn: async () => ({ ok: true, headers: { get: () => String(5e6) }, text: async () => '{}' }) });
  assert.deepEqual(await big.places('x'), [], 'an oversized answer is refused');

  const aircraft = new Map(Array.from({ length: 70 }, (_, i) => [`ab${i}`, { id: `ab${i}`, callsign: `ABC${i}`, lat: 0, lon: 0 }]));
  const ships = new Map([[211, { mmsi: 211, name: 'ABBA', lat: 1, lon: 1 }]]);
  const local = localMatches('ab', { aircraft, ships });
  assert.equal(local.filter((x) => x.type === 'aircraft').length, 60);
  assert.equal(local.at(-1).type, 'ship', 'a later group still adds its first match');
});

const ISS = [
  '1 25544U 98067A   26349.50000000  .00016717  00000-0  10270-3 0  9994',
  '2 25544  51.6400 208.9163 0006317  69.9862  25.2906 15.50000000    07',
];

test('the next pass rises where satellite.js puts the satellite above the horizon', () => {
  const rec = satlib.twoline2satrec(ISS[0], ISS[1]);
  const observer = { lat: 51.5, lon: -0.1, heightKm: 0.1 };
  const t0 = Date.UTC(2026, 11, 15, 12);
  const pass = nextPass(satlib, rec, observer, t0);
  assert.ok(pass, 'a pass within 24 h');
  const el = (t) => {
    const d = new Date(t);
    const p = satlib.propagate(rec, d).position;
    return satlib.ecfToLookAngles({ latitude: (observer.lat * Math.PI) / 180, longitude: (observer.lon * Math.PI) / 180, height: 0.1 }, satlib.eciToEcf(p, satlib.gstime(d))).elevation * (180 / Math.PI);
  };
  assert.ok(el(pass.startMs) >= 0);
  assert.ok(el(pass.startMs - 30000) < 0);
  assert.ok(Math.abs(lookAngles(satlib, rec, observer, pass.maxAtMs).elevation - pass.maxEl) < 1e-9);
  assert.ok(el(pass.endMs) < 0 && el(pass.endMs - 30000) >= 0);
});
