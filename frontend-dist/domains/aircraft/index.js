// Aircraft layer on the page: binds the layer logic (aircraftLayer.js) to the map, the bridge,
// the details card and the animation frames, as the layer object the shell calls (the contract
// is in core/domains.js). Until `start` has run every member does nothing.

import { createAircraftLayer } from './aircraftLayer.js';
import { createSetDataQueue } from '../../map/render.js';
import { pagePulse } from '../../map/pulse.js';
import { debounce, PREFS_DEBOUNCE_MS } from '../../core/prefsPusher.js';
import { showAircraftDetails } from './details.js';
import { sceneNowSeconds } from '../../core/geodesy.js';
import { bindAircraftLookups, clearAircraftRoute, redrawAircraftRoute } from './lookups.js';
import { premiumBox } from './lookupsLogic.js';

// How long the view must rest before its box goes to the paid providers.
export const PREMIUM_BOX_DEBOUNCE_MS = 800;

let logic = null;
let page = null; // the page context given to start()
let pulse = null; // the emergency rings over the map (map/pulse.js), shared with the ships

const renderTick = (settings) => Math.min(1000, Math.max(100, Number(settings.renderTickMs) || 400));
const RELABEL_KEYS = new Set(['labelDetail', 'unitDistance', 'unitSpeed', 'unitTemperature', 'unitPressure']);

const aircraft = {
  name: 'aircraft',

  start(ctx) {
    page = ctx;
    const queue = createSetDataQueue({ getSource: (id) => ctx.map.getSource(id) });
    pulse = pagePulse(ctx);
    logic = createAircraftLayer({
      uiState: ctx.uiState, settings: ctx.settings, map: ctx.map, queue, invoke: ctx.invoke,
      // The pass counts emergencies before it writes its collection: the rings follow once it has.
      onEmergencies: () => queueMicrotask(() => pulse.refresh()),
      // The route line follows its aircraft's drawn position on every tick.
      drawRoute: (_ends, via) => redrawAircraftRoute(ctx.uiState.aircraft, via),
    });
    let endpoints = {};
    Promise.resolve(ctx.endpoints).then((eps) => {
      if (eps) endpoints = eps;
    });
    bindAircraftLookups({
      doc: ctx.doc, map: ctx.map, invoke: ctx.invoke, uiState: ctx.uiState, settings: ctx.settings,
      endpoints: () => endpoints, openUrl: ctx.ui?.openUrl, redrawAircraft: () => logic?.renderNow(),
    });
    // Both last-seen windows go out once the map is up; this one is the aircraft's. So do the
    // broadcast preferences, and again (with the view box) once a move has ended. A layer loaded
    // once the map is up sends them at once.
    const firstPush = () => {
      logic.pushAircraftLastSeenWindow(true);
      aircraft.pushAircraftBroadcastPrefs({ readBox: true });
    };
    if (ctx.styleIn?.()) firstPush();
    else ctx.map.once('style.load', firstPush);
    const pushLater = debounce(() => aircraft.pushAircraftBroadcastPrefs({ readBox: true }), PREFS_DEBOUNCE_MS);
    ctx.map.on?.('moveend', pushLater);
    // The paid providers are asked over the view box: every move restarts the wait, so a series
    // of moves sends one box, PREMIUM_BOX_DEBOUNCE_MS after the last.
    ctx.map.on?.('moveend', debounce(() => aircraft.pushPremiumBox(), PREMIUM_BOX_DEBOUNCE_MS));
  },
  install() {
    logic?.renderAircraft();
  },
  // The first live frame that brings aircraft to an empty layer (the first after a switch-on or
  // the start) is drawn as it comes; the render timer draws the ones after it.
  ingest(payload) {
    if (!logic) return;
    const empty = page.uiState.aircraft.size === 0;
    logic.ingestAircraftFrame(payload);
    if (empty && page.uiState.aircraft.size > 0 && !page.uiState.playback.active) logic.renderNow();
  },
  render() {
    logic?.renderAircraft();
  },
  renderEveryMs() {
    return page ? renderTick(page.settings) : 0;
  },
  // The settings table of the shell resets icon sizes, colours, trails, the timer and the
  // window; the labels are the layer's own (they are built into its cached features).
  settingChanged(key) {
    if (key === 'maxAircraft') aircraft.pushAircraftBroadcastPrefs();
    if (!logic || !RELABEL_KEYS.has(key)) return;
    logic.invalidateAircraftFeatures();
    logic.renderNow();
  },
  chipChanged(on) {
    logic?.resetFeedLagBaseline();
    if (!on) aircraft.clearFlightRoute();
    aircraft.pushAircraftBroadcastPrefs({ readBox: true });
  },
  free() {
    logic?.freeAircraftMemory();
  },
  setFilter(hooks) {
    logic?.setFilter(hooks);
  },
  click(props) {
    aircraft.details(props);
  },
  // The details card (details.js) of a clicked aircraft or a search result. Everything from the
  // feed goes in as text.
  details(props) {
    if (!page?.ui || !props) return;
    const nowMs = sceneNowSeconds(page.uiState) * 1000;
    showAircraftDetails(page, props, { nowMs, lagMs: logic?.feedLagMs() ?? 0 });
  },
  playbackStarted() {
    logic?.resetAircraftStore();
  },
  playbackStopped() {
    logic?.resetAircraftStore();
    aircraft.pushAircraftBroadcastPrefs({ readBox: true });
  },

  // What the backend needs to send only the part of each frame the layer keeps (the chip, the
  // budget, the filter on or off, the tracked and selected aircraft, the view box).
  pushAircraftBroadcastPrefs(options) {
    return Promise.resolve(logic?.pushAircraftBroadcastPrefs(options)).catch(() => {});
  },

  pushAircraftLastSeenWindow(force = false) {
    return logic?.pushAircraftLastSeenWindow(force) ?? Promise.resolve();
  },
  clearFlightRoute() {
    logic?.clearFlightRoute();
    clearAircraftRoute();
  },
  // The map's visible bounds, wrapped into -180..180 (a view panned onto another world copy
  // reports east 190); failures are ignored, the next move sends a new box.
  pushPremiumBox() {
    if (!page?.invoke) return;
    try {
      const b = page.map.getBounds();
      page.invoke('set_premium_bbox', premiumBox(b.getWest(), b.getSouth(), b.getEast(), b.getNorth())).catch(() => {});
    } catch (e) {
      console.warn('[premium box]', e);
    }
  },
  // `sceneTime` in Unix seconds; without it, the layer's clock (the playback position or now).
  reportingState(rec, sceneTime) {
    if (!logic) return 'live';
    return sceneTime === undefined ? logic.reportingState(rec) : logic.reportingState(rec, sceneTime * 1000);
  },
  // The layer logic itself, for the browser tests and the benchmarks.
  get logic() {
    return logic;
  },
  get pulse() {
    return pulse;
  },
};

export default aircraft;
