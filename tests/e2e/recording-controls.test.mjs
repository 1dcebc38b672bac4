// Recording end to end in the headless shell, as a person makes one: aircraft and ships from the
// loopback stand-in on the map, the record button of the settings' Recording tab clicked, the
// elapsed time counting on the button's line and on the REC indicator while real timers run,
// the button clicked again to stop, and the session then listed with its packaged container,
// whose header the app reads back and whose every segment opens with the app's readers.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';
import { AIS_KEY_STORE, haveReccheck, mustCall, reccheck, recordingsDirOf } from './recording-support.mjs';

const skip = (!process.env.VANTORIX_FAKEWORLD_BIN && 'no fakeworld binary') || (!haveReccheck() && 'no reccheck binary');

describe('a recording made from the page', { skip }, () => {
  let dir;
  let world;
  let app;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-recording-'));
    world = await startFakeworld(dir);
    app = await launchApp({ env: { VANTORIX_ENDPOINTS: world.file }, beforeOpen: routeOutside });
    await app.page.waitForFunction(() => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('ships-layer')), null, { timeout: 30000 });
    await mustCall(app.page, 'save_api_keys_store', { store: AIS_KEY_STORE });
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('records aircraft and ships between two clicks and lists the verified container', async () => {
    const { page } = app;
    const folder = await recordingsDirOf(app);
    await page.locator('label[title="Aircraft"]').click();
    await page.locator('label[title="Ships"]').click();
    await page.waitForFunction(() => {
      const s = window.__vantorixPage.uiState;
      return s.aircraft.size > 20 && s.ships.size > 20;
    }, null, { timeout: 90000 });

    await page.locator('#settings-btn').click();
    await page.locator('#settings-panel [data-tab="recording"]').click();
    const button = page.locator('#rec-record-btn');
    await button.waitFor({ state: 'visible', timeout: 10000 });
    assert.equal(await button.textContent(), '⏺');
    assert.equal(await button.getAttribute('title'), 'Start recording');
    await button.click();

    await page.waitForFunction(() => document.getElementById('rec-record-btn')?.textContent === '⏹', null, { timeout: 15000 });
    assert.equal(await page.locator('#rec-record-label').textContent(), 'Stop');
    assert.equal(await button.getAttribute('title'), 'Stop recording');
    const indicator = page.locator('#rec-indicator');
    assert.equal(await indicator.isVisible(), true);
    const first = await page.locator('#rec-indicator-text').textContent();
    assert.match(first, /^REC \d+:\d\d$/);
    // The elapsed time counts with the real clock, on the session line and on the indicator.
    const seconds = (t) => t.slice(4).split(':').reduce((a, b) => a * 60 + Number(b), 0);
    await page.waitForFunction((s0) => {
      const m = /^REC (\d+):(\d\d)$/.exec(document.getElementById('rec-indicator-text').textContent);
      return !!m && Number(m[1]) * 60 + Number(m[2]) >= s0 + 3;
    }, seconds(first), { timeout: 20000 });
    assert.match(await page.locator('#rec-session-since').textContent(), /^Recording 0:\d\d · since \d\d:\d\d$/);
    const active = await mustCall(page, 'get_active_recording_session');
    assert.deepEqual(active.scene.recordedDomains, ['aircraft', 'ships']);

    // Let the feeds run: both domains reach the session (each frame is one event).
    let live = active;
    for (let i = 0; i < 180 && live.events < 6; i++) {
      await new Promise((r) => setTimeout(r, 500));
      live = await mustCall(page, 'get_active_recording_session');
    }
    assert.ok(live.events >= 6, `events while recording: ${live.events}`);
    await page.screenshot({ path: join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'recording.png') });

    await button.click();
    // The controls show the stop at once.
    assert.equal(await button.textContent(), '⏺');
    assert.equal(await page.locator('#rec-record-label').textContent(), 'Record');
    assert.equal(await indicator.isVisible(), false);

    let row = null;
    for (let i = 0; i < 240 && !row?.file; i++) {
      const rows = await mustCall(page, 'list_recording_sessions');
      row = rows.find((r) => r.id === active.id) ?? null;
      if (!row?.file) await new Promise((r) => setTimeout(r, 500));
    }
    assert.ok(row?.file, `session ${active.id} was packaged: ${JSON.stringify(row)}`);
    assert.ok(Number.isInteger(row.endedTs) && row.endedTs >= row.startedTs);
    assert.ok(row.events >= live.events, `events ${row.events} after ${live.events} while recording`);
    assert.equal(row.containerMissing, false);

    const header = await mustCall(page, 'peek_kvex', { path: row.file });
    assert.equal(header.app, 'Vantorix');
    const files = reccheck(folder);
    const container = files.containers.find((c) => c.path === row.file);
    assert.ok(container, `reccheck found ${row.file}: ${JSON.stringify(files)}`);
    assert.equal(container.ok, true, container.error);
    assert.ok(container.lines >= row.events, `lines ${container.lines}`);
    for (const kind of ['aircraft', 'ships', 'camera']) assert.ok(container.kinds.includes(kind), `${kind} in ${container.kinds}`);
    console.log(`recording: ${row.id}, ${row.events} events, ${container.lines} lines, ${row.sizeBytes} bytes`);
  });
});
