// index.html preloads exactly the page's static module graph: a module added to the graph and not
// to the list would load one level of imports late again, and a module in the list that the page
// no longer imports would be fetched for nothing.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { staticGraph, preloadedIn } from '../../scripts/module-graph.mjs';

const html = readFileSync(new URL('../../frontend-dist/index.html', import.meta.url), 'utf8');

describe('module preloads', () => {
  it('name every module of the static graph once, and nothing else (node scripts/module-graph.mjs --write)', () => {
    const listed = preloadedIn(html);
    assert.equal(new Set(listed).size, listed.length, 'a module is preloaded twice');
    assert.deepEqual([...listed].sort(), [...staticGraph(html)].sort());
  });

  it('come after the import map, which must be in place before any module is fetched', () => {
    assert.ok(html.indexOf('<script type="importmap">') < html.indexOf('rel="modulepreload"'));
  });
});
