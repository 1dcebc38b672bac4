// The hazard overlays, the balloon card and the point weather card, on their own: storm classes,
// quake ages, balloon rows and ages, reply times with and without the place's offset, the card's
// first hour, computed sunrise in polar day, and replies of an earlier click or a closed card.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { fakeDocument, settle } from './fakeDom.mjs';
import { stormClass, stormFeatures, quakeAgeH, withQuakeAges, hazardCard, openableUrl, disasterLabel, fetchHazard } from '../../frontend-dist/domains/weather/hazards.js';
import { radiosondeRows, lastFrameText, radiosondesToGeoJson } from '../../frontend-dist/domains/weather/radiosondes.js';
import { replyTimeMs, hourlyStart, approxSunTimes, sunLine, weatherIcon, weatherText, wrapLongitude, createPointWeather } from '../../frontend-dist/domains/weather/pointWeather.js';

describe('hazard layers', () => {
  it('classes storms by intensity and falls back to the classification', () => {
    const cases = [
      [null, 'PTC', 'PTC', '#888'], [null, '', '—', '#888'], [20, 'TD', 'TD', '#5b9bd5'], [33.9, 'TD', 'TD', '#5b9bd5'],
      [34, 'TS', 'TS', '#70d6ff'], [45, 'TS', 'TS', '#70d6ff'], [64, 'HU', 'Cat 1', '#ffd23f'], [83, 'HU', 'Cat 2', '#ffae00'],
      [96, 'HU', 'Cat 3', '#ff6b35'], [112.9, 'HU', 'Cat 3', '#ff6b35'], [113, 'HU', 'Cat 4', '#e63946'], [137, 'HU', 'Cat 5', '#9d4edd'],
    ];
    for (const [kt, cls, category, color] of cases) assert.deepEqual(stormClass(kt, cls), { category, color }, `${kt} ${cls}`);
    const fc = stormFeatures({ activeStorms: [
      { id: 'al1', name: 'Bravo', classification: 'TS', intensity: '45', pressure: '0', movementDir: '', movementSpeed: 12, latitudeNumeric: 18.5, longitudeNumeric: -60, lastUpdated: 'L' },
      { id: 'al2', name: 'Hotel', classification: 'PTC', intensity: '', latitude: '30.0', longitude: '-75.5' },
      { id: 'bad', name: 'Nowhere', latitude: 'north' },
    ] });
    assert.equal(fc.features.length, 2);
    assert.deepEqual(fc.features[0].geometry.coordinates, [-60, 18.5]);
    assert.deepEqual(fc.features[0].properties, { id: 'al1', name: 'Bravo', classification: 'TS', intensityKt: 45, pressureMb: null, movementDir: null, movementSpeed: 12, lastUpdate: 'L', color: '#70d6ff', category: 'TS' });
    assert.deepEqual(fc.features[1].geometry.coordinates, [-75.5, 30]);
    assert.equal(fc.features[1].properties.category, 'PTC');
    assert.equal(fc.features[1].properties.color, '#888');
    assert.deepEqual(stormFeatures([]).features, []);
  });

  it('ages quakes in hours from their time', () => {
    const now = Date.UTC(2026, 11, 17, 12);
    assert.equal(quakeAgeH(now - 30 * 3600_000, now), 30);
    assert.equal(quakeAgeH(undefined, now), 12);
    assert.equal(quakeAgeH('1700000000000', now), 12);
    assert.equal(quakeAgeH(now + 60_000, now), 0);
    const fc = withQuakeAges({ features: [{ properties: { time: now - 3600_000 } }, {}] }, now);
    assert.deepEqual(fc.features.map((f) => f.properties.ageH), [1, 12]);
  });

  it('builds cards as text and opens only https pages', () => {
    const quake = hazardCard('quakes', { mag: 5.2, place: '<b>x</b>', depthKm: 10.4, url: 'https://e.test/1' });
    assert.equal(quake.title, 'M5.2 earthquake');
    assert.deepEqual(quake.rows.slice(0, 3), [['Location', '<b>x</b>'], ['Magnitude', 'M5.2'], ['Depth', '10 km']]);
    assert.deepEqual(quake.link, { label: 'Event page', url: 'https://e.test/1' });
    assert.equal(hazardCard('quakes', {}).title, 'M? earthquake');
    assert.equal(hazardCard('aurora', { p: 50 }), null);
    for (const [url, ok] of [['https://e.test/x', true], ['javascript:alert(1)', false], ['http://e.test', false], [' https://e.test', false], [null, false]]) {
      assert.equal(openableUrl(url), ok, url);
    }
    const fire = hazardCard('fires', { frp: '4.2', acq_date: '2026-12-17', daynight: 'N' });
    assert.deepEqual(fire.rows.map(([k, v]) => `${k}=${v}`), ['Fire radiative power=4.2 MW', 'Brightness=—', 'Confidence=—', 'Acquired=2026-12-17', 'Day / Night=Night']);
    const alert = hazardCard('disasters', { eventtype: 'XX', fromdate: '2026-12-01T10:00:00' });
    assert.equal(alert.title, 'Disaster alert');
    assert.deepEqual(alert.rows.slice(0, 4), [['Type', 'XX'], ['Alert level', '—'], ['Country', '—'], ['From', '2026-12-01']]);
    assert.equal(disasterLabel('XX'), '!');
    assert.equal(disasterLabel('WF'), 'WF');
  });

  it('asks for fires only with a stored key', async () => {
    const calls = [];
    const invoke = async (name, args) => (calls.push([name, args]), { type: 'FeatureCollection', features: [{}] });
    const none = await fetchHazard('fires', { invoke, secrets: { read: () => '' } });
    assert.deepEqual(none.features, []);
    assert.equal(calls.length, 0);
    await fetchHazard('fires', { invoke, secrets: { read: () => 'KEY' } });
    assert.deepEqual(calls, [['get_firms_fires', { mapKey: 'KEY', source: 'VIIRS_SNPP_NRT', dayRange: 1 }]]);
  });
});

