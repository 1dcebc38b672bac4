// The process end: asked to stop while every feed polls the loopback stand-in, the app ends with
// code 0 and no signal, again and again (its workers must not outlive the objects they use).
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { launchApp, removeWhenUnused, routeOutside, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;

describe('stop while the feeds poll', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  it('ends cleanly three times in a row', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'vantorix-stop-'));
    const world = await startFakeworld(dir);
    const { file } = world;
    try {
      for (let round = 0; round < 3; round++) {
        const app = await launchApp({ env: { VANTORIX_ENDPOINTS: file }, beforeOpen: routeOutside });
        let ended;
        try {
          for (const title of ['Aircraft', 'Ships', 'Satellites', 'Transit']) {
            await app.page.locator(`label[title="${title}"]`).click();
          }
          // Polling for real: the stand-in's aircraft are on the map (the first poll can take
          // well over a minute on a loaded two-core machine).
          await app.page.waitForFunction(
            () => (window.__vantorixPage?.map?.getSource('aircraft')?.serialize()?.data?.features?.length ?? 0) > 0,
            null,
            { timeout: 150000 },
          );
        } finally {
          ended = await app.close();
        }
        assert.deepEqual(ended, { code: 0, signal: null }, app.stderr());
      }
    } finally {
      world.proc.kill();
      await removeWhenUnused(dir);
    }
  });
});
