// The bridge and the headless shell, end to end: a real page in Chromium against the built app.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtempSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchApp, removeWhenUnused, routeOutside } from './harness.mjs';

// Resolves once fn() returns a truthy value (polled), or rejects after timeoutMs.
async function until(fn, what, timeoutMs = 10000) {
  const end = performance.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A raw HTTP request, so that Host, Origin and the upgrade headers are exactly ours.
function rawRequest(port, path, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, headers });
    req.on('response', (res) => {
      res.resume();
      resolve({ status: res.statusCode, headers: res.headers });
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, headers: res.headers });
    });
    req.on('error', reject);
    req.end();
  });
}

const upgradeHeaders = (port, origin) => ({
  Host: `127.0.0.1:${port}`,
  Connection: 'Upgrade',
  Upgrade: 'websocket',
  'Sec-WebSocket-Version': '13',
  'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
  ...(origin ? { Origin: origin } : {}),
});

describe('bridge over the headless shell', () => {
  let app;
  let saveDir;

  before(async () => {
    saveDir = mkdtempSync(join(tmpdir(), 'vantorix-save-'));
    app = await launchApp({
      env: { VANTORIX_TEST_HOOKS: '1', VANTORIX_TEST_SAVE_DIR: saveDir },
      beforeOpen: async (page) => {
        await routeOutside(page);
        // Notes what the page asks of its workers (the bridge asks its own to open the socket).
        await page.addInitScript(() => {
          const post = Worker.prototype.postMessage;
          window.__workerOps = [];
          Worker.prototype.postMessage = function (message, ...rest) {
            window.__workerOps.push(message?.op ?? null);
            return post.call(this, message, ...rest);
          };
        });
      },
    });
  });
  after(async () => {
    const ended = await app?.close();
    await removeWhenUnused(saveDir);
    // SIGTERM is an exit request: the app ends cleanly, not by the signal or a crash.
    assert.deepEqual(ended, { code: 0, signal: null }, app?.stderr());
  });

  it('boots without console errors and hands over from the splash window', async () => {
    assert.equal(await app.page.title(), 'Vantorix');
    const windows = await until(async () => {
      const r = await app.invoke('plugin:test|windows');
      return r.ok && !('splashscreen' in r.value) ? r.value : null;
    }, 'the splash window to close');
    assert.deepEqual(windows.main, {
      visible: true,
      maximized: true,
      minimized: false,
      fullscreen: false,
      focused: true,
    });
    const calls = await app.invoke('plugin:test|calls');
    assert.deepEqual(calls.value.filter((n) => n === 'close_splashscreen'), ['close_splashscreen']);
    assert.deepEqual(app.consoleErrors, []);
  });

  it('answers commands with results and exact error texts', async () => {
    const cases = [
      ['is_window_fullscreen', {}, { ok: true, value: false }],
      ['plugin:window|is_fullscreen', {}, { ok: true, value: false }],
      ['plugin:app|version', {}, { ok: true, value: '1.1.0' }],
      ['nope', {}, { ok: false, error: 'Command nope not found' }],
      [
        'plugin:event|listen',
        {},
        {
          ok: false,
          error:
            'invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event',
        },
      ],
      [
        'plugin:window|set_fullscreen',
        { value: true },
        { ok: false, error: 'Command plugin:window|set_fullscreen not allowed by ACL' },
      ],
      [
        'plugin:notification|notify',
        { title: 'x' },
        { ok: false, error: 'Command plugin:notification|notify not allowed by ACL' },
      ],
    ];
    for (const [name, args, expected] of cases) {
      assert.deepEqual(await app.invoke(name, args), expected, name);
    }
  });

  it('delivers pushed events to listening pages only', async () => {
    const seen = await app.page.evaluate(async () => {
      const got = [];
      const bridge = window.__VANTORIX__;
      const stop = await bridge.event.listen('demo-event', (e) => got.push(e));
      let controlArrived;
      const control = new Promise((r) => (controlArrived = r));
      await bridge.event.listen('control', () => controlArrived());

      await bridge.core.invoke('plugin:test|emit', { event: 'demo-event', payload: { n: 1, text: 'é' } });
      stop();
      await bridge.core.invoke('plugin:test|emit', { event: 'demo-event', payload: { n: 2 } });
      // Events keep their order, so once "control" is here a second demo event would be too.
      await bridge.core.invoke('plugin:test|emit', { event: 'control' });
      await control;
      return got;
    });
    assert.deepEqual(seen, [{ event: 'demo-event', payload: { n: 1, text: 'é' } }]);
  });

  it('parses large events off the page and keeps every event in order', async () => {
    const seen = await app.page.evaluate(async () => {
      const got = [];
      const bridge = window.__VANTORIX__;
      let done;
      const finished = new Promise((r) => (done = r));
      await bridge.event.listen('order-event', (e) => {
        got.push(e.payload.blob ? { n: e.payload.n, length: e.payload.blob.length, tail: e.payload.blob.slice(-3) } : e.payload);
        if (e.payload.n === 4) done();
      });
      // 200 KB of text goes as a binary frame to the bridge's worker; the small ones as text.
      const blob = 'x'.repeat(200000) + 'é"\u2028';
      for (const payload of [{ n: 1 }, { n: 2, blob }, { n: 3 }, { n: 4, blob }]) {
        await bridge.core.invoke('plugin:test|emit', { event: 'order-event', payload });
      }
      await finished;
      return got;
    });
    assert.deepEqual(seen, [{ n: 1 }, { n: 2, length: 200003, tail: 'é"\u2028' }, { n: 3 }, { n: 4, length: 200003, tail: 'é"\u2028' }]);
  });

  it('hands a large event\'s long list back whole, in order, with the rest of its value', async () => {
    const got = await app.page.evaluate(async () => {
      const bridge = window.__VANTORIX__;
      const states = Array.from({ length: 4321 }, (_, i) => ({ id: `a${i}`, lat: i / 4, tags: [i % 3] }));
      const payload = { time: 17, states, others: [1, 2, 3], last: 'é' };
      let done;
      const arrived = new Promise((r) => (done = r));
      await bridge.event.listen('long-list-event', (e) => done(e.payload));
      await bridge.core.invoke('plugin:test|emit', { event: 'long-list-event', payload });
      const seen = await arrived;
      return { keys: Object.keys(seen), same: JSON.stringify(seen) === JSON.stringify(payload), n: seen.states.length };
    });
    assert.deepEqual(got, { keys: ['time', 'states', 'others', 'last'], same: true, n: 4321 });
  });

  it('receives its messages in the payload worker, not on the page\'s thread', async () => {
    const got = await app.page.evaluate(async () => {
      const bridge = window.__VANTORIX__;
      const version = await bridge.core.invoke('plugin:app|version');
      let done;
      await bridge.event.listen('worker-event', (e) => done(e.payload.states.length));
      // A frame over the size the worker gives back whole (2 MiB), its list cut into slices; then
      // one under it, whole.
      const marks = [];
      const ns = [];
      for (const width of [800, 30]) {
        const arrived = new Promise((r) => (done = r));
        await bridge.core.invoke('plugin:test|emit', { event: 'worker-event', payload: { states: Array.from({ length: 3000 }, (_, i) => ({ id: i, name: 'x'.repeat(width) })) } });
        ns.push(await arrived);
        marks.push(Object.keys(window.__VANTORIX_DECODE__.last ?? {}).sort());
      }
      const ops = window.__workerOps;
      return { version, ns, connects: ops.filter((op) => op === 'connect').length, sends: ops.includes('send'), marks };
    });
    assert.deepEqual(got, {
      version: '1.1.0',
      ns: [3000, 3000],
      connects: 1,
      sends: true,
      marks: [
        ['dispatching', 'firstPart', 'handled', 'lastPart', 'parseMs', 'posted', 'received', 'settled', 'taken'],
        ['dispatching', 'handled', 'parseMs', 'posted', 'received', 'settled', 'taken'],
      ],
    });
  });

  it('gives the bridge to the top frame only', async () => {
    const inFrame = await app.page.evaluate(async (src) => {
      const frame = document.createElement('iframe');
      frame.src = src;
      const loaded = new Promise((r) => frame.addEventListener('load', r));
      document.body.appendChild(frame);
      await loaded;
      await new Promise((r) => setTimeout(r, 300)); // the frame's module scripts run after load
      return {
        bridge: typeof frame.contentWindow.__VANTORIX__,
        text: frame.contentDocument.getElementById('status')?.textContent,
      };
    }, app.pageUrl('/'));
    assert.equal(inFrame.bridge, 'undefined');
    assert.match(inFrame.text, /no backend/);
  });

  it('runs no script injected into the page, neither an element nor an inline handler', async () => {
    const got = await app.page.evaluate(
      () =>
        new Promise((resolve) => {
          let violations = 0;
          const done = () => resolve({ script: !!window.__injected, handler: !!window.__handler, violations });
          document.addEventListener('securitypolicyviolation', () => {
            if (++violations === 2) setTimeout(done, 0);
          });
          const s = document.createElement('script');
          s.textContent = 'window.__injected = true';
          document.body.append(s);
          const box = document.createElement('div');
          box.innerHTML = '<img src="data:," onerror="window.__handler = true">';
          document.body.append(box);
          setTimeout(done, 10000);
        }),
    );
    assert.deepEqual(got, { script: false, handler: false, violations: 2 });
    // The page's own scripts ran: the import map's hash is in the policy.
    assert.equal(await app.page.evaluate(() => typeof window.__VANTORIX__), 'object');
    app.consoleErrors.length = 0; // the two refusals are reported on the console
  });

  it('lets the save dialog stand-in choose inside its folder', async () => {
    const chosen = await app.page.evaluate(() =>
      window.__VANTORIX__.dialog.save({ defaultPath: '../elsewhere/report.csv' }),
    );
    assert.equal(chosen, join(saveDir, 'report.csv'));
    assert.equal(await app.page.evaluate(() => window.__VANTORIX__.dialog.open({})), null);
  });

  it('refuses requests without the secret folder or from another host or origin', async () => {
    const { port, token } = app;
    const own = `127.0.0.1:${port}`;
    const cases = [
      ['/', { Host: own }, 403],
      ['/app.js', { Host: own }, 403],
      [`/${'0'.repeat(64)}/`, { Host: own }, 403],
      [`/?token=${token}`, { Host: own }, 403],
      [`/${token}/`, { Host: own }, 200],
      [`/${token}/`, { Host: `localhost:${port}` }, 200],
      [`/${token}/`, { Host: `attacker.example:${port}` }, 403],
      [`/${token}/`, { Host: own, Origin: 'http://attacker.example' }, 403],
      [`/${token}/app.js`, { Host: own }, 200],
      ['/app.js', { Host: own, Cookie: `vantorix_token=${token}` }, 403],
    ];
    for (const [path, headers, status] of cases) {
      const r = await rawRequest(port, path, headers);
      assert.equal(r.status, status, `${path} ${JSON.stringify(headers)}`);
    }
    const page = await rawRequest(port, `/${token}/`, { Host: own });
    assert.equal(page.headers['set-cookie'], undefined, 'no credential travels in a cookie');
    assert.match(page.headers['content-security-policy'], /script-src 'self' 'sha256-/);
  });

  it('refuses a WebSocket from a foreign origin', async () => {
    const { port, token, origin } = app;
    const path = `/${token}/ws?window=main`;
    assert.equal((await rawRequest(port, path, upgradeHeaders(port, 'http://attacker.example'))).status, 403);
    assert.equal((await rawRequest(port, '/ws?window=main', upgradeHeaders(port, origin))).status, 403);
    assert.equal((await rawRequest(port, path, upgradeHeaders(port, origin))).status, 101);
  });
});

describe('splash page', () => {
  let app;
  before(async () => {
    app = await launchApp({ path: '/splashscreen.html' });
  });
  after(async () => {
    await app?.close();
  });

  it('renders its card with no script and no outside request', async () => {
    const requests = [];
    app.page.on('request', (r) => requests.push(r.url()));
    await app.page.reload({ waitUntil: 'load' });
    assert.equal(await app.page.textContent('.wordmark'), 'Vantorix');
    assert.equal(await app.page.textContent('.version'), 'v1.1.0');
    assert.equal(await app.page.locator('script').count(), 0);
    assert.equal(await app.page.evaluate(() => typeof window.__VANTORIX__), 'undefined');
    assert.ok(requests.every((u) => u.startsWith(app.origin)), requests.join(', '));
    assert.deepEqual(app.consoleErrors, []);
    if (process.env.VANTORIX_BUILD_DIR) {
      await app.page.setViewportSize({ width: 460, height: 300 });
      await app.page.screenshot({ path: join(process.env.VANTORIX_BUILD_DIR, 'splashscreen.png') });
    }
  });
});
