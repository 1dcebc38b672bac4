// The aircraft and ship icons and the satellites' circles of the custom layers in Chromium against
// the headless shell, with frames pushed through the test hook (a catalogue handed to the
// satellites domain): a feature clicked on the map opens its card and takes the selection colour,
// the colour mode set in the settings panel recolours it, heatmap mode with hidden icons hides it,
// and a still map holding all three is not redrawn. Colours are read from the map's canvas.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchLayerTestApp, pushUntil as pushFrame, redrawsOverThreePasses, pageBecomes } from './harness.mjs';
import { AIRCRAFT_CATEGORY_COLORS, SATELLITE_CATEGORY_COLORS } from '../../frontend-dist/typeCats.js';
import { SHIP_TYPE_COLORS } from '../../frontend-dist/shipTypes.js';
import { SELECTION_COLOR } from '../../frontend-dist/map/layers.js';

const nowS = () => Date.now() / 1000;
const aircraftFrame = (lon, lat) => ({
  time: Math.floor(nowS()),
  states: [{
    id: 'icon01', callsign: 'FDX42', origin: null, timePos: nowS(), lat, lon, alt: 9000,
    onGround: false, vel: null, hdg: 30, vRate: null,
  }],
});
const shipFrame = (lon, lat) => ({
  ships: [{ mmsi: 244000042, lon, lat, sog: 12, cog: 120, hdg: 120, type: 80, name: 'ICON TANKER', lastSeen: Date.now() }],
});

const hex = (c) => [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16));

// A geostationary satellite's elements for today (it stays over one point of the equator), in
// the catalogue's two-line form.
function geostationaryTle(num, meanAnomaly) {
  const checksum = (line) => String([...line].reduce((sum, ch) => sum + (ch === '-' ? 1 : /\d/.test(ch) ? Number(ch) : 0), 0) % 10);
  const now = new Date();
  const day = (1 + (now.getTime() - Date.UTC(now.getUTCFullYear(), 0, 1)) / 86400000).toFixed(8).padStart(12, '0');
  const yy = String(now.getUTCFullYear() % 100).padStart(2, '0');
  const l1 = `1 ${num}U 24001A   ${yy}${day}  .00000000  00000-0  00000-0 0  999`;
  const l2 = `2 ${num}   0.0100   0.0000 0001000   0.0000 ${meanAnomaly.toFixed(4).padStart(8, ' ')}  1.0027379100001`;
  return { l1: l1 + checksum(l1), l2: l2 + checksum(l2) };
}
const SATELLITE_ID = '39001';
const SATELLITE = { name: 'VANTO GEO 1', group: 'geo', ...geostationaryTle(SATELLITE_ID, 120) };

// One row per domain: what is pushed, where, and what the map and the card show of it.
const DOMAINS = [
  {
    name: 'aircraft', chip: 'Aircraft', event: 'aircraft-update', layer: 'aircraft-layer', source: 'aircraft',
    at: [2, 10], frame: aircraftFrame, key: (p) => p.id === 'icon01',
    card: async (page) => assert.equal(await page.textContent('#details-body h3'), 'Aircraft FDX42'),
    status: '#4ea1ff', heat: 'heatmapAircraft', modeSetting: 'aircraftColorMode', mode: 'category', modeColor: AIRCRAFT_CATEGORY_COLORS.cargo,
  },
  {
    name: 'ships', chip: 'Ships', event: 'ships-update', layer: 'ships-layer', source: 'ships',
    at: [-30, -10], frame: shipFrame, key: (p) => p.mmsi === 244000042,
    card: async (page) => assert.match(await page.textContent('#details-body'), /244000042/),
    status: '#6fe6a3', heat: 'heatmapShips', modeSetting: 'shipColorMode', mode: 'type', modeColor: SHIP_TYPE_COLORS.tanker,
  },
];

