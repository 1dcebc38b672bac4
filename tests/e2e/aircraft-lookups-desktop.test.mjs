// The aircraft look-ups in the desktop shell under Xvfb, against the loopback stand-in and driven
// with the pointer: with a stand-in RadarBox key and premium on, the paid provider's fleet joins the
// map; a click on one of the aggregators' aircraft opens its card with the route (two airports and
// the progress bar), the dashed line, the winds aloft and the registry block with its photo or its
// "no photo" line. The page cannot be scripted from outside: the test hooks' probe logs where the
// Aircraft chip is, an aircraft that a click finds alone, and what the card shows ("[probe] layout"
// and "[probe] lookups" lines); the pointer goes there.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { displayOf, haveXvfb, startDesktopApp, stopDesktopApp, which, probeLines } from './desktop-harness.mjs';
import { removeWhenUnused, startFakeworld } from './harness.mjs';
import { premiumKeys } from './lookups-helpers.mjs';
import { sleep } from './recording-support.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const tools = ['xdotool', 'import'].every((t) => which(t));
const skip = (!haveXvfb && 'no Xvfb on this machine') || (!tools && 'no xdotool or ImageMagick') || (!fakeworldBin && 'no fakeworld binary');

describe('aircraft look-ups in the desktop shell', { skip }, () => {
  let dir;
  let world;
  let app;
  let display;

  const xenv = () => ({ ...process.env, DISPLAY: display.DISPLAY, XAUTHORITY: display.XAUTHORITY });
  const click = (x, y) => execFileSync('xdotool', ['mousemove', String(x), String(y), 'click', '1'], { env: xenv() });
  const probe = probeLines(() => app);
  const { latest, when } = probe;
  // Where to click a control: the centre of its rectangle once it stopped moving.
  const settled = async (name) => {
    const b = await probe.settled(name);
    return { x: Math.round(b[0] + b[2] / 2), y: Math.round(b[1] + b[3] / 2) };
  };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-lookups-desktop-'));
    world = await startFakeworld(dir);
    premiumKeys(join(dir, 'data'));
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

  it('brings in the premium fleet and shows route, winds and registry in a clicked aircraft card', { timeout: 300000 }, async () => {
    await app.waitForLog(/\[webview\] window main shown\n/, 60000);
    await app.waitForLog(/\[probe\] painted: "visible"/, 120000);
    // The Aircraft chip, again when a click came before the page had wired it (as a person clicks
    // again when nothing happens); the domain's newest log line says whether it is on.
    const aircraftOn = () => [...app.stderr().matchAll(/\[domain\] aircraft -> (enabled|disabled)\n/g)].at(-1)?.[1] === 'enabled';
    for (let i = 0; !aircraftOn(); i++) {
      if (i >= 4) assert.fail('the Aircraft chip did not switch the aircraft on');
      const chip = await settled('aircraftChip');
      click(chip.x, chip.y);
      for (let waited = 0; waited < 8000 && !aircraftOn(); waited += 200) await sleep(200);
    }
    const polled = await app.waitForLog(/\[premium\/radarbox\] (\d+) aircraft in view \(credits cost \d+\)/, 120000);
    assert.ok(Number(polled.match[1]) > 0, polled.match[0]);
    await when('lookups', (l) => l.premium > 20, 'the premium fleet in the store', 20000);

    // Click where the probe last saw a lone aircraft until a card opens for it.
    let card = null;
    for (let i = 0; !card; i++) {
      if (i >= 30) assert.fail(`no aircraft card after clicks; the last: ${JSON.stringify(latest('lookups'))}`);
      const { pick } = await when('lookups', (l) => l.pick, 'a lone aircraft on the map', 60000);
      click(pick[0], pick[1]);
      const opened = await when('lookups', (l) => l.card === pick[2], `the card of ${pick[2]}`, 8000).catch(() => null);
      if (opened) card = pick[2];
    }
    const shown = await when('lookups', (l) => l.card === card && l.airports.length === 2 && l.progress && l.windRows === 3 && l.registry,
      'route, winds and registry in the card', 30000);
    assert.notEqual(shown.airports[0], shown.airports[1]);
    assert.match(shown.winds, /^Route weather — winds aloft \(FL\d+\)$/);
    assert.equal(shown.strip, 5);
    assert.equal(shown.route, card);
    assert.equal(shown.line, 1, 'the dashed route line is drawn');
    assert.equal(shown.registry, 'Aircraft registry');
    const photo = await when('lookups', (l) => l.photo || /^No photo on file/.test(l.credit) || /^Source: /.test(l.credit), 'the photo block', 15000);
    assert.match(photo.credit, /^(Source: (adsbdb \(tail-specific\)|Wikipedia: .+)|No photo on file for this aircraft or type\.)$/);
    if (/^Source: /.test(photo.credit)) await when('lookups', (l) => l.photo, 'the photo loaded', 15000);
    execFileSync('import', ['-window', 'root', join(process.env.VANTORIX_BUILD_DIR ?? tmpdir(), 'aircraft-lookups-desktop.png')], { env: xenv() });
    console.log(`lookups desktop: ${card} ${shown.airports.join(' → ')}, ${photo.credit}`);
  });
});
