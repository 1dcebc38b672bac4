// The pan profile's hooks, run in the page itself (read as text and evaluated by
// bench/pan_profile.mjs and bench/demo_pan.mjs): MapLibre's painter timed per layer and its symbol
// placement per layer, the map's redraws counted, and the icon layers' pan pictures. Installed by
// calling it with `sync`; `window.__vxPanProfile.finish()` takes the hooks off and answers the
// figures per redraw since the install. The timings hook MapLibre 4.7.1's internals: a tool for
// finding the cost, not a benchmark row.
// With `sync` one pixel is read back after every layer that queued GL work (and a source's tile
// masks), so that each layer's time holds the GL work it queued and nothing queued before it (with
// software GL that work, not the script, is most of a frame); without it the figures are the
// page's own script time.
(sync) => {
  const map = globalThis.__vantorixPage.map;
  const painter = map.painter;
  const gl = painter.context.gl;
  const pixel = new Uint8Array(4);
  const paint = {};
  const place = {};
  let frames = 0;
  let frameMs = 0;
  let placementMs = 0;
  const undo = [];
  const hook = (obj, name, around) => {
    const original = obj[name];
    obj[name] = function (...a) { return around.call(this, original, a); };
    undo.push(() => { obj[name] = original; });
  };
  const timed = (into, key, fn) => {
    const t0 = performance.now();
    const r = fn();
    into[key] = (into[key] || 0) + performance.now() - t0;
    return r;
  };
  // The GL work queued is waited for after each layer and before it, so that a layer's figure
  // holds its own draws only; what was queued between two layers (the frame's clears, a source's
  // tile masks) is counted apart. Only when a draw or a clear was queued since the last wait: a
  // layer that drew nothing costs no read-back.
  let queued = 0;
  for (const name of ['drawElements', 'drawArrays', 'clear']) {
    const original = gl[name];
    gl[name] = function (...a) { queued++; return original.apply(this, a); };
    undo.push(() => { delete gl[name]; });
  }
  const settle = () => {
    if (!sync || queued === 0) return;
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
    queued = 0;
  };
  const between = (key) => timed(paint, key, settle);
  hook(painter, 'renderLayer', function (original, a) {
    between('(between layers: clears)');
    return timed(paint, a[2].id, () => {
      const r = original.apply(this, a);
      settle();
      return r;
    });
  });
  hook(painter, '_renderTileClippingMasks', function (original, a) {
    between('(between layers: clears)');
    return timed(paint, 'tile masks of ' + a[0].source, () => {
      const r = original.apply(this, a);
      settle();
      return r;
    });
  });
  // The frame's own clears (colour and depth, then the stencil's full-canvas quad).
  for (const [obj, name, key] of [[painter.context, 'clear', '(frame clear)'], [painter, 'clearStencil', '(stencil clear)']]) {
    hook(obj, name, function (original, a) {
      between('(between layers: clears)');
      return timed(paint, key, () => {
        const r = original.apply(this, a);
        settle();
        return r;
      });
    });
  }
  hook(map.style, '_updatePlacement', function (original, a) {
    const t0 = performance.now();
    const r = original.apply(this, a);
    placementMs += performance.now() - t0;
    return r;
  });
  const P = map.style.placement.constructor.prototype;
  hook(P, 'placeLayerBucketPart', function (original, a) { return timed(place, 'place ' + a[0].parameters.bucket.layerIds[0], () => original.apply(this, a)); });
  hook(P, 'updateLayerOpacities', function (original, a) { return timed(place, 'opacities ' + a[0].id, () => original.apply(this, a)); });
  hook(P, 'commit', function (original, a) { return timed(place, 'commit', () => original.apply(this, a)); });
  hook(map, '_render', function (original, a) {
    const t0 = performance.now();
    const r = original.apply(this, a);
    frameMs += performance.now() - t0;
    frames++;
    return r;
  });
  // The icon layers' frames drawn from their pan picture, and the pictures drawn.
  const iconLayers = map.style._order.filter((id) => map.getLayer(id)?.implementation?.stats);
  const pictureStats = () => Object.fromEntries(iconLayers.map((id) => {
    const s = map.getLayer(id).implementation.stats();
    return [id, [s.panFrames ?? 0, s.panPictures ?? 0]];
  }));
  const picturesBefore = pictureStats();
  const t0 = performance.now();
  window.__vxPanProfile = {
    finish() {
      const wall = performance.now() - t0;
      const picturesAfter = pictureStats();
      for (const u of undo.reverse()) u();
      const n = Math.max(1, frames);
      const per = (o) => Object.entries(o).filter(([, v]) => v / n >= 0.5).sort((x, y) => y[1] - x[1]).map(([k, v]) => [k, Math.round((v / n) * 10) / 10]);
      return {
        fps: Math.round((frames * 10000) / wall) / 10, frames,
        frameMs: Math.round((frameMs / n) * 10) / 10, placementMs: Math.round((placementMs / n) * 10) / 10,
        paintMsPerLayer: per(paint), placementMsPerLayer: per(place),
        fromPicture: Object.fromEntries(iconLayers.map((id) => [id, {
          frames: picturesAfter[id][0] - picturesBefore[id][0], pictures: picturesAfter[id][1] - picturesBefore[id][1],
        }])),
      };
    },
  };
}