describe('weather balloons', () => {
  it('shows only the rows it has values for', () => {
    const now = Date.UTC(2026, 11, 17, 12);
    assert.deepEqual(radiosondeRows({ serial: 'A', lat: 1, lon: 2, alt: 0, phase: 'drifting' }, now), [['Status', 'Drifting'], ['Altitude', '0 m (0 ft)']]);
    const full = radiosondeRows({ phase: 'ascending', alt: 12000, vel_v: 5.24, temp: -40.55, humidity: '', manufacturer: 'Vaisala', sonde_type: 'RS41', frequency: 403.5, sats: 9, uploader: '<i>x</i>' }, now);
    assert.deepEqual(full.map(([k]) => k), ['Status', 'Altitude', 'Vertical speed', 'Air temperature', 'Sonde type', 'Frequency', 'GPS satellites', 'Received by']);
    assert.equal(full[0][1], 'Ascending ↑');
    assert.equal(full[2][1], '5.2 m/s');
    assert.equal(full[4][1], 'Vaisala RS41');
    assert.equal(full[5][1], '403.500 MHz');
    assert.equal(full[7][1], '<i>x</i>');
  });

  it('tells the age of the last frame', () => {
    const now = Date.UTC(2026, 11, 17, 12);
    const at = (s) => new Date(now - s * 1000).toISOString();
    for (const [s, text] of [[45, '45s ago'], [89.4, '89s ago'], [89.6, '2 min ago'], [600, '10 min ago'], [-30, '0s ago']]) {
      assert.equal(lastFrameText(at(s), now), text, String(s));
    }
    assert.equal(lastFrameText('not a date', now), '');
  });

  it('turns records into features at [lon, lat]', () => {
    const fc = radiosondesToGeoJson([{ serial: 'A', lat: 10, lon: 20, alt: 5, phase: 'ascending', sats: null }]);
    assert.deepEqual(fc.features[0].geometry.coordinates, [20, 10]);
    assert.equal(fc.features[0].properties.serial, 'A');
    assert.equal('lat' in fc.features[0].properties, false);
    assert.deepEqual(radiosondesToGeoJson(undefined).features, []);
  });
});

