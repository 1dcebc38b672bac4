// The page's tools in the headless shell, through the real panels, on one app with the loopback
// stand-in: the welcome card on a fresh data folder, the manual (and Escape during playback),
// saved views, a shared view code and the exports through the save-dialog stand-in, a geofence
// from the measure tool, a stand-in 7700 ringing the bell (toast, inbox, badge, notification),
// Heathrow's activity board, search hits for a place, a flight and a ship, and the Follow control
// in the ship and satellite cards. One launch: the cases share the app, in this order.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const control = async (world, path) => {
  const eps = JSON.parse(readFileSync(world.file, 'utf8'));
  const base = new URL(eps.adsb_lol).origin;
  const res = await fetch(`${base}${path}`);
  return res.json();
};
const toasts = (page) => page.$$eval('#toast-stack .toast-text', (els) => els.map((e) => e.textContent));
const waitToast = (page, re, timeout = 20000) =>
  page.waitForFunction((src) => [...document.querySelectorAll('#toast-stack .toast-text')].some((e) => new RegExp(src).test(e.textContent)), re.source, { timeout });

// The toasts of the cases before stack up from the bottom of the window and can lie over the spot
// the next case clicks on the map, as they would for a person: wait until they have gone from it.
const clearOfToasts = (page, x, y) =>
  page.waitForFunction(([px, py]) => !document.elementFromPoint(px, py)?.closest('#toast-stack'), [x, y], { timeout: 30000 });

// A click on the map while measuring, as a person makes it: where a toast that came up since
// has taken the click, they click again once it has gone. A click anything else took, or one
// the map took without adding a point, fails with what took it.
async function measureClick(page, x, y) {
  const before = await page.evaluate(() => window.__vantorixPage.uiState.measure.points.length);
  for (let tries = 0; tries < 4; tries++) {
    await clearOfToasts(page, x, y);
    await page.evaluate(() => {
      window.__measureTarget = null;
      document.addEventListener('mousedown', (e) => {
        window.__measureTarget = e.target.closest?.('#toast-stack') ? 'toast' : `${e.target.tagName}#${e.target.id}.${e.target.className}`;
      }, { capture: true, once: true });
    });
    await page.mouse.click(x, y);
    const took = await page.waitForFunction((n) => window.__vantorixPage.uiState.measure.points.length !== n, before, { timeout: 10000 }).then(() => true, () => false);
    if (took) return;
    const target = await page.evaluate(() => window.__measureTarget);
    assert.equal(target, 'toast', `the click at ${x},${y} added no point (it went to ${target})`);
  }
  assert.fail(`no point added at ${x},${y} after four clicks`);
}

