// Propagates the chosen satellites of a render tick off the page's main thread. The page sends
// the element lines once per catalogue and then, each tick, the time and the indices to compute;
// the answer is one flat array of latitude, longitude and height (NaN where SGP4 failed).
import * as lib from '/vendor/satellite.es.js';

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
    let p;
    try {
      p = lib.propagate(rec, date)?.position;
    } catch {
      continue;
    }
    if (!p || !Number.isFinite(p.x)) continue;
    const g = lib.eciToGeodetic(p, gmst);
    out[i * 3] = (g.latitude * 180) / Math.PI;
    out[i * 3 + 1] = ((((g.longitude * 180) / Math.PI + 180) % 360) + 360) % 360 - 180;
    out[i * 3 + 2] = g.height;
  }
  self.postMessage({ id: msg.id, generation: msg.generation, out }, [out.buffer]);
};
