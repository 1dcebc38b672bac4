// The aircraft and ship icons, drawn by a custom layer of our own instead of MapLibre's symbol
// machinery: with tens of thousands of icons a symbol layer costs two passes per icon (halo, then
// fill) and a placement of every symbol on every frame, although these icons neither collide nor
// hide. Here every feature is one quad in one vertex buffer (mercator position, heading,
// colour, icon index into one atlas of the SDF images of map/icons.js), halo and fill come out of
// one fragment shader, and nothing is placed.
//
// The layer keeps the symbol layer's style language: its icon-image, icon-rotate, icon-size,
// icon-color, icon-opacity, halo and filter are style expressions, evaluated here per feature with
// MapLibre's own style-spec. A text-only symbol layer (the labels) sits right above it and speaks
// for it: `adoptIconLayers(map)` passes what is set on the label layer (visibility, filter,
// icon-size, icon-color, icon-opacity) on to the icon layer, moves the icons with the labels, and
// lets queryRenderedFeatures (and so the map's layer events) see the icons under the label layer's
// id, with the hit box MapLibre gives an icon (its rotated quad's envelope plus icon-padding).
//
// Data: the layer watches its GeoJSON source's writes through the update queue (map/render.js
// `watchSourceWrites`) and rewrites only the instances whose stamp changed; it asks the map for a
// frame only when something it draws changed.

import { expression as styleExpression, featureFilter, latest as styleSpec } from '@maplibre/maplibre-gl-style-spec';
import { iconCanvas } from './icons.js';
import { watchSourceWrites } from './render.js';

const ICON_PIXEL_RATIO = 2;
const ICON_PADDING_PX = 2; // MapLibre's default icon-padding: part of an icon's hit box
// A feature is four vertices of one quad (software GL draws tens of thousands of tiny instances
// one by one: a plain indexed draw of expanded quads is many times faster there). A vertex is
// 32 bytes: 6 floats (x hi, y hi, x lo, y lo, rotation, icon), 4 bytes colour and shown flag, the
// quad corner as 2 bytes, 2 spare.
const VERTEX = 32;
const STRIDE = 4 * VERTEX; // bytes per feature
const FLOATS = STRIDE / 4;
const CORNERS = [[-1, -1], [1, -1], [-1, 1], [1, 1]];
const SDF_PX = 8.0;

// Mercator coordinates of the map's world (0..1 both ways, y down), as MapLibre uses them.
export function mercatorX(lon) {
  return (180 + lon) / 360;
}
export function mercatorY(lat) {
  const clamped = Math.max(-85.051129, Math.min(85.051129, lat));
  return (180 - (180 / Math.PI) * Math.log(Math.tan(Math.PI / 4 + (clamped * Math.PI) / 360))) / 360;
}

// A float64 split into the float32 nearest to it and the float32 of what is left, so that the
// shader can subtract the view's reference point from both halves and keep a sub-pixel position at
// any zoom (a float32 mercator coordinate alone is a quarter pixel at zoom 13).
export function splitDouble(v) {
  const hi = Math.fround(v);
  return [hi, Math.fround(v - hi)];
}

// The screen box that catches an icon: its quad (w × h CSS px at rotation `deg`, clockwise on
// screen), the envelope of the rotated quad, padded as MapLibre pads an icon's collision box.
export function iconHitBox(cx, cy, w, h, deg, pad = ICON_PADDING_PX) {
  const a = (deg * Math.PI) / 180;
  const c = Math.abs(Math.cos(a));
  const s = Math.abs(Math.sin(a));
  const hw = (w / 2) * c + (h / 2) * s + pad;
  const hh = (w / 2) * s + (h / 2) * c + pad;
  return { x1: cx - hw, y1: cy - hh, x2: cx + hw, y2: cy + hh };
}

// The world copies (whole turns of 360°) the view reaches, west to east, a few at most.
export function worldCopies(west, east, renderCopies = true) {
  if (!renderCopies || !Number.isFinite(west) || !Number.isFinite(east)) return [0];
  const from = Math.max(-3, Math.floor((west + 180) / 360));
  const to = Math.min(3, Math.floor((east + 180) / 360));
  const out = [];
  for (let w = from; w <= to; w++) out.push(w);
  return out.length ? out : [0];
}

