// Every aircraft source end to end in the desktop shell under Xvfb, driven with the keyboard and
// the pointer as a person drives it: the Aircraft chip, "Bavaria" typed into the search box (the
// glider feed asks around the view, and the stand-in's gliders fly near Bern), the gliders, the
// tow plane, the balloon and an aircraft only OpenSky reports drawn; the glider HB-1841 found by
// its registration in the search box, the map's + until it stands apart, a click on it and its
// full card; then, with the stand-in's OpenSky
// refusing for its rate, the page's own get_status stays ok, the status card says "(OS ltd)" and
// the health row "rate-limited" while the community feeds keep delivering. The page cannot be
// scripted from outside: the test hooks' probe logs where the controls are and what the page holds
// ("[probe] layout" and "[probe] sources" lines), and the pointer goes there.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { displayOf, haveXvfb, startDesktopApp, stopDesktopApp, which, probeLines } from './desktop-harness.mjs';
import { removeWhenUnused, startFakeworld } from './harness.mjs';
import { sleep } from './recording-support.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const tools = ['xdotool', 'import'].every((t) => which(t));
const skip = (!haveXvfb && 'no Xvfb on this machine') || (!tools && 'no xdotool or ImageMagick') || (!fakeworldBin && 'no fakeworld binary');

const SHOWN = ['flr:dd1a01', '4b0a10', 'ogn:0a1b2c', '4b1f01'];
// Opted out in the device database, or no-tracking and stealth in the beacon: never sent.
const HIDDEN = ['flr:dd1a09', 'flr:dd1a0b', 'flr:dd1a0c', 'dd1a09'];

async function control(world, path) {
  const base = JSON.parse(readFileSync(world.file, 'utf8')).adsb_lol.replace(/\/aggregator-a$/, '');
  const res = await fetch(base + path);
  return res.json();
}

