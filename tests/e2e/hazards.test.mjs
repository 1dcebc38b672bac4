// Point weather and the hazard overlays end to end in the headless shell against the loopback
// stand-in, as a person uses them: weather on, a click on the ocean opens the "Weather" card (two
// quick clicks show the second point); Severe → Earthquakes draws circles with "M…" labels and a
// click on one opens its card and no weather card; fires send nothing without a key and draw dots
// once the key is pasted; the balloons setting draws balloons with their card; and a feed that
// starts failing keeps its points and says so in the status line.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const DEMO_KEY = 'DEMOFIRMSKEY0123456789ABCDEF0000';

const HIT = ['aircraft-layer', 'ships-layer', 'satellites-layer', 'ground-layer', 'cameras-layer', 'airports-layer', 'seaports-layer',
  'aircraft-emergency-icon', 'ships-emergency-icon', 'sondes-layer', 'wx-storms-pts', 'wx-fires-pts', 'wx-quakes-pts', 'wx-disasters-pts'];

// The page position of a point on the globe, and whether a click there would hit an object.
const spot = (page, lon, lat) => page.evaluate(([lon, lat, hit]) => {
  const map = window.__vantorixPage.map;
  const p = map.project([lon, lat]);
  const r = map.getContainer().getBoundingClientRect();
  const layers = hit.filter((id) => map.getLayer(id));
  const busy = layers.length ? map.queryRenderedFeatures([p.x, p.y], { layers }).length > 0 : false;
  return { x: r.left + p.x, y: r.top + p.y, busy };
}, [lon, lat, HIT]);

// An open-ocean point near the given one that no object covers.
async function openWater(page, lon, lat) {
  for (let d = 0; d < 12; d++) {
    const s = await spot(page, lon + d * 2, lat - d);
    if (!s.busy) return s;
  }
  throw new Error('no free spot on the ocean');
}

const sourceCount = (page, id) => page.evaluate((src) => {
  const s = window.__vantorixPage.map.getSource(src);
  const data = s?.serialize?.().data ?? s?._data;
  return Array.isArray(data?.features) ? data.features.length : -1;
}, id);

const control = async (world, query) => {
  const base = JSON.parse(readFileSync(world.file, 'utf8')).usgs_earthquakes.replace(/\/usgs$/, '');
  return (await fetch(`${base}/control/hazards?${query}`)).json();
};
const hazardCounts = (world) => control(world, '');

const row = (page, id) => page.locator(`.weather-layer-row[data-layer="${id}"] input[type=checkbox]`);
const cardTitle = (page) => page.locator('#details-body h3').first().textContent();

