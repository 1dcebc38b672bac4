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

// A drawn aircraft of the aggregators' world (not the premium fleet) with a callsign, and where
// it is on the screen.
const pickAircraft = (page, skip = []) =>
  page.evaluate((skipIds) => {
    const p = window.__vantorixPage;
    const feats = p.map.getSource('aircraft')?.serialize()?.data?.features ?? [];
    const canvas = p.map.getCanvas();
    for (const f of feats) {
      const id = String(f.properties.id);
      if (id.startsWith('f0') || skipIds.includes(id) || !f.properties.callsign) continue;
      const pt = p.map.project(f.geometry.coordinates);
      if (pt.x < 80 || pt.y < 120 || pt.x > canvas.clientWidth - 420 || pt.y > canvas.clientHeight - 80) continue;
      const r = canvas.getBoundingClientRect();
      return { id, callsign: f.properties.callsign, x: r.left + pt.x, y: r.top + pt.y };
    }
    return null;
  }, skip);

// Clicks an aircraft until a card opens for one not in `skip` (it moves between ticks, and the
// premium fleet may lie on top of it: the card's own id is the one returned).
export async function openCard(page, skip = []) {
  for (let tries = 0; tries < 20; tries++) {
    const ac = await pickAircraft(page, skip);
    if (ac) {
      const before = await page.evaluate(() => document.querySelector('#details-body [data-ac-type-row]')?.dataset.acTypeRow ?? null);
      await page.mouse.click(ac.x, ac.y);
      const id = await page
        .waitForFunction(([was, skipIds]) => {
          const now = document.querySelector('#details-body [data-ac-type-row]')?.dataset.acTypeRow;
          return now && now !== was && !skipIds.includes(now) ? now : false;
        }, [before, skip], { timeout: 4000 })
        .then((h) => h.jsonValue(), () => null);
      if (id) return { id };
    }
    await page.waitForTimeout(300);
  }
  throw new Error(`no aircraft card opened (last pick: ${JSON.stringify(await pickAircraft(page, skip))})`);
}
