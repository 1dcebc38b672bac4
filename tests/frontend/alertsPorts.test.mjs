// Alert rules (emergencies, watch changes, geofences, close approaches), the inbox and badge, the
// alarm player with fake timers, port scopes and boards, the search's geocoder and zooms, passes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as satlib from 'satellite.js';
import {
  activeEmergencies, evaluateWatch, evaluateGeofence, closestApproach, nearestApproach, pushInbox, badgeText,
  takeCooldown, pruneCooldowns, loadRules, zoneRule, placeRule, insideShape, liveObjects,
} from '../../frontend-dist/shell/alertRules.js';
import { destinationPoint, haversineMeters, wrapDeltaLon } from '../../frontend-dist/core/geodesy.js';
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

test('geofences and close approaches: the latitude rows and boxes keep exactly what the point tests take', () => {
  const rule = (shape, id) => zoneRule(shape, { id, nowMs: NOW });
  // [name, fence, points as [label, lon, lat, inside]]: points just inside and just outside each
  // edge, on both sides of ±180 and of the poles, on the rows' quarter-degree lines.
  const at = (c, bearing, m) => destinationPoint(c[1], c[0], bearing, m);
  const ring = (c, r) => [0, 90, 180, 270].flatMap((b) => [[`${b}-in`, ...at(c, b, r * (1 - 1e-5)), true], [`${b}-out`, ...at(c, b, r * (1 + 1e-5)), false]]);
  const cases = [
    ['circle on the antimeridian', rule({ shape: 'circle', center: [179.95, 10], radiusM: 9000 }, 'c1'), ring([179.95, 10], 9000)],
    ['circle over the north pole', rule({ shape: 'circle', center: [30, 89.95], radiusM: 20000 }, 'c2'), [...ring([30, 89.95], 20000), ['pole', 0, 90, true], ['past the pole', 0, 91, false]]],
    ['circle on a row line', rule({ shape: 'circle', center: [0, 50.25], radiusM: 5000 }, 'c3'), ring([0, 50.25], 5000)],
    ['circle near the south pole', rule({ shape: 'circle', center: [-120, -89.99], radiusM: 3000 }, 'c4'), [...ring([-120, -89.99], 3000), ['pole', 60, -90, true]]],
    ['box across ±180', rule({ shape: 'polygon', ring: [[179, -1], [-179, -1], [-179, 1], [179, 1]] }, 'p1'), [
      ['east of 180', -179.5, 0, true], ['west of 180', 179.5, 0, true], ['on 180', 180, 0.5, true], ['on -180', -180, -0.5, true],
      ['moved by 360', 180.5, 0, true], ['moved by -720', -539.5, 0, true], ['far side', 0, 0, false],
      ['just north', 179.5, 1 + 1e-9, false], ['just south', -179.5, -1 - 1e-9, false], ['just east', -179 + 1e-9, 0, false], ['just west', 179 - 1e-9, 0, false],
      ['just inside the east edge', -179 - 1e-9, 0, true], ['just inside the north edge', 179.5, 1 - 1e-9, true]]],
    ['box up to the pole', rule({ shape: 'polygon', ring: [[-10, 89], [10, 89], [10, 90], [-10, 90]] }, 'p2'), [
      ['inside', 0, 89.5, true], ['on the row line', 5, 89.75, true], ['just south', 0, 89 - 1e-9, false], ['just north of the pole', 0, 90 + 1e-9, false],
      ['outside east', 10 + 1e-9, 89.5, false], ['outside, far side', 180, 89.5, false]]],
    ['ring drawn past 180', rule({ shape: 'polygon', ring: [[170, 0], [190, 0], [190, 5], [170, 5]] }, 'p3'), [
      ['east of 180 as drawn', -175, 2, true], ['west of 180', 175, 2, true], ['just east', -170 + 1e-9, 2, false], ['just west', 170 - 1e-9, 2, false]]],
    ['triangle across row lines', rule({ shape: 'polygon', ring: [[0, 50], [1, 52], [2, 50]] }, 'p4'), [
      ['inside', 1, 51, true], ['beside the slope', 0.2, 51.9, false], ['on the base', 1, 50, true], ['inside the base', 1, 50 + 1e-9, true], ['below the base', 1, 50 - 1e-9, false]]],
  ];
  for (const [name, fence, points] of cases) {
    // Store order is not latitude order: the inside set keeps the store's.
    const list = points.map(([label, lon, lat], i) => ac(`${i}:${label}`, { lon, lat })).reverse();
    const aircraft = byId([...list, ac('dead', { lon: points[0][1], lat: points[0][2], tServer: nowS - 500 }), ac('nan', { lon: Number.NaN, lat: 0 })]);
    const ships = byId(points.map(([, lon, lat], i) => ship(900 + i, { lon, lat })), 'mmsi');
    const want = list.filter((o) => points[Number(o.id.split(':')[0])][3]).map((o) => `a:${o.id}`);
    assert.deepEqual(list.map((o) => insideShape(fence, o.lon, o.lat)), list.map((o) => points[Number(o.id.split(':')[0])][3]), `${name}: the table agrees with the point test`);
    const live = liveObjects(aircraft, ships, nowS);
    for (const [how, extra] of [['alone', {}], ['with the scan list', { live }], ['with a list of another time', { live: liveObjects(aircraft, ships, nowS - 1000) }]]) {
      const got = [...evaluateGeofence(fence, undefined, { aircraft, ships, nowMs: NOW, ...extra }).inside];
      assert.deepEqual(got.filter((k) => k.startsWith('a:')), want, `${name}, ${how}`);
      assert.deepEqual(got.filter((k) => k.startsWith('s:')), points.flatMap(([, , , inside], i) => (inside ? [`s:${900 + i}`] : [])), `${name}, ${how}: ships`);
    }
  }

  // The next scan's list made in the arrays of the last one: objects moved out and in, gone, new,
  // and another object with another id in the first place; the spent list is not taken again.
  {
    const fence = rule({ shape: 'polygon', ring: [[0, 0], [2, 0], [2, 2], [0, 2]] }, 'p9');
    const aircraft = byId(Array.from({ length: 40 }, (_, i) => ac(`r${i}`, { lon: 0.1 + (i % 8) * 0.3, lat: 0.1 + Math.floor(i / 8) * 0.45 })));
    const ships = byId([ship(7, { lon: 1, lat: 1 })], 'mmsi');
    const inside = (extra) => [...evaluateGeofence(fence, undefined, { aircraft, ships, nowMs: NOW, ...extra }).inside];
    const first = liveObjects(aircraft, ships, nowS);
    const before = inside({ live: first });
    aircraft.set('r0', ac('r0x', { lon: 0.1, lat: 0.1 }));
    aircraft.set('r1', ac('r1', { lon: 5, lat: 1 }));
    aircraft.delete('r2');
    aircraft.set('r39', ac('r39', { lon: 1.5, lat: 1.5 }));
    aircraft.set('new', ac('new', { lon: 1, lat: 1 }));
    ships.set(8, ship(8, { lon: 1.2, lat: 1.2 }));
    const second = liveObjects(aircraft, ships, nowS, first);
    const fresh = inside({});
    assert.notDeepEqual(fresh, before);
    assert.ok(fresh.includes('a:r0x') && fresh.includes('s:8'), fresh.join());
    assert.deepEqual(inside({ live: second }), fresh);
    assert.deepEqual(inside({ live: first }), fresh, 'the spent list is not taken');

    // A scan where nothing came or went keeps the set and raises nothing; the next change does.
    const seeded = { inside: evaluateGeofence(fence, undefined, { aircraft, ships, nowMs: NOW, live: second }).inside, seeded: true };
    const still = evaluateGeofence(fence, seeded, { aircraft, ships, nowMs: NOW, live: liveObjects(aircraft, ships, nowS, second) });
    assert.equal(still.inside, seeded.inside);
    assert.deepEqual(still.alerts, []);
    ships.set(9, ship(9, { lon: 1.4, lat: 1.4 }));
    const came = evaluateGeofence(fence, { inside: still.inside, seeded: true }, { aircraft, ships, nowMs: NOW });
    assert.deepEqual(came.alerts.map((a) => a.key), ['g:p9:in:s:9']);
    aircraft.set('r39', ac('r39', { lon: 3, lat: 1.5 }));
    const left = evaluateGeofence(fence, { inside: came.inside, seeded: true }, { aircraft, ships, nowMs: NOW });
    assert.deepEqual(left.alerts.map((a) => a.key), ['g:p9:out:a:r39']);
  }

  // Close approaches against every ship tried in store order, over ships scattered around the
  // followed ones across row lines, ±180 and the poles.
  let seed = 11;
  const rand = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 2 ** 32);
  const owns = [[0, 0.25], [179.99, 10], [-179.99, -30.124], [45, 89.9], [0, -89.95]];
  const ships = new Map();
  let mmsi = 1000;
  for (const [lon, lat] of owns) {
    for (let i = 0; i < 150; i++) {
      const o = ship(mmsi, { lon: lon + (rand() - 0.5) * 0.5, lat: Math.max(-90, Math.min(90, lat + (rand() - 0.5) * 0.5)), sog: rand() * 20, cog: rand() * 360 });
      ships.set(mmsi++, o);
    }
  }
  const every = (own) => {
    let best = null;
    for (const o of ships.values()) {
      if (o.mmsi === own.mmsi || Math.abs(o.lat - own.lat) > 0.2 || Math.abs(wrapDeltaLon(o.lon - own.lon)) > 0.2 || haversineMeters(own.lat, own.lon, o.lat, o.lon) > 15000) continue;
      const c = closestApproach(own, o);
      if (c && c.distM <= 1000 && c.tS <= 1200 && (!best || c.distM < best.distM)) best = { ...c, other: o };
    }
    return best;
  };
  // Followed ships standing still, and one ship 14.5 km away heading at each: north and south
  // of the middle of a row (the other ship in the next row), across ±180.
  for (const [lon, lat, bearing] of [[10, 0.375, 0], [10.5, 0.375, 180], [179.99, -20, 90], [-179.99, 20.5, 270]]) {
    const own = ship(mmsi, { lon, lat, sog: 0 });
    ships.set(mmsi++, own);
    const [olon, olat] = destinationPoint(lat, lon, bearing, 14500);
    ships.set(mmsi, ship(mmsi++, { lon: olon, lat: olat, sog: 25, cog: (bearing + 180) % 360 }));
  }
  const live = liveObjects(new Map(), ships, nowS);
  for (const own of [...ships.values()].slice(-8).filter((o) => o.sog === 0)) assert.equal(nearestApproach(own, ships, nowS, live)?.other.mmsi, own.mmsi + 1);
  let found = 0;
  for (const own of ships.values()) {
    const want = every(own);
    if (want) found++;
    assert.deepEqual(nearestApproach(own, ships, nowS, live), want, `own ${own.mmsi}`);
    assert.deepEqual(nearestApproach(own, ships, nowS), want, `own ${own.mmsi}, alone`);
  }
  assert.ok(found > 50, `${found} followed ships have a close approach`);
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