describe('aircraft from every source in the desktop shell', { skip }, () => {
  let dir;
  let world;
  let app;
  let display;

  const xenv = () => ({ ...process.env, DISPLAY: display.DISPLAY, XAUTHORITY: display.XAUTHORITY });
  const xdo = (...args) => execFileSync('xdotool', args.map(String), { env: xenv() });
  const centre = ([left, top, width, height]) => ({ x: Math.round(left + width / 2), y: Math.round(top + height / 2) });
  const click = (r) => {
    const p = Array.isArray(r) ? centre(r) : r;
    xdo('mousemove', p.x, p.y, 'click', 1);
  };

  // Every probe line of one kind so far, parsed; the newest; `when` waits until one satisfies `pred`.
  const { lines, latest, when, settled } = probeLines(() => app);

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-sources-desktop-'));
    // Fewer flights than the page keeps, so that every source's aircraft reach it.
    world = await startFakeworld(dir, fakeworldBin, ['--scale', '0.3']);
    app = await startDesktopApp({
      env: { VANTORIX_ENDPOINTS: world.file, XDG_DATA_HOME: join(dir, 'data'), no_proxy: '127.0.0.1' },
    });
    display = await displayOf(app);
  });

  after(async () => {
    await stopDesktopApp(app, display);
    world?.proc.kill();
    if (dir) await removeWhenUnused(dir);
  });

  it('draws gliders and an OpenSky-only aircraft, opens a clicked glider\'s card, and stays healthy while OpenSky answers 429', async () => {
    await app.waitForLog(/\[webview\] window main shown\n/, 60000);
    await app.waitForLog(/\[probe\] painted: "visible"/, 120000);
    click(await settled('aircraftChip'));
    await app.waitForLog(/\[domain\] aircraft -> enabled\n/, 20000);

    // Over Bavaria at a state's zoom: the view's box reaches the sites near Bern, off the view's edge.
    click(await settled('search'));
    xdo('type', '--delay', '80', 'Bavaria');
    // Return takes the first result once the list shows one (a loaded machine can take seconds).
    await when('tools', (t) => t.search.some((x) => /Bavaria/i.test(x)), 'Bavaria among the results', 60000);
    xdo('key', 'Return');
    await when('sources', (v) => v.zoom >= 6.5, 'the map flown to Bavaria', 60000);
    await when('sources', (v) => SHOWN.every((id) => v.held.includes(id)), `${SHOWN.join(', ')} sent to the page`, 150000);

    // The glider found by its registration in the search box: the map goes to it (and shows its
    // card, closed again), where the sites' aircraft are drawn; then the map's + button until the
    // tow plane beside it is drawn apart.
    const findGlider = async () => {
      click(await settled('search'));
      xdo('key', 'ctrl+a');
      xdo('type', '--delay', '80', 'HB-1841');
      await when('tools', (t) => t.search.some((x) => /HB-1841/.test(x)), 'HB-1841 among the results', 60000);
      xdo('key', 'Return');
    };
    await findGlider();
    await when('sources', (v) => SHOWN.every((id) => v.drawn.includes(id)), `${SHOWN.join(', ')} drawn`, 60000).catch((e) => {
      execFileSync('import', ['-window', 'root', join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'aircraft-sources-desktop.png')], { env: xenv() });
      throw e;
    });
    // Closer in, where the glider is drawn apart; when it is not in view by then (a loaded machine
    // zooms slowly while it flies on), a person looks it up again and the map goes back to it.
    for (let attempt = 0; ; attempt++) {
      await sleep(2000);
      if (latest('sources').card) {
        click(await settled('detailsClose'));
        await when('sources', (v) => v.card === null, 'the card closed');
      }
      for (let i = 0; i < 8 && latest('sources').zoom < 10.5; i++) {
        click(await settled('zoomIn'));
        await sleep(1200);
      }
      const seen = await when('sources', (v) => v.zoom >= 10.5 && v.glider, 'the glider drawn uncovered at zoom 10.5 or more', 30000).catch((e) => {
        if (attempt >= 2) throw e;
        return null;
      });
      if (seen) break;
      await findGlider();
    }

    // Clicked where the page draws it; a miss (its tow plane, the map) is tried again closer in.
    let card = null;
    for (let i = 0; i < 10 && !card; i++) {
      const v = await when('sources', (x) => x.glider, 'the glider drawn uncovered');
      click({ x: v.glider[0], y: v.glider[1] });
      card = await when('sources', (x) => x.card?.title === 'Aircraft HB-1841', 'the card of HB-1841', 3000).catch(() => null);
      if (!card) {
        if (latest('sources').card) click(await settled('detailsClose'));
        click(await settled('zoomIn'));
        await sleep(1200);
      }
    }
    assert.ok(card, `the card of HB-1841 opened; the last: ${JSON.stringify(latest('sources')?.card)}`);
    const { rows } = card.card;
    assert.equal(rows['Data source'][0], 'OGN/FLARM');
    assert.equal(rows.Callsign[0], 'HB-1841');
    assert.equal(rows.ICAO24[0], 'flr:dd1a01');
    assert.deepEqual(rows.Type, ['Discus 2 · glider', 'flr:dd1a01']);
    assert.equal(rows['On ground'][0], 'no');
    assert.match(rows['Altitude (baro)'][0], /^\d+ m$/);
    assert.deepEqual(card.card.sections, ['In flight', 'Status']);
    assert.equal(card.card.follow, '☆ Follow');
    for (const v of lines('sources')) for (const id of HIDDEN) assert.ok(!v.held.includes(id), `${id} never held`);

    // OpenSky refuses for its rate; the community feeds go on.
    await control(world, '/control/opensky?status=429&count=100000');
    const limited = await when('sources', (v) => v.status?.rateLimited === true, 'get_status rate-limited', 150000);
    assert.equal(limited.status.ok, true, 'the community feeds keep delivering');
    assert.equal(limited.status.lastError, 'OpenSky: rate_limited');
    assert.equal(limited.status.authMode, 'anonymous');
    await when('sources', (v) => v.statusLine === '(OS ltd)', 'the status card says (OS ltd)');
    // The glider's card covers the status card: closed first, as a person would.
    click(await settled('detailsClose'));
    await when('sources', (v) => v.card === null, 'the card closed');
    click(await settled('statusCard'));
    await when('sources', (v) => v.health === 'rate-limited', 'the health row says rate-limited');
    execFileSync('import', ['-window', 'root', join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'aircraft-sources-desktop.png')], { env: xenv() });
    // Aircraft keep moving: newer fetches from the community feeds, and get_status stays ok.
    const t0 = limited.status.lastFetchAt;
    const later = await when('sources', (v) => v.status?.lastFetchAt > t0, 'a newer fetch while OpenSky refuses', 60000);
    assert.equal(later.status.ok, true);
    assert.equal(later.status.rateLimited, true);
    await control(world, '/control/opensky?reset=1');
  });
});
