// The weather feature's own state machine: the master switch, overlays on and off through the
// installer registry, the panel with its four tabs, the fetch status line and the forecast-hour
// bar under the map.
import { WEATHER_LAYERS, LAYER_INSTALLERS, layerRow } from './catalogue.js';

const SECRETS_KEY = 'vantorix-weather-secrets-v1';
const RATE_LIMIT = /429|quota|retries exhausted/i;
const PLAY_MS = 750;

const PROVIDERS = [
  ['auto', 'Auto (MET Norway → Open-Meteo → GFS)', 'recommended'],
  ['met-norway', 'MET Norway', 'no daily quota · per-point'],
  ['open-meteo', 'Open-Meteo', 'batched · daily quota'],
  ['grib-gfs', 'NOAA GFS (GRIB2)', 'unlimited · ~100 MB cold fetch, 2 h cache · carries CAPE + UV'],
];
const MODELS = [
  ['best_match', 'Best match (Open-Meteo chooses)'],
  ['gfs_seamless', 'GFS (NOAA, 13 km)'],
  ['ecmwf_ifs04', 'ECMWF IFS (9 km — flagship)'],
  ['icon_seamless', 'ICON (DWD, 13 km)'],
  ['gem_seamless', 'GEM (Environment Canada)'],
];

// The fetch status: requests in flight and the last error, announced to its listeners.
export function createFetchStatus() {
  const listeners = new Set();
  const s = {
    busy: 0,
    error: null,
    listeners,
    announce() {
      for (const l of listeners) {
        try {
          l(s);
        } catch (e) {
          console.warn('[weather] status listener failed:', e);
        }
      }
    },
    setError(text) {
      s.error = text || null;
      s.announce();
    },
    addBusy(n) {
      s.busy = Math.max(0, s.busy + n);
      s.announce();
    },
  };
  return s;
}

// The secret stored under name, trimmed; empty when none or the storage cannot be read.
export function readWeatherSecret(storage, name) {
  try {
    const all = JSON.parse(storage?.getItem(SECRETS_KEY) ?? '{}');
    const v = all && typeof all === 'object' ? all[name] : '';
    return typeof v === 'string' ? v.trim() : '';
  } catch {
    return '';
  }
}

export function writeWeatherSecret(storage, name, value) {
  try {
    const all = JSON.parse(storage?.getItem(SECRETS_KEY) ?? '{}') || {};
    if (value) all[name] = value;
    else delete all[name];
    storage.setItem(SECRETS_KEY, JSON.stringify(all));
  } catch (e) {
    console.warn('[weather] setSecret failed:', e);
  }
}

export const hourLabel = (h) => (h === 0 ? 'Now' : `+${h} h`);

