// While the map pans, its zoom, bearing and pitch stay, and the basemap under the live layers moves
// on the canvas by one offset. With software GL the basemap is most of a pan's frame: the
// background, the land's fill, the coasts and borders are each a pass over a million pixels. So
// while the map moves, the bottom run of the basemap's layers (up to its first label layer, or the
// first layer of our own) is drawn once into a picture a margin wider than the canvas on every
// side, and each frame of the pan draws that picture moved instead of those layers; the labels and
// every layer above are drawn as always. The picture is drawn where it is needed and no more: the
// canvas's part first, then, as the pan uncovers the margin, the strips it reaches (a little ahead
// of it), and once the view leaves the picture, a new one centred on the view takes over what the
// old one holds. The first frame that does not move draws the map as always.
//
// Hooks MapLibre 4.7.1's painter (`render`, `renderLayer`, `_renderTileClippingMasks`) and the
// style's `_updateSources`; a map without them is left alone. The picture is left out where a
// pan is not one offset (a pitched map, terrain, 3D layers), where the run would cost no more than
// the picture (`worthPicturing`), in a frame whose strip still waits for a tile under it, and
// while the map is drawn for debugging.

import { pictureTexture } from './panPicture.js';

// The margin, CSS pixels on every side.
const MARGIN_PX = 256;
// How far past what the view needs a strip is drawn, CSS pixels: a pan of a few pixels a frame
// then draws a strip every few dozen frames instead of a sliver on every one.
const AHEAD_PX = 96;
// The basemap's layers that the picture may hold: flat, drawn the same wherever the view is.
const PICTURED_TYPES = new Set(['background', 'fill', 'line', 'raster']);

// Rectangles are { x, y, w, h } in device pixels of the picture, from its top left.
const right = (r) => r.x + r.w;
const bottom = (r) => r.y + r.h;

export function contains(outer, inner) {
  return !!outer && inner.x >= outer.x && inner.y >= outer.y && right(inner) <= right(outer) && bottom(inner) <= bottom(outer);
}

export function intersect(a, b) {
  const x = Math.max(a.x, b.x);
  const y = Math.max(a.y, b.y);
  const w = Math.min(right(a), right(b)) - x;
  const h = Math.min(bottom(a), bottom(b)) - y;
  return w > 0 && h > 0 ? { x, y, w, h } : null;
}

export function expand(r, by) {
  return { x: r.x - by, y: r.y - by, w: r.w + 2 * by, h: r.h + 2 * by };
}