describe('point weather card', () => {
  it('reads times with the place offset, as instants, or on the viewer clock', () => {
    assert.equal(replyTimeMs('2026-06-21T10:00', 7200), Date.UTC(2026, 5, 21, 8));
    assert.equal(replyTimeMs('2026-06-21T10:00', -18000), Date.UTC(2026, 5, 21, 15));
    assert.equal(replyTimeMs('2026-06-21T10:00:00Z', 7200), Date.UTC(2026, 5, 21, 10));
    assert.equal(replyTimeMs('2026-06-21T10:00+02:00'), Date.UTC(2026, 5, 21, 8));
    assert.equal(replyTimeMs('2026-06-21T10:00'), new Date(2026, 5, 21, 10).getTime());
    assert.ok(Number.isNaN(replyTimeMs('')));
  });

  it('starts the hours at the first one not before now', () => {
    const now = Date.UTC(2026, 11, 17, 10, 30);
    const times = [8, 9, 10, 11, 12].map((h) => `2026-12-17T${String(h).padStart(2, '0')}:00:00Z`);
    assert.equal(hourlyStart(times, now), 3);
    assert.equal(hourlyStart(times.slice(0, 3), now), 0);
    // The same local hours of a place two hours east: 10:00 there is 08:00 UTC.
    const local = [11, 12, 13].map((h) => `2026-12-17T${h}:00`);
    assert.equal(hourlyStart(local, now, 7200), 2);
  });

  it('computes sunrise where the reply has none and says so in polar day', () => {
    const june = Date.UTC(2026, 5, 21, 12);
    assert.equal(approxSunTimes(80, 10, june), null);
    assert.equal(sunLine({ daily: { sunrise: [], sunset: [] } }, 80, 10, june), 'Polar day or polar night');
    const eq = approxSunTimes(0, 0, june);
    const riseUtc = (eq.sunrise - Date.UTC(2026, 5, 21)) / 60_000;
    assert.ok(riseUtc > 355 && riseUtc < 365, String(riseUtc));
    assert.match(sunLine({ daily: { sunrise: ['2026-06-21T05:00Z'], sunset: ['2026-06-21T19:00Z'] } }, 0, 0, june), /^🌅 \d\d:\d\d · 🌇 \d\d:\d\d$/);
  });

  it('has a text and an icon for every weather code', () => {
    assert.deepEqual([3, 48, 99, 66, 77, 100, null].map((c) => `${weatherIcon(c)} ${weatherText(c)}`),
      ['☁️ Overcast', '🌫 Fog', '⛈ Thunderstorm w/ hail', '🌧 Freezing rain', '🌨 Snow grains', '⛈ Unknown', '· —']);
    assert.deepEqual([190, -190, 540, 10].map(wrapLongitude), [-170, 170, -180, 10]);
  });

  function page() {
    const doc = fakeDocument(['details', 'details-body']);
    const card = doc.getElementById('details');
    card.hidden = true;
    const details = {
      show(title, rows) {
        const body = doc.getElementById('details-body');
        body.replaceChildren();
        const h = doc.createElement('h3');
        h.textContent = title;
        body.append(h);
        for (const [k, v] of rows) {
          const r = doc.createElement('div');
          r.className = 'row';
          r.textContent = `${k}: ${v}`;
          body.append(r);
        }
        this.showPanel();
      },
      showPanel() {
        delete card.dataset.kind;
        card.hidden = false;
      },
      setKind(k) {
        card.dataset.kind = k;
      },
      isOpen: () => !card.hidden,
      close() {
        card.hidden = true;
      },
    };
    const pending = [];
    const invoke = (name, args) => new Promise((resolve, reject) => pending.push({ name, args, resolve, reject }));
    const body = () => doc.getElementById('details-body');
    return { doc, card, details, invoke, pending, body, pw: createPointWeather({ doc, details, invoke, settings: {} }) };
  }
  const reply = (t) => ({ provider: 'met-norway', current: { temperature_2m: t, weather_code: 3 }, hourly: { time: [] }, daily: { time: [] } });

  it('draws only the latest click and nothing after the card closed', async () => {
    const p = page();
    p.pw.showPointWeather(10, 20);
    p.pw.showPointWeather(11, 381);
    assert.deepEqual(p.pending.map((c) => c.args), [{ lat: 10, lon: 20 }, { lat: 11, lon: 21 }]);
    p.pending[1].resolve(reply(2));
    await settle();
    p.pending[0].resolve(reply(1));
    await settle();
    assert.equal(p.body().byClass('wx-now-temp')[0].textContent, '2.0 °C');
    assert.equal(p.body().byClass('wx-now-coord')[0].textContent, '11.000, 21.000');
    assert.equal(p.card.dataset.kind, 'weather');

    p.pw.showPointWeather(12, 22);
    assert.match(p.body().textContent, /Loading…/);
    p.details.close();
    p.pending[2].resolve(reply(3));
    await settle();
    assert.equal(p.card.hidden, true);

    p.pw.showPointWeather(13, 23);
    p.pending[3].reject(new Error('open-meteo 502 Bad Gateway'));
    await settle();
    assert.match(p.body().textContent, /Error: open-meteo 502 Bad Gateway/);
  });
});
