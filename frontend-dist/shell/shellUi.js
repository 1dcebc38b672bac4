// Puts the shell together on the page: chrome, settings record effects and panel, filters,
// chips, clicks and keys, status card, memory guard, auto-reload and legend. app.js creates it
// at start and calls afterFirstStyle() once the map's style has first loaded.
import {
  showToast, confirmDialog, createSidePanels, createFloatingCards, createDetailsCard,
} from './chrome.js';
import { createSettingsEffects, resetSettings, saveSettings, AUTORELOAD_NOTICE } from '../core/settings.js';
import { createSettingsPanel, createKeyStore } from './settingsPanel.js';
import {
  loadFilterState, saveFilterState, filterPlan, applyFilterPlan, chipText, windowInForce, panelSections, matchRows,
  aircraftFilterActive, shipFilterActive, satelliteFilterActive, anyFilterActive, cameraFilterActive, LIST_FIELDS,
  aircraftPasses, shipPasses, satellitePasses, cameraPasses,
} from '../core/filters.js';
import { aircraftClassOf, aircraftMakerOf } from '../domains/aircraft/aircraftClass.js';
import { OTHER_ID } from '../operators.js';
import {
  takeTotals, statusRows, renderStatusRows, memoryGauge, statusToasts, memoryGuardStep, memoryToastText, memoryCardRows,
  createAutoReload, takeReloadFlag, RELOAD_TOAST, legendSections, renderLegend, wireLegendToggle, healthRows, renderHealth, medianTleAgeDays,
} from './status.js';
import { readMemory } from '../core/memory.js';
import { wireKeys, wireLayerClicks, wireMapClick } from './controls.js';
import { isLayerOn, trackedIdsFor } from '../core/state.js';
import { iconSizeExpression, setVisibility, applyCameraLayerVisibility, applySatellitesVisibleVisibility } from '../map/layers.js';
import { emptyFeatureCollection } from '../map/render.js';
import { setDomainEnabled } from '../core/boot.js';
import { refreshAirports, refreshSeaports } from '../map/ports.js';
import { finishMeasure, undoMeasurePoint, addMeasurePoint, mapFilterText } from '../tools/measure.js';
import * as streetview from '../tools/streetview.js';
import { refreshAlertToolbar, silenceAlarm } from './alerts.js';
import { startOnboarding } from './manual.js';

