// Day/night shading on the map: the night polygon or the twilight image for the scene date.

import { nightPolygon, twilightImage } from '../core/sun.js';
import { sceneDate, isPlaybackLoaded } from '../core/geodesy.js';
import { setVisibility, NIGHT_GRAD_CORNERS } from './layers.js';

export function createDayNight({ map, settings, uiState }) {
  let drawnMs = null;
  let timer = null;

  function refreshDayNight() {
    const date = sceneDate(uiState);
    const fill = map.getSource('night-fill');
    if (fill) fill.setData(nightPolygon(date));
    if (settings.twilightBands === true) {
      const grad = map.getSource('night-grad');
      if (grad) grad.updateImage({ url: twilightImage(date, Number(settings.nightOpacity) || 0.42), coordinates: NIGHT_GRAD_CORNERS });
    }
    drawnMs = date.getTime();
  }

  function refreshDayNightForPlayback(force = false) {
    if (settings.dayNight !== true || !isPlaybackLoaded(uiState)) return;
    const t = uiState.playback.currentTs * 1000;
    if (force || drawnMs === null || Math.abs(t - drawnMs) >= 120000) refreshDayNight();
  }

  function applyDayNightVisibility() {
    const on = settings.dayNight === true;
    const tw = settings.twilightBands === true;
    setVisibility(map, 'night-fill-layer', on && !tw);
    setVisibility(map, 'night-grad-layer', on && tw);
  }

  function tick() {
    if (settings.dayNight !== true) return;
    if (isPlaybackLoaded(uiState)) refreshDayNightForPlayback(false);
    else refreshDayNight();
  }

  function startTimer() {
    if (timer !== null) clearInterval(timer);
    timer = setInterval(tick, 60000);
  }

  return { refreshDayNight, refreshDayNightForPlayback, applyDayNightVisibility, startTimer, drawnMs: () => drawnMs };
}
