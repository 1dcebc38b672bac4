// The bridge module in node with stand-ins for the page's globals: the desktop contract (script
// message handler, injected secret, dispatch function) and the WebSocket transport's queueing,
// reconnection and failure rules, with the socket on the page and in the payload worker.
import assert from 'node:assert/strict';
import { resolveObjectURL } from 'node:buffer';
import { describe, it, mock } from 'node:test';
import vm from 'node:vm';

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
      if (m.name === 'large') return { ok: true, text: '{"ts":1,"aircraft":{"states":[1,2]}}' };
      if (m.name === 'torn') return { ok: true, text: '{"ts":1,' };
      if (m.name === 'throws') throw new Error('handler gone');
      if (m.name === 'garbled') return 42;
      return { ok: false, error: `Command ${m.name} not found` };
    });
    const bridge = await loadBridge({ window, location: appLocation });

    assert.equal(window.__VANTORIX_SECRET__, undefined, 'the secret is taken off the page');
    assert.deepEqual(await bridge.core.invoke('good', { a: 1 }), { echoed: { a: 1 } });
    assert.equal(await bridge.core.invoke('void'), null);
    assert.deepEqual(await bridge.core.invoke('large'), { ts: 1, aircraft: { states: [1, 2] } }, 'a large value comes as its text');
    await assert.rejects(bridge.core.invoke('torn'), (e) => /JSON/.test(String(e)));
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

// A dedicated worker in node: runs the blob's script in a context of its own (its own `self` and
// WebSocket) and carries messages both ways as the browser does, cloned, each in a task
// of its own, in order.
class FakeWorker {
  static all = [];
  static socketClass = FakeSocket;
  static inFlight = 0; // messages posted and not yet handled, both ways
  static loading = 0; // workers whose script is not read yet
  constructor(url) {
    this.onmessage = null;
    this.onerror = null;
    this.inbox = [];
    this.posted = [];
    this.scope = null;
    FakeWorker.all.push(this);
    FakeWorker.loading++;
    this.loaded = resolveObjectURL(url)
      .text()
      .then((source) => {
        const scope = {
          postMessage: (data) => {
            this.posted.push(data);
            this.deliver(() => this.onmessage?.({ data: structuredClone(data) }));
          },
        };
        scope.self = scope;
        const context = vm.createContext({ self: scope, WebSocket: FakeWorker.socketClass, TextDecoder, performance, console });
        vm.runInContext(source, context);
        this.scope = scope;
        for (const m of this.inbox) this.deliver(() => scope.onmessage({ data: m }));
      })
      .finally(() => FakeWorker.loading--);
  }
  deliver(fn) {
    FakeWorker.inFlight++;
    setImmediate(() => {
      FakeWorker.inFlight--;
      fn();
    });
  }
  postMessage(data, transfer = []) {
    const copy = structuredClone(data, { transfer });
    if (this.scope) this.deliver(() => this.scope.onmessage({ data: copy }));
    else this.inbox.push(copy);
  }
  terminate() {}
}

const tick = () => new Promise((r) => setImmediate(r));
// Resolves once every message between the page and the workers has been handled, and what those
// set off on the page.
async function settle() {
  do await tick();
  while (FakeWorker.inFlight > 0 || FakeWorker.loading > 0);
  await tick();
}
// Resolves once `cond()` holds (the bridge's reconnection runs on its own timer).
async function until(cond, what) {
  for (let i = 0; !cond(); i++) {
    if (i > 2000) throw new Error(`never: ${what}`);
    await new Promise((r) => setTimeout(r, 5));
    await settle();
  }
}
const states = (n) => Array.from({ length: n }, (_, i) => ({ icao24: `a${i}`, lat: i / 100, lon: 1 - i / 100 }));
// The worker gives a message of up to WHOLE_TEXT_BYTES back whole; `padded` makes the text of an
// object larger than that with a member of its own at the front, so that its long list is cut.
const WHOLE_BYTES = 2 << 20;
const padded = (text) => text.replace('{', `{"pad":"${'p'.repeat(WHOLE_BYTES)}",`);
// A binary frame of `msg`, as the shell sends events of 64 KiB or more.
const binaryFrame = (msg) => new TextEncoder().encode(JSON.stringify(msg)).buffer;

