// The aircraft look-ups end to end in the headless shell against the loopback stand-in: with a
// stand-in RadarBox key and premium on, the paid provider's fleet joins the map; clicking an
// aircraft shows its route with progress, the dashed line and the winds aloft, and its registry
// block with a photo; a late reply for an aircraft left behind is dropped; a click on empty map
// clears the line; a refused key reaches the aircraft status.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';
import { premiumKeys, openCard, standInBase } from './lookups-helpers.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;

describe('aircraft look-ups and the premium provider', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let world;
  let app;
  const control = (q) => fetch(`${standInBase(world.file)}/control/lookups?${q}`).then((r) => r.json());

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-lookups-'));
    world = await startFakeworld(dir);
    premiumKeys(join(dir, 'data'));
    app = await launchApp({ env: { VANTORIX_ENDPOINTS: world.file, XDG_DATA_HOME: join(dir, 'data') }, beforeOpen: routeOutside });
    await app.page.waitForFunction(() => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('aircraft-layer')), null, { timeout: 30000 });
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('brings the premium fleet into the view and fills the card', { timeout: 240000 }, async () => {
    const { page } = app;
    await page.locator('label[title="Aircraft"]').click();
    await page.evaluate(() => window.__vantorixPage.map.jumpTo({ center: [4, 50], zoom: 4 }));
    // The poll asks once a minute, over the box the page sent; its aircraft carry ids of their own.
    const polled = /\[premium\/radarbox\] (\d+) aircraft in view \(credits cost \d+\)/;
    for (let waited = 0; !polled.test(app.stderr()); waited += 1000) {
      assert.ok(waited < 100000, 'no premium poll in 100 s');
      await page.waitForTimeout(1000);
    }
    assert.ok(Number(app.stderr().match(polled)[1]) > 0);
    await page.waitForFunction(() => [...window.__vantorixPage.uiState.aircraft.keys()].filter((id) => /^f0[0-9a-f]{4}$/.test(id)).length > 20, null, { timeout: 10000 });

    const ac = await openCard(page);
    const body = page.locator('#details-body');
    await page.waitForFunction(() => document.querySelectorAll('#details-body .route-airport').length === 2, null, { timeout: 15000 });
    const codes = await body.locator('.route-airport-code').allTextContents();
    assert.equal(codes.length, 2);
    assert.notEqual(codes[0], codes[1]);
    await body.locator('.fp-bar').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('#details-body .rw-row').length === 3, null, { timeout: 15000 });
    assert.match(await body.locator('.rw-title').textContent(), /^Route weather — winds aloft \(FL\d+\)$/);
    assert.equal(await body.locator('.rw-seg').count(), 5);
    const line = await page.evaluate(() => window.__vantorixPage.map.getSource('flight-route').serialize().data.features.length);
    assert.equal(line, 1);
    assert.equal(await page.evaluate(() => window.__vantorixPage.uiState.routeAircraftId), ac.id);

    await page.waitForFunction(() => !!document.querySelector('#details-body .info-sep'), null, { timeout: 15000 });
    assert.equal(await body.locator('.info-sep').textContent(), 'Aircraft registry');
    const photo = body.locator('img.aircraft-photo');
    if (await photo.count()) {
      await page.waitForFunction(() => document.querySelector('#details-body img.aircraft-photo')?.naturalWidth > 0, null, { timeout: 10000 });
      assert.match(await body.locator('.photo-credit').textContent(), /^Source: (adsbdb \(tail-specific\)|Wikipedia: .+)$/);
    } else {
      assert.equal(await body.locator('.photo-credit').textContent(), 'No photo on file for this aircraft or type.');
    }

    // A slow registry: the card moves on to another aircraft, whose answers come in time; the
    // first aircraft's late route changes nothing.
    await control('service=adsbdb&fault=slow8');
    const slow = await openCard(page, [ac.id]);
    await control('service=adsbdb&fault=none');
    const next = await openCard(page, [ac.id, slow.id]);
    await page.waitForFunction(() => document.querySelectorAll('#details-body .route-airport').length === 2, null, { timeout: 15000 });
    const shown = await body.locator('.route-airport-code').allTextContents();
    await page.waitForTimeout(10000);
    assert.deepEqual(await body.locator('.route-airport-code').allTextContents(), shown);
    assert.equal(await body.locator('.route-banner').count(), 1);
    assert.equal(await page.evaluate(() => window.__vantorixPage.uiState.routeAircraftId), next.id);

    // A click on empty map closes the card and clears the line.
    const empty = await page.evaluate(() => {
      const map = window.__vantorixPage.map;
      const r = map.getCanvas().getBoundingClientRect();
      for (let y = r.height - 100; y > 150; y -= 20) {
        for (let x = 100; x < r.width - 450; x += 20) {
          if (document.elementFromPoint(r.left + x, r.top + y) === map.getCanvas() && !map.queryRenderedFeatures([[x - 12, y - 12], [x + 12, y + 12]]).some((f) => f.layer.type !== 'background' && f.layer.type !== 'fill' && f.layer.type !== 'raster')) {
            return { x: r.left + x, y: r.top + y };
          }
        }
      }
      return null;
    });
    assert.ok(empty, 'no empty spot on the map');
    await page.mouse.click(empty.x, empty.y);
    await page.waitForFunction(() => window.__vantorixPage.map.getSource('flight-route').serialize().data.features.length === 0, null, { timeout: 5000 });

    // The provider refuses the key: its error reaches the aircraft status at the next poll.
    await control('service=radarbox&fault=401');
    await page.waitForFunction(async () => {
      const s = await window.__VANTORIX__.core.invoke('get_status');
      return s?.aircraft?.premiumLastError === 'RadarBox HTTP 401 Unauthorized';
    }, null, { timeout: 75000, polling: 2000 });
  });
});
