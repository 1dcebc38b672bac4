// The aircraft card's look-ups: route line geometry, plausibility, progress, the winds aloft
// and their texts, the premium box, and the card's blocks with stale replies dropped.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  pressureLevel, flightLevelOf, greatCircle, routeLine, routeIsEmpty, routePlausible, flightProgress,
  arrivalLines, formatDuration, samplePoints, windsQuery, windsAlong, windsSummary, headComponent,
  airportTexts, registrationForLink, photoAllowed, premiumBox,
} from '../../frontend-dist/domains/aircraft/lookupsLogic.js';
import {
  bindAircraftLookups, startAircraftLookups, clearAircraftRoute, redrawAircraftRoute,
} from '../../frontend-dist/domains/aircraft/lookups.js';
import { fakeDocument, settle } from './fakeDom.mjs';

const HND = { iata: 'HND', icao: 'RJTT', name: 'Haneda', municipality: 'Tokyo', country: 'Japan', latitude: 35.55, longitude: 139.78 };
const LAX = { iata: 'LAX', icao: 'KLAX', name: 'Los Angeles Intl', municipality: 'Los Angeles', country: 'United States', latitude: 33.94, longitude: -118.41 };
const LHR = { iata: 'LHR', icao: 'EGLL', name: 'Heathrow', municipality: 'London', country: 'United Kingdom', latitude: 51.47, longitude: -0.46 };
const CDG = { iata: 'CDG', icao: 'LFPG', name: 'Charles de Gaulle', municipality: 'Paris', country: 'France', latitude: 49.01, longitude: 2.55 };

test('the route line is one great circle per leg, unwrapped across the antimeridian', () => {
  const line = routeLine(HND, LAX, null);
  assert.equal(line.length, 65);
  assert.deepEqual(line[0].map((v) => +v.toFixed(2)), [139.78, 35.55]);
  for (let i = 1; i < line.length; i++) assert.ok(Math.abs(line[i][0] - line[i - 1][0]) < 180, `jump at ${i}`);
  assert.ok(line[64][0] > 180, 'Los Angeles comes out east of 180, on the same stroke');
  // Through the aircraft: two legs, the joint not repeated.
  assert.equal(routeLine(HND, LAX, [175, 45]).length, 129);
  assert.equal(routeLine(HND, LAX, [NaN, 45]).length, 65);
  assert.equal(routeLine(HND, { ...LAX, latitude: null }, null), null);
  assert.equal(greatCircle([1, 1], [1, 1]).length, 2);
  // The line's middle lies on the great circle, far north of the straight chart line.
  assert.ok(line[32][1] > 45);
});

test('a route shows only with two different ends and an aircraft near the line between them', () => {
  assert.equal(routeIsEmpty(null), true);
  assert.equal(routeIsEmpty({ origin: null, destination: null }), true);
  assert.equal(routeIsEmpty({ origin: LHR, destination: { ...CDG, iata: 'LHR' } }), true);
  assert.equal(routeIsEmpty({ origin: LHR, destination: { ...CDG, icao: 'EGLL' } }), true);
  assert.equal(routeIsEmpty({ origin: null, destination: CDG }), false);
  const cases = [
    [{ lat: 50.3, lon: 1.0 }, true],     // between London and Paris
    [{ lat: 40.0, lon: -30.0 }, false],  // mid-Atlantic
    [{ lat: NaN, lon: 1 }, true],        // nothing to judge by
  ];
  for (const [ac, ok] of cases) assert.equal(routePlausible(ac, LHR, CDG), ok, JSON.stringify(ac));
});

test('progress, the estimate lines and durations', () => {
  const p = flightProgress({ lat: 50.24, lon: 1.045 }, LHR, CDG);
  assert.ok(p.pct > 40 && p.pct < 60, String(p.pct));
  assert.equal(flightProgress({ lat: 51.47, lon: -0.46 }, LHR, { ...LHR, latitude: 51.48 }), null);  // under 20 km
  assert.equal(arrivalLines(p, 20), null);
  const near = { flown: 300000, left: 1000, pct: 100 };
  assert.equal(arrivalLines(near, 200).eta, '🛬 On approach / arriving');
  const far = arrivalLines({ flown: 720000, left: 360000, pct: 67 }, 200, Date.UTC(2026, 0, 1, 10, 0));
  assert.equal(far.eta, 'Arriving in ~30 min');
  assert.equal(far.travelled, 'Travelled ~1h 0m (estimated)');
  assert.match(far.clock, /^ · ≈\d\d:\d\d your time$/);
  for (const [s, text] of [[0, '0 min'], [29, '0 min'], [90, '2 min'], [3600, '1h 0m'], [5430, '1h 31m'], [-5, '0 min']]) {
    assert.equal(formatDuration(s), text, String(s));
  }
});

