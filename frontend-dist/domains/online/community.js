// Posting one's own live camera to the community layer: a small dialog for the stream's address
// and a name, then a click on the map for its position, then `community_submit`; the gateway
// checks the stream and its refusal reaches the user word for word.

const ID_RUN = /[A-Za-z0-9_-]{10,12}/y;
const MARKERS = ['youtu.be/', 'v=', '/live/', '/embed/'];

export const EMPTY_NAME_TOAST = 'Give the camera a name (e.g. "Harbour east view")';

export function extractYouTubeId(text) {
  const s = String(text ?? '');
  // The first place in the text where a marker is followed by an id run.
  let best = null;
  for (const marker of MARKERS) {
    for (let at = s.indexOf(marker); at !== -1; at = s.indexOf(marker, at + 1)) {
      ID_RUN.lastIndex = at + marker.length;
      const m = ID_RUN.exec(s);
      if (m) {
        if (best === null || at < best.at) best = { at, id: m[0] };
        break;
      }
    }
  }
  if (best) return best.id;
  return /^[A-Za-z0-9_-]{10,12}$/.test(s) ? s : null;
}

// The community cameras as camera-store entries, keyed "ugc-" + video id; entries without an id
// or finite coordinates are left out.
export function communityEntries(answer) {
  const list = Array.isArray(answer?.cameras) ? answer.cameras : [];
  const out = [];
  for (const c of list) {
    if (typeof c?.videoId !== 'string' || !c.videoId) continue;
    if (!Number.isFinite(c.lat) || !Number.isFinite(c.lon)) continue;
    out.push({
      id: `ugc-${c.videoId}`, kind: 'community', community: true, videoId: c.videoId, name: String(c.name ?? c.videoId),
      lat: c.lat, lon: c.lon, tags: Array.isArray(c.tags) ? c.tags.filter((t) => typeof t === 'string') : [],
    });
  }
  return out;
}

// doc, map, invoke, toast, refresh() → the community-camera refresh after a successful post.
export function createCommunityPost({ doc, map, invoke, toast, refresh }) {
  let pendingCommunityPost = null;
  const el = (id) => doc.getElementById(id);

  function openCommunityPost() {
    const m = el('ugc-modal');
    if (m) m.hidden = false;
  }

  async function onMapClick(e) {
    map.getCanvas().style.cursor = '';
    const post = pendingCommunityPost;
    pendingCommunityPost = null;
    if (!post) return;
    toast('Validating stream (must be live, embeddable, 24h+ old)…');
    try {
      await invoke('community_submit', { videoId: post.videoId, name: post.name, lat: e.lngLat.lat, lon: e.lngLat.lng, tags: [] });
      toast('✅ Camera added to the Community layer!');
      await refresh();
    } catch (err) {
      toast(`⛔ ${err}`, { duration: 8000 });
    }
  }

  function next() {
    const id = extractYouTubeId(el('ugc-url')?.value);
    const name = String(el('ugc-name')?.value ?? '').trim();
    if (!id) {
      toast('Paste a valid YouTube live URL');
      return;
    }
    if (!name) {
      toast(EMPTY_NAME_TOAST);
      return;
    }
    const armed = pendingCommunityPost !== null;
    pendingCommunityPost = { videoId: id, name };
    el('ugc-modal').hidden = true;
    toast('📍 Now click the camera\'s exact location on the map…', { duration: 6000 });
    map.getCanvas().style.cursor = 'crosshair';
    // One listener per pending post: a second "Place on map" before the click replaces the post.
    if (!armed) map.once('click', onMapClick);
  }

  function wire() {
    el('ugc-cancel')?.addEventListener('click', () => {
      el('ugc-modal').hidden = true;
    });
    el('ugc-next')?.addEventListener('click', next);
    el('ugc-add-btn')?.addEventListener('click', openCommunityPost);
  }

  return { wire, openCommunityPost, get pending() { return pendingCommunityPost; } };
}