describe('icon layers', () => {
  let app;

  before(async () => {
    app = await launchLayerTestApp({ dropShipFrames: true });
    await app.page.waitForFunction(
      () => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('ships-layer') && window.__vantorixPage.map.getLayer('cameras-layer')),
      null,
      { timeout: 30000 },
    );
    for (const d of DOMAINS) {
      await app.page.locator(`label[title="${d.chip}"]`).click();
    }
    await app.page.waitForFunction(() => window.__vantorixPage.uiState.showAircraft && window.__vantorixPage.uiState.showShips);
  });

  after(async () => {
    await app?.close();
  });

  // The colour of the map's canvas at a point of the map, as drawn.
  const colourAt = (page, lngLat) =>
    page.evaluate((ll) => {
      const m = window.__vantorixPage.map;
      const c = m.getCanvas();
      const pt = m.project(ll);
      const k = document.createElement('canvas');
      k.width = c.width;
      k.height = c.height;
      const g = k.getContext('2d');
      g.drawImage(c, 0, 0);
      const r = c.width / c.clientWidth;
      return [...g.getImageData(Math.round(pt.x * r), Math.round(pt.y * r), 1, 1).data.slice(0, 3)];
    }, lngLat);
  const waitForColour = async (page, lngLat, want, what) => {
    const target = hex(want);
    let seen = null;
    for (let i = 0; i < 100; i++) {
      seen = await colourAt(page, lngLat);
      if (seen.every((v, k) => Math.abs(v - target[k]) <= 3)) return;
      await page.waitForTimeout(100);
    }
    assert.fail(`${what}: the icon is drawn in rgb(${seen}) instead of ${want}`);
  };

  for (const d of DOMAINS) {
    it(`${d.name}: the icon clicked on the map opens its card, takes the selection colour, then the colour mode's, and hides in heatmap mode`, async () => {
      const { page } = app;
      await page.evaluate((at) => window.__vantorixPage.map.jumpTo({ center: at, zoom: 6, bearing: 0 }), d.at);
      await pushFrame(app, d.event, d.frame(...d.at),
        `window.__vantorixPage.map.queryRenderedFeatures({ layers: ['${d.layer}'] }).length > 0`, `the ${d.name} icon`);
      // The layer answers for its icons under the label layer's id, with the drawn feature's properties.
      const hits = await page.evaluate(([layer, at]) => {
        const m = window.__vantorixPage.map;
        const pt = m.project(at);
        return m.queryRenderedFeatures(pt, { layers: [layer] }).map((f) => ({ layer: f.layer.id, props: f.properties }));
      }, [d.layer, d.at]);
      assert.equal(hits.length, 1, JSON.stringify(hits));
      assert.equal(hits[0].layer, d.layer);
      assert.ok(d.key(hits[0].props), JSON.stringify(hits[0].props));
      await waitForColour(page, d.at, d.status, 'before the click');

      const point = await page.evaluate((at) => {
        const p = window.__vantorixPage.map.project(at);
        const r = document.getElementById('map').getBoundingClientRect();
        return { x: r.left + p.x, y: r.top + p.y };
      }, d.at);
      await page.mouse.click(point.x, point.y);
      await page.waitForSelector('#details:not([hidden])');
      await d.card(page);
      await waitForColour(page, d.at, SELECTION_COLOR, 'selected');

      // Deselected (Escape closes the card and clears the selection), then by the panel's mode.
      await page.evaluate(() => {
        Object.assign(window.__vantorixPage.uiState, { selectedAircraftId: null, selectedShipMmsi: null });
        window.__vantorixPage.applyColorRules();
      });
      await waitForColour(page, d.at, d.status, 'deselected');
      if (await page.isHidden('#settings-panel')) await page.click('#settings-btn');
      await page.selectOption(`#settings-body select[data-setting="${d.modeSetting}"]`, d.mode);
      await waitForColour(page, d.at, d.modeColor, `coloured by ${d.mode}`);
      await page.selectOption(`#settings-body select[data-setting="${d.modeSetting}"]`, 'status');
      await waitForColour(page, d.at, d.status, 'coloured by status again');

      // Heatmap mode with its icons hidden: the icon is neither drawn nor hit, and comes back.
      const shown = `window.__vantorixPage.map.queryRenderedFeatures({ layers: ['${d.layer}'] }).length`;
      await page.check(`#settings-body input[data-setting="${d.heat}"]`);
      await page.check('#settings-body input[data-setting="heatmapHideIcons"]');
      assert.ok(await pageBecomes(page, `${shown} === 0 && !window.__vantorixPage.map.getLayer('${d.source}-icons').implementation.isVisible()`), 'hidden in heatmap mode');
      await page.uncheck('#settings-body input[data-setting="heatmapHideIcons"]');
      await page.uncheck(`#settings-body input[data-setting="${d.heat}"]`);
      assert.ok(await pageBecomes(page, `${shown} === 1`), 'shown again after heatmap mode');
      await waitForColour(page, d.at, d.status, 'after heatmap mode');
      await page.click('#settings-btn');
    });
  }

  // Where the satellite is drawn now, from what its layer answers for.
  const satelliteAt = (page) => page.evaluate(() => {
    const f = window.__vantorixPage.map.queryRenderedFeatures({ layers: ['satellites-layer'] })[0];
    return f ? f.geometry.coordinates : null;
  });
  // The circle's centre is its colour at the layer's opacity over what is under it (read beside it).
  const waitForCircle = async (page, want, what) => {
    const target = hex(want);
    let seen = null;
    for (let i = 0; i < 100; i++) {
      const at = await satelliteAt(page);
      if (at) {
        const [under, pixel] = await Promise.all([colourAt(page, [at[0] + 3, at[1] + 3]), colourAt(page, at)]);
        const opacity = await page.evaluate(() => window.__vantorixPage.map.getPaintProperty('satellites-layer', 'circle-opacity'));
        const mixed = target.map((v, k) => v * opacity + under[k] * (1 - opacity));
        seen = pixel;
        if (pixel.every((v, k) => Math.abs(v - mixed[k]) <= 4)) return;
      }
      await page.waitForTimeout(100);
    }
    assert.fail(`${what}: the satellite is drawn in rgb(${seen}) instead of ${want}`);
  };

  it('satellites: the circle clicked on the map opens its card, takes the selection colour, then the colour mode\'s, and hides in heatmap mode', async () => {
    const { page } = app;
    await page.locator('label[title="Satellites"]').click();
    // The chip asks the backend for its catalogue, which may come after ours and replace it (a
    // catalogue kept from an earlier run): ours is handed over until the circle layer holds it.
    const held = `window.__vantorixPage.map.getLayer('satellites-circles')?.implementation?.instance('${SATELLITE_ID}') != null`;
    for (let i = 0; i < 10 && !(await pageBecomes(page, held, { timeoutMs: 2000 })); i++) {
      await page.evaluate(async (tle) => {
        const sat = (await import(new URL('domains/satellites/index.js', document.baseURI).href)).default;
        sat.ingest({ tles: [tle] });
      }, SATELLITE);
    }
    assert.ok(await pageBecomes(page, `${held} && window.__vantorixPage.map.getLayer('satellites-circles').implementation.stats().count === 1`), 'the satellite held');
    // Over the point of the equator where the circle's instance is (mercator x to longitude).
    await page.evaluate((id) => {
      const m = window.__vantorixPage.map;
      const { x } = m.getLayer('satellites-circles').implementation.instance(id);
      m.jumpTo({ center: [x * 360 - 180, 0], zoom: 4, bearing: 0 });
    }, SATELLITE_ID);
    assert.ok(await pageBecomes(page, `window.__vantorixPage.map.queryRenderedFeatures({ layers: ['satellites-layer'] }).length === 1`), 'the satellite drawn at zoom 4');
    const hits = await page.evaluate(() => {
      const m = window.__vantorixPage.map;
      const f = m.queryRenderedFeatures({ layers: ['satellites-layer'] })[0];
      const pt = m.project(f.geometry.coordinates);
      const near = (dx) => m.queryRenderedFeatures({ x: pt.x + dx, y: pt.y }, { layers: ['satellites-layer'] });
      // The circle is about 4 px across at zoom 4: 2 px off is on it, 12 px off is not.
      return { layer: near(0)[0]?.layer, name: near(0)[0]?.properties.name, counts: [0, 2, 12].map((dx) => near(dx).length) };
    });
    assert.deepEqual(hits, { layer: { id: 'satellites-layer', type: 'circle' }, name: SATELLITE.name, counts: [1, 1, 0] });
    await waitForCircle(page, '#ffb84e', 'before the click');

    const point = await page.evaluate(async () => {
      const m = window.__vantorixPage.map;
      const f = m.queryRenderedFeatures({ layers: ['satellites-layer'] })[0];
      const p = m.project(f.geometry.coordinates);
      const r = document.getElementById('map').getBoundingClientRect();
      return { x: r.left + p.x, y: r.top + p.y };
    });
    await page.mouse.click(point.x, point.y);
    await page.waitForSelector('#details:not([hidden])');
    assert.match(await page.textContent('#details-body'), new RegExp(SATELLITE.name));
    await waitForCircle(page, SELECTION_COLOR, 'selected');

    await page.evaluate(() => {
      window.__vantorixPage.uiState.selectedSatId = null;
      window.__vantorixPage.applyColorRules();
    });
    await waitForCircle(page, '#ffb84e', 'deselected');
    if (await page.isHidden('#settings-panel')) await page.click('#settings-btn');
    await page.selectOption('#settings-body select[data-setting="satelliteColorMode"]', 'category');
    await waitForCircle(page, SATELLITE_CATEGORY_COLORS.comms, 'coloured by category');
    await page.selectOption('#settings-body select[data-setting="satelliteColorMode"]', 'single');
    await waitForCircle(page, '#ffb84e', 'a single colour again');

    const shown = `window.__vantorixPage.map.queryRenderedFeatures({ layers: ['satellites-layer'] }).length`;
    await page.check('#settings-body input[data-setting="heatmapSatellites"]');
    await page.check('#settings-body input[data-setting="heatmapHideIcons"]');
    assert.ok(await pageBecomes(page, `${shown} === 0 && !window.__vantorixPage.map.getLayer('satellites-circles').implementation.isVisible()`), 'hidden in heatmap mode');
    await page.uncheck('#settings-body input[data-setting="heatmapHideIcons"]');
    await page.uncheck('#settings-body input[data-setting="heatmapSatellites"]');
    assert.ok(await pageBecomes(page, `${shown} === 1`), 'shown again after heatmap mode');
    await waitForCircle(page, '#ffb84e', 'after heatmap mode');
    await page.click('#settings-btn');
  });

  it('a clicked spot beside an icon (outside its hit box) selects nothing', async () => {
    const { page } = app;
    const d = DOMAINS[0];
    await page.evaluate((at) => window.__vantorixPage.map.jumpTo({ center: at, zoom: 6, bearing: 0 }), d.at);
    const counts = await page.evaluate(([layer, at]) => {
      const m = window.__vantorixPage.map;
      const pt = m.project(at);
      // The airliner at icon-size 0.75 is about 11 px across: 20 px off is outside its box.
      return [0, 20, 40].map((dx) => m.queryRenderedFeatures({ x: pt.x + dx, y: pt.y }, { layers: [layer] }).length);
    }, [d.layer, d.at]);
    assert.deepEqual(counts, [1, 0, 0]);
  });

  // Every map redraw clears the WebGL canvas once; the window spans three of the aircraft layer's
  // render passes, with both domains' icons held by their icon layers and the satellite by its
  // circle layer.
  it('leaves a still map with the icon and circle layers holding features without redraws', async () => {
    const { page } = app;
    await page.evaluate(() => window.__vantorixPage.map.jumpTo({ center: [0, 0], zoom: 1.5 }));
    const held = (id) => `window.__vantorixPage.map.getLayer('${id}')?.implementation?.stats().count === 1`;
    await pushFrame(app, 'aircraft-update', aircraftFrame(...DOMAINS[0].at), held('aircraft-icons'), 'the aircraft icon held');
    await pushFrame(app, 'ships-update', shipFrame(...DOMAINS[1].at), held('ships-icons'), 'the ship icon held');
    assert.ok(await pageBecomes(page, held('satellites-circles')), 'the satellite held');
    // One retry allows for the day-night shade's minute update.
    const first = await redrawsOverThreePasses(page);
    const second = first === 0 ? 0 : await redrawsOverThreePasses(page);
    assert.equal(second, 0, `the still map was redrawn ${first} and ${second} times`);
  });

  // A frame that changes what is drawn while the map is dragged: the picture of a moment ago may
  // move on with the map, but once the map stops the aircraft are drawn where they now are.
  it('draws the aircraft of a frame that came during a drag where they are once the map stops', async () => {
    const { page } = app;
    const [aircraft] = DOMAINS;
    const was = aircraft.at;
    const now = [was[0] + 3, was[1] + 2];
    await page.evaluate((at) => window.__vantorixPage.map.jumpTo({ center: at, zoom: 3, bearing: 0 }), was);
    // The aircraft leaves one spot and another appears at the next (a move reported twice would
    // be reckoned on from the two reports).
    const frame = (at, id) => {
      const f = aircraft.frame(...at);
      f.states[0].id = id;
      for (let i = 0; i < 150; i++) f.states.push({ ...f.states[0], id: `drag${i}`, callsign: `DRG${i}`, lon: was[0] - 4 + (i % 15) * 0.1, lat: was[1] - 4 + Math.floor(i / 15) * 0.1 });
      return f;
    };
    await pushFrame(app, aircraft.event, frame(was, 'drag-was'), `window.__vantorixPage.map.getLayer('aircraft-icons')?.implementation?.stats().count === 151`, 'the crowd held');
    await waitForColour(page, was, aircraft.status, 'the aircraft before the drag');
    const box = await page.locator('#map canvas.maplibregl-canvas').boundingBox();
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.move(x, y);
    await page.mouse.down();
    const step = async (i) => {
      await page.mouse.move(x - 6 * i, y + 4 * i);
      await page.waitForTimeout(30);
    };
    for (let i = 1; i <= 5; i++) await step(i);
    const moved = await app.invoke('plugin:test|emit', { event: aircraft.event, payload: frame(now, 'drag-now') });
    assert.ok(moved.ok, moved.error);
    for (let i = 6; i <= 14; i++) await step(i);
    await page.mouse.up();
    await waitForColour(page, now, aircraft.status, 'the aircraft that came during the drag');
    const old = await colourAt(page, was);
    assert.ok(old.some((v, k) => Math.abs(v - hex(aircraft.status)[k]) > 3), `an aircraft is still drawn where none is: rgb(${old})`);
  });

  // While the map pans, the icon layers draw a picture of their icons moved with the map instead of
  // every icon: the icons stay where their positions are, and the last frame of the pan shows what
  // a frame drawn icon by icon shows.
  it('draws the icons where they are while the map is dragged, as a frame drawn icon by icon shows them', async () => {
    const { page } = app;
    const [aircraft, ship] = DOMAINS;
    await page.evaluate((at) => window.__vantorixPage.map.jumpTo({ center: at, zoom: 3, bearing: 0 }), aircraft.at);
    // A crowd beside each icon: a layer draws a picture only where it covers fewer pixels than
    // its icons.
    const CROWD = 150;
    const crowd = (f, list, make) => {
      const [first] = f[list];
      for (let i = 0; i < CROWD; i++) f[list].push(make(first, i, first.lon + 2 + (i % 15) * 0.1, first.lat + Math.floor(i / 15) * 0.1));
      return f;
    };
    const held = (id) => `window.__vantorixPage.map.getLayer('${id}')?.implementation?.stats().count === ${CROWD + 1}`;
    await pushFrame(app, aircraft.event, crowd(aircraft.frame(...aircraft.at), 'states', (a, i, lon, lat) => ({ ...a, id: `crowd${i}`, callsign: `CRW${i}`, lon, lat })),
      held('aircraft-icons'), 'the aircraft icons held');
    await pushFrame(app, ship.event, crowd(ship.frame(...ship.at), 'ships', (s, i, lon, lat) => ({ ...s, mmsi: 244000100 + i, lon, lat })),
      held('ships-icons'), 'the ship icons held');
    const panFrames = () => page.evaluate(() => ['aircraft-icons', 'ships-icons'].map((id) => window.__vantorixPage.map.getLayer(id).implementation.stats().panFrames));
    const before = await panFrames();
    const box = await page.locator('#map canvas.maplibregl-canvas').boundingBox();
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let i = 1; i <= 12; i++) {
      await page.mouse.move(x - 10 * i, y + 6 * i);
      await page.waitForTimeout(50);
    }
    // A loaded machine draws few frames of the drag: it goes on a pixel at a time until both
    // layers have moved their pictures.
    for (let i = 1; i <= 60 && !(await panFrames()).every((n, k) => n > before[k]); i++) {
      await page.mouse.move(x - 120 + (i % 2), y + 72);
      await page.waitForTimeout(150);
    }
    await page.waitForTimeout(300);
    await page.mouse.up();
    await page.waitForTimeout(500);
    const after = await panFrames();
    assert.ok(after.every((n, i) => n > before[i]), `frames drawn from the picture: ${before} → ${after}`);
    await waitForColour(page, aircraft.at, aircraft.status, 'the aircraft after the drag');
    await waitForColour(page, ship.at, ship.status, 'the ship after the drag');

    // The same view drawn icon by icon: a change of their colours (selected, then not) draws
    // them again.
    // The canvas's pixels stay in the page (a whole canvas is megabytes of numbers to carry out):
    // the dragged frame is kept there, and the page counts the pixels the later frame differs in.
    const pixels = () => {
      const c = window.__vantorixPage.map.getCanvas();
      const k = document.createElement('canvas');
      [k.width, k.height] = [c.width, c.height];
      const g = k.getContext('2d');
      g.drawImage(c, 0, 0);
      return g.getImageData(0, 0, c.width, c.height).data;
    };
    await page.evaluate(`window.__draggedPixels = (${pixels})()`);
    const framesBefore = await panFrames();
    for (const id of ['icon01', null]) {
      await page.evaluate((sel) => {
        window.__vantorixPage.uiState.selectedAircraftId = sel;
        window.__vantorixPage.applyColorRules();
      }, id);
      await waitForColour(page, aircraft.at, id ? SELECTION_COLOR : aircraft.status, id ? 'selected' : 'deselected');
    }
    assert.deepEqual(await panFrames(), framesBefore, 'the frames after the zoom drew the icons themselves');
    const apart = await page.evaluate(`(() => {
      const drawn = (${pixels})();
      const moved = window.__draggedPixels;
      let apart = 0;
      for (let i = 0; i < drawn.length; i += 4) {
        if ([0, 1, 2].some((k) => Math.abs(drawn[i + k] - moved[i + k]) > 8)) apart++;
      }
      return apart;
    })()`);
    assert.ok(apart <= 40, `${apart} pixels differ between the dragged frame and the one drawn icon by icon`);
  });
});
