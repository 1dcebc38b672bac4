// The pure side of the forecast grids: what the page keeps of a WeatherGrid reply, the hour it
// shows, bilinear sampling on the lattice, the colour ramps, the world copies in view, one
// particle step and the particle field's frame. No DOM and no map here (a tilted view's
// projection comes in as a function), so node's tests reach all of it.

export const MERCATOR_EDGE = 85.0511;
export const PARTICLE_COUNT = 18000;
export const PARTICLE_LIFE = 140;
export const PARTICLE_STEP = 0.02;
export const FADE = 0.97;
export const LINE_WIDTH = 1.3;
export const GRID_FRESH_MS = 30 * 60 * 1000;

const HOUR_MS = 3600000;

// The page's view of one reply, with only the asked variables (a missing one is an empty array,
// a null element NaN).
export function gridView(reply, variables) {
  const rows = Number(reply?.rows) || 0;
  const cols = Number(reply?.cols) || 0;
  const lats = Array.isArray(reply?.lats) ? reply.lats : [];
  const matrices = {};
  for (const v of variables) {
    const src = reply?.matrices?.[v];
    const m = new Float32Array(Array.isArray(src) ? src.length : 0);
    if (Array.isArray(src)) for (let i = 0; i < src.length; i++) m[i] = typeof src[i] === 'number' ? src[i] : NaN;
    matrices[v] = m;
  }
  const latTop = Number(lats[0]);
  return {
    hourCount: Number(reply?.hourCount) || 0,
    gridCount: rows * cols,
    matrices,
    provider: reply?.provider ?? '',
    hour0Ms: Number(reply?.hour0Ms) || 0,
    rows,
    cols,
    latTop: Number.isFinite(latTop) ? latTop : 85,
    latStep: lats.length > cols && cols > 0 ? latTop - Number(lats[cols]) : 1,
  };
}

// The matrix hour that shows forecast hour h now.
export function hourIndex(view, h, nowMs = Date.now()) {
  const h0 = view.hour0Ms ? Math.max(0, Math.floor((nowMs - view.hour0Ms) / HOUR_MS)) : new Date(nowMs).getUTCHours();
  return Math.max(0, Math.min(view.hourCount - 1, h0 + (Number(h) || 0)));
}

// Bilinear value of one matrix at (lat, lon) for the hour starting at `offset`; NaN when any
// corner is missing.
export function sampleAt(view, matrix, offset, lat, lon) {
  const { rows, cols } = view;
  if (!matrix || rows < 1 || cols < 1) return NaN;
  const fr = Math.max(0, Math.min(rows - 1, (view.latTop - lat) / view.latStep));
  const r0 = Math.max(0, Math.min(rows - 2, Math.floor(fr)));
  const r1 = Math.min(rows - 1, r0 + 1);
  const wr = fr - r0;
  let fc = ((lon + 180) / 360) * cols;
  if (fc < 0) fc += cols;
  const fl = Math.floor(fc);
  const c0 = ((fl % cols) + cols) % cols;
  const wc = fc - fl;
  const c1 = (c0 + 1) % cols;
  const at = (r, c) => matrix[offset + r * cols + c];
  const a = at(r0, c0), b = at(r0, c1), c = at(r1, c0), d = at(r1, c1);
  return a * (1 - wc) * (1 - wr) + b * wc * (1 - wr) + c * (1 - wc) * wr + d * wc * wr;
}

