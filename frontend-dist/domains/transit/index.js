// Transit layer: the layer object the shell calls (contract in core/domains.js). Until the
// layer's own work fills it, it only frees its store when its chip goes off.
import { stubLayer } from '../../core/domains.js';
import { trackedIdsFor } from '../../core/state.js';
import { emptyFeatureCollection } from '../../map/render.js';

let page = null;

const transit = stubLayer('transit', {
  start(ctx) {
    page = ctx;
  },
  renderEveryMs: () => 1000,
  install() {
    transit.render();
    transit.redrawStaticTransit();
  },
  chipChanged(on) {
    if (!page) return;
    if (on) {
      if (page.uiState.transitAgencies) transit.redrawStaticTransit();
      else transit.loadTransitAgencies();
    } else {
      transit.dropTransitGeometry();
      transit.redrawStaticTransit();
    }
  },
  free() {
    if (!page) return;
    const tracked = trackedIdsFor(page.uiState, 'ground');
    const store = page.uiState.ground;
    for (const id of [...store.keys()]) if (!tracked.has(id) && !tracked.has(String(id))) store.delete(id);
    page.map.getSource('ground')?.setData(emptyFeatureCollection());
  },
}, { extras: ['redrawStaticTransit', 'dropTransitGeometry', 'renderTransitTab'], asyncExtras: ['loadTransitAgencies'] });

export default transit;
