// Transit layer on the page: the vehicle store and its rendering (transitLayer.js), the network
// overlay (transitNetwork.js) and the settings tab (transitTab.js), bound to the map, the bridge
// and the shell as the layer object the shell calls (the contract is in core/domains.js).
import { trackedIdsFor, isLayerOn } from '../../core/state.js';
import { createSetDataQueue, emptyFeatureCollection, decimate, padViewportBox, viewCenter } from '../../map/render.js';
import { sceneNowSeconds } from '../../core/geodesy.js';
import { fmtSpeedMs } from '../../core/units.js';
import { ingestGroundFrame, storeCap, newVehicleRecord, readVehicle, readShown, placeRecord, recordPath, pointAlongPath, sameAtMicro, vehicleFeature, vehicleDetailRows } from './transitLayer.js';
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

// One record per stored vehicle (transitLayer.js `newVehicleRecord`), read again only when the
// store holds a new object for its id; `pass` counts the passes that drew, so that a record drawn
// in the one before keeps its stamp while it draws the same.
const records = new Map();
const inOrder = [];
let pass = 0;
let stampSeq = 0;
let pathEpoch = 0;
let lastStamps = null;

function forgetDrawn() {
  pass++;
  lastStamps = null;
}

// The drawn properties but the place and heading, as one text (the style reads them; the age does
// not count): built again only when the record or its flags changed, as a moving train's do not.
function restLook(rec, p) {
  if (rec.restInfo !== rec.info || rec.restStale !== p.stale || rec.restTracked !== p.tracked) {
    rec.restInfo = rec.info;
    rec.restStale = p.stale;
    rec.restTracked = p.tracked;
    rec.restText = `${p.mode}|${p.stale}|${p.tracked}|${p.speed}|${p.lastUpdate}`;
  }
  return rec.restText;
}

function renderGround() {
  if (!page?.map?.getSource?.('ground')) return;
  const { uiState, settings } = page;
  const store = uiState.ground;
  if (store.size === 0) {
    if (!renderedEmpty) {
      queue.queueFeatures('ground', [], new Map());
      records.clear();
      inOrder.length = 0;
      pass++;
      uiState.visibleCounts.ground = 0;
      renderedEmpty = true;
    }
    return;
  }
  renderedEmpty = false;
  pass++;
  const clock = sceneNowSeconds(uiState);
  const tracked = trackedIdsFor(uiState, 'ground');
  const hiddenAgencies = network.hiddenVehicleAgencies();
  const hiddenCountries = network.hiddenCountries();
  const hiding = hiddenAgencies.size > 0 || hiddenCountries.size > 0;
  const agencyCountry = network.state.agencyCountry;
  const items = [];
  // Ranked where the straight blend from the stop left puts a train (the point along its route's
  // shape lies beside it); the shape is walked for the vehicles drawn only.
  // `inOrder` holds the records in the store's order of the pass before: while the store holds
  // the same objects, each is found there without a lookup by id.
  let at = 0;
  for (const v of store.values()) {
    let rec = inOrder[at];
    if (rec === undefined || rec.vehicle !== v) {
      // The store keeps each vehicle under its id.
      rec = records.get(v.id);
      if (rec === undefined) {
        rec = newVehicleRecord();
        records.set(v.id, rec);
      }
      if (rec.vehicle !== v) readVehicle(rec, v);
      inOrder[at] = rec;
    }
    at++;
    rec.seenPass = pass;
    if (hiding && rec.agencyId && !tracked.has(rec.key) &&
      (hiddenAgencies.has(rec.agencyId) || hiddenCountries.has(agencyCountry.get(rec.agencyId) ?? 'Other'))) continue;
    placeRecord(rec, clock);
    if (!Number.isFinite(rec.lat) || !Number.isFinite(rec.lon)) continue;
    items.push(rec);
  }
  inOrder.length = at;
  if (records.size > store.size) for (const [id, rec] of records) if (rec.seenPass !== pass) records.delete(id);
  const { box, centre } = mapView();
  const cap = Math.max(0, Math.floor(Number(settings.maxGround) || 0));
  const keep = tracked.size > 0 ? new Set(items.filter((i) => tracked.has(i.key)).map((i) => i.key)) : null;
  const picked = decimate(items, cap, box, centre, uiState.selectedGroundId ?? null, 'ground', null, keep);
  uiState.visibleCounts.ground = picked.length;
  const sh = shapes();
  const stampList = new Array(picked.length);
  let same = lastStamps !== null && lastStamps.length === picked.length;
  for (let k = 0; k < picked.length; k++) {
    const rec = picked[k];
    if (rec.shownFor !== rec.vehicle) readShown(rec);
    let lat = rec.lat;
    let lon = rec.lon;
    let bearing = rec.blendBearing;
    const path = rec.onRun ? recordPath(rec, sh, pathEpoch) : null;
    if (path) {
      const p = pointAlongPath(path, rec.runShare);
      lat = p.lat;
      lon = p.lon;
      bearing = p.bearing ?? rec.reportBearing;
    }
    const isTracked = tracked.has(rec.key);
    const drawnBefore = rec.drawnPass === pass - 1;
    // A feature is built again only when what it shows changed; its stamp changes only when what
    // the map draws of it does.
    if (rec.featureInfo !== rec.info || rec.featureLat !== lat || rec.featureLon !== lon || rec.featureBearing !== bearing ||
      rec.featureTracked !== isTracked || rec.featureStale !== rec.stale) {
      const f = vehicleFeature(rec.info, { lat, lon, bearing }, { tracked: isTracked, stale: rec.stale });
      rec.feature = f;
      rec.featureInfo = rec.info;
      rec.featureLat = lat;
      rec.featureLon = lon;
      rec.featureBearing = bearing;
      rec.featureTracked = isTracked;
      rec.featureStale = rec.stale;
      const turn = Math.round(bearing ?? 0);
      const rest = restLook(rec, f.properties);
      if (!drawnBefore || !sameAtMicro(rec.lookLat, lat) || !sameAtMicro(rec.lookLon, lon) ||
        !(rec.lookTurn === turn || (rec.lookTurn !== rec.lookTurn && turn !== turn)) || rec.lookRest !== rest) {
        rec.stamp = ++stampSeq;
        rec.lookLat = lat;
        rec.lookLon = lon;
        rec.lookTurn = turn;
        rec.lookRest = rest;
      }
    } else if (!drawnBefore) {
      rec.stamp = ++stampSeq;
    }
    rec.drawnPass = pass;
    stampList[k] = rec.stamp;
    if (same && lastStamps[k] !== rec.stamp) same = false;
  }
  if (same) return;
  lastStamps = stampList;
  const features = new Array(picked.length);
  const stamps = new Map();
  for (let k = 0; k < picked.length; k++) {
    features[k] = picked[k].feature;
    stamps.set(picked[k].key, stampList[k]);
  }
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
      onNetworkChanged: () => redrawNetwork(), clearPathCache: () => {
        pathCache.clear();
        pathEpoch++;
      },
      layerOn: () => isLayerOn(ctx.uiState, 'ground'),
    });
    network.listeners.push(() => tab.renderAgencyList());
  },
  install() {
    renderedEmpty = false;
    forgetDrawn();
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
    // The map holds nothing now: the next pass gives it every vehicle still stored.
    forgetDrawn();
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
