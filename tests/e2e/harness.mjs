// Starts the built app with the headless shell and a fresh Chromium page on it.
//
//   const app = await launchApp();            // page already on the main page
//   app.page, app.url, app.origin, app.token, app.proc, app.stderr(), app.consoleErrors
//   await app.waitForLog(/\[shell\] notification/);
//   const { code, signal } = await app.close();   // how the app ended
//
// Options: env (extra environment for the app), args (its command-line arguments), open (false:
// do not load the page), path (the page to load, default "/"), beforeOpen(page) (e.g.
// page.route() for outside requests), startTimeoutMs.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

// The processes that name dir in their environment or command line: the app and every process it
// started (WebKit's and Chromium's helpers, an opener), which outlive their parent for a moment.
export function processesUsing(dir) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const env = readFileSync(`/proc/${name}/environ`, 'latin1');
      const cmd = readFileSync(`/proc/${name}/cmdline`, 'latin1');
      if (env.includes(dir) || cmd.includes(dir)) out.push(Number(name));
    } catch {
      /* gone, or not ours */
    }
  }
  return out;
}

// Removes a folder only once nothing the test started still runs in it, so that no late writer
// (a web process flushing its shader cache) races the removal. Stragglers get SIGKILL after 15 s.
export async function removeWhenUnused(dir) {
  const end = performance.now() + 15000;
  for (let left = processesUsing(dir); left.length; left = processesUsing(dir)) {
    if (performance.now() > end) {
      for (const pid of left) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          /* already gone */
        }
      }
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  rmSync(dir, { recursive: true, force: true });
}

const fixturesDir = join(dirname(fileURLToPath(import.meta.url)), 'fixtures');
export const fixture = (name) => readFileSync(join(fixturesDir, name));

// Answers the page's outside requests (basemap styles, glyphs, tiles) from small fixtures and
// refuses every other outside request, so that no test reaches the internet:
//   launchApp({ beforeOpen: routeOutside })
export function answerOutside(route) {
  const url = new URL(route.request().url());
  if (url.hostname === '127.0.0.1') return route.continue();
  const p = url.pathname;
  if (p.endsWith('/style.json')) return route.fulfill({ contentType: 'application/json', body: fixture('style.json') });
  if (p.endsWith('.pbf') && p.includes('/fonts/')) return route.fulfill({ contentType: 'application/x-protobuf', body: fixture('glyphs.pbf') });
  if (/\/tile\/\d+\/\d+\/\d+$/.test(p) || /\/\d+\/\d+\/\d+\.png$/.test(p)) return route.fulfill({ contentType: 'image/png', body: fixture('tile.png') });
  return route.abort('blockedbyclient');
}
export const routeOutside = (page) => page.route('**/*', answerOutside);

// Relays the page's WebSocket to the app; `onInvoke(msg, reply)` sees every call first and
// returns true when it answered it itself (`reply(value)` sends a successful reply).
export function relayWebSocket(page, onInvoke) {
  return page.routeWebSocket(/\/ws\?/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => {
      let msg = null;
      try {
        msg = JSON.parse(m);
      } catch {
        /* passed on untouched */
      }
      const reply = (value) => ws.send(JSON.stringify({ type: 'reply', id: msg.id, ok: true, value }));
      if (msg?.type === 'invoke' && onInvoke(msg, reply)) return;
      server.send(m);
    });
    server.onMessage((m) => ws.send(m));
  });
}

