// The forecast grids' pure side: the reply's view, the hour shown, the lattice sampler with its
// wrap at the date line, the ramps, the world copies in view and the particle step (wrap across
// the date line, respawn past ±85°, directions blended through u and v).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  gridView, hourIndex, sampleAt, rampColor, COLOR_RAMPS, rampFor, paintPixels, worldCopies, stepParticle, windAt, windSampler, gridKey, mercatorY, particleMercatorY,
  createParticles, advanceParticles, particleBand, PARTICLE_LIFE,
} from '../../frontend-dist/domains/weather/grid.js';

// A 3-row × 4-column lattice (85, 0, −85 × −180, −90, 0, 90), `hours` hours; value = f(h, r, c).
function reply(hours, f, extra = {}) {
  const lats = [];
  const lons = [];
  for (const lat of [85, 0, -85]) for (const lon of [-180, -90, 0, 90]) lats.push(lat), lons.push(lon);
  const m = [];
  for (let h = 0; h < hours; h++) for (let r = 0; r < 3; r++) for (let c = 0; c < 4; c++) m.push(f(h, r, c));
  return { provider: 'open-meteo', rows: 3, cols: 4, hourCount: hours, matrices: { temperature_2m: m, ...extra }, lats, lons, hour0Ms: 0 };
}

describe('grid view and hour', () => {
  it('keeps the asked variables, nulls as NaN, a missing one empty', () => {
    const v = gridView(reply(1, (h, r, c) => (c === 2 ? null : r * 10 + c)), ['temperature_2m', 'cape']);
    assert.equal(v.gridCount, 12);
    assert.equal(v.latTop, 85);
    assert.equal(v.latStep, 85);
    assert.ok(Number.isNaN(v.matrices.temperature_2m[2]));
    assert.equal(v.matrices.temperature_2m[5], 11);
    assert.equal(v.matrices.cape.length, 0);
    assert.equal(gridKey(['wind_speed_10m', 'temperature_2m', 'wind_direction_10m'], 'best_match', 'auto'),
      'temperature_2m,wind_direction_10m,wind_speed_10m|best_match|auto');
  });
  it('counts the hours since hour 0 and clamps to the matrix', () => {
    const now = Date.UTC(2026, 11, 17, 13, 20);
    const cases = [
      // [hour0 offset in hours, hourCount, forecast hour, index]
      [-3, 72, 2, 5],
      [-3, 4, 2, 3],
      [0, 72, 0, 0],
      [2, 72, 0, 0], // hour 0 in the future: not below 0
    ];
    for (const [off, count, h, want] of cases) {
      const v = { hourCount: count, hour0Ms: Date.UTC(2026, 11, 17, 13) + off * 3600000 };
      assert.equal(hourIndex(v, h, now), want, `${off} ${count} ${h}`);
    }
    assert.equal(hourIndex({ hourCount: 72, hour0Ms: 0 }, 1, now), 14); // no hour 0: the UTC hour of the day
  });
});

describe('sampler', () => {
  const v = gridView(reply(2, (h, r, c) => h * 100 + r * 10 + c), ['temperature_2m']);
  const m = v.matrices.temperature_2m;
  it('reads nodes, blends between them and wraps past the last column', () => {
    const cases = [
      [85, -180, 0, 0],
      [0, -90, 0, 11],
      [-85, 90, 0, 23],
      [85, -135, 0, 0.5],
      [42.5, -180, 0, 5],
      [85, 135, 0, 1.5], // between column 3 (value 3) and column 0 (value 0)
      [85, 179.9, 0, 3 * (1 - 89.9 / 90)],
      [89, -180, 0, 0], // north of the first row: the first row
      [0, 0, 12, 112], // the second hour
    ];
    for (const [lat, lon, off, want] of cases) assert.ok(Math.abs(sampleAt(v, m, off, lat, lon) - want) < 1e-9, `${lat},${lon}`);
  });
  it('gives NaN where a corner is missing', () => {
    const w = gridView(reply(1, (h, r, c) => (r === 1 && c === 1 ? null : 1)), ['temperature_2m']);
    assert.ok(Number.isNaN(sampleAt(w, w.matrices.temperature_2m, 0, 40, -100)));
    assert.equal(sampleAt(w, w.matrices.temperature_2m, 0, 85, 90), 1);
  });
});

