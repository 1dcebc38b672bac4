// The custom point layers' pan picture (map/iconLayer.js): while the map only moves, a layer's
// last picture is moved instead of drawn again.

// ---- Panning: the layer's last picture moved instead of drawn again ----
//
// While the map pans, its zoom, bearing and pitch stay, and everything a layer draws moves on the
// canvas by one offset (on a flat map: a pitched one moves its near and far parts apart). Software
// GL pays for every icon's pixels on every frame, so a layer that finds the view moved since its
// last frame draws its features into a picture a margin wider than the canvas on every side, and
// on the pan's next frames draws that picture shifted instead of its features. A change of what it
// draws, a view that changed other than by a move, or a move past the margin draws it again;
// but while the map keeps moving, a picture of what the layer drew up to `PICTURE_STALE_MS` ago
// goes on standing for it (a crowd of dead-reckoned aircraft changes what is drawn on every pass,
// by a pixel here and there), and the first frame that does not move draws what is held now.

// The margin, in device pixels per CSS pixel.
export const PICTURE_MARGIN_PX = 256;
// The largest picture, in pixels (4 bytes each): a canvas of 1920 × 1080 and its margins take
// 3.9 million; a high-density canvas far larger than that draws its features as they are.
export const PICTURE_MAX_PIXELS = 12e6;
// How far apart two points' moves may be, device pixels, for the view to have only moved.
const SHIFT_TOLERANCE_PX = 0.01;
// How old a picture of what the layer drew may be and still be moved with a pan, ms.
export const PICTURE_STALE_MS = 1000;

// Where the matrix puts a mercator point on a canvas of w × h device pixels (GL's orientation:
// y up), or null behind the camera.
function onCanvas(m, x, y, w, h) {
  const cw = m[3] * x + m[7] * y + m[15];
  if (!(cw > 0)) return null;
  return [((m[0] * x + m[4] * y + m[12]) / cw + 1) * 0.5 * w, ((m[1] * x + m[5] * y + m[13]) / cw + 1) * 0.5 * h];
}

// Whether the view has only moved, and by something, since `was`.
export function movedSince(was, now) {
  const d = panShift(was, now);
  return !!d && (d[0] !== 0 || d[1] !== 0);
}

// How far (device pixels, GL's orientation) everything drawn at view `was` lies at view `now`,
// or null when the view changed other than by a move. A view is { matrix (mercator to clip),
// ref (a mercator point in it), span (mercator units across it), width, height (device px) }.
export function panShift(was, now) {
  if (!was || !now || was.width !== now.width || was.height !== now.height) return null;
  const [x, y] = was.ref;
  let shift = null;
  for (const [px, py] of [[x, y], [x + was.span, y], [x, y + was.span]]) {
    const a = onCanvas(was.matrix, px, py, was.width, was.height);
    const b = onCanvas(now.matrix, px, py, now.width, now.height);
    if (!a || !b) return null;
    const d = [b[0] - a[0], b[1] - a[1]];
    if (!shift) shift = d;
    else if (Math.abs(d[0] - shift[0]) > SHIFT_TOLERANCE_PX || Math.abs(d[1] - shift[1]) > SHIFT_TOLERANCE_PX) return null;
  }
  return shift;
}

// The matrix that draws into a picture `margin` device pixels wider than the canvas on every side.
export function pictureMatrix(m, width, height, margin) {
  const sx = width / (width + 2 * margin);
  const sy = height / (height + 2 * margin);
  const out = Float64Array.from(m);
  for (let c = 0; c < 4; c++) {
    out[4 * c] *= sx;
    out[4 * c + 1] *= sy;
  }
  return out;
}

// The picture's side of a cell: the picture is drawn over the canvas only in the cells that hold
// something (most of a map is clear between its icons).
const PICTURE_CELL_PX = 32;
// What software GL spends on a feature beyond its pixels, in pixels' worth: 10,000 circles of 4 px
// draw in about the time of a picture over a whole canvas of a million pixels.
export const FEATURE_COST_PX = 64;

// The cells of a picture of w × h pixels that the features at `points` (x, y pairs, the picture's
// pixels) reach within `reach` pixels: `vertices`, two triangles (x, y in pixels) per run of such
// cells along a row; `area`, the pixels they cover; `inside`, how many of the points reach into
// the picture.
export function coveredRuns(points, reach, w, h, cell = PICTURE_CELL_PX) {
  const gw = Math.ceil(w / cell);
  const gh = Math.ceil(h / cell);
  const covered = new Uint8Array(gw * gh);
  let inside = 0;
  for (let i = 0; i + 1 < points.length; i += 2) {
    const x = points[i];
    const y = points[i + 1];
    if (!(x + reach >= 0 && x - reach < w && y + reach >= 0 && y - reach < h)) continue;
    inside++;
    const c0 = Math.max(0, Math.floor((x - reach) / cell));
    const c1 = Math.min(gw - 1, Math.floor((x + reach) / cell));
    const r0 = Math.max(0, Math.floor((y - reach) / cell));
    const r1 = Math.min(gh - 1, Math.floor((y + reach) / cell));
    for (let r = r0; r <= r1; r++) covered.fill(1, r * gw + c0, r * gw + c1 + 1);
  }
  const out = [];
  let area = 0;
  for (let r = 0; r < gh; r++) {
    for (let c = 0; c < gw; c++) {
      if (!covered[r * gw + c]) continue;
      let end = c;
      while (end + 1 < gw && covered[r * gw + end + 1]) end++;
      const [x0, x1, y0, y1] = [c * cell, Math.min(w, (end + 1) * cell), r * cell, Math.min(h, (r + 1) * cell)];
      out.push(x0, y0, x1, y0, x0, y1, x1, y0, x1, y1, x0, y1);
      area += (x1 - x0) * (y1 - y0);
      c = end;
    }
  }
  return { vertices: new Float32Array(out), area, inside };
}

// An empty RGBA texture of w × h pixels for a picture, left bound to TEXTURE_2D. Nearest: a
// picture moved by whole pixels shows exactly what was drawn.
export function pictureTexture(gl, w, h) {
  const texture = gl.createTexture();
  gl.bindTexture(gl.TEXTURE_2D, texture);
  gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, w, h, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  return texture;
}

// A canvas pixel at c shows the picture's pixel at c - shift + margin (u_offset: shift - margin).
export const PICTURE_VERTEX_SHADER = `
attribute vec2 a_px;
uniform vec2 u_size;
uniform vec2 u_offset;
uniform vec2 u_view;
varying highp vec2 v_uv;
void main() {
  v_uv = a_px / u_size;
  gl_Position = vec4((a_px + u_offset) / u_view * 2.0 - 1.0, 0.0, 1.0);
}`;
export const PICTURE_FRAGMENT_SHADER = `
precision highp float;
uniform sampler2D u_picture;
varying highp vec2 v_uv;
void main() {
  vec4 c = texture2D(u_picture, v_uv);
  // Most of the picture is clear: nothing to blend there.
  if (c.a == 0.0) discard;
  gl_FragColor = c;
}`;
