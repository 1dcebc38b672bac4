// Ships from the gateway's snapshot: with the stand-in's snapshot secret set and no stream key,
// switching the Ships chip on makes the importer take the full snapshot from the stand-in's
// static tree, and its ships on the open-ocean lanes appear on the map with the source "snapshot".
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
// The stand-in's test secret (tools/fakeworld/snapshot_tree.hpp); the app's own default is the placeholder.
const STAND_IN_SECRET = '5e4d3c2b1a09f8e7d6c5b4a3928170615f4e3d2c1b0a99887766554433221100';

describe('ships from the gateway snapshot', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let world;
  let app;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-snapshot-'));
    world = await startFakeworld(dir);
    app = await launchApp({
      env: { VANTORIX_ENDPOINTS: world.file, VANTORIX_GATEWAY_TEST_ROOT: world.root, VANTORIX_SNAPSHOT_SECRET: STAND_IN_SECRET },
      beforeOpen: routeOutside,
    });
    await app.page.waitForFunction(() => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('ships-layer')), null, { timeout: 30000 });
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('draws the snapshot ships once Ships is switched on', async () => {
    const { page } = app;
    await page.locator('label[title="Ships"]').click();
    // The importer waits 20 s after start, then polls the switch every 5 s.
    await app.waitForLog(/\[ships-snap\] full · 2400 ships · generated [^·]+ · 2400 imported · \d+ KB/, { timeoutMs: 90000 });
    await page.waitForFunction(
      () => [...window.__vantorixPage.uiState.ships.values()].filter((s) => s.source === 'snapshot').length > 100,
      null,
      { timeout: 30000 },
    );
    // The mid-Atlantic lane is covered by no live stand-in: what is drawn there came from the snapshot.
    await page.evaluate(() => window.__vantorixPage.map.jumpTo({ center: [-45, 28], zoom: 3.5 }));
    await page.waitForFunction(
      () => {
        const p = window.__vantorixPage;
        return p.map.queryRenderedFeatures({ layers: ['ships-layer'] }).some((f) => String(f.properties.name).startsWith('SNAPSHOT '));
      },
      null,
      { timeout: 30000 },
    );
    const status = await app.invoke('get_status');
    assert.equal(status.value.ships.snapshotCount, 2400, JSON.stringify(status.value.ships));
    assert.ok(status.value.ships.snapshotGenerated > 1_700_000_000);
    assert.doesNotMatch(app.stderr(), new RegExp(STAND_IN_SECRET.slice(0, 16)));
  });
});
