// Great-circle helpers, dead reckoning and the scene clock. Pure module.

export const EARTH_RADIUS_M = 6371000;
const RAD = Math.PI / 180;

export function haversineMeters(lat1, lon1, lat2, lon2) {
  const p1 = lat1 * RAD;
  const p2 = lat2 * RAD;
  const dp = (lat2 - lat1) * RAD;
  const dl = (lon2 - lon1) * RAD;
  const a = Math.sin(dp / 2) ** 2 + Math.cos(p1) * Math.cos(p2) * Math.sin(dl / 2) ** 2;
  return 2 * EARTH_RADIUS_M * Math.asin(Math.sqrt(Math.min(1, a)));
}

export function initialBearingDeg(lat1, lon1, lat2, lon2) {
  const p1 = lat1 * RAD;
  const p2 = lat2 * RAD;
  const dl = (lon2 - lon1) * RAD;
  const y = Math.sin(dl) * Math.cos(p2);
  const x = Math.cos(p1) * Math.sin(p2) - Math.sin(p1) * Math.cos(p2) * Math.cos(dl);
  const deg = Math.atan2(y, x) / RAD;
  return ((deg % 360) + 360) % 360;
}

const DR_MAX_AGE_S = 120;
const M_PER_DEG = 111320;

// Where an aircraft should be at t (Unix seconds) if it kept its speed and track since its report.
export function deadReckon(rec, t) {
  const dt = Math.max(0, t - rec.tServer);
  const vel = rec.vel;
  const hdg = rec.hdg;
  if (
    typeof vel === 'number' && Number.isFinite(vel) && vel !== 0 &&
    typeof hdg === 'number' && Number.isFinite(hdg) &&
    !rec.onGround && dt < DR_MAX_AGE_S
  ) {
    const d = vel * dt;
    const h = hdg * RAD;
    const lat = rec.lat + (d * Math.cos(h)) / M_PER_DEG;
    const lon = rec.lon + (d * Math.sin(h)) / (M_PER_DEG * Math.max(0.0001, Math.cos(rec.lat * RAD)));
    return [lon, lat];
  }
  return [rec.lon, rec.lat];
}

// The display position: the dead-reckoned one, minus what is left of the correction that lets a
// replaced report slide onto its new track instead of jumping.
export function smoothedPosition(rec, t, { smoothingMs = 600, nowMs = Date.now() } = {}) {
  const [lon, lat] = deadReckon(rec, t);
  if (rec.correctionStart && smoothingMs > 0) {
    const f = Math.max(0, 1 - (nowMs - rec.correctionStart) / smoothingMs);
    if (f > 0) return [lon - f * (rec.correctionLon || 0), lat - f * (rec.correctionLat || 0)];
  }
  return [lon, lat];
}

// The correction a new report needs so that it is first drawn where the previous one was.
export function correctionFor(prev, next, t, nowMs = Date.now()) {
  const [pl, pa] = deadReckon(prev, t);
  const [nl, na] = deadReckon(next, t);
  return { correctionLon: nl - pl, correctionLat: na - pa, correctionStart: nowMs };
}

export function isPlaybackLoaded(uiState) {
  return !!(uiState?.playback?.active && uiState.playback.meta);
}

export function sceneNowSeconds(uiState, nowMs = Date.now()) {
  if (isPlaybackLoaded(uiState)) return uiState.playback.currentTs;
  return nowMs / 1000;
}

export function sceneDate(uiState, nowMs = Date.now()) {
  if (isPlaybackLoaded(uiState)) return new Date(uiState.playback.currentTs * 1000);
  const w = uiState?.weather;
  const hour = w?.enabled ? Number(w.forecastHour) || 0 : 0;
  return new Date(nowMs + hour * 3600000);
}
