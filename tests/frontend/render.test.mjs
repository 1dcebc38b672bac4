import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  renderCap, storeCap, renderInterval, padViewportBox, boxContains, boxKey, viewCenter, fnv1a,
  createDecimator, splitBudget, createSetDataQueue, byDistance,
} from '../../frontend-dist/map/render.js';

const item = (key, lon, lat) => ({ key, lon, lat });
const keys = (list) => list.map((it) => it.key);
const WORLD = padViewportBox(-180, 180, -85, 85);
const quiet = () => createDecimator({ warn: () => {} });

describe('caps and the time gate', () => {
  it('reads each domain cap from its setting and has none elsewhere', () => {
    const s = { maxAircraft: 300, maxShips: 'x', maxGround: 50 };
    assert.equal(renderCap(s, 'aircraft'), 300);
    assert.equal(renderCap(s, 'ships'), 0);
    assert.equal(renderCap(s, 'transit'), 50);
    assert.equal(renderCap(s, 'satellites'), 0);
    assert.equal(renderCap(s, 'airports'), Infinity);
    assert.equal(storeCap(300), 2000);
    assert.equal(storeCap(50000), 50000);
  });

  it('stretches the interval by 1 ms per 25 features', () => {
    for (const [count, base, want] of [
      [0, 400, 400],
      [5000, 400, 400],
      [25000, 400, 1000],
      [25001, 400, 1001],
      [100000, 1000, 4000],
    ]) {
      assert.equal(renderInterval(count, base), want, `${count} features, base ${base}`);
    }
  });
});

describe('viewport box', () => {
  it('pads the spans by 15 % within 0.02° and 5°', () => {
    const b = padViewportBox(10, 20, 40, 50);
    assert.deepEqual([b.minLon, b.maxLon, b.minLat, b.maxLat], [8.5, 21.5, 38.5, 51.5]);
    assert.deepEqual([b.visHalfLon, b.visHalfLat], [5, 5]);
    assert.deepEqual(b.vis, { minLon: 10, maxLon: 20, minLat: 40, maxLat: 50 });
    const wide = padViewportBox(-100, 0, -60, 60);
    assert.deepEqual([wide.minLon, wide.maxLon, wide.minLat, wide.maxLat], [-105, 5, -65, 65]);
    const dot = padViewportBox(5, 5, 5, 5);
    assert.deepEqual([dot.minLon, dot.maxLon], [4.98, 5.02]);
  });

  it('crosses the antimeridian with minLon above maxLon', () => {
    const b = padViewportBox(170, -170, -10, 10);
    assert.ok(Math.abs(b.minLon - 167) < 1e-9 && Math.abs(b.maxLon + 167) < 1e-9, `${b.minLon} ${b.maxLon}`);
    assert.ok(boxContains(179, 0, b));
    assert.ok(boxContains(-179, 0, b));
    assert.ok(!boxContains(0, 0, b));
    assert.equal(b.visHalfLon, 10);
  });

  it('never lets a longitude beyond ±180 leave the box', () => {
    // Views the map reports near the antimeridian and across world copies.
    for (const [w, e] of [
      [175, 179.9],
      [-179.9, -175],
      [170, 190],
      [190, 200],
      [-200, -160],
      [-250, 250],
    ]) {
      const b = padViewportBox(w, e, 0, 10);
      for (const v of [b.minLon, b.maxLon, b.vis.minLon, b.vis.maxLon]) {
        assert.ok(v >= -180 && v <= 180, `${w}..${e} gave ${v}`);
      }
      const mid = viewCenter(b.vis.minLon, b.vis.maxLon, 0, 10).lon;
      assert.ok(boxContains(mid, 5, b), `${w}..${e}: the centre ${mid} lies in the box`);
    }
    const across = padViewportBox(170, 190, 0, 10);
    assert.ok(boxContains(-175, 5, across) && boxContains(175, 5, across) && !boxContains(0, 5, across));
  });

  it('spans the whole world once the padded span reaches 360°', () => {
    const b = padViewportBox(-178, 179, -88, 88);
    assert.deepEqual([b.minLon, b.maxLon], [-180, 180]);
    assert.equal(b.maxLat, 90);
    assert.equal(b.minLat, -90);
  });

  it('centres across the antimeridian and keys boxes to two decimals', () => {
    assert.equal(viewCenter(170, -170, 0, 10).lon, 180 - 360);
    assert.equal(viewCenter(-10, 30, 0, 10).lon, 10);
    assert.equal(boxKey({ minLon: 1.234, maxLon: -2, minLat: 3.005, maxLat: 4 }), '1.23_-2.00_3.00_4.00');
  });
});

