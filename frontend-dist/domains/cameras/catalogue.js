// The camera catalogue into the camera store (uiState.cameras) and its health (uiState.cameraHealth,
// the status card's): the backend's catalogue (the gateway's, or its sealed offline copy), else the
// bundled list. The boot loads it before the cameras layer is in (the status card and the search
// read the store), and the layer loads it again through the same function.
import { catalogueEntries, cameraHealthFromReply, hasPosition } from './cameraLogic.js';

const logLine = (...a) => {
  try {
    console.log(...a);
  } catch {
    /* no console */
  }
};

function dropNonRoadCameras(store) {
  for (const [id, e] of [...store]) if (e?.road !== true) store.delete(id);
}

// `render()` runs once the store holds the new catalogue.
export async function loadCameraCatalogue({ uiState, invoke = null, render = () => {}, fetch = globalThis.fetch }) {
  const store = uiState.cameras;
  const nowS = () => Math.floor(Date.now() / 1000);
  let remoteEmpty = false;
  if (invoke) {
    try {
      const reply = await invoke('get_remote_catalog', {});
      const list = catalogueEntries(reply);
      if (Array.isArray(reply?.cameras) && reply.cameras.length > 0) {
        dropNonRoadCameras(store);
        for (const c of list) store.set(c.id, c);
        uiState.cameraHealth = cameraHealthFromReply(reply, list.length, nowS());
        logLine(reply.cached === true
          ? `[cameras] catalogue from the offline copy: ${list.length} cameras, ${uiState.cameraHealth.ageHours} h old`
          : `[cameras] catalogue: ${list.length} cameras`);
        render();
        return;
      }
      remoteEmpty = true;
    } catch (e) {
      console.warn('[cameras] remote catalog unavailable, falling back to bundled:', e);
    }
  }
  try {
    const res = await fetch('cameras.json', { cache: 'no-store' });
    if (!res.ok) throw new Error(`bundled catalog fetch ${res.status}`);
    const doc = await res.json();
    dropNonRoadCameras(store);
    let n = 0;
    for (const c of Array.isArray(doc?.cameras) ? doc.cameras : []) {
      if (!hasPosition(c)) continue;
      store.set(c.id, c);
      n += 1;
    }
    uiState.cameraHealth = { source: 'bundled', count: n, at: nowS(), error: remoteEmpty ? 'remote returned empty' : 'remote unavailable' };
    logLine(`[cameras] bundled catalog loaded: ${n} entries (${remoteEmpty ? 'remote was empty' : 'remote unavailable'})`);
    render();
  } catch (e) {
    const error = String(e?.message ?? e);
    uiState.cameraHealth = { source: 'none', count: 0, at: nowS(), error };
    console.warn('[cameras] failed to load BOTH remote and bundled catalogs:', error);
  }
}
