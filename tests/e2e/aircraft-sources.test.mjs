// Every aircraft source end to end in the headless shell against the loopback stand-in: gliders
// from the glider network's stream, an aircraft only OpenSky reports, the full details card of a
// glider on a click, and the health while OpenSky refuses for its rate (the community feeds keep
// the feeds healthy: the dot stays green, the health row says "rate-limited", the card "(OS ltd)").
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;

async function control(world, path) {
  const { readFileSync } = await import('node:fs');
  const base = JSON.parse(readFileSync(world.file, 'utf8')).adsb_lol.replace(/\/aggregator-a$/, '');
  const res = await fetch(base + path);
  return res.json();
}

describe('aircraft from every source', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let world;
  let app;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-sources-'));
    // Fewer flights than the page keeps, so that every source's aircraft reach it.
    world = await startFakeworld(dir, fakeworldBin, ['--scale', '0.3']);
    app = await launchApp({ env: { VANTORIX_ENDPOINTS: world.file }, beforeOpen: routeOutside });
    await app.page.waitForFunction(() => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('aircraft-layer')), null, {
      timeout: 30000,
    });
    await app.page.locator('label[title="Aircraft"]').click();
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('draws gliders and an aircraft only OpenSky reports', async () => {
    const { page } = app;
    // The glider feed asks for the beacons around the view (at most 2,500 km out): over the sites
    // near Bern, what the page was sent.
    await page.evaluate(() => window.__vantorixPage.map.jumpTo({ center: [7.45, 47.05], zoom: 9 }));
    await page.waitForFunction(
      () => ['flr:dd1a01', '4b0a10', 'ogn:0a1b2c', '4b1f01'].every((id) => window.__vantorixPage.uiState.aircraft.has(id)),
      null,
      { timeout: 120000 },
    );
    const held = await page.evaluate(() => [...window.__vantorixPage.uiState.aircraft.keys()]);
    // Opted out in the device database, or no-tracking and stealth in the beacon: never sent.
    for (const hidden of ['flr:dd1a09', 'flr:dd1a0b', 'flr:dd1a0c', 'dd1a09']) assert.ok(!held.includes(hidden), hidden);
    // The map draws them: gliders, the ICAO-addressed tow plane keyed by its address, the
    // balloon's tracker apart from ICAO ids, and OpenSky's own aircraft.
    await page.waitForFunction(
      () => {
        const ids = (window.__vantorixPage.map.getSource('aircraft')?.serialize()?.data?.features ?? []).map((f) => String(f.properties.id));
        return ['flr:dd1a01', '4b0a10', 'ogn:0a1b2c', '4b1f01'].every((id) => ids.includes(id));
      },
      null,
      { timeout: 30000 },
    );
  });

  it('opens the full card of a clicked glider', async () => {
    const { page } = app;
    await page.evaluate(() => window.__vantorixPage.map.jumpTo({ center: [7.42, 47.18], zoom: 10 }));
    // Clicked where the page draws it, once it has been drawn there.
    let opened = false;
    for (let i = 0; i < 10 && !opened; i++) {
      const at = await page.evaluate(() => {
        const m = window.__vantorixPage.map;
        const f = (m.getSource('aircraft')?.serialize()?.data?.features ?? []).find((x) => x.properties.id === 'flr:dd1a01');
        if (!f) return null;
        const p = m.project(f.geometry.coordinates);
        const r = m.getCanvas().getBoundingClientRect();
        return { x: r.left + p.x, y: r.top + p.y };
      });
      if (at) {
        await page.mouse.click(at.x, at.y);
        opened = await page
          .waitForFunction(() => document.querySelector('#details-body h3')?.textContent === 'Aircraft HB-1841', null, { timeout: 3000 })
          .then(() => true, () => false);
      }
      if (!opened) await page.waitForTimeout(1000);
    }
    assert.ok(opened, 'the card of HB-1841 opened');
    const card = await page.evaluate(() => {
      const body = document.querySelector('#details-body');
      const rows = {};
      for (const r of body.querySelectorAll('.row')) {
        const k = r.querySelector('.k')?.textContent;
        if (k) rows[k] = { v: r.querySelector('.v')?.textContent, mark: r.dataset.acTypeRow ?? null };
      }
      return {
        rows,
        sections: [...body.querySelectorAll('.details-section')].map((s) => s.textContent),
        follow: body.querySelector('.details-follow')?.textContent ?? null,
      };
    });
    assert.equal(card.rows['Data source'].v, 'OGN/FLARM');
    assert.equal(card.rows.Callsign.v, 'HB-1841');
    assert.equal(card.rows.ICAO24.v, 'flr:dd1a01');
    assert.equal(card.rows.Type.v, 'Discus 2 · glider');
    assert.equal(card.rows.Type.mark, 'flr:dd1a01');
    assert.equal(card.rows['On ground'].v, 'no');
    assert.match(card.rows['Altitude (baro)'].v, /^\d+ m$/);
    assert.deepEqual(card.sections, ['In flight', 'Status']);
    assert.equal(card.follow, '☆ Follow');
  });

  it('stays healthy while OpenSky refuses for its rate', async () => {
    const { page } = app;
    await control(world, '/control/opensky?status=429&count=100000');
    let status;
    for (let i = 0; i < 120; i++) {
      status = (await app.invoke('get_status')).value.aircraft;
      if (status.rateLimited) break;
      await page.waitForTimeout(1000);
    }
    assert.equal(status.rateLimited, true, JSON.stringify(status));
    assert.equal(status.ok, true, 'the community feeds keep delivering');
    assert.equal(status.lastError, 'OpenSky: rate_limited');
    assert.equal(status.authMode, 'anonymous');
    await page.waitForFunction(() => document.getElementById('status-rows')?.textContent.includes('(OS ltd)'), null, { timeout: 30000 });
    // The card of the glider covers the status card: closed first, as a person would.
    await page.locator('#details-close').click();
    await page.locator('#status').click();
    await page.waitForFunction(
      () => [...document.querySelectorAll('#health-body .health-row')].some((r) => r.querySelector('.health-name')?.textContent.includes('Aircraft') && r.querySelector('.health-state')?.textContent === 'rate-limited'),
      null,
      { timeout: 30000 },
    );
    // Aircraft keep moving: the stand-in's aircraft come on from the community feeds.
    const before = (await app.invoke('get_status')).value.aircraft.lastFetchAt;
    await page.waitForFunction(
      async (t) => (await window.__VANTORIX__.core.invoke('get_status', {})).aircraft.lastFetchAt > t,
      before,
      { timeout: 60000, polling: 1000 },
    );
    await control(world, '/control/opensky?reset=1');
  });
});
