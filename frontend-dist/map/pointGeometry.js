// What the custom point layers (map/iconLayer.js) share: the vertex layout of a feature's quad,
// mercator coordinates, the hit boxes of an icon and a circle, the world copies in view, and the
// properties a hit answers with.

export const ICON_PIXEL_RATIO = 2;
const ICON_PADDING_PX = 2; // MapLibre's default icon-padding: part of an icon's hit box
// A feature is four vertices of one quad (software GL draws tens of thousands of tiny instances
// one by one: a plain indexed draw of expanded quads is many times faster there). A vertex is
// 28 bytes: x hi, y hi, x lo, y lo as floats; the sine and cosine of the icon's rotation as two
// normalized shorts (worked out once per feature, not per vertex); the colour and a shown flag;
// the icon's index; the quad's corner as two bytes; one spare.
export const VERTEX = 28;
export const STRIDE = 4 * VERTEX; // bytes per feature
export const FLOATS = STRIDE / 4;
export const AT_TURN = 16;
export const AT_COLOR = 20;
export const AT_ICON = 24;
export const AT_CORNER = 25;
export const CORNERS = [[0, 0], [1, 0], [0, 1], [1, 1]];
export const SDF_PX = 8.0;
export const HIDDEN_POSITION = 'gl_Position = vec4(2.0, 2.0, 2.0, 1.0)';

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

// Whether a disc (centre, radius in CSS px) meets a screen box, as a circle layer's hit test asks.
export function discMeetsBox(cx, cy, radius, box) {
  const dx = Math.max(box.x1 - cx, 0, cx - box.x2);
  const dy = Math.max(box.y1 - cy, 0, cy - box.y2);
  return dx * dx + dy * dy <= radius * radius;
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
export function tileProperties(props) {
  const out = {};
  for (const k in props) {
    const v = props[k];
    if (v === null || v === undefined) continue;
    out[k] = typeof v === 'object' ? JSON.stringify(v) : v;
  }
  return out;
}