describe('ramps and painting', () => {
  it('clamps at the ends, interpolates inside, is clear for no value', () => {
    const t = COLOR_RAMPS.temperature_2m;
    assert.deepEqual(rampColor(t, -60), [120, 0, 200, 220]);
    assert.deepEqual(rampColor(t, 99), [200, 0, 0, 240]);
    assert.deepEqual(rampColor(t, 15), [170, 240, 135, 225]);
    assert.deepEqual(rampColor(t, NaN), [0, 0, 0, 0]);
    assert.equal(rampFor('no_such_variable'), t);
  });
  it('paints missing cells transparent and the rest opaque', () => {
    const v = gridView(reply(1, (h, r, c) => (c === 0 ? null : 14)), ['temperature_2m']);
    const px = paintPixels(v, v.matrices.temperature_2m, 0, COLOR_RAMPS.temperature_2m);
    assert.equal(px.width, 4 * 24);
    assert.equal(px.height, 2 * 24);
    const alpha = (x, y) => px.data[(y * px.width + x) * 4 + 3];
    assert.equal(alpha(2, 10), 0); // column 0 and its neighbour blend: missing
    assert.equal(alpha(24 * 2 + 5, 10), 224); // 14 °C: between the stops at 10 and 20
  });
});

describe('world copies', () => {
  it('lists the copies the view shows', () => {
    const cases = [
      [[500, 1000, 1000], [0]],
      [[500, 250, 1000], [0, -1, 1, -2, 2]],
      [[0, 512, 2048], [0, 1, 2, 3]],
      [[NaN, 512, 800], [0]],
      [[0, 0, 800], [0]],
    ];
    for (const [[x0, W, V], want] of cases) assert.deepEqual(worldCopies(x0, W, V), want, `${x0} ${W} ${V}`);
  });
});

