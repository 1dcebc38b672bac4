// Approximate sun position, the night polygon and the twilight gradient. The math is pure; only
// twilightImage touches a canvas.

const RAD = Math.PI / 180;
export const TWILIGHT_SIZE = 512;

// Solar coordinates by the US Naval Observatory's low-precision formulas.
export function subsolarPoint(date) {
  const ms = date instanceof Date ? date.getTime() : Number(date);
  const n = ms / 86400000 + 2440587.5 - 2451545;
  const g = mod(357.529 + 0.98560028 * n, 360);
  const lambda = mod(280.459 + 0.98564736 * n + 1.915 * Math.sin(g * RAD) + 0.02 * Math.sin(2 * g * RAD), 360);
  const eps = 23.439 - 0.00000036 * n;
  const alpha = Math.atan2(Math.cos(eps * RAD) * Math.sin(lambda * RAD), Math.cos(lambda * RAD)) / RAD;
  const decl = Math.asin(Math.sin(eps * RAD) * Math.sin(lambda * RAD)) / RAD;
  let gmst = mod(18.697374558 + 24.06570982441908 * n, 24);
  if (gmst < 0) gmst += 24;
  const lon = mod((alpha / 15 - gmst) * 15 + 540, 360) - 180;
  return { lat: decl, lon };
}

function mod(x, m) {
  return ((x % m) + m) % m;
}

// The outline of the side where the sun's centre is below the horizon.
export function nightRing(date) {
  const { lat: decl, lon: sunLon } = subsolarPoint(date);
  const d = decl * RAD;
  if (Math.abs(d) < 1e-6) {
    // At an equinox instant the terminator is two meridians.
    const a = sunLon + 90;
    const ring = [];
    for (let i = 0; i <= 180; i++) ring.push([a + i, 90]);
    for (let i = 180; i >= 0; i--) ring.push([a + i, -90]);
    ring.push(ring[0]);
    return ring;
  }
  const darkPole = decl > 0 ? -90 : 90;
  const ring = [];
  const tanD = Math.tan(d);
  for (let u = -180; u <= 180; u++) {
    const h = (u - sunLon) * RAD;
    const lat = Math.atan(-Math.cos(h) / tanD) / RAD;
    ring.push([u, Math.max(-90, Math.min(90, lat))]);
  }
  ring.push([180, darkPole], [-180, darkPole], ring[0]);
  return ring;
}

export function nightPolygon(date) {
  return {
    type: 'FeatureCollection',
    features: [{ type: 'Feature', properties: {}, geometry: { type: 'Polygon', coordinates: [nightRing(date)] } }],
  };
}

// Darkness 0..1 from full daylight at sunset to full night at -18° (astronomical twilight), eased.
export function darkness(altitudeDeg) {
  if (altitudeDeg >= 0) return 0;
  if (altitudeDeg <= -18) return 1;
  const k = -altitudeDeg / 18;
  return k * k * (3 - 2 * k);
}

// RGBA pixels of the twilight gradient on the Web Mercator grid of the night-grad image.
export function twilightPixels(date, nightOpacity, out = new Uint8ClampedArray(TWILIGHT_SIZE * TWILIGHT_SIZE * 4)) {
  const { lat: decl, lon: sunLon } = subsolarPoint(date);
  const sd = Math.sin(decl * RAD);
  const cd = Math.cos(decl * RAD);
  const n = TWILIGHT_SIZE;
  const cosH = new Float64Array(n);
  for (let c = 0; c < n; c++) cosH[c] = Math.cos((-180 + (360 * (c + 0.5)) / n - sunLon) * RAD);
  const alphaScale = 255 * nightOpacity;
  for (let r = 0; r < n; r++) {
    const v = 1 - (2 * (r + 0.5)) / n;
    const phi = 2 * Math.atan(Math.exp(Math.PI * v)) - Math.PI / 2;
    const sp = Math.sin(phi) * sd;
    const cp = Math.cos(phi) * cd;
    let i = r * n * 4;
    for (let c = 0; c < n; c++, i += 4) {
      const s = Math.max(-1, Math.min(1, sp + cp * cosH[c]));
      const alt = Math.asin(s) / RAD;
      out[i] = 0;
      out[i + 1] = 10;
      out[i + 2] = 26;
      out[i + 3] = Math.floor(alphaScale * darkness(alt));
    }
  }
  return out;
}

let twilightCanvas = null;

export function twilightImage(date, nightOpacity) {
  if (!twilightCanvas) {
    twilightCanvas = document.createElement('canvas');
    twilightCanvas.width = TWILIGHT_SIZE;
    twilightCanvas.height = TWILIGHT_SIZE;
  }
  const ctx = twilightCanvas.getContext('2d');
  const img = ctx.createImageData(TWILIGHT_SIZE, TWILIGHT_SIZE);
  twilightPixels(date, nightOpacity, img.data);
  ctx.putImageData(img, 0, 0);
  return twilightCanvas.toDataURL('image/png');
}
