// The cameras layer's drawing pass over a store of 60,000 cameras (the catalogue at its largest,
// a category filter, road cameras among them): the shown entries capped around the view and made
// into features, beside a bare map of every stored camera to a point feature (the goal: within
// 3x of it). Pure page code under node; the drawing's setData is the map's own. Reported, never
// asserted.
//   node bench/frontend/cameras.bench.mjs
import { performance } from 'node:perf_hooks';
import { cameraFeatures, tagSetFor } from '../../frontend-dist/domains/cameras/cameraLogic.js';
import { padViewportBox, viewCenter } from '../../frontend-dist/map/render.js';

const N = 60000;
const tags = ['airport', 'harbor', 'coastal', 'street', 'city', 'nature', 'rail', 'weather'];
const store = new Map();
for (let i = 0; i < N; i++) {
  const road = i % 10 === 0;
  store.set(`cam-${i}`, {
    id: `cam-${i}`, name: `Camera ${i}`, lat: -60 + (i % 1200) * 0.1, lon: -180 + (i % 3600) * 0.1,
    tags: [tags[i % 8]], ...(road ? { road: true, roadKind: i % 20 === 0 ? 'video' : 'still', stillUrl: 'https://s/x.jpg' } : {}),
  });
}
const settings = { showRoadCamsVideo: true, showRoadCamsStill: true, showRoadCamsOffline: false, showYouTubeCams: true, showCommunityCams: true };
const box = padViewportBox(-30, 30, -20, 40);
const center = viewCenter(-30, 30, -20, 40);

function time(label, fn, runs = 15) {
  fn();
  const xs = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    fn();
    xs.push(performance.now() - t0);
  }
  xs.sort((a, b) => a - b);
  return { label, median: +xs[runs >> 1].toFixed(2), max: +xs.at(-1).toFixed(2) };
}

const bare = time('bare map to features', () => [...store.values()].map((e) => ({
  type: 'Feature', id: e.id, geometry: { type: 'Point', coordinates: [e.lon, e.lat] }, properties: { id: e.id },
})));
const rows = [bare];
for (const [label, cap, filter] of [['all shown, no cap', N, null], ['cap 5,000 around the view', 5000, null],
  ['two categories, cap 5,000', 5000, new Set(['c-harbor', 'c-street'])]]) {
  const tagSet = filter ? tagSetFor(filter, [{ id: 'c-harbor', tags: ['harbor'] }, { id: 'c-street', tags: ['street'] }]) : null;
  const r = time(`renderCameras features: ${label}`, () => cameraFeatures(store, { settings, tagSet, cap, box, center, selectedId: 'cam-7' }));
  rows.push({ ...r, vsBare: +(r.median / bare.median).toFixed(2) });
}
console.table(rows);
