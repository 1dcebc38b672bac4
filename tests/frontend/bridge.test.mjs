// The bridge module in node with stand-ins for the page's globals: the desktop contract (script
// message handler, injected secret, dispatch function) and the WebSocket transport's queueing,
// reconnection and failure rules.
import assert from 'node:assert/strict';
import { describe, it, mock } from 'node:test';

let instance = 0;

// Evaluates a fresh copy of the module against the given globals.
async function loadBridge({ window, location }) {
  globalThis.window = window;
  globalThis.location = location;
  window.top ??= window;
  await import(`../../frontend-dist/core/bridge.js?instance=${++instance}`);
  return window.__VANTORIX__;
}

// A desktop shell whose script message handler answers from a table of replies.
function desktopWindow(answer) {
  const messages = [];
  const window = {
    __VANTORIX_SECRET__: 's3cret',
    webkit: {
      messageHandlers: {
        vantorix: {
          postMessage(msg) {
            messages.push(structuredClone(msg));
            return answer(msg);
          },
        },
      },
    },
  };
  return { window, messages };
}

const appLocation = { protocol: 'app:', host: 'localhost', pathname: '/', search: '' };

describe('desktop transport', () => {
  it('sends name, args and the secret, and settles by the reply', async () => {
    const { window, messages } = desktopWindow(async (m) => {
      if (m.name === 'good') return { ok: true, value: { echoed: m.args } };
      if (m.name === 'void') return { ok: true };
      if (m.name === 'throws') throw new Error('handler gone');
      if (m.name === 'garbled') return 42;
      return { ok: false, error: `Command ${m.name} not found` };
    });
    const bridge = await loadBridge({ window, location: appLocation });

    assert.equal(window.__VANTORIX_SECRET__, undefined, 'the secret is taken off the page');
    assert.deepEqual(await bridge.core.invoke('good', { a: 1 }), { echoed: { a: 1 } });
    assert.equal(await bridge.core.invoke('void'), null);
    await assert.rejects(bridge.core.invoke('nope', {}), (e) => e === 'Command nope not found');
    await assert.rejects(bridge.core.invoke('throws'), (e) => e === 'handler gone');
    await assert.rejects(bridge.core.invoke('garbled'), (e) => e === 'malformed reply from the shell');
    assert.deepEqual(messages[0], { name: 'good', args: { a: 1 }, secret: 's3cret' });
    assert.deepEqual(messages[1], { name: 'void', args: {}, secret: 's3cret' });
    assert.ok(messages.every((m) => m.secret === 's3cret'));
  });

  it('shares one subscription per event between handlers', async () => {
    const { window, messages } = desktopWindow(async () => ({ ok: true, value: null }));
    const bridge = await loadBridge({ window, location: appLocation });
    const got = [];
    const stopA = await bridge.event.listen('ships-update', (e) => got.push(['a', e]));
    const stopB = await bridge.event.listen('ships-update', (e) => got.push(['b', e]));
    window.__VANTORIX_DISPATCH__('ships-update', { n: 1 });
    window.__VANTORIX_DISPATCH__('other', { n: 2 });
    stopA();
    stopA(); // a second call changes nothing
    window.__VANTORIX_DISPATCH__('ships-update', { n: 3 });
    stopB();
    window.__VANTORIX_DISPATCH__('ships-update', { n: 4 });

    assert.deepEqual(got, [
      ['a', { event: 'ships-update', payload: { n: 1 } }],
      ['b', { event: 'ships-update', payload: { n: 1 } }],
      ['b', { event: 'ships-update', payload: { n: 3 } }],
    ]);
    assert.deepEqual(
      messages.map((m) => [m.name, m.args]),
      [
        ['plugin:event|listen', { event: 'ships-update' }],
        ['plugin:event|unlisten', { event: 'ships-update' }],
      ],
    );
  });

  it('forgets a handler whose subscription was refused', async () => {
    const { window } = desktopWindow(async (m) =>
      m.args.event === 'bad name' ? { ok: false, error: 'invalid event name bad name' } : { ok: true },
    );
    const bridge = await loadBridge({ window, location: appLocation });
    const got = [];
    await assert.rejects(bridge.event.listen('bad name', (e) => got.push(e)), (e) => e === 'invalid event name bad name');
    window.__VANTORIX_DISPATCH__('bad name', {});
    assert.deepEqual(got, []);
  });

  it('passes dialog options through the built-ins', async () => {
    const { window, messages } = desktopWindow(async (m) => ({ ok: true, value: m.name.endsWith('save') ? '/x.csv' : null }));
    const bridge = await loadBridge({ window, location: appLocation });
    assert.equal(await bridge.dialog.save({ defaultPath: 'x.csv' }), '/x.csv');
    await bridge.dialog.open();
    await bridge.dialog.message('Saved', 'Export');
    assert.deepEqual(
      messages.map((m) => [m.name, m.args]),
      [
        ['plugin:dialog|save', { options: { defaultPath: 'x.csv' } }],
        ['plugin:dialog|open', { options: {} }],
        ['plugin:dialog|message', { message: 'Saved', title: 'Export' }],
      ],
    );
  });
});