test('winds aloft: the level by altitude, the query, the head component and the summary', () => {
  const levels = [[undefined, 250, 'FL340'], [0, 250, 'FL340'], [2500, 850, 'FL50'], [3500, 700, 'FL100'], [6000, 500, 'FL180'],
    [8000, 300, 'FL300'], [10500, 250, 'FL340'], [12000, 200, 'FL390']];
  for (const [alt, hpa, label] of levels) {
    assert.deepEqual(pressureLevel(alt), { hpa, label }, String(alt));
    assert.equal(flightLevelOf(hpa), label);
  }
  assert.equal(flightLevelOf(925), 'FL300');
  const pts = samplePoints(LHR, CDG);
  assert.equal(pts.length, 5);
  const q = new URLSearchParams(windsQuery(pts, 250).split('?')[1]);
  assert.equal(q.get('latitude').split(',').length, 5);
  assert.match(q.get('latitude'), /^\d+\.\d{3},/);
  assert.equal(q.get('hourly'), 'wind_speed_250hPa,wind_direction_250hPa,temperature_250hPa');
  assert.equal(q.get('wind_speed_unit'), 'kn');
  assert.equal(q.get('forecast_days'), '1');

  // A wind from straight ahead is all headwind; from behind, all tailwind; across, none.
  assert.ok(Math.abs(headComponent(40, 90, 90) - 40) < 1e-9);
  assert.ok(Math.abs(headComponent(40, 270, 90) + 40) < 1e-9);
  assert.ok(Math.abs(headComponent(40, 0, 90)) < 1e-9);

  const now = new Date(Date.UTC(2026, 0, 1, 14, 20));
  const hourly = (speed, dir, temp) => ({ hourly: {
    time: ['2026-01-01T13:00', '2026-01-01T14:00'],
    wind_speed_250hPa: [1, speed], wind_direction_250hPa: [1, dir], temperature_250hPa: [1, temp] } });
  // The course from London to Paris is about south-east: a north-westerly is a tailwind.
  const reply = [hourly(50, 315, -50), hourly(60, 315, -52), hourly(null, 315, -1), hourly(40, 135, null), hourly(10, 225, -48)];
  const winds = windsAlong(reply, pts, CDG, 250, now);
  assert.equal(winds.length, 4);
  const s = windsSummary(winds);
  assert.deepEqual(s.rows.map((r) => r[0]), ['Avg head/tailwind', 'Strongest wind', 'Temp at altitude']);
  assert.match(s.rows[0][1], /^\d+ kn tailwind \(faster\)$/);
  assert.equal(s.rows[1][1], '60 kn');
  assert.equal(s.rows[2][1], `${Math.round((-50 - 52 - 48) / 4)} °C`);
  assert.equal(s.segments[0].colour, '#6fe6a3');
  assert.equal(s.segments[2].colour, '#ff6b6b');
  assert.match(s.segments[2].title, /^40 kn from 135° · \+\d+ kn head$/);
  assert.equal(windsSummary([{ speed: 2, dir: 0, temp: 0, head: 1 }]).rows[0][1], 'light / variable');
  // One object stands for a list of one; no hour of today falls back to the hour's index.
  assert.equal(windsAlong({ hourly: { wind_speed_250hPa: Array(24).fill(5), wind_direction_250hPa: Array(24).fill(90) } }, pts.slice(0, 1), CDG, 250, now).length, 1);
});

test('airport, registration and photo texts', () => {
  assert.deepEqual(airportTexts(null), { code: '?', sub: 'unknown', title: '' });
  assert.deepEqual(airportTexts({ icao: 'LLBG', name: 'Ben Gurion', municipality: 'Tel Aviv', country: 'Israel' }, (t) => t.replace('Israel', 'Palestine')),
    { code: 'LLBG', sub: 'Tel Aviv, Palestine', title: 'Ben Gurion' });
  assert.equal(airportTexts({ name: 'Somewhere Field' }).sub, 'Somewhere Field');
  assert.equal(registrationForLink(' g-euPT/<b> '), 'G-EUPTB');
  const hosts = ['https://www.airport-data.com', 'https://upload.wikimedia.org'];
  assert.equal(photoAllowed('https://upload.wikimedia.org/a.jpg', hosts), true);
  assert.equal(photoAllowed('https://upload.wikimedia.org.evil.example/a.jpg', hosts), false);
  assert.equal(photoAllowed('http://upload.wikimedia.org/a.jpg', hosts), false);
  assert.equal(photoAllowed('javascript:alert(1)', hosts), false);
});