const T = [[-40, 120, 0, 200, 220], [-30, 70, 30, 200, 220], [-20, 40, 80, 220, 220], [-10, 30, 140, 240, 220], [0, 60, 200, 220, 220], [10, 120, 240, 180, 220], [20, 220, 240, 90, 230], [30, 255, 180, 50, 240], [40, 255, 80, 30, 240], [50, 200, 0, 0, 240]];
export const COLOR_RAMPS = Object.freeze({
  temperature_2m: T,
  apparent_temperature: T,
  wind_speed_10m: [[0, 30, 100, 200, 140], [4, 80, 170, 230, 170], [8, 120, 220, 180, 200], [12, 180, 240, 100, 220], [16, 240, 220, 60, 230], [20, 255, 180, 40, 240], [25, 255, 120, 40, 240], [30, 240, 60, 40, 240], [40, 180, 0, 40, 240]],
  wind_gusts_10m: [[0, 30, 100, 200, 140], [5, 80, 170, 230, 170], [10, 120, 220, 180, 200], [15, 180, 240, 100, 220], [20, 240, 220, 60, 230], [25, 255, 180, 40, 240], [30, 255, 120, 40, 240], [40, 240, 60, 40, 240], [50, 180, 0, 40, 240]],
  precipitation: [[0, 0, 0, 0, 0], [0.1, 180, 220, 255, 100], [0.5, 120, 200, 255, 160], [2, 60, 160, 255, 200], [5, 60, 200, 140, 220], [10, 240, 220, 60, 230], [20, 255, 140, 40, 240], [40, 255, 40, 60, 240]],
  cloud_cover: [[0, 255, 255, 255, 0], [25, 255, 255, 255, 60], [50, 255, 255, 255, 130], [75, 240, 240, 240, 180], [100, 220, 220, 220, 220]],
  pressure_msl: [[940, 90, 0, 160, 200], [970, 60, 90, 220, 200], [990, 120, 180, 240, 180], [1010, 255, 255, 255, 130], [1020, 255, 230, 140, 200], [1030, 255, 180, 60, 220], [1050, 220, 0, 60, 230]],
  relative_humidity_2m: [[0, 180, 120, 60, 180], [25, 210, 180, 90, 180], [50, 230, 220, 140, 180], [75, 140, 200, 180, 200], [100, 60, 140, 200, 220]],
  dew_point_2m: [[-30, 120, 0, 200, 200], [-10, 30, 140, 240, 200], [0, 60, 200, 220, 210], [10, 120, 240, 180, 220], [20, 220, 240, 90, 230], [30, 255, 80, 30, 240]],
  uv_index: [[0, 120, 200, 120, 0], [2, 120, 200, 120, 180], [5, 240, 240, 80, 220], [7, 255, 180, 60, 230], [10, 240, 60, 40, 240], [12, 180, 0, 120, 240]],
  cape: [[0, 60, 140, 200, 0], [250, 120, 200, 180, 140], [500, 240, 220, 100, 200], [1500, 255, 140, 60, 230], [3000, 240, 60, 40, 240], [5000, 180, 0, 60, 240]],
});

export const rampFor = (variable) => COLOR_RAMPS[variable] ?? COLOR_RAMPS.temperature_2m;

// [r, g, b, a] (0..255) of value v on a ramp.
export function rampColor(ramp, v) {
  if (!Number.isFinite(v)) return [0, 0, 0, 0];
  const first = ramp[0];
  const last = ramp[ramp.length - 1];
  if (v <= first[0]) return first.slice(1);
  if (v >= last[0]) return last.slice(1);
  for (let i = 1; i < ramp.length; i++) {
    const b = ramp[i];
    if (v <= b[0]) {
      const a = ramp[i - 1];
      const t = (v - a[0]) / (b[0] - a[0]);
      return [1, 2, 3, 4].map((k) => a[k] + (b[k] - a[k]) * t);
    }
  }
  return last.slice(1);
}