// ctx: { doc, uiState, settings, status, grids, storage, setStatus, refreshDayNight }
export function createWeatherPanel(ctx) {
  const { doc, uiState, status, grids } = ctx;
  const el = (id) => doc.getElementById(id);
  const w = () => uiState.weather;
  const handles = new Map(); // overlay id → handle
  let tab = 'overlays';
  let playTimer = null;

  const scrubberMax = () => {
    const m = Number(el('wt-scrubber')?.max);
    return Number.isFinite(m) ? m : 48;
  };

  function eachHandle(fn) {
    for (const [id, h] of handles) {
      try {
        fn(h, id);
      } catch (e) {
        console.warn(`[weather] overlay ${id} failed:`, e);
      }
    }
  }

  function setWeatherEnabled(on) {
    on = !!on;
    w().enabled = on;
    uiState.showWeather = on;
    if (el('weather-master')) el('weather-master').checked = on;
    if (el('t-weather')) el('t-weather').checked = on;
    if (el('weather-time-bar')) el('weather-time-bar').hidden = !on;
    // A recorded scene may have replaced the active set: overlays no longer in it go.
    for (const id of [...handles.keys()]) if (!w().activeLayers.has(id)) disableWeatherLayer(id, { render: false });
    if (!on) {
      for (const id of [...w().activeLayers]) disableWeatherLayer(id, { render: false });
      grids.clearLegend();
      resetTimeBar();
    } else {
      // Overlays a saved view or a recorded scene listed before weather came on.
      for (const id of w().activeLayers) if (!handles.has(id)) install(id);
    }
    ctx.refreshDayNight();
    if (on) ctx.setStatus('weather on — pick layers in panel', 'warn');
    else ctx.setStatus('live', 'live');
    renderWeatherPanel();
  }

  function install(id) {
    const row = layerRow(id);
    if (!row) return;
    const installer = LAYER_INSTALLERS[row.kind];
    if (!installer) return;
    try {
      const handle = installer(row, ctx) ?? {};
      handles.set(id, handle);
      handle.setOpacity?.(w().opacity[id] ?? row.opacity);
    } catch (e) {
      console.warn(`[weather] installing ${id} failed:`, e);
    }
  }

  function enableWeatherLayer(id) {
    if (!w().enabled) setWeatherEnabled(true);
    if (handles.has(id)) return;
    w().activeLayers.add(id);
    install(id);
    renderWeatherPanel();
  }

  function disableWeatherLayer(id, { render = true } = {}) {
    w().activeLayers.delete(id);
    const h = handles.get(id);
    handles.delete(id);
    try {
      h?.disable?.();
    } catch (e) {
      console.warn(`[weather] removing ${id} failed:`, e);
    }
    grids.removeLegendItem(id);
    if (render) renderWeatherPanel();
  }

  // After a style load: every active overlay off and on again, in its order.
  function reinstallAll() {
    const ids = [...w().activeLayers];
    for (const id of ids) {
      const h = handles.get(id);
      handles.delete(id);
      try {
        h?.disable?.();
      } catch {
        /* the old style took it with it */
      }
    }
    w().activeLayers.clear();
    if (!w().enabled) return;
    for (const id of ids) {
      w().activeLayers.add(id);
      install(id);
    }
    renderWeatherPanel();
  }

  // ---- time bar ------------------------------------------------------------------------------

  function showHour(h) {
    w().forecastHour = h;
    if (el('wt-scrubber')) el('wt-scrubber').value = String(h);
    if (el('wt-label')) el('wt-label').textContent = hourLabel(h);
    eachHandle((handle) => handle.setHour?.(h));
    ctx.refreshDayNight();
    grids.updateWeatherHover();
  }

  function setForecastHour(hour) {
    const n = Math.round(Number(hour));
    const h = Math.max(0, Math.min(scrubberMax(), Number.isFinite(n) ? n : 0));
    showHour(h);
  }

  function setPlaying(on) {
    w().playing = on;
    clearInterval(playTimer);
    playTimer = null;
    if (el('wt-play')) el('wt-play').textContent = on ? '⏸' : '▶';
    if (on) {
      playTimer = setInterval(() => {
        const next = w().forecastHour + 1;
        showHour(next > scrubberMax() ? 0 : next);
      }, PLAY_MS);
    }
  }

  function resetTimeBar() {
    setPlaying(false);
    w().forecastHour = 0;
    if (el('wt-scrubber')) el('wt-scrubber').value = '0';
    if (el('wt-label')) el('wt-label').textContent = 'Now';
  }

  // ---- panel ---------------------------------------------------------------------------------

  const make = (tag, props = {}, children = []) => {
    const n = doc.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (k === 'text') n.textContent = v;
      else if (k === 'className') n.className = v;
      else n.setAttribute(k, v);
    }
    for (const c of children) n.append(c);
    return n;
  };

  function drawStatus() {
    const line = el('weather-fetch-status');
    if (!line) return;
    line.replaceChildren();
    if (status.error) {
      line.append(make('div', { className: 'wx-error', text: `⚠ ${status.error}` }));
      if (RATE_LIMIT.test(status.error)) line.append(make('div', { className: 'wx-hint', text: 'Open-Meteo rate limit hit. Wait ~1 minute, then click Retry.' }));
      const retry = make('button', { type: 'button', className: 'wx-retry', text: '↻ Retry' });
      retry.addEventListener('click', () => {
        status.error = null;
        grids.clearRequests();
        status.announce();
        eachHandle((h) => Promise.resolve(h.refresh?.()).catch(() => {}));
      });
      line.append(retry);
    } else if (status.busy > 0) {
      const n = status.busy;
      line.append(make('div', { className: 'wx-busy', text: `⏳ Fetching weather data… (${n} ${n === 1 ? 'request' : 'requests'} in flight)` }));
    }
  }

  function layerRowNode(row) {
    const active = w().activeLayers.has(row.id);
    const missingSecret = row.secret && !(ctx.secrets ? ctx.secrets.read(row.secret) : readWeatherSecret(ctx.storage, row.secret));
    const div = make('div', { className: `weather-layer-row${!w().enabled || missingSecret ? ' disabled' : ''}` });
    div.dataset.layer = row.id;
    const box = make('input', { type: 'checkbox' });
    box.checked = active;
    box.disabled = !!missingSecret;
    box.addEventListener('change', () => (box.checked ? enableWeatherLayer(row.id) : disableWeatherLayer(row.id)));
    const range = make('input', { type: 'range', min: '0', max: '1', step: '0.05', title: 'Opacity' });
    range.value = String(w().opacity[row.id] ?? row.opacity);
    range.addEventListener('input', () => {
      const v = Number(range.value);
      w().opacity[row.id] = v;
      handles.get(row.id)?.setOpacity?.(v);
    });
    const label = make('label', {}, [box, make('span', { className: 'wx-icon', text: row.icon }),
      make('span', { className: 'wx-label-wrap' }, [make('span', { className: 'wx-label', text: row.label }), make('span', { className: 'wx-cadence', text: row.cadence })])]);
    div.append(label, range);
    return div;
  }

  function radioGroup(name, options, current, onPick) {
    return options.map(([value, label, note]) => {
      const input = make('input', { type: 'radio', name, value });
      input.checked = value === current;
      input.addEventListener('change', () => input.checked && onPick(value));
      const children = [input, make('span', { text: ` ${label}` })];
      if (note) children.push(make('small', { className: 'wx-note', text: ` ${note}` }));
      return make('label', { className: 'wx-radio' }, children);
    });
  }

  function resetBookkeeping() {
    status.error = null;
    grids.clearRequests();
    status.announce();
    eachHandle((h) => Promise.resolve(h.refresh?.()).catch(() => {}));
  }

  function renderWeatherPanel() {
    const body = el('weather-body');
    if (!body) return;
    body.replaceChildren(make('div', { id: 'weather-fetch-status' }));
    drawStatus();
    if (tab === 'overlays' || tab === 'severe') {
      for (const row of WEATHER_LAYERS) if (row.tab === tab) body.append(layerRowNode(row));
      if (tab === 'severe' && ctx.firmsKeyBox) body.append(ctx.firmsKeyBox());
    } else if (tab === 'time') {
      body.append(make('p', { text: 'Use the time scrubber at the bottom of the map to step through forecast hours. Forecast layers (Open-Meteo) cover hours 0–48; radar covers the last 2 hours plus 30 min nowcast; satellite covers the last 6 hours of imagery.' }));
    } else if (tab === 'models') {
      body.append(make('h4', { text: 'Provider' }), ...radioGroup('weather-provider', PROVIDERS, w().activeProvider, (v) => {
        w().activeProvider = v;
        resetBookkeeping();
      }));
      body.append(make('h4', { text: 'Open-Meteo forecast model' }),
        make('p', { className: 'wx-note', text: 'Only takes effect when Open-Meteo is the active provider. MET Norway uses its own ECMWF-IFS-based model.' }),
        ...radioGroup('weather-model', MODELS, w().activeModel, (v) => {
          w().activeModel = v;
          resetBookkeeping();
        }));
    }
  }

  function wire() {
    status.listeners.add(drawStatus);
    el('weather-master')?.addEventListener('change', (e) => setWeatherEnabled(e.target.checked));
    el('weather-btn')?.addEventListener('click', () => renderWeatherPanel());
    for (const b of el('weather-tabs')?.querySelectorAll('.tab-btn') ?? []) {
      b.addEventListener('click', () => {
        tab = b.dataset.wTab;
        for (const o of el('weather-tabs').querySelectorAll('.tab-btn')) o.classList.toggle('active', o === b);
        renderWeatherPanel();
      });
    }
    el('wt-scrubber')?.addEventListener('input', (e) => setForecastHour(e.target.value));
    el('wt-play')?.addEventListener('click', () => setPlaying(!w().playing));
  }

  return {
    handles, setWeatherEnabled, enableWeatherLayer, disableWeatherLayer, setForecastHour, renderWeatherPanel, reinstallAll, wire,
    reportWeatherError: (text) => status.setError(text),
  };
}
