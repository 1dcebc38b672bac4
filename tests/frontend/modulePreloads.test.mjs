// index.html preloads exactly the page's static module graph: a module added to the graph and not
// to the list would load one level of imports late again, and a module in the list that the page
// no longer imports would be fetched for nothing.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { staticGraph, preloadedIn, onDemandGraphs, onDemandModuleText, ON_DEMAND_FILE } from '../../scripts/module-graph.mjs';
import { ON_DEMAND_MODULES, preloadLayerModules } from '../../frontend-dist/core/onDemandModules.js';

const html = readFileSync(new URL('../../frontend-dist/index.html', import.meta.url), 'utf8');

describe('module preloads', () => {
  it('name every module of the static graph once, and nothing else (node scripts/module-graph.mjs --write)', () => {
    const listed = preloadedIn(html);
    assert.equal(new Set(listed).size, listed.length, 'a module is preloaded twice');
    assert.deepEqual([...listed].sort(), [...staticGraph(html)].sort());
  });

  it('list each layer loaded on demand with its graph beyond the page\'s (node scripts/module-graph.mjs --write)', () => {
    const file = readFileSync(new URL(`../../frontend-dist/${ON_DEMAND_FILE}`, import.meta.url), 'utf8');
    assert.equal(file, onDemandModuleText(onDemandGraphs(html)));
    const page = new Set(staticGraph(html));
    for (const [name, files] of Object.entries(ON_DEMAND_MODULES)) {
      assert.ok(files.length > 0 && files.every((f) => !page.has(f)), name);
    }
  });

  it('of a layer loaded on demand are asked for at once, once per page', () => {
    const head = [];
    const doc = { head: { appendChild: (l) => head.push(l) }, createElement: () => ({}) };
    preloadLayerModules('aircraft', doc);
    preloadLayerModules('aircraft', doc);
    preloadLayerModules('nothing', doc);
    assert.deepEqual(head.map((l) => [l.rel, l.href]), ON_DEMAND_MODULES.aircraft.map((f) => ['modulepreload', f]));
  });

  it('come after the import map, which must be in place before any module is fetched', () => {
    assert.ok(html.indexOf('<script type="importmap">') < html.indexOf('rel="modulepreload"'));
  });
});