// What to draw into a picture that holds `valid` (a rectangle or null) so that it holds `need`
// too, drawing `ahead` pixels past it (within `bounds`): the rectangle it then holds, and the
// strips to draw, none of them overlapping what it held.
export function stripsFor(valid, need, bounds, ahead) {
  if (contains(valid, need)) return { valid, strips: [] };
  const target = intersect(expand(need, ahead), bounds);
  if (!valid || !intersect(valid, need)) return { valid: target, strips: [target] };
  const x0 = Math.min(valid.x, target.x);
  const y0 = Math.min(valid.y, target.y);
  const x1 = Math.max(right(valid), right(target));
  const y1 = Math.max(bottom(valid), bottom(target));
  const grown = { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
  const strips = [
    { x: x0, y: y0, w: valid.x - x0, h: y1 - y0 },
    { x: right(valid), y: y0, w: x1 - right(valid), h: y1 - y0 },
    { x: valid.x, y: y0, w: valid.w, h: valid.y - y0 },
    { x: valid.x, y: bottom(valid), w: valid.w, h: y1 - bottom(valid) },
  ].filter((s) => s.w > 0 && s.h > 0);
  return { valid: grown, strips };
}

// The length of the bottom run of the style's layers that the picture may hold: layers of the
// basemap (`base`, the ids the style came with) of a flat type.
export function picturedRun(order, layers, base) {
  let n = 0;
  while (n < order.length && base.has(order[n]) && PICTURED_TYPES.has(layers[order[n]]?.type)) n++;
  return n;
}

// Whether drawing the picture (one pass over the canvas) costs less than the run: a run of a
// background and one more layer (a fill, or the tiles of a raster basemap) costs about as much
// as the picture itself.
export function worthPicturing(ids, layers) {
  return ids.filter((id) => layers[id]?.type !== 'background').length >= 2;
}

// Destination pixel (GL's orientation) d shows the texture's pixel d + u_offset: read as it is
// where the GL can (WebGL 2), else sampled at its centre.
const VERTEX_SHADER_300 = `#version 300 es
in vec2 a_pos;
void main() { gl_Position = vec4(a_pos, 0.0, 1.0); }`;
const FRAGMENT_SHADER_300 = `#version 300 es
precision highp float;
uniform highp sampler2D u_picture;
uniform vec2 u_offset;
uniform vec2 u_size;
out vec4 color;
void main() { color = texelFetch(u_picture, ivec2(gl_FragCoord.xy + u_offset), 0); }`;
const VERTEX_SHADER = `
attribute vec2 a_pos;
void main() { gl_Position = vec4(a_pos, 0.0, 1.0); }`;
const FRAGMENT_SHADER = `
precision highp float;
uniform sampler2D u_picture;
uniform vec2 u_offset;
uniform vec2 u_size;
void main() { gl_FragColor = texture2D(u_picture, (gl_FragCoord.xy + u_offset) / u_size); }`;

const handles = new WeakMap();
// The picture's handle of a map (its figures, and a switch for measuring without it).
export const basemapPictureOf = (map) => handles.get(map) ?? null;

export function moveBasemapPicture(map) {
  const painter = map.painter;
  if (!painter || typeof painter.render !== 'function' || typeof painter.renderLayer !== 'function'
    || typeof painter._renderTileClippingMasks !== 'function') return null;
  const context = painter.context;
  const gl = context.gl;
  const isGl2 = typeof WebGL2RenderingContext !== 'undefined' && gl instanceof WebGL2RenderingContext;
  const originals = {
    render: painter.render,
    renderLayer: painter.renderLayer,
    masks: painter._renderTileClippingMasks,
  };

  let base = new Set(); // the basemap's own layer ids, as its style came
  let enabled = true;
  let run = []; // the ids of the pictured layers (the bottom of the style's order)
  let runSet = new Set();
  let drawing = null; // this frame's offset of the picture, while the painter draws the frame
  let glState = null;
  // The picture: its two textures (the one shown and the one a new picture is drawn into), their
  // size, the view's zoom, bearing and size it was drawn at, the map's point at its centre and the
  // rectangle of it that holds what has been drawn.
  const pic = { front: null, back: null, w: 0, h: 0, margin: 0, view: null, center: null, valid: null };
  let last = null; // the last frame's view
  const stats = { frames: 0, strips: 0, pictures: 0, last: false, skipped: {} };
  // A frame drawn as always, and why (counted while the map moves).
  const skip = (why) => {
    if (map.isMoving()) stats.skipped[why] = (stats.skipped[why] ?? 0) + 1;
    return false;
  };

  const viewOf = (tr) => ({
    zoom: tr.zoom, bearing: tr.bearing, pitch: tr.pitch, width: painter.width, height: painter.height, dpr: painter.pixelRatio,
  });
  const sameView = (a, b) =>
    !!a && !!b && a.zoom === b.zoom && a.bearing === b.bearing && a.pitch === b.pitch && a.width === b.width
    && a.height === b.height && a.dpr === b.dpr;
  const forget = () => {
    pic.valid = null;
    pic.view = null;
  };
  const sourcesOfRun = (style) => {
    const out = new Set();
    for (const id of run) {
      const s = style?._layers[id]?.source;
      if (s) out.add(s);
    }
    return out;
  };

  // While the map pans with a picture begun (at the view's zoom, bearing and size), the run's
  // sources keep the tiles of the picture's view, not only of the canvas's (their tiles' matrices
  // stay the canvas's), so that the tiles a strip waits for go on loading.
  function hookSources(style) {
    if (!style || typeof style._updateSources !== 'function' || style.__vxPictureSources) return;
    style.__vxPictureSources = true;
    const original = style._updateSources;
    style._updateSources = function (transform) {
      const t2 = map.isMoving() && sameView(pic.view, viewOf(transform)) ? pictureTransform(transform) : null;
      if (!t2) return original.call(this, transform);
      const pictured = sourcesOfRun(this);
      for (const id in this.sourceCaches) {
        const c = this.sourceCaches[id];
        c.update(pictured.has(id) ? t2 : transform, this.map.terrain);
        c.transform = transform;
      }
      return undefined;
    };
  }
  hookSources(map.style);
  map.on('style.load', () => {
    base = new Set(map.style?._order ?? []);
    hookSources(map.style);
    forget();
  });
  // A change of the style or of what a pictured layer's source holds makes the picture wrong.
  map.on('styledata', forget);
  // (A strip is drawn only once every tile under it is there, so a tile that comes later lies
  // outside what has been drawn.)
  map.on('sourcedata', (e) => {
    const changed = e.sourceDataType === 'content' || e.sourceDataType === 'metadata';
    if (pic.valid && changed && sourcesOfRun(map.style).has(e.sourceId)) forget();
  });
  // The frame after the pan draws the map as always.
  map.on('moveend', () => {
    if (pic.valid) map.triggerRepaint();
  });

  function target(w, h) {
    const texture = pictureTexture(gl, w, h);
    const depth = gl.createRenderbuffer();
    gl.bindRenderbuffer(gl.RENDERBUFFER, depth);
    gl.renderbufferStorage(gl.RENDERBUFFER, isGl2 ? gl.DEPTH24_STENCIL8 : gl.DEPTH_STENCIL, w, h);
    const framebuffer = gl.createFramebuffer();
    gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, texture, 0);
    gl.framebufferRenderbuffer(gl.FRAMEBUFFER, gl.DEPTH_STENCIL_ATTACHMENT, gl.RENDERBUFFER, depth);
    const complete = gl.checkFramebufferStatus(gl.FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE;
    context.setDirty();
    const t = { texture, depth, framebuffer };
    if (complete) return t;
    dropTarget(t);
    return null;
  }

  function dropTarget(t) {
    if (!t) return;
    gl.deleteFramebuffer(t.framebuffer);
    gl.deleteRenderbuffer(t.depth);
    gl.deleteTexture(t.texture);
  }

  function dropPicture() {
    dropTarget(pic.front);
    dropTarget(pic.back);
    pic.front = pic.back = null;
    pic.w = pic.h = 0;
    forget();
  }

  // The two textures for a canvas of the painter's size, or false where the GL cannot hold them.
  function ensurePicture() {
    const margin = Math.round(MARGIN_PX * painter.pixelRatio);
    const w = painter.width + 2 * margin;
    const h = painter.height + 2 * margin;
    if (pic.front && pic.w === w && pic.h === h) return true;
    dropPicture();
    const max = Math.min(gl.getParameter(gl.MAX_TEXTURE_SIZE), gl.getParameter(gl.MAX_RENDERBUFFER_SIZE));
    if (w > max || h > max) return false;
    pic.front = target(w, h);
    pic.back = pic.front && target(w, h);
    if (!pic.back) {
      dropPicture();
      return false;
    }
    Object.assign(pic, { w, h, margin });
    return true;
  }

  function program() {
    if (glState) return glState;
    const compile = (type, text) => {
      const s = gl.createShader(type);
      gl.shaderSource(s, text);
      gl.compileShader(s);
      if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(`basemap picture shader: ${gl.getShaderInfoLog(s)}`);
      return s;
    };
    const p = gl.createProgram();
    gl.attachShader(p, compile(gl.VERTEX_SHADER, isGl2 ? VERTEX_SHADER_300 : VERTEX_SHADER));
    gl.attachShader(p, compile(gl.FRAGMENT_SHADER, isGl2 ? FRAGMENT_SHADER_300 : FRAGMENT_SHADER));
    gl.bindAttribLocation(p, 0, 'a_pos');
    gl.linkProgram(p);
    if (!gl.getProgramParameter(p, gl.LINK_STATUS)) throw new Error(`basemap picture: ${gl.getProgramInfoLog(p)}`);
    const buffer = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    // One triangle over the whole viewport.
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
    const vao = isGl2 ? gl.createVertexArray() : null;
    if (vao) {
      gl.bindVertexArray(vao);
      gl.enableVertexAttribArray(0);
      gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
      gl.bindVertexArray(null);
    }
    const u = {};
    for (const n of ['u_picture', 'u_offset', 'u_size']) u[n] = gl.getUniformLocation(p, n);
    glState = { program: p, buffer, vao, u };
    context.setDirty();
    return glState;
  }

  // The texture drawn over the bound framebuffer's viewport (within the scissor, where one is
  // set), pixel d showing texel d + offset (GL's orientation).
  function blit(texture, offset) {
    const q = program();
    gl.useProgram(q.program);
    if (q.vao) gl.bindVertexArray(q.vao);
    else {
      gl.bindBuffer(gl.ARRAY_BUFFER, q.buffer);
      gl.enableVertexAttribArray(0);
      gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    }
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.uniform1i(q.u.u_picture, 0);
    gl.uniform2f(q.u.u_offset, offset[0], offset[1]);
    gl.uniform2f(q.u.u_size, pic.w, pic.h);
    gl.disable(gl.BLEND);
    gl.disable(gl.STENCIL_TEST);
    gl.disable(gl.CULL_FACE);
    gl.colorMask(true, true, true, true);
    gl.depthMask(false);
    gl.disable(gl.DEPTH_TEST);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    if (q.vao) gl.bindVertexArray(null);
    else gl.disableVertexAttribArray(0);
    context.setDirty();
  }

  // The picture's centre, its longitude within half a turn of the map's (the world copy the map
  // shows).
  function centreNear(tr) {
    const c = pic.center;
    return new c.constructor(c.lng + 360 * Math.round((tr.center.lng - c.lng) / 360), c.lat);
  }

  // The transform the picture is drawn with: the picture's view, as large as the picture; null
  // where the world's bounds hold a view that large elsewhere.
  function pictureTransform(tr) {
    const t = tr.clone();
    t.resize(pic.w / painter.pixelRatio, pic.h / painter.pixelRatio);
    const c = centreNear(tr);
    t.center = c;
    if (t.zoom !== tr.zoom || Math.abs(t.center.lat - c.lat) > 1e-9 || Math.abs(t.center.lng - c.lng) > 1e-9) return null;
    return t;
  }

  // Where the picture's centre lies from the canvas's, device pixels (y down).
  function shiftNow(tr) {
    const p = tr.locationPoint(centreNear(tr));
    const o = tr.locationPoint(tr.center);
    return [(p.x - o.x) * painter.pixelRatio, (p.y - o.y) * painter.pixelRatio];
  }

  // Whether every tile under the strips is there (a tile elsewhere in the picture's view may still
  // load: a strip is drawn only where it is cut off).
  function stripsReady(caches, t2, rects) {
    const dpr = painter.pixelRatio;
    for (const c of caches) {
      if (c._source?.loaded && !c._source.loaded()) return false;
      for (const tile of Object.values(c._tiles ?? {})) {
        if (tile.state === 'loaded' || tile.state === 'errored') continue;
        const { canonical, wrap } = tile.tileID;
        const n = 2 ** canonical.z;
        const corners = [[0, 0], [1, 0], [0, 1], [1, 1]].map(([i, j]) =>
          t2.coordinatePoint({ x: (canonical.x + i) / n + wrap, y: (canonical.y + j) / n }));
        const xs = corners.map((p) => p.x * dpr);
        const ys = corners.map((p) => p.y * dpr);
        const box = { x: Math.min(...xs), y: Math.min(...ys), w: Math.max(...xs) - Math.min(...xs), h: Math.max(...ys) - Math.min(...ys) };
        if (rects.some((r) => intersect(r, box))) return false;
      }
    }
    return true;
  }

  // The pictured layers drawn into the picture's strips `rects`, with the picture's transform
  // (`caches`: the run's sources).
  function paintStrips(style, options, t2, rects, caches) {
    const saved = {
      transform: painter.transform, width: painter.width, height: painter.height, style: painter.style,
      caches: caches.map((c) => c.transform),
    };
    const bind = context.bindFramebuffer;
    const setFramebuffer = bind.set;
    const ownClear = Object.prototype.hasOwnProperty.call(painter, 'clearStencil') ? painter.clearStencil : null;
    const { framebuffer } = pic.front;
    const runOnly = Object.create(style, { _order: { value: run } });
    try {
      painter.transform = t2;
      painter.width = pic.w;
      painter.height = pic.h;
      for (const c of caches) c.transform = t2;
      // The painter takes the drawing buffer's size for its stencil clear and a few uniforms.
      Object.defineProperty(gl, 'drawingBufferWidth', { value: pic.w, configurable: true });
      Object.defineProperty(gl, 'drawingBufferHeight', { value: pic.h, configurable: true });
      bind.set = (v) => setFramebuffer.call(bind, v === null ? framebuffer : v);
      painter.clearStencil = function () {
        this.nextStencilID = 1;
        this.currentStencilSource = undefined;
        context.clear({ stencil: 0 });
      };
      bind.set(null);
      context.viewport.set([0, 0, pic.w, pic.h]);
      for (const r of rects) {
        gl.enable(gl.SCISSOR_TEST);
        gl.scissor(r.x, pic.h - r.y - r.h, r.w, r.h);
        originals.render.call(painter, runOnly, { ...options, showTileBoundaries: false, showPadding: false, showOverdrawInspector: false });
        stats.strips++;
      }
    } finally {
      gl.disable(gl.SCISSOR_TEST);
      delete gl.drawingBufferWidth;
      delete gl.drawingBufferHeight;
      delete bind.set;
      if (ownClear) painter.clearStencil = ownClear;
      else delete painter.clearStencil;
      caches.forEach((c, i) => (c.transform = saved.caches[i]));
      painter.transform = saved.transform;
      painter.width = saved.width;
      painter.height = saved.height;
      painter.style = saved.style;
      context.setDirty();
      context.bindFramebuffer.set(null);
      context.viewport.set([0, 0, painter.width, painter.height]);
    }
  }

  // A new picture, centred where the old one's pixels lie `k` whole pixels off (what it takes
  // over stays exactly where it was drawn), holding those of the old one's pixels that fall in it.
  function recentre(tr, k) {
    const dpr = painter.pixelRatio;
    const t = tr.clone();
    t.center = centreNear(tr);
    const cp = t.centerPoint;
    const next = t.pointLocation({ x: cp.x - k[0] / dpr, y: cp.y - k[1] / dpr });
    const moved = pic.valid && { ...pic.valid, x: pic.valid.x + k[0], y: pic.valid.y + k[1] };
    const kept = moved ? intersect(moved, { x: 0, y: 0, w: pic.w, h: pic.h }) : null;
    if (kept) {
      context.bindFramebuffer.set(pic.back.framebuffer);
      context.viewport.set([0, 0, pic.w, pic.h]);
      gl.enable(gl.SCISSOR_TEST);
      gl.scissor(kept.x, pic.h - kept.y - kept.h, kept.w, kept.h);
      blit(pic.front.texture, [-k[0], k[1]]);
      gl.disable(gl.SCISSOR_TEST);
      context.bindFramebuffer.set(null);
      context.viewport.set([0, 0, painter.width, painter.height]);
    }
    [pic.front, pic.back] = [pic.back, pic.front];
    pic.center = next;
    pic.valid = kept;
    stats.pictures++;
  }

  // Whether this frame draws the run from the picture, the picture brought up to what the view
  // shows first.
  function prepare(style, options) {
    const tr = painter.transform;
    const view = viewOf(tr);
    const steady = sameView(last, view);
    last = view;
    if (!enabled || !options.moving || !steady || options.showTileBoundaries || options.showOverdrawInspector || options.showPadding) return skip('not a pan');
    if (map.terrain || painter.renderToTexture || tr.pitch !== 0) return skip('not flat');
    const pad = tr.padding;
    if (pad.top || pad.bottom || pad.left || pad.right) return skip('padding');
    const order = style._order;
    const n = picturedRun(order, style._layers, base);
    if (n === 0 || order.some((id) => style._layers[id]?.is3D?.())) return skip('no run');
    if (!worthPicturing(order.slice(0, n), style._layers)) return skip('cheap');
    if (run.length !== n || run.some((id, i) => id !== order[i])) {
      run = order.slice(0, n);
      runSet = new Set(run);
      forget();
    }
    const caches = [...sourcesOfRun(style)].map((id) => style.sourceCaches[id]);
    if (caches.some((c) => !c)) return skip('no run');
    if (!ensurePicture()) return skip('too large');
    if (!sameView(pic.view, view) || !pic.center) {
      pic.valid = null;
      pic.view = view;
      pic.center = tr.center;
      stats.pictures++;
    }
    const m = pic.margin;
    const bounds = { x: 0, y: 0, w: pic.w, h: pic.h };
    const offset = () => shiftNow(tr).map(Math.round);
    let k = offset();
    const need = () => ({ x: m - k[0], y: m - k[1], w: painter.width, h: painter.height });
    if (!contains(bounds, need())) {
      recentre(tr, k);
      k = offset();
      if (!contains(bounds, need())) return skip('outside');
    }
    const plan = stripsFor(pic.valid, need(), bounds, Math.round(AHEAD_PX * painter.pixelRatio));
    if (plan.strips.length) {
      const t2 = pictureTransform(tr);
      if (!t2) {
        forget();
        return skip('bounds');
      }
      // The tiles of the picture's view asked for; a strip waits for those under it.
      for (const c of caches) {
        const was = c.transform;
        c.update(t2, map.terrain);
        c.transform = was;
      }
      if (!stripsReady(caches, t2, plan.strips)) return skip('loading');
      paintStrips(style, options, t2, plan.strips, caches);
    }
    pic.valid = plan.valid;
    drawing = { k };
    return true;
  }

  painter.render = function (style, options) {
    let use = false;
    try {
      use = prepare(style, options);
    } catch (e) {
      console.warn('[map] basemap picture off:', e);
      enabled = false;
      dropPicture();
    }
    if (!use && !options.moving) forget();
    try {
      return originals.render.call(this, style, options);
    } finally {
      stats.last = !!drawing;
      if (drawing) stats.frames++;
      drawing = null;
    }
  };
  // The picture stands for the run: drawn over the canvas before the opaque pass draws anything
  // (the layers above the run draw over it, opaque ones first). (A copy between framebuffers is
  // many times slower than this draw with software GL.)
  const ours = () => drawing && painter.style === map.style;
  function showPicture() {
    if (drawing.shown || painter.renderPass !== 'opaque') return;
    drawing.shown = true;
    const { k } = drawing;
    blit(pic.front.texture, [pic.margin - k[0], pic.margin + k[1]]);
  }
  painter.renderLayer = function (p, sourceCache, layer, coords) {
    if (!ours()) return originals.renderLayer.call(this, p, sourceCache, layer, coords);
    showPicture();
    if (runSet.has(layer.id)) return undefined;
    return originals.renderLayer.call(this, p, sourceCache, layer, coords);
  };
  painter._renderTileClippingMasks = function (layer, tileIDs) {
    if (!ours()) return originals.masks.call(this, layer, tileIDs);
    showPicture();
    if (runSet.has(layer.id)) return undefined;
    return originals.masks.call(this, layer, tileIDs);
  };

  const handle = {
    // Frames that drew the run from the picture, strips drawn into it, pictures begun, whether
    // the last frame drew it, and what the picture holds.
    stats: () => ({ ...stats, skipped: { ...stats.skipped }, valid: pic.valid ? { ...pic.valid } : null }),
    get enabled() { return enabled; },
    set enabled(on) {
      enabled = !!on;
      if (!enabled) forget();
    },
  };
  handles.set(map, handle);
  return handle;
}
