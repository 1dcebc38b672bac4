// The shell's mended faults, each through the real panel or layer in Chromium against the
// headless shell: number boxes typed key by key, the aircraft filter reaching the aircraft layer
// and the backend, an aircraft click opening its card, label changes repainting at once, the
// route line going with the selection, one status poll at a time, and a stale TLE in the health
// panel. Aircraft come in through the test hook; get_status is answered (or held) by the test.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, relayWebSocket, pushUntil as pushFrame } from './harness.mjs';

const REPORT = { aircraft: { count: 30, liveCount: 20, ok: true, lastFetchAt: 0 }, satellites: { count: 3, source: 'celestrak' } };
// The backend's aircraft feeds go to a closed loopback port: only the pushed frames exist.
const CLOSED = 'http://127.0.0.1:9';
const FEEDS = ['adsb_lol', 'adsb_fi', 'airplanes_live', 'opensky_api', 'opensky_auth', 'ogn_aprs', 'ogn_ddb'];

const nowS = () => Date.now() / 1000;
const aircraft = (id, lon, lat, ageS, extra = {}) => ({
  id, callsign: extra.callsign ?? `T${id}`, origin: null, timePos: nowS() - ageS, lat, lon, alt: 3000,
  onGround: false, vel: 0, hdg: 90, vRate: null, ...extra,
});
// 20 live aircraft and 10 whose signal was lost an hour ago.
const FRAME = () => ({
  time: Math.floor(nowS()),
  states: [
    ...Array.from({ length: 20 }, (_, i) => aircraft(`live${i}`, -20 + i, 10, 5)),
    ...Array.from({ length: 10 }, (_, i) => aircraft(`lost${i}`, -20 + i, 30, 3600)),
  ],
});

