// Puts the page's tools together: the manual and the welcome card, saved views and exports, the
// measure tool, kiosk and full screen, search, alerts, the airports and seaports layers and the
// street-level and 3D views. app.js calls installTools once the shell's controls are wired and
// afterFirstStyle() once the map's style has first loaded.
import { installManual, maybeStartOnboarding } from './manual.js';
import { installViewsPanel } from './viewsPanel.js';
import { installMeasure, finishMeasure, measureShape, applyMapFilter } from '../tools/measure.js';
import { installSearch, createGeocoder } from '../tools/search.js';
import { installStreetView } from '../tools/streetview.js';
import { installAlerts, followControl, portAlertControl, locateRef, raiseAlert, scanAlerts, alertState, refreshAlertToolbar } from './alerts.js';
import { installPorts, wirePortLayers, refreshAirports, refreshSeaports } from '../map/ports.js';
import { LAYER_CHIPS, applyViewWeather } from '../core/views.js';
import { writeSetting } from '../core/settings.js';
import { nextPass, satelliteSunlit, positionAt } from '../domains/satellites/satCore.js';
import { aircraftSunlit as sunlitAircraft } from '../core/sunShadow.js';


export function installTools(c) {
  const { doc, win, map, uiState, settings, invoke, ui, domains } = c;
  const storage = (() => {
    try {
      return win.localStorage;
    } catch {
      return null;
    }
  })();
  const toast = ui.toast;
  const setSetting = (key, v) => {
    if (v === undefined) return;
    writeSetting(settings, key, v, { apply: ui.apply, save: null });
    ui.reflectSetting?.(key);
  };
  const setChip = (layer, on) => {
    const chip = doc.getElementById(LAYER_CHIPS[layer]);
    if (!chip || chip.checked === on) return;
    chip.checked = on;
    chip.dispatchEvent(new win.Event('change', { bubbles: true }));
  };
  const applyWeather = (w, layersWeatherOn) => applyViewWeather(w, layersWeatherOn, { state: uiState.weather, weather: domains.get('weather') });
  const viewDeps = () => ({
    map, uiState, filters: ui.filters, setSetting, saveSettings: ui.save, saveFilters: ui.saveFilters, reapplyFilters: ui.reapplyLayerFilters,
    setChip, refreshPorts: () => {
      if (uiState.showAirports) refreshAirports();
      if (uiState.showSeaports) refreshSeaports();
    },
    applyWeather, basemaps: c.basemaps, toast,
  });

  installManual({
    doc, storage, invoke, toast,
    runUpdateCheck: () => domains.get('online').notices?.runManualUpdateCheck(),
    openWindow: (u) => win.open?.(u, '_blank'),
  });
  const views = installViewsPanel({
    doc, storage, map, uiState, settings, filters: ui.filters, toast, invoke, dialog: c.dialog,
    clipboard: () => win.navigator.clipboard, deps: viewDeps,
  });
  doc.getElementById('views-btn')?.addEventListener('click', () => views.drawList());
  installMeasure({
    doc, win, map, uiState, settings, invoke, toast,
    onStart: () => {
      if (uiState.streetArmed) {
        uiState.streetArmed = false;
        doc.getElementById('streetview-btn')?.classList.remove('active');
        map.getContainer().classList.remove('streetview-arming');
        if (map.getLayer('sv-coverage')) map.setLayoutProperty('sv-coverage', 'visibility', 'none');
      }
    },
    playbackActive: () => uiState.playback.active === true,
  });
  const openDetails = (domain, rec) => {
    const layer = domains.get(domain);
    if (domain === 'ships') layer.details(rec);
    else layer.details(rec);
    ui.applyColorRules?.();
  };
  // A satellite watch rule: its next visible pass, searched again after 30 minutes or once it set.
  // The orbit library comes with the satellites layer (`c.satellite()`: null until then, when no
  // satellite is held either).
  const satLib = () => (typeof c.satellite === 'function' ? c.satellite() : c.satellite);
  const observerGeo = () => {
    const o = alertState.observer ?? (() => {
      const m = map.getCenter();
      return { lng: m.lng, lat: m.lat };
    })();
    return { lat: o.lat, lon: o.lng, heightKm: 0.1 };
  };
  const evaluateSatellite = (rule, watch, nowMs, raise) => {
    const entry = (uiState.satellites ?? []).find((e) => String(e.id) === String(rule.objId) || e.name === rule.objId);
    const prev = watch.get(rule.id) ?? {};
    let pass = prev.nextPass ?? null;
    let at = prev.passComputedAt ?? 0;
    const lib = satLib();
    if (entry?.rec && lib) {
      if (!pass || nowMs - at > 1800000 || (pass.setTs && pass.setTs < nowMs)) {
        const p = nextPass(lib, entry.rec, observerGeo(), nowMs);
        pass = p ? { riseTs: p.startMs, setTs: p.endMs, peakEl: p.maxEl, peakTs: p.maxAtMs, sunlitAtPeak: satelliteSunlit(lib, entry.rec, p.maxAtMs) } : null;
        at = nowMs;
      }
      const mutedNow = rule.muteUntil && nowMs < rule.muteUntil;
      if (pass && !mutedNow && pass.sunlitAtPeak && pass.peakEl >= 10 && nowMs >= pass.riseTs - 600000 && nowMs <= pass.riseTs + 60000) {
        const m = Math.round((pass.riseTs - nowMs) / 60000);
        const o = observerGeo();
        raise({
          key: `w:${rule.id}:pass:${pass.riseTs}`, sev: 'info', cooldownSec: 3600,
          title: m > 0 ? `${rule.name} visible pass in ~${m} min` : `${rule.name} visible pass now`,
          body: `max ${Math.round(pass.peakEl)}° · sunlit · look up 🛰`, locate: { lng: o.lon, lat: o.lat },
        });
      }
    }
    watch.set(rule.id, { present: !!entry, lastPresentTs: entry ? nowMs : prev.lastPresentTs ?? 0, nextPass: pass, passComputedAt: at });
  };
  // Sunlit: the aircraft's point lit while the ground below is not (the details card's test).
  const aircraftSunlit = (ac) => sunlitAircraft(ac, Date.now());
  const cards = () => ui.cards?.() ?? null;
  installStreetView({
    doc, win, map, maplibregl: c.maplibregl, uiState, invoke, toast, cards, endpoints: c.endpoints, styleUrl: c.styleUrl,
    finishMeasure: () => uiState.measure.active && finishMeasure(),
    openKeys: () => ui.openSettingsOn?.('keys'),
  });
  installPorts({
    doc, map, uiState, settings, details: ui.details, toast, openUrl: (url) => (invoke ? invoke('open_external_url', { url }) : Promise.reject(new Error('no backend'))),
    portAlertControl, locate: locateRef, blocked: () => uiState.measure.active || uiState.streetArmed === true,
  });
  ui.setToolHooks?.({ followControl, portAlertControl });

  let started = false;
  return {
    afterFirstStyle() {
      if (started) return;
      started = true;
      applyMapFilter();
      wirePortLayers();
      installSearch({
        doc, map, Marker: c.maplibregl.Marker,
        stores: () => ({
          aircraft: uiState.aircraft, ships: uiState.ships, satellites: uiState.satellites ?? [], agencies: uiState.transitAgencies ?? [],
          satPosition: (s) => {
            try {
              const lib = satLib();
              const p = lib ? positionAt(lib, s.rec, new Date()) : null;
              return p ? { lat: p.lat, lon: p.lon, altKm: p.altKm } : null;
            } catch {
              return null;
            }
          },
        }),
        geocoder: createGeocoder({ base: () => c.endpoints().photon_geocoder }),
        // An aircraft or ship can leave the store between the list and the click (the map flew
        // elsewhere and its frames now cover another box): its card opens from the record the
        // row was made from, and the selection keeps it in the frames that follow.
        select: (r) => {
          Object.assign(uiState, { selectedAircraftId: null, selectedShipMmsi: null, selectedSatId: null });
          if (r.type === 'aircraft') {
            const ac = uiState.aircraft.get(String(r.id)) ?? r.rec;
            if (ac) {
              uiState.selectedAircraftId = ac.id;
              openDetails('aircraft', ac);
            }
          } else if (r.type === 'ship') {
            const sh = uiState.ships.get(Number(r.id)) ?? r.rec;
            if (sh) {
              uiState.selectedShipMmsi = sh.mmsi;
              openDetails('ships', sh);
            }
          } else if (r.type === 'satellite') {
            uiState.selectedSatId = r.id;
            domains.get('satellites').details({ satId: r.id, name: r.label, altKm: r.altKm, group: r.sublabel });
          } else if (r.type === 'transit') {
            setChip('ground', true);
          }
          ui.applyColorRules?.();
        },
      });
      installAlerts({
        doc, win, storage, map, uiState, settings, invoke, toast, confirm: ui.confirm, setSetting: (k, v) => {
          setSetting(k, v);
          ui.save();
        },
        openPanel: (id) => ui.panels.open(id),
        openDetails, applyColorRules: ui.applyColorRules, reapplyFilters: ui.reapplyLayerFilters,
        measureShape: () => measureShape(uiState.measure), finishMeasure,
        hasFocus: () => doc.hasFocus?.() ?? true,
        onboardingShowing: () => doc.getElementById('onboarding')?.hidden === false,
        evaluateSatellite, aircraftSunlit,
      });
      maybeStartOnboarding();
    },
    testHandle: Object.freeze({ raiseAlert: (o) => raiseAlert(o), scanAlerts: () => scanAlerts(), refreshAlertToolbar }),
  };
}
