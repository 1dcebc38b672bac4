// What the aircraft look-ups' browser tests share: the stand-in RadarBox key with premium on, the
// stand-in's own address, and opening an aircraft's card by clicking it on the map.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export function standInBase(endpointsFile) {
  return JSON.parse(readFileSync(endpointsFile, 'utf8')).adsbdb.replace(/\/adsbdb$/, '');
}

export function premiumKeys(dataHome) {
  const dir = join(dataHome, 'com.vantorix.app');
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(join(dir, 'api-keys.json'), JSON.stringify({
    activeProfileId: 'p', keyFailover: false,
    profiles: [{ id: 'p', name: 'Stand-in', radarboxKey: 'stand-in-radarbox-key', premiumProvider: 'radarbox', premiumEnabled: true }],
  }), { mode: 0o600 });
}

// An aircraft of the aggregators' world (not the premium fleet) with a callsign, where the map
// drew it last (not where its source says: a loaded machine draws late): clear of the card and the chrome, with nothing over it, and alone under the
// pointer (no other aircraft, ship or label within 8 px), so that a click there opens its card.
const pickAircraft = (page, skip = []) =>
  page.evaluate((skipIds) => {
    const map = window.__vantorixPage.map;
    const canvas = map.getCanvas();
    const r = canvas.getBoundingClientRect();
    const drawn = new Map();
    for (const f of map.queryRenderedFeatures({ layers: ['aircraft-layer'] })) {
      if (f.geometry?.type === 'Point') drawn.set(String(f.properties.id), f.geometry.coordinates);
    }
    // In the source's order (the stand-in's world flights first), each where it is drawn.
    for (const f of map.getSource('aircraft')?.serialize()?.data?.features ?? []) {
      const id = String(f.properties.id);
      if (id.startsWith('f0') || skipIds.includes(id) || !f.properties.callsign || !drawn.has(id)) continue;
      const pt = map.project(drawn.get(id));
      if (pt.x < 80 || pt.y < 120 || pt.x > r.width - 420 || pt.y > r.height - 80) continue;
      if (document.elementFromPoint(r.left + pt.x, r.top + pt.y) !== canvas) continue;
      const near = map.queryRenderedFeatures([[pt.x - 8, pt.y - 8], [pt.x + 8, pt.y + 8]])
        .filter((h) => h.layer.type === 'symbol' || h.layer.type === 'circle');
      if (near.some((h) => String(h.properties.id) !== id)) continue;
      return { id, callsign: f.properties.callsign, x: r.left + pt.x, y: r.top + pt.y };
    }
    return null;
  }, skip);

// Clicks an aircraft where the map draws it at that moment until its card opens (the aircraft
// move between ticks, and a loaded machine draws late: each try looks again). The card's own id
// is returned.
export async function openCard(page, skip = [], { deadlineMs = 90000 } = {}) {
  const until = Date.now() + deadlineMs;
  let last = null;
  while (Date.now() < until) {
    last = await pickAircraft(page, skip);
    if (last) {
      const before = await page.evaluate(() => document.querySelector('#details-body [data-ac-type-row]')?.dataset.acTypeRow ?? null);
      await page.mouse.click(last.x, last.y);
      const id = await page
        .waitForFunction(([was, skipIds]) => {
          const now = document.querySelector('#details-body [data-ac-type-row]')?.dataset.acTypeRow;
          return now && now !== was && !skipIds.includes(now) ? now : false;
        }, [before, skip], { timeout: 8000 })
        .then((h) => h.jsonValue(), () => null);
      if (id) return { id };
    }
    await page.waitForTimeout(300);
  }
  throw new Error(`no aircraft card opened in ${deadlineMs / 1000} s (last pick: ${JSON.stringify(last)})`);
}