// RGBA pixels of one hour of one variable, W = cols × cell by H = max(1, (rows − 1) × cell), in
// Web Mercator rows between ±85.0511°.
export function paintPixels(view, matrix, offset, ramp) {
  const cell = view.rows >= 30 ? 14 : 24;
  const W = Math.max(1, view.cols * cell);
  const H = Math.max(1, (view.rows - 1) * cell);
  const out = new Uint8ClampedArray(W * H * 4);
  if (!matrix || matrix.length < offset + view.gridCount || view.gridCount === 0) return { width: W, height: H, data: out };
  const M = Math.log(Math.tan(Math.PI / 4 + (MERCATOR_EDGE * Math.PI) / 360));
  const { rows, cols } = view;
  const rowOf = new Float64Array(H);
  for (let y = 0; y < H; y++) {
    const m = H > 1 ? M - (2 * M * y) / (H - 1) : 0;
    const lat = ((2 * Math.atan(Math.exp(m)) - Math.PI / 2) * 180) / Math.PI;
    rowOf[y] = Math.max(0, Math.min(rows - 1, (view.latTop - lat) / view.latStep));
  }
  for (let y = 0; y < H; y++) {
    const fr = rowOf[y];
    const r0 = Math.min(rows - 1, Math.floor(fr));
    const r1 = Math.min(rows - 1, r0 + 1);
    const wr = fr - r0;
    for (let x = 0; x < W; x++) {
      const fc = (x / W) * cols;
      const c0 = Math.floor(fc) % cols;
      const c1 = (c0 + 1) % cols;
      const wc = fc - Math.floor(fc);
      const at = (r, c) => matrix[offset + r * cols + c];
      const v = at(r0, c0) * (1 - wc) * (1 - wr) + at(r0, c1) * wc * (1 - wr) + at(r1, c0) * (1 - wc) * wr + at(r1, c1) * wc * wr;
      const [r, g, b, a] = rampColor(ramp, v);
      const i = (y * W + x) * 4;
      out[i] = r;
      out[i + 1] = g;
      out[i + 2] = b;
      out[i + 3] = a;
    }
  }
  return { width: W, height: H, data: out };
}

// The world copies' offsets in view: 0 first, then ±1, ±2, ±3 where they lie in the view.
export function worldCopies(x0, worldWidth, viewWidth) {
  if (![x0, worldWidth, viewWidth].every(Number.isFinite) || worldWidth <= 0 || viewWidth <= 0) return [0];
  const a = -x0 / worldWidth - 0.5;
  const b = (viewWidth - x0) / worldWidth + 0.5;
  const kmin = Number.isInteger(a) ? a + 1 : Math.ceil(a);
  const kmax = Number.isInteger(b) ? b - 1 : Math.floor(b);
  const out = [0];
  for (let f = 1; f <= 3; f++) {
    if (-f >= kmin && -f <= kmax) out.push(-f);
    if (f >= kmin && f <= kmax) out.push(f);
  }
  return out;
}

// A latitude's place down a Web Mercator world of width 1, as the map computes it (0 at the top
// edge, 0.5 at the equator).
export function mercatorY(lat) {
  return (180 - (180 / Math.PI) * Math.log(Math.tan(Math.PI / 4 + (lat * Math.PI) / 360))) / 360;
}

// mercatorY for the particles (±85°), a cubic Hermite curve through its values and slopes every
// 0.1° (a table of 27 KB made at first use, small enough to stay in the processor's cache while
// the particles read it in no order): within 4e-10 of a world's width of mercatorY, under a
// thousandth of a pixel up to zoom 12 and under a twentieth at zoom 18.
const MERC_STEP = 0.1;
const MERC_SPANS = Math.round(170 / MERC_STEP);
let MERC_TABLE = null;
function mercatorTable() {
  if (MERC_TABLE) return MERC_TABLE;
  // Per row: the value at -85 + i × step, and the slope times the step.
  const t = new Float64Array((MERC_SPANS + 1) * 2);
  for (let i = 0; i <= MERC_SPANS; i++) {
    const lat = -85 + i * MERC_STEP;
    t[2 * i] = mercatorY(lat);
    t[2 * i + 1] = -MERC_STEP / (360 * Math.cos((lat * Math.PI) / 180));
  }
  return (MERC_TABLE = t);
}
export function particleMercatorY(lat) {
  return tableMercatorY(mercatorTable(), lat);
}
function tableMercatorY(table, lat) {
  const f = (lat + 85) / MERC_STEP;
  const i = Math.floor(f);
  if (!(i >= 0 && i < MERC_SPANS)) return mercatorY(lat);
  const j = 2 * i;
  const s = f - i;
  const y0 = table[j];
  const y1 = table[j + 2];
  // Hermite form: y0 + s·m0 + s²·(3(y1 − y0) − 2m0 − m1) + s³·(2(y0 − y1) + m0 + m1).
  const m0 = table[j + 1];
  const m1 = table[j + 3];
  const d = y1 - y0;
  return y0 + s * (m0 + s * (3 * d - 2 * m0 - m1 + s * (m0 + m1 - 2 * d)));
}

