// The symbol layers' icons, drawn in white on transparent canvases and added as signed-distance
// fields so each layer recolours them. Shapes are in a 32-unit box; aircraft, ship and balloon
// point north at rotation 0, the two transit shapes point east.

const AIRLINER = [
  [16, 2], [18.5, 14], [29, 18], [29, 20], [17.5, 18.5], [17.5, 25], [21, 27], [21, 28.5],
  [16, 27], [11, 28.5], [11, 27], [14.5, 25], [14.5, 18.5], [3, 20], [3, 18], [13.5, 14],
];

function poly(ctx, pts) {
  ctx.beginPath();
  pts.forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
  ctx.closePath();
  ctx.fill();
}

function roundRect(ctx, x, y, w, h, r) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

export const ICON_SHAPES = {
  'aircraft-icon': (ctx) => poly(ctx, AIRLINER),
  'bizjet-icon': (ctx) => poly(ctx, AIRLINER.map(([x, y]) => [16 + (x - 16) * 0.72, 15.5 + (y - 15.5) * 0.72])),
  'plane-small-icon': (ctx) => {
    poly(ctx, [[16, 7], [17.2, 13], [17.2, 22], [16, 25], [14.8, 22], [14.8, 13]]);
    ctx.fillRect(5.5, 12.6, 21, 2.4);
    ctx.fillRect(11, 22.5, 10, 2);
  },
  'glider-icon': (ctx) => {
    poly(ctx, [[16, 6], [16.9, 12], [16.9, 24], [16, 26.5], [15.1, 24], [15.1, 12]]);
    poly(ctx, [[1.5, 12.4], [30.5, 12.4], [30.5, 13.6], [16, 14.6], [1.5, 13.6]]);
    ctx.fillRect(12.5, 24.2, 7, 1.4);
  },
  'heli-icon': (ctx) => {
    ctx.beginPath();
    ctx.ellipse(16, 15, 3.4, 6.4, 0, 0, Math.PI * 2);
    ctx.fill();
    ctx.fillRect(15.1, 19, 1.8, 9);
    ctx.fillRect(12.5, 27, 7, 1.6);
    ctx.fillRect(15, 4.5, 2, 19);
    ctx.fillRect(6.5, 13, 19, 2);
  },
  'ship-icon': (ctx) => poly(ctx, [[16, 3], [22, 12], [22, 25], [19, 29], [13, 29], [10, 25], [10, 12]]),
  'subway-icon': (ctx) => {
    const w = 26;
    const h = 9;
    const x = (32 - w) / 2;
    const y = (32 - h) / 2;
    const r = h / 2; // the round end's radius: the hole is measured in it
    roundRect(ctx, x, y, w, h, r);
    ctx.fill();
    ctx.globalCompositeOperation = 'destination-out';
    ctx.beginPath();
    ctx.arc(x + w - 0.6 * r, 16, 0.32 * r, 0, Math.PI * 2);
    ctx.fill();
    ctx.globalCompositeOperation = 'source-over';
  },
  'bus-icon': (ctx) => {
    const w = 20;
    const h = 14;
    const x = (32 - w) / 2;
    const y = (32 - h) / 2;
    roundRect(ctx, x, y, w, h, 3);
    ctx.fill();
    ctx.globalCompositeOperation = 'destination-out';
    ctx.fillRect(x + 0.68 * w, y + 0.22 * h, 0.22 * w, 0.32 * h);
    ctx.globalCompositeOperation = 'source-over';
  },
  'balloon-icon': (ctx) => {
    ctx.beginPath();
    ctx.moveTo(16, 3);
    ctx.bezierCurveTo(26, 3, 27, 14, 18.2, 19.5);
    ctx.lineTo(13.8, 19.5);
    ctx.bezierCurveTo(5, 14, 6, 3, 16, 3);
    ctx.closePath();
    ctx.fill();
    ctx.fillRect(14.5, 19.2, 3, 2.2);
    ctx.fillRect(15.4, 21, 1.2, 3.4);
    roundRect(ctx, 13.3, 24, 5.4, 4.2, 1.1);
    ctx.fill();
  },
  'storm-icon': (ctx) => {
    for (let i = 0; i <= 11; i++) {
      const f = i / 11;
      const half = 11 - 9.6 * f;
      const cx = 16 + 2.4 * Math.sin(2.2 * Math.PI * f);
      roundRect(ctx, cx - half, 6 + 20 * f - 1, 2 * half, 2, 1);
      ctx.fill();
    }
  },
};

