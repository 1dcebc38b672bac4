// Cameras end to end against the loopback stand-in: the chip draws the catalogue, a dot opens the
// viewer with a sandboxed embed, road-camera stills refresh (also through the gateway frame
// command), a live stream plays, closing leaves no player, and with the catalogue at 503 the
// reloaded page reads the sealed offline copy.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fixture, launchApp, relayWebSocket, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;

// The viewer's player (its embed, still or video) against the card's content box: the player must
// lie within it, as wide as it; `expanded` also gives the window's width.
const playerBox = (page, sel) => page.evaluate((sel) => {
  const body = document.getElementById('details-body');
  const player = body.querySelector(sel);
  const b = body.getBoundingClientRect();
  const style = getComputedStyle(body);
  const left = b.left + parseFloat(style.paddingLeft);
  const right = b.right - parseFloat(style.paddingRight);
  const p = player.getBoundingClientRect();
  return { left, right, player: { left: p.left, right: p.right, width: p.width, height: p.height }, window: innerWidth };
}, sel);
const assertFits = (box, what) => {
  assert.ok(box.player.left >= box.left - 1 && box.player.right <= box.right + 1, `${what} overflows the card: ${JSON.stringify(box)}`);
  assert.ok(box.player.width >= (box.right - box.left) * 0.95, `${what} narrower than the card: ${JSON.stringify(box)}`);
};

// Whether a button's text is drawn as the missing-glyph box: the same picture, in the button's
// font, as a private-use character that no font has.
const glyphMissing = (page, sel) => page.evaluate((sel) => {
  const b = document.querySelector(sel);
  const font = getComputedStyle(b).font;
  const picture = (text) => {
    const c = document.createElement('canvas');
    c.width = 64;
    c.height = 48;
    const g = c.getContext('2d');
    g.font = font;
    g.fillText(text, 8, 32);
    return c.toDataURL();
  };
  return picture(b.textContent) === picture('\uE000');
}, sel);

// Opens one stored camera through the layer, as its dot's click does.
const openCamera = (page, id) => page.evaluate(async (id) => {
  const layer = (await import(new URL('domains/cameras/index.js', document.baseURI).href)).default;
  layer.openCameraViewer(window.__vantorixPage.uiState.cameras.get(id));
}, id);

