// The recorded camera follower, at the asset path the page has always served it under; the
// module itself lives with the playback domain.
export { lerpAngle, lerpLng, cameraAt, isUserCameraMove, makeCameraFollower } from './domains/playback/playbackCamera.js';
