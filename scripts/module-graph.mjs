// The page's static module graph from app.js: every module the page loads before its first line
// runs, in the order it first meets them (depth first), as paths relative to frontend-dist and with
// the import map's bare names resolved. index.html preloads exactly this list, so that the browser
// fetches the whole graph at once instead of one level of imports after another.
//   node scripts/module-graph.mjs           prints the <link rel="modulepreload"> lines
//   node scripts/module-graph.mjs --write   puts them into index.html between its two markers, and
//                                           writes the on-demand layers' lists (core/onDemandModules.js)
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, normalize, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '../frontend-dist');
export const PRELOAD_BEGIN = '<!-- module preloads: node scripts/module-graph.mjs --write -->';
export const PRELOAD_END = '<!-- end of module preloads -->';

function importMap(html) {
  const m = /<script type="importmap">([\s\S]*?)<\/script>/.exec(html);
  return m ? JSON.parse(m[1]).imports : {};
}

// Static `import … from '…'`, `import '…'` and `export … from '…'`; dynamic import() is left out.
const STATIC = /(?:^|[;\n}])\s*(?:import|export)\s+(?:[^'"`;()]*?\s+from\s+)?['"]([^'"]+)['"]/g;

export function staticGraph(html = readFileSync(join(root, 'index.html'), 'utf8'), entry = 'app.js') {
  const bare = importMap(html);
  const seen = [];
  const visit = (file) => {
    if (seen.includes(file)) return;
    seen.push(file);
    // The libraries (vendor/, copied from node_modules by the build) are single files.
    if (file.startsWith('vendor/')) return;
    const text = readFileSync(join(root, file), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
    for (const [, spec] of text.matchAll(STATIC)) {
      const target = bare[spec] ?? spec;
      if (!target.startsWith('.')) throw new Error(`${file}: import of "${spec}" is neither relative nor in the import map`);
      const next = spec in bare ? normalize(target) : normalize(join(dirname(file), target));
      visit(relative('.', next));
    }
  };
  visit(entry);
  return seen.slice(1);
}

// The modules of the layers loaded on demand (domains/pageRegistry.js, domains/ships/index.js),
// each with its static graph beyond the page's: asked for all at once when the layer is brought
// in (core/onDemandModules.js), so that they too do not come one level of imports after another.
export const ON_DEMAND_ENTRIES = Object.freeze({
  aircraft: 'domains/aircraft/index.js',
  ships: 'domains/ships/layer.js',
  satellites: 'domains/satellites/index.js',
  transit: 'domains/transit/index.js',
  cameras: 'domains/cameras/index.js',
});
export const ON_DEMAND_FILE = 'core/onDemandModules.js';

export function onDemandGraphs(html = readFileSync(join(root, 'index.html'), 'utf8')) {
  const page = new Set(['app.js', ...staticGraph(html)]);
  const out = {};
  for (const [name, entry] of Object.entries(ON_DEMAND_ENTRIES)) {
    out[name] = [entry, ...staticGraph(html, entry)].filter((f) => !page.has(f));
  }
  return out;
}

export function onDemandModuleText(graphs = onDemandGraphs()) {
  const lists = Object.entries(graphs)
    .map(([name, files]) => `  ${name}: [\n${files.map((f) => `    '${f}',\n`).join('')}  ],\n`)
    .join('');
  return `// Written by node scripts/module-graph.mjs --write; do not edit.
// The modules of each layer loaded on demand that the page's static graph does not hold (paths
// from the page's folder): preloaded all at once when the layer is brought in, so that its
// imports are not fetched one level after another while the first map is being drawn.
export const ON_DEMAND_MODULES = Object.freeze({
${lists}});

const preloaded = new Set();

// Asks for every module of the layer at once (<link rel="modulepreload">), once per page.
export function preloadLayerModules(name, doc = globalThis.document) {
  const files = ON_DEMAND_MODULES[name];
  if (!files || preloaded.has(name) || !doc?.head || typeof doc.createElement !== 'function') return;
  preloaded.add(name);
  for (const href of files) {
    const link = doc.createElement('link');
    link.rel = 'modulepreload';
    link.href = href;
    doc.head.appendChild(link);
  }
}
`;
}

export function preloadLines(graph = staticGraph()) {
  return graph.map((f) => `<link rel="modulepreload" href="${f}">`);
}

// The modules index.html preloads now.
export function preloadedIn(html) {
  return [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const lines = preloadLines();
  if (process.argv.includes('--write')) {
    writeFileSync(join(root, ON_DEMAND_FILE), onDemandModuleText());
    const file = join(root, 'index.html');
    const html = readFileSync(file, 'utf8');
    const a = html.indexOf(PRELOAD_BEGIN);
    const b = html.indexOf(PRELOAD_END);
    if (a < 0 || b < a) throw new Error('index.html has no module preload markers');
    writeFileSync(file, `${html.slice(0, a + PRELOAD_BEGIN.length)}\n${lines.join('\n')}\n${html.slice(b)}`);
  } else {
    console.log(lines.join('\n'));
  }
}
