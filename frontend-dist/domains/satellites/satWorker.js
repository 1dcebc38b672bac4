// Propagates the chosen satellites of a render tick off the page's main thread. The page sends
// the element lines once per catalogue and then, each tick, the time and the indices to compute;
// the answer is one flat array of latitude, longitude and height (NaN where SGP4 failed or the
// position is not one to draw). The orbit library is found beside the page's own files, relative
// to this module's address (an import map does not reach a worker, and the page may be served
// under a folder of its own, so no absolute path).
import * as lib from '../../vendor/satellite.es.js';
import { positionAt } from './satCore.js';

let recs = [];

self.onmessage = (ev) => {
  const msg = ev.data;
  if (msg?.type === 'catalog') {
    recs = msg.lines.map(([l1, l2]) => {
      try {
        return lib.twoline2satrec(l1, l2);
      } catch {
        return null;
      }
    });
    return;
  }
  if (msg?.type !== 'tick' || msg.generation == null) return;
  const date = new Date(msg.t);
  const gmst = lib.gstime(date);
  const idx = msg.idx;
  const out = new Float64Array(idx.length * 3).fill(NaN);
  for (let i = 0; i < idx.length; i++) {
    const rec = recs[idx[i]];
    if (!rec) continue;
    const p = positionAt(lib, rec, date, gmst);
    if (p) out.set([p.lat, p.lon, p.altKm], i * 3);
  }
  self.postMessage({ id: msg.id, generation: msg.generation, out }, [out.buffer]);
};