export function createShellUi(ctx) {
  const { doc, win = window, map, settings, uiState, invoke, setStatus, domains, dayNight, applyColorRules, restartAircraftTimer } = ctx;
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
  const d = (name) => domains.get(name);

  let cards = null;
  const toolHooks = {};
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
    releaseMedia: () => d('cameras').releaseDetailsMedia(),
    clearSelections: () => {
      uiState.selectedCameraId = null;
      Object.assign(uiState, { selectedAircraftId: null, selectedShipMmsi: null, selectedSatId: null, selectedGroundId: null });
      d('aircraft').clearFlightRoute();
      applyColorRules();
    },
  });
  let panelUi = null;
  const panels = createSidePanels(doc, {
    closeInfoCard: () => details.closeInfo(),
    onOpen: {
      'settings-panel': () => {
        d('recording').refreshSessionsList();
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
    const ids = (domain, asNumber) => rules.filter((r) => r.enabled !== false && r.type === 'watch' && r.domain === domain).map((r) => (asNumber ? Number(r.objId) : String(r.objId)));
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
    d('cameras').rebuildCameraFeatures();
    updateChip();
    rebuildLegend();
  };
  const saveFilters = () => {
    saveFilterState(filters, storage);
    for (const dom of ['aircraft', 'ships']) {
      const w = windowInForce(filters, settings, dom);
      if (w !== lastWindows[dom]) {
        lastWindows[dom] = w;
        Promise.resolve(dom === 'aircraft' ? d('aircraft').pushAircraftLastSeenWindow() : d('ships').pushShipsLastSeenWindow()).catch(() => {});
      }
    }
    Promise.resolve(d('ships').pushShipBroadcastPrefs()).catch(() => {});
    Promise.resolve(d('aircraft').pushAircraftBroadcastPrefs()).catch(() => {});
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
  // The predicates each layer is given (setFilter): they read the live filter state, so a change
  // in the panel takes effect on the layer's next ingest and render without registering again.
  const AIRCRAFT_CLASSIFY = { acClass: aircraftClassOf, maker: aircraftMakerOf };
  const NO_FILTER = { active: () => false, matches: () => true, holdsLostStatus: () => false };
  const filterHooks = (domain) => {
    switch (domain) {
      case 'aircraft':
        return {
          active: () => aircraftFilterActive(filters),
          matches: (rec, ageClass) => aircraftPasses(filters, rec, { state: ageClass, classify: AIRCRAFT_CLASSIFY }),
          holdsLostStatus: () => filters.aircraftStatuses.has('lost'),
        };
      case 'ships':
        return {
          active: () => shipFilterActive(filters),
          matches: (ship, state) => shipPasses(filters, ship, { state }),
          holdsLostStatus: () => filters.shipStatuses.has('offline'),
        };
      case 'satellites':
        return { active: () => satelliteFilterActive(filters), matches: (sat) => satellitePasses(filters, sat?.name, sat?.group), holdsLostStatus: () => false };
      case 'cameras':
        return { active: () => cameraFilterActive(filters), matches: (cam) => cameraPasses(filters, cam), holdsLostStatus: () => false };
      default:
        return NO_FILTER;
    }
  };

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
  const applyEffect = createSettingsEffects(settings, {
    invoke,
    toast,
    reapplyLayerFilters,
    applyCameraLayerVisibility: () => applyCameraLayerVisibility(map, settings, uiState),
    rebuildLegend,
    refreshAlertToolbar: () => refreshAlertToolbar(),
    silenceAlarm: () => silenceAlarm(),
    applyMapFilter: () => {
      const canvas = map.getCanvas?.();
      if (canvas) canvas.style.filter = mapFilterText(settings);
    },
    applySkyWatch: () => {
      applySatellitesVisibleVisibility(map, settings, uiState);
      d('satellites').applySkyWatch();
    },
    visibleNowCount: () => uiState.visibleNowIds?.size ?? 0,
    applyIconScale: (domain) => {
      const ids = domain === 'ships' ? ['ships-layer', 'ships-emergency-icon'] : ['aircraft-layer', 'aircraft-emergency-icon'];
      for (const id of ids) if (map.getLayer(id)) map.setLayoutProperty(id, 'icon-size', iconSizeExpression(domain, settings));
    },
    pushShipBroadcastPrefs: () => d('ships').pushShipBroadcastPrefs(),
    applyColorRules,
    restartAutoReload: () => autoReload?.restart(),
    restartAircraftTimer,
    redrawSelectedOrbit: () => d('satellites').redrawSelectedOrbit(),
    evaluateWholeMapAutoRecord: () => d('recording').evaluateWholeMapAutoRecord(),
    refreshAirports: () => uiState.showAirports && refreshAirports(),
    refreshSeaports: () => uiState.showSeaports && refreshSeaports(),
    applyDayNightVisibility: () => dayNight.applyDayNightVisibility(),
    refreshDayNight: () => dayNight.refreshDayNight(),
    setNightOpacity: (v) => {
      if (map.getLayer('night-fill-layer')) map.setPaintProperty('night-fill-layer', 'fill-opacity', v);
      if (settings.dayNight === true) dayNight.refreshDayNight();
    },
    redrawTwilight: () => settings.dayNight === true && dayNight.refreshDayNight(),
    applyRadiosondes: () => d('weather').applyRadiosondes(),
    refreshRecordingStatus: () => d('recording').refreshRecordingStatus(),
    startManualSession: () => d('recording').startManualSession(),
    stopSession: () => d('recording').stopSession(),
    isSessionRunning: () => !!uiState.recSession,
    rebuildCameraFeatures: () => d('cameras').rebuildCameraFeatures(),
    reloadCommunityCameras: () => d('online').reloadCommunityCameras(),
    loadRoadCameras: () => d('cameras').loadRoadCameras(),
    pushShipsLastSeenWindow: () => d('ships').pushShipsLastSeenWindow(),
    pushAircraftLastSeenWindow: () => d('aircraft').pushAircraftLastSeenWindow(),
    renderShips: () => d('ships').render(),
    renderAircraft: () => d('aircraft').render(),
    renderSatellites: () => d('satellites').render(),
    trailsChanged,
    redrawWeatherLegends: () => d('weather').redrawWeatherLegends(),
  });
  // Every writer's apply: the shell's effect table, then each layer's own reaction.
  const apply = (key) => {
    applyEffect(key);
    domains.each('settingChanged', key);
  };

  // ---- chips --------------------------------------------------------------------------------

  // The shell owns the flag, the backend switch, the free and the filters; what a chip means to
  // its layer is the layer's own chipChanged().
  const CHIP_DOMAINS = {
    showAircraft: ['aircraft', 'aircraft'],
    showShips: ['ships', 'ships'],
    showSatellites: ['satellites', 'satellites'],
    showGround: ['transit', 'ground'],
    showCameras: ['cameras', null],
    showWeather: ['weather', null],
  };
  const chipChanged = (flag, on) => {
    uiState[flag] = on;
    if (flag === 'showWeather') uiState.weather.enabled = on;
    if (flag === 'showAirports' || flag === 'showSeaports') {
      setVisibility(map, flag === 'showAirports' ? 'airports-layer' : 'seaports-layer', on);
      if (flag === 'showAirports') refreshAirports();
      else refreshSeaports();
      return;
    }
    const [domain, backend] = CHIP_DOMAINS[flag] ?? [];
    if (!domain) return;
    const layer = d(domain);
    // A layer loaded on demand (domains/pageRegistry.js) comes in first, and the chip then goes
    // the way of a loaded layer's, unless it was switched off meanwhile.
    if (on && 'loaded' in layer && !layer.loaded) {
      layer.load().then(() => {
        if (uiState[flag] === true) chipChanged(flag, true);
      }, () => {});
      return;
    }
    // The aircraft's broadcast preferences hold the chip: they go out before the feed is woken,
    // so that its first frame is cut for the chip as it now is.
    if (domain === 'aircraft') Promise.resolve(d('aircraft').pushAircraftBroadcastPrefs({ readBox: true })).catch(() => {});
    if (backend) setDomainEnabled(invoke, backend, on);
    layer.chipChanged(on);
    if (!on && backend && settings.freeMemoryOnToggleOff !== false) layer.free();
    if (backend) reapplyLayerFilters();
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
      medianTleDays: medianTleAgeDays(uiState.satellites),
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
  // One poll at a time: a slow backend must not collect a pile of overlapping polls.
  let polling = false;
  async function pollOnce() {
    if (!invoke || polling) return;
    polling = true;
    try {
      await pollNow();
    } finally {
      polling = false;
    }
  }
  async function pollNow() {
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
      // While a recording plays the line keeps the playback badge the playback bar put there.
      if (!uiState.playback.active) setStatus('live', acOk && p <= 0.85 ? 'live' : 'warn');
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
    finishMeasure: () => finishMeasure(),
    undoMeasure: () => undoMeasurePoint(),
    contextMenuOpen: () => visible('ctx-menu'),
    closeContextMenu: () => {
      if (el('ctx-menu')) el('ctx-menu').hidden = true;
    },
    playbackActive: () => uiState.playback.active === true,
    manualOpen: () => visible('manual-modal'),
    streetCardOpen: () => visible('streetview-card'),
    threedCardOpen: () => visible('threed-card'),
    stopPlayback: () => d('playback').stopPlayback(),
    togglePlayback: () => d('playback').togglePlayback(),
    stepPlaybackSpeed: (step) => d('playback').stepPlaybackSpeed(step),
    seekPlayback: (s) => d('playback').seekPlayback(s),
    jumpRecordedFrame: (step) => d('playback').jumpRecordedFrame(step),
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
        streetview.disarm();
      } else if (step === 'collapse-camera') {
        el('details').classList.remove('cam-expanded');
        cards?.expand('details', false);
        const b = el('details').querySelector('.cam-expand');
        if (b) b.textContent = '⤢';
      } else if (step === 'collapse-topmost') {
        el(top).classList.remove('sv-expanded', 'cam-expanded');
        cards?.expand(top, false);
        setTimeout(() => streetview.resizeThreeD(), 60);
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
      onSaved: (store) => d('cameras').refreshKeyedRoadCameras(store),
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
      renderRecordingTab: (b) => d('recording').renderRecordingTab(b),
      renderTransitTab: (b) => d('transit').renderTransitTab(b),
      aboutCredits: () => ({
        agencies: [...(uiState.roadCamAttributions ?? []), ...(uiState.keyedRoadCamAttributions ?? [])],
        notices: [...(uiState.roadCamNotices ?? []), ...(uiState.keyedRoadCamNotices ?? [])],
      }),
      onReplayTour: () => startOnboarding(0),
      hidePanel: () => panels.closeAll(),
      clearKeyRejected: () => {
        uiState.keyRejected = false;
      },
      pushPremiumBox: () => d('aircraft').pushPremiumBox(),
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
    cards = createFloatingCards(doc, { storage, win, onResized: () => streetview.resizeViews() });
    wireLayerClicks(map, {
      uiState,
      measureActive: keyState.measureActive,
      streetArmed: keyState.streetArmed,
      clearFlightRoute: () => d('aircraft').clearFlightRoute(),
      clickLayer: (domain, props, e) => d(domain).click(props, e),
      openRecordContextMenu: (e, domain, p) => d('recording').openRecordContextMenu(e, domain, p),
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
      openStreetAt: (ll) => streetview.openAt(ll),
      addMeasurePoint: (ll) => addMeasurePoint(ll),
      routeShown: () => !!uiState.routeAircraftId,
      clearFlightRoute: () => d('aircraft').clearFlightRoute(),
      openPointWeather: (ll) => d('weather').openPointWeather(ll),
    });
  }

  return {
    saveFilters, applyColorRules, cards: () => cards, openSettingsOn: (tab) => openSettingsOn(tab === 'keys' ? 'apikeys' : tab),
    reflectSetting: (key) => {
      panelUi?.reflectToggle(key);
      const sel = doc.querySelector(`#settings-body [data-setting="${key}"]:not([type=checkbox])`);
      if (sel) sel.value = String(settings[key]);
    },
    setToolHooks: (h) => Object.assign(toolHooks, h),
    followControl: (...a) => toolHooks.followControl?.(...a),
    portAlertControl: (...a) => toolHooks.portAlertControl?.(...a),
    toast, confirm, details, panels, filters, apply, save, chipChanged, reapplyLayerFilters, rebuildLegend,
    wireControls, afterFirstStyle, wireMapClick: wireMapClickNow, filterHooks, pollStatus: () => pollOnce(), anyFilterActive: () => anyFilterActive(filters),
    cameraFilterActive: () => cameraFilterActive(filters),
    expandCard: (id, on) => cards?.expand(id, on),
    openUrl,
  };
}
