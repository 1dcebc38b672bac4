// Satellites in the desktop shell under Xvfb against the loopback stand-in, driven as a person
// would: click the Satellites chip and see the dots drawn and moving between two renders on the
// screen. The backend's log tells the catalogue it published. (Clicking a dot is left to the
// headless test: under Xvfb without a window manager the map canvas keeps its first, smaller
// size, so screen points do not meet the map's own coordinates.)
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { displayOf, haveXvfb, startDesktopApp, stopDesktopApp, which } from './desktop-harness.mjs';
import { fixture, removeWhenUnused, startFakeworld } from './harness.mjs';

const fakeworldBin = process.env.VANTORIX_FAKEWORLD_BIN;
const tools = ['xdotool', 'import', 'convert', 'compare'].every((t) => which(t));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('satellites in the desktop shell', { skip: (!haveXvfb || !fakeworldBin || !tools) && 'no Xvfb, fakeworld or X tools' }, () => {
  let dir;
  let world;
  let app;
  let env;
  let display;
  let basemap;

  // The basemap the page asks for, answered on loopback from the browser tests' fixtures, so that
  // the map loads its style (and with it the satellite layers) with no internet.
  const serveBasemap = () =>
    new Promise((resolve) => {
      const server = createServer((req, res) => {
        const p = new URL(req.url, 'http://x').pathname;
        // The page lives on the app scheme: a cross-origin fetch needs the CORS header.
        const cors = { 'access-control-allow-origin': '*' };
        if (p.endsWith('/style.json')) res.writeHead(200, { ...cors, 'content-type': 'application/json' }).end(fixture('style.json'));
        else if (p.endsWith('.pbf')) res.writeHead(200, { ...cors, 'content-type': 'application/x-protobuf' }).end(fixture('glyphs.pbf'));
        else if (p.endsWith('.png')) res.writeHead(200, { ...cors, 'content-type': 'image/png' }).end(fixture('tile.png'));
        else res.writeHead(404, cors).end();
      });
      server.listen(0, '127.0.0.1', () => resolve(server));
    });

  const shot = (name) => {
    const out = join(dir, name);
    execFileSync('import', ['-window', 'root', '-crop', '1280x800+0+0', out], { env });
    return out;
  };
  // Pixels that differ between two shots within a region (fuzz absorbs anti-aliasing).
  const changed = (a, b, region) => {
    try {
      execFileSync('compare', ['-metric', 'AE', '-fuzz', '10%', `${a}[${region}]`, `${b}[${region}]`, 'null:'], { encoding: 'utf8', stdio: 'pipe' });
      return 0;
    } catch (e) {
      return Number(String(e.stderr).trim().split(/\s/)[0]) || 0;
    }
  };
  // Screen points of satellite-coloured pixels (the single-colour mode's #ffb84e) in a region.
  const dots = (file, x0, y0, w, h) => {
    const txt = execFileSync('convert', [file, '-crop', `${w}x${h}+${x0}+${y0}`, '+repage', '-fuzz', '18%', '-fill', 'white', '-opaque', '#ffb84e', '-fill', 'black', '+opaque', 'white', 'txt:-'], { encoding: 'utf8', maxBuffer: 64 << 20 });
    const out = [];
    for (const m of txt.matchAll(/^(\d+),(\d+):.*#FFFFFF/gm)) out.push([x0 + Number(m[1]), y0 + Number(m[2])]);
    return out;
  };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vantorix-sats-desktop-'));
    world = await startFakeworld(dir);
    const file = world.file;
    basemap = await serveBasemap();
    const base = `http://127.0.0.1:${basemap.address().port}`;
    const endpoints = { ...JSON.parse(readFileSync(file, 'utf8')), carto_basemaps: base, carto_glyphs: base };
    writeFileSync(join(dir, 'all.json'), JSON.stringify(endpoints));
    app = await startDesktopApp({ env: { VANTORIX_ENDPOINTS: join(dir, 'all.json'), VANTORIX_GATEWAY_TEST_ROOT: world.root, no_proxy: '127.0.0.1' } });
    display = await displayOf(app);
    env = { ...process.env, DISPLAY: display.DISPLAY, XAUTHORITY: display.XAUTHORITY };
    await app.waitForLog(/\[webview\] window main shown\n/);
  });

  after(async () => {
    // SIGTERM goes to the app itself (sent to the xvfb-run wrapper it would not reach the app),
    // then its home goes once WebKit's helpers are gone, and the folder once the stand-in ended.
    await stopDesktopApp(app, display);
    world?.proc.kill();
    basemap?.close();
    if (dir) await removeWhenUnused(dir);
  });

  it('draws the stand-in catalogue and moves it on the screen', async () => {
    await sleep(3000); // the page's first style load and chips
    execFileSync('xdotool', ['mousemove', '372', '21', 'click', '1'], { env });
    await app.waitForLog(/\[sat\] celestrak emitted satellites-update \(12000 sats\)\n/);
    // The positions come from the page's worker, not its main thread.
    await app.waitForLog(/console: info main: \[satellites\] propagation runs in a worker\n/, 60000);
    // Under Xvfb with no window manager the map canvas may keep a smaller size than the window:
    // the region is its top-left part below the top bar.
    const region = '380x210+10+75';
    // The page draws its budget of 200 over the whole globe: count the dots over the whole map.
    const drawn = (file) => dots(file, 10, 75, 1260, 650).length > 50;
    // The page's renders of the new catalogue take longer on a loaded machine: wait for the dots.
    let a = shot('a.png');
    for (let i = 0; i < 30 && !drawn(a); i++) {
      await sleep(2000);
      a = shot('a.png');
    }
    assert.ok(drawn(a), 'satellites are drawn');
    let b;
    let moved = 0;
    for (let i = 0; i < 5 && moved <= 20; i++) {
      await sleep(3600);
      b = shot('b.png');
      moved = changed(a, b, region);
    }
    execFileSync('cp', [b, join(process.env.VANTORIX_BUILD_DIR ?? dir, 'satellites-desktop.png')]);
    assert.ok(moved > 20, 'satellites moved between two renders');
    assert.ok(drawn(b), 'satellites are drawn');
  });
});
