// The page's static module graph from app.js: every module the page loads before its first line
// runs, in the order it first meets them (depth first), as paths relative to frontend-dist and with
// the import map's bare names resolved. index.html preloads exactly this list, so that the browser
// fetches the whole graph at once instead of one level of imports after another.
//   node scripts/module-graph.mjs           prints the <link rel="modulepreload"> lines
//   node scripts/module-graph.mjs --write   puts them into index.html between its two markers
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

export function staticGraph(html = readFileSync(join(root, 'index.html'), 'utf8')) {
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
  visit('app.js');
  return seen.slice(1);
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