describe('ranked pick', () => {
  it('hashes keys with 32-bit FNV-1a over UTF-16 units', () => {
    for (const [text, want] of [
      ['', 0x811c9dc5],
      ['a', 0xe40c292c],
      ['foobar', 0xbf9cf968],
    ]) {
      assert.equal(fnv1a(text), want, text);
    }
    assert.equal(fnv1a(123), fnv1a('123'));
  });

  it('spreads a world view evenly over the hash order, whatever the centre', () => {
    const { rankForView } = quiet();
    const items = Array.from({ length: 10 }, (_, i) => item(`k${i}`, i * 30 - 150, 0));
    const hashOrder = keys([...items].sort((a, b) => fnv1a(a.key) - fnv1a(b.key)));
    const want = [hashOrder[0], hashOrder[3], hashOrder[6]];
    for (const center of [{ lon: 0, lat: 0 }, { lon: 120, lat: 40 }]) {
      assert.deepEqual(keys(rankForView(items, 3, WORLD, center)), want);
    }
  });

  it('puts the selected item first even far outside the view, at cap 1', () => {
    const { rankForView, decimate } = quiet();
    const box = padViewportBox(0, 10, 0, 10);
    const items = [item('near', 5, 5), item('far', -120, -40), item('mid', 6, 6)];
    assert.deepEqual(keys(rankForView(items, 1, box, { lon: 5, lat: 5 }, 'far')), ['far']);
    assert.deepEqual(keys(decimate(items, 1, box, { lon: 5, lat: 5 }, 'far', 'c')), ['far']);
  });

  it('ranks a regional view inside first, nearest the centre, then outside', () => {
    const { rankForView } = quiet();
    const box = padViewportBox(0, 10, 0, 10);
    const items = [item('out-near', 12, 5), item('in-edge', 9.5, 5), item('in-mid', 5.5, 5), item('out-far', 40, 5)];
    assert.deepEqual(keys(rankForView(items, 3, box, { lon: 5, lat: 5 })), ['in-mid', 'in-edge', 'out-near']);
  });

  it('measures longitudes across the antimeridian the short way', () => {
    const { rankForView } = quiet();
    const box = padViewportBox(170, -170, -10, 10);
    const items = [item('west-of-line', 178, 0), item('east-of-line', -178, 0), item('far', 100, 0)];
    assert.deepEqual(keys(rankForView(items, 2, box, viewCenter(170, -170, -10, 10))).sort(), ['east-of-line', 'west-of-line']);
  });

  it('orders many entries by distance as a stable sort does, ties in their order', () => {
    let seed = 11;
    const rand = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 2 ** 32);
    // Few distinct distances (ties everywhere), spreads over many binades, tiny and infinite
    // ones, and lists with a distance that is not a number (the comparator sort's order).
    const draws = [
      () => Math.floor(rand() * 7), () => rand() * 2, () => rand() ** 8 * 1e6, () => (rand() < 0.5 ? 0 : rand() * 1e-310),
      () => (rand() < 0.01 ? Infinity : rand()), () => (rand() < 0.002 ? NaN : rand()),
    ];
    for (const n of [10, 255, 256, 3000]) {
      for (const draw of draws) {
        const entries = Array.from({ length: n }, (_, i) => ({ it: i, d: draw() }));
        const want = entries.slice().sort((a, b) => a.d - b.d).map((e) => e.it);
        assert.deepEqual(byDistance(entries.slice()).map((e) => e.it), want, `${n} entries of ${draw}`);
      }
    }
  });

  it('warns once when a box lacks the visible half-spans', () => {
    const warnings = [];
    const { rankForView } = createDecimator({ warn: (m) => warnings.push(m) });
    const bare = { minLon: 0, maxLon: 10, minLat: 0, maxLat: 10 };
    const items = [item('a', 1, 1), item('b', 5, 5), item('c', 9, 9)];
    assert.deepEqual(keys(rankForView(items, 1, bare, { lon: 5, lat: 5 })), ['b']);
    rankForView(items, 1, bare, { lon: 5, lat: 5 });
    assert.equal(warnings.length, 1);
    assert.match(warnings[0], /^\[render\] viewport box has no visHalfLon\/visHalfLat/);
  });
});

