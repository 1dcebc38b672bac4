// The street-level and 3D cards in the headless shell, with the stand-in's Maps JavaScript API:
// with a key the panorama runs in the sandboxed Maps frame and the position cone follows it on the
// map; the photoreal 3D element falls back to the vector view when the key's project lacks it and
// shows when it has it, keeping the viewpoint across a mode switch; a key Google refuses gives the
// toast and the keyless embed; without a key the keyless embed comes with its hint. Keys are
// typed into Settings → API Keys as a person types them. One launch: the cases run in order.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const LONDON = [-0.1278, 51.5074];

const waitToast = (page, re, timeout = 20000) =>
  page.waitForFunction((src) => [...document.querySelectorAll('#toast-stack .toast-text')].some((e) => new RegExp(src).test(e.textContent)), re.source, { timeout });
const clearOfToasts = (page, x, y) =>
  page.waitForFunction(([px, py]) => !document.elementFromPoint(px, py)?.closest('#toast-stack'), [x, y], { timeout: 30000 });

describe('street-level and 3D cards in the headless shell', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let world;
  let app;
  const places = async () => {
    const eps = JSON.parse(readFileSync(world.file, 'utf8'));
    return (await fetch(`${new URL(eps.photon_geocoder).origin}/control/places`)).json();
  };
  // Typed into the active profile's Google Maps key box, as a person changes a key.
  const typeKey = async (key) => {
    const { page } = app;
    await page.locator('#settings-btn').click();
    await page.locator('#settings-tabs [data-tab="apikeys"]').click();
    const box = page.locator('.api-card-active input[data-api-field="googleMapsKey"]');
    // The panel fills the boxes from the store after it opens; a person waits to see the key.
    const stored = async () => {
      const s = (await app.invoke('get_api_keys_store')).value;
      return s.profiles.find((p) => p.id === s.activeProfileId)?.googleMapsKey ?? '';
    };
    const before = await stored();
    for (let i = 0; (await box.inputValue()) !== before; i++) {
      assert.ok(i < 100, `the key box never showed the stored key ${JSON.stringify(before)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    await box.fill('');
    if (key) await box.pressSequentially(key, { delay: 10 });
    await box.press('Tab');
    for (let i = 0; ; i++) {
      if ((await stored()) === key) break;
      assert.ok(i < 100, `the key store did not take ${JSON.stringify(key)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    await page.locator('#settings-close').click();
  };
  const clickMapCentre = async () => {
    const { page } = app;
    const [x, y] = await page.evaluate(() => {
      const r = window.__vantorixPage.map.getCanvas().getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    });
    await clearOfToasts(page, x, y);
    await page.mouse.click(x, y);
  };
  const openStreetAtLondon = async () => {
    const { page } = app;
    await page.evaluate((c) => window.__vantorixPage.map.jumpTo({ center: c, zoom: 14 }), LONDON);
    await page.locator('#streetview-btn').click();
    await waitToast(page, /^Street View: blue roads have coverage/);
    await clickMapCentre();
    await page.locator('#streetview-card').waitFor({ state: 'visible' });
  };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-streetview-'));
    world = await startFakeworld(dir);
    const data = join(dir, 'data');
    mkdirSync(join(data, 'com.vantorix.app'), { recursive: true, mode: 0o700 });
    // A key whose project has the Maps JavaScript API but not the photoreal tiles.
    writeFileSync(join(data, 'com.vantorix.app', 'api-keys.json'),
      JSON.stringify({ activeProfileId: 'p1', keyFailover: false, profiles: [{ id: 'p1', name: 'Test', googleMapsKey: 'no-3d-key' }] }), { mode: 0o600 });
    app = await launchApp({
      env: { VANTORIX_ENDPOINTS: world.file, XDG_DATA_HOME: data, VANTORIX_GATEWAY_TEST_ROOT: world.root },
      beforeOpen: async (page) => {
        await routeOutside(page);
        await page.setViewportSize({ width: 1280, height: 800 });
      },
    });
    await app.page.waitForFunction(() => !!window.__vantorixPage?.map?.style, null, { timeout: 30000 });
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('runs the keyed panorama in a sandboxed frame, and the cone follows it on the map', async () => {
    const { page } = app;
    await openStreetAtLondon();
    const frame = page.locator('#sv-embed iframe');
    assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts allow-popups');
    assert.equal(await frame.getAttribute('title'), 'Street View');
    const pano = page.frameLocator('#sv-embed iframe').locator('.stand-in-panorama');
    await pano.waitFor({ timeout: 20000 });
    assert.match(await pano.textContent(), /^Panorama stand-in pano-london heading 0$/);
    assert.equal(await page.locator('#sv-upsell').count(), 0);
    const cone = () => page.evaluate(() => window.__vantorixPage.map.getSource('sv-position')?.serialize().data.features ?? []);
    await page.waitForFunction(() => (window.__vantorixPage.map.getSource('sv-position')?.serialize().data.features ?? []).length === 1);
    const before = (await cone())[0];
    // The frame has no bridge: its own origin is opaque and the shell's commands are not there.
    assert.equal(await page.frameLocator('#sv-embed iframe').locator('body').evaluate(() => [String(window.origin), typeof window.__vantorixPage]).then((r) => r.join()), 'null,undefined');
    // A step in the panorama moves the cone north and turns it.
    await pano.click();
    await page.waitForFunction((lat) => {
      const f = window.__vantorixPage.map.getSource('sv-position').serialize().data.features[0];
      return f && f.geometry.coordinates[1] > lat && f.properties.heading === 30;
    }, before.geometry.coordinates[1]);
    assert.equal((await places()).mapsLastKey, 'no-3d-key');
    // Only the frame's page may run the remote script; the page keeps its own policy.
    const framePage = await page.request.get(new URL('tools/gmaps-frame.html', app.url).href);
    assert.match(framePage.headers()['content-security-policy'], /script-src 'self' 'unsafe-eval'.* https:;.*frame-src 'none'/);
    assert.equal(framePage.headers()['referrer-policy'], 'no-referrer');
    const index = await page.request.get(app.url);
    assert.doesNotMatch(index.headers()['content-security-policy'], /unsafe-eval/);
    await page.locator('#sv-close').click();
    assert.equal((await cone()).length, 0);
    assert.equal(await page.locator('#sv-embed iframe').count(), 0);
  });

  it('shows no imagery far from any panorama', async () => {
    const { page } = app;
    await page.evaluate(() => window.__vantorixPage.map.jumpTo({ center: [-30, 40], zoom: 8 }));
    await page.locator('#streetview-btn').click();
    await clickMapCentre();
    await page.locator('#sv-embed .sv-notice').filter({ hasText: /^📷 No Street View imagery near this point \(searched 5 km around 40\.\d{4}, -30\.\d{4}\)\./ }).waitFor({ timeout: 20000 });
    await page.locator('#sv-close').click();
  });

  it('falls back from photoreal to the vector 3D view when the key lacks it, and shows photoreal once it has it', async () => {
    const { page } = app;
    const logs = [];
    page.on('console', (m) => logs.push(m.text()));
    await page.evaluate((c) => window.__vantorixPage.map.jumpTo({ center: c, zoom: 15 }), LONDON);
    await page.locator('#threed-btn').click();
    await page.locator('#threed-card').waitFor({ state: 'visible' });
    await page.waitForFunction(() => document.querySelector('#threed-map .maplibregl-canvas') && document.getElementById('threed-upsell'), null, { timeout: 20000 });
    assert.ok(logs.some((l) => l.startsWith('[3d] Map3DElement unavailable (enable the Map Tiles API), OSM fallback:')), logs.join('\n'));
    assert.equal(await page.locator('#threed-mode-osm').getAttribute('class').then((c) => c.includes('active')), true);
    await page.locator('#threed-close').click();

    await typeKey('stand-in-maps-key');
    await page.locator('#threed-btn').click();
    const photoreal = page.frameLocator('#threed-map iframe').locator('gmp-map-3d');
    await photoreal.waitFor({ timeout: 20000 });
    assert.match(await photoreal.textContent(), /^Photoreal stand-in at 51\.5074\d, -0\.1278\d range 1800$/);
    assert.equal(await page.locator('#threed-mode-google').getAttribute('class').then((c) => c.includes('active')), true);
    assert.equal(await page.locator('#threed-upsell').count(), 0);
    // Its own move (a click on the stand-in moves its centre north) pans the main map there.
    await photoreal.click();
    await page.waitForFunction(() => Math.abs(window.__vantorixPage.map.getCenter().lat - 51.5174) < 1e-3, null, { timeout: 30000 });
    // To the vector view and back: the viewpoint stays.
    await page.locator('#threed-mode-osm').click();
    await page.waitForFunction(() => document.querySelector('#threed-map .maplibregl-canvas'));
    const back = page.frameLocator('#threed-map iframe').locator('gmp-map-3d');
    await page.locator('#threed-mode-google').click();
    await back.waitFor({ timeout: 20000 });
    assert.match(await back.textContent(), /^Photoreal stand-in at 51\.517\d+, -0\.127\d+ range \d+$/);
    await page.locator('#threed-close').click();
  });

  it('switches to the keyless embed, without the hint, when Google refuses the key', async () => {
    const { page } = app;
    const logs = [];
    page.on('console', (m) => logs.push(m.text()));
    await typeKey('rejected-key');
    await openStreetAtLondon();
    await waitToast(page, /^Google Maps key rejected for the Maps JavaScript API — check billing is on, the "Maps JavaScript API" is enabled, and the key allows this app\. Using the keyless view\.$/);
    await page.waitForFunction(() => document.querySelector('#sv-embed iframe')?.src.includes('output=svembed'));
    assert.equal(await page.locator('#sv-upsell').count(), 0);
    assert.ok(logs.includes('[gmaps] Google Maps auth/config failure'), logs.join('\n'));
    await page.locator('#sv-close').click();
  });

  it('without a key shows the keyless embed with the hint', async () => {
    const { page } = app;
    await typeKey('');
    const loads = (await places()).mapsLoads;
    await openStreetAtLondon();
    const embed = page.locator('#sv-embed iframe');
    await page.waitForFunction(() => document.querySelector('#sv-embed iframe')?.src.includes('output=svembed'));
    assert.equal(await embed.getAttribute('referrerpolicy'), 'no-referrer');
    assert.match(await embed.getAttribute('src'), /\/maps\?q=&layer=c&cbll=51\.50\d+,-0\.12\d+&cbp=11,0,0,0,0&output=svembed$/);
    await page.locator('#sv-upsell .sv-upsell-btn').waitFor();
    assert.equal((await places()).mapsLoads, loads);
    await page.locator('#sv-close').click();
    assert.deepEqual(app.consoleErrors.filter((e) => !/Failed to load resource|blockedbyclient/.test(e)), []);
  });
});
