// The page's side of playback: the openers (drop, launch file, dialog, recordings panel), the
// switch from the live globe to a recording and back, the playback bar with its clock, and one
// frame fetch per tick. Everything the page provides comes in as `deps`, so the node tests drive
// the real controller with a fake bridge, a fake map and fake timers.
import {
  PLAYBACK_TICK_MS, SPINNER_DELAY_MS, LATE_START_NOTICE_S, PLAYBACK_DOMAINS,
  formatDuration, formatSpeed, formatUtcClock, formatLocalClock, steppedSpeed, firstFrameTime, seekTarget, stepTarget, crossesFrame,
  isContainerPath, playbackLayers, playbackLabel, lateStartText, damagedLoadText, describePlaybackScene,
} from './playbackText.js';
import { makeCameraFollower, isUserCameraMove } from './playbackCamera.js';
import { applyView, captureView } from '../../core/views.js';
import { debounce, PREFS_DEBOUNCE_MS } from '../../core/prefsPusher.js';

const STATUS_REFRESH_MS = 1500;
const GESTURE_EVENTS = ['dragstart', 'zoomstart', 'rotatestart', 'pitchstart', 'boxzoomstart', 'movestart'];
const SWITCH_FLAGS = {
  aircraft: 'showAircraft', ships: 'showShips', satellites: 'showSatellites', ground: 'showGround',
  cameras: 'showCameras', weather: 'showWeather', airports: 'showAirports', seaports: 'showSeaports',
};

// The fields `stopPlayback` puts back; `frameSeq`, `speed` and `scrubbing` survive a stop.
const INITIAL = () => ({
  active: false, meta: null, currentTs: 0, playing: false, tickHandle: null, scene: null, layers: null, liveScene: null,
  frameTimes: [], fetchedTs: null, satKey: null, satIngested: null, hasCameraTrack: false, warnedDamaged: false,
});

