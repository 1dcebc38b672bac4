// MapLibre builds a layer's program when it first draws the layer, and with software GL the GPU
// process (SwiftShader) builds the draw's pipeline then too; the page's thread waits for both (the
// shaders in the frame's script, the pipeline in the compositor's commit, which reads the canvas
// back). The emergency rings and icons draw first with the first emergency, in the middle of a live
// frame's delivery: a long task of 120-180 ms. `warmStyleLayers` draws a twin of each given layer
// once, when the layers are installed: the same type, layout, paint and filter (so the same program
// and GL state), over a source of its own holding one feature at the view's centre, between two
// custom layers that set an empty scissor box and lift it again, so that nothing drawn between
// them touches a pixel; all of them under the style's first layer. Then the twins, their source
// and the scissor layers go. Once per map: the programs and pipelines stay built when the style
// is replaced.

const SOURCE = 'warm-up';
const ON = 'warm-up-scissor-on';
const OFF = 'warm-up-scissor-off';
const TWIN = (id) => `warm-up-${id}`;
const GIVE_UP_MS = 15000;

const warmed = new WeakSet();

// The aircraft's emergency ring and icon, each with a feature their filters take (the ships' ring
// and icon share their programs).
export const EMERGENCY_LAYERS = [
  { id: 'aircraft-emergency', props: { emergency: true } },
  { id: 'aircraft-emergency-icon', props: { emergency: true, acClass: 'large', hdg: 0, ageClass: 'live', onGround: false } },
];

function scissorLayer(id, on) {
  return {
    id,
    type: 'custom',
    renderingMode: '2d',
    render(gl) {
      if (on) {
        gl.enable(gl.SCISSOR_TEST);
        gl.scissor(0, 0, 0, 0);
      } else {
        gl.disable(gl.SCISSOR_TEST);
      }
    },
  };
}

// `layers`: [{id, props}]: the layers of the style to warm, each with the properties of a feature
// its filter takes.
export function warmStyleLayers(map, layers) {
  if (warmed.has(map)) return false;
  const style = map.getStyle?.();
  const specs = layers.map(({ id, props }) => [style?.layers?.find((l) => l.id === id), props]).filter(([l]) => l);
  if (!specs.length || map.getSource(SOURCE)) return false;
  warmed.add(map);
  const c = map.getCenter().wrap();
  map.addSource(SOURCE, {
    type: 'geojson',
    data: {
      type: 'FeatureCollection',
      features: specs.map(([l, props], i) => ({ type: 'Feature', id: i + 1, geometry: { type: 'Point', coordinates: [c.lng, c.lat] }, properties: props })),
    },
  });
  // Under every layer of the style: the box is lifted before anything of the map's own is drawn.
  const bottom = style.layers[0].id;
  map.addLayer(scissorLayer(ON, true), bottom);
  for (const [l] of specs) {
    const { id, source, metadata, ...rest } = l;
    map.addLayer({ ...rest, id: TWIN(id), source: SOURCE, layout: { ...(l.layout ?? {}), visibility: 'visible' } }, bottom);
  }
  map.addLayer(scissorLayer(OFF, false), bottom);
  let done = false;
  const cleanup = () => {
    if (done) return;
    done = true;
    map.off('sourcedata', onData);
    clearTimeout(timer);
    try {
      for (const id of [ON, ...specs.map(([l]) => TWIN(l.id)), OFF]) if (map.getLayer(id)) map.removeLayer(id);
      if (map.getSource(SOURCE)) map.removeSource(SOURCE);
    } catch {
      /* the style is being replaced: the twins went with it */
    }
  };
  // The frame after the source's tiles have loaded draws the twins.
  const onData = (e) => {
    if (e.sourceId !== SOURCE || !map.isSourceLoaded(SOURCE)) return;
    map.off('sourcedata', onData);
    map.once('render', cleanup);
    map.triggerRepaint();
  };
  map.on('sourcedata', onData);
  const timer = setTimeout(cleanup, GIVE_UP_MS);
  return true;
}
