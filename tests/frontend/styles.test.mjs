// Every class the page's code or markup puts on an element has a rule in the style sheet (the
// page's own families or the map library's sheet), so nothing is emitted under a name the sheet
// does not style.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const dist = path.join(root, 'frontend-dist');
const walk = (dir) => fs.readdirSync(dir, { withFileTypes: true }).flatMap((d) => (d.isDirectory() ? walk(path.join(dir, d.name)) : [path.join(dir, d.name)]));

// Classes built from a prefix and a value at run time, with every value the code can give.
const DYNAMIC = {
  'toast-': ['info', 'success', 'warn', 'error'],
  'health-': ['ok', 'warn', 'off', 'down'],
};
// Classes that only mark an element for the script to find, never for a look.
const MARKERS = new Set(['maplibregl-compact-show']);

// The sheet's class names: every `.name` in a selector. The innermost blocks are the
// declarations (a rule inside @media included), so one pass leaves only selectors and at-rules.
export function sheetClasses(cssText) {
  const s = cssText.replace(/\/\*[\s\S]*?\*\//g, '').replace(/\{[^{}]*\}/g, ' ');
  return new Set([...s.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)].map((m) => m[1]));
}

// Literal pieces of a JavaScript expression: the text of its quoted strings and the static
// parts of its template literals, with a piece directly before `${` marked as a prefix.
function literalPieces(expr) {
  const out = [];
  for (const m of expr.matchAll(/'([^'\\]*)'|"([^"\\]*)"|`([^`]*)`/g)) {
    if (m[3] === undefined) {
      out.push({ text: m[1] ?? m[2], open: false });
      continue;
    }
    const parts = m[3].split(/\$\{[^}]*\}/);
    const inner = [...m[3].matchAll(/\$\{([^}]*)\}/g)].map((x) => x[1]);
    parts.forEach((p, i) => out.push({ text: p, open: i < parts.length - 1 }));
    for (const e of inner) out.push(...literalPieces(e));
  }
  return out;
}

// The classes one file emits: class attributes in markup, `className =`, `classList.add/toggle`
// and the `class:` member of the element helpers.
export function emittedClasses(source) {
  const found = [];
  const exprs = [];
  for (const m of source.matchAll(/class="([^"]*)"/g)) exprs.push(`'${m[1]}'`);
  for (const m of source.matchAll(/className\s*=\s*([^;\n]+)/g)) exprs.push(m[1]);
  for (const m of source.matchAll(/classList\.(?:add|toggle)\(([^)]*)\)/g)) {
    exprs.push(m[1].startsWith('`') || m[1].includes(',') ? m[1].split(/,\s*(?![^`]*`)/)[0] : m[1]);
  }
  for (const m of source.matchAll(/\bclass:\s*([^,}\n]+(?:\?[^:]+:[^,}\n]+)?)/g)) exprs.push(m[1]);
  for (const e of exprs) {
    for (const { text, open } of literalPieces(e)) {
      const words = text.split(/\s+/).filter(Boolean);
      words.forEach((w, i) => {
        const prefix = open && i === words.length - 1 && w.endsWith('-') && !/\s$/.test(text);
        if (/^-?[_a-zA-Z][\w-]*$/.test(w)) found.push(prefix ? { prefix: w } : { name: w });
      });
    }
  }
  return found;
}

test('every emitted class has a rule in the style sheet', () => {
  const css = [
    ...walk(path.join(dist, 'styles')).filter((f) => f.endsWith('.css')),
    path.join(root, 'node_modules/maplibre-gl/dist/maplibre-gl.css'),
  ].map((f) => fs.readFileSync(f, 'utf8')).join('\n');
  const styled = sheetClasses(css);
  const missing = new Set();
  const files = walk(dist).filter((f) => /\.(js|html)$/.test(f) && !f.endsWith('splashscreen.html'));
  for (const f of files) {
    for (const c of emittedClasses(fs.readFileSync(f, 'utf8'))) {
      const rel = path.relative(dist, f);
      if (c.prefix !== undefined) {
        const values = DYNAMIC[c.prefix];
        if (!values) missing.add(`${rel}: ${c.prefix}… (a class built at run time; list its values in DYNAMIC)`);
        else for (const v of values) if (!styled.has(c.prefix + v)) missing.add(`${rel}: ${c.prefix}${v}`);
      } else if (!styled.has(c.name) && !MARKERS.has(c.name)) {
        missing.add(`${rel}: ${c.name}`);
      }
    }
  }
  assert.deepEqual([...missing].sort(), []);
});

test('the class scan sees what the page emits', () => {
  const src = [
    "el.className = `toast toast-${type}`;",
    "row.className = `sc-row${r.dimmed ? ' dim' : ''}`;",
    "b.classList.toggle('active', on);",
    "el('div', { class: 'setting-row' });",
    '<div class="a b">',
  ].join('\n');
  const got = emittedClasses(src).map((c) => c.name ?? `${c.prefix}*`);
  assert.deepEqual(got.sort(), ['a', 'active', 'b', 'dim', 'sc-row', 'setting-row', 'toast', 'toast-*'].sort());
  assert.deepEqual([...sheetClasses('.a .b:hover, .c.d { color: red } @media (x) { .e { x: .5px } }')].sort(), ['a', 'b', 'c', 'd', 'e']);
});

test('the page sheet reads every family file', () => {
  const main = fs.readFileSync(path.join(dist, 'styles.css'), 'utf8');
  const imported = [...main.matchAll(/@import url\("styles\/([\w-]+\.css)"\)/g)].map((m) => m[1]).sort();
  assert.deepEqual(imported, fs.readdirSync(path.join(dist, 'styles')).filter((f) => f.endsWith('.css')).sort());
});

test('the page asks for every family file at once, in the order the sheet imports them, before the sheet', () => {
  const main = fs.readFileSync(path.join(dist, 'styles.css'), 'utf8');
  const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');
  const imported = [...main.matchAll(/@import url\("(styles\/[\w-]+\.css)"\)/g)].map((m) => m[1]);
  const preloaded = [...html.matchAll(/<link rel="preload" href="([^"]+\.css)" as="style">/g)].map((m) => m[1]);
  assert.deepEqual(preloaded, imported);
  assert.ok(html.indexOf('as="style"') < html.indexOf('href="styles.css"'));
});
