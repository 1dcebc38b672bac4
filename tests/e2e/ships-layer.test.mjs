// The ships layer in Chromium against the headless shell, with frames pushed as `ships-update`
// events through the test hook: the map's own copy of the ships (its worker's, given diffs) is
// the layer's collection frame after frame, a ship in distress pulses with no aircraft in
// distress, and a still map with ships on is not redrawn. The backend's own frames (its table is
// empty here, and every frame is a full snapshot) are kept from the page, so that only the pushed
// ones reach it. Outside requests are answered from the fixtures or refused.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchLayerTestApp, pushUntil as pushFrame, redrawsOverThreePasses } from './harness.mjs';

const ship = (mmsi, lon, lat, extra = {}) => ({
  mmsi, lon, lat, sog: 12, cog: 90, hdg: 90, type: 70, name: `FW ${mmsi}`, lastSeen: Date.now(), ...extra,
});
const frame = (ships) => ({ ships });

// The layer's collection and the map worker's, by key, without what the map is not given again
// (the age and the report time of a ship that did not change on the map).
const bothCopies = (page) =>
  page.evaluate(async () => {
    const source = window.__vantorixPage.map.getSource('ships');
    const strip = (fs) =>
      fs.map((f) => {
        const { ageMs, lastSeen, ...props } = f.properties;
        return { id: f.id, coords: f.geometry.coordinates, props };
      }).sort((a, b) => a.id - b.id);
    return { layer: strip(source.serialize().data.features), map: strip((await source.getData()).features) };
  });

describe('ships layer', () => {
  let app;
  const pushUntil = (payload, check, what) => pushFrame(app, 'ships-update', payload, check, what);

  before(async () => {
    app = await launchLayerTestApp({ dropShipFrames: true });
    await app.page.waitForFunction(() => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('ships-layer')), null, { timeout: 30000 });
    await app.page.locator('label[title="Ships"]').click();
    await app.page.waitForFunction(() => window.__vantorixPage.uiState.showShips === true);
  });

  after(async () => {
    await app?.close();
  });

  it('gives the map the same ships as the layer holds, frame after frame', async () => {
    const { page } = app;
    const fleet = Array.from({ length: 40 }, (_, i) => ship(211000001 + i, -20 + i, 40 + (i % 10)));
    await pushUntil(frame(fleet), () => window.__vantorixPage.map.getSource('ships')?.serialize()?.data?.features?.length === 40, 'the forty ships');
    // One moves, one goes, one comes, the rest report again where they were: a diff of three.
    const next = fleet.slice(1).map((s, i) => ({ ...s, lastSeen: Date.now(), lon: i === 0 ? s.lon + 2 : s.lon }));
    next.push(ship(211000099, 30, 60));
    await pushUntil(
      frame(next),
      () => {
        const fs = window.__vantorixPage.map.getSource('ships').serialize().data.features;
        return fs.length === 40 && fs.some((f) => f.id === 211000099) && !fs.some((f) => f.id === 211000001);
      },
      'the second frame',
    );
    await page.waitForFunction(() => window.__vantorixPage.map.getSource('ships').loaded());
    const { layer, map } = await bothCopies(page);
    assert.equal(map.length, 40);
    assert.deepEqual(map, layer);
    assert.deepEqual(layer.find((s) => s.id === 211000002).coords, [-17, 41]);
  });

  it('pulses a ship in distress with no aircraft in distress, and leaves the still map unredrawn', async () => {
    const { page } = app;
    await pushUntil(
      frame([ship(211000201, 5, 50), ship(211000202, 6, 51, { navStatus: 14 })]),
      () => window.__vantorixPage.uiState.emergencyCounts.ships === 1 && document.querySelectorAll('.vx-pulse').length === 1,
      'the ring of the ship in distress',
    );
    assert.equal(await page.evaluate(() => window.__vantorixPage.uiState.emergencyCounts.aircraft || 0), 0);
    // Counted over three of the layer's passes; one retry allows for the day-night shade's minute update.
    const first = await redrawsOverThreePasses(page, { domain: 'ships' });
    const redraws = first === 0 ? 0 : await redrawsOverThreePasses(page, { domain: 'ships' });
    assert.equal(redraws, 0, `the still map was redrawn ${first} and ${redraws} times`);
    const rings = await page.evaluate(async () => {
      const p = window.__vantorixPage;
      const pulse = (await import(new URL('domains/aircraft/index.js', document.baseURI).href)).default.pulse;
      return { paint: p.map.getPaintProperty('ships-emergency', 'circle-stroke-opacity'), mode: pulse?.mode, counts: { ...p.uiState.emergencyCounts }, shown: document.querySelectorAll('.vx-pulse').length };
    });
    assert.equal(rings.paint, 0, `the ring over the map stands in for the layer's own: ${JSON.stringify(rings)}`);
  });
});