// What queryRenderedFeatures answers for a GeoJSON feature: its properties as the map's tiles
// hold them (no empty value, a nested value as its JSON text).
function tileProperties(props) {
  const out = {};
  for (const k in props) {
    const v = props[k];
    if (v === null || v === undefined) continue;
    out[k] = typeof v === 'object' ? JSON.stringify(v) : v;
  }
  return out;
}

function compile(value, spec) {
  const r = styleExpression.createPropertyExpression(value, spec);
  if (r.result !== 'success') throw new Error(`icon layer: ${r.value.map((e) => e.message).join('; ')}`);
  return r.value;
}

const LAYOUT_SPEC = styleSpec.layout_symbol;
const PAINT_SPEC = styleSpec.paint_symbol;
const GLOBALS_AT = (zoom) => ({ zoom });

function parseColor(value) {
  const c = compile(value, PAINT_SPEC['icon-halo-color']).evaluate(GLOBALS_AT(0));
  return [c.r, c.g, c.b, c.a];
}

const VERTEX_SHADER = `
attribute vec2 a_corner;
attribute vec4 a_pos;
attribute vec2 a_turn;
attribute vec4 a_color;
uniform mat4 u_matrix;
uniform vec4 u_ref;
uniform float u_wrap;
uniform float u_px;
uniform float u_size;
uniform float u_cam;
uniform vec4 u_uv[8];
uniform vec2 u_half[8];
varying vec2 v_uv;
varying vec3 v_color;
varying float v_size;
varying float v_gamma;
void main() {
  int i = int(a_turn.y + 0.5);
  vec4 uv = u_uv[0];
  vec2 extent = u_half[0];
  for (int k = 1; k < 8; k++) {
    if (k == i) { uv = u_uv[k]; extent = u_half[k]; }
  }
  vec2 anchor = (a_pos.xy - u_ref.xy) + (a_pos.zw - u_ref.zw) + vec2(u_wrap, 0.0);
  vec4 projected = u_matrix * vec4(anchor, 0.0, 1.0);
  // Icons lie on the map: farther from the camera they shrink, by half of what the distance
  // alone would give (as MapLibre sizes symbols pitched with the map).
  float ratio = clamp(0.5 + 0.5 * projected.w / u_cam, 0.0, 4.0);
  float size = u_size * ratio;
  vec2 off = a_corner * extent * size;
  float s = sin(a_turn.x);
  float c = cos(a_turn.x);
  vec2 turned = vec2(off.x * c - off.y * s, off.x * s + off.y * c);
  gl_Position = u_matrix * vec4(anchor + turned * u_px, 0.0, 1.0);
  if (a_color.a < 0.5) gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
  v_uv = mix(uv.xy, uv.zw, a_corner * 0.5 + 0.5);
  v_color = a_color.rgb;
  v_size = size;
  v_gamma = gl_Position.w / u_cam;
}`;

// MapLibre's SDF icon shading, its halo pass and its fill pass in one: the halo's ring, then the
// fill over it, blended as the two passes blend one over the other.
const FRAGMENT_SHADER = `
precision highp float;
uniform sampler2D u_texture;
uniform float u_dpr;
uniform float u_opacity;
uniform vec4 u_halo_color;
uniform float u_halo_width;
uniform float u_halo_blur;
varying vec2 v_uv;
varying vec3 v_color;
varying float v_size;
varying float v_gamma;
void main() {
  float dist = texture2D(u_texture, v_uv).a;
  float edge = 0.105 / u_dpr;
  float fillGamma = edge / v_size * v_gamma;
  float fill = smoothstep(0.75 - fillGamma, 0.75 + fillGamma, dist);
  float haloGamma = (u_halo_blur * 1.19 / ${SDF_PX.toFixed(1)} + edge) / v_size * v_gamma;
  float inner = 0.75 + haloGamma;
  float haloInside = smoothstep(inner - haloGamma, inner + haloGamma, dist);
  float haloEdge = (6.0 - u_halo_width / v_size) / ${SDF_PX.toFixed(1)};
  float halo = min(smoothstep(haloEdge - haloGamma, haloEdge + haloGamma, dist), 1.0 - haloInside);
  vec4 f = vec4(v_color, 1.0) * (fill * u_opacity);
  vec4 h = u_halo_color * (halo * u_opacity);
  gl_FragColor = f + h * (1.0 - f.a);
}`;