describe('cameras against the loopback stand-in', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let world;
  let app;
  let control;
  // While set, the next gateway frame call is held here instead of reaching the app.
  let holdNextFrame = false;
  let heldFrame = null;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-cameras-'));
    world = await startFakeworld(dir);
    const endpoints = JSON.parse(readFileSync(world.file, 'utf8'));
    control = `${new URL(endpoints.adsb_lol).origin}/control/cameras`;
    app = await launchApp({
      env: { VANTORIX_ENDPOINTS: world.file, VANTORIX_GATEWAY_TEST_ROOT: world.root },
      beforeOpen: async (page) => {
        await routeOutside(page);
        await relayWebSocket(page, (msg, reply) => {
          if (msg.name !== 'fetch_gateway_frame' || !holdNextFrame) return false;
          holdNextFrame = false;
          heldFrame = reply;
          return true;
        });
      },
    });
    await app.waitForLog(/\[catalog\] cached \d+ bytes for offline use/, { timeoutMs: 40000 });
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('draws the catalogue when the chip is clicked and opens a dot in a sandboxed embed', async () => {
    const { page } = app;
    await page.waitForFunction(() => window.__vantorixPage.uiState.cameras.size >= 300, null, { timeout: 30000 });
    await page.evaluate(() => window.__vantorixPage.map.jumpTo({ center: [24.9384, 60.1699], zoom: 9 }));
    await page.click('label:has(#t-cameras)');
    await page.waitForFunction(() => window.__vantorixPage.uiState.visibleCounts?.cameras > 0, null, { timeout: 10000 });
    const colour = await page.evaluate(() => window.__vantorixPage.map.getPaintProperty('cameras-layer', 'circle-color').at(-1));
    assert.equal(colour, '#22d3ee');
    // A map already idle fires no 'idle' again: wait only while it still has something to draw.
    await page.evaluate(() => new Promise((r) => {
      const m = window.__vantorixPage.map;
      if (m.loaded() && !m.isMoving()) r();
      else m.once('idle', r);
    }));
    const at = await page.evaluate(() => {
      const p = window.__vantorixPage.map.project([24.9384, 60.1699]);
      const r = window.__vantorixPage.map.getCanvas().getBoundingClientRect();
      return { x: r.left + p.x, y: r.top + p.y };
    });
    await page.mouse.click(at.x, at.y);
    await page.waitForSelector('#details:not([hidden]) .camera-embed iframe', { timeout: 10000 });
    assert.equal(await page.textContent('#details-body h3'), '📹 Helsinki harbour <b>live</b>');
    assert.match(await page.textContent('#details-body'), /LocationHelsinki, Finland/);
    const frame = page.locator('#details-body iframe');
    assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts allow-same-origin allow-presentation');
    assert.match(await frame.getAttribute('src'), /\/youtube\/embed\/fwVid0\?autoplay=1&mute=0&playsinline=1&rel=0$/);
    await page.frameLocator('#details-body iframe').locator('#fw-embed').waitFor({ timeout: 10000 });
    assert.equal(await page.evaluate(() => window.__vantorixPage.uiState.selectedCameraId), 'fw-cam-00000');
    assertFits(await playerBox(page, 'iframe'), 'the embedded page');
  });

  it('loads road cameras and refreshes a still, also one on the gateway', async () => {
    const { page } = app;
    await page.click('#settings-btn');
    await page.click('#settings-body input[data-setting="showRoadCamsStill"]');
    await page.click('#settings-body input[data-setting="showRoadCamsVideo"]');
    await page.waitForFunction(() => window.__vantorixPage.uiState.roadCamsLoaded === true, null, { timeout: 30000 });
    await page.keyboard.press('Escape');
    for (const id of ['fw-road-5', 'fw-road-15']) {
      await openCamera(page, id);
      const img = page.locator('#details-body img.roadcam-frame');
      await page.waitForFunction(() => /^Frame fetched just now · next in 1\ds$/.test(document.querySelector('#details-body .roadcam-stamp')?.textContent ?? ''), null, { timeout: 10000 });
      const first = await img.getAttribute('src');
      if (id === 'fw-road-15') assert.match(first, /^data:image\/jpeg;base64,\/9j\//);
      else assert.match(first, /\/fw-media\/still\/5\.jpg\?t=\d+$/);
      await page.waitForFunction((f) => document.querySelector('#details-body img.roadcam-frame')?.src !== f, first, { timeout: 25000 });
      // The refreshed frame is drawn once it has loaded, a moment after its address changed.
      await page.waitForFunction(() => {
        const e = document.querySelector('#details-body img.roadcam-frame');
        return !!e && e.complete && e.naturalWidth > 0;
      }, null, { timeout: 10000 });
      // The stand-in's frames are wider than the card: drawn at the card's width, not cut off.
      assertFits(await playerBox(page, 'img.roadcam-frame'), `${id}'s frame`);
    }
  });

  it('loads the keyed road cameras once the user types their credentials into a new account', async () => {
    const { page } = app;
    // The still viewer of the case before covers the settings' tabs: closed as a person would.
    if (await page.isVisible('#details')) await page.click('#details-close');
    if (!(await page.evaluate(() => window.__vantorixPage.uiState.showCameras))) await page.click('label:has(#t-cameras)');
    if (await page.isHidden('#settings-panel')) await page.click('#settings-btn');
    await page.click('#settings-tabs [data-tab="apikeys"]');
    await page.click('#api-new-profile');
    // Every toast the page shows from here on, as it appears (each stays a few seconds).
    await page.evaluate(() => {
      window.__seenToasts = [];
      new MutationObserver((list) => {
        for (const m of list) for (const n of m.addedNodes) if (n.classList?.contains('toast')) window.__seenToasts.push(n.textContent);
      }).observe(document.getElementById('toast-stack'), { childList: true });
    });
    const typed = {
      netraveldataUser: 'fw-user', netraveldataPass: 'fw-pass', trafikverketKey: 'fw-trafikverket-key',
      uticKey: 'fw-utic-key', vegvesenUser: 'fw-datex-user', vegvesenPass: 'fw-datex-pass',
    };
    for (const [field, value] of Object.entries(typed)) {
      const box = page.locator(`#api-profile-list [data-api-field="${field}"]`);
      await box.click();
      await box.pressSequentially(value);
      await box.press('Tab');
    }
    const loaded = [
      '📷 North East England (Newcastle) — netraveldata UTMC Open Data Service: 300 cameras loaded',
      '📷 Trafikverket — Swedish Transport Administration: 1200 cameras loaded',
      '📷 UTIC — Korean National Police Agency traffic CCTV: 8960 cameras loaded',
      '📷 Statens vegvesen — Norwegian Public Roads Administration: 900 cameras loaded',
    ];
    await page.waitForFunction((want) => want.every((t) => window.__seenToasts.some((s) => s.includes(t))), loaded, { timeout: 90000 })
      .catch(async (e) => assert.fail(`${e.message}\ntoasts: ${JSON.stringify(await page.evaluate(() => window.__seenToasts))}`));
    await page.keyboard.press('Escape');
    // Each saved field started a fresh load; the last one's cameras are all stored.
    const ids = ['netraveldata:TT2_100', 'se-SE_STA_CAMERA_0', 'utic:L010000', 'vegvesen:3000000', 'vegvesen:3000001'];
    await page.waitForFunction((want) => want.every((id) => window.__vantorixPage.uiState.cameras.has(id)), ids, { timeout: 60000 });
    const got = await page.evaluate(() => {
      const cams = window.__vantorixPage.uiState.cameras;
      const pick = (id) => {
        const c = cams.get(id);
        return c && [c.roadKind, c.stillUrl, c.hlsUrl, c.name, c.city];
      };
      return [pick('netraveldata:TT2_100'), pick('se-SE_STA_CAMERA_0'), pick('utic:L010000'), pick('vegvesen:3000000'), pick('vegvesen:3000001')];
    });
    assert.match(got[0][1], /\/netraveldata\/api\/v1\/cctv\/images\/TT2_100\.jpg\?ts=1$/);
    assert.match(got[1][1], /\/trafikverket\/photo\/0\.jpg\?type=fullsize$/);
    assert.equal(got[2][0], 'video');
    assert.match(got[2][2], /\/utic-hls\/1000\/fwStream0==$/);
    assert.equal(got[2][4], '서울경찰청');
    assert.deepEqual([got[3][0], got[3][3]], ['video', 'E6 Fjell & fjørd 0']);
    assert.match(got[3][2], /\/vegvesen-video\/3000000\/live$/);
    assert.deepEqual([got[4][0], got[4][2], got[4][4]], ['still', null, 'E7 · Vestland <1>']);
    // A Korean stream plays in the viewer.
    await openCamera(page, 'utic:L010000');
    await page.waitForFunction(() => (document.querySelector('#details-body video')?.currentTime ?? 0) > 1, null, { timeout: 30000 });
    await page.click('#details-close');
  });

  it('never lets a late gateway frame replace a newer one', async () => {
    const { page } = app;
    holdNextFrame = true;
    await openCamera(page, 'fw-road-15');
    // The first answer is held; the next refresh's answer is shown, then the first one arrives.
    await page.waitForFunction(() => document.querySelector('#details-body img.roadcam-frame')?.src.startsWith('data:image/jpeg'), null, { timeout: 25000 });
    assert.ok(heldFrame, 'the first frame call was held');
    const newer = await page.getAttribute('#details-body img.roadcam-frame', 'src');
    heldFrame(`data:image/png;base64,${fixture('tile.png').toString('base64')}`);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await page.getAttribute('#details-body img.roadcam-frame', 'src'), newer);
  });

  it('plays a live stream, expands and restores, and closing leaves no player', async () => {
    const { page } = app;
    await openCamera(page, 'fw-road-4');
    assert.equal(await page.textContent('#details-body h3'), '🟢 Stand-in road camera 4');
    await page.waitForFunction(() => (document.querySelector('#details-body video')?.currentTime ?? 0) > 1, null, { timeout: 30000 });
    // The stream (480 px wide) fits the card, and grows with it to the window's width when expanded.
    const small = await playerBox(page, 'video');
    assertFits(small, 'the video');
    assert.equal(await glyphMissing(page, '#details .cam-expand'), false, 'the expand button is drawn as the missing-glyph box');
    await page.click('#details .cam-expand');
    assert.equal(await page.evaluate(() => document.getElementById('details').classList.contains('cam-expanded')), true);
    assert.equal(await glyphMissing(page, '#details .cam-expand'), false, 'the restore button is drawn as the missing-glyph box');
    const large = await playerBox(page, 'video');
    assertFits(large, 'the expanded video');
    assert.ok(large.player.width >= large.window * 0.9, `the expanded video is ${large.player.width} px of a ${large.window} px window`);
    assert.ok(large.player.height > small.player.height * 1.5, `the expanded video is ${large.player.height} px tall, ${small.player.height} px in the card`);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('details').classList.contains('cam-expanded')), false);
    assertFits(await playerBox(page, 'video'), 'the restored video');
    assert.equal(await page.isVisible('#details'), true);
    await page.click('#details-close');
    assert.equal(await page.evaluate(() => document.querySelectorAll('video, iframe, #details-body img').length), 0);
    assert.equal(await page.evaluate(() => window.__vantorixPage.uiState.selectedCameraId), null);
  });

  it('keeps outside text as text and runs no injected script', async () => {
    const { page } = app;
    const ran = await page.evaluate(async () => {
      const s = document.createElement('script');
      s.textContent = 'window.__vxInjected = 1';
      document.body.append(s);
      const t = document.createElement('script');
      t.src = 'https://scripts.example/x.js';
      document.body.append(t);
      await new Promise((r) => setTimeout(r, 300));
      return window.__vxInjected ?? null;
    });
    assert.equal(ran, null);
  });

  it('answers from the sealed offline copy when the catalogue is at 503', async () => {
    const { page } = app;
    assert.equal((await fetch(`${control}?catalog=503`)).status, 200);
    await page.reload({ waitUntil: 'load' });
    await app.waitForLog(/using cached catalogue: 300 cameras, 0 h old/, { timeoutMs: 30000 });
    await page.waitForFunction(() => window.__vantorixPage.uiState.cameraHealth?.source === 'cache', null, { timeout: 20000 });
    await page.click('#status');
    await page.waitForSelector('#health-panel:not([hidden]) .health-row');
    assert.match(await page.textContent('#health-body'), /📷 Cameras\s*cached \(offline\)\s*300 cameras · cached catalogue, 0 h old · gateway unreachable/);
    await fetch(`${control}?catalog=ok`);
  });
});