// Polls `check` (a function or an expression's text) on the page until it is truthy; false after
// `timeoutMs`; a check that throws (what it reads is not there yet) counts as false. Each poll is
// one evaluation from here: the page's policy forbids evaluating text in it, which is how
// `page.waitForFunction` polls an expression given as text.
export async function pageBecomes(page, check, { timeoutMs = 30000, everyMs = 50 } = {}) {
  const end = performance.now() + timeoutMs;
  for (;;) {
    if (await page.evaluate(check).catch(() => false)) return true;
    if (performance.now() > end) return false;
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

// The page subscribes after its first style load, so a frame pushed before is lost: the frame is
// pushed (through the test hook) again until the page shows what `check` waits for.
export async function pushUntil(app, event, payload, check, what) {
  for (let i = 0; i < 40; i++) {
    const r = await app.invoke('plugin:test|emit', { event, payload });
    if (!r.ok) throw new Error(`emit failed: ${r.error}`);
    if (await pageBecomes(app.page, check, { timeoutMs: 500 })) return;
  }
  throw new Error(`the page never showed ${what}`);
}

// Lets only the pushed ships frames reach the page: the backend's own carry its `time` (and no
// ships) and would clear the pushed ones.
export async function dropBackendShipFrames(page) {
  await page.routeWebSocket(/\/ws\?/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => server.send(m));
    server.onMessage((m) => {
      if (typeof m === 'string' && m.includes('"event":"ships-update"') && /"payload":\{"time":/.test(m)) return;
      ws.send(m);
    });
  });
}

// The map's redraws (WebGL clears) over three passes of a layer, once the map is idle: the
// aircraft layer's (its last render stamp moves) or, with `{ domain: 'ships' }`, the ships
// layer's (its renderShips is counted).
export function redrawsOverThreePasses(page, { domain = 'aircraft' } = {}) {
  return page.evaluate(async (domain) => {
    const p = window.__vantorixPage;
    await new Promise((r) => (p.map.loaded() ? r() : p.map.once('idle', r)));
    let passed;
    if (domain === 'ships') {
      const logic = (await import(new URL('domains/ships/index.js', document.baseURI).href)).default.logic;
      if (!logic.__vxPasses) {
        const pass = logic.renderShips;
        logic.renderShips = (...a) => {
          logic.__vxPasses = (logic.__vxPasses || 0) + 1;
          return pass(...a);
        };
        logic.__vxPasses = 0;
      }
      const passes = logic.__vxPasses;
      passed = () => logic.__vxPasses >= passes + 3;
    }
    for (const proto of [WebGLRenderingContext.prototype, WebGL2RenderingContext.prototype]) {
      if (proto.__vxCounted) continue;
      const clear = proto.clear;
      proto.clear = function (...a) {
        window.__vxClears = (window.__vxClears || 0) + 1;
        return clear.apply(this, a);
      };
      proto.__vxCounted = true;
    }
    const from = window.__vxClears || 0;
    if (passed) {
      await new Promise((r) => {
        const poll = () => (passed() ? r() : setTimeout(poll, 50));
        poll();
      });
    } else {
      for (let i = 0; i < 3; i++) {
        const at = p.uiState._acLastRenderAt;
        await new Promise((r) => {
          const poll = () => (p.uiState._acLastRenderAt !== at ? r() : setTimeout(poll, 50));
          poll();
        });
      }
    }
    return (window.__vxClears || 0) - from;
  }, domain);
}

// The app of a layer's browser test: the test hooks on, outside hosts answered by routeOutside,
// a 1280 × 800 view; `dropShipFrames` keeps the backend's own ships frames off the page, so that
// only the test's frames reach the ships layer.
export function launchLayerTestApp({ dropShipFrames = false } = {}) {
  return launchApp({
    env: { VANTORIX_TEST_HOOKS: '1' },
    beforeOpen: async (page) => {
      await routeOutside(page);
      await page.setViewportSize({ width: 1280, height: 800 });
      if (dropShipFrames) await dropBackendShipFrames(page);
    },
  });
}

// Starts the loopback stand-in on a free port; resolves once it has written its endpoints file.
// `args` go to the stand-in as they are (e.g. ['--scale', '21']).
export async function startFakeworld(dir, bin = process.env.VANTORIX_FAKEWORLD_BIN, args = []) {
  const file = join(dir, 'endpoints.json');
  // The stand-in gateway's TLS root: an app given VANTORIX_GATEWAY_TEST_ROOT = root trusts it.
  const root = join(dir, 'gateway-root.pem');
  const proc = spawn(bin, ['--port', '0', '--write-endpoints', file, ...args], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, VANTORIX_GATEWAY_TEST_ROOT: root },
  });
  for (let i = 0; i < 300 && !existsSync(file); i++) await new Promise((r) => setTimeout(r, 100));
  if (!existsSync(file)) {
    proc.kill();
    throw new Error('fakeworld did not write its endpoints');
  }
  return { proc, file, root };
}

