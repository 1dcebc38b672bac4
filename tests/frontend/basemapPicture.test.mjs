import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { contains, picturedRun, stripsFor, worthPicturing } from '../../frontend-dist/map/basemapPicture.js';

const rect = (x, y, w, h) => ({ x, y, w, h });
const area = (rs) => rs.reduce((a, r) => a + r.w * r.h, 0);

describe('basemap picture: what to draw of it', () => {
  const bounds = rect(0, 0, 1000, 800);
  const need = (dx, dy) => rect(250 + dx, 250 + dy, 500, 300);

  // Each row: what the picture holds, where the view is, and what must be drawn.
  const rows = [
    { name: 'a new picture draws the view and what lies just past it', valid: null, at: [0, 0], strips: [rect(150, 150, 700, 500)] },
    { name: 'a view inside what it holds draws nothing', valid: rect(150, 150, 700, 500), at: [90, -90], strips: [] },
    { name: 'a pan to the right draws the strip it uncovers, ahead of it', valid: rect(150, 150, 700, 500), at: [120, 0], strips: [rect(850, 150, 120, 500)] },
    { name: 'ahead stops at the picture\'s edge', valid: rect(150, 150, 700, 500), at: [240, 0], strips: [rect(850, 150, 150, 500)] },
    {
      name: 'a diagonal pan draws a column and a row',
      valid: rect(150, 150, 700, 500),
      at: [-120, 120],
      strips: [rect(30, 150, 120, 620), rect(150, 650, 700, 120)],
    },
    { name: 'a view away from all it holds starts over', valid: rect(0, 0, 200, 200), at: [200, 200], strips: [rect(350, 350, 650, 450)] },
  ];
  for (const r of rows) {
    it(r.name, () => {
      const { valid, strips } = stripsFor(r.valid, need(...r.at), bounds, 100);
      assert.deepEqual(strips, r.strips);
      // What it holds afterwards holds the view, within the picture, and the strips with what it
      // held before cover it, none of them twice.
      assert.ok(contains(valid, need(...r.at)) && contains(bounds, valid));
      const held = r.valid && r.strips.length && contains(valid, r.valid) ? area([r.valid]) : 0;
      if (strips.length) assert.equal(area(strips) + held, valid.w * valid.h);
    });
  }
});

describe('basemap picture: the layers it holds', () => {
  const layers = {
    background: { type: 'background' }, land: { type: 'fill' }, coast: { type: 'line' }, labels: { type: 'symbol' },
    roads: { type: 'line' }, ours: { type: 'line' }, hills: { type: 'hillshade' },
  };
  const base = new Set(['background', 'land', 'coast', 'labels', 'roads', 'hills']);
  const rows = [
    [['background', 'land', 'coast', 'labels', 'roads'], 3, 'up to the basemap\'s first label layer'],
    [['background', 'land', 'ours', 'coast'], 2, 'up to the first layer of our own'],
    [['background', 'hills', 'land'], 1, 'up to a layer drawn apart first'],
    [['labels', 'land'], 0, 'none under a label layer'],
  ];
  for (const [order, n, what] of rows) it(what, () => assert.equal(picturedRun(order, layers, base), n));
  it('only where it draws more than a background and one layer', () => {
    assert.equal(worthPicturing(['background', 'land', 'coast'], layers), true);
    assert.equal(worthPicturing(['background', 'land'], layers), false);
  });
});
