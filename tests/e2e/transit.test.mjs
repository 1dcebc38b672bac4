// Transit end to end against the loopback stand-in, through the real layer and Transit tab: the
// chip brings orange buses and green trains that move; Download on MTA draws its violet network
// and its stop-reporting trains run along the lines; a click on a vehicle opens its card; a key
// saved on a keyed agency's card turns its badge and brings its vehicles, which get_status counts.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;

// The drawn transit vehicles of the map in view: id, mode, agency and where they are drawn.
const drawnVehicles = (page) => page.evaluate(() => window.__vantorixPage.map.queryRenderedFeatures({ layers: ['ground-layer'] })
  .map((f) => ({ id: f.properties.id, mode: f.properties.mode, agency: f.properties.agency, lon: f.geometry.coordinates[0], lat: f.geometry.coordinates[1] })));

// Metres from a point to the nearest segment of any line of the shown network.
const metresFromNetwork = (page, points) => page.evaluate(async (points) => {
  const layer = (await import(new URL('domains/transit/index.js', document.baseURI).href)).default;
  const lines = [...layer.network.state.shapePoints.values()];
  return points.map(({ lat, lon }) => {
    const k = Math.cos((lat * Math.PI) / 180) * 111320;
    let best = Infinity;
    for (const line of lines) {
      for (let i = 1; i < line.length; i++) {
        const ax = line[i - 1][1] * k, ay = line[i - 1][0] * 111320, bx = line[i][1] * k, by = line[i][0] * 111320;
        const px = lon * k, py = lat * 111320;
        const dx = bx - ax, dy = by - ay;
        const t = dx || dy ? Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy))) : 0;
        best = Math.min(best, Math.hypot(px - ax - t * dx, py - ay - t * dy));
      }
    }
    return best;
  });
}, points);

const toastWith = (page, re) => page.waitForFunction((src) => [...document.querySelectorAll('#toast-stack .toast-text')]
  .some((t) => new RegExp(src).test(t.textContent)), re.source, { timeout: 60000 });

