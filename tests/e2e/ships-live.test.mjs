// Live ships end to end: the app's AIS stream connects to the loopback stand-in's WebSocket
// endpoint once a key is saved; switching the Ships chip on draws its synthetic ships, a known
// ship moves between two updates, its details card shows its name, get_status counts them, and
// switching the chip off clears them.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;

describe('live ships from the loopback stand-in', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let world;
  let app;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-fakeworld-'));
    world = await startFakeworld(dir);
    // The stream is wss:// to the stand-in: the app trusts the stand-in's root beside the system store.
    app = await launchApp({ env: { VANTORIX_ENDPOINTS: world.file, VANTORIX_GATEWAY_TEST_ROOT: world.root }, beforeOpen: routeOutside });
    await app.page.waitForFunction(() => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('ships-layer')), null, { timeout: 30000 });
    const saved = await app.invoke('save_api_keys_store', {
      store: { activeProfileId: 'p1', keyFailover: false, profiles: [{ id: 'p1', name: 'Test', aisStreamKey: 'stand-in-key' }] },
    });
    assert.ok(saved.ok !== false, JSON.stringify(saved));
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('shows, moves, details and clears the stream ships', async () => {
    const { page } = app;
    assert.match(readFileSync(world.file, 'utf8'), /"aisstream": "wss:\/\/127\.0\.0\.1:\d+"/);
    await page.locator('label[title="Ships"]').click();
    // A ship under way (moving on its lane) with a name from the stand-in: names come with the
    // ships' static reports, which can follow the first frame that draws them.
    await page.waitForFunction(
      () => {
        const fs = window.__vantorixPage.map.getSource('ships')?.serialize()?.data?.features ?? [];
        return fs.length > 50 && fs.some((x) => x.properties.sog > 1 && String(x.properties.name).startsWith('FW '));
      },
      null,
      { timeout: 60000 },
    );
    const known = await page.evaluate(() => {
      const fs = window.__vantorixPage.map.getSource('ships').serialize().data.features;
      const f = fs.find((x) => x.properties.sog > 1 && String(x.properties.name).startsWith('FW '));
      return f && { mmsi: f.properties.mmsi, name: f.properties.name, lon: f.properties.lon, lat: f.properties.lat };
    });
    assert.ok(known, 'a moving named ship is drawn');
    await page.waitForFunction(
      ([mmsi, lon, lat]) => {
        const s = window.__vantorixPage.uiState.ships.get(mmsi);
        return !!s && (Math.abs(s.lon - lon) > 1e-6 || Math.abs(s.lat - lat) > 1e-6);
      },
      [known.mmsi, known.lon, known.lat],
      { timeout: 60000 },
    );
    // Click the ship on the map as a person would: centre the map on it, then click its icon.
    await page.evaluate((mmsi) => {
      const p = window.__vantorixPage;
      const s = p.uiState.ships.get(mmsi);
      p.map.jumpTo({ center: [s.lon, s.lat], zoom: 7 });
    }, known.mmsi);
    await page.waitForFunction(
      (mmsi) => {
        const p = window.__vantorixPage;
        const c = p.map.getCenter();
        const pt = p.map.project(c);
        return p.map.queryRenderedFeatures(pt, { layers: ['ships-layer'] }).some((f) => f.properties.mmsi === mmsi) ||
          p.map.queryRenderedFeatures([[pt.x - 12, pt.y - 12], [pt.x + 12, pt.y + 12]], { layers: ['ships-layer'] }).length > 0;
      },
      known.mmsi,
      { timeout: 20000 },
    );
    const target = await page.evaluate((mmsi) => {
      const p = window.__vantorixPage;
      const s = p.uiState.ships.get(mmsi);
      const c = p.map.project([s.lon, s.lat]);
      const r = p.map.getCanvas().getBoundingClientRect();
      const hits = p.map.queryRenderedFeatures([[c.x - 12, c.y - 12], [c.x + 12, c.y + 12]], { layers: ['ships-layer'] });
      const hit = hits.find((f) => f.properties.mmsi === mmsi) ?? hits[0];
      const pt = p.map.project(hit.geometry.coordinates);
      return { x: r.left + pt.x, y: r.top + pt.y, name: hit.properties.name };
    }, known.mmsi);
    known.name = target.name ?? known.name;
    await page.mouse.click(target.x, target.y);
    await page.waitForFunction(() => /MMSI/.test(document.getElementById('details-body')?.textContent ?? ''), null, { timeout: 10000 });
    const card = await page.locator('#details-body').textContent();
    assert.match(card, /Name\s*FW [A-Z]+ \d+/, card);
    // The photo row asks get_ship_photo; the stand-in's photo services answer with its picture.
    await page.waitForFunction(
      () => {
        const img = document.querySelector('#details-body .ship-photo img');
        return !!img && img.complete && img.naturalWidth > 0;
      },
      null,
      { timeout: 30000 },
    );
    assert.match(await page.locator('#details-body .ship-photo').textContent(), /Source: /);

    const status = await app.invoke('get_status');
    assert.ok(status.value.ships.count > 50, JSON.stringify(status.value.ships));
    assert.equal(status.value.ships.connected, true);
    // The ships came over the stand-in's TLS listener, trusted through the test seam.
    assert.match(app.stderr(), /\[ships\] AISStream TLS trusts the loopback stand-in's root beside the system store/);
    const base = JSON.parse(readFileSync(world.file, 'utf8')).adsb_lol.match(/^http:\/\/127\.0\.0\.1:\d+/)[0];
    const stream = await (await fetch(`${base}/control/ships`)).json();
    assert.ok(stream.tlsConnections >= 1, JSON.stringify(stream));

    await page.locator('label[title="Ships"]').click();
    await page.waitForFunction(
      () => {
        const p = window.__vantorixPage;
        return p.uiState.ships.size === 0 && p.map.getSource('ships').serialize().data.features.length === 0;
      },
      null,
      { timeout: 20000 },
    );
    assert.equal((await app.invoke('get_domain_enabled')).value.ships, false);
  });
});
