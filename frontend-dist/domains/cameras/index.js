// Cameras layer: the layer object the shell calls (contract in core/domains.js). Until the
// layer's own work fills it, it only follows its chip's visibility.
import { stubLayer } from '../../core/domains.js';
import { applyCameraLayerVisibility } from '../../map/layers.js';

let page = null;

const cameras = stubLayer('cameras', {
  start(ctx) {
    page = ctx;
  },
  install() {
    cameras.rebuildCameraFeatures();
  },
  click(props) {
    const cams = page?.uiState.cameras;
    const cam = cams?.get?.(props?.id) ?? cams?.get?.(String(props?.id));
    if (cam) cameras.openCameraViewer(cam);
  },
  chipChanged(on) {
    if (!page) return;
    applyCameraLayerVisibility(page.map, page.settings, page.uiState);
    if (on) cameras.loadRoadCameras();
    else page.ui.details.close();
    cameras.rebuildCameraFeatures();
    page.ui.rebuildLegend();
  },
}, {
  extras: ['rebuildCameraFeatures', 'releaseDetailsMedia', 'loadRoadCameras', 'refreshKeyedRoadCameras', 'openCameraViewer'],
  asyncExtras: ['loadCameraCatalogue'],
});

export default cameras;
