// The aircraft layer in Chromium against the headless shell: aircraft pushed as `aircraft-update`
// events (through the test hook) become features of the `aircraft` source once the chip is on,
// move when a frame moves them, and go when the chip is switched off; the first aircraft in
// distress is drawn with programs built before it. Outside requests are answered from the
// fixtures or refused.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchLayerTestApp, pageBecomes, pushUntil as pushFrame, redrawsOverThreePasses } from './harness.mjs';

const drawn = (page) =>
  page.evaluate(() => {
    const data = window.__vantorixPage.map.getSource('aircraft')?.serialize()?.data;
    return (data?.features ?? []).map((f) => ({ id: f.properties.id, coords: f.geometry.coordinates, props: f.properties }));
  });

const update = (states) => ({ time: Math.floor(Date.now() / 1000), states });
const aircraft = (id, lon, lat, extra = {}) => ({
  id, callsign: extra.callsign ?? null, origin: null, timePos: Date.now() / 1000, lat, lon, alt: 3000,
  onGround: false, vel: null, hdg: null, vRate: null, ...extra,
});

describe('aircraft layer', () => {
  let app;

  // The subscriptions are made after the first style load; until then a pushed frame is lost,
  // so the frame is pushed again until the page shows what it expects (frames are full snapshots).
  const pushUntil = (payload, check, what) => pushFrame(app, 'aircraft-update', payload, check, what);

  before(async () => {
    app = await launchLayerTestApp();
    await app.page.waitForFunction(
      () => {
        const m = window.__vantorixPage?.map;
        return !!(m?.style && m.getSource('aircraft') && m.getLayer('aircraft-layer') && m.getLayer('cameras-layer'));
      },
      null,
      { timeout: 30000 },
    );
  });

  after(async () => {
    await app?.close();
  });

  // The emergency ring and icon are drawn once out of sight a moment after the first idle map
  // (map/warmLayers.js), so that their first aircraft in distress, mid-delivery, builds no program.
  it('draws the first aircraft in distress with programs built before it, the warm-up gone', async () => {
    const { page } = app;
    assert.ok(
      await pageBecomes(page, () => {
        const m = window.__vantorixPage.map;
        return performance.getEntriesByName('vantorix-warm-up').length === 1
          && !m.getSource('warm-up') && !m.getLayer('warm-up-scissor-on') && !m.getLayer('warm-up-scissor-off');
      }),
      'the warm-up\'s source and layers are gone',
    );
    // Every program the map builds from now on, with the layer it is built for.
    await page.evaluate(() => {
      const m = window.__vantorixPage.map;
      const p = m.painter;
      const useProgram = p.useProgram.bind(p);
      window.__builtFor = [];
      p.useProgram = (...args) => {
        const before = Object.keys(p.cache).length;
        const program = useProgram(...args);
        if (Object.keys(p.cache).length !== before) window.__builtFor.push(m.style._order[p.currentLayer]);
        return program;
      };
    });
    await page.locator('label[title="Aircraft"]').click();
    await page.waitForFunction(() => window.__vantorixPage.uiState.showAircraft === true);
    try {
      await pushUntil(
        update([aircraft('d15e55', 4, 45, { squawk: '7700' })]),
        () => window.__vantorixPage.map.queryRenderedFeatures({ layers: ['aircraft-emergency', 'aircraft-emergency-icon'] }).length >= 2,
        'the ring and the icon of the aircraft in distress',
      );
      const built = await page.evaluate(() => window.__builtFor);
      assert.deepEqual(built.filter((id) => /emergency/.test(id)), [], `programs built for ${built.join(', ')}`);
    } finally {
      // The chip off again, as the tests below start.
      await page.locator('label[title="Aircraft"]').click();
      await page.waitForFunction(() => window.__vantorixPage.uiState.showAircraft === false);
    }
  });

  it('draws pushed aircraft once the layer is on, moves them, and clears them when it is off', async () => {
    const { page } = app;
    await page.locator('label[title="Aircraft"]').click();
    await page.waitForFunction(() => window.__vantorixPage.uiState.showAircraft === true);

    await pushUntil(
      update([aircraft('4ca7b5', 10, 50, { callsign: 'EIN12' }), aircraft('a1b2c3', -3, 40, { squawk: '7700' })]),
      () => window.__vantorixPage.map.getSource('aircraft').serialize().data.features.length === 2,
      'the two aircraft of the first frame',
    );
    const first = new Map((await drawn(page)).map((f) => [f.id, f]));
    assert.deepEqual(first.get('4ca7b5').coords, [10, 50]);
    assert.equal(first.get('4ca7b5').props.callsign, 'EIN12');
    assert.equal(first.get('a1b2c3').props.emergency, true);

    // The next frame moves one aircraft a degree east and no longer carries the other one.
    await pushUntil(
      update([aircraft('4ca7b5', 11, 50, { callsign: 'EIN12' })]),
      () => {
        const fs = window.__vantorixPage.map.getSource('aircraft').serialize().data.features;
        return fs.length === 1 && Math.abs(fs[0].geometry.coordinates[0] - 11) < 1e-6;
      },
      'the aircraft at its new position',
    );

    await page.locator('label[title="Aircraft"]').click();
    await page.waitForFunction(
      () => {
        const p = window.__vantorixPage;
        return p.uiState.showAircraft === false && p.uiState.aircraft.size === 0 &&
          p.map.getSource('aircraft').serialize().data.features.length === 0;
      },
      null,
      { timeout: 10000 },
    );
  });

  // Every map redraw clears the WebGL canvas once. The window spans three of the layer's render
  // passes and many pulse periods; one retry allows for the day-night shade's minute update.
  it('leaves a still map with aircraft on, one of them in distress, without redraws', async () => {
    const { page } = app;
    if (!(await page.evaluate(() => window.__vantorixPage.uiState.showAircraft))) await page.locator('label[title="Aircraft"]').click();
    await page.waitForFunction(() => window.__vantorixPage.uiState.showAircraft === true);
    await pushUntil(
      update([aircraft('3c6444', 8, 50, { callsign: 'DLH1' }), aircraft('a1b2c3', 9, 51, { squawk: '7700' })]),
      () => window.__vantorixPage.map.getSource('aircraft').serialize().data.features.length === 2 &&
        document.querySelectorAll('.vx-pulse').length === 1,
      'the two parked aircraft and the ring of the one in distress',
    );
    const first = await redrawsOverThreePasses(page);
    const redraws = first === 0 ? 0 : await redrawsOverThreePasses(page);
    assert.equal(redraws, 0, `the still map was redrawn ${first} and ${redraws} times`);
    const paint = await page.evaluate(() => window.__vantorixPage.map.getPaintProperty('aircraft-emergency', 'circle-stroke-opacity'));
    assert.equal(paint, 0, 'the ring over the map stands in for the layer\'s own');
  });

  // The layer gives the map diffs (updateData): the map's worker must hold what the layer holds.
  it('gives the map the same aircraft as the layer holds, frame after frame', async () => {
    const { page } = app;
    if (!(await page.evaluate(() => window.__vantorixPage.uiState.showAircraft))) await page.locator('label[title="Aircraft"]').click();
    const fleet = Array.from({ length: 30 }, (_, i) => aircraft(`e${String(i).padStart(5, '0')}`, -20 + i, 45, { callsign: `EQ${i}` }));
    await pushUntil(update(fleet), () => window.__vantorixPage.map.getSource('aircraft').serialize().data.features.length === 30, 'the thirty aircraft');
    const next = fleet.slice(1).map((s, i) => ({ ...s, timePos: Date.now() / 1000, lon: i === 0 ? s.lon + 3 : s.lon }));
    next.push(aircraft('e99999', 25, 55, { callsign: 'EQNEW' }));
    await pushUntil(
      update(next),
      () => {
        const fs = window.__vantorixPage.map.getSource('aircraft').serialize().data.features;
        // The moved one eases onto its new position (smoothingMs) before it stands there.
        return fs.length === 30 && fs.some((f) => f.id === 'e99999') && !fs.some((f) => f.id === 'e00000') &&
          fs.find((f) => f.id === 'e00001')?.geometry.coordinates[0] === -16;
      },
      'the second frame, eased in',
    );
    await page.waitForFunction(() => window.__vantorixPage.map.getSource('aircraft').loaded());
    const { layer, map } = await page.evaluate(async () => {
      const source = window.__vantorixPage.map.getSource('aircraft');
      const strip = (fs) =>
        fs.map((f) => {
          const { ageMs, ...props } = f.properties;
          return { id: f.id, coords: f.geometry.coordinates, props };
        }).sort((a, b) => (a.id < b.id ? -1 : 1));
      return { layer: strip(source.serialize().data.features), map: strip((await source.getData()).features) };
    });
    assert.equal(map.length, 30);
    assert.deepEqual(map, layer);
    assert.deepEqual(layer.find((f) => f.id === 'e00001').coords, [-16, 45]);
  });
});