describe('shell faults, mended', () => {
  let app;
  let dir;
  const sent = [];
  let holdStatus = false;
  const held = [];

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-faults-'));
    const endpoints = join(dir, 'endpoints.json');
    writeFileSync(endpoints, JSON.stringify(Object.fromEntries(FEEDS.map((f) => [f, CLOSED]))));
    app = await launchApp({
      env: { VANTORIX_TEST_HOOKS: '1', VANTORIX_ENDPOINTS: endpoints },
      beforeOpen: async (page) => {
        await routeOutside(page);
        await relayWebSocket(page, (msg, reply) => {
          sent.push({ name: msg.name, args: msg.args });
          if (msg.name !== 'get_status') return false;
          if (holdStatus) held.push(() => reply(REPORT));
          else reply(REPORT);
          return true;
        });
        await page.setViewportSize({ width: 1280, height: 800 });
      },
    });
    await app.page.waitForFunction(() => (window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('aircraft-layer')) && window.__vantorixPage.map.getLayer('cameras-layer'), null, { timeout: 30000 });
  });

  after(async () => {
    await app?.close();
    if (dir) await removeWhenUnused(dir);
  });

  // The test names only its aircraft feeds; every other backend service (the connectivity
  // probes among them) must still be on loopback, or the offline gate comes up mid-file.
  it('keeps the services the test does not name on loopback: the public probes answer', async () => {
    const checked = await app.invoke('connectivity_recheck');
    assert.equal(checked.ok, true, JSON.stringify(checked));
    assert.equal(checked.value.publicOk, true, JSON.stringify(checked.value));
    assert.notEqual(checked.value.state, 'offline');
    assert.equal(await app.page.locator('#net-gate').isVisible(), false);
  });

  const pushUntil = (payload, check, what) => pushFrame(app, 'aircraft-update', payload, check, what);
  const settingBox = (key) => app.page.locator(`#settings-body input[data-setting="${key}"]`);
  async function openSettings(tab = 'display') {
    const { page } = app;
    if (await page.isHidden('#settings-panel')) await page.click('#settings-btn');
    await page.click(`#settings-tabs [data-tab="${tab}"]`);
  }

  it('takes a typed number when it is committed, not on every key', async () => {
    const { page } = app;
    await openSettings();
    for (const [key, text, want] of [['maxAircraft', '1234', 1230], ['nightOpacity', '0.5', 0.5]]) {
      const box = settingBox(key);
      await box.click();
      await box.press('Control+A');
      await box.pressSequentially(text, { delay: 30 });
      assert.equal(await box.inputValue(), text, `${key}: the box keeps what is typed`);
      await box.press('Tab');
      assert.equal(await page.evaluate((k) => window.__vantorixPage.settings[k], key), want, key);
      assert.equal(await box.inputValue(), String(want));
    }
    await page.evaluate(() => {
      window.__vantorixPage.settings.maxAircraft = 10;
    });
    await page.click('#settings-close');
  });

  it('gives the aircraft layer the filter: matching aircraft get the cap, the status row and the backend window follow', async () => {
    const { page } = app;
    await page.locator('label[title="Aircraft"]').click();
    await pushUntil(FRAME(), () => window.__vantorixPage.uiState.aircraft.size >= 10 && window.__vantorixPage.uiState.visibleCounts.aircraft === 10, 'the first frame drawn within the cap');

    const from = sent.length;
    await page.click('#operators-btn');
    await page.click('#op-tabs [data-op-tab="type"]');
    await page.locator('#op-sections label.op-row', { hasText: 'Signal lost' }).locator('input').check();
    await page.waitForFunction(() => true);
    const windowCall = () => sent.slice(from).find((c) => c.name === 'set_lastseen_window' && c.args.domain === 'aircraft');
    for (let i = 0; i < 50 && !windowCall(); i++) await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(windowCall()?.args, { domain: 'aircraft', seconds: 86400 }, 'the lost filter widens the backend window to a day');

    await pushUntil(FRAME(), () => {
      const p = window.__vantorixPage;
      const fs = p.map.getSource('aircraft').serialize().data.features;
      return p.uiState.matchingTotals.aircraft === 10 && fs.length === 10 && fs.every((f) => f.properties.ageClass === 'lost');
    }, 'the ten lost aircraft drawn, the cap not spent on hidden live ones');
    await page.waitForFunction(() => document.querySelector('#status-rows .sc-row[data-label="Aircraft"] .sc-val')?.textContent === '10/10', null, { timeout: 25000 });

    await page.click('#op-chip-clear');
    if (await page.isVisible('#operators-panel')) await page.click('#operators-close');
  });

  it('opens the clicked aircraft card with its callsign, in the curtain layout, in front', async () => {
    const { page } = app;
    await page.evaluate(() => window.__vantorixPage.map.jumpTo({ center: [0, 0], zoom: 4 }));
    await pushUntil({ time: Math.floor(nowS()), states: [aircraft('click1', 0, 0, 1, { callsign: 'VTX42' })] },
      () => window.__vantorixPage.map.queryRenderedFeatures({ layers: ['aircraft-layer'] }).some((f) => f.properties.id === 'click1'),
      'the aircraft to click');
    const point = await page.evaluate(() => {
      const p = window.__vantorixPage.map.project([0, 0]);
      const r = document.getElementById('map').getBoundingClientRect();
      return { x: r.left + p.x, y: r.top + p.y };
    });
    await page.mouse.click(point.x, point.y);
    await page.waitForSelector('#details:not([hidden])');
    assert.equal(await page.textContent('#details-body h3'), 'Aircraft VTX42');
    assert.equal(await page.evaluate(() => document.getElementById('details').classList.contains('curtain')), true);
    assert.equal(await page.evaluate(() => window.__vantorixPage.uiState.selectedAircraftId), 'click1');
    const z = await page.evaluate(() => Number(getComputedStyle(document.getElementById('details')).zIndex));
    assert.ok(z >= 61, `raised (z-index ${z})`);
  });

  it('repaints the labels at once when the label detail changes', async () => {
    const { page } = app;
    // The aircraft card, in front, lies over the settings tabs: a person closes it first.
    await page.click('#details-close');
    await openSettings();
    // No new frame comes: the layer itself must rebuild the labels it had cached.
    await page.selectOption('#settings-body select[data-setting="labelDetail"]', 'extended');
    await page.waitForFunction(() => {
      const f = window.__vantorixPage.map.getSource('aircraft').serialize().data.features.find((x) => x.properties.id === 'click1');
      return f?.properties.label === 'VTX42\n3,000 m';
    }, null, { timeout: 5000 });
    await page.click('#settings-close');
  });

  it('drops the route line with the selection when the card closes', async () => {
    const { page } = app;
    await page.evaluate(() => {
      const p = window.__vantorixPage;
      p.uiState.routeAircraftId = 'click1';
      p.map.getSource('flight-route').setData({ type: 'Feature', properties: {}, geometry: { type: 'LineString', coordinates: [[0, 0], [10, 10]] } });
    });
    if (await page.isHidden('#details')) await page.evaluate(() => window.__vantorixPage.details.show('x', []));
    await page.click('#details-close');
    const after = await page.evaluate(() => {
      const p = window.__vantorixPage;
      const d = p.map.getSource('flight-route').serialize().data;
      return { route: p.uiState.routeAircraftId, features: d.features?.length ?? (d.type === 'Feature' ? 1 : 0), selected: p.uiState.selectedAircraftId };
    });
    assert.deepEqual(after, { route: null, features: 0, selected: null });
  });

  it('polls the status one at a time, and shows a stale TLE in the health panel', async () => {
    const { page } = app;
    // From a fresh page, whose first poll is held: opening the health panel without a report
    // asks for one, but never while one is in flight.
    holdStatus = true;
    const from = sent.length;
    await page.reload({ waitUntil: 'load' });
    await page.waitForFunction(() => {
      try {
        return !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('cameras-layer'));
      } catch {
        return false; // no style yet
      }
    }, null, { timeout: 30000 });
    // A year-old element set for every held satellite, with the layer on.
    await page.evaluate(() => {
      const p = window.__vantorixPage;
      p.uiState.showSatellites = true;
      const l1 = '1 25544U 98067A   25001.50000000  .00016717  00000-0  10270-3 0  9005';
      p.uiState.satellites = [0, 1, 2].map((i) => ({ id: String(i), name: `SAT ${i}`, l1 }));
    });
    const toggleHealth = async () => {
      await page.focus('#status');
      await page.keyboard.press('Enter');
    };
    for (let i = 0; i < 3; i++) await toggleHealth();
    await page.waitForFunction(() => true);
    const polls = () => sent.slice(from).filter((c) => c.name === 'get_status').length;
    assert.equal(polls(), 1, 'one poll in flight however often the panel opens');
    holdStatus = false;
    for (const answer of held.splice(0)) answer();
    if (await page.isHidden('#health-panel')) await toggleHealth();
    await page.waitForFunction(() => [...document.querySelectorAll('#health-body .health-row')].some((r) => r.textContent.includes('🛰 Satellites') && r.textContent.includes('stale TLE')), null, { timeout: 15000 });
  });
});