export function createPlaybackControls(deps) {
  const {
    doc, map, uiState, settings,
    invoke = null, listen = null, openFileDialog = null,
    toast = () => {}, setStatus = () => {},
    layers, // {aircraft, ships, satellites, transit, weather}: each layer's ingest and playback hooks
    eachLayer = () => {}, // (member) on every domain layer
    reapplyLayerFilters = () => {},
    dayNight = null,
    basemaps = { current: () => null, known: () => false, set: () => {} },
    filters = null,
    setSetting = () => {},
    describeScene = () => '',
    recording = { sessionRunning: () => false, reportCamera: () => {} },
    refreshStatusCard = () => {},
    setTimer = (fn, ms) => setTimeout(fn, ms),
    clearTimer = (h) => clearTimeout(h),
    setRepeat = (fn, ms) => setInterval(fn, ms),
    clearRepeat = (h) => clearInterval(h),
    log = console,
  } = deps;
  const pb = uiState.playback;
  let tickBusy = false;
  let fetchedView = null; // the map's view when the frame the globe holds was asked for; none before the first
  const el = (id) => doc?.getElementById?.(id) ?? null;
  const loaded = () => pb.active && !!pb.meta;
  const shows = (d) => !!pb.layers?.[d];

  // ---- camera follower -------------------------------------------------------------------

  const toMapCamera = (p) => ({ center: [p.lng, p.lat], zoom: p.zoom, bearing: p.bearing, pitch: p.pitch });
  const follower = makeCameraFollower({
    jump: (p) => map?.jumpTo?.(toMapCamera(p), { pbCamera: true }),
    ease: (p, ms) => map?.easeTo?.({ ...toMapCamera(p), duration: ms, easing: (x) => x }, { pbCamera: true }),
  });

  function updateFollowButton() {
    const b = el('pb-follow');
    if (!b) return;
    const has = follower.hasTrack();
    const on = has && follower.isEnabled();
    b.disabled = !has;
    b.setAttribute('aria-pressed', on ? 'true' : 'false');
    b.classList.toggle('pb-off', !on);
    b.title = on
      ? 'Following the recorded camera — click for a free camera'
      : has ? 'Free camera — click to follow the recorded camera again' : 'This recording has no camera movement saved';
  }

  async function loadCameraTrack() {
    let track = [];
    try {
      const t = await invoke('playback_camera_track', {});
      track = Array.isArray(t) ? t : [];
    } catch (e) {
      log.warn('[playback] camera track unavailable', e);
    }
    pb.hasCameraTrack = follower.setTrack(track) > 0;
    updateFollowButton();
  }

  const applyFollowedCamera = ({ animate = false } = {}) => {
    if (!loaded()) return null;
    return follower.apply(pb.currentTs, { animate, durationMs: PLAYBACK_TICK_MS });
  };

  function onUserCameraGesture() {
    if (!pb.active) return;
    if (follower.noteUserGesture()) {
      updateFollowButton();
      toast('Free camera — the recording is no longer steering the map. Press 🎥 to follow it again.', { type: 'info', duration: 6000 });
    }
  }

  function toggleFollow() {
    if (!follower.hasTrack()) return;
    follower.setEnabled(!follower.isEnabled());
    updateFollowButton();
    if (follower.isEnabled()) applyFollowedCamera();
  }

  // ---- the live view kept aside ------------------------------------------------------------

  function captureLiveView() {
    return captureView({ map, uiState, settings, filters });
  }

  // The recorded weather: the overlays and opacities as recorded, the layer on when any is.
  function applySceneWeather(w, layersWeatherOn) {
    const state = uiState.weather;
    if (!w || typeof w !== 'object' || !state) return;
    if (w.provider) state.activeProvider = w.provider;
    if (w.opacity && typeof w.opacity === 'object') state.opacity = { ...w.opacity };
    const list = Array.isArray(w.layers) ? w.layers : [];
    state.activeLayers = new Set(list);
    if (Number.isFinite(w.forecastHour)) state.forecastHour = w.forecastHour;
    try {
      layers.weather?.setWeatherEnabled?.(list.length > 0 || layersWeatherOn);
    } catch (e) {
      log.warn('[playback] weather of the recorded scene failed', e);
    }
  }

  // Applies a recorded scene (or the kept live view) to the globe: the saved-view apply, quiet and
  // instant, the filters for the page only and the layers left to the playback switches.
  function applyRecordedScene(scene) {
    if (!scene || typeof scene !== 'object') return;
    applyView(scene, { quiet: true, instant: true, persistFilters: false }, {
      map, uiState, filters, setSetting, applyWeather: applySceneWeather, basemaps, cameraEventData: { pbCamera: true },
    });
  }

  // ---- the bar -----------------------------------------------------------------------------

  const setLoading = (on) => el('pb-loading')?.classList.toggle('is-on', on);

  function updatePlaybackBar() {
    if (!pb.meta) return;
    const scrub = el('pb-scrubber');
    const f = Math.floor(pb.currentTs);
    if (scrub && !pb.scrubbing) scrub.value = String(f);
    const set = (id, text) => {
      const e = el(id);
      if (e) e.textContent = text;
    };
    set('pb-time-current', formatDuration(pb.currentTs - pb.meta.startTs));
    set('pb-clock', `${formatUtcClock(f)} · ${formatLocalClock(f)} local`);
    const clock = el('pb-clock');
    if (clock) clock.title = new Date(f * 1000).toISOString();
    set('pb-speed', formatSpeed(pb.speed));
    const dis = (id, v) => {
      const e = el(id);
      if (e) e.disabled = v;
    };
    dis('pb-play', pb.playing);
    dis('pb-pause', !pb.playing);
    dis('pb-step-back', !pb.frameTimes.some((t) => t < pb.currentTs));
    dis('pb-step-fwd', !pb.frameTimes.some((t) => t > pb.currentTs));
  }

  const redrawDayNight = (force) => dayNight?.refreshDayNightForPlayback?.(force);

  // ---- frames ------------------------------------------------------------------------------

  async function loadFrameTimes() {
    const kinds = PLAYBACK_DOMAINS.filter(shows);
    if (kinds.length === 0) {
      pb.frameTimes = [];
      return;
    }
    try {
      const t = await invoke('playback_frame_times', { kinds });
      pb.frameTimes = Array.isArray(t) ? t : [];
    } catch (e) {
      log.warn('[playback] frame times unavailable', e);
      pb.frameTimes = [];
    }
  }

  // The map's bounds as text, to tell whether the view moved since a frame was asked for.
  function viewKey() {
    try {
      const b = map.getBounds();
      return [b.getWest(), b.getSouth(), b.getEast(), b.getNorth()].map((x) => x.toFixed(5)).join(',');
    } catch {
      return null;
    }
  }

  async function fetchPlaybackFrame({ animate = false } = {}) {
    if (!pb.meta) return;
    applyFollowedCamera({ animate });
    fetchedView = viewKey();
    const ts = Math.floor(pb.currentTs);
    const wantSat = shows('satellites');
    const satKey = wantSat ? pb.satIngested : pb.satKey;
    const seq = ++pb.frameSeq;
    const gen = pb.generation;
    const spinner = setTimer(() => {
      if (pb.frameSeq === seq) setLoading(true);
    }, SPINNER_DELAY_MS);
    let frame;
    try {
      frame = await invoke('playback_frame_at', { ts, satKey: satKey ?? null, wantSat });
    } catch (e) {
      log.warn('playback frame fetch failed', e);
      return;
    } finally {
      clearTimer(spinner);
      if (pb.frameSeq === seq) setLoading(false);
    }
    if (pb.frameSeq !== seq || pb.generation !== gen || !frame) return;
    pb.fetchedTs = ts;
    if (frame.damaged === true && !pb.warnedDamaged) {
      pb.warnedDamaged = true;
      toast('Part of this recording could not be read — those minutes are skipped, the rest plays normally.', { type: 'warn', duration: 9000 });
    }
    if (frame.aircraft != null) layers.aircraft.ingest(frame.aircraft);
    if (frame.ships != null) layers.ships.ingest(frame.ships);
    if (frame.ground != null && shows('ground')) layers.transit.ingest(frame.ground);
    if (frame.satKey != null) pb.satKey = frame.satKey;
    if (wantSat && frame.satellites != null) {
      pb.satIngested = frame.satKey ?? null;
      layers.satellites.ingest(frame.satellites);
    }
  }

  // ---- the clock ---------------------------------------------------------------------------

  function setPlaying(play) {
    const next = play === undefined ? !pb.playing : !!play;
    if (next && pb.meta && pb.currentTs >= pb.meta.endTs - 0.001) {
      pb.currentTs = firstFrameTime(pb.frameTimes, pb.meta.startTs);
      fetchPlaybackFrame();
      redrawDayNight(true);
    }
    pb.playing = next;
    if (pb.tickHandle !== null) clearRepeat(pb.tickHandle);
    pb.tickHandle = null;
    if (next) pb.tickHandle = setRepeat(playbackTick, PLAYBACK_TICK_MS);
    updatePlaybackBar();
  }

  async function playbackTick() {
    if (!pb.active || !pb.playing || !pb.meta || pb.scrubbing || tickBusy) return;
    pb.currentTs += 0.2 * pb.speed;
    if (pb.currentTs >= pb.meta.endTs) {
      pb.currentTs = pb.meta.endTs;
      pb.playing = false;
      if (pb.tickHandle !== null) clearRepeat(pb.tickHandle);
      pb.tickHandle = null;
    }
    tickBusy = true;
    try {
      // Most ticks stay inside one recorded frame: only the camera moves then, and the frame the
      // globe holds is not fetched and fed to the layers again.
      if (crossesFrame(pb.frameTimes, pb.fetchedTs, Math.floor(pb.currentTs))) await fetchPlaybackFrame({ animate: true });
      else applyFollowedCamera({ animate: true });
    } finally {
      tickBusy = false;
    }
    redrawDayNight(false);
    updatePlaybackBar();
  }

  function seekBy(seconds) {
    if (!pb.meta) return;
    const next = seekTarget(pb.currentTs, seconds, firstFrameTime(pb.frameTimes, pb.meta.startTs), pb.meta.endTs);
    if (next !== pb.currentTs) {
      pb.currentTs = next;
      fetchPlaybackFrame();
      redrawDayNight(true);
    }
    updatePlaybackBar();
  }

  function stepFrame(direction) {
    if (!pb.meta) return;
    const t = stepTarget(pb.frameTimes, pb.currentTs, direction);
    if (t !== null) {
      if (pb.playing) setPlaying(false);
      pb.currentTs = t;
      fetchPlaybackFrame();
      redrawDayNight(true);
    }
    updatePlaybackBar();
  }

  function changeSpeed(step) {
    pb.speed = steppedSpeed(pb.speed, step);
    updatePlaybackBar();
  }

  // ---- entering and leaving --------------------------------------------------------------

  // Clears the globe's stores so the other timeline's objects do not linger.
  function clearGlobe() {
    eachLayer(pb.active ? 'playbackStarted' : 'playbackStopped');
    uiState.aircraft?.clear?.();
    uiState.ships?.clear?.();
    uiState.trails?.clear?.();
    uiState.shipTrails?.clear?.();
    uiState.ground?.clear?.();
    uiState.satellites = [];
  }

  async function enterPlayback(summary) {
    if (!summary || !summary.startTs) {
      const n = Number(summary?.eventCount) || 0;
      if (n === 0) {
        toast('This recording is empty — 0 events were captured. Recording only saves a layer while it is turned ON, so enable Aircraft / Ships / etc. (top bar) before recording.', { type: 'warn', duration: 11000 });
      } else {
        toast(`Recording has ${n} events but no playable frames — the file may be from an older/unknown format.`, { type: 'warn', duration: 9000 });
      }
      setStatus('live', 'live');
      return false;
    }
    if (summary.damaged === true) toast(damagedLoadText(summary.eventCount), { type: 'warn', duration: 10000 });
    if (!pb.active) {
      try {
        pb.liveScene = captureLiveView();
      } catch (e) {
        log.warn('[playback] could not snapshot the live view', e);
        pb.liveScene = null;
      }
    }
    if (pb.tickHandle !== null) clearRepeat(pb.tickHandle);
    pb.tickHandle = null;
    pb.active = true;
    Promise.resolve(layers.ships?.pushShipBroadcastPrefs?.()).catch(() => {});
    const userSwitches = Object.fromEntries(Object.entries(SWITCH_FLAGS).map(([d, f]) => [d, !!uiState[f]]));
    Object.assign(pb, {
      meta: summary,
      scene: summary.scene ?? null,
      frameTimes: [], fetchedTs: null, satKey: null, satIngested: null, hasCameraTrack: false, warnedDamaged: false,
      generation: pb.generation + 1,
      currentTs: summary.startTs, playing: false, speed: 1,
    });
    pb.layers = playbackLayers(pb.scene, summary, userSwitches);
    follower.reset();
    updateFollowButton();
    const gen = pb.generation;
    fetchedView = null;
    clearGlobe();
    applyRecordedScene(pb.scene);
    reapplyLayerFilters();
    // The aircraft of a frame over the budget are chosen for the view, as live: the recorded
    // scene's view goes out before the first frame is asked for.
    await layers.aircraft?.pushAircraftBroadcastPrefs?.({ readBox: true });
    await loadFrameTimes();
    await loadCameraTrack();
    if (pb.generation !== gen) return false;
    if (!PLAYBACK_DOMAINS.concat(['cameras', 'airports', 'seaports']).some(shows)) {
      toast('This recording was made with every layer switched off, so there is nothing to show. The layers it saved are listed under the bar.', { type: 'warn', duration: 10000 });
    }
    const first = pb.frameTimes.length ? firstFrameTime(pb.frameTimes, summary.startTs) : null;
    if (first !== null && first > summary.startTs) {
      pb.currentTs = first;
      const gap = first - summary.startTs;
      if (gap >= LATE_START_NOTICE_S) toast(lateStartText(summary, gap, first), { type: 'info', duration: 9000 });
    }
    const bar = el('playback-bar');
    if (bar) bar.hidden = false;
    setLoading(false);
    const scrub = el('pb-scrubber');
    if (scrub) {
      scrub.min = String(summary.fileKind === 'session' && first !== null ? first : summary.startTs);
      scrub.max = String(summary.endTs);
      scrub.step = '1';
      scrub.value = String(Math.floor(pb.currentTs));
    }
    const total = el('pb-time-total');
    if (total) total.textContent = formatDuration(summary.endTs - summary.startTs);
    const label = el('pb-label');
    if (label) label.textContent = playbackLabel(summary);
    const sceneLine = el('pb-scene');
    if (sceneLine) {
      const text = describePlaybackScene({ scene: pb.scene, layers: pb.layers, liveScene: pb.liveScene, describeScene });
      sceneLine.textContent = text;
      sceneLine.hidden = text === '';
    }
    await fetchPlaybackFrame();
    if (pb.generation !== gen) return false;
    redrawDayNight(true);
    updatePlaybackBar();
    setStatus('📼 PREVIEW', 'warn');
    // The status card counts what the layers drew: asked again once their render timers have
    // drawn the first frame, rather than on the next regular poll.
    setTimer(refreshStatusCard, STATUS_REFRESH_MS);
    setPlaying(true);
    return true;
  }

  async function stopPlayback() {
    if (pb.tickHandle !== null) clearRepeat(pb.tickHandle);
    tickBusy = false;
    const live = pb.liveScene;
    Object.assign(pb, INITIAL(), { generation: pb.generation + 1 });
    follower.reset();
    updateFollowButton();
    if (invoke) {
      try {
        await invoke('unload_recording', {});
      } catch {
        /* the backend frees it on the next load anyway */
      }
    }
    clearGlobe();
    const bar = el('playback-bar');
    if (bar) bar.hidden = true;
    setLoading(false);
    const sceneLine = el('pb-scene');
    if (sceneLine) sceneLine.hidden = true;
    try {
      if (live) applyRecordedScene(live);
    } catch (e) {
      log.warn('[playback] restoring the live view failed', e);
    }
    reapplyLayerFilters();
    if (recording.sessionRunning()) recording.reportCamera();
    Promise.resolve(layers.ships?.pushShipBroadcastPrefs?.()).catch(() => {});
    if (settings.dayNight === true) dayNight?.refreshDayNight?.();
    setStatus('live', 'live');
    refreshStatusCard();
  }

  // ---- openers -----------------------------------------------------------------------------

  async function openContainerForPlayback(path, verb = 'open') {
    if (!invoke) return false;
    setStatus('opening recording…', 'warn');
    let summary;
    try {
      summary = await invoke('open_kvex', { path });
    } catch (e) {
      toast(`Could not ${verb} this recording: ${e}`, { type: 'error', duration: 9000 });
      setStatus('live', 'live');
      return false;
    }
    return enterPlayback(summary);
  }

  async function loadWith(command, args) {
    if (!invoke) return false;
    setStatus('loading recording…', 'warn');
    let summary;
    try {
      summary = await invoke(command, args);
    } catch (e) {
      toast(`Failed to load recording: ${e}`, { type: 'error', duration: 8000 });
      setStatus('live', 'live');
      return false;
    }
    return enterPlayback(summary);
  }
  const loadRecordingFileForPlayback = (path) => loadWith('load_recording', { path });
  const loadSessionForPlayback = (id) => loadWith('load_recording_session', { id });

  async function pickRecordingForPlayback() {
    if (!openFileDialog || !invoke) {
      toast('The file dialog is not available here — open this page from the Vantorix app.', { type: 'error' });
      return false;
    }
    let defaultPath;
    try {
      const dir = await invoke('ensure_sessions_dir', {});
      if (typeof dir === 'string' && dir) defaultPath = dir;
    } catch {
      /* no default folder then */
    }
    let chosen;
    try {
      chosen = await openFileDialog({
        multiple: false, directory: false, defaultPath,
        filters: [{ name: 'Vantorix recording', extensions: ['kvex'] }, { name: 'Recording in progress', extensions: ['kvexw'] }],
      });
    } catch (e) {
      toast(`File picker failed: ${e}`, { type: 'error' });
      return false;
    }
    const path = typeof chosen === 'string' ? chosen : Array.isArray(chosen) ? chosen[0] : chosen?.path;
    if (!path) return false;
    return isContainerPath(path) ? openContainerForPlayback(path, 'open') : loadRecordingFileForPlayback(path);
  }

  async function onDroppedFiles(paths) {
    const list = Array.isArray(paths) ? paths.filter((p) => typeof p === 'string') : [];
    const kept = list.filter(isContainerPath);
    if (kept.length === 0) {
      if (list.some((p) => p.toLowerCase().endsWith('.gz'))) {
        toast('That is a raw recording file. Use Settings → Recording → 📼 Open recording for playback… to load one.', { type: 'warn', duration: 8000 });
      }
      return;
    }
    if (kept.length > 1) toast(`Opening the first of ${kept.length} recordings — they play one at a time.`, { type: 'warn' });
    await openContainerForPlayback(kept[0], 'open');
  }

  async function initPlaybackOpeners() {
    if (listen) {
      try {
        await listen('window-file-drop', (e) => onDroppedFiles(e?.payload?.paths));
      } catch (e) {
        log.warn('[kvex] drag-and-drop unavailable:', e);
      }
    }
    if (!invoke) return;
    try {
      const path = await invoke('take_pending_kvex', {});
      if (typeof path === 'string' && path) await openContainerForPlayback(path, 'open');
    } catch (e) {
      log.warn('[kvex] no launch file:', e);
    }
  }

  function wirePlaybackBar() {
    const on = (id, fn) => el(id)?.addEventListener('click', fn);
    on('pb-play', () => setPlaying(true));
    on('pb-pause', () => setPlaying(false));
    on('pb-stop', () => stopPlayback());
    on('pb-slow', () => changeSpeed(-1));
    on('pb-fast', () => changeSpeed(1));
    on('pb-back', () => seekBy(-10));
    on('pb-fwd', () => seekBy(10));
    on('pb-step-back', () => stepFrame(-1));
    on('pb-step-fwd', () => stepFrame(1));
    on('pb-follow', () => toggleFollow());
    const scrub = el('pb-scrubber');
    scrub?.addEventListener('input', () => {
      if (!pb.meta) return;
      pb.scrubbing = true;
      pb.currentTs = Math.floor(Number(scrub.value));
      updatePlaybackBar();
    });
    scrub?.addEventListener('change', async () => {
      pb.scrubbing = false;
      if (!pb.meta) return;
      pb.currentTs = Math.floor(Number(scrub.value));
      await fetchPlaybackFrame();
      redrawDayNight(true);
      updatePlaybackBar();
    });
    for (const ev of GESTURE_EVENTS) {
      map?.on?.(ev, (e) => {
        if (isUserCameraMove(e)) onUserCameraGesture();
      });
    }
    // A paused scene moved to another view is asked for again once the view's preferences have
    // gone out, so the aircraft it keeps over the budget are the new view's (playing, the next
    // frame is).
    map?.on?.('moveend', debounce(async () => {
      if (!loaded() || pb.playing || pb.scrubbing || fetchedView === null || viewKey() === fetchedView) return;
      await layers.aircraft?.pushAircraftBroadcastPrefs?.({ readBox: true });
      if (!loaded() || pb.playing || pb.scrubbing) return;
      await fetchPlaybackFrame();
    }, PREFS_DEBOUNCE_MS, { setTimeout: setTimer, clearTimeout: clearTimer }));
    updateFollowButton();
  }

  return {
    wirePlaybackBar, initPlaybackOpeners, onDroppedFiles,
    openContainerForPlayback, loadRecordingFileForPlayback, loadSessionForPlayback, pickRecordingForPlayback,
    enterPlayback, stopPlayback, setPlaying, playbackTick, seekBy, stepFrame, changeSpeed, fetchPlaybackFrame,
    updatePlaybackBar, updateFollowButton, applyRecordedScene, follower, isContainerPath,
    togglePlayback: () => pb.active && setPlaying(),
  };
}
