// Transit layer on the page: the vehicle store and its rendering (transitLayer.js), the network
// overlay (transitNetwork.js) and the settings tab (transitTab.js), bound to the map, the bridge
// and the shell as the layer object the shell calls (the contract is in core/domains.js).
import { trackedIdsFor, isLayerOn } from '../../core/state.js';
import { createSetDataQueue, emptyFeatureCollection, decimate, padViewportBox, viewCenter } from '../../map/render.js';
import { sceneNowSeconds } from '../../core/geodesy.js';
import { fmtSpeedMs } from '../../core/units.js';
import { ingestGroundFrame, storeCap, drawnPosition, isStaleVehicle, vehicleFeature, vehicleDetailRows } from './transitLayer.js';
import { createTransitNetwork, SIMPLIFIED_TEXT } from './transitNetwork.js';
import { createTransitTab } from './transitTab.js';

let page = null;
let queue = null;
let network = null;
let tab = null;
const pathCache = new Map();
let renderedEmpty = false;

export function relativeTime(s, nowS = Date.now() / 1000) {
  const age = nowS - Number(s);
  if (age < 60) return 'just now';
  if (age < 3600) return `${Math.round(age / 60)} min ago`;
  if (age < 86400) return `${Math.round(age / 3600)} h ago`;
  if (age < 7 * 86400) return `${Math.round(age / 86400)} d ago`;
  const d = new Date(Number(s) * 1000);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

function mapView() {
  const b = page.map.getBounds();
  return {
    box: padViewportBox(b.getWest(), b.getEast(), b.getSouth(), b.getNorth()),
    centre: viewCenter(b.getWest(), b.getEast(), b.getSouth(), b.getNorth()),
  };
}

function shapes() {
  return { routeShape: network.state.routeShape, shapePoints: network.state.shapePoints, cache: pathCache };
}

function redrawNetwork() {
  const map = page?.map;
  const lines = map?.getSource?.('static-transit-shapes');
  const stops = map?.getSource?.('static-transit-stops');
  if (!lines || !stops) return;
  if (!isLayerOn(page.uiState, 'ground')) {
    lines.setData(emptyFeatureCollection());
    stops.setData(emptyFeatureCollection());
    return;
  }
  const c = network.networkCollections();
  lines.setData({ type: 'FeatureCollection', features: c.lines });
  stops.setData({ type: 'FeatureCollection', features: c.stops });
  if (c.simplified && !network.state.simplifiedShown) {
    network.state.simplifiedShown = true;
    page.ui?.toast?.(SIMPLIFIED_TEXT, { type: 'info', duration: 7000 });
  }
}

const drawn = new Map();  // id -> {stamp, look}
let stampSeq = 0;

function renderGround() {
  if (!page?.map?.getSource?.('ground')) return;
  const { uiState, settings } = page;
  const store = uiState.ground;
  if (store.size === 0) {
    if (!renderedEmpty) {
      queue.queueFeatures('ground', [], new Map());
      drawn.clear();
      uiState.visibleCounts.ground = 0;
      renderedEmpty = true;
    }
    return;
  }
  renderedEmpty = false;
  const clock = sceneNowSeconds(uiState);
  const tracked = trackedIdsFor(uiState, 'ground');
  const hiddenAgencies = network.hiddenVehicleAgencies();
  const hiddenCountries = network.hiddenCountries();
  const items = [];
  const sh = shapes();
  // Ranked where the straight blend from the stop left puts a train (the point along its route's
  // shape lies beside it); the shape is walked for the vehicles drawn only, so that a store of many
  // more trains than the path cache holds does not recompute every path on every pass.
  for (const v of store.values()) {
    if (!tracked.has(v.id) && v.agencyId &&
      (hiddenAgencies.has(v.agencyId) || hiddenCountries.has(network.state.agencyCountry.get(v.agencyId) ?? 'Other'))) continue;
    const pos = drawnPosition(v, clock, null);
    if (!Number.isFinite(pos.lat) || !Number.isFinite(pos.lon)) continue;
    items.push({ key: v.id, lat: pos.lat, lon: pos.lon, pos, vehicle: v, stale: isStaleVehicle(v, clock) });
  }
  const { box, centre } = mapView();
  const cap = Math.max(0, Math.floor(Number(settings.maxGround) || 0));
  const keep = tracked.size > 0 ? new Set(items.filter((i) => tracked.has(i.key)).map((i) => i.key)) : null;
  const picked = decimate(items, cap, box, centre, uiState.selectedGroundId ?? null, 'ground', null, keep);
  uiState.visibleCounts.ground = picked.length;
  const features = [];
  const stamps = new Map();
  const alive = new Set();
  for (const it of picked) {
    if (it.vehicle.prevStopLat != null && it.vehicle.transitStartedAt != null) it.pos = drawnPosition(it.vehicle, clock, sh);
    const f = vehicleFeature(it.vehicle, it.pos, { tracked: tracked.has(it.key), stale: it.stale });
    const look = `${it.pos.lat.toFixed(6)},${it.pos.lon.toFixed(6)},${Math.round(it.pos.bearing ?? 0)}|${f.properties.mode}|${f.properties.stale}|${f.properties.tracked}|${f.properties.speed}|${f.properties.lastUpdate}`;
    let d = drawn.get(it.key);
    if (!d || d.look !== look) {
      d = { stamp: ++stampSeq, look };
      drawn.set(it.key, d);
    }
    alive.add(it.key);
    features.push(f);
    stamps.set(it.key, d.stamp);
  }
  for (const id of [...drawn.keys()]) if (!alive.has(id)) drawn.delete(id);
  const signature = features.map((f) => stamps.get(f.id)).join(',');
  if (signature === renderGround.last) return;
  renderGround.last = signature;
  queue.queueFeatures('ground', features, stamps);
}

const transit = {
  name: 'transit',

  start(ctx) {
    page = ctx;
    queue = createSetDataQueue({ getSource: (id) => ctx.map.getSource(id) });
    network = createTransitNetwork({ storage: globalThis.localStorage, invoke: ctx.invoke });
    tab = createTransitTab({
      doc: ctx.doc, invoke: ctx.invoke ?? (() => Promise.reject(new Error('no backend'))),
      toast: (t, o) => ctx.ui?.toast?.(t, o), confirm: (m, o) => ctx.ui?.confirm?.(m, o) ?? Promise.resolve(false),
      storage: globalThis.localStorage, network, relativeTime,
      onNetworkChanged: () => redrawNetwork(), clearPathCache: () => pathCache.clear(),
      layerOn: () => isLayerOn(ctx.uiState, 'ground'),
    });
    network.listeners.push(() => tab.renderAgencyList());
  },
  install() {
    renderedEmpty = false;
    renderGround.last = null;
    drawn.clear();
    transit.render();
    transit.redrawStaticTransit();
  },
  ingest(payload) {
    if (!page) return;
    const { uiState, settings } = page;
    const total = ingestGroundFrame(uiState.ground, payload, {
      shown: isLayerOn(uiState, 'ground'),
      cap: storeCap(settings),
      hiddenAgencies: network.hiddenVehicleAgencies(),
      hiddenCountries: network.hiddenCountries(),
      agencyCountry: network.state.agencyCountry,
      tracked: trackedIdsFor(uiState, 'ground'),
      rank: (list) => {
        try {
          const { box, centre } = mapView();
          return decimate(list.map((v) => ({ key: v.id, lat: v.lat, lon: v.lon, v })), list.length - 1, box, centre).map((e) => e.v);
        } catch {
          return null;
        }
      },
    });
    if (total != null) uiState.matchingTotals.ground = total;
  },
  render() {
    if (page) renderGround();
  },
  renderEveryMs: () => 1000,
  settingChanged() {},
  async chipChanged(on) {
    if (!page) return;
    if (on) {
      if (network.state.geometryLoaded) redrawNetwork();
      else await transit.loadTransitAgencies();
    } else {
      transit.dropTransitGeometry();
      redrawNetwork();
    }
  },
  free() {
    if (!page) return;
    const tracked = trackedIdsFor(page.uiState, 'ground');
    const store = page.uiState.ground;
    for (const id of [...store.keys()]) if (!tracked.has(id)) store.delete(id);
    queue?.queueFeatures('ground', [], new Map());
  },
  setFilter() {},
  click(props) {
    if (!page) return;
    page.uiState.selectedGroundId = props?.id ?? null;
    transit.details(props);
  },
  details(props) {
    if (!page?.ui || !props) return;
    const [title, rows] = vehicleDetailRows(props, { formatSpeed: (v) => fmtSpeedMs(v, page.settings), relativeTime });
    page.ui.details.show(title, rows);
  },
  playbackStarted() {
    page?.uiState.ground.clear();
  },
  playbackStopped() {
    page?.uiState.ground.clear();
  },
  redrawStaticTransit() {
    if (page) redrawNetwork();
  },
  dropTransitGeometry() {
    network?.dropGeometry();
  },
  renderTransitTab(container) {
    return tab?.renderTransitTab(container);
  },
  async loadTransitAgencies({ geometry = true } = {}) {
    if (!page?.invoke) return;
    let list;
    try {
      list = await page.invoke('list_transit_data', {});
    } catch {
      return;
    }
    if (!Array.isArray(list)) return;
    network.rebuildCatalogue(list);
    if (!geometry) return;
    network.dropGeometry();
    const shown = network.shownNetworks();
    for (const a of list) if (a.downloaded && shown.has(a.id)) await network.loadAgencyGeometry(a.id);
    network.state.geometryLoaded = true;
    redrawNetwork();
  },
  get network() {
    return network;
  },
};

export default transit;