describe('WebSocket in the payload worker', () => {
  async function workerBridge(socketClass = FakeSocket) {
    FakeSocket.all = [];
    FakeWorker.all = [];
    FakeWorker.socketClass = socketClass;
    // The browser's own WebSocket on the page (a bound function reads as native code), opened
    // there only when the worker cannot.
    globalThis.WebSocket = FakeSocket.bind(null);
    globalThis.Worker = FakeWorker;
    const window = {};
    const bridge = await loadBridge({ window, location: { protocol: 'http:', host: '127.0.0.1:4000', pathname: '/abc/', search: '' } });
    await FakeWorker.all[0]?.loaded;
    return { bridge, window };
  }
  const cleanUp = () => {
    delete globalThis.WebSocket;
    delete globalThis.Worker;
  };

  it('receives and parses there, keeps event order, slices large lists, and reconnects', async () => {
    try {
      const { bridge, window } = await workerBridge();
      await settle();
      assert.equal(FakeSocket.all.length, 1, 'one socket, in the worker');
      const [first] = FakeSocket.all;
      assert.equal(first.url, 'ws://127.0.0.1:4000/abc/ws?window=main');

      const early = bridge.core.invoke('get_status', {});
      await settle();
      assert.deepEqual(first.sent, [], 'nothing is sent before the socket opens');
      first.fire('open');
      await settle();
      assert.deepEqual(first.sent, [{ type: 'invoke', id: 1, name: 'get_status', args: {} }]);
      first.reply(1, { ok: true, value: { up: true } });
      assert.deepEqual(await early, { up: true });

      const got = [];
      const listening = bridge.event.listen('aircraft-update', (e) => got.push(e.payload));
      await settle();
      first.reply(2, { ok: true, value: null });
      await listening;

      // A large frame (sliced: 2,500 states), then a small event and a reply behind it, a frame
      // with no long list, a frame that does not parse, and text that does not parse.
      const big = { timestamp: 7, states: states(2500), note: 'x' };
      const failing = bridge.core.invoke('nope');
      await settle();
      first.fire('message', { data: binaryFrame({ type: 'event', event: 'aircraft-update', payload: big }) });
      first.fire('message', { data: JSON.stringify({ type: 'event', event: 'aircraft-update', payload: { small: 1 } }) });
      first.reply(3, { ok: false, error: 'Command nope not found' });
      first.fire('message', { data: binaryFrame({ type: 'event', event: 'aircraft-update', payload: [1, 2] }) });
      first.fire('message', { data: new TextEncoder().encode('{"type":').buffer });
      first.fire('message', { data: 'not json' });
      await assert.rejects(failing, (e) => e === 'Command nope not found');
      await settle();
      assert.deepEqual(got, [big, { small: 1 }, [1, 2]]);
      const marks = window.__VANTORIX_DECODE__.last;
      for (const k of ['received', 'posted', 'settled', 'dispatching', 'handled']) assert.equal(typeof marks[k], 'number', k);
      assert.ok(marks.received <= marks.handled);

      // A drop fails what was sent; a call made while down waits for the new socket.
      const lost = bridge.core.invoke('slow');
      await settle();
      first.fire('close');
      await assert.rejects(lost, (e) => e === 'the connection to the backend was lost');
      const waiting = bridge.core.invoke('later');
      await until(() => FakeSocket.all.length === 2, 'a second socket');
      const [, again] = FakeSocket.all;
      assert.ok(again, 'the bridge reconnects in the worker');
      again.fire('open');
      await settle();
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
      cleanUp();
    }
  });

  it('hands an event message\'s payload to its handler as JSON.parse reads it, for every shape of envelope', async () => {
    try {
      const { bridge } = await workerBridge();
      await settle();
      const [socket] = FakeSocket.all;
      socket.fire('open');
      const got = [];
      const listening = bridge.event.listen('ships-update', (e) => got.push(e.payload));
      await settle();
      socket.reply(socket.sent[0].id, { ok: true, value: null });
      await listening;
      const ships = (n) => Array.from({ length: n }, (_, i) => ({ mmsi: 201000000 + i, name: i % 5 ? `FW ${i}` : `"]},{[\\${i}`, lat: i / 100, lon: -i / 100 }));
      const many = ships(2 * 2500 + 7);
      const payload = JSON.stringify({ time: 1, ships: many });
      // [name, message text, slices the worker posts before the last message]: a cut text's
      // last slice rides with the rest; what is not plain is parsed whole there and every slice
      // is posted as a value.
      const cases = [
        ['a message under the size the worker gives back whole, its long list too', `{"type":"event","event":"ships-update","payload":${payload}}`, 0],
        ['the payload last', padded(`{"type":"event","event":"ships-update","payload":${payload}}`), 2],
        ['the payload first, brackets and quotes in the envelope', padded(`{"payload":${payload},"note":"]}\\"[{","type":"event","event":"ships-update"}`), 2],
        ['spaces between every token', padded(JSON.stringify({ type: 'event', event: 'ships-update', payload: { time: 1, ships: many } }, null, 1)), 2],
        ['no long list in the payload', padded(`{"type":"event","event":"ships-update","payload":${JSON.stringify({ ships: ships(40), pad: 'x'.repeat(70000) })}}`), 0],
        ['a duplicate key in the payload: the last one counts', padded(`{"type":"event","event":"ships-update","payload":{"ships":[],"ships":${JSON.stringify(many)}}}`), 3],
        ['two payloads: the last one counts', padded(`{"type":"event","event":"ships-update","payload":{"ships":[]},"payload":${payload}}`), 3],
        ['a payload that is a list', padded(`{"type":"event","event":"ships-update","payload":${JSON.stringify(many)}}`), 0],
      ];
      for (const [name, text, slices] of cases) {
        got.length = 0;
        const worker = FakeWorker.all[0];
        const before = worker.posted.length;
        socket.fire('message', { data: new TextEncoder().encode(text).buffer });
        await settle();
        assert.deepEqual(got, [JSON.parse(text).payload], name);
        assert.equal(worker.posted.slice(before).filter((m) => m.op === 'part').length, slices, `${name}: slices posted`);
      }
    } finally {
      cleanUp();
    }
  });

  it('reads a large reply (a binary frame) off the page as it reads a large event, and settles its call', async () => {
    try {
      const { bridge } = await workerBridge();
      await settle();
      const [socket] = FakeSocket.all;
      socket.fire('open');
      await settle();
      const worker = FakeWorker.all[0];
      // [name, value, slices the worker posts]: a value's long list goes in slices, a frame of
      // nested lists (a playback frame) as its whole text; a value that is no object is parsed there.
      const cases = [
        ['a long list in the value', { time: 1, states: states(2 * 2500 + 3), note: ']}"[{' }, 2],
        ['a playback frame', { ts: 5, aircraft: { time: 5, states: states(3000) }, ships: null, satellites: null, ground: null }, 0],
        ['a list', states(2600), 0],
      ];
      for (const [name, value, slices] of cases) {
        const call = bridge.core.invoke('playback_frame_at', { ts: 5 });
        await settle();
        const { id } = socket.sent.at(-1);
        const before = worker.posted.length;
        socket.fire('message', { data: new TextEncoder().encode(padded(JSON.stringify({ type: 'reply', id, ok: true, value }))).buffer });
        assert.deepEqual(await call, value, name);
        assert.equal(worker.posted.slice(before).filter((m) => m.op === 'part').length, slices, `${name}: slices posted`);
      }
    } finally {
      cleanUp();
    }
  });

  it('keeps the socket on the page where the page\'s WebSocket is not the browser\'s own', async () => {
    try {
      FakeSocket.all = [];
      FakeWorker.all = [];
      globalThis.Worker = FakeWorker;
      globalThis.WebSocket = FakeSocket;
      const bridge = await loadBridge({ window: {}, location: { protocol: 'http:', host: '127.0.0.1:4000', pathname: '/abc/', search: '' } });
      const [socket] = FakeSocket.all;
      assert.ok(socket, 'opened on the page at once');
      assert.equal(socket.url, 'ws://127.0.0.1:4000/abc/ws?window=main');
      const answer = bridge.core.invoke('get_status');
      socket.fire('open');
      socket.reply(1, { ok: true, value: 3 });
      assert.equal(await answer, 3);
      await settle();
      assert.equal(FakeSocket.all.length, 1, 'none in the worker');
    } finally {
      cleanUp();
    }
  });

  it('opens the socket on the page when the worker cannot', async () => {
    const original = console.warn;
    console.warn = () => {};
    try {
      class Refusing {
        constructor() {
          throw new Error('refused by policy');
        }
      }
      const { bridge } = await workerBridge(Refusing);
      await until(() => FakeSocket.all.length === 1, 'a socket on the page');
      const [socket] = FakeSocket.all;
      assert.ok(socket, 'a socket on the page');
      const answer = bridge.core.invoke('get_status');
      socket.fire('open');
      socket.reply(1, { ok: true, value: 1 });
      assert.equal(await answer, 1);
      // Binary frames over the page's parse limit go through the worker's parser, smaller ones
      // are parsed on the page; either way every event is handled in arrival order.
      const got = [];
      const listening = bridge.event.listen('ships-update', (e) => got.push(e.payload));
      socket.reply(2, { ok: true, value: null });
      await listening;
      const { PAGE_PARSE_BYTES } = await import(`../../frontend-dist/core/bridge.js?instance=${++instance}`);
      const huge = { ships: states(120000) };
      const frames = [{ ships: states(1200) }, huge, { ships: states(3) }];
      assert.ok(binaryFrame({ payload: huge }).byteLength > PAGE_PARSE_BYTES, 'a frame over the limit');
      const posted = () => FakeWorker.all[0].posted.length;
      const before = posted();
      socket.fire('message', { data: binaryFrame({ type: 'event', event: 'ships-update', payload: frames[0] }) });
      socket.fire('message', { data: binaryFrame({ type: 'event', event: 'ships-update', payload: frames[1] }) });
      socket.fire('message', { data: JSON.stringify({ type: 'event', event: 'ships-update', payload: 2 }) });
      socket.fire('message', { data: binaryFrame({ type: 'event', event: 'ships-update', payload: frames[2] }) });
      await settle();
      assert.deepEqual(got, [frames[0], huge, 2, frames[2]]);
      assert.ok(posted() > before, 'the large frame went through the worker');
    } finally {
      console.warn = original;
      cleanUp();
    }
  });
});