test('the premium box is wrapped into ±180 before it leaves the page', () => {
  const cases = [
    [[-0.3, 51.4, 0.1, 51.6], { west: -0.3, south: 51.4, east: 0.1, north: 51.6 }],
    [[170, -10, 190, 10], { west: 170, south: -10, east: -170, north: 10 }],
    [[-400, -95, 100, 95], { west: -180, south: -90, east: 180, north: 90 }],
    [[-190, 0, -170, 1], { west: 170, south: 0, east: -170, north: 1 }],
  ];
  for (const [args, want] of cases) assert.deepEqual(premiumBox(...args), want, JSON.stringify(args));
});

function card() {
  const doc = fakeDocument(['details-body']);
  const body = doc.getElementById('details-body');
  const sources = { 'flight-route': [], 'flight-route-ports': [] };
  const map = { getSource: (id) => (sources[id] ? { setData: (d) => sources[id].push(d) } : null) };
  const uiState = { aircraft: new Map(), routeAircraftId: null, routeEndpoints: null };
  const pending = [];
  const invoke = (name, args) => new Promise((resolve, reject) => pending.push({ name, args, resolve, reject }));
  const fetched = [];
  const fetch = async (url) => {
    fetched.push(url);
    return { ok: true, json: async () => [] };
  };
  bindAircraftLookups({ doc, map, invoke, uiState, settings: {}, endpoints: () => ({ open_meteo: 'http://127.0.0.1:1/om', aircraft_photos: 'https://photos.example', wikimedia_upload: 'https://upload.example' }), fetch });
  return { doc, body, sources, uiState, pending, fetched };
}

test('the card shows the route and registry of the aircraft picked last, and drops late replies', async () => {
  const c = card();
  const rec = { id: 'abc123', callsign: 'baw12', lat: 50.24, lon: 1.045, alt: 3500, vel: 200, tServer: Date.now() / 1000 };
  c.uiState.aircraft.set('abc123', rec);
  startAircraftLookups(c.body, { id: 'abc123', callsign: ' baw12 ' });
  assert.deepEqual(c.pending.map((p) => [p.name, p.args]),
    [['get_aircraft_route', { callsign: 'BAW12' }], ['get_aircraft_photo', { icao24: 'abc123', acType: null }]]);
  assert.equal(c.body.byClass('route-banner-loading')[0].textContent, 'Looking up route…');

  // Another aircraft is picked before the first replies: the late replies change nothing.
  clearAircraftRoute();
  startAircraftLookups(c.body, { id: 'def456', callsign: 'ABC' });  // three letters: no route look-up
  assert.equal(c.pending.length, 3);
  c.pending[0].resolve({ callsign: 'BAW12', origin: LHR, destination: CDG });
  c.pending[1].resolve({ registration: 'G-EUPT' });
  await settle();
  assert.equal(c.body.byClass('route-airport').length, 0);
  assert.equal(c.body.byClass('info-sep').length, 0);
  c.pending[2].resolve(null);
  await settle();
  assert.equal(c.body.byClass('photo-placeholder').at(-1).textContent, 'No registry info for this aircraft.');

  // The same aircraft again, answered in time.
  c.body.replaceChildren();
  clearAircraftRoute();
  startAircraftLookups(c.body, { id: 'abc123', callsign: 'BAW12' });
  const [route, photo] = c.pending.slice(3);
  route.resolve({ callsign: 'BAW12', origin: LHR, destination: CDG });
  photo.resolve({ registration: 'G-EUPT', aircraft_type: 'A319-131', owner: 'British Airways', full_url: 'https://evil.example/x.jpg', photo_source: 'Wikipedia: Airbus A319', icao_type_code: ' a319 ' });
  await settle(40);
  assert.deepEqual(c.body.byClass('route-airport-code').map((e) => e.textContent), ['LHR', 'CDG']);
  assert.equal(c.body.byClass('route-arrow')[0].textContent, '→');
  assert.equal(c.uiState.routeAircraftId, 'abc123');
  const line = c.sources['flight-route'].at(-1).features[0].geometry.coordinates;
  assert.equal(line.length, 129);
  assert.equal(c.body.byClass('fp-bar').length, 1);
  assert.match(c.body.byClass('fp-stats')[0].textContent, /^Flown \d+ km\d+%\d+ km to go$/);
  assert.equal(c.body.byClass('rw-title')[0].textContent, 'Route weather — winds aloft (FL100)');
  assert.match(c.fetched[0], /^http:\/\/127\.0\.0\.1:1\/om\/v1\/forecast\?latitude=/);
  assert.equal(c.body.byClass('rw-note')[0].textContent, 'Winds aloft unavailable for this route.');
  // The registry block: rows as text, the photo refused for its host, the type learned.
  assert.equal(c.body.byClass('info-sep')[0].textContent, 'Aircraft registry');
  assert.equal(c.body.byClass('aircraft-photo').length, 0);
  assert.equal(c.body.byClass('photo-credit')[0].textContent, 'No photo on file for this aircraft or type.');
  assert.equal(c.body.byClass('abpic-link')[0].textContent, '🔗 More real photos of G-EUPT on abpic ↗');
  assert.equal(rec.acType, 'A319');

  // The line follows the aircraft and goes when it leaves the store.
  redrawAircraftRoute(c.uiState.aircraft, [1.5, 49.8]);
  assert.equal(c.sources['flight-route'].at(-1).features.length, 1);
  c.uiState.aircraft.delete('abc123');
  redrawAircraftRoute(c.uiState.aircraft);
  assert.equal(c.sources['flight-route'].at(-1).features.length, 0);
  assert.equal(c.uiState.routeAircraftId, null);
});