describe('decimation', () => {
  const box = padViewportBox(0, 10, 0, 10);
  const center = { lon: 5, lat: 5 };
  const grid = () => Array.from({ length: 20 }, (_, i) => item(`g${i}`, 5 + (i % 5) * 0.4, 5 + Math.floor(i / 5) * 0.4));

  it('gives nothing for a cap that is not positive and everything under the cap', () => {
    const { decimate } = quiet();
    const items = grid();
    assert.deepEqual(decimate(items, 0, box, center, null, null, null, new Set(['g1'])), []);
    assert.deepEqual(decimate(items, NaN, box, center), []);
    assert.deepEqual(keys(decimate(items.slice(0, 3), 5, box, center)), ['g0', 'g1', 'g2']);
  });

  it('keeps the keep set beyond the cap, first', () => {
    const { decimate } = quiet();
    const items = grid();
    const got = decimate(items, 2, box, center, null, null, null, new Set(['g19', 'g18', 'g17']));
    assert.deepEqual(keys(got), ['g17', 'g18', 'g19']);
  });

  it('keeps the same objects while the view is still and refills freed places', () => {
    const { decimate } = quiet();
    let items = grid();
    const first = keys(decimate(items, 5, box, center, null, 'aircraft'));
    // New objects nearer the centre do not displace the sticky choice...
    items = [item('new-centre', 5, 5), ...items];
    assert.deepEqual(keys(decimate(items, 5, box, center, null, 'aircraft')).sort(), [...first].sort());
    // ...but take the place of one that left the store.
    const gone = first[2];
    items = items.filter((it) => it.key !== gone);
    const after = keys(decimate(items, 5, box, center, null, 'aircraft'));
    assert.deepEqual(after.filter((k) => k !== 'new-centre').sort(), first.filter((k) => k !== gone).sort());
    assert.ok(after.includes('new-centre'));
  });

  it('ranks afresh when the view moves or the cap changes', () => {
    const { decimate } = quiet();
    const items = grid();
    const a = keys(decimate(items, 4, box, center, null, 'ships'));
    const moved = padViewportBox(0.01, 10.01, 0, 10);
    const withNew = [item('new-centre', 5, 5), ...items];
    assert.ok(keys(decimate(withNew, 4, moved, center, null, 'ships')).includes('new-centre'));
    assert.equal(a.length, 4);
    assert.equal(decimate(withNew, 6, moved, center, null, 'ships').length, 6);
  });

  it('brings a selected item first into a sticky choice without growing it', () => {
    const { decimate } = quiet();
    const items = [...grid(), item('sel', 9.9, 9.9)];
    const first = keys(decimate(items, 4, box, center, null, 'ground'));
    const got = keys(decimate(items, 4, box, center, 'sel', 'ground'));
    assert.equal(got[0], 'sel');
    assert.deepEqual(got.slice(1), first.slice(0, 3));
  });
});

