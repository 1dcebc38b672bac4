// The basemap moved as one picture while the map pans, in Chromium against the headless shell on
// the embedded offline map (every outside request refused): a real mouse drag longer than the
// picture's margin draws the basemap from the picture, and what the last frame of the drag shows
// is what the still map draws at the same view once the mouse is let go.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp } from './harness.mjs';

// Every request that leaves loopback fails: the page comes up on the embedded offline map.
const refuseOutside = (page) =>
  page.route('**/*', (route) => (new URL(route.request().url()).hostname === '127.0.0.1' ? route.continue() : route.abort('internetdisconnected')));

describe('basemap picture', () => {
  let app;

  before(async () => {
    app = await launchApp({
      beforeOpen: async (page) => {
        await refuseOutside(page);
        await page.setViewportSize({ width: 1000, height: 700 });
      },
    });
    await app.page.waitForFunction(() => {
      const m = window.__vantorixPage?.map;
      const ids = m?.getStyle()?.layers?.map((l) => l.id) ?? [];
      return ids[0] === 'background' && ids.includes('coast') && ids.at(-1) === 'cameras-layer' && m.loaded();
    }, null, { timeout: 30000 });
  });

  after(async () => {
    await app?.close();
  });

  // The canvas's pixels kept in the page under `name`; compare(a, b): the share of pixels whose
  // colour differs by more than a little.
  const keep = (name) => app.page.evaluate((n) => {
    const c = window.__vantorixPage.map.getCanvas();
    const copy = document.createElement('canvas');
    [copy.width, copy.height] = [c.width, c.height];
    const ctx = copy.getContext('2d');
    ctx.drawImage(c, 0, 0);
    (window.__snaps ??= {})[n] = ctx.getImageData(0, 0, c.width, c.height).data;
  }, name);
  const compare = (a, b) => app.page.evaluate(([x, y]) => {
    const [p, q] = [window.__snaps[x], window.__snaps[y]];
    let differ = 0;
    for (let i = 0; i < p.length; i += 4) {
      if (Math.max(Math.abs(p[i] - q[i]), Math.abs(p[i + 1] - q[i + 1]), Math.abs(p[i + 2] - q[i + 2])) > 16) differ++;
    }
    return differ / (p.length / 4);
  }, [a, b]);

  // A drag over the map as it is, and one over a turned map across the antimeridian.
  for (const view of [{ center: [10, 30], zoom: 2.5, bearing: 0 }, { center: [172, 62], zoom: 3, bearing: 30 }]) {
  it(`draws the basemap from its picture during a drag and ends where the still map is (${JSON.stringify(view)})`, async () => {
    const { page } = app;
    await page.evaluate((v) => new Promise((r) => {
      const m = window.__vantorixPage.map;
      m.jumpTo(v);
      m.once('idle', r);
    }), view);
    await keep('before');
    const before = await page.evaluate(() => window.__vantorixPage.basemapPicture.stats());
    const box = await page.locator('#map canvas.maplibregl-canvas').boundingBox();
    // From right of the middle, so that the drag ends over the map, clear of the panels.
    const [x, y] = [Math.round(box.x + box.width / 2 + 240), Math.round(box.y + box.height / 2 - 80)];
    await page.mouse.move(x, y);
    await page.mouse.down();
    // Whole pixels, 480 px in all: past the margin, so the picture is drawn anew on the way.
    for (let i = 1; i <= 40; i++) {
      await page.mouse.move(x - 12 * i, y + 4 * i);
      await page.waitForTimeout(25);
    }
    await page.waitForTimeout(300);
    // A frame whose strip still waits for a tile is drawn as always: on a slow machine the drag
    // goes on a pixel at a time until a frame is drawn from the picture.
    const stats = () => page.evaluate(() => ({ ...window.__vantorixPage.basemapPicture.stats(), moving: window.__vantorixPage.map.isMoving() }));
    for (let i = 1; i <= 20 && !(await stats()).last; i++) {
      await page.mouse.move(x - 480 + (i % 2), y + 160);
      await page.waitForTimeout(150);
    }
    const during = await stats();
    await keep('moving');
    if (view.bearing) assert.ok(await page.evaluate(() => window.__vantorixPage.map.getCenter().lng < 0 || window.__vantorixPage.map.getCenter().lng > 180), 'the drag crossed the antimeridian');
    await page.mouse.up();
    await page.waitForFunction(() => !window.__vantorixPage.map.isMoving(), null, { timeout: 10000 });
    await page.evaluate(() => new Promise((r) => {
      const m = window.__vantorixPage.map;
      m.once('idle', r);
      m.triggerRepaint();
    }));
    await keep('still');
    const after = await page.evaluate(() => window.__vantorixPage.basemapPicture.stats());

    assert.ok(during.moving && during.last, `the drag's last frame drew the basemap from its picture: ${JSON.stringify(during)}`);
    assert.ok(during.frames - before.frames >= 5, `frames from the picture: ${during.frames - before.frames}`);
    assert.ok(during.pictures - before.pictures >= 2, `a new picture past the margin: ${during.pictures - before.pictures}`);
    assert.ok(during.strips - before.strips >= 2, `strips drawn as the pan uncovered the margin: ${during.strips - before.strips}`);
    assert.equal(after.last, false, 'the still map is drawn as always');
    // The drag moved the map, and its last frame is what the still map draws there.
    assert.ok((await compare('before', 'still')) > 0.05);
    const differ = await compare('moving', 'still');
    assert.ok(differ < 0.002, `pixels that differ from the still map: ${(differ * 100).toFixed(2)} %`);
  });
  }
});
