// Satellites layer: the layer object the shell calls (contract in core/domains.js). Until the
// layer's own work fills it, it only frees its list and fetches a snapshot again when its chip
// comes back on after a free.
import { stubLayer } from '../../core/domains.js';
import { trackedIdsFor } from '../../core/state.js';
import { applySatellitesVisibleVisibility } from '../../map/layers.js';
import { emptyFeatureCollection } from '../../map/render.js';

let page = null;

const satellites = stubLayer('satellites', {
  start(ctx) {
    page = ctx;
  },
  renderEveryMs: () => 3000,
  chipChanged(on) {
    if (!page) return;
    const { map, settings, uiState, invoke } = page;
    applySatellitesVisibleVisibility(map, settings, uiState);
    satellites.applySkyWatch();
    if (!on) {
      satellites.clearSelectedOrbit();
      satellites.clearFootprint();
    } else if (invoke && ((uiState.satellites?.length ?? 0) === 0 || uiState.satellitesFreed)) {
      invoke('get_satellites_snapshot', {})
        .then((snap) => {
          if (Array.isArray(snap?.tles) && snap.tles.length > 0) {
            uiState.satellitesFreed = false;
            satellites.ingest(snap);
          }
        })
        .catch((e) => console.warn('[satellites] snapshot re-fetch failed:', e));
    }
  },
  free() {
    if (!page) return;
    const { uiState, map } = page;
    const tracked = trackedIdsFor(uiState, 'satellites');
    uiState.satellites = (uiState.satellites ?? []).filter((s) => tracked.has(s?.satId ?? s?.id));
    uiState.satellitesFreed = true;
    map.getSource('satellites')?.setData(emptyFeatureCollection());
  },
}, { extras: ['applySkyWatch', 'redrawSelectedOrbit', 'clearSelectedOrbit', 'clearFootprint'] });

export default satellites;