describe('buckets', () => {
  it('splits the budget in bucket order', () => {
    assert.deepEqual(splitBudget([3, 5, 2, 9], 8, 1), { budgets: [3, 4, 0, 0], rest: 0 });
    assert.deepEqual(splitBudget([1, 1, 1, 1], 10, 0), { budgets: [1, 1, 1, 1], rest: 6 });
    assert.deepEqual(splitBudget([4, 4, 4, 4], 2, 5), { budgets: [0, 0, 0, 0], rest: 0 });
  });

  it('takes kept, then live on screen, lost on screen, live off screen, lost off screen', () => {
    const { selectByBuckets } = quiet();
    const box = padViewportBox(0, 10, 0, 10);
    const live = [item('live-out', 30, 5), item('live-in', 5, 5), item('kept', 80, 80)];
    const lost = [item('lost-in', 6, 6), item('lost-out', 40, 5)];
    const names = { inLive: 'a', inOffline: 'b', outLive: 'c', outOffline: 'd' };
    const all = selectByBuckets(live, lost, 10, box, { lon: 5, lat: 5 }, new Set(['kept']), true, names);
    assert.deepEqual(keys(all), ['kept', 'live-in', 'lost-in', 'live-out', 'lost-out']);
    const capped = selectByBuckets(live, lost, 2, box, { lon: 5, lat: 5 }, new Set(['kept']), true, names);
    assert.deepEqual(keys(capped), ['kept', 'live-in']);
    const noLost = selectByBuckets(live, lost, 10, box, { lon: 5, lat: 5 }, new Set(), false, names);
    assert.deepEqual(keys(noLost), ['live-in', 'live-out', 'kept']);
  });

  it('uses the visible bounds, not the padded ones, for on screen', () => {
    const { selectByBuckets } = quiet();
    const box = padViewportBox(0, 10, 0, 10); // padded to -1.5..11.5
    const live = [item('in-pad-only', 11, 5), item('visible', 9, 5)];
    const got = selectByBuckets(live, [], 1, box, { lon: 5, lat: 5 }, new Set(), false, {});
    assert.deepEqual(keys(got), ['visible']);
  });
});