describe('point weather and hazards from the loopback stand-in', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let world;
  let app;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-hazards-'));
    world = await startFakeworld(dir, fakeworldBin, []);
    app = await launchApp({ env: { VANTORIX_ENDPOINTS: world.file }, beforeOpen: routeOutside });
    await app.page.waitForFunction(() => !!window.__vantorixPage?.map?.isStyleLoaded?.(), null, { timeout: 30000 });
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('opens the weather card of a clicked point and keeps the second of two quick clicks', async () => {
    const { page } = app;
    await page.locator('#weather-btn').click();
    await page.locator('#weather-master').check();
    await page.locator('#weather-close').click();
    const a = await openWater(page, -35, -20);
    const clickHour = new Date().getHours();
    await page.mouse.click(a.x, a.y);
    await page.locator('#details-body .wx-now-temp').waitFor({ timeout: 20000 });
    const text = await page.locator('#details-body').textContent();
    assert.match(text, /°C/);
    assert.match(text, /Next 24 hours/);
    assert.match(text, /Next 7 days/);
    assert.match(await page.locator('#details-body .wx-sun').textContent(), /🌅 \d\d:\d\d · 🌇 \d\d:\d\d|Polar day or polar night/);
    // The stand-in's series starts an hour before now, as MET Norway's starts at or before the
    // current hour: the hours already begun are skipped and 24 still follow.
    const hours = await page.locator('#details-body .wx-hourly-cell .wx-h').allTextContents();
    assert.equal(hours.length, 24, `hours ${hours}`);
    const next = [clickHour, new Date().getHours()].map((h) => (h + 1) % 24);
    assert.ok(next.includes(Number(hours[0])), `the first hour shown of ${hours}`);

    const b = await openWater(page, -25, -15);
    const c = await openWater(page, -15, -5);
    await page.mouse.click(b.x, b.y);
    await page.mouse.click(c.x, c.y);
    await page.waitForFunction(() => document.querySelector('#details-body .wx-now-coord') && !/Loading/.test(document.getElementById('details-body').textContent), null, { timeout: 20000 });
    await new Promise((r) => setTimeout(r, 1500));
    const coord = await page.locator('#details-body .wx-now-coord').textContent();
    const [lat, lon] = coord.split(',').map(Number);
    const expected = await page.evaluate(([x, y]) => {
      const map = window.__vantorixPage.map;
      const r = map.getContainer().getBoundingClientRect();
      return map.unproject([x - r.left, y - r.top]);
    }, [c.x, c.y]);
    assert.ok(Math.abs(lat - expected.lat) < 0.5 && Math.abs(lon - expected.lng) < 0.5, `${coord} vs ${JSON.stringify(expected)}`);
  });

  it('draws quakes with labels, opens a quake card and no weather card', async () => {
    const { page } = app;
    await page.locator('#details-close').click().catch(() => {});
    await page.locator('#weather-btn').click();
    await page.locator('#weather-tabs [data-w-tab="severe"]').click();
    await row(page, 'quakes').check();
    await page.waitForFunction(() => {
      const s = window.__vantorixPage.map.getSource('wx-quakes-src');
      return (s?.serialize?.().data?.features?.length ?? 0) > 300;
    }, null, { timeout: 20000 });
    await page.waitForFunction(() => window.__vantorixPage.map.queryRenderedFeatures({ layers: ['wx-quakes-pts'] }).length > 50, null, { timeout: 20000 });
    // Labels are placed once their glyphs have loaded, which can be a frame or more after the dots.
    const placed = () => window.__vantorixPage.map.queryRenderedFeatures({ layers: ['wx-quakes-lbl'] }).map((f) => f.properties.mag);
    await page.waitForFunction(() => window.__vantorixPage.map.queryRenderedFeatures({ layers: ['wx-quakes-lbl'] })
      .some((f) => f.properties.mag === 5.2), null, { timeout: 20000 }).catch(() => {});
    const labels = await page.evaluate(placed);
    assert.ok(labels.includes(5.2), `labels ${labels.slice(0, 10)}`);
    assert.ok(labels.every((m) => m >= 4.5), 'only magnitudes from 4.5 are labelled');
    await row(page, 'disasters').check();
    await row(page, 'storms').check();
    await page.waitForFunction(() => window.__vantorixPage.map.queryRenderedFeatures({ layers: ['wx-disasters-pts'] }).length >= 10, null, { timeout: 20000 });
    assert.equal(await sourceCount(page, 'wx-storms-src'), 8);
    await page.locator('#weather-close').click();

    const q = await spot(page, -30, 10);
    await page.mouse.click(q.x, q.y);
    await page.waitForFunction(() => /earthquake/.test(document.querySelector('#details-body h3')?.textContent ?? ''), null, { timeout: 10000 });
    assert.equal(await cardTitle(page), 'M5.2 earthquake');
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await cardTitle(page), 'M5.2 earthquake', 'no weather card replaced it');
    assert.equal(await page.locator('#details-body .wx-now').count(), 0);
    assert.equal(await page.locator('#details-body a.wx-event-link').count(), 1);
  });

  it('asks for fires only once a key is pasted, then draws them', async () => {
    const { page } = app;
    // The card sits where the panel opens: it goes first, as a person would close it.
    if (await page.locator('#details').isVisible()) await page.locator('#details-close').click();
    await page.locator('#weather-btn').click();
    await page.locator('#weather-tabs [data-w-tab="severe"]').click();
    assert.equal(await row(page, 'fires').isDisabled(), true);
    assert.equal((await hazardCounts(world)).firms.requests, 0);
    await page.locator('#firms-key-input').click();
    await page.keyboard.type(`  ${DEMO_KEY} `, { delay: 5 });
    await page.keyboard.press('Tab');
    await page.waitForFunction(() => !document.querySelector('.weather-layer-row[data-layer="fires"] input').disabled, null, { timeout: 10000 });
    await row(page, 'fires').check();
    await page.waitForFunction(() => (window.__vantorixPage.map.getSource('wx-fires-src')?.serialize?.().data?.features?.length ?? 0) === 2000, null, { timeout: 30000 });
    assert.equal((await hazardCounts(world)).firms.requests, 1);
    // The key went to the backend's store, not to the page's storage.
    assert.equal(await page.evaluate(() => localStorage.getItem('vantorix-weather-secrets-v1')), null);
    const stored = await app.invoke('get_weather_secret', { name: 'firmsMapKey' });
    assert.deepEqual(stored, { ok: true, value: DEMO_KEY });
    await page.locator('#weather-close').click();
  });

  it('shows weather balloons from the setting and their card', async () => {
    const { page } = app;
    if (await page.locator('#details').isVisible()) await page.locator('#details-close').click();
    await page.locator('#settings-btn').click();
    await page.locator('#settings-tabs [data-tab="display"]').click().catch(() => {});
    await page.locator('#settings-body input[type=checkbox][data-setting="radiosondes"]').check();
    await page.locator('#settings-close').click();
    await page.waitForFunction(() => window.__vantorixPage.map.queryRenderedFeatures({ layers: ['sondes-layer'] }).length > 20, null, { timeout: 20000 });
    const s = await spot(page, -40, 5);
    await page.mouse.click(s.x, s.y);
    await page.waitForFunction(() => /Radiosonde/.test(document.querySelector('#details-body h3')?.textContent ?? ''), null, { timeout: 10000 });
    const title = await cardTitle(page);
    assert.match(title, /^🎈 Radiosonde \S+/);
    assert.match(await page.locator('#details-body').textContent(), /Status.*Altitude/s);
    assert.equal(await page.locator('#details-body .camera-hint').count(), 1);
  });

  // Real timers: the layer asks again every two minutes and the backend keeps its copy for two
  // minutes from when the answer came, so the first refresh after the failure can still be served
  // from that copy and the failure shows at the second one, up to four minutes on.
  it('keeps the quakes of a feed that starts failing and says so', { timeout: 330000 }, async () => {
    const { page } = app;
    if (await page.locator('#details').isVisible()) await page.locator('#details-close').click();
    const before = await sourceCount(page, 'wx-quakes-src');
    assert.ok(before > 300);
    await control(world, 'service=usgs&status=503');
    await page.locator('#weather-btn').click();
    await page.waitForFunction(() => /quakes: usgs status 503 Service Unavailable/.test(document.getElementById('weather-fetch-status')?.textContent ?? ''), null, { timeout: 300000 });
    assert.equal(await sourceCount(page, 'wx-quakes-src'), before);
    assert.deepEqual(app.consoleErrors, []);
  });
});