test('an implausible or one-airport route, and an encyclopedia photo', async () => {
  const c = card();
  c.uiState.aircraft.set('a1', { id: 'a1', lat: 10, lon: 100, tServer: 0 });
  startAircraftLookups(c.body, { id: 'a1', callsign: 'FARAWAY1' });
  c.pending[0].resolve({ callsign: 'FARAWAY1', origin: LHR, destination: CDG });
  c.pending[1].resolve({ registration: 'G-ABCD', full_url: 'https://upload.example/a.jpg', photo_source: 'Wikipedia: Boeing 737 MAX' });
  await settle(40);
  assert.equal(c.body.byClass('route-banner').length, 0);
  assert.equal(c.sources['flight-route'].at(-1)?.features.length ?? 0, 0);
  assert.equal(c.body.byClass('photo-disclaimer')[0].textContent,
    'Real photo not available — showing a representative photo of the same aircraft model.');
  const img = c.body.byClass('aircraft-photo')[0];
  assert.equal(img.src, 'https://upload.example/a.jpg');
  assert.equal(img.referrerPolicy, 'no-referrer');
  assert.equal(c.body.byClass('photo-credit')[0].textContent, 'Source: Wikipedia: Boeing 737 MAX');

  const d = card();
  startAircraftLookups(d.body, { id: 'a2', callsign: 'HALF1' });
  d.pending[0].resolve({ callsign: 'HALF1', origin: null, destination: CDG });
  d.pending[1].reject(new Error('down'));
  await settle(40);
  assert.deepEqual(d.body.byClass('route-airport-sub').map((e) => e.textContent), ['unknown', 'Paris, France']);
  assert.equal(d.body.byClass('route-wx').length, 0);
  assert.equal(d.body.byClass('photo-placeholder')[0].textContent, 'Aircraft lookup failed.');
});

// Last in this file: starting the layer binds the card's look-ups to this test's page.
test('five quick moves of the map send one premium box, the last view wrapped; a move after the wait sends another', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const { default: aircraft, PREMIUM_BOX_DEBOUNCE_MS } = await import('../../frontend-dist/domains/aircraft/index.js');
  const handlers = new Map();
  let view = [0, 0, 1, 1];
  const map = {
    on: (ev, fn) => handlers.set(ev, [...(handlers.get(ev) ?? []), fn]),
    once: () => {},
    getSource: () => null,
    getBounds: () => ({ getWest: () => view[0], getSouth: () => view[1], getEast: () => view[2], getNorth: () => view[3] }),
  };
  const sent = [];
  const invoke = async (name, args) => {
    if (name === 'set_premium_bbox') sent.push(args);
    return null;
  };
  aircraft.start({
    map, invoke, doc: fakeDocument(), settings: {}, endpoints: Promise.resolve({}),
    uiState: { aircraft: new Map(), trackedIds: {}, playback: { active: false } },
  });
  const move = (box) => {
    view = box;
    for (const fn of handlers.get('moveend') ?? []) fn();
  };
  for (const [i, box] of [[-1, 50, 1, 52], [0, 50, 2, 52], [100, 0, 120, 10], [170, -10, 185, 10], [172, -10, 190, 10]].entries()) {
    move(box);
    t.mock.timers.tick(i === 4 ? 0 : 150);
  }
  t.mock.timers.tick(PREMIUM_BOX_DEBOUNCE_MS - 1);
  assert.deepEqual(sent, [], 'nothing while the view is still moving');
  t.mock.timers.tick(1);
  assert.deepEqual(sent, [{ west: 172, south: -10, east: -170, north: 10 }]);
  move([-0.3, 51.4, 0.1, 51.6]);
  t.mock.timers.tick(PREMIUM_BOX_DEBOUNCE_MS);
  assert.deepEqual(sent.at(-1), { west: -0.3, south: 51.4, east: 0.1, north: 51.6 });
  assert.equal(sent.length, 2);
});
