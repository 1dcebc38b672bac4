import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { subsolarPoint, nightPolygon, nightRing, darkness, twilightPixels, TWILIGHT_SIZE } from '../../frontend-dist/core/sun.js';

const near = (a, b, tol, msg) => assert.ok(Math.abs(a - b) <= tol, `${msg ?? ''} ${a} vs ${b}`);

describe('sun position', () => {
  it('puts the subsolar point where the almanac does', () => {
    const solstice = subsolarPoint(new Date(Date.UTC(2024, 5, 20, 20, 51)));
    near(solstice.lat, 23.44, 0.02, 'declination at the June solstice');
    near(solstice.lon, -132.3, 0.3, 'subsolar longitude');
    const noonNearGreenwich = subsolarPoint(new Date(Date.UTC(2024, 2, 20, 12, 7)));
    near(noonNearGreenwich.lat, 0.15, 0.05, 'nine hours after the March equinox');
    near(noonNearGreenwich.lon, 0, 0.5);
    const december = subsolarPoint(new Date(Date.UTC(2024, 11, 21, 0, 0)));
    near(december.lat, -23.44, 0.05);
    assert.ok(december.lon >= -180 && december.lon <= 180);
  });
});

describe('night polygon', () => {
  it('closes over the dark pole with 364 positions', () => {
    for (const [date, pole] of [
      [Date.UTC(2024, 5, 20, 12), -90],
      [Date.UTC(2024, 11, 21, 12), 90],
    ]) {
      const fc = nightPolygon(new Date(date));
      assert.equal(fc.features.length, 1);
      const ring = fc.features[0].geometry.coordinates[0];
      assert.equal(ring.length, 364);
      assert.deepEqual(ring.at(-1), ring[0], 'closed');
      assert.deepEqual(ring.slice(361, 363), [[180, pole], [-180, pole]]);
      assert.equal(ring[0][0], -180);
      assert.equal(ring[360][0], 180);
    }
  });

  it('puts the terminator opposite the sun: night at the antisolar meridian, day under the sun', () => {
    const date = new Date(Date.UTC(2024, 5, 20, 12));
    const { lon: sunLon } = subsolarPoint(date);
    const ring = nightRing(date);
    const at = (lon) => ring[Math.round(lon) + 180][1];
    // June: the terminator's latitude is lowest (most southern) under the sun, highest opposite it.
    const under = at(sunLon);
    const opposite = at(sunLon > 0 ? sunLon - 180 : sunLon + 180);
    near(under, -66.56, 0.1, 'the polar night circle under the sun');
    near(opposite, 66.56, 0.1, 'the midnight sun opposite');
  });
});

describe('twilight gradient', () => {
  it('eases darkness from 0 at sunset to 1 at -18°', () => {
    for (const [alt, want] of [
      [10, 0],
      [0, 0],
      [-9, 0.5],
      [-18, 1],
      [-40, 1],
    ]) {
      near(darkness(alt), want, 1e-12, `${alt}°`);
    }
    assert.ok(darkness(-3) < 3 / 18, 'eased: slower than linear at first');
  });

  it('paints night colour with alpha from the night opacity, none under the sun', () => {
    const date = new Date(Date.UTC(2024, 2, 20, 12, 7)); // the sun over about 0°, 0°
    const px = twilightPixels(date, 0.5);
    assert.equal(px.length, TWILIGHT_SIZE * TWILIGHT_SIZE * 4);
    const at = (row, col) => Array.from(px.slice((row * TWILIGHT_SIZE + col) * 4, (row * TWILIGHT_SIZE + col) * 4 + 4));
    const mid = TWILIGHT_SIZE / 2;
    assert.deepEqual(at(mid, mid), [0, 10, 26, 0], 'day under the sun');
    assert.deepEqual(at(mid, 0), [0, 10, 26, Math.floor(255 * 0.5)], 'full night at the antimeridian');
  });
});
