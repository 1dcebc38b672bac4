// The shell's controls in Chromium against the headless shell: layer chips reach the backend,
// a setting survives a reload, the status card shows the polled report, Escape closes in its
// order, and an API key saved in the panel reaches the backend's key file. get_status is
// answered here (its counts are the test's); every other command goes to the app.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { launchApp, routeOutside, relayWebSocket } from './harness.mjs';

const REPORT = {
  aircraft: { count: 5000, liveCount: 4800, ok: true, lastFetchAt: 0 },
  ships: { count: 30, liveCount: 25, enabled: true, connected: true },
  satellites: { count: 12, source: 'celestrak' },
  transit: { count: 0, enabled: false },
};

const findFile = (dir, name) => {
  for (const entry of readdirSync(dir)) {
    const p = join(dir, entry);
    if (statSync(p).isDirectory()) {
      const hit = findFile(p, name);
      if (hit) return hit;
    } else if (entry === name) return p;
  }
  return null;
};
const notBuilt = (r) => !r.ok && /is not available in this build/.test(String(r.error));

describe('shell controls', () => {
  let app;
  const sent = [];

  before(async () => {
    app = await launchApp({
      beforeOpen: async (page) => {
        await routeOutside(page);
        await relayWebSocket(page, (msg, reply) => {
          sent.push({ name: msg.name, args: msg.args });
          if (msg.name !== 'get_status') return false;
          reply(REPORT);
          return true;
        });
        await page.setViewportSize({ width: 1280, height: 800 });
      },
    });
    await app.page.waitForFunction(() => (window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('cameras-layer')), null, { timeout: 30000 });
  });

  after(async () => {
    await app?.close();
  });

  it('a layer chip switches its domain on and off through the backend', async () => {
    const page = app.page;
    for (const want of [true, false]) {
      const from = sent.length;
      await page.click('label:has(#t-ships)');
      await page.waitForFunction((w) => document.getElementById('t-ships').checked === w, want);
      await page.waitForFunction((w) => window.__vantorixPage.uiState.showShips === w, want);
      await new Promise((r) => setTimeout(r, 300));
      assert.ok(
        sent.slice(from).some((c) => c.name === 'set_domain_enabled' && c.args.domain === 'ships' && c.args.enabled === want),
        `set_domain_enabled(ships, ${want}) was sent`,
      );
      const back = await app.invoke('get_domain_enabled');
      if (notBuilt(back)) continue; // the domain switches land with the core; the call above is what the page owns
      assert.equal(back.value.ships, want);
    }
  });

  it('the status card shows the counts of the polled report', async () => {
    const page = app.page;
    await page.click('label:has(#t-aircraft)');
    await page.waitForFunction(
      () => document.querySelector('#status-rows [data-label="Aircraft"] .sc-val')?.textContent === '0/4800 ⤒',
      null,
      { timeout: 15000 },
    );
    const rows = await page.$$eval('#status-rows .sc-row', (els) => els.map((e) => [e.dataset.label, e.querySelector('.sc-val').textContent, e.classList.contains('dim')]));
    assert.deepEqual(rows.find((r) => r[0] === 'Satellites'), ['Satellites', '0', true]);
    assert.equal(await page.textContent('#status-msg'), 'live');
    const tip = await page.getAttribute('#status-rows [data-label="Aircraft"]', 'title');
    assert.match(tip, /^Showing 0 of 4,800 — capped at 200 because your "Max aircraft rendered" setting is 200\.$/);
    await page.click('#status');
    await page.waitForSelector('#health-panel:not([hidden]) .health-row');
    assert.match(await page.textContent('#health-body'), /5000 aircraft · OpenSky \+/);
    await page.click('#health-close');
    await page.click('label:has(#t-aircraft)');
  });

  it('Escape leaves the context menu, then the expanded card, then closes the card', async () => {
    const page = app.page;
    await page.evaluate(() => {
      window.__vantorixPage.details.show('Test card', [['Name', '<b>not markup</b>'], ['Empty', undefined], ['Skipped', null]]);
      document.getElementById('details').classList.add('cam-expanded');
      document.getElementById('ctx-menu').hidden = false;
    });
    assert.equal(await page.textContent('#details-body .v'), '<b>not markup</b>');
    assert.equal(await page.$$eval('#details-body .row', (e) => e.length), 2);
    const state = () => page.evaluate(() => ({
      ctx: !document.getElementById('ctx-menu').hidden,
      expanded: document.getElementById('details').classList.contains('cam-expanded'),
      open: !document.getElementById('details').hidden,
    }));
    const steps = [
      { ctx: false, expanded: true, open: true },
      { ctx: false, expanded: false, open: true },
      { ctx: false, expanded: false, open: false },
    ];
    for (const want of steps) {
      await page.keyboard.press('Escape');
      assert.deepEqual(await state(), want);
    }
    // The confirm dialog takes Escape for itself and answers no.
    await page.evaluate(() => {
      window.__vantorixPage.details.show('Again', []);
      window.__confirmAnswer = window.__vantorixPage.confirm('Sure?').then((v) => { window.__confirmAnswer = v; });
    });
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.__confirmAnswer === false);
    assert.equal((await state()).open, true);
  });

  it('a setting changed in the panel survives a reload', async () => {
    const page = app.page;
    await page.click('#settings-btn');
    await page.waitForSelector('#settings-panel:not([hidden]) [data-setting="dayNight"]');
    await page.check('#settings-body input[data-setting="dayNight"]');
    await page.fill('#settings-body input[data-setting="maxCameras"]', '1234');
    await page.locator('#settings-body input[data-setting="maxCameras"]').blur();
    assert.equal(await page.inputValue('#settings-body input[data-setting="maxCameras"]'), '1230');
    await page.selectOption('#settings-body select[data-setting="unitSpeed"]', 'kt');
    await page.reload({ waitUntil: 'load' });
    await page.waitForFunction(() => window.__vantorixPage?.settings, null, { timeout: 30000 });
    const s = await page.evaluate(() => {
      const { dayNight, maxCameras, unitSpeed } = window.__vantorixPage.settings;
      return { dayNight, maxCameras, unitSpeed };
    });
    assert.deepEqual(s, { dayNight: true, maxCameras: 1230, unitSpeed: 'kt' });
  });

  it('a key saved in the API-keys tab reaches the backend and never the page storage', async () => {
    const page = app.page;
    await page.waitForFunction(() => (window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('cameras-layer')), null, { timeout: 30000 });
    const logs = [];
    page.on('console', (m) => logs.push(m.text()));
    if (await page.isHidden('#settings-panel')) await page.click('#settings-btn');
    await page.click('#settings-tabs [data-tab="apikeys"]');
    await page.click('#api-new-profile');
    const box = page.locator('#api-profile-list [data-api-field="aisStreamKey"]');
    assert.equal(await box.getAttribute('type'), 'password');
    const from = sent.length;
    await box.fill('secret-ais-key-123');
    await box.press('Tab');
    // The save is debounced: wait for it to go out (a loaded machine runs the timer late).
    const saved = () => sent.slice(from).find((c) => c.name === 'save_api_keys_store' && c.args?.store?.profiles?.[0]?.aisStreamKey);
    for (let i = 0; i < 200 && !saved(); i++) await new Promise((r) => setTimeout(r, 100));
    const save = saved();
    assert.ok(save, 'the debounced save went out');
    assert.equal(save.args.store.profiles[0].aisStreamKey, 'secret-ais-key-123');
    assert.equal(save.args.store.activeProfileId, save.args.store.profiles[0].id);
    const stored = await page.evaluate(() => Object.keys(localStorage).map((k) => localStorage.getItem(k)).join('\n'));
    assert.ok(!stored.includes('secret-ais-key-123'), 'no secret in local storage');
    assert.ok(!logs.some((l) => l.includes('secret-ais-key-123')), 'no secret on the console');
    const read = await app.invoke('get_api_keys_store');
    if (notBuilt(read)) {
      // The key store lands with the core; the page then shows the backend's refusal.
      await page.waitForSelector('.toast-error');
      return;
    }
    const file = findFile(app.home, 'api-keys.json');
    assert.ok(file, 'api-keys.json written in the data folder');
    assert.ok(readFileSync(file, 'utf8').includes('secret-ais-key-123'));
  });
});
