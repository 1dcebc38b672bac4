// The playback camera follower; the playback controls complete it.

export function isUserCameraMove(event) {
  return !!event && !event.pbCamera;
}

export function makeCameraFollower({ jump, ease }) {
  let enabled = true;
  return {
    get enabled() {
      return enabled;
    },
    setEnabled(on) {
      enabled = !!on;
    },
    jump: (pose) => enabled && jump(pose),
    ease: (pose, durationMs) => enabled && ease(pose, durationMs),
  };
}
