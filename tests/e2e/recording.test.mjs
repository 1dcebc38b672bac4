// Whole-map recording end to end: with aircraft and ships on from the loopback stand-in, a
// recording started through the page's bridge fills its 15-minute bucket file; after the stop
// the bucket is read back here with an independent reader of the working file (HKDF-SHA256,
// AES-256-GCM per chunk, one gzip member of JSON lines per chunk) under a test key material.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createDecipheriv, hkdfSync } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gunzipSync } from 'node:zlib';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const IKM = Buffer.from([...Array(32).keys()].map((i) => 0xa0 ^ i));

// Every line of a working file: header "KVSW", 1, salt (16), base nonce (12); then chunks of a
// LE32 length and the sealed block, whose nonce is the base with bytes 8..11 XORed by the chunk
// number and whose associated data is the header and that number.
function workingFileLines(bytes) {
  assert.equal(bytes.subarray(0, 4).toString('latin1'), 'KVSW');
  const header = bytes.subarray(0, 33);
  const key = Buffer.from(hkdfSync('sha256', IKM, bytes.subarray(5, 21), 'vantorix-recwork-v1', 32));
  const lines = [];
  let at = 33;
  for (let k = 0; at + 4 <= bytes.length; k++) {
    const n = bytes.readUInt32LE(at);
    const body = bytes.subarray(at + 4, at + 4 + n);
    at += 4 + n;
    const nonce = Buffer.from(bytes.subarray(21, 33));
    const kb = Buffer.alloc(4);
    kb.writeUInt32LE(k);
    for (let i = 0; i < 4; i++) nonce[8 + i] ^= kb[i];
    const d = createDecipheriv('aes-256-gcm', key, nonce);
    d.setAAD(Buffer.concat([header, kb]));
    d.setAuthTag(body.subarray(body.length - 16));
    const plain = Buffer.concat([d.update(body.subarray(0, body.length - 16)), d.final()]);
    lines.push(...gunzipSync(plain).toString('utf8').split('\n').filter(Boolean));
  }
  return lines.map((l) => JSON.parse(l));
}

describe('whole-map recording from the loopback stand-in', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let world;
  let app;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-rec-'));
    world = await startFakeworld(dir);
    app = await launchApp({
      env: { VANTORIX_ENDPOINTS: world.file, VANTORIX_RECORDING_KEY_MATERIAL: IKM.toString('hex') },
      beforeOpen: routeOutside,
    });
    await app.page.waitForFunction(() => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('ships-layer')), null, { timeout: 30000 });
    const saved = await app.invoke('save_api_keys_store', {
      store: { activeProfileId: 'p1', keyFailover: false, profiles: [{ id: 'p1', name: 'Test', aisStreamKey: 'stand-in-key' }] },
    });
    assert.ok(saved.ok !== false, JSON.stringify(saved));
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('records aircraft and ships into the session bucket', async () => {
    const { page } = app;
    await page.locator('label[title="Aircraft"]').click();
    await page.locator('label[title="Ships"]').click();
    // The first polls can take well over a minute on a loaded two-core machine.
    await page.waitForFunction(() => window.__vantorixPage.uiState.ships.size > 10 && window.__vantorixPage.uiState.aircraft.size > 10,
      null, { timeout: 150000 });
    // The status snapshot names the folder once the recorder's first 5 s scan has run.
    let status;
    for (let i = 0; i < 100; i++) {
      status = await app.invoke('get_recording_status');
      if (status.ok && status.value.baseDir) break;
      await page.waitForTimeout(200);
    }
    assert.ok(status.value.baseDir, JSON.stringify(status));

    const started = await app.invoke('start_recording_session', { scene: { view: { zoom: 3 } }, name: 'E2E', auto: false });
    assert.equal(started.ok, true, JSON.stringify(started));
    assert.deepEqual(started.value.scene.recordedDomains, ['aircraft', 'ships']);
    await app.invoke('record_camera_event', { lng: 10, lat: 50, zoom: 3, bearing: 0, pitch: 0 });
    // Wait until both kinds of frames were written, as the events count shows.
    let active;
    for (let i = 0; i < 150; i++) {
      active = await app.invoke('get_active_recording_session');
      if (active.value?.events >= 4) break;
      await page.waitForTimeout(200);
    }
    const stopped = await app.invoke('stop_recording_session');
    assert.equal(stopped.ok, true);
    assert.equal(stopped.value.id, started.value.id);
    assert.ok(stopped.value.endedTs >= stopped.value.startedTs);
    assert.ok(stopped.value.events >= 4, JSON.stringify(stopped.value));
    // One bucket, or two when the run crossed a quarter hour.
    const buckets = stopped.value.files;
    assert.ok(buckets.length >= 1 && buckets.length <= 2, JSON.stringify(buckets));
    for (const b of buckets) {
      assert.match(b, new RegExp(`/work/${started.value.id}/rec-\\d{8}-\\d{4}\\.kvexw$`));
      assert.ok(b.startsWith(status.value.baseDir));
    }

    // The stop seals the last member; read the files once they hold every event.
    let lines = [];
    for (let i = 0; i < 100; i++) {
      if (buckets.every((b) => existsSync(b))) {
        lines = buckets.flatMap((b) => workingFileLines(readFileSync(b)));
        if (lines.filter((l) => l.kind !== 'scene' && l.kind !== 'camera').length >= stopped.value.events) break;
      }
      await page.waitForTimeout(200);
    }
    assert.equal(lines[0].kind, 'scene');
    assert.deepEqual(lines[0].data.view, { zoom: 3 });
    const kinds = new Set(lines.map((l) => l.kind));
    assert.ok(kinds.has('aircraft') && kinds.has('ships') && kinds.has('camera'), [...kinds].join());
    const ac = lines.find((l) => l.kind === 'aircraft');
    assert.ok(Array.isArray(ac.data.states) && ac.data.states.length > 0);
    assert.deepEqual(Object.keys(ac), ['data', 'kind', 't']);

    const none = await app.invoke('get_active_recording_session');
    assert.equal(none.value, null);
    const sleep = await app.invoke('get_sleep_during_recording');
    assert.deepEqual(sleep.value, { events: 0, lastGapSec: 0 });
    assert.ok(/\[record\] could not ask the system to stay awake|\[record\] asked the system to stay awake/.test(app.stderr()));
  });
});
