// Ships layer: the layer object the shell calls (contract in core/domains.js). Until the
// layer's own work fills it, it only frees its store and sources when its chip goes off.
import { stubLayer } from '../../core/domains.js';
import { trackedIdsFor } from '../../core/state.js';
import { emptyFeatureCollection } from '../../map/render.js';

let page = null;

const ships = stubLayer('ships', {
  start(ctx) {
    page = ctx;
  },
  renderEveryMs: () => 1000,
  chipChanged() {
    Promise.resolve(ships.pushShipBroadcastPrefs()).catch(() => {});
  },
  free() {
    if (!page) return;
    const tracked = trackedIdsFor(page.uiState, 'ships');
    const store = page.uiState.ships;
    for (const id of [...store.keys()]) if (!tracked.has(id) && !tracked.has(String(id))) store.delete(id);
    page.uiState.shipTrails.clear();
    for (const src of ['ships', 'ship-trails']) page.map.getSource(src)?.setData(emptyFeatureCollection());
  },
}, { asyncExtras: ['pushShipBroadcastPrefs', 'pushShipsLastSeenWindow'] });

export default ships;