describe('particles', () => {
  it('moves downwind, wraps at the date line and respawns past 85°', () => {
    const north = stepParticle({ lon: 10, lat: 10 }, 10, 180); // from the south: towards north
    assert.ok(Math.abs(north.lat - 10.2) < 1e-9 && Math.abs(north.lon - 10) < 1e-9);
    const east = stepParticle({ lon: 179.9, lat: 0 }, 10, 270); // from the west, across 180°
    assert.ok(east.wrapped);
    assert.ok(Math.abs(east.lon - -179.9) < 1e-9);
    assert.equal(stepParticle({ lon: 0, lat: 84.9 }, 10, 180), null);
    assert.equal(stepParticle({ lon: 0, lat: 0 }, NaN, 180), null);
  });
  it('blends directions through u and v: 350° and 10° give north, not south', () => {
    const speed = [];
    const dir = [];
    for (let r = 0; r < 3; r++) for (let c = 0; c < 4; c++) speed.push(10), dir.push(c % 2 ? 10 : 350);
    const v = gridView(reply(1, () => 0, { wind_speed_10m: speed, wind_direction_10m: dir }), ['wind_speed_10m', 'wind_direction_10m']);
    const [s, d] = windAt(v, v.matrices.wind_speed_10m, v.matrices.wind_direction_10m, 0, 0, -135);
    assert.equal(s, 10);
    assert.ok(d < 0.001 || d > 359.999, `direction ${d}`);
  });
  it('places latitudes down the Mercator world as the map does, and the particles\' table within 4e-9', () => {
    assert.equal(mercatorY(0), 0.5);
    assert.ok(Math.abs(mercatorY(85.051129)) < 1e-6 && Math.abs(mercatorY(-85.051129) - 1) < 1e-6);
    let worst = 0;
    for (let lat = -85; lat <= 85; lat += 0.000731) worst = Math.max(worst, Math.abs(particleMercatorY(lat) - mercatorY(lat)));
    assert.ok(worst < 4e-9, `worst ${worst}`);
    // Outside the table's span the exact form answers.
    for (const lat of [-89, 85.5, 89]) assert.equal(particleMercatorY(lat), mercatorY(lat));
  });
  it('samples the wind of one hour as windAt does, to the bit', () => {
    // Two hours, speeds and directions varying by node, one node's speed and another's direction
    // missing in the second hour.
    const speed = [];
    const dir = [];
    for (let h = 0; h < 2; h++) {
      for (let r = 0; r < 3; r++) {
        for (let c = 0; c < 4; c++) {
          speed.push(h === 1 && r === 1 && c === 1 ? null : 3 + h * 7 + r * 2.5 + c * 1.25);
          dir.push(h === 1 && r === 2 && c === 3 ? null : (h * 97 + r * 131 + c * 53) % 360);
        }
      }
    }
    const v = gridView(reply(2, () => 0, { wind_speed_10m: speed, wind_direction_10m: dir }), ['wind_speed_10m', 'wind_direction_10m']);
    const [sp, dr] = [v.matrices.wind_speed_10m, v.matrices.wind_direction_10m];
    const points = [
      // [lat, lon]: inside cells, on nodes, across the date line, past the lattice's edges
      [0, 0], [12.5, -33.3], [-40, 100], [85, -180], [-85, 90], [89, 179.99], [-89, -179.99], [30, 135], [-60, -120], [0, 180], [0, -180.5],
    ];
    for (const offset of [0, v.gridCount]) {
      const sampler = windSampler(v, sp, dr, offset);
      for (const [lat, lon] of points) assert.deepEqual(sampler.at(lat, lon), windAt(v, sp, dr, offset, lat, lon), `hour ${offset / v.gridCount} at ${lat}, ${lon}`);
    }
    // The particles' own step: where the angle's step moves a particle, to rounding; no step where
    // there is no wind.
    for (const offset of [0, v.gridCount]) {
      const sampler = windSampler(v, sp, dr, offset);
      for (const [lat, lon] of points) {
        const [s, d] = windAt(v, sp, dr, offset, lat, lon);
        const [ss, dlon, dlat] = sampler.stepInto(lat, lon, new Float64Array(3));
        const where = `hour ${offset / v.gridCount} at ${lat}, ${lon}`;
        if (!Number.isFinite(s)) {
          assert.ok(Number.isNaN(ss), where);
          continue;
        }
        assert.equal(ss, s, where);
        const moved = stepParticle({ lat: 0, lon: 0 }, s, d);
        assert.ok(Math.abs(dlon - moved.lon) < 1e-12 && Math.abs(dlat - moved.lat) < 1e-12, `${where}: ${dlon}, ${dlat} vs ${moved.lon}, ${moved.lat}`);
      }
    }
  });
  it('steps the whole field as stepInto steps one particle, and keeps its segments by band', () => {
    // Speed 4 + 6 per row (a band each), north-going on the top row and east-going below, with one
    // node (0°, 90° W) missing.
    const speed = [];
    const dir = [];
    for (let r = 0; r < 3; r++) for (let c = 0; c < 4; c++) speed.push(r === 1 && c === 1 ? null : 4 + 6 * r), dir.push(r === 0 ? 180 : 270);
    const v = gridView(reply(1, () => 0, { wind_speed_10m: speed, wind_direction_10m: dir }), ['wind_speed_10m', 'wind_direction_10m']);
    const sampler = windSampler(v, v.matrices.wind_speed_10m, v.matrices.wind_direction_10m, 0);
    const rows = [
      // [what, lat, lon, age, seen in the last frame, what becomes of it]
      ['inside a cell', 10, 20, 3, false, 'segment'],
      ['another band', -40, 100, 0, false, 'segment'],
      ['a cell without wind', 10, -100, 5, false, 'respawn'],
      ['carried past 85°', 84.95, 0, 5, false, 'respawn'],
      ['across the date line', -30, 179.95, 7, false, 'wrap'],
      ['at the end of its life', 20, 60, PARTICLE_LIFE - 1, false, 'segment, respawn'],
      ['below the view', -70, 0, 2, false, 'moved'],
      ['seen in the last frame', 30, 40, 1, true, 'segment'],
    ];
    const projections = [
      ['flat', { flat: true, keep: false }],
      ['flat, kept from the last frame', { flat: true, keep: true }],
      ['tilted', { flat: false, keep: false, project: (lon, lat) => ({ x: 3 * lon + 700, y: 320 - 6 * lat + lon / 10 }) }],
    ];
    for (const [name, p] of projections) {
      const view = { worldW: 1024, shiftX: 100, shiftY: 0, vh: 700, ratio: 2, stamp: 5, ...p };
      const ps = createParticles(rows.length, () => 0.5);
      rows.forEach(([, lat, lon, age, seen], i) => {
        ps.lon[i] = lon;
        ps.lat[i] = lat;
        ps.age[i] = age;
        ps.seen[i] = seen ? 4 : 2;
        ps.px[i] = 123;
        ps.py[i] = 456;
      });
      const bands = [0, 1, 2, 3, 4].map(() => ({ xy: new Float32Array(rows.length * 4), n: 0 }));
      const draws = [0.25, 0.75];
      let k = 0;
      advanceParticles(ps, sampler, { ...view }, bands, () => draws[k++ % 2]);
      const screen = (lon, lat) => (view.flat
        ? { x: ((lon + 180) * view.worldW) / 360 + view.shiftX, y: particleMercatorY(lat) * view.worldW + view.shiftY }
        : view.project(lon, lat));
      const segments = bands.map((b) => Array.from(b.xy.subarray(0, b.n)));
      const want = bands.map(() => []);
      rows.forEach(([what, lat, lon, , seen, fate], i) => {
        const where = `${name}: ${what}`;
        const [s, dlon, dlat] = sampler.stepInto(lat, lon, new Float64Array(3));
        if (fate.startsWith('respawn') || fate.endsWith('respawn')) {
          assert.deepEqual([ps.lon[i], ps.lat[i], ps.age[i], ps.seen[i]], [0.25 * 360 - 180, 0.75 * 170 - 85, 0, -1], where);
        } else {
          const lon1 = lon + dlon > 180 ? lon + dlon - 360 : lon + dlon;
          assert.ok(Math.abs(ps.lon[i] - lon1) < 1e-12 && Math.abs(ps.lat[i] - (lat + dlat)) < 1e-12, `${where}: ${ps.lon[i]}, ${ps.lat[i]}`);
        }
        if (!fate.startsWith('segment')) return;
        const a = view.keep && seen ? { x: 123, y: 456 } : screen(lon, lat);
        const b = screen(lon + dlon, lat + dlat);
        want[particleBand(s)].push(...[a.x, a.y, b.x, b.y].map((x) => Math.fround(x * view.ratio)));
      });
      for (let j = 0; j < bands.length; j++) {
        assert.equal(segments[j].length, want[j].length, `${name}: band ${j} holds ${segments[j]}`);
        segments[j].forEach((x, m) => assert.ok(Math.abs(x - want[j][m]) <= Math.abs(x) * 1e-6, `${name}: band ${j} [${m}] ${x} vs ${want[j][m]}`));
      }
      // The particle below the view moved on and is where the next frame starts it.
      const below = rows.findIndex((r) => r[5] === 'moved');
      assert.equal(ps.seen[below], 5, name);
      assert.ok(Math.abs(ps.py[below] - screen(ps.lon[below], ps.lat[below]).y) < 1e-9, name);
    }
  });
});