// The page lives below a per-launch secret folder: http://127.0.0.1:<port>/<token>/
const READY = /\[shell\] headless at (http:\/\/127\.0\.0\.1:(\d+)\/([0-9a-f]{64})\/)/;

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The backend's outside services, as the endpoints table names them (its backend-only entries)
// with their schemes.
const BACKEND_SERVICES = (() => {
  const table = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../src/net/endpoints.cpp'), 'utf8');
  const found = [...table.matchAll(/\{"([a-z0-9_]+)", "([a-z]+):\/\/[^"]*", S::Backend,/g)].map(([, name, scheme]) => ({ name, scheme }));
  if (!found.some((e) => e.name === 'probe_aggregator')) throw new Error('the endpoints table has no backend entries the harness can read');
  return found;
})();

// A loopback answerer for the backend's outside services: nothing the backend asks for leaves the
// machine, and the connectivity probe gets the aggregator's own kind of answer, so that the app is
// never taken for offline (its gate over the map) however long a test runs. Everything else is
// answered 404, as a feed that is down. The entries of a test's own endpoints file (`own`) are
// merged over the answerer's: a test that points a service at fakeworld or at a closed port gets
// that service so, and every service it does not name still stays on loopback. A test that wants
// the gate points the probes (`probe_*`) at a stand-in it then stops, or at a closed port.
export async function startOutsideAnswerer(dir, own = null) {
  const server = createServer((req, res) => {
    if (req.url.startsWith('/probe/')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ ac: [], msg: 'No error', now: Date.now(), total: 0 }));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  server.on('upgrade', (req, socket) => socket.destroy());
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `127.0.0.1:${server.address().port}`;
  const scheme = { https: 'http', http: 'http', wss: 'ws', ws: 'ws', tcp: 'tcp' };
  const file = join(dir, 'endpoints-loopback.json');
  // The probe under a path of its own: the aggregators' services, asked the same paths, get 404
  // and so send no frames of their own into a test's pushed ones.
  const url = (e) => `${scheme[e.scheme] ?? 'http'}://${base}${e.name === 'probe_aggregator' ? '/probe' : ''}`;
  const entries = Object.fromEntries(BACKEND_SERVICES.map((e) => [e.name, url(e)]));
  if (own) Object.assign(entries, JSON.parse(readFileSync(own, 'utf8')));
  writeFileSync(file, JSON.stringify(entries));
  return {
    file,
    close: () => new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(() => resolve());
    }),
  };
}