// One step of a particle carried by speed s (m/s) from direction d (degrees the wind comes from).
// Returns the new position, or null when the particle must respawn (no wind, or past ±85°).
// Longitude wraps past ±180° (wrapped: true, nothing is drawn for that step).
// `out` (optional) is filled and returned in place of a new object.
export function stepParticle(p, s, d, out = {}) {
  if (!Number.isFinite(s) || !Number.isFinite(d)) return null;
  const theta = ((((d + 180) % 360) + 360) % 360) * (Math.PI / 180);
  const lat = p.lat + Math.cos(theta) * s * PARTICLE_STEP;
  let lon = p.lon + Math.sin(theta) * s * PARTICLE_STEP;
  if (lat > 85 || lat < -85) return null;
  let wrapped = false;
  if (lon > 180) {
    lon -= 360;
    wrapped = true;
  } else if (lon < -180) {
    lon += 360;
    wrapped = true;
  }
  out.lon = lon;
  out.lat = lat;
  out.wrapped = wrapped;
  return out;
}

// Speed and direction at a point from the grid's u and v, so that a blend across 350° and 10°
// gives north, not south.
export function windAt(view, speed, direction, offset, lat, lon) {
  const s = sampleAt(view, speed, offset, lat, lon);
  if (!Number.isFinite(s)) return [NaN, NaN];
  const u = sampleUV(view, speed, direction, offset, lat, lon, Math.sin);
  const v = sampleUV(view, speed, direction, offset, lat, lon, Math.cos);
  if (!Number.isFinite(u) || !Number.isFinite(v)) return [NaN, NaN];
  const d = (Math.atan2(u, v) * 180) / Math.PI;
  return [s, (d + 360) % 360];
}

