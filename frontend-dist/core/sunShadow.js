// Whether a point above the Earth is in sunlight: the Sun's direction from the low-precision solar
// formula, turned into the Earth-fixed frame by the Greenwich sidereal time, and a cylindrical
// shadow of the equatorial radius behind the planet. Pure; used by the aircraft details card and
// the alerts' "sunlit against a dark sky" rule.

const RAD = Math.PI / 180;
export const EARTH_RADIUS_KM = 6378.137;
const FLATTENING = 1 / 298.257223563;
const E2 = FLATTENING * (2 - FLATTENING);
const AU_KM = 149597870.7;

const mod = (x, m) => ((x % m) + m) % m;

// The Sun in the inertial (equatorial) frame, km.
export function sunInertial(tMs) {
  const n = tMs / 86400000 + 2440587.5 - 2451545;
  const g = (357.528 + 0.9856003 * n) * RAD;
  const l = (mod(280.46 + 0.9856474 * n, 360) + 1.915 * Math.sin(g) + 0.02 * Math.sin(2 * g)) * RAD;
  const e = 23.439 * RAD;
  return [AU_KM * Math.cos(l), AU_KM * Math.cos(e) * Math.sin(l), AU_KM * Math.sin(e) * Math.sin(l)];
}

// Greenwich mean sidereal time in radians (IAU 1982).
export function siderealTime(tMs) {
  const t = (tMs / 86400000 + 2440587.5 - 2451545) / 36525;
  const seconds = 67310.54841 + (876600 * 3600 + 8640184.812866) * t + 0.093104 * t * t - 6.2e-6 * t * t * t;
  return mod(seconds * (2 * Math.PI / 86400), 2 * Math.PI);
}

export function sunEarthFixed(tMs) {
  const [x, y, z] = sunInertial(tMs);
  const th = siderealTime(tMs);
  return [x * Math.cos(th) + y * Math.sin(th), -x * Math.sin(th) + y * Math.cos(th), z];
}

export function geodeticToEarthFixed(latDeg, lonDeg, heightKm) {
  const p = latDeg * RAD;
  const l = lonDeg * RAD;
  const n = EARTH_RADIUS_KM / Math.sqrt(1 - E2 * Math.sin(p) ** 2);
  return [(n + heightKm) * Math.cos(p) * Math.cos(l), (n + heightKm) * Math.cos(p) * Math.sin(l), (n * (1 - E2) + heightKm) * Math.sin(p)];
}

// Lit: on the Sun's side of the plane through the centre, or outside the shadow cylinder.
export function pointSunlit(latDeg, lonDeg, heightKm, tMs) {
  const s = sunEarthFixed(tMs);
  const p = geodeticToEarthFixed(latDeg, lonDeg, heightKm);
  const sl = Math.hypot(s[0], s[1], s[2]);
  const proj = (p[0] * s[0] + p[1] * s[1] + p[2] * s[2]) / sl;
  if (proj > 0) return true;
  return Math.hypot(p[0] - (proj * s[0]) / sl, p[1] - (proj * s[1]) / sl, p[2] - (proj * s[2]) / sl) > EARTH_RADIUS_KM;
}

// An aircraft above 1,000 m that is lit while the ground below it is in the dark.
export function aircraftSunlit(ac, tMs = Date.now()) {
  const alt = Number(ac?.alt);
  const lat = Number(ac?.lat);
  const lon = Number(ac?.lon);
  if (!(alt > 1000) || !Number.isFinite(lat) || !Number.isFinite(lon)) return false;
  return pointSunlit(lat, lon, alt / 1000, tMs) && !pointSunlit(lat, lon, 0, tMs);
}
