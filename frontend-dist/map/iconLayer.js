// The aircraft and ship icons and the satellites' circles, drawn by custom layers of our own
// instead of MapLibre's symbol and circle machinery: with tens of thousands of icons a symbol layer
// costs two passes per icon (halo, then fill) and a placement of every symbol on every frame,
// although these icons neither collide nor hide, and a circle layer draws its circles tile by
// tile. Here every feature is one quad in one vertex buffer (mercator position, heading, colour,
// icon index into one atlas of the SDF images of map/icons.js), drawn once per world copy; the
// icons' halo and fill come out of one fragment shader, and nothing is placed. The icons and the
// circles share all but their shaders and their style's names (`ICONS`, `CIRCLES`).
//
// The layer keeps the style language: icon-image, icon-rotate, icon-size, icon-color,
// icon-opacity and the halo (circle-radius, circle-color, circle-opacity and the stroke for
// circles) and the filter are style expressions, evaluated here with MapLibre's own style-spec:
// the colour and the filter per feature, the sizes and opacities per frame. A layer of the style
// sits right above it and speaks for it (the labels' symbol layer; for the circles, a circle
// layer that draws nothing): `adoptIconLayers(map)` passes what is set on that layer
// (visibility, filter, paint and layout) on to the custom layer, moves the custom layer with it,
// and lets queryRenderedFeatures (and so the map's layer events) see the features under that
// layer's id, with the hit box MapLibre gives an icon (its rotated quad's envelope plus
// icon-padding) or a circle (its disc).
//
// Data: the layer watches its GeoJSON source's writes through the update queue (map/render.js
// `watchSourceWrites`) and rewrites only the instances whose stamp changed; it asks the map for a
// frame only when something it draws changed.

import { expression as styleExpression, featureFilter } from '@maplibre/maplibre-gl-style-spec';
import { iconCanvas } from './icons.js';
import { adoptIconLayers } from './iconLayerAdopt.js';
import { FEATURE_COST_PX, movedSince, PICTURE_FRAGMENT_SHADER, PICTURE_MARGIN_PX, PICTURE_MAX_PIXELS, PICTURE_STALE_MS, PICTURE_VERTEX_SHADER, coveredRuns, panShift, pictureMatrix, pictureTexture } from './panPicture.js';
import { AT_COLOR, AT_CORNER, AT_ICON, AT_TURN, CORNERS, FLOATS, mercatorX, mercatorY, splitDouble, STRIDE, VERTEX, worldCopies } from './pointGeometry.js';
import { buildAtlas, CIRCLES, ICONS } from './pointKinds.js';
import { watchSourceWrites } from './render.js';

// What the map's other modules and the tests take from here.
export { addIconLayer, adoptIconLayers, iconLayerUnder } from './iconLayerAdopt.js';
export { coveredRuns, panShift, pictureMatrix, pictureTexture, PICTURE_STALE_MS } from './panPicture.js';
export { discMeetsBox, iconHitBox, mercatorX, mercatorY, splitDouble, worldCopies } from './pointGeometry.js';

function compile(value, spec, what) {
  const r = styleExpression.createPropertyExpression(value, spec);
  if (r.result !== 'success') throw new Error(`${what}: ${r.value.map((e) => e.message).join('; ')}`);
  return r.value;
}

const GLOBALS_AT = (zoom) => ({ zoom });

function shader(gl, type, text, what) {
  const s = gl.createShader(type);
  gl.shaderSource(s, text);
  gl.compileShader(s);
  if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(`${what} shader: ${gl.getShaderInfoLog(s)}`);
  return s;
}

// The programs of one GL context, shared by every layer on it that draws with the same two
// shaders (the icons, the circles, the pan picture): a compile and link is a wait for the GPU
// process, tens of ms each with software GL, and the map's first frame would pay one per layer.
// A program keeps nothing of a layer's own: every draw sets all of its uniforms. Counted, so that
// the last layer that lets go of one deletes it.
const PROGRAMS = new WeakMap(); // context -> Map(shader texts -> { program, users })

function takeProgram(gl, vertex, fragment, what) {
  let held = PROGRAMS.get(gl);
  if (!held) PROGRAMS.set(gl, (held = new Map()));
  const key = `${vertex}\n\0\n${fragment}`;
  let entry = held.get(key);
  if (!entry) {
    const program = gl.createProgram();
    gl.attachShader(program, shader(gl, gl.VERTEX_SHADER, vertex, what));
    gl.attachShader(program, shader(gl, gl.FRAGMENT_SHADER, fragment, what));
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(`${what} program: ${gl.getProgramInfoLog(program)}`);
    entry = { program, users: 0 };
    held.set(key, entry);
  }
  entry.users += 1;
  return entry.program;
}