// windAt for one hour of one pair of grids, as the particles ask it every frame: the products
// speed × sin and speed × cos of each node are worked out once, and each point's lattice cell once
// for all three blends; the answers are windAt's to the bit. { speed, direction, offset, at(lat,
// lon), into(lat, lon, out), stepInto(lat, lon, out) }: `into` writes speed and direction into
// out[0] and out[1]; `stepInto`, the per-frame loop's, a particle's whole step.
export function windSampler(view, speed, direction, offset) {
  const { rows, cols } = view;
  const n = rows * cols;
  const u = new Float64Array(n);
  const v = new Float64Array(n);
  // The hour's speeds in a typed array of their own (exact for any input: a float32 or double
  // widens without change), so that every blend reads one kind of array.
  const sp = new Float64Array(n);
  for (let j = 0; j < n; j++) {
    const i = offset + j;
    sp[j] = speed[i];
    u[j] = speed[i] * Math.sin((direction[i] * Math.PI) / 180);
    v[j] = speed[i] * Math.cos((direction[i] * Math.PI) / 180);
  }
  const { latTop, latStep } = view;
  const usable = !!speed && rows >= 1 && cols >= 1;
  // The blends at a point: returns the speed and leaves u and v in out[1] and out[2] (NaN speed
  // where any blend is not a number).
  const uvInto = (lat, lon, out) => {
    if (!usable) return NaN;
    const fr = Math.max(0, Math.min(rows - 1, (latTop - lat) / latStep));
    const r0 = Math.max(0, Math.min(rows - 2, Math.floor(fr)));
    const r1 = Math.min(rows - 1, r0 + 1);
    const wr = fr - r0;
    let fc = ((lon + 180) / 360) * cols;
    if (fc < 0) fc += cols;
    const fl = Math.floor(fc);
    const c0 = ((fl % cols) + cols) % cols;
    const wc = fc - fl;
    const c1 = (c0 + 1) % cols;
    const a = r0 * cols + c0, b = r0 * cols + c1, c = r1 * cols + c0, d = r1 * cols + c1;
    const s = sp[a] * (1 - wc) * (1 - wr) + sp[b] * wc * (1 - wr) + sp[c] * (1 - wc) * wr + sp[d] * wc * wr;
    if (!Number.isFinite(s)) return NaN;
    const uu = u[a] * (1 - wc) * (1 - wr) + u[b] * wc * (1 - wr) + u[c] * (1 - wc) * wr + u[d] * wc * wr;
    const vv = v[a] * (1 - wc) * (1 - wr) + v[b] * wc * (1 - wr) + v[c] * (1 - wc) * wr + v[d] * wc * wr;
    if (!Number.isFinite(uu) || !Number.isFinite(vv)) return NaN;
    out[1] = uu;
    out[2] = vv;
    return s;
  };
  const into = (lat, lon, out) => {
    const uv = [NaN, NaN, NaN];
    const s = uvInto(lat, lon, uv);
    out[0] = s;
    out[1] = Number.isFinite(s) ? ((Math.atan2(uv[1], uv[2]) * 180) / Math.PI + 360) % 360 : NaN;
    return out;
  };
  const at = (lat, lon) => into(lat, lon, [NaN, NaN]);
  // A particle's step at a point, the same as stepParticle(p, ...at(lat, lon)) but without the
  // angle: out[0] the speed (NaN where there is no wind), out[1] and out[2] the degrees of
  // longitude and latitude it moves, downwind (a calm point moves it south, as a direction of 0
  // would).
  const stepInto = (lat, lon, out) => {
    const s = uvInto(lat, lon, out);
    if (!Number.isFinite(s)) {
      out[0] = NaN;
      return out;
    }
    const uu = out[1];
    const vv = out[2];
    const h = Math.sqrt(uu * uu + vv * vv);
    const k = s * PARTICLE_STEP;
    out[0] = s;
    if (h > 0) {
      out[1] = (-uu / h) * k;
      out[2] = (-vv / h) * k;
    } else {
      out[1] = 0;
      out[2] = -k;
    }
    return out;
  };
  // The nodes' speed, u and v side by side, for the field's own loop (advanceParticles).
  const suv = new Float64Array(3 * n);
  for (let j = 0; j < n; j++) {
    suv[3 * j] = sp[j];
    suv[3 * j + 1] = u[j];
    suv[3 * j + 2] = v[j];
  }
  return { speed, direction, offset, at, into, stepInto, lattice: { usable, rows, cols, latTop, latStep, suv } };
}

// The particle field: `count` slots in parallel typed arrays, each a position, the screen point of
// that position (valid in the frame `seen` names) and an age in frames, spread at random ages.
export function createParticles(count = PARTICLE_COUNT, random = Math.random) {
  const ps = {
    count,
    lon: new Float64Array(count),
    lat: new Float64Array(count),
    px: new Float64Array(count),
    py: new Float64Array(count),
    age: new Int32Array(count),
    seen: new Int32Array(count),
  };
  for (let i = 0; i < count; i++) {
    spawnParticle(ps, i, random);
    ps.age[i] = Math.floor(random() * PARTICLE_LIFE);
  }
  return ps;
}

