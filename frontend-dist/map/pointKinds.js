// The two kinds of custom point layer (map/iconLayer.js): the icons, with MapLibre's SDF icon
// shading and an atlas of the icons' images, and the circles, with MapLibre's circle shading. Each
// kind names its style properties and its shaders and writes and hit-tests its features.

import { latest as styleSpec } from '@maplibre/maplibre-gl-style-spec';
import { AT_ICON, AT_TURN, discMeetsBox, HIDDEN_POSITION, ICON_PIXEL_RATIO, iconHitBox, SDF_PX, STRIDE } from './pointGeometry.js';

// The position of a feature's anchor, shared by both kinds: the view's reference point taken off
// both halves of the split coordinate, then the world copy: the one drawn (u_wrap), or, while the
// view is narrower than the world, the copy nearest the view's centre (u_nearest 1), so that one
// draw shows every feature instead of one draw per copy in view.
const ANCHOR_GLSL = `
  vec2 anchor = (a_pos.xy - u_ref.xy) + (a_pos.zw - u_ref.zw);
  anchor.x += mix(u_wrap, -floor(anchor.x + 0.5), u_nearest);
  vec2 corner = a_shape.yz * 2.0 - 1.0;
  vec4 projected = u_matrix * vec4(anchor, 0.0, 1.0);`;
const POINT_ATTRIBUTES_GLSL = `
attribute vec4 a_pos;
attribute vec2 a_turn;
attribute vec4 a_color;
attribute vec3 a_shape;
uniform mat4 u_matrix;
uniform vec4 u_ref;
uniform float u_wrap;
uniform float u_nearest;`;

// ---- Icons: MapLibre's SDF icon shading, its halo pass and its fill pass in one ----

const ICON_VERTEX_SHADER = `${POINT_ATTRIBUTES_GLSL}
uniform float u_px;
uniform float u_size;
uniform float u_cam;
uniform float u_halo_width;
uniform vec4 u_uv[8];
uniform vec2 u_half[8];
varying vec2 v_uv;
varying vec3 v_color;
varying vec2 v_edge;
void main() {
  int i = int(a_shape.x + 0.5);
${ANCHOR_GLSL}
  // Icons lie on the map: farther from the camera they shrink, by half of what the distance
  // alone would give (as MapLibre sizes symbols pitched with the map).
  float size = u_size * clamp(0.5 + 0.5 * projected.w / u_cam, 0.0, 4.0);
  vec2 off = corner * u_half[i] * (size * u_px);
  vec2 turned = vec2(off.x * a_turn.y - off.y * a_turn.x, off.x * a_turn.x + off.y * a_turn.y);
  gl_Position = projected + u_matrix[0] * turned.x + u_matrix[1] * turned.y;
  if (a_color.a < 0.5) ${HIDDEN_POSITION};
  vec4 uv = u_uv[i];
  v_uv = mix(uv.xy, uv.zw, a_shape.yz);
  v_color = a_color.rgb;
  // The antialiasing's scale at this size and distance, and the halo's outer edge.
  v_edge = vec2(gl_Position.w / u_cam / size, (6.0 - u_halo_width / size) / ${SDF_PX.toFixed(1)});
}`;

// The halo's ring, then the fill over it, blended as the two passes blend one over the other.
// A pixel below both edges is left alone (it would add nothing), before any blending.
const ICON_FRAGMENT_SHADER = `
precision highp float;
uniform sampler2D u_texture;
uniform float u_opacity;
uniform vec4 u_halo_color;
uniform vec2 u_gamma;
varying vec2 v_uv;
varying vec3 v_color;
varying vec2 v_edge;
void main() {
  float dist = texture2D(u_texture, v_uv).a;
  vec2 gamma = u_gamma * v_edge.x;
  if (dist <= min(v_edge.y - gamma.y, 0.75 - gamma.x)) discard;
  float fill = smoothstep(0.75 - gamma.x, 0.75 + gamma.x, dist);
  float haloInside = smoothstep(0.75, 0.75 + 2.0 * gamma.y, dist);
  float halo = min(smoothstep(v_edge.y - gamma.y, v_edge.y + gamma.y, dist), 1.0 - haloInside);
  vec4 f = vec4(v_color, 1.0) * (fill * u_opacity);
  vec4 h = u_halo_color * (halo * u_opacity);
  gl_FragColor = f + h * (1.0 - f.a);
}`;

