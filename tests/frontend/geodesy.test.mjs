import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  haversineMeters, initialBearingDeg, deadReckon, smoothedPosition, correctionFor, sceneNowSeconds, sceneDate,
} from '../../frontend-dist/core/geodesy.js';
import { createUiState } from '../../frontend-dist/core/state.js';

const near = (a, b, tol, msg) => assert.ok(Math.abs(a - b) <= tol, `${msg ?? ''} ${a} vs ${b}`);

describe('great circle', () => {
  it('measures distance and initial bearing', () => {
    near(haversineMeters(0, 0, 0, 1), 111195, 1, 'one degree on the equator');
    near(haversineMeters(51.5, -0.12, 48.86, 2.35), 343500, 1500, 'London to Paris');
    assert.equal(haversineMeters(10, 20, 10, 20), 0);
    for (const [to, want] of [
      [[1, 0], 0],
      [[0, 1], 90],
      [[-1, 0], 180],
      [[0, -1], 270],
    ]) {
      near(initialBearingDeg(0, 0, ...to), want, 1e-9, `towards ${to}`);
    }
    const b = initialBearingDeg(0, 0, -1, -1e-9);
    assert.ok(b >= 0 && b < 360);
  });
});

describe('dead reckoning and smoothing', () => {
  const rec = { lat: 0, lon: 0, vel: 250, hdg: 90, onGround: false, tServer: 1000 };

  it('moves a flying aircraft along its track for up to 120 s', () => {
    const [lon, lat] = deadReckon(rec, 1010);
    // 2,500 m east on the flat 111,320 m-per-degree grid that the reckoning uses.
    near(lon, 2500 / 111320, 1e-12, '10 s at 250 m/s');
    near(lat, 0, 1e-12);
    near(initialBearingDeg(0, 0, lat, lon), 90, 1e-6);
    for (const [r, t] of [
      [rec, 1120],
      [{ ...rec, onGround: true }, 1010],
      [{ ...rec, vel: 0 }, 1010],
      [{ ...rec, hdg: undefined }, 1010],
      [{ ...rec, vel: null }, 1010],
    ]) {
      assert.deepEqual(deadReckon(r, t), [0, 0], JSON.stringify(r));
    }
    assert.deepEqual(deadReckon(rec, 990), [0, 0], 'a report from the future does not run backwards');
  });

  it('slides a replaced report onto its new track within smoothingMs', () => {
    const prev = { ...rec };
    const next = { ...rec, lon: 0.01, tServer: 1005 };
    const corr = correctionFor(prev, next, 1005, 50000);
    const moved = { ...next, ...corr };
    const start = smoothedPosition(moved, 1005, { smoothingMs: 600, nowMs: 50000 });
    const wasDrawn = deadReckon(prev, 1005);
    near(start[0], wasDrawn[0], 1e-12, 'starts where it was drawn');
    near(start[1], wasDrawn[1], 1e-12);
    const half = smoothedPosition(moved, 1005, { smoothingMs: 600, nowMs: 50300 });
    near(half[0], (wasDrawn[0] + deadReckon(next, 1005)[0]) / 2, 1e-12, 'half way after half the time');
    assert.deepEqual(smoothedPosition(moved, 1005, { smoothingMs: 600, nowMs: 50600 }), deadReckon(next, 1005));
    assert.deepEqual(smoothedPosition(moved, 1005, { smoothingMs: 0, nowMs: 50000 }), deadReckon(next, 1005));
  });
});

describe('scene clock', () => {
  it('follows playback, else the wall clock, and the forecast hour for the shading', () => {
    const ui = createUiState();
    const now = Date.UTC(2024, 5, 20, 12);
    assert.equal(sceneNowSeconds(ui, now), now / 1000);
    ui.weather.forecastHour = 6;
    assert.equal(sceneDate(ui, now).getTime(), now, 'the forecast hour counts only with the weather overlay on');
    ui.weather.enabled = true;
    assert.equal(sceneDate(ui, now).getTime(), now + 6 * 3600000);
    ui.playback.active = true;
    ui.playback.currentTs = 1700000000;
    assert.equal(sceneNowSeconds(ui, now), now / 1000, 'no recording loaded yet');
    ui.playback.meta = { name: 'x' };
    assert.equal(sceneNowSeconds(ui, now), 1700000000);
    assert.equal(sceneDate(ui, now).getTime(), 1700000000000);
  });
});
