// The playback bar's pure helpers: time and speed texts, the speed steps, where seeks and frame
// steps land, which layers a recording shows, and the bar's label texts. No DOM, no bridge.

import { formatDuration } from '../../core/units.js';

export { formatDuration };

export const PLAYBACK_SPEEDS = Object.freeze([0.125, 0.25, 0.5, 1, 2, 4, 8, 16, 25, 50]);
export const PLAYBACK_TICK_MS = 200;
export const SPINNER_DELAY_MS = 200;
export const LATE_START_NOTICE_S = 30;
export const PLAYBACK_DOMAINS = Object.freeze(['aircraft', 'ships', 'satellites', 'ground']);

const pad2 = (n) => String(n).padStart(2, '0');

const FRACTION_SPEEDS = new Map([[0.5, '½×'], [0.25, '¼×'], [0.125, '⅛×']]);

export function formatSpeed(v) {
  if (FRACTION_SPEEDS.has(v)) return FRACTION_SPEEDS.get(v);
  return `${v}×`;
}

export function formatUtcClock(seconds) {
  const d = new Date(Math.floor(seconds) * 1000);
  return `${pad2(d.getUTCHours())}:${pad2(d.getUTCMinutes())}:${pad2(d.getUTCSeconds())} UTC`;
}

export function formatLocalClock(seconds) {
  const d = new Date(Math.floor(seconds) * 1000);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

// The speed one step slower (-1) or faster (+1), clamped to the list; an unknown speed steps
// from 1.
export function steppedSpeed(speed, step) {
  let i = PLAYBACK_SPEEDS.indexOf(speed);
  if (i < 0) i = PLAYBACK_SPEEDS.indexOf(1);
  return PLAYBACK_SPEEDS[Math.min(PLAYBACK_SPEEDS.length - 1, Math.max(0, i + step))];
}

export function firstFrameTime(frameTimes, startTs) {
  if (Array.isArray(frameTimes) && frameTimes.length > 0) return frameTimes[0];
  return startTs || 0;
}

// Where ⏪ / ⏩ land: inside [first frame, end].
export function seekTarget(currentTs, seconds, first, endTs) {
  return Math.min(endTs, Math.max(first, currentTs + seconds));
}

// The recorded frame time a ⏮ / ⏭ step lands on, or null when there is none that way.
export function stepTarget(frameTimes, currentTs, direction) {
  if (!Array.isArray(frameTimes) || frameTimes.length === 0) return null;
  if (direction > 0) return frameTimes.find((t) => t > currentTs) ?? null;
  for (let i = frameTimes.length - 1; i >= 0; i--) if (frameTimes[i] < currentTs) return frameTimes[i];
  return null;
}

// Whether a recorded frame time lies in (fromTs, toTs]: a tick that crosses none holds the frame
// it already has. Always true without a previous time or when going back.
export function crossesFrame(frameTimes, fromTs, toTs) {
  if (fromTs === null || fromTs === undefined || toTs < fromTs) return true;
  const list = Array.isArray(frameTimes) ? frameTimes : [];
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid] <= fromTs) lo = mid + 1;
    else hi = mid;
  }
  return lo < list.length && list[lo] <= toTs;
}

export function isContainerPath(path) {
  return typeof path === 'string' && path.toLowerCase().endsWith('.kvex');
}

const COUNT_KEY = { aircraft: 'aircraftCount', ships: 'shipsCount', satellites: 'satellitesCount', ground: 'groundCount' };

// Which layers show while a recording plays: the recorded domains by the scene and the data the
// summary counts; cameras, airports and seaports by the scene (or the user's switches without one).
export function playbackLayers(scene, summary, userSwitches = {}) {
  const out = {};
  const sc = scene && typeof scene === 'object' ? scene : null;
  const layers = sc && sc.layers && typeof sc.layers === 'object' ? sc.layers : {};
  for (const d of PLAYBACK_DOMAINS) {
    const hasData = Number(summary?.[COUNT_KEY[d]]) > 0;
    if (!sc) out[d] = hasData;
    else if (Array.isArray(sc.recordedDomains)) out[d] = layers[d] === true || sc.recordedDomains.includes(d) || hasData;
    else out[d] = d in layers ? !!layers[d] : hasData;
  }
  for (const d of ['cameras', 'airports', 'seaports']) out[d] = sc ? layers[d] === true : !!userSwitches[d];
  return out;
}

// "{object part} · {n} events" for the bar's label.
export function playbackLabel(summary) {
  const label = summary?.objectLabel;
  const kind = String(summary?.fileKind ?? '');
  let part;
  if (!label) part = 'all objects';
  else if (kind === 'session') part = label;
  else part = `${label} (${kind.replace(/^tracked_/, '')})`;
  return `${part} · ${Number(summary?.eventCount) || 0} events`;
}

export function lateStartText(summary, gapSeconds, first) {
  const what = summary?.fileKind === 'session' ? 'this recording' : 'this file';
  return `Nothing was captured before the first frame of ${what} — its first ${formatDuration(gapSeconds)} has nothing for the layers it recorded, so playback starts at ${formatUtcClock(first)}.`;
}

export function damagedLoadText(eventCount) {
  const n = Number(eventCount) || 0;
  return `Part of this recording could not be read — playing back the ${n} event${n === 1 ? '' : 's'} that survived. Recordings made from now on are written in complete chunks.`;
}

// The line under the bar: the recorded scene, what shows, weather, and the way back.
export function describePlaybackScene({ scene, layers, liveScene, describeScene = () => '' }) {
  const parts = [];
  const sceneText = describeScene(scene);
  if (sceneText) parts.push(sceneText);
  const shown = PLAYBACK_DOMAINS.filter((d) => layers?.[d]);
  if (shown.length) parts.push(`showing ${shown.join(', ')}`);
  const wl = scene?.weather?.layers;
  if (Array.isArray(wl) ? wl.length > 0 : !!(wl && typeof wl === 'object' && Object.keys(wl).length)) parts.push('live weather');
  if (liveScene) parts.push('live view restored on ⏹');
  return parts.join(' · ');
}