describe('where the bridge is installed', () => {
  it('not in a subframe, not outside a shell, and never replaced', async () => {
    const { window: sub } = desktopWindow(async () => ({ ok: true }));
    sub.top = {};
    assert.equal(await loadBridge({ window: sub, location: appLocation }), undefined);
    assert.equal(sub.__VANTORIX_SECRET__, 's3cret', 'a subframe never touches the secret');

    const fileWindow = {};
    const fileLocation = { protocol: 'file:', host: '', pathname: '/index.html', search: '' };
    assert.equal(await loadBridge({ window: fileWindow, location: fileLocation }), undefined);

    const { window } = desktopWindow(async () => ({ ok: true }));
    const first = await loadBridge({ window, location: appLocation });
    await loadBridge({ window, location: appLocation });
    assert.equal(window.__VANTORIX__, first);
    assert.throws(() => {
      'use strict';
      window.__VANTORIX__ = {};
    });
    assert.ok(Object.isFrozen(first.core));
  });
});

// A WebSocket stand-in driven by the test.
class FakeSocket {
  static all = [];
  constructor(url) {
    this.url = url;
    this.sent = [];
    this.listeners = {};
    FakeSocket.all.push(this);
  }
  addEventListener(type, fn) {
    (this.listeners[type] ??= []).push(fn);
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  fire(type, ev = {}) {
    for (const fn of this.listeners[type] ?? []) fn(ev);
  }
  reply(id, body) {
    this.fire('message', { data: JSON.stringify({ type: 'reply', id, ...body }) });
  }
}

describe('WebSocket transport', () => {
  it('queues calls until open, routes replies by id, and renews subscriptions after a drop', async () => {
    mock.timers.enable({ apis: ['setTimeout'] });
    try {
      FakeSocket.all = [];
      globalThis.WebSocket = FakeSocket;
      const location = { protocol: 'http:', host: '127.0.0.1:4000', pathname: '/abc/', search: '' };
      const bridge = await loadBridge({ window: {}, location });
      const [first] = FakeSocket.all;
      assert.equal(first.url, 'ws://127.0.0.1:4000/abc/ws?window=main');

      const early = bridge.core.invoke('get_status', {});
      assert.deepEqual(first.sent, [], 'nothing is sent before the socket opens');
      first.fire('open');
      assert.deepEqual(first.sent, [{ type: 'invoke', id: 1, name: 'get_status', args: {} }]);

      const second = bridge.core.invoke('nope');
      first.reply(2, { ok: false, error: 'Command nope not found' });
      first.reply(1, { ok: true, value: { up: true } });
      assert.deepEqual(await early, { up: true });
      await assert.rejects(second, (e) => e === 'Command nope not found');

      const got = [];
      const listening = bridge.event.listen('aircraft-update', (e) => got.push(e.payload));
      first.reply(3, { ok: true, value: null });
      await listening;
      first.fire('message', { data: JSON.stringify({ type: 'event', event: 'aircraft-update', payload: [1] }) });
      first.fire('message', { data: 'not json' });
      assert.deepEqual(got, [[1]]);

      // A drop fails what was sent; a call made while down waits for the new socket.
      const lost = bridge.core.invoke('slow');
      first.fire('close');
      await assert.rejects(lost, (e) => e === 'the connection to the backend was lost');
      const waiting = bridge.core.invoke('later');
      mock.timers.tick(250);
      const [, again] = FakeSocket.all;
      assert.ok(again, 'the bridge reconnects');
      again.fire('open');
      assert.deepEqual(
        again.sent.map((m) => [m.name, m.args]),
        [
          ['later', {}],
          ['plugin:event|listen', { event: 'aircraft-update' }],
        ],
      );
      again.reply(again.sent[0].id, { ok: true, value: 7 });
      assert.equal(await waiting, 7);
    } finally {
      mock.timers.reset();
      delete globalThis.WebSocket;
    }
  });

  it('keeps a bounded queue while the socket is down, failing the oldest calls', async () => {
    mock.timers.enable({ apis: ['setTimeout'] });
    try {
      FakeSocket.all = [];
      globalThis.WebSocket = FakeSocket;
      const bridge = await loadBridge({ window: {}, location: { protocol: 'http:', host: '127.0.0.1:4000', pathname: '/', search: '' } });
      const [socket] = FakeSocket.all;
      const MAX = 200;
      const calls = Array.from({ length: MAX + 2 }, (_, i) => bridge.core.invoke('get_status', { n: i }));
      const settled = calls.map((c) => c.then(() => 'ok', (e) => e));
      assert.equal(await settled[0], 'the connection to the backend was lost');
      assert.equal(await settled[1], 'the connection to the backend was lost');
      socket.fire('open');
      assert.equal(socket.sent.length, MAX, 'only the newest calls are kept');
      assert.deepEqual(socket.sent[0].args, { n: 2 });
      assert.deepEqual(socket.sent.at(-1).args, { n: MAX + 1 });
      socket.reply(socket.sent.at(-1).id, { ok: true, value: 1 });
      assert.equal(await settled.at(-1), 'ok');
    } finally {
      mock.timers.reset();
      delete globalThis.WebSocket;
    }
  });

  it('names the splash window from its path', async () => {
    FakeSocket.all = [];
    globalThis.WebSocket = FakeSocket;
    try {
      const location = { protocol: 'http:', host: 'localhost:9', pathname: '/s3cret/splashscreen.html', search: '' };
      await loadBridge({ window: {}, location });
      assert.equal(FakeSocket.all[0].url, 'ws://localhost:9/s3cret/ws?window=splashscreen');
    } finally {
      delete globalThis.WebSocket;
    }
  });
});