// A new particle somewhere between ±85°.
export function spawnParticle(ps, i, random = Math.random) {
  ps.lon[i] = random() * 360 - 180;
  ps.lat[i] = random() * 170 - 85;
  ps.age[i] = 0;
  ps.seen[i] = -1;
}

// One frame of the field: every particle steps by the sampler's wind (stepInto's step, worked out
// inline), wraps at the date line (no segment that frame), respawns without wind, past ±85° or
// when old, and its segment on screen goes into the band of its speed: bands[k].xy holds x0, y0,
// x1, y1 in canvas pixels (screen point × ratio) of the world copy 0, bands[k].n the floats used.
// The frame's projection `view`: { flat, keep, stamp, worldW, shiftX, shiftY, vh, ratio, project }.
// A flat view's screen point is the world pixel (x from the longitude, y from the Mercator table)
// plus the shift; any other asks project(lon, lat) → { x, y }. With `keep` (the same flat view as
// the last frame, whose stamp was stamp − 1) a particle seen then starts where it ended.
// Segments leaving the view by more than 30 pixels above or below are not kept.
export function advanceParticles(ps, sampler, view, bands, random = Math.random) {
  const { count, lon, lat, px, py, age, seen } = ps;
  const { usable, rows, cols, latTop, latStep, suv } = sampler.lattice;
  const { flat, keep, stamp, worldW, shiftX, shiftY, vh, ratio, project } = view;
  const table = mercatorTable();
  const kx = worldW / 360;
  const rowsPerDegree = 1 / latStep;
  const colsPerDegree = cols / 360;
  for (let k = 0; k < bands.length; k++) bands[k].n = 0;
  for (let i = 0; i < count; i++) {
    const lat0 = lat[i];
    const lon0 = lon[i];
    // The wind here, blended as stepInto blends it (to rounding): speed s, step dlon, dlat in
    // degrees; NaN where any corner lacks a value.
    let s = NaN;
    let dlon = 0;
    let dlat = 0;
    if (usable) {
      const fr = Math.max(0, Math.min(rows - 1, (latTop - lat0) * rowsPerDegree));
      const r0 = Math.max(0, Math.min(rows - 2, Math.floor(fr)));
      const r1 = r0 + 1 < rows ? r0 + 1 : r0;
      const wr = fr - r0;
      let fc = (lon0 + 180) * colsPerDegree;
      if (fc < 0) fc += cols;
      const fl = Math.floor(fc);
      // The column as sampleAt wraps it, without the remainders where it lies in the lattice.
      const c0 = fl >= 0 && fl < cols ? fl : ((fl % cols) + cols) % cols;
      const wc = fc - fl;
      const c1 = c0 + 1 < cols ? c0 + 1 : 0;
      const a = 3 * (r0 * cols + c0), b = 3 * (r0 * cols + c1), c = 3 * (r1 * cols + c0), d = 3 * (r1 * cols + c1);
      const wa = (1 - wc) * (1 - wr), wb = wc * (1 - wr), wcc = (1 - wc) * wr, wd = wc * wr;
      const ss = suv[a] * wa + suv[b] * wb + suv[c] * wcc + suv[d] * wd;
      const uu = suv[a + 1] * wa + suv[b + 1] * wb + suv[c + 1] * wcc + suv[d + 1] * wd;
      const vv = suv[a + 2] * wa + suv[b + 2] * wb + suv[c + 2] * wcc + suv[d + 2] * wd;
      if (Number.isFinite(ss + uu + vv)) {
        s = ss;
        const h = Math.sqrt(uu * uu + vv * vv);
        const k = s * PARTICLE_STEP;
        if (h > 0) {
          const kh = k / h;
          dlon = -uu * kh;
          dlat = -vv * kh;
        } else {
          dlat = -k;
        }
      }
    }
    const lat1 = lat0 + dlat;
    let lon1 = lon0 + dlon;
    if (!Number.isFinite(s) || lat1 > 85 || lat1 < -85) {
      spawnParticle(ps, i, random);
      continue;
    }
    let ax, ay;
    if (keep && seen[i] === stamp - 1) {
      ax = px[i];
      ay = py[i];
    } else if (flat) {
      ax = (lon0 + 180) * kx + shiftX;
      ay = tableMercatorY(table, lat0) * worldW + shiftY;
    } else {
      const p = project(lon0, lat0);
      ax = p.x;
      ay = p.y;
    }
    let wrapped = false;
    if (lon1 > 180) {
      lon1 -= 360;
      wrapped = true;
    } else if (lon1 < -180) {
      lon1 += 360;
      wrapped = true;
    }
    lon[i] = lon1;
    lat[i] = lat1;
    if (wrapped) {
      if (++age[i] >= PARTICLE_LIFE) spawnParticle(ps, i, random);
      continue;
    }
    let bx, by;
    if (flat) {
      bx = (lon1 + 180) * kx + shiftX;
      by = tableMercatorY(table, lat1) * worldW + shiftY;
    } else {
      const p = project(lon1, lat1);
      bx = p.x;
      by = p.y;
    }
    px[i] = bx;
    py[i] = by;
    seen[i] = stamp;
    if (by >= -30 && by <= vh + 30) {
      const band = bands[BAND_OF_SPEED[Math.floor(Math.max(0, Math.min(40, s)))]];
      const xy = band.xy;
      const j = band.n;
      xy[j] = ax * ratio;
      xy[j + 1] = ay * ratio;
      xy[j + 2] = bx * ratio;
      xy[j + 3] = by * ratio;
      band.n = j + 4;
    }
    if (++age[i] >= PARTICLE_LIFE) spawnParticle(ps, i, random);
  }
}

