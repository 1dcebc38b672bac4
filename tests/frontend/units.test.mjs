import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  fmtTemperature, temperatureNumber, fmtHeight, fmtLongDistance, fmtSpeedMs, fmtVerticalRate, fmtSpeedKnots, fmtPressure,
  fmtPrecipitation, fmtForecastField, fmtMapDistance, fmtMapArea, compassPoint, fmtAge, satelliteLinks, shipLinks, airportLinks, seaportLinks,
} from '../../frontend-dist/core/units.js';

const M = { unitTemperature: 'C', unitDistance: 'metric', unitSpeed: 'kmh', unitPressure: 'hPa' };
const I = { unitTemperature: 'F', unitDistance: 'imperial', unitSpeed: 'mph', unitPressure: 'inHg' };

describe('unit formatters', () => {
  it('formats every value kind in both unit families', () => {
    const cases = [
      [fmtTemperature, 21.44, '21.4 °C', '70.6 °F'],
      [fmtHeight, 1000, '1000 m', '3281 ft'],
      [fmtLongDistance, 100, '100 km', '62 mi'],
      [fmtSpeedMs, 10, '36 km/h', '22 mph'],
      [fmtVerticalRate, 5.08, '5.1 m/s', '1000 ft/min'],
      [fmtSpeedKnots, 10, '18.5 km/h', '11.5 mph'],
      [fmtPressure, 1013.25, '1013 hPa', '29.92 inHg'],
      [fmtPrecipitation, 2.5, '2.5 mm', '0.10 in'],
    ];
    for (const [fn, v, metric, imperial] of cases) {
      assert.equal(fn(v, M), metric, `${fn.name} metric`);
      assert.equal(fn(v, I), imperial, `${fn.name} imperial`);
      for (const bad of [null, undefined, 'x', NaN, Infinity]) assert.equal(fn(bad, M), '—', `${fn.name} ${bad}`);
    }
    assert.equal(fmtSpeedMs(10, { unitSpeed: 'kt' }), '19 kn');
    assert.equal(fmtSpeedMs(10, { unitSpeed: 'ms' }), '10 m/s');
    assert.equal(fmtSpeedKnots(10, { unitSpeed: 'ms' }), '5.1 m/s');
    assert.equal(fmtPressure(1000, { unitPressure: 'mmHg' }), '750 mmHg');
    assert.equal(fmtTemperature('20', {}), '20.0 °C', 'absent settings count as the first unit');
    assert.equal(temperatureNumber(-0.6, I), 31);
    assert.equal(temperatureNumber('warm', I), null);
  });

  it('formats forecast fields by variable', () => {
    const cases = [
      ['temperature_2m', 21.6, M, '22°C'], ['dew_point_2m', 0, I, '32°F'], ['wind_gusts_10m', 10, M, '36 km/h'],
      ['pressure_msl', 1000, M, '1000 hPa'], ['cloud_cover', 55.5, M, '56%'], ['cape', 1234.4, M, '1234 J/kg'],
      ['uv_index', 3.0, M, '3'], ['uv_index', 3.25, M, '3.3'], ['visibility', 2400, M, '2400'], ['precipitation', 1, I, '0.04 in'],
    ];
    for (const [name, v, s, want] of cases) assert.equal(fmtForecastField(name, v, s), want, name);
  });

  it('writes map distances, areas, compass points and ages', () => {
    const dist = [[0, M, '0 m'], [0, I, '0 ft'], [999, M, '999 m'], [1000, M, '1.0 km'], [150000, M, '150 km'], [99949, M, '99.9 km'],
      [300, I, '984 ft'], [1609.344, I, '1.0 mi'], [200 * 1609.344, I, '200 mi']];
    for (const [m, s, want] of dist) assert.equal(fmtMapDistance(m, s), want, `${m}`);
    assert.equal(fmtMapArea(0, M), '—');
    assert.equal(fmtMapArea(5.55e6, M), '5.5 km²');
    assert.equal(fmtMapArea(1234567e6, M, 'en-US'), '1,234,567 km²');
    assert.equal(fmtMapArea(1234567e6, M, 'de-DE'), '1.234.567 km²');
    assert.equal(fmtMapArea(2589988.11 * 250, I, 'en-US'), '250 mi²');
    for (const [deg, want] of [[350, 'N'], [348, 'NNW'], [0, 'N'], [90, 'E'], [-90, 'W'], [191.25, 'SSW'], [720, 'N']]) {
      assert.equal(compassPoint(deg), want, `${deg}`);
    }
    const now = 1_000_000_000_000;
    for (const [ago, want] of [[-5000, '0s ago'], [59_999, '59s ago'], [60_000, '1m ago'], [3_599_000, '59m ago'], [7_200_000, '2h ago'], [90_000_000, '1d ago']]) {
      assert.equal(fmtAge(now - ago, now), want, `${ago}`);
    }
  });
});

describe('outside links', () => {
  it('satellite links need a number for the trackers and a name for photos', () => {
    assert.equal(satelliteLinks('', '').length, 0);
    const onlyName = satelliteLinks(null, 'ISS (ZARYA)');
    assert.equal(onlyName.length, 1);
    assert.equal(onlyName[0].text, '📷 Photos of “ISS (ZARYA)” ↗');
    assert.ok(onlyName[0].url.endsWith('/search?tbm=isch&q=ISS%20(ZARYA)%20satellite'));
    const both = satelliteLinks('NORAD 25544', 'ISS');
    assert.ok(both[0].url.endsWith('/satellite/?s=25544'));
    assert.ok(both[1].url.endsWith('/orbit.aspx?satid=25544'));
  });

  it('ship links follow the MMSI, IMO and name rules', () => {
    const id = (x) => x;
    const texts = (o) => shipLinks(o, id).map((l) => l.text);
    assert.deepEqual(texts({ mmsi: '123456789', name: 'EVER GIVEN' }), [
      '🚢 Live position on VesselFinder ↗', '🌐 Live track on MyShipTracking ↗', '📷 Photos of EVER GIVEN ↗',
    ]);
    assert.deepEqual(texts({ mmsi: '12345', name: 'MMSI 123456789' }), []);
    assert.deepEqual(texts({ name: 'mmsi 1', imo: 9811000 }), ['📷 Photos of IMO 9811000 on ShipSpotting ↗', '📷 Photos of IMO 9811000 ↗']);
    assert.deepEqual(texts({ name: 'AB', imo: 'null' }), []);
    const vf = shipLinks({ mmsi: '123456789' }, id)[0];
    assert.equal(vf.title, 'Particulars, photo and last reported position on vesselfinder.com');
    const q = shipLinks({ name: 'A&B ÖL', imo: 5 }, id).at(-1).url;
    assert.ok(q.endsWith('q=A%26B%20%C3%96L%205%20ship'), q);
  });

  it('airport and seaport links need a name', () => {
    const id = (x) => x;
    assert.deepEqual(airportLinks({ i: 'EGLL' }, id), []);
    const a = airportLinks({ n: 'Heathrow', i: 'EGLL', c: 'LHR', ci: 'London', co: 'GB' }, id)[0];
    assert.equal(a.text, '📷 Photos of EGLL ↗');
    assert.ok(a.url.endsWith('q=EGLL%20Heathrow%20London%20GB'));
    assert.equal(airportLinks({ n: 'Strip' }, id)[0].text, '📷 Photos of Strip ↗');
    assert.ok(seaportLinks({ n: 'Rotterdam', co: 'NL' }, id)[0].url.endsWith('q=Rotterdam%20NL%20port%20harbour'));
  });
});
