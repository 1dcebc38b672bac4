// The street-level and 3D cards' pure parts: what the page takes from the sandboxed Maps frame,
// and the camera conversion between the vector map and the photoreal element.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { acceptFrameMessage } from '../../frontend-dist/tools/mapsFrame.js';
import { photorealView, rangeFromZoom, zoomFromRange } from '../../frontend-dist/tools/streetview.js';

test('the page takes only known messages of the right shape from the Maps frame', () => {
  const cases = [
    [{ type: 'api-ready' }, { type: 'api-ready' }],
    [{ type: 'position', lat: 51.5, lng: -0.12, extra: '<b>x</b>' }, { type: 'position', lat: 51.5, lng: -0.12 }],
    [{ type: 'position', lat: 51.5, lng: 181 }, { type: 'position', lat: 51.5, lng: -179 }],
    [{ type: 'position', lat: 91, lng: 0 }, null],
    [{ type: 'position', lat: '51.5', lng: 0 }, null],
    [{ type: 'position', lat: Number.NaN, lng: 0 }, null],
    [{ type: 'pov', heading: Infinity }, null],
    [{ type: 'api-failed', reason: 'x'.repeat(1000) }, { type: 'api-failed', reason: 'x'.repeat(300) }],
    [{ type: 'api-failed', reason: { toString: () => 'boom' } }, null],
    [{ type: 'load', api: 'https://evil.example', key: 'k' }, null],
    [{ type: 'toString' }, null],
    [{ type: '__proto__' }, null],
    [['position', 1, 2], null],
    ['api-ready', null],
    [null, null],
    [{ type: 'camera', lat: 48.8, lng: 2.3, altitude: 300, range: 1800, heading: 0, tilt: 67 }, { type: 'camera', lat: 48.8, lng: 2.3, altitude: 300, range: 1800, heading: 0, tilt: 67 }],
    [{ type: 'camera', lat: 48.8, lng: 2.3, altitude: 300, range: 1800, heading: 0 }, null],
  ];
  for (const [input, want] of cases) assert.deepEqual(acceptFrameMessage(input), want, JSON.stringify(input));
});

test('the photoreal camera from the vector map keeps the centre, heading and an equivalent distance', () => {
  const target = { lat: 40.7, lng: -74, zoom: 12 };
  assert.deepEqual(photorealView(null, target, 400), { type: 'photoreal', lat: 40.7, lng: -74, altitude: 300, range: 1800, tilt: 67 });
  const cam = { lat: 40.7, lng: -74, zoom: 16, bearing: 30, pitch: 95 };
  const v = photorealView(cam, target, 500);
  assert.equal(v.heading, 30);
  assert.equal(v.tilt, 90);
  assert.ok(Math.abs(zoomFromRange(v.range, 40.7, 500) - 16) < 1e-9);
  // Far out and close in, the range stays within what the element takes.
  assert.equal(photorealView({ ...cam, zoom: -5 }, target, 400).range, 20000000);
  assert.equal(photorealView({ ...cam, zoom: 25 }, target, 400).range, 50);
  assert.ok(Math.abs(rangeFromZoom(0, 0, 400) - (1.5 * 400 * 40075016.686) / 512) < 1e-6);
  assert.equal(zoomFromRange(0, 10), null);
});