// The bilinear blend of speed × f(direction) (f = sin gives the component towards the east of
// the direction the wind comes from, cos the one towards the north).
function sampleUV(view, speed, direction, offset, lat, lon, f) {
  const { rows, cols } = view;
  const fr = Math.max(0, Math.min(rows - 1, (view.latTop - lat) / view.latStep));
  const r0 = Math.max(0, Math.min(rows - 2, Math.floor(fr)));
  const r1 = Math.min(rows - 1, r0 + 1);
  const wr = fr - r0;
  let fc = ((lon + 180) / 360) * cols;
  if (fc < 0) fc += cols;
  const fl = Math.floor(fc);
  const c0 = ((fl % cols) + cols) % cols;
  const wc = fc - fl;
  const c1 = (c0 + 1) % cols;
  const at = (r, c) => {
    const i = offset + r * cols + c;
    return speed[i] * f((direction[i] * Math.PI) / 180);
  };
  return at(r0, c0) * (1 - wc) * (1 - wr) + at(r0, c1) * wc * (1 - wr) + at(r1, c0) * (1 - wc) * wr + at(r1, c1) * wc * wr;
}

// The particles' colours by wind speed band (m/s: below 4, 8, 14, 22, and above).
export const PARTICLE_COLOURS = ['#7fdbff', '#a6f0a6', '#fce181', '#ffb14e', '#ff4d4d'];

// particleBand by whole m/s from 0 to 40 (its bounds are whole numbers).
const BAND_OF_SPEED = Uint8Array.from({ length: 41 }, (_, v) => particleBand(v));

export function particleBand(s) {
  const v = Math.max(0, Math.min(40, s));
  if (v < 4) return 0;
  if (v < 8) return 1;
  if (v < 14) return 2;
  if (v < 22) return 3;
  return 4;
}

export function particleColour(s) {
  return PARTICLE_COLOURS[particleBand(s)];
}

// The page cache's key: sorted variables, model, provider.
export function gridKey(variables, model, provider) {
  return `${[...variables].sort().join(',')}|${model}|${provider}`;
}