describe('payload worker: a long list cut from the text', () => {
  it('gives back exactly what JSON.parse gives, for every shape of text', async () => {
    FakeWorker.all = [];
    globalThis.Worker = FakeWorker;
    try {
      const { createPayloadDecoder, PAYLOAD_SLICE: S } = await import(`../../frontend-dist/core/bridge.js?instance=${++instance}`);
      // Every text is looked through, however small.
      const decode = createPayloadDecoder({ wholeUpTo: 0 });
      const tricky = Array.from({ length: 2 * S + 345 }, (_, i) => ({ s: i % 7 === 0 ? `a,]}"\\[{é\u2028${i}` : `n${i}`, nested: [[i], { k: [i, ','] }], v: i % 2 ? null : -1.5e-7 }));
      const some = (k) => states(Math.round(k * S));
      // [name, text, slices posted as texts before the last message and kept, what the last one
      // holds]: a cut text's last slice rides with the rest; a plain object with no long list
      // comes back as its whole text; what is not plain is parsed whole in the worker (then
      // sliced). The slices of the first long list go while the rest is read, and are dropped
      // when that list is not the one cut.
      const cases = [
        ['items with brackets, quotes, escapes and commas in strings', JSON.stringify({ before: '[', states: tricky, after: { x: ']' } }), 2, 'text'],
        ['spaces and new lines between every token', JSON.stringify({ a: 1, states: some(1.5), b: [1, 2] }, null, 2), 1, 'text'],
        ['an exact multiple of the slice', JSON.stringify({ states: some(2) }), 1, 'text'],
        ['a list of exactly one slice is not cut', JSON.stringify({ states: some(1) }), 0, 'text'],
        ['a list just over one slice', JSON.stringify({ states: states(S + 1) }), 1, 'text'],
        ['the longest of two long lists is cut, the other kept whole', JSON.stringify({ short: some(1.1), long: some(3.1) }), 3, 'text'],
        ['a duplicate key: the last one counts', `{"states":[1],"states":${JSON.stringify(some(1.2))}}`, 0, 'value'],
        ['a duplicate key after a long list', `{"states":${JSON.stringify(some(2.5))},"states":[1]}`, 0, 'value'],
        ['a longer list after a long one', JSON.stringify({ first: some(1.5), second: some(2.2), third: some(1.2) }), 2, 'text'],
        ['a list at the top', JSON.stringify(some(1.3)), 0, 'value'],
        ['no long list', JSON.stringify({ a: 'x'.repeat(70000) }), 0, 'text'],
        ['an empty object', '{}', 0, 'text'],
      ];
      for (const [name, text, textSlices, last] of cases) {
        const [worker] = FakeWorker.all;
        const before = worker?.posted.length ?? 0;
        const got = await decode(new TextEncoder().encode(text).buffer);
        assert.deepEqual(got, JSON.parse(text), name);
        assert.deepEqual(Object.keys(got), Object.keys(JSON.parse(text)), `${name}: key order`);
        const posted = FakeWorker.all[0].posted.slice(before);
        const kept = posted.slice(posted.findLastIndex((m) => m.op === 'drop') + 1);
        assert.equal(kept.filter((m) => m.op === 'part' && typeof m.text === 'string').length, textSlices, `${name}: slices as texts`);
        assert.equal(typeof posted.at(-1).text === 'string' ? 'text' : 'value', last, `${name}: the last message`);
      }
      const broken = [
        ['a broken item', `{"states":[${JSON.stringify(some(1.5)).slice(1, -1)},{"a":}]}`],
        ['trailing text', `{"states":${JSON.stringify(some(1.5))}} x`],
        ['an unclosed list', `{"states":${JSON.stringify(some(1.5)).slice(0, -1)}`],
        ['an unclosed string', `{"states":[${JSON.stringify(some(1.5)).slice(1, -1)},"abc]}`],
        ['no long list, broken', `{"states":[${JSON.stringify(states(10)).slice(1, -1)},{"a":}]}`],
      ];
      for (const [name, text] of broken) {
        await assert.rejects(decode(new TextEncoder().encode(text).buffer), (e) => /SyntaxError|JSON/.test(String(e)), name);
      }
    } finally {
      delete globalThis.Worker;
    }
  });

  it('gives a text of up to its whole size back whole with no pass over it, and cuts a larger one', async () => {
    FakeWorker.all = [];
    globalThis.Worker = FakeWorker;
    try {
      const { createPayloadDecoder, PAYLOAD_SLICE: S, WHOLE_TEXT_BYTES } = await import(`../../frontend-dist/core/bridge.js?instance=${++instance}`);
      assert.equal(WHOLE_TEXT_BYTES, WHOLE_BYTES, 'the size the tests pad past');
      const list = JSON.stringify({ states: states(2 * S + 1) });
      const limit = list.length + 10;
      const decode = createPayloadDecoder({ wholeUpTo: limit });
      const sized = (n) => list.replace('{', `{"pad":"${'p'.repeat(n - list.length - 9)}",`);
      // [name, text, slices posted]: a list of three slices' length, at and past the size.
      const cases = [
        ['under the size', list, list.length, 0],
        ['at the size', sized(limit), limit, 0],
        ['one byte over', sized(limit + 1), limit + 1, 2],
        ['not JSON, at the size', `${sized(limit).slice(0, -1)}]`, limit, null],
      ];
      for (const [name, text, size, slices] of cases) {
        assert.equal(new TextEncoder().encode(text).length, size, `${name}: its size`);
        const before = FakeWorker.all[0]?.posted.length ?? 0;
        const marks = {};
        const got = decode(new TextEncoder().encode(text).buffer, marks);
        if (slices === null) {
          await assert.rejects(got, (e) => /SyntaxError|JSON/.test(String(e)), name);
          continue;
        }
        assert.deepEqual(await got, JSON.parse(text), name);
        const posted = FakeWorker.all[0].posted.slice(before);
        assert.equal(posted.filter((m) => m.op === 'part').length, slices, `${name}: slices posted`);
        if (slices === 0) assert.equal(posted.at(-1).text, text, `${name}: the whole text, as it came`);
        assert.equal(typeof marks.parseMs, 'number', `${name}: the worker's time`);
      }
    } finally {
      delete globalThis.Worker;
    }
  });

  it('parses bytes up to its limit on the page and larger ones in the worker, each as JSON.parse does', async () => {
    FakeWorker.all = [];
    globalThis.Worker = FakeWorker;
    try {
      const { createPayloadDecoder } = await import(`../../frontend-dist/core/bridge.js?instance=${++instance}`);
      const limit = 4096;
      const decode = createPayloadDecoder({ parseHereUpTo: limit });
      const sized = (n) => {
        const head = '{"states":[],"pad":"';
        return `${head}${'x'.repeat(n - head.length - 2)}"}`;
      };
      // [name, text, parsed by the worker]
      const cases = [
        ['well under the limit', JSON.stringify({ states: states(3) }), false],
        ['at the limit', sized(limit), false],
        ['one byte over', sized(limit + 1), true],
        ['a sliced frame', JSON.stringify({ states: states(3000) }), true],
      ];
      for (const [name, text, inWorker] of cases) {
        assert.equal(new TextEncoder().encode(text).length === limit, name === 'at the limit', `${name}: its size`);
        const before = FakeWorker.all[0]?.posted.length ?? 0;
        const marks = {};
        assert.deepEqual(await decode(new TextEncoder().encode(text).buffer, marks), JSON.parse(text), name);
        assert.equal((FakeWorker.all[0]?.posted.length ?? 0) > before, inWorker, `${name}: read in the worker`);
        assert.equal(typeof marks.settled, 'number', `${name}: settled`);
        assert.equal(typeof marks.posted, inWorker ? 'number' : 'undefined', `${name}: handed to the worker`);
      }
      await assert.rejects(decode(new TextEncoder().encode('{"a":').buffer), (e) => /SyntaxError|JSON/.test(String(e)));
    } finally {
      delete globalThis.Worker;
    }
  });
});
