// Cameras layer: one camera store (uiState.cameras) filled by the catalogue, the gateway's road
// cameras, the keyed road-camera sources and the community list; drawn as the `cameras` source,
// capped around the view; a click opens the camera viewer in the shared details panel.
import { stubLayer } from '../../core/domains.js';
import { CAMERA_CATEGORIES } from '../../core/filters.js';
import { applyCameraLayerVisibility } from '../../map/layers.js';
import { emptyFeatureCollection, padViewportBox, viewCenter } from '../../map/render.js';
import { cameraFeatures, gatewayRoadEntry, hasPosition, tagSetFor } from './cameraLogic.js';
import { loadCameraCatalogue } from './catalogue.js';
import { createKeyedLoader } from './keyed.js';
import { createCameraViewer } from './viewer.js';

let page = null;
let viewer = null;
let keyed = null;
let endpoints = {};
let lastDrawn = null; // the signature of what the source was last given, with the source object

const logLine = (...a) => {
  try {
    console.log(...a);
  } catch {
    /* no console */
  }
};

function viewBox(map) {
  const b = map.getBounds();
  return {
    box: padViewportBox(b.getWest(), b.getEast(), b.getSouth(), b.getNorth()),
    center: viewCenter(b.getWest(), b.getEast(), b.getSouth(), b.getNorth()),
  };
}

function renderCameras() {
  if (!page) return;
  const { map, uiState, settings } = page;
  const src = map.getSource?.('cameras');
  if (!src) return;
  uiState.visibleCounts ??= {};
  let features;
  if (!uiState.showCameras) features = [];
  else {
    const tagSet = tagSetFor(uiState.filters?.cameraCats, CAMERA_CATEGORIES);
    const cap = Number.isFinite(Number(settings.maxCameras)) ? Number(settings.maxCameras) : 1000;
    const { box, center } = viewBox(map);
    features = cameraFeatures(uiState.cameras, { settings, tagSet, cap, box, center, selectedId: uiState.selectedCameraId });
  }
  uiState.visibleCounts.cameras = features.length;
  // The same drawing again is not written: a still map stays still.
  const sig = features.map((f) => `${f.id}|${f.properties.road}|${f.properties.community}|${f.properties.name}|${f.geometry.coordinates}`).join(';');
  if (lastDrawn && lastDrawn.src === src && lastDrawn.sig === sig) return;
  lastDrawn = { src, sig };
  src.setData(features.length ? { type: 'FeatureCollection', features } : emptyFeatureCollection());
  page.applyCameraSelection?.();
}

const cameras = stubLayer('cameras', {
  start(ctx) {
    page = ctx;
    Promise.resolve(ctx.endpoints).then((eps) => {
      if (eps) endpoints = eps;
    }, () => {});
    viewer = createCameraViewer({
      doc: ctx.doc,
      invoke: ctx.invoke ?? null,
      details: ctx.ui.details,
      settings: ctx.settings,
      expandCard: (id, on) => ctx.ui.expandCard?.(id, on),
      toast: (m, o) => ctx.ui.toast(m, o),
      confirm: (m, o) => ctx.ui.confirm(m, o),
      openUrl: ctx.ui.openUrl,
      endpoints: () => endpoints,
      reloadCommunity: () => ctx.domains?.get('online').reloadCommunityCameras(),
    });
    keyed = createKeyedLoader({
      uiState: ctx.uiState,
      settings: ctx.settings,
      invoke: ctx.invoke ?? null,
      fetch: (...a) => globalThis.fetch(...a),
      endpoints: () => endpoints,
      toast: (m, o, ms) => ctx.ui.toast(m, o, ms),
      render: () => renderCameras(),
      closeDetails: () => ctx.ui.details.close(),
      loadRoadCameras: (startKeyed) => cameras.loadRoadCameras(startKeyed),
    });
  },
  install() {
    if (!page) return;
    lastDrawn = null;
    applyCameraLayerVisibility(page.map, page.settings, page.uiState);
    renderCameras();
  },
  render() {
    renderCameras();
  },
  click(props) {
    const store = page?.uiState.cameras;
    const cam = store?.get?.(props?.id) ?? store?.get?.(String(props?.id));
    if (cam) cameras.openCameraViewer(cam);
  },
  chipChanged(on) {
    if (!page) return;
    applyCameraLayerVisibility(page.map, page.settings, page.uiState);
    if (on) cameras.loadRoadCameras();
    else page.ui.details.close();
    renderCameras();
    page.ui.rebuildLegend();
  },
  free() {},
  rebuildCameraFeatures() {
    renderCameras();
  },
  releaseDetailsMedia() {
    viewer?.release();
  },
  openCameraViewer(cam) {
    viewer?.show(cam);
  },
  async loadCameraCatalogue() {
    if (!page) return;
    await loadCameraCatalogue({ uiState: page.uiState, invoke: page.invoke ?? null, render: renderCameras, fetch: (...a) => globalThis.fetch(...a) });
  },
  async loadRoadCameras(startKeyed = true) {
    if (!page) return;
    const { uiState, settings } = page;
    if (settings.showRoadCamsVideo !== true && settings.showRoadCamsStill !== true) return;
    if (startKeyed) Promise.resolve(keyed?.load()).catch((e) => console.warn('[roadcams] keyed load failed:', e));
    if (uiState.roadCamsLoaded || uiState.roadCamsLoading) return;
    uiState.roadCamsLoading = true;
    const toast = (m) => page.ui.toast(m, { type: 'error' }, 10000);
    try {
      const reply = page.invoke ? await page.invoke('get_road_cameras', {}) : null;
      let n = 0;
      for (const raw of Array.isArray(reply?.cameras) ? reply.cameras : []) {
        if (!hasPosition(raw)) continue;
        const e = gatewayRoadEntry(raw);
        uiState.cameras.set(e.id, e);
        n += 1;
      }
      uiState.roadCamsLoaded = n > 0;
      uiState.roadCamAttributions = Array.isArray(reply?._attributions) ? reply._attributions.filter((a) => typeof a === 'string') : [];
      uiState.roadCamNotices = Array.isArray(reply?._notices) ? reply._notices.filter((x) => x && typeof x === 'object') : [];
      const c = reply?.counts ?? {};
      logLine(`[roadcams] loaded ${n} road cameras (${c.video ?? '?'} video, ${c.still ?? '?'} still)`);
      if (n === 0) toast('⛔ Road cameras: the gateway returned none');
      renderCameras();
    } catch (e) {
      console.warn('[roadcams] unavailable:', e);
      logLine(`[roadcams] unavailable: ${e}`);
      toast(`⛔ Road cameras unavailable: ${e}`);
    } finally {
      uiState.roadCamsLoading = false;
    }
  },
  // After a save of the API keys: a change of credentials reloads the keyed cameras.
  refreshKeyedRoadCameras(store) {
    keyed?.onApiKeysSaved(store);
  },
}, {
  extras: ['rebuildCameraFeatures', 'releaseDetailsMedia', 'loadRoadCameras', 'refreshKeyedRoadCameras', 'openCameraViewer'],
  asyncExtras: ['loadCameraCatalogue'],
});

export default cameras;
