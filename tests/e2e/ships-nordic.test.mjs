// Ships from the national AIS feeds: with no AIS stream key saved, switching the Ships chip on
// draws ships from the Norwegian TCP stream and the Finnish REST feed of the loopback stand-in,
// and their rows carry the feeds' sources.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;

describe('ships from the national feeds without a stream key', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let world;
  let app;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-nordic-'));
    world = await startFakeworld(dir);
    const { file } = world;
    const endpoints = JSON.parse(readFileSync(file, 'utf8'));
    assert.match(endpoints.kystverket_ais, /^tcp:\/\/127\.0\.0\.1:\d+$/);
    app = await launchApp({ env: { VANTORIX_ENDPOINTS: file }, beforeOpen: routeOutside });
    await app.page.waitForFunction(() => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('ships-layer')), null, { timeout: 30000 });
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('draws Norwegian and Finnish ships', async () => {
    const { page } = app;
    await page.locator('label[title="Ships"]').click();
    await app.waitForLog(/\[ais-no\] connected to Kystverket 127\.0\.0\.1:\d+/, { timeoutMs: 30000 });
    // Norwegian MMSIs start with 257-259, Finnish ones with 230.
    await page.waitForFunction(
      () => {
        const ships = [...window.__vantorixPage.uiState.ships.values()];
        const no = ships.filter((s) => /^25[789]/.test(String(s.mmsi)) && s.source === 'kystverket').length;
        const fi = ships.filter((s) => /^230/.test(String(s.mmsi)) && s.source === 'digitraffic').length;
        return no > 100 && fi > 100;
      },
      null,
      { timeout: 90000 },
    );
    const named = await page.evaluate(() =>
      [...window.__vantorixPage.uiState.ships.values()].filter((s) => s.source === 'kystverket' && s.name).length,
    );
    assert.ok(named > 0, 'Norwegian static data reaches the ships');
    // Look at the Nordic seas as a person would, and wait for the layer to draw them.
    await page.evaluate(() => window.__vantorixPage.map.jumpTo({ center: [18, 64], zoom: 3.5 }));
    await page.waitForFunction(
      () => (window.__vantorixPage.map.getSource('ships')?.serialize()?.data?.features?.length ?? 0) >= 150, // the layer's default budget draws 200
      null,
      { timeout: 30000 },
    );
    const status = await app.invoke('get_status');
    assert.ok(status.value.ships.count > 200, JSON.stringify(status.value.ships));
  });
});
