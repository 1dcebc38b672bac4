// Steps the wind particles off the page's main thread while the view is flat. The page sends the
// wind of the shown hour when it changes ('wind': the grid's view without its matrices, speed and
// direction of that hour) and, each frame, the view and its five band buffers ('step'); the answer
// gives the buffers back filled by advanceParticles (grid.js), with the view they were made for.
import { advanceParticles, createParticles, windSampler, PARTICLE_COUNT } from './grid.js';

const ps = createParticles(PARTICLE_COUNT);
let sampler = null;

self.onmessage = (ev) => {
  const msg = ev.data;
  if (msg?.type === 'wind') {
    sampler = windSampler(msg.view, msg.speed, msg.direction, 0);
    return;
  }
  if (msg?.type !== 'step') return;
  const { view, bands, frame } = msg;
  if (sampler) advanceParticles(ps, sampler, view, bands);
  else for (const b of bands) b.n = 0;
  self.postMessage({ type: 'segments', view, bands, frame }, bands.map((b) => b.xy.buffer));
};