describe('the page tools in the headless shell', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let saves;
  let world;
  let app;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-tools-'));
    saves = mkdtempSync(join(dir, 'saves-'));
    world = await startFakeworld(dir);
    // The user's saved AIS key, as the API Keys settings write it (the stand-in takes any).
    const data = join(dir, 'data');
    mkdirSync(join(data, 'com.vantorix.app'), { recursive: true, mode: 0o700 });
    writeFileSync(join(data, 'com.vantorix.app', 'api-keys.json'), JSON.stringify({ activeProfileId: 'p1', keyFailover: false, profiles: [{ id: 'p1', name: 'Test', aisStreamKey: 'stand-in-key' }] }), { mode: 0o600 });
    app = await launchApp({
      welcome: true,
      env: { VANTORIX_ENDPOINTS: world.file, VANTORIX_TEST_SAVE_DIR: saves, VANTORIX_TEST_HOOKS: '1', XDG_DATA_HOME: data, VANTORIX_GATEWAY_TEST_ROOT: world.root },
      beforeOpen: async (page) => {
        await routeOutside(page);
        await page.setViewportSize({ width: 1280, height: 800 });
      },
    });
    await app.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
    await app.page.waitForFunction(() => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('airports-layer')), null, { timeout: 30000 });
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('shows the welcome card on a fresh data folder; finishing it switches Aircraft and Cameras on, once', async () => {
    const { page } = app;
    await page.locator('#onboarding').waitFor({ state: 'visible', timeout: 20000 });
    assert.equal(await page.locator('.onboarding-dot').count(), 5);
    assert.equal(await page.locator('#onboarding-back').isHidden(), true);
    for (let i = 0; i < 4; i++) await page.locator('#onboarding-next').click();
    assert.equal(await page.locator('#onboarding-next').textContent(), 'Explore the live map');
    await page.locator('#onboarding-next').click();
    await waitToast(page, /Aircraft \+ Cameras turned on/);
    assert.deepEqual(await page.evaluate(() => [window.__vantorixPage.uiState.showAircraft, window.__vantorixPage.uiState.showCameras]), [true, true]);
    assert.equal(await page.evaluate(() => localStorage.getItem('vantorix-onboarded-v1')), '1');
  });

  it('opens the manual from ❓ once built; Escape during playback closes it and leaves playback running', async () => {
    const { page } = app;
    await page.locator('#help-btn').click();
    await page.locator('#manual-modal').waitFor({ state: 'visible' });
    assert.equal(await page.locator('.manual-toc-btn').count(), 26);
    assert.ok((await page.locator('.manual-toc-btn').allTextContents()).includes('⏺ Recording & playback'));
    assert.equal(await page.locator('#manual-ver').textContent(), '1.1.0');
    await page.locator('#manual-close').click();
    await page.evaluate(() => {
      window.__vantorixPage.uiState.playback.active = true;
    });
    await page.locator('#help-btn').click();
    assert.equal(await page.locator('.manual-sec').count(), 26, 'built once');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#manual-modal').isHidden(), true);
    assert.equal(await page.evaluate(() => window.__vantorixPage.uiState.playback.active), true);
    await page.evaluate(() => {
      window.__vantorixPage.uiState.playback.active = false;
    });
  });

  it('saves, applies and shares a view and exports what the layers drew', async () => {
    const { page } = app;
    await page.waitForFunction(() => (window.__vantorixPage.map.getSource('aircraft')?.serialize()?.data?.features?.length ?? 0) > 10, null, { timeout: 60000 });
    await page.locator('#views-btn').click();
    await page.locator('#views-name').click();
    await page.keyboard.type('North Sea');
    await page.locator('#views-save').click();
    await waitToast(page, /Saved view "North Sea"/);
    assert.match(await page.locator('.view-row .view-sub').first().textContent(), /aircraft, cameras · z/);
    await page.locator('#ve-copy').click();
    await waitToast(page, /View code copied/);
    const code = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(code, /^vtx1:/);
    await page.evaluate(() => window.__vantorixPage.map.jumpTo({ center: [100, 10], zoom: 2 }));
    await page.locator('#ve-code').fill(`  ${code.slice(5)}  `);
    await page.locator('#ve-code').press('Enter');
    await waitToast(page, /^View applied$/);
    assert.ok((await toasts(page)).includes('View "shared" applied'));

    await page.locator('#ve-geojson').click();
    await waitToast(page, /Saved ✓/);
    await page.locator('#ve-csv').click();
    await page.locator('#ve-snapshot').click();
    await page.waitForFunction(() => [...document.querySelectorAll('#toast-stack .toast-text')].filter((e) => e.textContent === 'Saved ✓').length >= 3, null, { timeout: 20000 });
    const files = readdirSync(saves).sort();
    assert.deepEqual(files, ['vantorix-export.csv', 'vantorix-export.geojson', 'vantorix-snapshot.png']);
    const gj = JSON.parse(readFileSync(join(saves, 'vantorix-export.geojson'), 'utf8'));
    assert.equal(gj.type, 'FeatureCollection');
    assert.ok(gj.features.some((f) => f.properties.domain === 'aircraft'));
    assert.match(readFileSync(join(saves, 'vantorix-export.csv'), 'utf8'), /^domain,id,name,lat,lon,altitude,speed,heading,type\naircraft,/);
    assert.equal(readFileSync(join(saves, 'vantorix-snapshot.png')).subarray(1, 4).toString(), 'PNG');
    await page.locator('#views-close').click();
  });

  it('makes a geofence from a measured circle', async () => {
    const { page } = app;
    await page.locator('#measure-btn').click();
    await page.locator('.measure-mode-btn[data-mode="circle"]').click();
    await measureClick(page, 640, 450);
    await measureClick(page, 660, 450);
    // Backspace in the search box takes a measure point, not a character.
    await page.locator('#global-search').focus();
    await page.keyboard.press('Backspace');
    assert.equal(await page.evaluate(() => window.__vantorixPage.uiState.measure.points.length), 1);
    await measureClick(page, 700, 450);
    assert.match(await page.locator('#measure-total').textContent(), /^r \d/);
    await page.locator('#measure-save-alert').click();
    await waitToast(page, /Geofence alert created/);
    await page.locator('#alerts-rules .watch-card.geo').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#measure-readout').isHidden(), true);
    assert.equal(await page.evaluate(() => window.__vantorixPage.map.getSource('alert-geofences').serialize().data.features.length), 1);
    await page.locator('#alerts-close').click();
  });

  it('rings the bell for a stand-in 7700: toast, inbox, badge and a desktop notification while unfocused', async () => {
    const { page } = app;
    // The window as a user who looks elsewhere leaves it: not focused (Playwright's pages all
    // report focus otherwise).
    await page.evaluate(() => {
      document.hasFocus = () => false;
    });
    // One of the aircraft the page holds squawks 7700.
    const hex = await page.evaluate(() => [...window.__vantorixPage.uiState.aircraft.keys()][0]);
    await control(world, `/control/aircraft?emergency=7700&hex=${encodeURIComponent(hex)}`);
    await page.waitForFunction(() => [...document.querySelectorAll('#toast-stack .toast-text')].some((e) => e.textContent.startsWith('🚨 Aircraft emergency — ')), null, { timeout: 60000 });
    assert.equal(await page.locator('#alerts-badge').isVisible(), true);
    const notes = (await app.invoke('plugin:test|notifications')).value;
    assert.ok(notes.some((n) => n.title.startsWith('Aircraft emergency — ') && n.body === 'EMERGENCY · squawk 7700'), JSON.stringify(notes));
    await page.locator('#alerts-btn').click();
    await page.locator('[data-alerts-tab="inbox"]').click();
    await page.locator('#alerts-inbox .alert-row.emerg').first().waitFor();
    await page.locator('#alerts-close').click();
    await control(world, '/control/aircraft?reset=1');
  });

  it("draws the airports and Heathrow's board", async () => {
    const { page } = app;
    await page.locator('label[title="Airports"]').click();
    await page.waitForFunction(() => window.__vantorixPage.uiState.visibleCounts.airports > 1000, null, { timeout: 30000 });
    await page.evaluate(() => window.__vantorixPage.map.jumpTo({ center: [-0.4543, 51.47], zoom: 10 }));
    await page.waitForFunction(() => window.__vantorixPage.map.queryRenderedFeatures({ layers: ['airports-layer'] }).some((f) => f.properties.i === 'EGLL'), null, { timeout: 20000 });
    const at = await page.evaluate(() => {
      const p = window.__vantorixPage.map.project([-0.459909, 51.470748]);
      const r = window.__vantorixPage.map.getCanvas().getBoundingClientRect();
      return [r.left + p.x, r.top + p.y];
    });
    await clearOfToasts(page, at[0], at[1]);
    await page.mouse.click(at[0], at[1]);
    await page.locator('#details-body h3').filter({ hasText: 'Airport — London Heathrow Airport' }).waitFor();
    assert.equal(await page.locator('.details-portalert').textContent(), '🔔 Alert on aircraft here');
    await page.locator('.activity-board .ab-title').waitFor();
    assert.match(await page.locator('.activity-board .ab-title').textContent(), /^Live activity — \d+ within 55 km$/);
    await page.locator('#details-close').click();
  });

  it('finds a place, a flight and a ship, and follows a ship and a satellite from their cards', async () => {
    const { page } = app;
    const search = page.locator('#global-search');
    await page.keyboard.press('/');
    await page.keyboard.type('lond', { delay: 30 });
    await page.locator('.search-row-label', { hasText: /^London$/ }).first().waitFor({ timeout: 10000 });
    await page.keyboard.press('Enter');
    await page.locator('.place-marker').waitFor();

    const callsign = await page.evaluate(() => [...window.__vantorixPage.uiState.aircraft.values()].map((a) => String(a.callsign ?? '').trim()).find((c) => c.length >= 4));
    await search.fill('');
    await search.type(callsign.slice(0, 5), { delay: 30 });
    await page.locator('.search-row', { hasText: callsign }).first().waitFor({ timeout: 10000 });

    await page.locator('label[title="Ships"]').click();
    // A ship's name can come a frame after the ship (its static report follows its position).
    await page.waitForFunction(() => window.__vantorixPage.uiState.ships.size > 10
      && [...window.__vantorixPage.uiState.ships.values()].some((s) => String(s.name ?? '').trim().length >= 6), null, { timeout: 60000 });
    const shipName = await page.evaluate(() => [...window.__vantorixPage.uiState.ships.values()].map((s) => String(s.name ?? '').trim()).find((n) => n.length >= 6));
    await search.fill('');
    await search.type(shipName.slice(0, 6), { delay: 30 });
    const row = page.locator('.search-row', { has: page.locator('.search-row-icon', { hasText: '🚢' }) }).first();
    await row.waitFor({ timeout: 10000 });
    // The map goes elsewhere before the click (as it does while an earlier search's flight is
    // still under way) and the ship leaves the store: its row still opens its card.
    const mmsi = Number((await row.locator('.search-row-sub').textContent()).replace('MMSI ', ''));
    await page.evaluate(() => window.__vantorixPage.map.jumpTo({ center: [-150, -40], zoom: 7 }));
    await page.waitForFunction((id) => !window.__vantorixPage.uiState.ships.has(id), mmsi, { timeout: 30000 });
    await row.click();
    await page.locator('#details-body .details-follow').waitFor();
    await page.locator('#details-body .details-follow').click();
    await waitToast(page, /^Now following /);
    assert.equal(await page.locator('#details-body .details-follow').textContent(), '★ Following');

    await page.locator('label[title="Satellites"]').click();
    await page.waitForFunction(() => (window.__vantorixPage.uiState.satellites ?? []).some((s) => s.id === '25544'), null, { timeout: 60000 });
    await search.fill('');
    await search.type('ISS (Z', { delay: 30 });
    await page.locator('.search-row', { hasText: 'ISS (ZARYA)' }).first().click();
    await page.locator('#details-body .details-follow').click();
    await waitToast(page, /^Now following ISS \(ZARYA\)/);
    const rules = await page.evaluate(() => JSON.parse(localStorage.getItem('vantorix-alerts-rules-v1')).map((r) => [r.type, r.domain ?? r.kind, String(r.objId ?? '')]));
    assert.deepEqual(rules.map((r) => r[1]), ['satellite', 'ship', 'zone']);
    assert.equal(rules[0][2], '25544');
    assert.deepEqual(app.consoleErrors.filter((e) => !/Failed to load resource|blockedbyclient/.test(e)), []);
  });
});