function shader(gl, type, text) {
  const s = gl.createShader(type);
  gl.shaderSource(s, text);
  gl.compileShader(s);
  if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(`icon layer shader: ${gl.getShaderInfoLog(s)}`);
  return s;
}

// The atlas: the icons side by side in one row, a clear pixel around each.
function buildAtlas(iconIds, makeCanvas) {
  const canvases = iconIds.map((id) => makeCanvas(id));
  const width = canvases.reduce((w, c) => w + c.width + 2, 0);
  const height = Math.max(...canvases.map((c) => c.height)) + 2;
  const pixels = new Uint8Array(width * height * 4);
  const icons = [];
  let x = 1;
  for (const c of canvases) {
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let row = 0; row < c.height; row++) {
      pixels.set(data.subarray(row * c.width * 4, (row + 1) * c.width * 4), ((row + 1) * width + x) * 4);
    }
    icons.push({
      uv: [x / width, 1 / height, (x + c.width) / width, (1 + c.height) / height],
      // The quad's half size in CSS pixels at icon-size 1.
      half: [c.width / ICON_PIXEL_RATIO / 2, c.height / ICON_PIXEL_RATIO / 2],
    });
    x += c.width + 2;
  }
  return { width, height, pixels, icons };
}

// `spec`: { id, source, iconIds, layout: {icon-image, icon-rotate, icon-size, visibility},
// paint: {icon-color, icon-opacity, icon-halo-color, icon-halo-width, icon-halo-blur}, filter }.
export function createIconLayer(spec, { makeCanvas = iconCanvas } = {}) {
  const iconIds = spec.iconIds;
  const iconIndex = new Map(iconIds.map((id, i) => [id, i]));
  const layout = spec.layout ?? {};
  const paint = spec.paint ?? {};
  let imageExpr = compile(layout['icon-image'], LAYOUT_SPEC['icon-image']);
  let rotateExpr = compile(layout['icon-rotate'] ?? 0, LAYOUT_SPEC['icon-rotate']);
  let sizeExpr = compile(layout['icon-size'] ?? 1, LAYOUT_SPEC['icon-size']);
  let colorExpr = compile(paint['icon-color'] ?? '#000000', PAINT_SPEC['icon-color']);
  let opacityExpr = compile(paint['icon-opacity'] ?? 1, PAINT_SPEC['icon-opacity']);
  let filter = featureFilter(spec.filter ?? null);
  let visible = layout.visibility !== 'none';
  const halo = {
    color: parseColor(paint['icon-halo-color'] ?? 'rgba(0,0,0,0)'),
    width: Number(paint['icon-halo-width'] ?? 0),
    blur: Number(paint['icon-halo-blur'] ?? 0),
  };

  let capacity = 0;
  let bytes = new Uint8Array(0);
  let floats = new Float32Array(0);
  let count = 0;
  const slotOf = new Map(); // feature key -> slot
  const feats = []; // slot -> feature
  let held = null; // key -> stamp of what the instances hold
  let dirtyLo = Infinity;
  let dirtyHi = -1;
  let grown = true;

  let map = null;
  let unwatch = null;
  let gl = null;
  let glState = null;
  let atlas = null;
  let lastDraw = null; // what the last frame drew, for the hit-test

  let writes = 0; // instances written or moved, ever: a write of the source that changed none asks for no frame
  const markDirty = (slot) => {
    writes++;
    if (slot < dirtyLo) dirtyLo = slot;
    if (slot > dirtyHi) dirtyHi = slot;
  };
  const zoomNow = () => (map ? map.getZoom() : 0);
  const repaint = () => map?.triggerRepaint();

  function ensureCapacity(n) {
    if (n <= capacity) return;
    let next = Math.max(1024, capacity);
    while (next < n) next *= 2;
    const grownBytes = new Uint8Array(next * STRIDE);
    grownBytes.set(bytes.subarray(0, count * STRIDE));
    const corners = new Int8Array(grownBytes.buffer);
    for (let slot = capacity; slot < next; slot++) {
      CORNERS.forEach(([cx, cy], v) => {
        corners[slot * STRIDE + v * VERTEX + 28] = cx;
        corners[slot * STRIDE + v * VERTEX + 29] = cy;
      });
    }
    bytes = grownBytes;
    floats = new Float32Array(bytes.buffer);
    capacity = next;
    grown = true;
  }

  function writeColor(slot) {
    const f = feats[slot];
    const globals = GLOBALS_AT(zoomNow());
    const o = slot * STRIDE + 24;
    if (!filter.filter(globals, f)) {
      bytes[o + 3] = 0;
    } else {
      const c = colorExpr.evaluate(globals, f);
      const a = c.a > 0 ? c.a : 1;
      bytes[o] = Math.round((c.r / a) * 255);
      bytes[o + 1] = Math.round((c.g / a) * 255);
      bytes[o + 2] = Math.round((c.b / a) * 255);
      bytes[o + 3] = 255;
    }
    spread(slot);
    markDirty(slot);
  }

  // The quad's first vertex copied to the other three (all but their corners).
  function spread(slot) {
    const at = slot * STRIDE;
    for (let v = 1; v < 4; v++) bytes.copyWithin(at + v * VERTEX, at, at + 28);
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
    floats[base + 4] = ((Number(rotateExpr.evaluate(globals, f)) || 0) * Math.PI) / 180;
    const image = imageExpr.evaluate(globals, f);
    floats[base + 5] = iconIndex.get(typeof image === 'string' ? image : image?.name) ?? 0;
    writeColor(slot);
    if (!Number.isFinite(lon) || !Number.isFinite(lat)) {
      bytes[slot * STRIDE + 27] = 0;
      spread(slot);
    }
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

  function remove(key) {
    const slot = slotOf.get(key);
    if (slot === undefined) return;
    slotOf.delete(key);
    const last = --count;
    if (slot !== last) {
      bytes.copyWithin(slot * STRIDE, last * STRIDE, (last + 1) * STRIDE);
      feats[slot] = feats[last];
      slotOf.set(keyOf(feats[slot], slot), slot);
      markDirty(slot);
    }
    feats.length = count;
  }

  const keyOf = (f, i) => (f.id ?? `#${i}`);

  function clear() {
    slotOf.clear();
    feats.length = 0;
    count = 0;
  }

  // A write of the source: the whole collection, each key's stamp (or none: every feature is new)
  // and, after a diff, what the map was given.
  function setFeatures(features, stamps = null, diff = null) {
    const before = held;
    const writesBefore = writes;
    const countBefore = count;
    held = stamps;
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
    const gl = context;
    const isGl2 = typeof WebGL2RenderingContext !== 'undefined' && gl instanceof WebGL2RenderingContext;
    if (!isGl2 && !gl.getExtension('OES_element_index_uint')) throw new Error('icon layer: no 32-bit indices');
    const program = gl.createProgram();
    const vs = VERTEX_SHADER;
    gl.attachShader(program, shader(gl, gl.VERTEX_SHADER, vs));
    gl.attachShader(program, shader(gl, gl.FRAGMENT_SHADER, FRAGMENT_SHADER));
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(`icon layer program: ${gl.getProgramInfoLog(program)}`);
    const loc = (n) => gl.getUniformLocation(program, n);
    const attr = (n) => gl.getAttribLocation(program, n);
    glState = {
      isGl2,
      program,
      vao: isGl2 ? gl.createVertexArray() : null,
      vertices: gl.createBuffer(),
      indices: gl.createBuffer(),
      indexCapacity: 0,
      texture: null,
      attrs: { corner: attr('a_corner'), pos: attr('a_pos'), turn: attr('a_turn'), color: attr('a_color') },
      u: Object.fromEntries(
        ['u_matrix', 'u_ref', 'u_wrap', 'u_px', 'u_size', 'u_cam', 'u_uv', 'u_half', 'u_texture', 'u_dpr', 'u_opacity',
          'u_halo_color', 'u_halo_width', 'u_halo_blur'].map((n) => [n, loc(n)]),
      ),
    };
    grown = true;
    return gl;
  }

  function uploadAtlas() {
    atlas = buildAtlas(iconIds, makeCanvas);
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
      gl.bufferData(gl.ARRAY_BUFFER, bytes, gl.DYNAMIC_DRAW);
      grown = false;
    } else if (dirtyHi >= dirtyLo) {
      const hi = Math.min(dirtyHi + 1, count);
      if (hi > dirtyLo) gl.bufferSubData(gl.ARRAY_BUFFER, dirtyLo * STRIDE, bytes.subarray(dirtyLo * STRIDE, hi * STRIDE));
    }
    dirtyLo = Infinity;
    dirtyHi = -1;
  }

  function bindAttributes() {
    const { attrs } = glState;
    gl.bindBuffer(gl.ARRAY_BUFFER, glState.vertices);
    gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, glState.indices);
    const layout = [
      [attrs.pos, 4, gl.FLOAT, false, 0], [attrs.turn, 2, gl.FLOAT, false, 16],
      [attrs.color, 4, gl.UNSIGNED_BYTE, true, 24], [attrs.corner, 2, gl.BYTE, false, 28],
    ];
    for (const [index, size, type, normalized, offset] of layout) {
      gl.enableVertexAttribArray(index);
      gl.vertexAttribPointer(index, size, type, normalized, VERTEX, offset);
    }
  }

  function unbindAttributes() {
    if (glState.isGl2) {
      gl.bindVertexArray(null);
      return;
    }
    for (const index of Object.values(glState.attrs)) gl.disableVertexAttribArray(index);
  }

  function render(context, matrix) {
    if (!gl) gl = initGl(context);
    if (!atlas) uploadAtlas();
    if (!visible || count === 0) {
      lastDraw = null;
      return;
    }
    const zoom = map.getZoom();
    const size = Number(sizeExpr.evaluate(GLOBALS_AT(zoom))) || 0;
    const opacity = Number(opacityExpr.evaluate(GLOBALS_AT(zoom)));
    const tr = map.transform;
    const center = map.getCenter().wrap();
    const ref = [mercatorX(center.lng), mercatorY(center.lat)];
    const [rxh, rxl] = splitDouble(ref[0]);
    const [ryh, ryl] = splitDouble(ref[1]);
    // The matrix moved to the reference point, in float64, so that what the shader multiplies is
    // small near the view.
    const m = Float64Array.from(matrix);
    for (let r = 0; r < 4; r++) m[12 + r] = matrix[r] * ref[0] + matrix[4 + r] * ref[1] + matrix[12 + r];
    const bounds = map.getBounds();
    const wraps = worldCopies(bounds.getWest(), bounds.getEast(), map.getRenderWorldCopies?.() !== false);
    const dpr = map.getPixelRatio?.() ?? globalThis.devicePixelRatio ?? 1;
    const pxToWorld = 1 / tr.worldSize;

    gl.useProgram(glState.program);
    if (glState.isGl2) gl.bindVertexArray(glState.vao);
    upload();
    bindAttributes();
    gl.disable(gl.DEPTH_TEST);
    gl.disable(gl.STENCIL_TEST);
    gl.disable(gl.CULL_FACE);
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, glState.texture);
    const { u } = glState;
    gl.uniformMatrix4fv(u.u_matrix, false, Float32Array.from(m));
    gl.uniform4f(u.u_ref, rxh, ryh, rxl, ryl);
    gl.uniform1f(u.u_px, pxToWorld);
    gl.uniform1f(u.u_size, size);
    gl.uniform1f(u.u_cam, tr.cameraToCenterDistance);
    const uv = new Float32Array(32);
    const half = new Float32Array(16);
    atlas.icons.forEach((ic, i) => {
      uv.set(ic.uv, i * 4);
      half.set(ic.half, i * 2);
    });
    gl.uniform4fv(u.u_uv, uv);
    gl.uniform2fv(u.u_half, half);
    gl.uniform1i(u.u_texture, 0);
    gl.uniform1f(u.u_dpr, dpr);
    gl.uniform1f(u.u_opacity, Number.isFinite(opacity) ? opacity : 1);
    gl.uniform4f(u.u_halo_color, ...halo.color);
    gl.uniform1f(u.u_halo_width, halo.width);
    gl.uniform1f(u.u_halo_blur, halo.blur);
    for (const w of wraps) {
      gl.uniform1f(u.u_wrap, w);
      gl.drawElements(gl.TRIANGLES, count * 6, gl.UNSIGNED_INT, 0);
    }
    unbindAttributes();
    lastDraw = {
      matrix: Float64Array.from(matrix),
      wraps,
      size,
      pxToWorld,
      cam: tr.cameraToCenterDistance,
      width: tr.width,
      height: tr.height,
      bearing: map.getBearing(),
      opacity,
    };
  }

  // The features whose drawn icon's hit box meets the box (CSS pixels of the map's canvas),
  // the topmost (drawn last) first.
  function query(box) {
    const d = lastDraw;
    if (!d || !visible || !atlas || !(d.opacity > 0)) return [];
    const out = [];
    const m = d.matrix;
    for (let slot = count - 1; slot >= 0; slot--) {
      if (bytes[slot * STRIDE + 27] === 0) continue;
      const base = slot * FLOATS;
      const x = floats[base] + floats[base + 2];
      const y = floats[base + 1] + floats[base + 3];
      const ic = atlas.icons[floats[base + 5]] ?? atlas.icons[0];
      const deg = (floats[base + 4] * 180) / Math.PI - d.bearing;
      for (const w of d.wraps) {
        const X = x + w;
        const cw = m[3] * X + m[7] * y + m[15];
        if (!(cw > 0)) continue;
        const sx = ((m[0] * X + m[4] * y + m[12]) / cw + 1) * 0.5 * d.width;
        const sy = (1 - (m[1] * X + m[5] * y + m[13]) / cw) * 0.5 * d.height;
        const ratio = Math.min(4, Math.max(0, 0.5 + 0.5 * (cw / d.cam)));
        const s = (d.size * ratio * d.cam) / cw;
        const hb = iconHitBox(sx, sy, 2 * ic.half[0] * s, 2 * ic.half[1] * s, deg);
        if (hb.x1 <= box.x2 && hb.x2 >= box.x1 && hb.y1 <= box.y2 && hb.y2 >= box.y1) {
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
    onAdd(m) {
      map = m;
      const watch = () => {
        const source = map.getSource(spec.source);
        unwatch?.();
        unwatch = source ? watchSourceWrites(source, setFeatures) : null;
        // What the source already holds (a layer added again over a source that stayed).
        const data = source?._data;
        if (data && typeof data === 'object' && Array.isArray(data.features)) setFeatures(data.features);
      };
      watch();
    },
    onRemove() {
      unwatch?.();
      unwatch = null;
      if (gl && glState) {
        gl.deleteBuffer(glState.vertices);
        gl.deleteBuffer(glState.indices);
        if (glState.texture) gl.deleteTexture(glState.texture);
        if (glState.vao) gl.deleteVertexArray(glState.vao);
        gl.deleteProgram(glState.program);
      }
      gl = null;
      glState = null;
      atlas = null;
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
      if (name === 'icon-color') {
        colorExpr = compile(value, PAINT_SPEC['icon-color']);
        recolor();
      } else if (name === 'icon-opacity') {
        opacityExpr = compile(value ?? 1, PAINT_SPEC['icon-opacity']);
        repaint();
      }
    },
    setLayout(name, value) {
      if (name === 'visibility') layer.setVisible(value !== 'none');
      else if (name === 'icon-size') {
        sizeExpr = compile(value ?? 1, LAYOUT_SPEC['icon-size']);
        repaint();
      } else if (name === 'icon-rotate') {
        rotateExpr = compile(value ?? 0, LAYOUT_SPEC['icon-rotate']);
        rewriteAll();
      } else if (name === 'icon-image') {
        imageExpr = compile(value, LAYOUT_SPEC['icon-image']);
        rewriteAll();
      }
    },
    query,
    setFeatures,
    // For tests and the benchmark: how many icons the layer holds and the last frame's draw.
    stats: () => ({ count, visible, drawn: lastDraw ? count : 0 }),
    // What one feature's instance holds: its mercator position, rotation (degrees), icon, colour
    // (null while the filter hides it).
    instance(key) {
      const slot = slotOf.get(key);
      if (slot === undefined) return null;
      const base = slot * FLOATS;
      const o = slot * STRIDE + 24;
      const rgb = [bytes[o], bytes[o + 1], bytes[o + 2]].map((v) => v.toString(16).padStart(2, '0')).join('');
      return {
        x: floats[base] + floats[base + 2],
        y: floats[base + 1] + floats[base + 3],
        rotation: Math.round((floats[base + 4] * 180) / Math.PI * 1000) / 1000,
        icon: iconIds[floats[base + 5]],
        color: bytes[o + 3] ? `#${rgb}` : null,
      };
    },
    isVisible: () => visible,
  };
  return layer;
}

// ---- The label layer speaks for its icon layer ----

const adopted = new WeakMap(); // map -> Map label layer id -> icon layer

export function iconLayerUnder(map, labelId) {
  return adopted.get(map)?.get(labelId) ?? null;
}

// Adds the icon layer right under its label layer and ties the two together.
export function addIconLayer(map, labelId, iconLayer) {
  adoptIconLayers(map);
  if (map.getLayer(iconLayer.id)) map.removeLayer(iconLayer.id);
  map.addLayer(iconLayer, map.getLayer(labelId) ? labelId : undefined);
  adopted.get(map).set(labelId, iconLayer);
  return iconLayer;
}

const isGeometry = (g) => Array.isArray(g) || (g && typeof g === 'object' && Number.isFinite(g.x) && Number.isFinite(g.y));

function queryBox(map, geometry) {
  if (geometry === undefined || geometry === null) {
    const c = map.getCanvas();
    return { x1: 0, y1: 0, x2: c.clientWidth || c.width, y2: c.clientHeight || c.height };
  }
  const pt = (p) => (Array.isArray(p) ? { x: p[0], y: p[1] } : p);
  if (Array.isArray(geometry) && geometry.length === 2 && typeof geometry[0] === 'object') {
    const [a, b] = [pt(geometry[0]), pt(geometry[1])];
    return { x1: Math.min(a.x, b.x), y1: Math.min(a.y, b.y), x2: Math.max(a.x, b.x), y2: Math.max(a.y, b.y) };
  }
  const p = pt(geometry);
  return { x1: p.x, y1: p.y, x2: p.x, y2: p.y };
}

export function adoptIconLayers(map) {
  if (adopted.has(map)) return;
  const links = new Map();
  adopted.set(map, links);
  const live = (labelId) => {
    const icon = links.get(labelId);
    return icon && map.getLayer(icon.id) ? icon : null;
  };
  const orig = {
    setLayoutProperty: map.setLayoutProperty.bind(map),
    setPaintProperty: map.setPaintProperty.bind(map),
    setFilter: map.setFilter.bind(map),
    moveLayer: map.moveLayer.bind(map),
    queryRenderedFeatures: map.queryRenderedFeatures.bind(map),
  };
  map.setLayoutProperty = (id, name, value, options) => {
    const r = orig.setLayoutProperty(id, name, value, options);
    live(id)?.setLayout(name, value);
    return r;
  };
  map.setPaintProperty = (id, name, value, options) => {
    const r = orig.setPaintProperty(id, name, value, options);
    live(id)?.setPaint(name, value);
    return r;
  };
  map.setFilter = (id, filter, options) => {
    const r = orig.setFilter(id, filter, options);
    live(id)?.setFilter(filter);
    return r;
  };
  map.moveLayer = (id, before) => {
    const r = orig.moveLayer(id, before);
    const icon = live(id);
    if (icon) orig.moveLayer(icon.id, id);
    return r;
  };
  map.queryRenderedFeatures = (geometryOrOptions, options) => {
    let geometry = geometryOrOptions;
    let opts = options;
    if (opts === undefined && geometry !== undefined && !isGeometry(geometry)) {
      opts = geometry;
      geometry = undefined;
    }
    const found = orig.queryRenderedFeatures(geometryOrOptions, options);
    const wanted = (opts?.layers ?? [...links.keys()]).filter((id) => live(id));
    if (!wanted.length) return found;
    const box = queryBox(map, geometry);
    const extraFilter = opts?.filter ? featureFilter(opts.filter) : null;
    const globals = { zoom: map.getZoom() };
    const extra = [];
    // Top layer first, as the map answers.
    const order = map.style?._order ?? [];
    wanted.sort((a, b) => order.indexOf(b) - order.indexOf(a));
    for (const id of wanted) {
      const icon = live(id);
      const seen = new Set(found.filter((f) => f.layer?.id === id).map((f) => f.id));
      for (const f of icon.query(box)) {
        if (seen.has(f.id) || (extraFilter && !extraFilter.filter(globals, f))) continue;
        extra.push({
          type: 'Feature',
          id: f.id,
          geometry: f.geometry,
          properties: tileProperties(f.properties ?? {}),
          layer: { id, type: 'symbol' },
          source: map.getLayer(id)?.source,
          state: {},
        });
      }
    }
    return [...extra, ...found];
  };
}
