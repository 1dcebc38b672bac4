// Puts the shell together on the page: chrome, settings record effects and panel, filters,
// chips, clicks and keys, status card, memory guard, auto-reload and legend. app.js creates it
// at start and calls afterFirstStyle() once the map's style has first loaded.
import {
  showToast, confirmDialog, createSidePanels, createFloatingCards, createDetailsCard,
} from './chrome.js';
import { createSettingsEffects, resetSettings, saveSettings, AUTORELOAD_NOTICE } from './settings.js';
import { createSettingsPanel, createKeyStore } from './settingsPanel.js';
import {
  loadFilterState, saveFilterState, filterPlan, applyFilterPlan, chipText, windowInForce, panelSections, matchRows,
  aircraftFilterActive, shipFilterActive, satelliteFilterActive, anyFilterActive, cameraFilterActive, LIST_FIELDS,
} from './filters.js';
import { OTHER_ID } from './operators.js';
import {
  takeTotals, statusRows, renderStatusRows, memoryGauge, statusToasts, memoryGuardStep, memoryToastText, memoryCardRows,
  createAutoReload, takeReloadFlag, RELOAD_TOAST, legendSections, renderLegend, wireLegendToggle, healthRows, renderHealth,
} from './status.js';
import { readMemory } from './memory.js';
import { wireKeys, wireLayerClicks, wireMapClick } from './controls.js';
import { isLayerOn, trackedIdsFor } from './state.js';
import { iconSizeExpression, setVisibility, applyCameraLayerVisibility, applySatellitesVisibleVisibility } from './layers.js';
import { emptyFeatureCollection } from './render.js';
import { setDomainEnabled } from './boot.js';

