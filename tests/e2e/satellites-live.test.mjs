// Satellites end to end in the headless shell: the catalogue task fetches the stand-in's
// element groups, switching the Satellites chip on draws satellites that move between two
// renders, a click on one opens the details card with its orbit figures, and get_status counts
// the catalogue.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;

const satFeatures = (page) =>
  page.evaluate(() => window.__vantorixPage.map.getSource('satellites')?.serialize()?.data?.features ?? []);

describe('satellites from the loopback stand-in', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let world;
  let app;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-sats-'));
    world = await startFakeworld(dir);
    app = await launchApp({ env: { VANTORIX_ENDPOINTS: world.file }, beforeOpen: routeOutside });
    await app.page.waitForFunction(() => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('satellites-layer')), null, { timeout: 30000 });
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('draws moving satellites, opens a card with orbit figures and counts them', async () => {
    const { page } = app;
    await page.locator('label[title="Satellites"]').click();
    // The seed comes first; the stand-in's 12,000 sets replace it once the first round is done.
    await page.waitForFunction(() => (window.__vantorixPage.uiState.satellites?.length ?? 0) >= 12000, null, { timeout: 60000 });
    // Drawn from the stand-in's catalogue (its constellation), not from the seed any more.
    await page.waitForFunction(
      () => (window.__vantorixPage.map.getSource('satellites')?.serialize()?.data?.features ?? []).some((f) => f.properties.name.startsWith('STARLINK-')),
      null,
      { timeout: 30000 },
    );
    // The page thread only hands the tick over: the positions come from the worker.
    await page.waitForFunction(() => (window.__vantorixPage.uiState._satStats?.renders ?? 0) >= 2, null, { timeout: 30000 });
    assert.equal(await page.evaluate(() => window.__vantorixPage.uiState._satStats.viaWorker), true, 'propagated in the worker');
    // A low orbit: a geostationary one barely moves between two renders.
    const first = (await satFeatures(page)).find((f) => f.properties.name.startsWith('STARLINK-'));
    assert.ok(/^\d+$/.test(first.properties.satId), JSON.stringify(first.properties));
    const before = first.geometry.coordinates;
    await page.waitForFunction(
      ([id, [lon, lat]]) => {
        const f = window.__vantorixPage.map.getSource('satellites').serialize().data.features.find((x) => x.properties.satId === id);
        return !!f && (Math.abs(f.geometry.coordinates[0] - lon) > 1e-3 || Math.abs(f.geometry.coordinates[1] - lat) > 1e-3);
      },
      [first.properties.satId, before],
      { timeout: 20000 },
    );

    // With nothing selected the orbit and footprint sources stay empty: a pass does not write
    // them again (every write makes the map re-tile the source and redraw).
    const emptyWrites = await page.evaluate(async () => {
      const p = window.__vantorixPage;
      let writes = 0;
      for (const id of ['sat-orbit', 'sat-footprint', 'sat-footprint-outline']) {
        const src = p.map.getSource(id);
        const set = src.setData.bind(src);
        src.setData = (d) => {
          writes++;
          return set(d);
        };
      }
      const stats = p.uiState._satStats;
      const from = stats.renders;
      await new Promise((r) => {
        const poll = () => (stats.renders >= from + 2 ? r() : setTimeout(poll, 100));
        poll();
      });
      return writes;
    });
    assert.equal(emptyWrites, 0, 'the empty orbit and footprint sources were written again');

    // Click where a satellite is drawn (the map is still at world view).
    const target = await page.evaluate(() => {
      const p = window.__vantorixPage;
      const box = p.map.getCanvas().getBoundingClientRect();
      // Clear of the legend (bottom left), the status card (top right) and the top bar.
      for (const f of p.map.queryRenderedFeatures({ layers: ['satellites-layer'] })) {
        const pt = p.map.project(f.geometry.coordinates);
        if (pt.x > 300 && pt.y > 100 && pt.x < box.width - 300 && pt.y < box.height - 100) {
          return { x: box.left + pt.x, y: box.top + pt.y, id: f.properties.satId };
        }
      }
      return null;
    });
    assert.ok(target, 'a satellite is drawn inside the view');
    await page.mouse.click(target.x, target.y);
    const card = page.locator('#details-body');
    await card.getByText('Period').waitFor({ timeout: 10000 });
    const text = await card.textContent();
    for (const label of ['Satellite', 'Position now', 'Orbit', 'Class', 'Inclination', 'Apogee / Perigee', 'NORAD #']) {
      assert.ok(text.includes(label), `${label} in ${text}`);
    }
    await card.getByText('Catalog (SATCAT)').waitFor({ timeout: 10000 });
    await page.waitForFunction(() => (window.__vantorixPage.map.getSource('sat-orbit')?.serialize()?.data?.features?.length ?? 0) === 1, null, { timeout: 10000 });

    const status = await app.invoke('get_status');
    assert.equal(status.value.satellites.count, 12000, JSON.stringify(status.value.satellites));
    assert.equal(status.value.satellites.source, 'celestrak');
    await page.screenshot({ path: join(process.env.VANTORIX_BUILD_DIR ?? dir, 'satellites.png') });
  });
});