describe('source update queue', () => {
  function fakeMap() {
    const sources = new Map();
    const timers = [];
    const source = (id) => {
      const s = { id, isLoaded: true, written: [], loaded: () => s.isLoaded, setData: (d) => s.written.push(d) };
      sources.set(id, s);
      return s;
    };
    const queue = createSetDataQueue({
      getSource: (id) => sources.get(id),
      setInterval: (fn) => timers.push(fn) && timers.length,
      clearInterval: () => timers.splice(0),
    });
    return { sources, source, queue, timers };
  }

  it('writes at once into a loaded source and runs the callback', () => {
    const { source, queue } = fakeMap();
    const s = source('aircraft');
    let called = 0;
    queue.queueSetData('aircraft', 'fc1', () => called++);
    assert.deepEqual(s.written, ['fc1']);
    assert.equal(called, 1);
    assert.equal(queue.isSetDataPending('aircraft'), false);
  });

  it('keeps only the newest collection while the source is busy, in first-queued order', () => {
    const { source, queue, timers } = fakeMap();
    const a = source('aircraft');
    const t = source('trails');
    a.isLoaded = false;
    t.isLoaded = false;
    queue.queueSetData('aircraft', 'fc1');
    queue.queueSetData('trails', 'tr1');
    queue.queueSetData('aircraft', 'fc2');
    assert.deepEqual(queue.pendingIds(), ['aircraft', 'trails']);
    assert.equal(timers.length, 1, 'one polling timer');
    queue.poll();
    assert.deepEqual(a.written, []);
    a.isLoaded = true;
    queue.poll();
    assert.deepEqual(a.written, ['fc2']);
    assert.ok(queue.isSetDataPending('trails'));
    t.isLoaded = true;
    queue.poll();
    assert.deepEqual(t.written, ['tr1']);
    assert.equal(timers.length, 0, 'the timer stops with the queue empty');
  });

  it('runs what waits for a source once its waiting collection is written, once, and not for a source gone', () => {
    const { sources, source, queue } = fakeMap();
    const s = source('satellites');
    const order = [];
    const again = () => order.push(`again after ${s.written.length}`);
    queue.whenWritten('satellites', () => order.push('at once'));
    assert.deepEqual(order, ['at once'], 'nothing waits: it runs at once');
    s.isLoaded = false;
    queue.queueSetData('satellites', 'empty');
    queue.whenWritten('satellites', again);
    queue.whenWritten('satellites', again);
    queue.poll();
    assert.deepEqual(order, ['at once'], 'still busy');
    s.isLoaded = true;
    queue.poll();
    assert.deepEqual(order, ['at once', 'again after 1'], 'after the write, and once');
    // A newer collection written at once in place of the waiting one lets it run as well.
    s.isLoaded = false;
    queue.queueSetData('satellites', 'fc1');
    queue.whenWritten('satellites', again);
    s.isLoaded = true;
    queue.queueSetData('satellites', 'fc2');
    assert.deepEqual(s.written, ['empty', 'fc2']);
    assert.equal(order.at(-1), 'again after 2');
    // The source replaced (a new style) before the write: nothing runs, then or later.
    s.isLoaded = false;
    queue.queueSetData('satellites', 'fc3');
    queue.whenWritten('satellites', again);
    source('satellites');
    queue.poll();
    sources.get('satellites').isLoaded = false;
    queue.queueSetData('satellites', 'fc4');
    sources.get('satellites').isLoaded = true;
    queue.poll();
    assert.equal(order.length, 3);
  });

  it('gives a keyed collection as the changes against what that source holds', () => {
    const { sources, source, queue } = fakeMap();
    const s = source('ships');
    s.diffs = [];
    s.updateData = (d) => s.diffs.push(d);
    const f = (id, v) => ({ type: 'Feature', id, geometry: { type: 'Point', coordinates: [v, 0] }, properties: { v } });
    const list = (n) => Array.from({ length: n }, (_, i) => f(i + 1, 0));
    const stamps = (fs, over = {}) => new Map(fs.map((x) => [x.id, over[x.id] ?? 1]));
    const first = list(10);
    queue.queueFeatures('ships', first, stamps(first));
    assert.equal(s.written.length, 1, 'a source given nothing yet gets the whole collection');
    // Two restamped, one gone, one new: four changes out of ten.
    const next = [...first.slice(1), f(11, 0)];
    next[0] = f(2, 5);
    queue.queueFeatures('ships', next, stamps(next, { 2: 2, 3: 2 }));
    assert.equal(s.written.length, 1);
    assert.deepEqual(s.diffs.map((d) => ({ remove: d.remove, add: d.add.map((x) => x.id) })), [{ remove: [1], add: [2, 3, 11] }]);
    assert.equal(s._data.features, next, 'serialize() answers the whole collection');
    // Nothing changed: nothing is sent.
    queue.queueFeatures('ships', next, stamps(next, { 2: 2, 3: 2 }));
    assert.equal(s.diffs.length, 1);
    // More than half changed: the whole collection is the cheaper write.
    queue.queueFeatures('ships', next, stamps(next, { 2: 3, 3: 3, 4: 3, 5: 3, 6: 3, 7: 3 }));
    assert.equal(s.written.length, 2);
    // A plain collection in between, or a new source object, starts over with the whole one.
    queue.queueSetData('ships', 'empty');
    queue.queueFeatures('ships', next, stamps(next));
    assert.equal(s.written.length, 4);
    const fresh = source('ships');
    fresh.updateData = () => assert.fail('a new source has nothing to diff against');
    queue.queueFeatures('ships', next, stamps(next));
    assert.equal(fresh.written.length, 1);
    assert.equal(sources.get('ships'), fresh);
  });

  it('drops an update whose source was replaced or removed', () => {
    const { sources, source, queue } = fakeMap();
    const old = source('ships');
    old.isLoaded = false;
    queue.queueSetData('ships', 'for-old-style');
    const fresh = source('ships');
    queue.poll();
    assert.deepEqual(old.written, []);
    assert.deepEqual(fresh.written, []);
    assert.equal(queue.isSetDataPending('ships'), false);
    sources.delete('ships');
    queue.queueSetData('ships', 'nowhere');
    assert.equal(queue.isSetDataPending('ships'), false);
  });
});
