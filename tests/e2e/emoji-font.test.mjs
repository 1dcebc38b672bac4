// The page's colour emoji face (styles/base.css "Vantorix Emoji"): every symbol of the page's text
// is drawn with the very font the font fallback draws it with, and every symbol the fallback draws
// with the colour emoji font comes from the face (so the first layout does not look that font up
// again for each symbol). Each symbol of the front end's sources is measured twice on the page:
// with the page's font list, and with that list without the face.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchApp, routeOutside } from './harness.mjs';

const FACE = 'Vantorix Emoji';
const EMOJI_FONT = 'Noto Color Emoji';
const frontend = join(dirname(fileURLToPath(import.meta.url)), '../../frontend-dist');

// The symbols of the page's own sources (the vendored libraries left out): past the general
// punctuation, without private-use code points and the joiners and variation selectors.
function pageSymbols() {
  const found = new Set();
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) {
        if (name !== 'vendor') walk(path);
      } else if (/\.(html|js|css)$/.test(name)) {
        for (const c of readFileSync(path, 'utf8')) {
          const cp = c.codePointAt(0);
          if (cp > 0x2000 && !(cp >= 0xe000 && cp <= 0xf8ff) && cp !== 0xfe0f && cp !== 0x200d && cp !== 0x20e3) found.add(c);
        }
      }
    }
  };
  walk(frontend);
  return [...found].sort();
}

describe('colour emoji face', () => {
  let app;
  before(async () => {
    app = await launchApp({ beforeOpen: routeOutside });
    await app.page.waitForFunction(() => window.__vantorixPage?.map, null, { timeout: 30000 });
  });
  after(async () => {
    await app?.close();
  });

  it('draws each symbol with the font the fallback draws it with, the colour emoji from the face', async (t) => {
    const symbols = pageSymbols();
    assert.ok(symbols.length > 50, 'the sources have their symbols');
    const { page } = app;
    const family = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    assert.match(family, new RegExp(`"${FACE}"`), 'the page text takes the face');
    const without = family.split(',').map((f) => f.trim()).filter((f) => f !== `"${FACE}"`).join(', ');
    await page.evaluate(({ symbols, without }) => {
      const box = document.createElement('div');
      box.id = 'emoji-probe';
      box.style.cssText = 'position:absolute;left:0;top:0;opacity:0;pointer-events:none';
      for (const [kind, font] of [['with', ''], ['without', without]]) {
        const row = document.createElement('div');
        row.style.fontFamily = font;
        for (const c of symbols) {
          const s = document.createElement('span');
          s.className = `probe-${kind}`;
          s.textContent = c;
          row.append(s);
        }
        box.append(row);
      }
      document.body.append(box);
    }, { symbols, without });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument', { depth: 1 });
    const fontsOf = async (selector) => {
      const { nodeIds } = await cdp.send('DOM.querySelectorAll', { nodeId: root.nodeId, selector });
      const out = [];
      for (const nodeId of nodeIds) out.push((await cdp.send('CSS.getPlatformFontsForNode', { nodeId })).fonts);
      return out;
    };
    const withFace = await fontsOf('span.probe-with');
    const fallback = await fontsOf('span.probe-without');
    await page.evaluate(() => document.getElementById('emoji-probe').remove());
    const names = (fonts) => fonts.map((f) => f.familyName).join(' + ');
    const hex = (c) => `U+${c.codePointAt(0).toString(16).toUpperCase()}`;

    const changed = symbols.filter((c, i) => names(withFace[i]) !== names(fallback[i])).map((c) => `${c} ${hex(c)}: ${names(fallback[symbols.indexOf(c)])} → ${names(withFace[symbols.indexOf(c)])}`);
    assert.deepEqual(changed, [], 'a symbol drawn with another font than the fallback would take');

    const colour = symbols.filter((c, i) => names(fallback[i]) === EMOJI_FONT);
    if (colour.length === 0) {
      t.skip(`no ${EMOJI_FONT} on this machine`);
      return;
    }
    // The face is the local font (loaded once the top bar's symbols were laid out), over its range.
    const face = await page.evaluate((name) => {
      const f = [...document.fonts].find((x) => x.family.replace(/"/g, '') === name);
      return f && { status: f.status, range: f.unicodeRange };
    }, FACE);
    assert.equal(face?.status, 'loaded');
    const ranges = face.range.split(',').map((r) => {
      const [a, b = a] = r.trim().replace(/^U\+/i, '').split('-');
      return [parseInt(a, 16), parseInt(b, 16)];
    });
    const inRange = (c) => ranges.some(([a, b]) => c.codePointAt(0) >= a && c.codePointAt(0) <= b);
    assert.deepEqual(colour.filter((c) => !inRange(c)).map((c) => `${c} ${hex(c)}`), [], "colour emoji the face's range leaves to the fallback (add them to it)");
  });
});