function releaseProgram(gl, program) {
  const held = PROGRAMS.get(gl);
  for (const [key, entry] of held ?? []) {
    if (entry.program !== program) continue;
    entry.users -= 1;
    if (entry.users > 0) return;
    held.delete(key);
    break;
  }
  gl.deleteProgram(program);
}

// One custom layer of points, every feature one quad: the icons or the circles of a domain.
function createPointLayer(kind, spec, { makeCanvas = iconCanvas, now = () => performance.now() } = {}) {
  const iconIds = spec.iconIds ?? [];
  const layout = spec.layout ?? {};
  const paint = spec.paint ?? {};
  const specOf = (name) => kind.layoutSpec[name] ?? kind.paintSpec[name];
  const expr = {};
  const restyle = (name, value) => {
    expr[name] = compile(value ?? kind.defaults[name], specOf(name), kind.what);
  };
  for (const name of [kind.color, ...kind.shape, ...kind.frame]) restyle(name, layout[name] ?? paint[name]);
  let filter = featureFilter(spec.filter ?? null);
  let visible = layout.visibility !== 'none';

  // What the kinds read and write of an instance.
  const held = {
    iconIds,
    iconIndex: new Map(iconIds.map((id, i) => [id, i])),
    bytes: new Uint8Array(0),
    shorts: new Int16Array(0),
    rotations: new Float32Array(0),
    atlas: null,
  };
  let capacity = 0;
  let floats = new Float32Array(0);
  let count = 0;
  const slotOf = new Map(); // feature key -> slot
  const feats = []; // slot -> feature
  let stampsHeld = null; // key -> stamp of what the instances hold
  let dirtyLo = Infinity;
  let dirtyHi = -1;
  let grown = true;

  let map = null;
  let unwatch = null;
  let gl = null;
  let glState = null;
  let lastDraw = null; // what the last frame drew, for the hit-test

  let writes = 0; // instances written or moved, ever: a write of the source that changed none asks for no frame
  let looks = 0; // changes of what the layer draws, ever: a pan picture of an older one is stale
  const markDirty = (slot) => {
    writes++;
    looks++;
    if (slot < dirtyLo) dirtyLo = slot;
    if (slot > dirtyHi) dirtyHi = slot;
  };
  const zoomNow = () => (map ? map.getZoom() : 0);
  const repaint = () => {
    looks++;
    map?.triggerRepaint();
  };
  // The pan picture (its texture, framebuffer, size and the view and looks it was drawn at), the
  // last frame's view, how many frames drew the picture instead of the features, and how many
  // pictures were drawn.
  const pan = { picture: null, last: null, lastLooks: -1, frames: 0, pictures: 0 };

  function ensureCapacity(n) {
    if (n <= capacity) return;
    let next = Math.max(1024, capacity);
    while (next < n) next *= 2;
    const bytes = new Uint8Array(next * STRIDE);
    bytes.set(held.bytes.subarray(0, count * STRIDE));
    for (let slot = capacity; slot < next; slot++) {
      CORNERS.forEach(([cx, cy], v) => {
        bytes[slot * STRIDE + v * VERTEX + AT_CORNER] = cx;
        bytes[slot * STRIDE + v * VERTEX + AT_CORNER + 1] = cy;
      });
    }
    const rotations = new Float32Array(next);
    rotations.set(held.rotations.subarray(0, count));
    held.bytes = bytes;
    held.shorts = new Int16Array(bytes.buffer);
    held.rotations = rotations;
    floats = new Float32Array(bytes.buffer);
    capacity = next;
    grown = true;
  }

  // The quad's first vertex copied to the other three (all but their corners).
  function spread(slot) {
    const at = slot * STRIDE;
    for (let v = 1; v < 4; v++) held.bytes.copyWithin(at + v * VERTEX, at, at + AT_CORNER);
  }

  function writeColor(slot) {
    const f = feats[slot];
    const { bytes } = held;
    const globals = GLOBALS_AT(zoomNow());
    const o = slot * STRIDE + AT_COLOR;
    const [lon, lat] = f.geometry?.coordinates ?? [NaN, NaN];
    if (!Number.isFinite(lon) || !Number.isFinite(lat) || !filter.filter(globals, f)) {
      bytes[o + 3] = 0;
    } else {
      const c = expr[kind.color].evaluate(globals, f);
      const a = c.a > 0 ? c.a : 1;
      bytes[o] = Math.round((c.r / a) * 255);
      bytes[o + 1] = Math.round((c.g / a) * 255);
      bytes[o + 2] = Math.round((c.b / a) * 255);
      bytes[o + 3] = 255;
    }
    spread(slot);
    markDirty(slot);
  }

  function writeSlot(slot) {
    const f = feats[slot];
    const globals = GLOBALS_AT(zoomNow());
    const [lon, lat] = f.geometry?.coordinates ?? [NaN, NaN];
    const [xh, xl] = splitDouble(mercatorX(lon));
    const [yh, yl] = splitDouble(mercatorY(lat));
    const base = slot * FLOATS;
    floats[base] = xh;
    floats[base + 1] = yh;
    floats[base + 2] = xl;
    floats[base + 3] = yl;
    kind.writeShape(held, slot, f, globals, expr);
    writeColor(slot);
  }

  function upsert(f, key) {
    let slot = slotOf.get(key);
    if (slot === undefined) {
      ensureCapacity(count + 1);
      slot = count++;
      slotOf.set(key, slot);
    }
    feats[slot] = f;
    writeSlot(slot);
  }

  const keyOf = (f, i) => (f.id ?? `#${i}`);

  function remove(key) {
    const slot = slotOf.get(key);
    if (slot === undefined) return;
    slotOf.delete(key);
    const last = --count;
    if (slot !== last) {
      held.bytes.copyWithin(slot * STRIDE, last * STRIDE, (last + 1) * STRIDE);
      held.rotations[slot] = held.rotations[last];
      feats[slot] = feats[last];
      slotOf.set(keyOf(feats[slot], slot), slot);
      markDirty(slot);
    }
    feats.length = count;
  }

  function clear() {
    slotOf.clear();
    feats.length = 0;
    count = 0;
  }

  // A write of the source: the whole collection, each key's stamp (or none: every feature is new)
  // and, after a diff, what the map was given.
  function setFeatures(features, stamps = null, diff = null) {
    const before = stampsHeld;
    const writesBefore = writes;
    const countBefore = count;
    stampsHeld = stamps;
    if (stamps && before && diff) {
      for (const key of diff.remove) remove(key);
      for (const f of diff.add) upsert(f, f.id);
    } else if (stamps && before) {
      for (const f of features) {
        const key = f.id;
        if (!slotOf.has(key) || before.get(key) !== stamps.get(key) || feats[slotOf.get(key)] !== f) upsert(f, key);
      }
      for (const key of [...slotOf.keys()]) if (!stamps.has(key)) remove(key);
    } else {
      clear();
      features.forEach((f, i) => upsert(f, keyOf(f, i)));
    }
    if (writes !== writesBefore || count !== countBefore) repaint();
  }

  function recolor() {
    for (let slot = 0; slot < count; slot++) writeColor(slot);
    repaint();
  }

  function rewriteAll() {
    for (let slot = 0; slot < count; slot++) writeSlot(slot);
    repaint();
  }

  function initGl(context) {
    const isGl2 = typeof WebGL2RenderingContext !== 'undefined' && context instanceof WebGL2RenderingContext;
    if (!isGl2 && !context.getExtension('OES_element_index_uint')) throw new Error(`${kind.what}: no 32-bit indices`);
    const program = takeProgram(context, kind.vertexShader, kind.fragmentShader, kind.what);
    const loc = (n) => context.getUniformLocation(program, n);
    const attr = (n) => context.getAttribLocation(program, n);
    glState = {
      isGl2,
      program,
      vao: isGl2 ? context.createVertexArray() : null,
      vertices: context.createBuffer(),
      indices: context.createBuffer(),
      indexCapacity: 0,
      texture: null,
      warmed: false, // the warm-up below is done (or a frame has drawn features)
      // A kind's shader may leave an attribute out (the circles are not turned): -1, not bound.
      attrs: [
        [attr('a_pos'), 4, context.FLOAT, false, 0],
        [attr('a_turn'), 2, context.SHORT, true, AT_TURN],
        [attr('a_color'), 4, context.UNSIGNED_BYTE, true, AT_COLOR],
        [attr('a_shape'), 3, context.UNSIGNED_BYTE, false, AT_ICON],
      ].filter(([index]) => index >= 0),
      u: Object.fromEntries(['u_matrix', 'u_ref', 'u_wrap', 'u_nearest', ...kind.uniforms].map((n) => [n, loc(n)])),
    };
    grown = true;
    return context;
  }

  function uploadAtlas() {
    const atlas = buildAtlas(iconIds, makeCanvas);
    const t = gl.createTexture();
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, t);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, atlas.width, atlas.height, 0, gl.RGBA, gl.UNSIGNED_BYTE, atlas.pixels);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    glState.texture = t;
    held.atlas = atlas;
  }

  function upload() {
    if (glState.indexCapacity !== capacity) {
      const idx = new Uint32Array(capacity * 6);
      for (let q = 0; q < capacity; q++) idx.set([4 * q, 4 * q + 1, 4 * q + 2, 4 * q + 1, 4 * q + 3, 4 * q + 2], q * 6);
      gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, glState.indices);
      gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, idx, gl.STATIC_DRAW);
      glState.indexCapacity = capacity;
    }
    gl.bindBuffer(gl.ARRAY_BUFFER, glState.vertices);
    if (grown) {
      gl.bufferData(gl.ARRAY_BUFFER, held.bytes, gl.DYNAMIC_DRAW);
      grown = false;
    } else if (dirtyHi >= dirtyLo) {
      const hi = Math.min(dirtyHi + 1, count);
      if (hi > dirtyLo) gl.bufferSubData(gl.ARRAY_BUFFER, dirtyLo * STRIDE, held.bytes.subarray(dirtyLo * STRIDE, hi * STRIDE));
    }
    dirtyLo = Infinity;
    dirtyHi = -1;
  }

  function bindAttributes() {
    gl.bindBuffer(gl.ARRAY_BUFFER, glState.vertices);
    gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, glState.indices);
    // Points read the first vertex of each quad.
    const stride = kind.points ? STRIDE : VERTEX;
    for (const [index, size, type, normalized, offset] of glState.attrs) {
      gl.enableVertexAttribArray(index);
      gl.vertexAttribPointer(index, size, type, normalized, stride, offset);
    }
  }

  function unbindAttributes() {
    if (glState.isGl2) {
      gl.bindVertexArray(null);
      return;
    }
    for (const [index] of glState.attrs) gl.disableVertexAttribArray(index);
  }

  // The GL state every draw of the layer's is made in, the warm-up's too: premultiplied colour over
  // what is drawn, no depth, stencil or culling, and `texture` (the atlas, a picture; none for the
  // circles) on the first unit.
  function drawState(texture) {
    gl.disable(gl.DEPTH_TEST);
    gl.disable(gl.STENCIL_TEST);
    gl.disable(gl.CULL_FACE);
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    if (texture) {
      gl.activeTexture(gl.TEXTURE0);
      gl.bindTexture(gl.TEXTURE_2D, texture);
    }
  }

  // The first draw of a program in a new GL state is dear with software GL: the GPU process
  // (SwiftShader) builds the draw's pipeline and its vertex, setup and pixel routines for that
  // state then, and the page's thread waits for it in the compositor's commit, which reads the
  // canvas back (a long task of 60-80 ms in the first frame that drew 2,000 aircraft). So the
  // first frame that draws none of the layer's features (the layer is empty or hidden: before its
  // first data) draws one feature's quad (a circle's point) in the very state of a real draw, its
  // vertices hidden as an unshown feature's are (outside the clip space): the dear part is paid at
  // a moment without data, and nothing reaches the screen. Once per program; a frame that draws
  // features counts as the warm-up.
  function warmUp() {
    if (glState.warmed) return;
    glState.warmed = true;
    if (visible && count > 0) return;
    const quad = new Uint8Array(STRIDE); // a zero colour and shown flag: hidden
    CORNERS.forEach(([cx, cy], v) => {
      quad[v * VERTEX + AT_CORNER] = cx;
      quad[v * VERTEX + AT_CORNER + 1] = cy;
    });
    gl.useProgram(glState.program);
    if (glState.isGl2) gl.bindVertexArray(glState.vao);
    gl.bindBuffer(gl.ARRAY_BUFFER, glState.vertices);
    gl.bufferData(gl.ARRAY_BUFFER, quad, gl.DYNAMIC_DRAW);
    grown = true; // the features' upload gives the buffer its size again
    gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, glState.indices);
    gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, new Uint32Array([0, 1, 2, 1, 3, 2]), gl.STATIC_DRAW);
    glState.indexCapacity = -1; // and the index buffer its quads
    bindAttributes();
    drawState(glState.texture);
    const drawOne = () => {
      if (kind.points) gl.drawArrays(gl.POINTS, 0, 1);
      else gl.drawElements(gl.TRIANGLES, 6, gl.UNSIGNED_INT, 0);
    };
    drawOne();
    // The pan picture's two draws too: the features into a picture (a texture's framebuffer, not
    // the canvas's), and a picture over the canvas, here a triangle outside the clip space.
    const target = pictureTarget(1, 1);
    if (!target) {
      unbindAttributes();
      return;
    }
    gl.bindFramebuffer(gl.FRAMEBUFFER, target.framebuffer);
    if (glState.texture) gl.bindTexture(gl.TEXTURE_2D, glState.texture);
    drawOne();
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    unbindAttributes();
    const q = pictureProgram();
    const off = gl.createBuffer();
    gl.useProgram(q.program);
    if (glState.isGl2) gl.bindVertexArray(q.vao);
    gl.bindBuffer(gl.ARRAY_BUFFER, off);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1e6, -1e6, -1e6 + 1, -1e6, -1e6, -1e6 + 1]), gl.STATIC_DRAW);
    gl.enableVertexAttribArray(q.a_px);
    gl.vertexAttribPointer(q.a_px, 2, gl.FLOAT, false, 0, 0);
    drawState(target.texture);
    gl.uniform1i(q.u.u_picture, 0);
    gl.uniform2f(q.u.u_size, 1, 1);
    gl.uniform2f(q.u.u_offset, 0, 0);
    gl.uniform2f(q.u.u_view, 1, 1);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    if (glState.isGl2) gl.bindVertexArray(null);
    else gl.disableVertexAttribArray(q.a_px);
    gl.bindTexture(gl.TEXTURE_2D, null);
    gl.deleteBuffer(off);
    gl.deleteFramebuffer(target.framebuffer);
    gl.deleteTexture(target.texture);
  }

  function frameValues(zoom) {
    const globals = GLOBALS_AT(zoom);
    const values = {};
    for (const name of kind.frame) values[name] = expr[name].evaluate(globals);
    return kind.frameValues(values);
  }

  // The features drawn with the matrix `m` (moved to the reference point) over the world copies.
  function drawFeatures(m, ref, wraps, nearest, values, frame) {
    const [rxh, rxl] = splitDouble(ref[0]);
    const [ryh, ryl] = splitDouble(ref[1]);
    gl.useProgram(glState.program);
    if (glState.isGl2) gl.bindVertexArray(glState.vao);
    upload();
    bindAttributes();
    drawState(glState.texture);
    const { u } = glState;
    gl.uniformMatrix4fv(u.u_matrix, false, Float32Array.from(m));
    gl.uniform4f(u.u_ref, rxh, ryh, rxl, ryl);
    kind.setUniforms(gl, u, values, frame);
    gl.uniform1f(u.u_nearest, nearest ? 1 : 0);
    for (const w of nearest ? [0] : wraps) {
      gl.uniform1f(u.u_wrap, w);
      if (kind.points) gl.drawArrays(gl.POINTS, 0, count);
      else gl.drawElements(gl.TRIANGLES, count * 6, gl.UNSIGNED_INT, 0);
    }
    unbindAttributes();
  }

  // The world copies the longitudes from west to east show, and whether one draw of the copy
  // nearest the centre shows them all.
  function copiesIn(west, east) {
    const copies = map.getRenderWorldCopies?.() !== false;
    const wraps = worldCopies(west, east, copies);
    return { wraps, nearest: copies && wraps.length > 1 && east - west <= 360 };
  }

  // A texture of w × h pixels and a framebuffer drawing into it, or null where the GL has none.
  function pictureTarget(w, h) {
    gl.activeTexture(gl.TEXTURE0);
    const texture = pictureTexture(gl, w, h);
    const framebuffer = gl.createFramebuffer();
    gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, texture, 0);
    const complete = gl.checkFramebufferStatus(gl.FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE;
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.bindTexture(gl.TEXTURE_2D, null);
    if (complete) return { texture, framebuffer };
    gl.deleteFramebuffer(framebuffer);
    gl.deleteTexture(texture);
    return null;
  }

  // The program that draws a picture over the canvas, taken once per layer.
  function pictureProgram() {
    if (glState.picture) return glState.picture;
    const program = takeProgram(gl, PICTURE_VERTEX_SHADER, PICTURE_FRAGMENT_SHADER, `${kind.what} picture`);
    const loc = (n) => gl.getUniformLocation(program, n);
    glState.picture = {
      program,
      vao: glState.isGl2 ? gl.createVertexArray() : null,
      a_px: gl.getAttribLocation(program, 'a_px'),
      u: { u_size: loc('u_size'), u_offset: loc('u_offset'), u_view: loc('u_view'), u_picture: loc('u_picture') },
    };
    return glState.picture;
  }

  // The pan picture's texture and framebuffer for a canvas of width × height device pixels, or
  // null where the GL cannot hold one that large.
  function pictureFor(width, height, margin) {
    const w = width + 2 * margin;
    const h = height + 2 * margin;
    const p = pan.picture;
    if (p && p.w === w && p.h === h) return p;
    dropPicture();
    const max = Math.min(gl.getParameter(gl.MAX_TEXTURE_SIZE), gl.getParameter(gl.MAX_RENDERBUFFER_SIZE));
    if (w > max || h > max || w * h > PICTURE_MAX_PIXELS) return null;
    const target = pictureTarget(w, h);
    if (!target) return null;
    pictureProgram();
    pan.picture = { ...target, cover: gl.createBuffer(), vertices: 0, w, h, margin, view: null, looks: -1 };
    return pan.picture;
  }

  function dropPicture() {
    const p = pan.picture;
    pan.picture = null;
    if (!p || !gl) return;
    gl.deleteFramebuffer(p.framebuffer);
    gl.deleteTexture(p.texture);
    gl.deleteBuffer(p.cover);
  }

  // Where the features lie in the picture (its pixels, GL's orientation), as the shader puts them.
  function picturePoints(pm, ref, wraps, nearest, p) {
    const { bytes } = held;
    const out = new Float64Array(count * 2 * (nearest ? 1 : wraps.length));
    let n = 0;
    for (let slot = 0; slot < count; slot++) {
      if (bytes[slot * STRIDE + AT_COLOR + 3] === 0) continue;
      const base = slot * FLOATS;
      const ax = floats[base] - ref[0] + floats[base + 2];
      const ay = floats[base + 1] - ref[1] + floats[base + 3];
      for (const w of nearest ? [-Math.floor(ax + 0.5)] : wraps) {
        const x = ax + w;
        const cw = pm[3] * x + pm[7] * ay + pm[15];
        if (!(cw > 0)) continue;
        out[n++] = ((pm[0] * x + pm[4] * ay + pm[12]) / cw + 1) * 0.5 * p.w;
        out[n++] = ((pm[1] * x + pm[5] * ay + pm[13]) / cw + 1) * 0.5 * p.h;
      }
    }
    return out.subarray(0, n);
  }

  // The features drawn into the picture at this view (the canvas's framebuffer and viewport put
  // back after). Where drawing the picture would cost more than the features themselves (their
  // pixels and a cost per feature: 10,000 small circles strewn over the whole map), the picture is
  // left out: `direct` until the next picture, the features are drawn as they are.
  function paintPicture(p, view, m, ref, values, frame) {
    const marginCss = p.margin / frame.dpr;
    // The picture's corners (a flat map: the picture is drawn only for one).
    const lngs = [[-marginCss, -marginCss], [frame.width + marginCss, -marginCss], [-marginCss, frame.height + marginCss],
      [frame.width + marginCss, frame.height + marginCss]].map((pt) => map.unproject(pt).lng);
    const { wraps, nearest } = copiesIn(Math.min(...lngs), Math.max(...lngs));
    const pm = pictureMatrix(m, view.width, view.height, p.margin);
    const runs = coveredRuns(picturePoints(pm, ref, wraps, nearest, p), kind.reach(values, frame) + 1, p.w, p.h);
    p.view = view;
    p.looks = looks;
    p.at = now();
    p.direct = runs.area >= runs.inside * (kind.area(values, frame) + FEATURE_COST_PX);
    if (p.direct) return;
    gl.bindFramebuffer(gl.FRAMEBUFFER, p.framebuffer);
    gl.viewport(0, 0, p.w, p.h);
    gl.disable(gl.SCISSOR_TEST);
    gl.colorMask(true, true, true, true);
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT);
    drawFeatures(pm, ref, wraps, nearest, values, frame);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.viewport(0, 0, view.width, view.height);
    gl.bindBuffer(gl.ARRAY_BUFFER, p.cover);
    gl.bufferData(gl.ARRAY_BUFFER, runs.vertices, gl.DYNAMIC_DRAW);
    p.vertices = runs.vertices.length / 2;
    pan.pictures++;
  }

  // The picture drawn over the canvas (where it holds something), moved by `shift` device pixels.
  function drawPicture(p, shift, view) {
    if (p.vertices === 0) return;
    const q = glState.picture;
    gl.useProgram(q.program);
    if (glState.isGl2) gl.bindVertexArray(q.vao);
    gl.bindBuffer(gl.ARRAY_BUFFER, p.cover);
    gl.enableVertexAttribArray(q.a_px);
    gl.vertexAttribPointer(q.a_px, 2, gl.FLOAT, false, 0, 0);
    drawState(p.texture);
    const { u } = q;
    gl.uniform1i(u.u_picture, 0);
    gl.uniform2f(u.u_size, p.w, p.h);
    // Whole pixels: a move by a fraction of one shows the nearest.
    gl.uniform2f(u.u_offset, Math.round(shift[0]) - p.margin, Math.round(shift[1]) - p.margin);
    gl.uniform2f(u.u_view, view.width, view.height);
    gl.drawArrays(gl.TRIANGLES, 0, p.vertices);
    if (glState.isGl2) gl.bindVertexArray(null);
    else gl.disableVertexAttribArray(q.a_px);
  }

  function render(context, matrix) {
    const empty = !visible || count === 0;
    if (empty) {
      lastDraw = null;
      pan.last = null;
      // Nothing to draw and the map not idle yet: its program and warm-up wait (see warmUpsAllowed).
      if (!warmUpsAllowed(map)) return;
    }
    if (!gl) gl = initGl(context);
    if (kind.textured && !held.atlas) uploadAtlas();
    warmUp();
    if (empty) return;
    const zoom = map.getZoom();
    const values = frameValues(zoom);
    const tr = map.transform;
    const center = map.getCenter().wrap();
    const ref = [mercatorX(center.lng), mercatorY(center.lat)];
    // The matrix moved to the reference point, in float64, so that what the shader multiplies is
    // small near the view.
    const m = Float64Array.from(matrix);
    for (let r = 0; r < 4; r++) m[12 + r] = matrix[r] * ref[0] + matrix[4 + r] * ref[1] + matrix[12 + r];
    const frame = {
      dpr: map.getPixelRatio?.() ?? globalThis.devicePixelRatio ?? 1,
      pxToWorld: 1 / tr.worldSize,
      cam: tr.cameraToCenterDistance,
      width: tr.width,
      height: tr.height,
      atlas: held.atlas,
    };
    const bounds = map.getBounds();
    const { wraps, nearest } = copiesIn(bounds.getWest(), bounds.getEast());
    const view = {
      matrix: Float64Array.from(matrix),
      ref,
      span: tr.width * frame.pxToWorld,
      width: gl.drawingBufferWidth,
      height: gl.drawingBufferHeight,
    };
    if (values.shown) {
      const p = pan.picture;
      const margin = Math.round(PICTURE_MARGIN_PX * frame.dpr);
      // What the picture shows is what the layer holds, or what it held a moment ago while the
      // map moves on.
      const current = p && p.looks === looks;
      const stale = p && !current && !p.direct && now() - p.at < PICTURE_STALE_MS && movedSince(pan.last, view);
      const kept = p && (current || stale) && p.margin === margin ? panShift(p.view, view) : null;
      const within = kept && Math.abs(kept[0]) <= margin && Math.abs(kept[1]) <= margin;
      if (within && !p.direct) {
        drawPicture(p, kept, view);
        pan.frames++;
        // The frame after the last move draws what the layer holds.
        if (stale) map.triggerRepaint();
      } else if (within) {
        drawFeatures(m, ref, wraps, nearest, values, frame);
      } else {
        // A new picture once the view moves and what the layer draws held still since the last
        // frame: a layer written on every frame (a live frame a pass) would pay for a picture
        // on each and never draw one moved.
        const picture = pan.lastLooks === looks && movedSince(pan.last, view) ? pictureFor(view.width, view.height, margin) : null;
        if (picture) paintPicture(picture, view, m, ref, values, frame);
        if (picture && !picture.direct) {
          drawPicture(picture, [0, 0], view);
        } else {
          drawFeatures(m, ref, wraps, nearest, values, frame);
        }
      }
      // Once what the layer holds has been drawn, an older picture would move it back in time.
      if (p && p.looks !== looks && !(within && stale)) p.at = -Infinity;
    }
    pan.last = view;
    pan.lastLooks = looks;
    lastDraw = { ...frame, matrix: Float64Array.from(matrix), wraps, values, bearing: map.getBearing() };
  }

  // The features whose drawn quad's hit area meets the box (CSS pixels of the map's canvas),
  // the topmost (drawn last) first.
  function query(box) {
    const d = lastDraw;
    if (!d || !visible || !d.values.shown) return [];
    const out = [];
    const m = d.matrix;
    const { bytes } = held;
    for (let slot = count - 1; slot >= 0; slot--) {
      if (bytes[slot * STRIDE + AT_COLOR + 3] === 0) continue;
      const base = slot * FLOATS;
      const x = floats[base] + floats[base + 2];
      const y = floats[base + 1] + floats[base + 3];
      for (const w of d.wraps) {
        const X = x + w;
        const cw = m[3] * X + m[7] * y + m[15];
        if (!(cw > 0)) continue;
        const sx = ((m[0] * X + m[4] * y + m[12]) / cw + 1) * 0.5 * d.width;
        const sy = (1 - (m[1] * X + m[5] * y + m[13]) / cw) * 0.5 * d.height;
        if (kind.hit(held, slot, sx, sy, d.cam / cw, d.values, d.bearing, box, cw)) {
          out.push(feats[slot]);
          break;
        }
      }
    }
    return out;
  }

  const layer = {
    id: spec.id,
    type: 'custom',
    renderingMode: '2d',
    // What queryRenderedFeatures calls the layer that speaks for this one.
    hitType: kind.hitType,
    onAdd(m) {
      map = m;
      const source = map.getSource(spec.source);
      unwatch?.();
      unwatch = source ? watchSourceWrites(source, setFeatures) : null;
      // What the source already holds (a layer added again over a source that stayed).
      const data = source?._data;
      if (data && typeof data === 'object' && Array.isArray(data.features)) setFeatures(data.features);
    },
    onRemove() {
      unwatch?.();
      unwatch = null;
      if (gl && glState) {
        dropPicture();
        if (glState.picture) {
          releaseProgram(gl, glState.picture.program);
          if (glState.picture.vao) gl.deleteVertexArray(glState.picture.vao);
        }
        gl.deleteBuffer(glState.vertices);
        gl.deleteBuffer(glState.indices);
        if (glState.texture) gl.deleteTexture(glState.texture);
        if (glState.vao) gl.deleteVertexArray(glState.vao);
        releaseProgram(gl, glState.program);
      }
      gl = null;
      glState = null;
      pan.picture = null;
      pan.last = null;
      held.atlas = null;
      grown = true;
      map = null;
    },
    render,
    // The label layer's settings, passed on by adoptIconLayers.
    setVisible(on) {
      if (visible === on) return;
      visible = on;
      repaint();
    },
    setFilter(f) {
      filter = featureFilter(f ?? null);
      recolor();
    },
    setPaint(name, value) {
      layer.setLayout(name, value);
    },
    setLayout(name, value) {
      if (name === 'visibility') layer.setVisible(value !== 'none');
      else if (name === kind.color) {
        restyle(name, value);
        recolor();
      } else if (kind.shape.includes(name)) {
        restyle(name, value);
        rewriteAll();
      } else if (kind.frame.includes(name)) {
        restyle(name, value);
        repaint();
      }
    },
    query,
    setFeatures,
    // For tests and the benchmark: how many features the layer holds, the last frame's draw, and
    // how many frames drew the pan picture instead of the features, and how many pictures it drew.
    stats: () => ({ count, visible, drawn: lastDraw ? count : 0, panFrames: pan.frames, panPictures: pan.pictures }),
    // What one feature's instance holds: its mercator position, colour (null while the filter
    // hides it) and, for icons, its rotation (degrees) and icon.
    instance(key) {
      const slot = slotOf.get(key);
      if (slot === undefined) return null;
      const base = slot * FLOATS;
      const o = slot * STRIDE + AT_COLOR;
      const { bytes } = held;
      const rgb = [bytes[o], bytes[o + 1], bytes[o + 2]].map((v) => v.toString(16).padStart(2, '0')).join('');
      return {
        x: floats[base] + floats[base + 2],
        y: floats[base + 1] + floats[base + 3],
        ...kind.describe(held, slot),
        color: bytes[o + 3] ? `#${rgb}` : null,
      };
    },
    isVisible: () => visible,
  };
  return layer;
}

// The layers' programs and warm-up draws (`warmUp`) are the start-up's to pay only where a layer
// has something to draw: with software GL each is a long wait of the page's thread in the frame
// that does it, and the first idle map waited on every empty layer's. An empty layer builds them
// once its map has been let (`allowWarmUps`, after the first idle), in the frame that follows.
const warmMaps = new WeakSet();
const warmUpsAllowed = (map) => warmMaps.has(map);
export function allowWarmUps(map) {
  if (warmMaps.has(map)) return;
  warmMaps.add(map);
  map.triggerRepaint?.();
}

// `spec`: { id, source, iconIds, layout: {icon-image, icon-rotate, icon-size, visibility},
// paint: {icon-color, icon-opacity, icon-halo-color, icon-halo-width, icon-halo-blur}, filter }.
export function createIconLayer(spec, options) {
  return createPointLayer(ICONS, spec, options);
}

// `spec`: { id, source, layout: {visibility}, paint: {circle-radius, circle-color, circle-opacity,
// circle-stroke-color, circle-stroke-width, circle-stroke-opacity}, filter }. The colour is per
// feature; the radius, the opacities and the stroke are evaluated once per frame (zoom only).
export function createCircleLayer(spec) {
  return createPointLayer(CIRCLES, spec);
}
