// The imagery overlays' pure rules: the satellite mosaic's date and tile template, the cloud
// frames' times and WMS template, and the radar index: which tile host and frame paths are taken,
// which frames make the list, the re-add back-off and the frame keys.

export const HOUR3_MS = 10_800_000;
export const DAY_MS = 86_400_000;
// Frames kept from the radar index, and nowcast entries read at most.
export const RADAR_FRAME_CAP = 10;
export const NOWCAST_CAP = 10;
export const RETRY_FIRST_MS = 6000;
export const RETRY_MAX_MS = 180_000;

const pad = (n, w = 2) => String(n).padStart(w, '0');

// The UTC calendar date of yesterday (relative to nowMs) as YYYY-MM-DD.
export function mosaicDate(nowMs) {
  const d = new Date(nowMs - DAY_MS);
  return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
}

export const mosaicTemplate = (host, date) =>
  `${host}/wmts/epsg3857/best/VIIRS_NOAA20_CorrectedReflectance_TrueColor/default/${date}/GoogleMapsCompatible_Level9/{z}/{y}/{x}.jpg`;

// The start times of `count` three-hour slots, oldest first, ending at the slot before the current
// one, as ISO texts with milliseconds.
export function cloudFrameTimes(nowMs, count = 8) {
  const base = Math.floor(nowMs / HOUR3_MS) * HOUR3_MS - HOUR3_MS;
  const out = [];
  for (let k = count - 1; k >= 0; k--) out.push(new Date(base - k * HOUR3_MS).toISOString());
  return out;
}

export const cloudTemplate = (host, layer, time) =>
  `${host}/geoserver/wms?service=WMS&version=1.1.1&request=GetMap&layers=${layer}&styles=&format=image/png&transparent=true&width=256&height=256&srs=EPSG:3857&bbox={bbox-epsg-3857}&TIME=${time}`;

// A frame path is taken only as plain segments below the tile host: "/", letters, digits, "_",
// "-" and ".", no empty or ".." segment, so it cannot name another host, climb out of the tile
// tree or carry a query or fragment into the tile URL.
export function isPlainPath(path) {
  if (typeof path !== 'string' || path.length < 2 || path.length > 200) return false;
  if (!/^\/[A-Za-z0-9_.\-/]+$/.test(path)) return false;
  return path.slice(1).split('/').every((s) => s !== '' && s !== '.' && s !== '..');
}

// Two different paths never give the same key: letters and digits stay, "/" becomes "-" and any
// other character "_" with its two hex digits ("." → "_2e").
export function frameKey(path) {
  let out = '';
  for (const ch of path) {
    if (/[A-Za-z0-9]/.test(ch)) out += ch;
    else if (ch === '/') out += '-';
    else out += `_${ch.codePointAt(0).toString(16).padStart(2, '0')}`;
  }
  return out;
}

export const trimSlashes = (u) => String(u ?? '').replace(/\/+$/, '');

// The index as the page may use it: { ok: true, host, past, nowcast, dropped } or { ok: false,
// reason }. The tile host must be the configured radar tile endpoint; entries whose path is not
// plain (or whose time is not a number) are dropped and listed in `dropped`; nowcast is read up to
// its cap, past from its last ten entries.
export function acceptRadarIndex(index, tileEndpoint) {
  if (!index || typeof index !== 'object') return { ok: false, reason: 'the index is not an object' };
  const host = trimSlashes(index.host);
  const allowed = trimSlashes(tileEndpoint);
  if (!host || host !== allowed) return { ok: false, reason: `tile host ${JSON.stringify(String(index.host ?? ''))} is not ${allowed}` };
  const dropped = [];
  const take = (list, from, to) => {
    const out = [];
    for (const e of Array.isArray(list) ? list.slice(from, to) : []) {
      if (e && isPlainPath(e.path) && Number.isFinite(Number(e.time))) out.push({ time: Number(e.time), path: e.path });
      else dropped.push(String(e?.path ?? ''));
    }
    return out;
  };
  // Only the last ten past entries can make the list.
  const past = take(index.radar?.past, -RADAR_FRAME_CAP);
  const nowcast = take(index.radar?.nowcast, 0, NOWCAST_CAP);
  return { ok: true, host, past, nowcast, dropped };
}

// The frames an index gives: the last ten entries of past followed by nowcast, each with its key
// and tile template, and how many of them are nowcast.
export function radarEntries(accepted) {
  const all = [...accepted.past, ...accepted.nowcast].slice(-RADAR_FRAME_CAP);
  const entries = all.map((e) => ({ key: frameKey(e.path), time: e.time, url: `${accepted.host}${e.path}/256/{z}/{x}/{y}/2/1_1.png` }));
  return { entries, nowcastCount: Math.min(accepted.nowcast.length, entries.length) };
}

// Where the first list starts: the newest observed frame.
export const firstPosition = (length, nowcastCount) => Math.max(0, length - Math.min(nowcastCount, length) - 1);

// The wait after the re-add numbered `retries` (1 for the first).
export const retryDelay = (retries) => Math.min(RETRY_FIRST_MS * 3 ** (retries - 1), RETRY_MAX_MS);
