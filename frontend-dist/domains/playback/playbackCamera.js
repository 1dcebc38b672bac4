// The recorded camera follower: during playback the globe's camera follows the recorded camera
// track, interpolated between keyframes, until the user moves the map by hand. No dependency on
// the map: it reaches the camera through the two callbacks `jump` and `ease`.

// JavaScript's % keeps the sign of the dividend, which is what the wrapping below relies on.
export function lerpAngle(a, b, s) {
  const d = ((((b - a) % 360) + 540) % 360) - 180;
  return a + d * s;
}

export function lerpLng(a, b, s) {
  const x = lerpAngle(a, b, s);
  return ((((x + 180) % 360) + 360) % 360) - 180;
}

const finite = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function poseOf(k) {
  return { lng: finite(k.lng), lat: finite(k.lat), zoom: finite(k.zoom), bearing: finite(k.bearing), pitch: finite(k.pitch) };
}

// The pose at time t on a track sorted by `t`; null for no track.
export function cameraAt(track, t) {
  if (!Array.isArray(track) || track.length === 0) return null;
  const last = track.length - 1;
  // The end is tested first, so that keyframes sharing the query's time give the last of them.
  if (t >= track[last].t) return poseOf(track[last]);
  if (t <= track[0].t) return poseOf(track[0]);
  let lo = 0;
  let hi = last;
  while (lo < hi) {
    const mid = Math.floor((lo + hi + 1) / 2);
    if (track[mid].t <= t) lo = mid;
    else hi = mid - 1;
  }
  const A = poseOf(track[lo]);
  const B = poseOf(track[lo + 1]);
  const span = track[lo + 1].t - track[lo].t;
  const s = span > 0 ? (t - track[lo].t) / span : 0;
  return {
    lng: lerpLng(A.lng, B.lng, s),
    lat: A.lat + (B.lat - A.lat) * s,
    zoom: A.zoom + (B.zoom - A.zoom) * s,
    bearing: lerpAngle(A.bearing, B.bearing, s),
    pitch: A.pitch + (B.pitch - A.pitch) * s,
  };
}

// The follower's own camera moves carry `pbCamera`; every other movement is the user's.
export function isUserCameraMove(event) {
  return !!event && !event.pbCamera;
}

export function makeCameraFollower({ jump, ease }) {
  let track = [];
  let enabled = true;
  return {
    setTrack(list) {
      const kept = Array.isArray(list) ? list.filter((k) => k && typeof k.t === 'number' && Number.isFinite(k.t)) : [];
      track = kept.map((k) => ({ ...k })).sort((a, b) => a.t - b.t);
      enabled = true;
      return track.length;
    },
    hasTrack: () => track.length > 0,
    isEnabled: () => enabled,
    setEnabled(v) {
      enabled = !!v;
      return enabled;
    },
    reset() {
      track = [];
      enabled = true;
    },
    noteUserGesture() {
      if (!enabled || track.length === 0) return false;
      enabled = false;
      return true;
    },
    apply(t, { animate = false, durationMs = 0 } = {}) {
      if (!enabled) return null;
      const pose = cameraAt(track, t);
      if (!pose) return null;
      if (animate === true && durationMs > 0) ease(pose, durationMs);
      else jump(pose);
      return pose;
    },
  };
}
