// The page with no outside host reachable: every request that leaves loopback is refused (no
// fixtures), the aircraft come from the loopback stand-in. The page must come up on the embedded
// offline map, the status card must go live and the aircraft must be drawn; a basemap host that
// answers again takes over. Also: a domain layer that breaks the contract stops the boot loudly.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, answerOutside, removeWhenUnused, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const BASEMAP_SERVICES = ['carto_basemaps', 'carto_glyphs', 'openfreemap', 'esri_styles'];

// Every request that leaves loopback fails, as on a machine without internet.
const refuseOutside = (page) =>
  page.route('**/*', (route) => (new URL(route.request().url()).hostname === '127.0.0.1' ? route.continue() : route.abort('internetdisconnected')));

async function startFeedsOnly(dir) {
  const { proc, file } = await startFakeworld(dir);
  // The live feeds only: the basemaps stay on their outside hosts, which are refused.
  const eps = JSON.parse(readFileSync(file, 'utf8'));
  for (const s of BASEMAP_SERVICES) delete eps[s];
  const feedsOnly = join(dir, 'feeds.json');
  writeFileSync(feedsOnly, JSON.stringify(eps));
  return { proc, file: feedsOnly };
}

describe('with the internet unreachable', { skip: !fakeworldBin && 'no fakeworld binary' }, () => {
  let dir;
  let world;
  let app;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-offline-'));
    world = await startFeedsOnly(dir);
    app = await launchApp({ env: { VANTORIX_ENDPOINTS: world.file }, beforeOpen: refuseOutside });
  });

  after(async () => {
    await app?.close();
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('boots on the embedded map, goes live and draws the stand-in aircraft', async () => {
    const { page } = app;
    await page.waitForFunction(() => !!(window.__vantorixPage?.map?.style && window.__vantorixPage.map.getLayer('aircraft-layer')) && !!window.__vantorixPage.map.getLayer('coast'), null, { timeout: 60000 });
    await page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('Basemap "Dark" could not be loaded.')), null, { timeout: 10000 });
    await page.waitForFunction(() => document.getElementById('status').classList.contains('live') && document.getElementById('status-msg').textContent === 'live', null, { timeout: 30000 });

    // The outlines are drawn, and the embedded glyphs let the symbol layers lay out.
    await page.evaluate(() => window.__vantorixPage.map.jumpTo({ center: [10, 50], zoom: 3 }));
    await page.waitForFunction(() => window.__vantorixPage.map.queryRenderedFeatures({ layers: ['coast', 'country-labels'] }).length > 10, null, { timeout: 30000 });

    await page.locator('label[title="Aircraft"]').click();
    await page.evaluate(() => window.__vantorixPage.map.jumpTo({ center: [0, 25], zoom: 2 }));
    await page.waitForFunction(() => window.__vantorixPage.map.queryRenderedFeatures({ layers: ['aircraft-layer'] }).length > 20, null, { timeout: 60000 });
    await page.screenshot({ path: join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'offline.png') });
  });

  it('takes a basemap whose host answers again', async () => {
    const { page } = app;
    await page.unroute('**/*');
    await page.route('**/*', answerOutside);
    await page.selectOption('#style-select', 'light');
    await page.waitForFunction(() => {
      const m = window.__vantorixPage.map;
      return window.__vantorixPage.uiState.styleKey === 'light' && !!m.style && !m.getLayer('coast') && !!m.getLayer('aircraft-layer');
    }, null, { timeout: 30000 });
  });
});

describe('layer contract at boot', () => {
  it('stops the boot with the missing member named when a domain lacks one', async () => {
    const app = await launchApp({
      beforeOpen: async (page) => {
        await page.route('**/*', (route) => {
          const url = new URL(route.request().url());
          if (url.hostname !== '127.0.0.1') return route.abort('internetdisconnected');
          if (!url.pathname.endsWith('/domains/ships/index.js')) return route.continue();
          return route.fulfill({
            contentType: 'text/javascript',
            body: "import { stubLayer } from '../../core/domains.js';\nconst l = stubLayer('ships');\ndelete l.free;\nexport default l;\n",
          });
        });
      },
    });
    try {
      const { page, consoleErrors } = app;
      await page.waitForFunction(() => document.readyState === 'complete');
      const deadline = performance.now() + 15000;
      while (!consoleErrors.some((e) => e.includes('domain "ships": member free() is missing')) && performance.now() < deadline) {
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.ok(consoleErrors.some((e) => e.includes('domain "ships": member free() is missing')), consoleErrors.join('\n'));
      assert.equal(await page.evaluate(() => typeof window.__vantorixPage), 'undefined', 'the page did not boot');
    } finally {
      await app.close();
    }
  });
});
