// The cameras layer's rules without the map or the page: which entries the store takes from each
// feeder, which are drawn, what a road camera's kind is, and the texts of the viewer and the
// data-health row. Pure module: node's test runner imports it.
import { rankForView } from '../../map/render.js';

const finite = (x) => typeof x === 'number' && Number.isFinite(x);
const str = (x) => (typeof x === 'string' ? x : '');

// True for an origin on this machine (the stand-ins of tests and the demo).
export function isLoopbackUrl(url) {
  try {
    const h = new URL(url).hostname;
    return h === '127.0.0.1' || h === 'localhost' || h === '[::1]' || h === '::1';
  } catch {
    return false;
  }
}

// Media sources: https, or plain http on loopback only. Anything else is dropped.
export function safeMediaUrl(url) {
  if (typeof url !== 'string' || !url) return null;
  try {
    const u = new URL(url);
    if (u.protocol === 'https:') return u.href;
    if (u.protocol === 'http:' && isLoopbackUrl(url)) return u.href;
  } catch {
    /* not a URL */
  }
  return null;
}

// A gateway list's http:// becomes https://, except on loopback.
export function upgradeHttp(url) {
  if (typeof url !== 'string') return url;
  if (/^http:\/\//i.test(url) && !isLoopbackUrl(url)) return `https://${url.slice(7)}`;
  return url;
}

export function hasPosition(e) {
  return e != null && typeof e === 'object' && e.id != null && e.id !== '' && finite(e.lat) && finite(e.lon);
}

// The catalogue's entries that the store takes (an id and a finite position).
export function catalogueEntries(reply) {
  const list = Array.isArray(reply?.cameras) ? reply.cameras : [];
  return list.filter(hasPosition);
}

// A gateway road camera as the store keeps it.
export function gatewayRoadEntry(raw) {
  const e = { ...raw };
  if (typeof e.stillUrl === 'string') e.stillUrl = upgradeHttp(e.stillUrl);
  if (typeof e.hlsUrl === 'string') e.hlsUrl = upgradeHttp(e.hlsUrl);
  e.road = true;
  e.roadKind = raw.kind === 'video' ? 'video' : 'still';
  e.city = str(raw.place);
  e.country = str(raw.region);
  return e;
}

export function isOffline(e) {
  return e?.road === true && e.status === 'offline';
}

// "video" or "still" for a road camera, null for any other.
export function effectiveRoadKind(e, settings) {
  if (!e || e.road !== true) return null;
  if (e.stillUrl && e.hlsUrl) {
    if (settings?.showRoadCamsVideo === true) return 'video';
    if (settings?.showRoadCamsStill === true) return 'still';
  }
  return e.roadKind === 'video' ? 'video' : 'still';
}

// The tags of the chosen categories, or null when none is chosen.
export function tagSetFor(selectedIds, categories) {
  const set = new Set();
  for (const c of categories) if (selectedIds?.has?.(c.id)) for (const t of c.tags) set.add(t);
  return set.size > 0 ? set : null;
}

export function isCameraShown(e, tagSet, settings) {
  if (!e) return false;
  if (e.road === true) {
    const kind = effectiveRoadKind(e, settings);
    const on = kind === 'video' ? settings?.showRoadCamsVideo === true : settings?.showRoadCamsStill === true;
    if (!on) return false;
    return !isOffline(e) || settings?.showRoadCamsOffline === true;
  }
  if (e.community === true) {
    if (settings?.showCommunityCams === false) return false;
  } else if (settings?.showYouTubeCams === false) return false;
  if (!tagSet || tagSet.size === 0) return true;
  if (!Array.isArray(e.tags)) return false;
  return e.tags.some((t) => tagSet.has(String(t).toLowerCase()));
}

export function roadValue(e, settings) {
  if (e?.road !== true) return null;
  return isOffline(e) ? 'offline' : effectiveRoadKind(e, settings);
}

// The drawn features: every shown entry in store order, capped around the view with the selected
// camera always kept.
export function cameraFeatures(store, { settings, tagSet, cap, box, center, selectedId }) {
  const items = [];
  for (const e of store.values()) {
    if (!finite(e.lat) || !finite(e.lon) || !isCameraShown(e, tagSet, settings)) continue;
    items.push({ key: e.id, name: e.name ?? null, lat: e.lat, lon: e.lon, community: e.community === true, road: roadValue(e, settings) });
  }
  const chosen = items.length <= cap ? items : rankForView(items, cap, box, center, selectedId ?? null);
  return chosen.map((it) => ({
    type: 'Feature',
    id: it.key,
    geometry: { type: 'Point', coordinates: [it.lon, it.lat] },
    // The name rides along for the exports (a camera's CSV row and GeoJSON feature carry it).
    properties: { id: it.key, name: it.name, community: it.community, road: it.road },
  }));
}

// ---- viewer texts ------------------------------------------------------------------------

const refreshSecOf = (e) => (finite(e?.refreshSec) && e.refreshSec > 0 ? e.refreshSec : 60);

export function stillPeriodMs(e) {
  return Math.max(15000, refreshSecOf(e) * 1000);
}

export function roadRowText(e, kind) {
  const credit = str(e.attribution) || str(e.source);
  const both = !!(e.stillUrl && e.hlsUrl);
  if (kind === 'video') return `live video · ${credit}${both ? ' · a still image is also published' : ''}`;
  const minutes = Math.max(1, Math.floor(refreshSecOf(e) / 60 + 0.5));
  return `still image, refreshed every ${minutes} min · ${credit}${both ? ' · live video is also available (Settings → Display → Road cameras — live video)' : ''}`;
}

const parseDate = (s) => {
  if (typeof s !== 'string' || !s) return null;
  const t = Date.parse(s);
  return Number.isFinite(t) ? t : null;
};

export function offlineStatusText(e, nowMs) {
  let age = '';
  const since = parseDate(e.offlineSince);
  if (since !== null) {
    const h = (nowMs - since) / 3600000;
    if (h < 1) age = ' (under an hour)';
    else if (h < 48) age = ` (about ${Math.round(h)} h)`;
    else age = ` (about ${Math.round(h / 24)} days)`;
  }
  return `⚠ Offline at last check${age} — kept in the list and retried automatically`;
}

export function staleFrameText(e, nowMs) {
  if (e?.road !== true || (e.status !== 'offline' && e.status !== 'unavailable')) return '';
  const since = parseDate(e.offlineSince);
  if (since === null || since > nowMs) {
    return 'Last frame appears stale — the agency still serves an old image (unknown date); the camera failed its last health check.';
  }
  const d = Math.floor((nowMs - since) / 86400000);
  const span = d === 0 ? 'less than a day' : d === 1 ? '1 day' : `${d} days`;
  const date = new Date(since).toISOString().slice(0, 10);
  return `Last frame appears stale — the agency still serves an old image (dated ${date} or earlier); the camera has been offline for ${span}.`;
}

export function frameRequestUrl(stillUrl, nowMs) {
  return `${stillUrl}${stillUrl.includes('?') ? '&' : '?'}t=${nowMs}`;
}

export function stampText(lastLoadMs, periodMs, nowMs) {
  if (lastLoadMs == null) return 'fetching…';
  const s = Math.round((nowMs - lastLoadMs) / 1000);
  const age = s < 5 ? 'just now' : s < 60 ? `${s}s ago` : `${Math.floor(s / 60)}m ago`;
  const n = Math.max(0, Math.round((periodMs - (nowMs - lastLoadMs)) / 1000));
  return `Frame fetched ${age} · next in ${n}s`;
}

export function isGatewayFrameUrl(url, gatewayHost) {
  if (!gatewayHost) return false;
  try {
    const u = new URL(url);
    return u.protocol === 'https:' && u.hostname.toLowerCase() === String(gatewayHost).toLowerCase();
  } catch {
    return false;
  }
}

// The embedded page of a catalogue or community camera, or null. Outside pages: https only, or a
// loopback stand-in of the video platform.
export function embedSource(e, youtubeBase) {
  const yt = String(youtubeBase || 'https://www.youtube.com').replace(/\/+$/, '');
  if (typeof e.videoId === 'string' && e.videoId) {
    return `${yt}/embed/${encodeURIComponent(e.videoId)}?autoplay=1&mute=0&playsinline=1&rel=0`;
  }
  if (typeof e.channelId === 'string' && e.channelId) {
    return `${yt}/embed/live_stream?channel=${encodeURIComponent(e.channelId)}&autoplay=1&mute=0&playsinline=1`;
  }
  if (e.type === 'iframe' && typeof e.url === 'string') {
    return safeMediaUrl(e.url);
  }
  return null;
}

export function searchWords(e) {
  if (typeof e.youtubeSearch === 'string' && e.youtubeSearch.trim()) return e.youtubeSearch;
  if (e.youtubeSearch === true) return str(e.name);
  return null;
}

export function youtubeSearchUrl(words, youtubeBase) {
  const yt = String(youtubeBase || 'https://www.youtube.com').replace(/\/+$/, '');
  return `${yt}/results?search_query=${encodeURIComponent(`${words} live`)}&sp=EgJAAQ%253D%253D`;
}

export function headingIcon(e, kind) {
  if (e.community === true) return '🟣';
  if (e.road === true) return kind === 'video' ? '🟢' : '⚪';
  return '📹';
}

export function hintText(e, kind) {
  if (e.road === true && kind === 'video') return 'Agency streams go offline for maintenance and roadworks. If the player errors, try a nearby camera.';
  if (e.road === true) return 'A still frame the agency refreshes periodically, not continuous video. It updates while this panel is open.';
  return 'Live streams can go offline at any time. If the embedded player shows an error, use the YouTube link above — it opens live results in your default browser where the stream will work even if our embedded ID is stale.';
}

// ---- data health -------------------------------------------------------------------------

export function cameraHealthFromReply(reply, count, nowS) {
  if (reply?.cached === true) {
    return {
      source: 'cache', count, at: nowS, error: null,
      cachedAtUnix: finite(reply.cachedAtUnix) ? reply.cachedAtUnix : null,
      ageHours: finite(reply.cacheAgeHours) ? reply.cacheAgeHours : 0,
    };
  }
  return { source: 'gateway', count, at: nowS, error: null };
}