export async function startApp({ env = {}, args = [], startTimeoutMs = 20000 } = {}) {
  const bin = process.env.VANTORIX_BIN;
  if (!bin) throw new Error('VANTORIX_BIN must name the built vantorix binary');
  const home = mkdtempSync(join(tmpdir(), 'vantorix-e2e-'));
  const outside = await startOutsideAnswerer(home, env.VANTORIX_ENDPOINTS || process.env.VANTORIX_ENDPOINTS || null);
  const proc = spawn(bin, args, {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_CACHE_HOME: join(home, 'cache'),
      VANTORIX_SHELL: 'headless',
      VANTORIX_HEADLESS_PORT: '0',
      ...env,
      VANTORIX_ENDPOINTS: outside.file,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  const waiters = [];
  const check = () => {
    for (const w of [...waiters]) {
      const m = stderr.slice(w.from).match(w.re);
      if (m) {
        waiters.splice(waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve(m);
      }
    }
  };
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (chunk) => {
    stderr += chunk;
    check();
  });
  proc.stdout.resume();
  let exited = null;
  proc.on('exit', (code, signal) => {
    exited = { code, signal };
    for (const w of waiters.splice(0)) {
      clearTimeout(w.timer);
      w.reject(new Error(`the app ended (${code ?? signal}) before ${w.re}; stderr:\n${stderr}`));
    }
  });

  // Resolves with the match of the first stderr text after `from` that matches re.
  const waitForLog = (re, { timeoutMs = 10000, from = 0 } = {}) =>
    new Promise((resolve, reject) => {
      const w = { re, from, resolve, reject };
      w.timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(w), 1);
        reject(new Error(`no log line ${re} within ${timeoutMs} ms; stderr:\n${stderr}`));
      }, timeoutMs);
      waiters.push(w);
      if (exited) {
        waiters.pop();
        clearTimeout(w.timer);
        reject(new Error(`the app has ended; stderr:\n${stderr}`));
      }
      check();
    });

  const stop = async () => {
    if (!exited) {
      const ended = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
      await ended;
      clearTimeout(timer);
    }
    await outside.close();
    await removeWhenUnused(home);
    return exited;
  };

  return waitForLog(READY, { timeoutMs: startTimeoutMs }).then(
    (m) => ({
      proc,
      home,
      url: m[1],
      port: Number(m[2]),
      token: m[3],
      origin: `http://127.0.0.1:${m[2]}`,
      stderr: () => stderr,
      waitForLog,
      exited: () => exited,
      stop,
    }),
    async (e) => {
      await stop();
      throw e;
    },
  );
}

// The first-start welcome card and the alerts' one-time hint would cover what other tests click:
// a test sees them only when it asks for `welcome: true`.
export const FIRST_START_KEYS = ['vantorix-onboarded-v1', 'vantorix-alerts-hint-v1'];
export async function launchApp({ env, args, open = true, path = '/', beforeOpen, startTimeoutMs, welcome = false } = {}) {
  const app = await startApp({ env, args, startTimeoutMs });
  const profile = mkdtempSync(join(tmpdir(), 'vantorix-chromium-'));
  let context;
  try {
    // A persistent context on a fresh folder is Playwright's form of a fresh --user-data-dir.
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
      headless: true,
      args: CHROMIUM_ARGS,
    });
  } catch (e) {
    await app.stop();
    await removeWhenUnused(profile);
    throw e;
  }
  if (!welcome) {
    await context.addInitScript((keys) => {
      try {
        for (const k of keys) if (localStorage.getItem(k) === null) localStorage.setItem(k, '1');
      } catch {
        /* storage refused: the card shows */
      }
    }, FIRST_START_KEYS);
  }
  const page = context.pages()[0] ?? (await context.newPage());
  const consoleErrors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push(msg.text());
  });
  page.on('pageerror', (err) => consoleErrors.push(String(err)));
  if (beforeOpen) await beforeOpen(page);
  const pageUrl = (p) => `${app.origin}/${app.token}${p}`;
  if (open) await page.goto(pageUrl(path), { waitUntil: 'load' });

  return {
    ...app,
    context,
    page,
    consoleErrors,
    pageUrl,
    // Calls a command through the page's bridge; resolves {ok, value} or {ok: false, error}.
    invoke: (name, args = {}) =>
      page.evaluate(
        ([n, a]) =>
          window.__VANTORIX__.core.invoke(n, a).then(
            (value) => ({ ok: true, value }),
            (error) => ({ ok: false, error }),
          ),
        [name, args],
      ),
    async close() {
      await context.close().catch(() => {});
      await removeWhenUnused(profile);
      return app.stop();
    },
  };
}