describe('transit against the loopback stand-in', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let world;
  let app;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-transit-'));
    world = await startFakeworld(dir);
    app = await launchApp({
      env: { VANTORIX_ENDPOINTS: world.file },
      beforeOpen: async (page) => {
        await routeOutside(page);
        await page.setViewportSize({ width: 1280, height: 800 });
      },
    });
    // The map has no style until the endpoints table is read: before then getLayer throws.
    await app.page.waitForFunction(() => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('ground-layer')), null, { timeout: 30000 });
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('draws orange buses and green trains once Transit is switched on, and they move', async () => {
    const { page } = app;
    await page.evaluate(() => window.__vantorixPage.map.jumpTo({ center: [-73.98, 40.75], zoom: 11 }));
    await page.click('label:has(#t-ground)');
    await app.waitForLog(/\[ground\] cycle: \d+\/\d+ feeds ok/, { timeoutMs: 45000 });
    await page.waitForFunction(() => window.__vantorixPage.uiState.visibleCounts.ground > 0, null, { timeout: 15000 });
    let first = [];
    for (let i = 0; i < 100 && !(first.some((v) => v.mode === 'bus') && first.some((v) => v.mode === 'subway')); i++) {
      await new Promise((r) => setTimeout(r, 100));
      first = await drawnVehicles(page);
    }
    assert.ok(first.some((v) => v.mode === 'bus') && first.some((v) => v.mode === 'subway'), `buses and trains drawn: ${JSON.stringify(first.slice(0, 5))}`);
    const colour = await page.evaluate(() => window.__vantorixPage.map.getPaintProperty('ground-layer', 'icon-color'));
    const flat = JSON.stringify(colour);
    assert.match(flat, /"subway"\],"#22c55e"/);
    assert.match(flat, /"bus"\],"#f97316"/);
    // The next poll moves the buses along their lines (6 m/s for 30 s).
    const before = new Map(first.filter((v) => v.mode === 'bus').map((v) => [v.id, v]));
    await app.waitForLog(/\[ground\] cycle: \d+\/\d+ feeds ok/, { timeoutMs: 45000, from: app.stderr().length });
    let moved = 0;
    for (let i = 0; i < 50 && moved < 5; i++) {
      await new Promise((r) => setTimeout(r, 100));
      moved = (await drawnVehicles(page)).filter((v) => {
        const b = before.get(v.id);
        return b && Math.hypot(b.lat - v.lat, b.lon - v.lon) > 1e-4;
      }).length;
    }
    assert.ok(moved >= 5, `buses that moved between two polls: ${moved} of ${before.size}`);
  });

  it('downloads the MTA network from its card, draws its lines and runs its trains along them', async () => {
    const { page } = app;
    await page.click('#settings-btn');
    await page.click('.tab-btn[data-tab="transit"]');
    const us = page.locator('.transit-country-section', { has: page.locator('.transit-country-name', { hasText: 'United States' }) });
    await us.locator('.transit-country-expand').click();
    const mta = page.locator('.api-card[data-agency-id="mta_nyc"]');
    const button = mta.locator('.api-card-actions button', { hasText: 'Download' });
    // The button is disabled while the download runs; the stand-in can answer before a loaded
    // machine gets round to looking, so the page notes whether it ever was.
    await button.waitFor();
    await page.evaluate(() => {
      const card = document.querySelector('.api-card[data-agency-id="mta_nyc"]');
      window.__mtaButtonDisabled = false;
      new MutationObserver(() => {
        if (card.querySelector('.api-card-actions button')?.disabled) window.__mtaButtonDisabled = true;
      }).observe(card, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled'] });
    });
    await button.click();
    await toastWith(page, /^mta_nyc ready — [1-9]\d* stops, [1-9]\d* shape points\. Network shown automatically/);
    assert.equal(await page.evaluate(() => window.__mtaButtonDisabled), true, 'the Download button was disabled while it ran');
    const text = await page.evaluate(() => [...document.querySelectorAll('#toast-stack .toast-text')].map((t) => t.textContent).find((t) => t.startsWith('mta_nyc ready')));
    const [, stops, points] = text.match(/(\d+) stops, (\d+) shape points/);
    assert.ok(Number(stops) > 50 && Number(points) > 100, text);
    await mta.locator('.api-card-status', { hasText: /✓ \d+ stops/ }).waitFor({ timeout: 10000 });
    await page.click('#settings-close');
    await page.waitForFunction(() => window.__vantorixPage.map.queryRenderedFeatures({ layers: ['static-transit-shapes-layer'] }).length > 0, null, { timeout: 15000 });
    const lineColour = await page.evaluate(() => window.__vantorixPage.map.queryRenderedFeatures({ layers: ['static-transit-shapes-layer'] })[0].properties.color);
    assert.equal(lineColour, 'hsl(280, 65%, 60%)');  // violet
    // The stop-reporting trains that are between two stations are drawn on the lines, not on the
    // straight chord between the stations (the stand-in's lines bend some 90 m away from it).
    let trains = [];
    let off = [];
    for (let i = 0; i < 40; i++) {
      trains = await page.evaluate(() => [...window.__vantorixPage.uiState.ground.values()].filter((v) => v.agencyId === 'mta_nyc' && v.mode === 'subway' && v.prevStopLat != null));
      if (trains.length >= 3) break;
      await new Promise((r) => setTimeout(r, 1000));
    }
    assert.ok(trains.length >= 3, `trains in transit between stops: ${trains.length}`);
    const ids = new Set(trains.map((t) => t.id));
    const drawn = (await drawnVehicles(page)).filter((v) => ids.has(v.id));
    assert.ok(drawn.length >= 3, `trains in transit drawn: ${drawn.length}`);
    off = (await metresFromNetwork(page, drawn)).filter((m) => m > 25);
    assert.equal(off.length, 0, `trains drawn off the lines by ${off.map(Math.round).join(', ')} m`);
    // And they glide: drawn a little further along a moment later, between two polls.
    const at = new Map(drawn.map((v) => [v.id, v]));
    await new Promise((r) => setTimeout(r, 3000));
    const later = (await drawnVehicles(page)).filter((v) => at.has(v.id) && Math.hypot(at.get(v.id).lat - v.lat, at.get(v.id).lon - v.lon) > 1e-6);
    assert.ok(later.length > 0, 'no train moved along its line within 3 s');
  });

  it('opens the card of a vehicle that is clicked', async () => {
    const { page } = app;
    await page.evaluate(() => window.__vantorixPage.map.jumpTo({ center: [-73.98, 40.75], zoom: 12 }));
    await page.evaluate(() => new Promise((r) => {
      const m = window.__vantorixPage.map;
      if (m.loaded() && !m.isMoving()) r();
      else m.once('idle', r);
    }));
    const target = await page.evaluate(() => {
      const m = window.__vantorixPage.map;
      const r = m.getCanvas().getBoundingClientRect();
      const all = m.queryRenderedFeatures({ layers: ['ground-layer'] });
      // A bus away from the chrome and from other vehicles, so that the click meets only it.
      for (const f of all) {
        if (f.properties.mode !== 'bus') continue;
        const p = m.project(f.geometry.coordinates);
        if (p.x < 380 || p.x > r.width - 380 || p.y < 160 || p.y > r.height - 160) continue;
        const near = m.queryRenderedFeatures([[p.x - 14, p.y - 14], [p.x + 14, p.y + 14]], { layers: ['ground-layer'] });
        if (near.length === 1) return { id: f.properties.id, x: r.left + p.x, y: r.top + p.y };
      }
      return null;
    });
    assert.ok(target, 'a bus on its own in the middle of the map');
    await page.mouse.click(target.x, target.y);
    await page.waitForSelector('#details:not([hidden])', { timeout: 10000 });
    assert.match(await page.textContent('#details-body h3'), /^🚌 MTA bus$/);
    const body = await page.textContent('#details-body');
    assert.ok(body.includes(`Vehicle ID${target.id}`), body);
    assert.match(body, /Routemta_nyc-R\d/);
    assert.match(body, /Last update(just now|\d+ min ago)/);
    await page.click('#details-close');
  });

  it('turns a keyed agency live once its key is saved on its card, and get_status counts its vehicles', async () => {
    const { page } = app;
    await page.click('#settings-btn');
    await page.click('.tab-btn[data-tab="transit"]');
    const card = page.locator('.api-card[data-agency-id="trimet_portland"]');
    await card.waitFor({ timeout: 10000 });
    assert.equal(await card.locator('.api-card-status').first().textContent(), 'needs your key');
    await card.locator('input.transit-key-input').click();
    await page.keyboard.type('stand-in key & #1', { delay: 20 });
    await card.locator('button.transit-key-save').click();
    await toastWith(page, /^Key saved for trimet_portland\./);
    await card.locator('.api-card-status', { hasText: 'live · your key' }).waitFor({ timeout: 10000 });
    await page.click('#settings-close');
    const from = app.stderr().length;
    await app.waitForLog(/\[ground\] cycle: \d+\/\d+ feeds ok keyed=\[trimet_portland\]/, { timeoutMs: 45000, from });
    await page.waitForFunction(() => [...window.__vantorixPage.uiState.ground.values()].some((v) => v.agencyId === 'trimet_portland'), null, { timeout: 10000 });
    const status = await app.invoke('get_status');
    assert.equal(status.ok, true);
    const held = await page.evaluate(() => window.__vantorixPage.uiState.ground.size);
    const trimet = await page.evaluate(() => [...window.__vantorixPage.uiState.ground.values()].filter((v) => v.agencyId === 'trimet_portland').length);
    assert.ok(trimet > 0);
    assert.equal(status.value.ground.enabled, true);
    assert.ok(status.value.ground.count >= held, `status counts ${status.value.ground.count}, the page holds ${held}`);
    assert.equal(status.value.ground.feedsFailed, 0);
    // The key went into the query percent-encoded, and no log line shows it.
    assert.doesNotMatch(app.stderr(), /stand-in key/);
  });
});
