// Makes the glyph ranges of the embedded offline map (frontend-dist/map/offline/glyphs/*.pbf):
// Noto Sans Regular (the @fontsource/noto-sans files, SIL Open Font Licence) rendered as signed
// distance fields by @mapbox/tiny-sdf in headless Chromium, with the map library's own local
// glyph settings, and written in the glyph protobuf format the map library reads.
//
//   node scripts/make-offline-glyphs.mjs        (CHROMIUM_BIN overrides /usr/bin/chromium)
//
// The output is committed; run this again only to change the ranges or the font.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = join(root, 'frontend-dist/map/offline/glyphs');
const FONT_FILES = ['latin', 'latin-ext', 'cyrillic', 'greek'].map((s) => join(root, `node_modules/@fontsource/noto-sans/files/noto-sans-${s}-400-normal.woff2`));
// The ranges the page's labels use: Latin and Latin-1, Latin Extended, Greek and Cyrillic (ship
// and place names), general punctuation, letterlike symbols and arrows.
export const RANGES = [0, 256, 768, 1024, 8192, 8448];
const FONTSTACK = 'Noto Sans Regular';

// Protobuf writing: varints, zig-zag, length-delimited fields.
function varint(n, bytes) {
  let v = n >>> 0;
  while (v > 127) {
    bytes.push((v & 127) | 128);
    v >>>= 7;
  }
  bytes.push(v);
}
const zigzag = (n) => ((n << 1) ^ (n >> 31)) >>> 0;
function field(bytes, number, wire) {
  varint((number << 3) | wire, bytes);
}
function lenField(bytes, number, payload) {
  field(bytes, number, 2);
  varint(payload.length, bytes);
  for (const b of payload) bytes.push(b);
}
function glyphMessage(g) {
  const b = [];
  field(b, 1, 0); varint(g.id, b);
  if (g.bitmap) lenField(b, 2, g.bitmap);
  field(b, 3, 0); varint(g.width, b);
  field(b, 4, 0); varint(g.height, b);
  field(b, 5, 0); varint(zigzag(g.left), b);
  field(b, 6, 0); varint(zigzag(g.top), b);
  field(b, 7, 0); varint(g.advance, b);
  return b;
}
function rangeMessage(start, glyphs) {
  const stack = [];
  lenField(stack, 1, [...Buffer.from(FONTSTACK)]);
  lenField(stack, 2, [...Buffer.from(`${start}-${start + 255}`)]);
  for (const g of glyphs) lenField(stack, 3, glyphMessage(g));
  const msg = [];
  lenField(msg, 1, stack);
  return Buffer.from(msg);
}

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium', args: ['--headless', '--no-sandbox', '--disable-gpu'] });
try {
  const page = await browser.newPage();
  const tinySdf = readFileSync(join(root, 'node_modules/@mapbox/tiny-sdf/index.js'), 'utf8').replace('export default class TinySDF', 'globalThis.TinySDF = class TinySDF');
  await page.addScriptTag({ content: tinySdf });
  const fonts = FONT_FILES.map((f) => readFileSync(f).toString('base64'));
  const drawn = await page.evaluate(async ({ fonts, ranges }) => {
    for (const b64 of fonts) {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const face = new FontFace('VxNotoSans', bytes.buffer);
      document.fonts.add(await face.load());
    }
    // The map library's local glyph settings, so these draw like its own.
    const sdf = new globalThis.TinySDF({ fontSize: 24, buffer: 3, radius: 8, cutoff: 0.25, fontFamily: 'VxNotoSans' });
    const result = {};
    for (const start of ranges) {
      const glyphs = [];
      for (let id = start; id < start + 256; id++) {
        if (id < 32 || (id >= 127 && id < 160)) continue;
        const c = sdf.draw(String.fromCharCode(id));
        const empty = c.glyphWidth === 0 || c.glyphHeight === 0;
        glyphs.push({
          id,
          bitmap: empty ? null : Array.from(c.data),
          width: empty ? 0 : c.glyphWidth,
          height: empty ? 0 : c.glyphHeight,
          left: c.glyphLeft,
          top: Math.round(c.glyphTop - 27.5),
          advance: Math.round(c.glyphAdvance),
        });
      }
      result[start] = glyphs;
    }
    return result;
  }, { fonts, ranges: RANGES });
  mkdirSync(out, { recursive: true });
  for (const start of RANGES) {
    const file = join(out, `${start}-${start + 255}.pbf`);
    writeFileSync(file, rangeMessage(start, drawn[start]));
    console.log(`${file}: ${drawn[start].length} glyphs`);
  }
} finally {
  await browser.close();
}