export function createShellUi(ctx) {
  const { doc, win = window, map, settings, uiState, invoke, setStatus, mods, dayNight, applyColorRules, restartAircraftTimer } = ctx;
  const storage = (() => {
    try {
      return win.localStorage;
    } catch {
      return null;
    }
  })();
  const session = (() => {
    try {
      return win.sessionStorage;
    } catch {
      return null;
    }
  })();
  const toast = (m, o, ms) => showToast(doc, m, o, ms);
  const confirm = (m, o) => confirmDialog(doc, m, o);
  const openUrl = (url) => (invoke ? invoke('open_external_url', { url }) : Promise.reject(new Error('no backend')));
  const save = () => saveSettings(settings, storage);
  const call = (mod, name, ...a) => {
    const fn = mods[mod]?.[name];
    return typeof fn === 'function' ? fn(...a) : undefined;
  };

  let cards = null;
  const filters = loadFilterState(storage);
  uiState.filters = filters;
  const lastWindows = { aircraft: null, ships: null };

  let legendWired = false;
  const rebuildLegend = () => {
    if (!legendWired) return;
    renderLegend(doc, legendSections({ settings, isOn: (d) => isLayerOn(uiState, d), windowMs: (d) => windowInForce(filters, settings, d), trailsOn: uiState.showTrails === true }));
  };

  const details = createDetailsCard(doc, {
    getCards: () => cards,
    releaseMedia: () => call('cameras', 'releaseDetailsMedia'),
    clearSelections: () => {
      uiState.selectedCameraId = null;
      Object.assign(uiState, { selectedAircraftId: null, selectedShipMmsi: null, selectedSatId: null, selectedGroundId: null });
      applyColorRules();
    },
  });
  let panelUi = null;
  const panels = createSidePanels(doc, {
    closeInfoCard: () => details.closeInfo(),
    onOpen: {
      'settings-panel': () => {
        call('recording', 'refreshSessionsList');
        panelUi?.render();
      },
      'operators-panel': () => renderFilterPanel(),
      'health-panel': () => {
        renderHealthNow();
        if (!lastReport) pollOnce();
      },
    },
  });

  // ---- filters ----------------------------------------------------------------------------

  const followedIds = () => {
    const rules = Array.isArray(uiState.alertRules) ? uiState.alertRules : [];
    const ids = (domain, asNumber) => rules.filter((r) => r.enabled !== false && r.kind === 'watch' && r.domain === domain).map((r) => (asNumber ? Number(r.targetId) : r.targetId));
    return { aircraft: ids('aircraft', false), ships: ids('ship', true), satellites: ids('satellite', false) };
  };
  const updateChip = () => {
    const chip = doc.getElementById('operator-chip');
    const text = chipText(filters);
    if (!chip) return;
    chip.hidden = text === null;
    const t = doc.getElementById('op-chip-text');
    if (t) t.textContent = text ?? '';
  };
  const reapplyLayerFilters = () => {
    try {
      applyFilterPlan(map, filterPlan(filters, settings, uiState, { followed: followedIds() }));
    } catch (e) {
      console.warn('[filters] apply failed:', e);
    }
    call('cameras', 'rebuildCameraFeatures');
    updateChip();
    rebuildLegend();
  };
  const saveFilters = () => {
    saveFilterState(filters, storage);
    for (const d of ['aircraft', 'ships']) {
      const w = windowInForce(filters, settings, d);
      if (w !== lastWindows[d]) {
        lastWindows[d] = w;
        Promise.resolve(call(d, d === 'aircraft' ? 'pushAircraftLastSeenWindow' : 'pushShipsLastSeenWindow')).catch(() => {});
      }
    }
    Promise.resolve(call('ships', 'pushShipBroadcastPrefs')).catch(() => {});
  };
  let filterTab = 'operator';
  const searches = new Map();
  function renderFilterPanel() {
    const box = doc.getElementById('op-sections');
    if (!box) return;
    box.replaceChildren();
    for (const sec of panelSections(filterTab)) {
      const list = filters[sec.field];
      const allRows = sec.other ? [...sec.rows, { id: OTHER_ID, label: 'Others (uncategorized)', search: '', other: true }] : sec.rows;
      const wrap = doc.createElement('div');
      wrap.className = 'op-section';
      const head = doc.createElement('div');
      head.className = 'op-head';
      const title = doc.createElement('span');
      title.textContent = sec.title;
      const count = doc.createElement('span');
      const setCount = () => {
        count.className = `op-count${list.size ? ' active' : ''}`;
        count.textContent = list.size ? `${list.size} selected` : `${allRows.length} available`;
      };
      setCount();
      head.append(title, count);
      const search = doc.createElement('input');
      search.className = 'op-search';
      search.type = 'search';
      search.placeholder = `Search ${sec.title.toLowerCase()}…`;
      search.value = searches.get(sec.field) ?? '';
      const rowsBox = doc.createElement('div');
      const fill = () => {
        rowsBox.replaceChildren();
        const shown = matchRows(sec.rows, search.value);
        const rows = sec.other ? [...shown, allRows.at(-1)] : shown;
        if (shown.length === 0 && !sec.other) {
          rowsBox.textContent = 'No matches';
          return;
        }
        if (shown.length === 0) {
          const none = doc.createElement('div');
          none.textContent = 'No matches';
          rowsBox.append(none);
        }
        for (const r of rows) {
          const label = doc.createElement('label');
          label.className = `op-row${r.other ? ' op-row-other' : ''}`;
          const cb = doc.createElement('input');
          cb.type = 'checkbox';
          cb.checked = list.has(r.id);
          cb.addEventListener('change', () => {
            if (cb.checked) list.add(r.id);
            else list.delete(r.id);
            saveFilters();
            reapplyLayerFilters();
            setCount();
          });
          label.append(cb, ` ${r.label}`);
          if (r.note) {
            const n = doc.createElement('span');
            n.className = 'op-note';
            n.textContent = ` ${r.note}`;
            label.append(n);
          }
          rowsBox.append(label);
        }
      };
      search.addEventListener('input', () => {
        searches.set(sec.field, search.value);
        fill();
      });
      fill();
      wrap.append(head, search, rowsBox);
      box.append(wrap);
    }
  }
  const clearFilters = () => {
    for (const f of LIST_FIELDS) filters[f].clear();
    saveFilters();
    reapplyLayerFilters();
  };

  // ---- settings effects ---------------------------------------------------------------------

  const trailsChanged = (on) => {
    uiState.showTrails = on;
    if (!on) {
      uiState.trails.clear();
      uiState.shipTrails.clear();
      for (const src of ['trails', 'ship-trails']) map.getSource(src)?.setData(emptyFeatureCollection());
    }
    reapplyLayerFilters();
  };
  let autoReload = null;
  const apply = createSettingsEffects(settings, {
    invoke,
    toast,
    reapplyLayerFilters,
    applyCameraLayerVisibility: () => applyCameraLayerVisibility(map, settings, uiState),
    rebuildLegend,
    refreshAlertToolbar: () => call('alerts', 'refreshAlertToolbar'),
    silenceAlarm: () => call('alerts', 'silenceAlarm'),
    applyMapFilter: () => {
      const canvas = map.getCanvas?.();
      if (canvas) canvas.style.filter = `brightness(${settings.mapBrightness}) contrast(${settings.mapContrast})`;
    },
    applySkyWatch: () => {
      applySatellitesVisibleVisibility(map, settings, uiState);
      call('satellites', 'applySkyWatch');
    },
    visibleNowCount: () => uiState.visibleNowIds?.size ?? 0,
    applyIconScale: (domain) => {
      const ids = domain === 'ships' ? ['ships-layer', 'ships-emergency-icon'] : ['aircraft-layer', 'aircraft-emergency-icon'];
      for (const id of ids) if (map.getLayer(id)) map.setLayoutProperty(id, 'icon-size', iconSizeExpression(domain, settings));
    },
    pushShipBroadcastPrefs: () => call('ships', 'pushShipBroadcastPrefs'),
    applyColorRules,
    restartAutoReload: () => autoReload?.restart(),
    restartAircraftTimer,
    redrawSelectedOrbit: () => call('satellites', 'redrawSelectedOrbit'),
    evaluateWholeMapAutoRecord: () => call('recording', 'evaluateWholeMapAutoRecord'),
    refreshAirports: () => uiState.showAirports && call('airports', 'refreshAirports'),
    refreshSeaports: () => uiState.showSeaports && call('airports', 'refreshSeaports'),
    applyDayNightVisibility: () => dayNight.applyDayNightVisibility(),
    refreshDayNight: () => dayNight.refreshDayNight(),
    setNightOpacity: (v) => {
      if (map.getLayer('night-fill-layer')) map.setPaintProperty('night-fill-layer', 'fill-opacity', v);
      if (settings.dayNight === true) dayNight.refreshDayNight();
    },
    redrawTwilight: () => settings.dayNight === true && dayNight.refreshDayNight(),
    applyRadiosondes: () => call('weather', 'applyRadiosondes'),
    refreshRecordingStatus: () => call('recording', 'refreshRecordingStatus'),
    startManualSession: () => call('recording', 'startManualSession'),
    stopSession: () => call('recording', 'stopSession'),
    isSessionRunning: () => !!uiState.recSession,
    rebuildCameraFeatures: () => call('cameras', 'rebuildCameraFeatures'),
    reloadCommunityCameras: () => call('online', 'reloadCommunityCameras'),
    loadRoadCameras: () => call('cameras', 'loadRoadCameras'),
    pushShipsLastSeenWindow: () => call('ships', 'pushShipsLastSeenWindow'),
    pushAircraftLastSeenWindow: () => call('aircraft', 'pushAircraftLastSeenWindow'),
    renderShips: () => call('ships', 'renderShips'),
    renderAircraft: () => call('aircraft', 'renderAircraft'),
    renderSatellites: () => call('satellites', 'renderSatellites'),
    trailsChanged,
    dropLabelCache: () => {
      for (const store of [uiState.aircraft, uiState.ships]) for (const o of store.values()) if (o && typeof o === 'object') delete o._label;
    },
    redrawWeatherLegends: () => call('weather', 'redrawWeatherLegends'),
  });

  // ---- chips --------------------------------------------------------------------------------

  const freeDomain = (domain) => {
    const tracked = trackedIdsFor(uiState, domain);
    const empty = (src) => map.getSource(src)?.setData(emptyFeatureCollection());
    if (domain === 'aircraft' || domain === 'ships' || domain === 'ground') {
      const store = uiState[domain];
      for (const id of [...store.keys()]) if (!tracked.has(id) && !tracked.has(String(id))) store.delete(id);
    }
    if (domain === 'aircraft') {
      uiState.trails.clear();
      empty('aircraft');
      empty('trails');
      call('aircraft', 'clearFlightRoute');
    } else if (domain === 'ships') {
      uiState.shipTrails.clear();
      empty('ships');
      empty('ship-trails');
    } else if (domain === 'satellites') {
      uiState.satellites = (uiState.satellites ?? []).filter((s) => tracked.has(s?.satId ?? s?.id));
      uiState.satellitesFreed = true;
      empty('satellites');
      call('satellites', 'clearSelectedOrbit');
    } else if (domain === 'ground') {
      empty('ground');
    }
  };

  const chipChanged = (flag, on) => {
    uiState[flag] = on;
    const free = settings.freeMemoryOnToggleOff !== false;
    switch (flag) {
      case 'showAircraft':
        call('aircraft', 'resetFeedLagBaseline');
        setDomainEnabled(invoke, 'aircraft', on);
        if (!on) {
          call('aircraft', 'clearFlightRoute');
          if (free) freeDomain('aircraft');
        }
        break;
      case 'showShips':
        setDomainEnabled(invoke, 'ships', on);
        if (!on && free) freeDomain('ships');
        Promise.resolve(call('ships', 'pushShipBroadcastPrefs')).catch(() => {});
        break;
      case 'showSatellites':
        setDomainEnabled(invoke, 'satellites', on);
        applySatellitesVisibleVisibility(map, settings, uiState);
        call('satellites', 'applySkyWatch');
        if (!on) {
          call('satellites', 'clearSelectedOrbit');
          call('satellites', 'clearFootprint');
          if (free) freeDomain('satellites');
        } else if (invoke && ((uiState.satellites?.length ?? 0) === 0 || uiState.satellitesFreed)) {
          invoke('get_satellites_snapshot', {})
            .then((snap) => {
              if (Array.isArray(snap?.tles) && snap.tles.length > 0) {
                uiState.satellitesFreed = false;
                call('satellites', 'ingestSatelliteSnapshot', snap);
              }
            })
            .catch((e) => console.warn('[satellites] snapshot re-fetch failed:', e));
        }
        break;
      case 'showGround':
        setDomainEnabled(invoke, 'ground', on);
        if (!on && free) freeDomain('ground');
        if (on) {
          if (uiState.transitAgencies) call('transit', 'redrawStaticTransit');
          else call('transit', 'loadTransitAgencies');
        } else {
          call('transit', 'dropTransitGeometry');
          call('transit', 'redrawStaticTransit');
        }
        break;
      case 'showCameras':
        applyCameraLayerVisibility(map, settings, uiState);
        if (on) call('cameras', 'loadRoadCameras');
        else details.close();
        call('cameras', 'rebuildCameraFeatures');
        rebuildLegend();
        return;
      case 'showWeather':
        uiState.weather.enabled = on;
        call('weather', 'setWeatherEnabled', on);
        return;
      case 'showAirports':
        setVisibility(map, 'airports-layer', on);
        call('airports', 'refreshAirports');
        return;
      case 'showSeaports':
        setVisibility(map, 'seaports-layer', on);
        call('airports', 'refreshSeaports');
        return;
      default:
        return;
    }
    reapplyLayerFilters();
  };

  // ---- status poll, memory guard, auto-reload -----------------------------------------------

  let lastReport = null;
  let lastMem = null;
  const seenToasts = {};
  const guard = {};
  const recordingRuns = () => !!uiState.recSession || ['aircraft', 'ships', 'satellites', 'ground'].some((d) => trackedIdsFor(uiState, d).size > 0);
  const reload = () => win.location.reload();
  const isOn = (d) => (d === 'ground' ? isLayerOn(uiState, 'ground') : isLayerOn(uiState, d));
  const filterActive = (d) => (d === 'aircraft' ? aircraftFilterActive(filters) : d === 'ships' ? shipFilterActive(filters) : d === 'satellites' ? satelliteFilterActive(filters) : false);
  const renderHealthNow = () => {
    if (!panels.isOpen('health-panel')) return;
    renderHealth(doc, lastReport ? healthRows({
      report: lastReport, isOn, mem: lastMem, weatherOn: uiState.weather.enabled, weatherProvider: uiState.weather.activeProvider,
      cameraHealth: uiState.cameraHealth ?? null, session: uiState.recSession ?? null,
    }) : null);
  };
  const openSettingsOn = (tab) => {
    panelUi?.setTab(tab);
    doc.getElementById('settings-btn')?.click();
  };
  const shedTrails = (line) => {
    settings.showTrails = false;
    save();
    panelUi?.reflectToggle('showTrails');
    trailsChanged(false);
    console.warn(line);
  };
  async function pollOnce() {
    if (!invoke) return;
    let report;
    try {
      report = await invoke('get_status', {});
    } catch (e) {
      console.warn('status poll failed', e);
      return;
    }
    try {
      takeTotals(uiState, report);
      const transitFiltered = (uiState.hiddenTransitAgencies?.size ?? 0) > 0 || (uiState.hiddenTransitCountries?.size ?? 0) > 0;
      const rows = statusRows({ settings, uiState, report, isOn, windowMs: (d) => windowInForce(filters, settings, d), filterActive, transitFiltered });
      const mem = await readMemory({ invoke });
      renderStatusRows(doc, rows, memoryGauge(mem));
      const p = mem ? mem.used / mem.limit : 0;
      const acOk = !isLayerOn(uiState, 'aircraft') || report?.aircraft?.ok === true;
      setStatus('live', acOk && p <= 0.85 ? 'live' : 'warn');
      lastReport = report;
      for (const [text, opts] of statusToasts(report, seenToasts)) toast(text, opts);
      lastMem = mem;
      renderHealthNow();
      const acts = memoryGuardStep(guard, mem, { nowMs: Date.now(), trailsOn: uiState.showTrails === true, recording: recordingRuns() });
      if (acts.toast) toast(memoryToastText(mem), { type: 'warn', duration: 14000, action: () => openSettingsOn('display') });
      for (const l of acts.logs) console.warn(l);
      if (acts.shedTrails) shedTrails(acts.shedTrails);
      if (acts.reload) {
        try {
          session?.setItem('vantorix-autoreload-fired-v1', '1');
        } catch {
          /* reload without the toast afterwards */
        }
        reload();
        return;
      }
      if (acts.detailsCard) details.show('Memory pressure', memoryCardRows(mem));
    } catch (e) {
      console.warn('status poll failed', e);
    }
  }

  // ---- keys ---------------------------------------------------------------------------------

  const el = (id) => doc.getElementById(id);
  const visible = (id) => !!el(id) && !el(id).hidden;
  const keyState = {
    measureActive: () => uiState.measure?.active === true,
    finishMeasure: () => call('tools', 'finishMeasure'),
    undoMeasure: () => call('tools', 'undoMeasurePoint'),
    contextMenuOpen: () => visible('ctx-menu'),
    closeContextMenu: () => {
      if (el('ctx-menu')) el('ctx-menu').hidden = true;
    },
    playbackActive: () => uiState.playback.active === true,
    manualOpen: () => visible('manual-modal'),
    streetCardOpen: () => visible('streetview-card'),
    threedCardOpen: () => visible('threed-card'),
    stopPlayback: () => call('playback', 'stopPlayback'),
    togglePlayback: () => call('playback', 'togglePlayback'),
    stepPlaybackSpeed: (d) => call('playback', 'stepPlaybackSpeed', d),
    seekPlayback: (s) => call('playback', 'seekPlayback', s),
    jumpRecordedFrame: (d) => call('playback', 'jumpRecordedFrame', d),
    streetArmed: () => uiState.streetArmed === true,
    detailsCamExpanded: () => visible('details') && el('details').classList.contains('cam-expanded'),
    topmost: () => cards?.topmost() ?? null,
    topmostExpanded: () => {
      const id = cards?.topmost();
      return !!id && (el(id).classList.contains('sv-expanded') || el(id).classList.contains('cam-expanded'));
    },
    escapeAction: (step) => {
      const top = cards?.topmost();
      if (step === 'disarm-street') {
        uiState.streetArmed = false;
        call('streetview', 'disarm');
      } else if (step === 'collapse-camera') {
        el('details').classList.remove('cam-expanded');
        cards?.expand('details', false);
        const b = el('details').querySelector('.cam-expand');
        if (b) b.textContent = '⛶';
      } else if (step === 'collapse-topmost') {
        el(top).classList.remove('sv-expanded', 'cam-expanded');
        cards?.expand(top, false);
        setTimeout(() => call('streetview', 'resizeThreeD'), 60);
      } else if (step === 'close-topmost') {
        if (top === 'details') details.close();
        else el(top).hidden = true;
      }
    },
  };

  // ---- wiring -------------------------------------------------------------------------------

  let keyStore = null;
  function wireControls() {
    keyStore = createKeyStore({
      invoke: invoke ?? (() => Promise.reject(new Error('no backend'))),
      onSaved: (store) => call('cameras', 'refreshKeyedRoadCameras', store),
      onError: (e) => toast(`Save failed: ${e}`, { type: 'error' }),
    });
    panelUi = createSettingsPanel(doc, {
      settings,
      applySetting: apply,
      save,
      reset: () => resetSettings(settings, { apply, save, rerender: () => panelUi.render() }),
      invoke,
      toast,
      confirm,
      openUrl,
      keyStore,
      unverifiedFields: ctx.unverifiedFields ?? new Set(),
      renderRecordingTab: (b) => call('recording', 'renderRecordingTab', b),
      renderTransitTab: (b) => call('transit', 'renderTransitTab', b),
      aboutCredits: () => ({
        agencies: [...(uiState.roadCamAttributions ?? []), ...(uiState.keyedRoadCamAttributions ?? [])],
        notices: [...(uiState.roadCamNotices ?? []), ...(uiState.keyedRoadCamNotices ?? [])],
      }),
      onReplayTour: () => call('manual', 'startOnboarding', 0),
      hidePanel: () => panels.closeAll(),
      clearKeyRejected: () => {
        uiState.keyRejected = false;
      },
      pushPremiumBox: () => call('aircraft', 'pushPremiumBox'),
    });
    for (const [panel, btn] of [['settings-panel', 'settings-btn'], ['operators-panel', 'operators-btn'], ['weather-panel', 'weather-btn'], ['views-panel', 'views-btn'], ['alerts-panel', 'alerts-btn']]) {
      el(btn)?.addEventListener('click', () => panels.toggle(panel));
    }
    const status = el('status');
    status?.addEventListener('click', (e) => {
      if (!e.target.closest('#rec-indicator')) panels.toggle('health-panel');
    });
    status?.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        panels.toggle('health-panel');
      }
    });
    for (const [close, panel] of [['settings-close', 'settings-panel'], ['operators-close', 'operators-panel'], ['health-close', 'health-panel'], ['views-close', 'views-panel'], ['alerts-close', 'alerts-panel'], ['weather-close', 'weather-panel']]) {
      el(close)?.addEventListener('click', () => {
        el(panel).hidden = true;
      });
    }
    el('details-close')?.addEventListener('click', () => details.close());
    el('rec-indicator')?.addEventListener('click', (e) => {
      e.stopPropagation();
      openSettingsOn('recording');
    });
    for (const b of doc.querySelectorAll('#op-tabs [data-op-tab]')) {
      b.addEventListener('click', () => {
        filterTab = b.dataset.opTab;
        for (const o of doc.querySelectorAll('#op-tabs [data-op-tab]')) o.classList.toggle('active', o === b);
        renderFilterPanel();
      });
    }
    for (const r of doc.querySelectorAll('input[name="op-scope"]')) {
      r.checked = r.value === filters.scope;
      r.addEventListener('change', () => {
        if (!r.checked) return;
        filters.scope = r.value;
        saveFilters();
        reapplyLayerFilters();
      });
    }
    el('op-clear-all')?.addEventListener('click', () => {
      clearFilters();
      el('operators-panel').hidden = true;
    });
    el('op-chip-clear')?.addEventListener('click', () => {
      clearFilters();
      if (panels.isOpen('operators-panel')) renderFilterPanel();
    });
    wireKeys(doc, keyState);
    updateChip();
  }

  // Runs once the map's style has first loaded, in the boot's order.
  function afterFirstStyle() {
    cards = createFloatingCards(doc, { storage, win, onResized: () => call('streetview', 'resizeViews') });
    wireLayerClicks(map, {
      uiState,
      measureActive: keyState.measureActive,
      streetArmed: keyState.streetArmed,
      openRadiosondeDetails: (p) => call('weather', 'openRadiosondeDetails', p),
      clearFlightRoute: () => call('aircraft', 'clearFlightRoute'),
      openAircraftDetails: (id) => call('aircraft', 'openAircraftDetails', id),
      openShipDetails: (m) => call('ships', 'openShipDetails', m),
      openTransitDetails: (id) => call('transit', 'openTransitDetails', id),
      openSatelliteDetails: (id) => call('satellites', 'openSatelliteDetails', id),
      openCameraViewer: (cam) => call('cameras', 'openCameraViewer', cam),
      openRecordContextMenu: (e, d, p) => call('recording', 'openRecordContextMenu', e, d, p),
      applyColorModes: applyColorRules,
    });
    pollOnce();
    setInterval(pollOnce, 10000);
    legendWired = true;
    wireLegendToggle(doc, storage);
    rebuildLegend();
    autoReload = createAutoReload({ getMinutes: () => settings.autoReloadMin, isRecording: recordingRuns, reload, session });
    autoReload.restart();
    if (ctx.autoReloadNotice) {
      save();
      toast(AUTORELOAD_NOTICE, { type: 'info', duration: 10000 });
    }
    if (takeReloadFlag(session)) toast(RELOAD_TOAST, { type: 'info', duration: 9000 });
    panelUi.render();
  }

  // Once per installation, ten seconds in: a hint when no profile holds an OpenSky key pair.
  async function openSkyTip() {
    try {
      if (storage?.getItem('vtx-opensky-nudge-v1')) return;
      let store = null;
      try {
        store = invoke ? await invoke('get_api_keys_store', {}) : null;
      } catch {
        store = null;
      }
      storage?.setItem('vtx-opensky-nudge-v1', '1');
      const profiles = Array.isArray(store?.profiles) ? store.profiles : [];
      const has = profiles.some((p) => String(p?.clientId ?? '').trim() && String(p?.clientSecret ?? '').trim());
      if (!has) toast('Tip: add a free OpenSky key in Settings → API Keys for fuller, fresher worldwide aircraft coverage.', { type: 'info', duration: 12000 });
    } catch {
      /* the tip is never worth an error */
    }
  }
  setTimeout(openSkyTip, 10000);

  function wireMapClickNow() {
    wireMapClick(map, {
      uiState, settings, details, panels,
      streetArmed: keyState.streetArmed,
      measureActive: keyState.measureActive,
      openStreetAt: (ll) => call('streetview', 'openAt', ll),
      addMeasurePoint: (ll) => call('tools', 'addMeasurePoint', ll),
      routeShown: () => !!uiState.routeAircraftId,
      clearFlightRoute: () => call('aircraft', 'clearFlightRoute'),
      openPointWeather: (ll) => call('weather', 'openPointWeather', ll),
    });
  }

  return {
    toast, confirm, details, panels, filters, apply, save, chipChanged, reapplyLayerFilters, rebuildLegend,
    wireControls, afterFirstStyle, wireMapClick: wireMapClickNow, pollStatus: () => {}, anyFilterActive: () => anyFilterActive(filters),
    cameraFilterActive: () => cameraFilterActive(filters),
  };
}