// The atlas: the icons side by side in one row, a clear pixel around each.
export function buildAtlas(iconIds, makeCanvas) {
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

export const ICONS = {
  what: 'icon layer',
  hitType: 'symbol',
  layoutSpec: styleSpec.layout_symbol,
  paintSpec: styleSpec.paint_symbol,
  color: 'icon-color',
  // Written per feature: a change of the rule rewrites every instance.
  shape: ['icon-image', 'icon-rotate'],
  // Evaluated once per frame (zoom only).
  frame: ['icon-size', 'icon-opacity', 'icon-halo-color', 'icon-halo-width', 'icon-halo-blur'],
  defaults: {
    'icon-rotate': 0, 'icon-size': 1, 'icon-color': '#000000', 'icon-opacity': 1,
    'icon-halo-color': 'rgba(0,0,0,0)', 'icon-halo-width': 0, 'icon-halo-blur': 0,
  },
  vertexShader: ICON_VERTEX_SHADER,
  fragmentShader: ICON_FRAGMENT_SHADER,
  uniforms: ['u_px', 'u_size', 'u_cam', 'u_halo_width', 'u_uv', 'u_half', 'u_texture', 'u_opacity', 'u_halo_color', 'u_gamma'],
  textured: true,
  writeShape(layer, slot, f, globals, expr) {
    const deg = Number(expr['icon-rotate'].evaluate(globals, f)) || 0;
    layer.rotations[slot] = deg;
    const a = (deg * Math.PI) / 180;
    const turn = slot * (STRIDE / 2) + AT_TURN / 2;
    layer.shorts[turn] = Math.round(Math.sin(a) * 32767);
    layer.shorts[turn + 1] = Math.round(Math.cos(a) * 32767);
    const image = expr['icon-image'].evaluate(globals, f);
    layer.bytes[slot * STRIDE + AT_ICON] = layer.iconIndex.get(typeof image === 'string' ? image : image?.name) ?? 0;
  },
  setUniforms(gl, u, v, { dpr, atlas, pxToWorld, cam }) {
    gl.uniform1f(u.u_px, pxToWorld);
    gl.uniform1f(u.u_size, v.size);
    gl.uniform1f(u.u_cam, cam);
    const uv = new Float32Array(32);
    const half = new Float32Array(16);
    atlas.icons.forEach((ic, i) => {
      uv.set(ic.uv, i * 4);
      half.set(ic.half, i * 2);
    });
    gl.uniform4fv(u.u_uv, uv);
    gl.uniform2fv(u.u_half, half);
    gl.uniform1i(u.u_texture, 0);
    gl.uniform1f(u.u_opacity, v.opacity);
    const hc = v['icon-halo-color'];
    gl.uniform4f(u.u_halo_color, hc.r, hc.g, hc.b, hc.a);
    gl.uniform1f(u.u_halo_width, v['icon-halo-width']);
    const edge = 0.105 / dpr;
    gl.uniform2f(u.u_gamma, edge, (v['icon-halo-blur'] * 1.19) / SDF_PX + edge);
  },
  // How far from its anchor an icon draws, device pixels: its turned quad's half diagonal.
  reach(v, { dpr, atlas }) {
    return Math.max(...atlas.icons.map((ic) => Math.hypot(ic.half[0], ic.half[1]))) * v.size * dpr;
  },
  // The pixels an icon's quad covers, device pixels (the largest icon's).
  area(v, { dpr, atlas }) {
    return Math.max(...atlas.icons.map((ic) => 4 * ic.half[0] * ic.half[1])) * (v.size * dpr) ** 2;
  },
  frameValues(values) {
    const size = Number(values['icon-size']) || 0;
    const given = Number(values['icon-opacity']);
    const opacity = Number.isFinite(given) ? given : 1;
    return { ...values, size, opacity, shown: opacity > 0 };
  },
  // Whether the icon drawn at (sx, sy), `scale` CSS px per icon px at its distance, meets the box.
  hit(layer, slot, sx, sy, scale, v, bearing, box) {
    const ic = layer.atlas.icons[layer.bytes[slot * STRIDE + AT_ICON]] ?? layer.atlas.icons[0];
    const s = v.size * scale;
    const hb = iconHitBox(sx, sy, 2 * ic.half[0] * s, 2 * ic.half[1] * s, layer.rotations[slot] - bearing);
    return hb.x1 <= box.x2 && hb.x2 >= box.x1 && hb.y1 <= box.y2 && hb.y2 >= box.y1;
  },
  describe(layer, slot) {
    return { rotation: Math.round(layer.rotations[slot] * 1000) / 1000, icon: layer.iconIds[layer.bytes[slot * STRIDE + AT_ICON]] };
  },
};

// ---- Circles: MapLibre's circle shading (viewport aligned, scaled with the map) ----

// A circle is one point (of the quad's first vertex) drawn as the circle's square: one vertex
// instead of four, the same pixels. Its size in device pixels: the circle's outer diameter,
// scaled with the distance as MapLibre scales a circle with the map.
const CIRCLE_VERTEX_SHADER = `${POINT_ATTRIBUTES_GLSL}
uniform float u_diameter;
uniform float u_cam;
varying vec3 v_color;
void main() {
${ANCHOR_GLSL}
  gl_Position = projected;
  gl_PointSize = u_diameter * u_cam / projected.w;
  if (a_color.a < 0.5) ${HIDDEN_POSITION};
  v_color = a_color.rgb;
}`;

// The corners of the square outside the circle are left alone.
const CIRCLE_FRAGMENT_SHADER = `
precision highp float;
uniform float u_blur;
uniform float u_inner;
uniform float u_stroked;
uniform float u_opacity;
uniform vec4 u_stroke;
varying vec3 v_color;
void main() {
  float len = length(gl_PointCoord * 2.0 - 1.0);
  if (len >= 1.0) discard;
  float opacity_t = smoothstep(0.0, u_blur, len - 1.0);
  float color_t = u_stroked * smoothstep(u_blur, 0.0, len - u_inner);
  gl_FragColor = opacity_t * mix(vec4(v_color, 1.0) * u_opacity, u_stroke, color_t);
}`;

export const CIRCLES = {
  what: 'circle layer',
  hitType: 'circle',
  layoutSpec: styleSpec.layout_circle,
  paintSpec: styleSpec.paint_circle,
  color: 'circle-color',
  shape: [],
  frame: ['circle-radius', 'circle-opacity', 'circle-stroke-color', 'circle-stroke-width', 'circle-stroke-opacity'],
  defaults: {
    'circle-radius': 5, 'circle-color': '#000000', 'circle-opacity': 1,
    'circle-stroke-color': '#000000', 'circle-stroke-width': 0, 'circle-stroke-opacity': 1,
  },
  vertexShader: CIRCLE_VERTEX_SHADER,
  fragmentShader: CIRCLE_FRAGMENT_SHADER,
  uniforms: ['u_diameter', 'u_cam', 'u_blur', 'u_inner', 'u_stroked', 'u_opacity', 'u_stroke'],
  textured: false,
  points: true,
  writeShape() {},
  frameValues(values) {
    const num = (name, fallback) => {
      const n = Number(values[name]);
      return Number.isFinite(n) ? n : fallback;
    };
    const radius = Math.max(0, num('circle-radius', 5));
    const stroke = Math.max(0, num('circle-stroke-width', 0));
    const opacity = num('circle-opacity', 1);
    const strokeOpacity = num('circle-stroke-opacity', 1);
    const shown = radius + stroke > 0 && (opacity > 0 || (stroke > 0 && strokeOpacity > 0));
    return { ...values, radius, stroke, opacity, strokeOpacity, shown };
  },
  reach(v, { dpr }) {
    return (v.radius + v.stroke) * dpr;
  },
  // The pixels of a circle's square.
  area(v, { dpr }) {
    return (2 * (v.radius + v.stroke) * dpr) ** 2;
  },
  setUniforms(gl, u, v, { dpr, cam }) {
    const outer = v.radius + v.stroke;
    gl.uniform1f(u.u_diameter, 2 * outer * dpr);
    gl.uniform1f(u.u_cam, cam);
    gl.uniform1f(u.u_blur, -1 / dpr / (outer || 1));
    gl.uniform1f(u.u_inner, outer > 0 ? v.radius / outer : 0);
    gl.uniform1f(u.u_stroked, v.stroke < 0.01 ? 0 : 1);
    gl.uniform1f(u.u_opacity, v.opacity);
    const sc = v['circle-stroke-color'];
    gl.uniform4f(u.u_stroke, sc.r * v.strokeOpacity, sc.g * v.strokeOpacity, sc.b * v.strokeOpacity, sc.a * v.strokeOpacity);
  },
  hit(layer, slot, sx, sy, scale, v, bearing, box) {
    return discMeetsBox(sx, sy, (v.radius + v.stroke) * scale, box);
  },
  describe() {
    return {};
  },
};
