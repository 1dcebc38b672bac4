// Online services end to end against the loopback stand-in: the app stays online, a notice for
// today shows once, a manual update check offers the stand-in's newer version, and when the
// stand-in's probe hosts and gateway go away mid-session the gate covers the page within one
// check period, its retry checks again, and it leaves with a toast when they come back.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;

describe('online services against the loopback stand-in', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let world;
  let app;
  let control;

  const flip = async (query) => {
    const r = await fetch(`${control}?${query}`);
    assert.equal(r.status, 200);
    return r.json();
  };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-online-'));
    world = await startFakeworld(dir);
    const { file, root } = world;
    const endpoints = JSON.parse(readFileSync(file, 'utf8'));
    control = `${new URL(endpoints.adsb_lol).origin}/control/online`;
    await flip('announce=1&newer=1');
    app = await launchApp({
      env: { VANTORIX_ENDPOINTS: file, VANTORIX_GATEWAY_TEST_ROOT: root },
      beforeOpen: routeOutside,
    });
    await app.waitForLog(/\[net\] init -> online/, { timeoutMs: 30000 });
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('shows the notice of today once, as text, and not the ones out of their dates', async () => {
    const { page } = app;
    const modal = page.locator('.announce-modal');
    await modal.waitFor({ state: 'visible', timeout: 20000 });
    assert.equal(await modal.count(), 1);
    assert.equal(await page.locator('.announce-title').textContent(), 'Welcome to the stand-in world');
    const body = page.locator('.announce-body');
    assert.equal(await body.locator('b').textContent(), 'fakeworld');
    assert.equal(await body.locator('a, img, [href], [onerror]').count(), 0);
    assert.match(await body.textContent(), /Links stay text\./);
    assert.equal(await page.locator('.announce-open').count(), 1, 'its https link gets an Open button');
    await page.locator('.announce-dismiss').click();
    await modal.waitFor({ state: 'detached' });

    await page.reload({ waitUntil: 'load' });
    const again = await app.invoke('announcements_current');
    assert.deepEqual(again.value.map((n) => n.id), ['fw-welcome']);
    await page.waitForFunction(() => !!window.__vantorixPage?.map, null, { timeout: 15000 });
    await page.waitForTimeout(1500);
    assert.equal(await page.locator('.announce-modal').count(), 0, 'a dismissed "once" notice stays away');
  });

  it('offers the newer version from a manual check', async () => {
    const { page } = app;
    await page.evaluate(() => document.getElementById('manual-check-update').click());
    const modal = page.locator('#confirm-modal');
    await modal.waitFor({ state: 'visible', timeout: 15000 });
    assert.match(await page.locator('#confirm-msg').textContent(), /^Vantorix 1\.2\.0 is available \(you have 1\.1\.0\)\.\n\nFaster maps/);
    assert.equal(await page.locator('#confirm-ok').textContent(), 'Download');
    await page.locator('#confirm-cancel').click();
    await modal.waitFor({ state: 'hidden' });
  });

  it('posts a community camera at the clicked place, and shows the gateway\'s refusal word for word', async () => {
    const { page } = app;
    const toast = (text) => page.locator('.toast', { hasText: text }).first().waitFor({ timeout: 15000 });
    const post = async (url, name) => {
      if (!(await page.locator('#ugc-modal').isVisible())) await page.locator('#ugc-add-btn').click();
      await page.locator('#ugc-modal').waitFor({ state: 'visible' });
      await page.locator('#ugc-url').fill(url);
      await page.locator('#ugc-name').fill(name);
      await page.locator('#ugc-next').click();
    };
    await post('dQw4w9WgXcQ ', 'Harbour');
    await toast('Paste a valid YouTube live URL');
    assert.equal(await page.locator('#ugc-modal').isVisible(), true, 'the dialog stays open');

    await post('https://youtu.be/fwPier0042x?si=abc', '  Pier cam  ');
    await toast('Now click the camera');
    assert.equal(await page.locator('#ugc-modal').isVisible(), false);
    await page.mouse.click(640, 400);
    await toast('✅ Camera added to the Community layer!');
    const listed = (await app.invoke('community_list')).value.cameras.find((c) => c.videoId === 'fwPier0042x');
    assert.equal(listed?.name, 'Pier cam');
    assert.ok(Number.isFinite(listed.lat) && Number.isFinite(listed.lon));
    assert.equal(await page.evaluate(() => window.__vantorixPage.uiState.cameras.get('ugc-fwPier0042x')?.name), 'Pier cam');

    await post('https://www.youtube.com/watch?v=notlive0001', 'Dark stream');
    await page.mouse.click(600, 380);
    await toast('⛔ That stream is not live right now, or it has been live for less than 24 hours.');
  });

  it('gates the page when the stand-in goes away and lets it go when it comes back', async () => {
    const { page } = app;
    const gate = page.locator('#net-gate');
    assert.equal(await gate.isVisible(), false);
    assert.equal((await app.invoke('connectivity_status')).value.state, 'online');

    await flip('down=1');
    // One check period of the monitor (60 s) and the probes' quick failures.
    await gate.waitFor({ state: 'visible', timeout: 80000 });
    assert.equal(await page.locator('#net-gate-title').textContent(), 'Vantorix needs an internet connection');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'net-gate-retry');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'net-gate-retry', 'Tab stays in the gate');

    const retry = page.locator('#net-gate-retry');
    await retry.click();
    await page.waitForFunction(() => document.getElementById('net-gate-retry').textContent === 'Retry now', null, { timeout: 30000 });
    assert.equal(await gate.isVisible(), true, 'still offline after the retry');

    await flip('down=0');
    await retry.click();
    await gate.waitFor({ state: 'hidden', timeout: 30000 });
    await page.locator('.toast', { hasText: 'Back online — resuming live feeds' }).waitFor({ timeout: 10000 });
    assert.equal((await app.invoke('connectivity_status')).value.state, 'online');
  });
});
