// Live aircraft end to end: the app in the headless shell polls the loopback stand-in fakeworld
// through its endpoints table; switching the Aircraft chip on brings its synthetic traffic onto
// the map, a known aircraft moves between two updates, and switching the chip off clears them.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;

const features = (page) =>
  page.evaluate(() => window.__vantorixPage.map.getSource('aircraft')?.serialize()?.data?.features ?? []);

describe('live aircraft from the loopback stand-in', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let world;
  let app;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-fakeworld-'));
    world = await startFakeworld(dir);
    app = await launchApp({ env: { VANTORIX_ENDPOINTS: world.file }, beforeOpen: routeOutside });
    await app.page.waitForFunction(() => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('aircraft-layer')), null, {
      timeout: 30000,
    });
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('shows, moves and clears the aggregators aircraft', async () => {
    const { page } = app;
    assert.match(readFileSync(world.file, 'utf8'), /adsb_lol/);
    await page.locator('label[title="Aircraft"]').click();
    await page.waitForFunction(
      () => (window.__vantorixPage.map.getSource('aircraft')?.serialize()?.data?.features?.length ?? 0) > 50,
      null,
      { timeout: 60000 },
    );
    const [known] = await features(page);
    assert.ok(known.properties.id, 'a drawn aircraft carries its id');
    const reported = await page.evaluate((id) => {
      const a = window.__vantorixPage.uiState.aircraft.get(id);
      return [a.lon, a.lat];
    }, known.properties.id);

    // The stand-in moves every aircraft along its great circle: the next poll (15 s) reports it
    // somewhere else.
    await page.waitForFunction(
      ([id, [lon, lat]]) => {
        const f = window.__vantorixPage.uiState.aircraft.get(id);
        return !!f && (Math.abs(f.lon - lon) > 1e-4 || Math.abs(f.lat - lat) > 1e-4);
      },
      [known.properties.id, reported],
      { timeout: 60000 },
    );
    const status = await app.invoke('get_status');
    assert.ok(status.value.aircraft.count > 50, JSON.stringify(status.value.aircraft));

    await page.locator('label[title="Aircraft"]').click();
    await page.waitForFunction(
      () => {
        const p = window.__vantorixPage;
        return p.uiState.aircraft.size === 0 && p.map.getSource('aircraft').serialize().data.features.length === 0;
      },
      null,
      { timeout: 15000 },
    );
    assert.equal((await app.invoke('get_domain_enabled')).value.aircraft, false);
  });
});
