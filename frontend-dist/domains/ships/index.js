// Ships layer on the page: binds the layer logic (shipsLayer.js) and the details card
// (shipDetails.js) to the map, the bridge and the shell, as the layer object the shell calls
// (the contract is in core/domains.js). Until `start` has run every member does nothing.
import { createShipsLayer, debounce, PREFS_DEBOUNCE_MS, offlineShipsWindowMs } from './shipsLayer.js';
import { shipDetailRows, links, PHOTO_PENDING_TEXT } from './shipDetails.js';
import { createSetDataQueue } from '../../map/render.js';
import { renderLinkSection } from '../../core/units.js';

let logic = null;
let page = null;

const RELABEL_KEYS = new Set(['labelDetail', 'unitDistance', 'unitSpeed']);

function routeLine(props, port) {
  const line = page.map.getSource('flight-route');
  const pts = page.map.getSource('flight-route-ports');
  if (!line || !pts) return;
  if (!port || !Number.isFinite(Number(props.lat))) {
    line.setData({ type: 'FeatureCollection', features: [] });
    pts.setData({ type: 'FeatureCollection', features: [] });
    return;
  }
  const coords = [[Number(props.lon), Number(props.lat)], [port.lon, port.lat]];
  line.setData({ type: 'FeatureCollection', features: [{ type: 'Feature', geometry: { type: 'LineString', coordinates: coords }, properties: {} }] });
  pts.setData({ type: 'FeatureCollection', features: [{ type: 'Feature', geometry: { type: 'Point', coordinates: [port.lon, port.lat] }, properties: { role: 'dest', code: port.code } }] });
}

const ships = {
  name: 'ships',

  start(ctx) {
    page = ctx;
    const queue = createSetDataQueue({ getSource: (id) => ctx.map.getSource(id) });
    logic = createShipsLayer({ uiState: ctx.uiState, settings: ctx.settings, map: ctx.map, queue, invoke: ctx.invoke });
    const pushLater = debounce(() => ships.pushShipBroadcastPrefs(), PREFS_DEBOUNCE_MS);
    ctx.map.on?.('moveend', pushLater);
    ctx.map.once('style.load', () => {
      ships.pushShipBroadcastPrefs();
      ships.pushShipsLastSeenWindow();
    });
  },
  install() {
    logic?.renderNow();
  },
  ingest(payload) {
    logic?.ingestShipsFrame(payload);
  },
  render() {
    logic?.renderShips();
  },
  renderEveryMs() {
    return 1000;
  },
  settingChanged(key) {
    if (!logic) return;
    if (key === 'maxShips') ships.pushShipBroadcastPrefs();
    if (key === 'offlineShipsWindow') ships.pushShipsLastSeenWindow();
    if (RELABEL_KEYS.has(key) || key === 'offlineShipsWindow') {
      logic.invalidateFeatures();
      logic.renderNow();
    }
  },
  chipChanged() {
    ships.pushShipBroadcastPrefs();
  },
  free() {
    logic?.freeShipsMemory();
  },
  setFilter(hooks) {
    logic?.setFilter(hooks);
  },
  click(props) {
    const m = parseInt(String(props?.mmsi ?? ''), 10);
    if (page) page.uiState.selectedShipMmsi = Number.isFinite(m) ? m : null;
    ships.details(props);
    ships.pushShipBroadcastPrefs();
  },
  details(props) {
    if (!page?.ui || !props) return;
    const [title, rows, port] = shipDetailRows(props, Date.now(), page.settings);
    page.ui.details.show(title, rows);
    const doc = page.doc;
    renderLinkSection(doc, 'ship-links', links(props), {
      openUrl: (url) => page.invoke?.('open_external_url', { url }),
      toast: page.ui.toast,
    });
    // Vessel photos are looked up by their own service once it is built; until then the row
    // says that no lookup could be made.
    const body = doc.getElementById('details-body');
    if (body) {
      const photo = doc.createElement('div');
      photo.className = 'row row-note';
      photo.textContent = PHOTO_PENDING_TEXT;
      body.appendChild(photo);
    }
    try {
      routeLine(props, port);
    } catch {
      /* the style is being replaced */
    }
  },
  playbackStarted() {
    logic?.resetStore();
    ships.pushShipBroadcastPrefs();
  },
  playbackStopped() {
    logic?.resetStore();
    ships.pushShipBroadcastPrefs();
  },
  pushShipBroadcastPrefs() {
    return logic?.pushShipBroadcastPrefs() ?? Promise.resolve();
  },
  pushShipsLastSeenWindow() {
    if (!page?.invoke) return Promise.resolve();
    const ms = offlineShipsWindowMs(page.settings);
    return page.invoke('set_lastseen_window', { domain: 'ships', seconds: Math.round(ms / 1000) }).catch((e) => console.warn('set_lastseen_window failed:', e));
  },
  get logic() {
    return logic;
  },
};

export default ships;
