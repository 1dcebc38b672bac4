// Ships layer on the page: binds the layer logic (shipsLayer.js) and the details card
// (shipDetails.js) to the map, the bridge and the shell, as the layer object the shell calls
// (the contract is in core/domains.js). Until `start` has run every member does nothing. The
// page loads it on demand, through the stand-in of index.js.
import { createShipsLayer, debounce, PREFS_DEBOUNCE_MS, offlineShipsWindowMs } from './shipsLayer.js';
import {
  shipDetailRows, links, shipPhotoArgs, shipPhotoNote,
  PHOTO_PENDING_TEXT, PHOTO_NONE_TEXT, PHOTO_LOOKING_TEXT, PHOTO_NOT_ON_FILE_TEXT,
} from './shipDetails.js';
import { createSetDataQueue } from '../../map/render.js';
import { pagePulse } from '../../map/pulse.js';
import { renderLinkSection } from '../../core/units.js';
import { sceneNowSeconds } from '../../core/geodesy.js';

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

// The photo row below the details. Only the newest lookup may fill it, so a slow reply for a ship
// the user has left never shows on another ship's card.
let photoRequest = 0;
function showShipPhoto(doc, body, props) {
  const row = doc.createElement('div');
  row.className = 'row row-note ship-photo';
  body.appendChild(row);
  const seq = ++photoRequest;
  const args = shipPhotoArgs(props);
  if (!args) {
    row.textContent = PHOTO_NONE_TEXT;
    return;
  }
  row.textContent = PHOTO_LOOKING_TEXT;
  const current = () => seq === photoRequest && row.isConnected;
  Promise.resolve(page?.invoke?.('get_ship_photo', args))
    .then((reply) => {
      if (!current()) return;
      if (!reply || (!reply.full_url && !reply.thumbnail_url)) {
        row.textContent = PHOTO_NOT_ON_FILE_TEXT;
        return;
      }
      row.textContent = '';
      row.classList.add('loaded');
      const note = shipPhotoNote(reply);
      if (note) {
        const n = doc.createElement('div');
        n.textContent = note;
        row.appendChild(n);
      }
      const img = doc.createElement('img');
      img.alt = props.name || 'vessel';
      img.referrerPolicy = 'no-referrer';
      let fellBack = false;
      img.addEventListener('error', () => {
        if (!fellBack && reply.thumbnail_url && img.src !== reply.thumbnail_url) {
          fellBack = true;
          img.src = reply.thumbnail_url;
          return;
        }
        if (current()) row.textContent = PHOTO_NOT_ON_FILE_TEXT;
      });
      img.src = reply.full_url || reply.thumbnail_url;
      row.appendChild(img);
      const credit = doc.createElement('div');
      credit.textContent = `Source: ${reply.photo_source || 'Wikimedia'}`;
      row.appendChild(credit);
    })
    .catch(() => {
      if (current()) row.textContent = PHOTO_PENDING_TEXT;
    });
}

const ships = {
  name: 'ships',

  start(ctx) {
    page = ctx;
    const queue = createSetDataQueue({ getSource: (id) => ctx.map.getSource(id) });
    const pulse = pagePulse(ctx);
    logic = createShipsLayer({
      uiState: ctx.uiState, settings: ctx.settings, map: ctx.map, queue, invoke: ctx.invoke,
      // A ship in distress pulses as an aircraft does, once the pass has written its collection.
      onEmergencies: () => queueMicrotask(() => pulse.refresh()),
    });
    const pushLater = debounce(() => ships.pushShipBroadcastPrefs(), PREFS_DEBOUNCE_MS);
    ctx.map.on?.('moveend', pushLater);
    const firstPush = () => {
      ships.pushShipBroadcastPrefs();
      ships.pushShipsLastSeenWindow();
    };
    // Loaded once the style is up, it pushes what it would have pushed at the style load.
    if (ctx.styleIn?.()) firstPush();
    else ctx.map.once('style.load', firstPush);
  },
  install() {
    logic?.renderNow();
  },
  // The first live frame that brings ships to an empty layer (the first after a switch-on or the
  // start) is drawn as it comes; the render timer draws the ones after it.
  ingest(payload) {
    if (!logic) return;
    const empty = page.uiState.ships.size === 0;
    logic.ingestShipsFrame(payload);
    if (empty && page.uiState.ships.size > 0 && !page.uiState.playback.active) logic.renderNow();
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
    // The map may hold an earlier report of the ship than the layer (only drawn changes reach it).
    ships.details((Number.isFinite(m) && logic?.propertiesOf(m)) || props);
    ships.pushShipBroadcastPrefs();
  },
  details(props) {
    if (!page?.ui || !props) return;
    const [title, rows, port] = shipDetailRows(props, sceneNowSeconds(page.uiState) * 1000, page.settings);
    page.ui.details.show(title, rows);
    page.ui.followControl?.('ship', Number(props.mmsi), String(props.name ?? '').trim() || `MMSI ${props.mmsi}`);
    const doc = page.doc;
    renderLinkSection(doc, 'ship-links', links(props), {
      openUrl: (url) => page.invoke?.('open_external_url', { url }),
      toast: page.ui.toast,
    });
    const body = doc.getElementById('details-body');
    if (body) showShipPhoto(doc, body, props);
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