export const FIXED_ICON_IDS = [
  'aircraft-icon', 'plane-small-icon', 'bizjet-icon', 'heli-icon', 'glider-icon',
  'ship-icon', 'subway-icon', 'bus-icon', 'balloon-icon',
];
const ADD_ONLY_WHEN_MISSING = new Set(['balloon-icon', 'storm-icon']);

export function drawIcon(id, size = 32) {
  const canvas = document.createElement('canvas');
  canvas.width = size;
  canvas.height = size;
  const ctx = canvas.getContext('2d');
  ctx.scale(size / 32, size / 32);
  ctx.fillStyle = '#ffffff';
  ICON_SHAPES[id](ctx);
  return canvas;
}

// The canvas cut down to the box its shape covers, kept centred where the canvas is (the icon
// turns about its centre): the map draws a quad of the image's size for every feature, twice with
// the halo, so with software GL the transparent border of a small shape (the ship covers less than
// half of its canvas) would cost as much to draw as the shape itself. What is cut holds no pixel.
export function centredCrop(width, height, alpha) {
  let halfW = 0;
  let halfH = 0;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (!alpha(x, y)) continue;
      // The pixel's far edge from the centre, in whole pixels.
      halfW = Math.max(halfW, x < width / 2 ? width / 2 - x : x + 1 - width / 2);
      halfH = Math.max(halfH, y < height / 2 ? height / 2 - y : y + 1 - height / 2);
    }
  }
  // One clear pixel around the shape, so that the texture's filtering at the quad's edge reads
  // nothing but transparency, as it did at the canvas's own edge.
  const w = Math.min(width, 2 * Math.ceil(halfW + 1));
  const h = Math.min(height, 2 * Math.ceil(halfH + 1));
  return { x: (width - w) / 2, y: (height - h) / 2, width: w, height: h };
}

function cropped(canvas) {
  const ctx = canvas.getContext('2d');
  const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
  const box = centredCrop(canvas.width, canvas.height, (x, y) => data[(y * canvas.width + x) * 4 + 3] !== 0);
  if (box.width === canvas.width && box.height === canvas.height) return canvas;
  const out = document.createElement('canvas');
  out.width = box.width;
  out.height = box.height;
  out.getContext('2d').drawImage(canvas, box.x, box.y, box.width, box.height, 0, 0, box.width, box.height);
  return out;
}

// The image the map is given for an icon, as a canvas (the custom icon layers' atlas).
export function iconCanvas(id) {
  return cropped(drawIcon(id, id === 'storm-icon' ? 48 : 32));
}

async function imageOf(canvas, rawOnly) {
  if (!rawOnly && typeof createImageBitmap === 'function') {
    try {
      return await createImageBitmap(canvas);
    } catch {
      /* fall back to raw pixels below */
    }
  }
  const ctx = canvas.getContext('2d');
  const d = ctx.getImageData(0, 0, canvas.width, canvas.height);
  return { width: canvas.width, height: canvas.height, data: new Uint8Array(d.data.buffer) };
}

export async function addIcon(map, id) {
  if (ADD_ONLY_WHEN_MISSING.has(id)) {
    if (map.hasImage(id)) return;
  } else if (map.hasImage(id)) {
    try {
      map.removeImage(id);
    } catch {
      /* already gone */
    }
  }
  const size = id === 'storm-icon' ? 48 : 32;
  const image = await imageOf(cropped(drawIcon(id, size)), id === 'storm-icon');
  if (!map.hasImage(id)) map.addImage(id, image, { pixelRatio: 2, sdf: true });
}

export function installIcons(map) {
  return Promise.all(FIXED_ICON_IDS.map((id) => addIcon(map, id)));
}
