// The online layer's page logic with small stand-ins for the page: the gate's states, the
// YouTube id rule, the community entries, the offer text and the dismissed-notice list.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createConnectivityGate, GATE_SUB_DEFERRED, GATE_SUB_OFFLINE, BACK_ONLINE_TOAST } from '../../frontend-dist/domains/online/gate.js';
import online from '../../frontend-dist/domains/online/index.js';
import { extractYouTubeId, communityEntries } from '../../frontend-dist/domains/online/community.js';
import {
  updateOfferMessage, readDismissedAnnouncements, rememberDismissedAnnouncement, DISMISSED_KEY,
} from '../../frontend-dist/domains/online/notices.js';

function fakeDoc() {
  const els = {};
  for (const id of ['net-gate', 'net-gate-retry', 'net-gate-sub']) {
    els[id] = { id, hidden: id === 'net-gate', textContent: '', disabled: false, focused: 0, focus() { this.focused++; }, addEventListener() {} };
  }
  return { els, getElementById: (id) => els[id] ?? null, addEventListener() {} };
}

function gateWith({ styleLoaded = true, recSession = null, answers = {} } = {}) {
  const doc = fakeDoc();
  const toasts = [];
  const timers = [];
  let reloads = 0;
  const invoke = async (name) => {
    if (name in answers) {
      const a = answers[name];
      if (a instanceof Error) throw a;
      return typeof a === 'function' ? a() : a;
    }
    return null;
  };
  const gate = createConnectivityGate({
    doc, invoke, toast: (t, o) => toasts.push([t, o?.type]), uiState: { recSession, trackedIds: {} },
    styleLoaded: () => styleLoaded, reload: () => reloads++, setTimer: (fn, ms) => (timers.push({ fn, ms }), timers.length), clearTimer() {},
  });
  return { gate, doc, toasts, timers, reloads: () => reloads };
}

describe('connectivity gate', () => {
  it('stays hidden for init, shows for offline with the focus on retry, and toasts the return', () => {
    const { gate, doc, toasts } = gateWith();
    gate.apply({ state: 'init' });
    assert.equal(doc.els['net-gate'].hidden, true);
    gate.apply({ state: 'offline' });
    assert.equal(doc.els['net-gate'].hidden, false);
    assert.equal(doc.els['net-gate-sub'].textContent, GATE_SUB_OFFLINE);
    assert.equal(doc.els['net-gate-retry'].textContent, 'Retry now');
    assert.equal(doc.els['net-gate-retry'].focused, 1);
    gate.apply({ state: 'offline' });
    assert.equal(doc.els['net-gate-retry'].focused, 1, 'the focus moves only when the gate appears');
    gate.apply({ state: 'online' });
    assert.equal(doc.els['net-gate'].hidden, true);
    assert.deepEqual(toasts, [[BACK_ONLINE_TOAST, 'success']]);
  });

  it('asks for the chosen basemap again when the gate lifts, once the outlines stood in for it', async () => {
    // The real online layer over a page whose first style (the embedded outlines) has loaded.
    const doc = fakeDoc();
    const handlers = {};
    let retries = 0;
    online.start({
      doc, invoke: async () => null, listen: async () => () => {}, uiState: { trackedIds: {} },
      map: { on: (ev, fn) => (handlers[ev] = fn) }, ui: { toast() {}, confirm: async () => false },
      basemaps: { retryChosen: () => retries++ },
    });
    handlers['style.load']();
    online.applyConnectivityStatus({ state: 'init' });
    online.applyConnectivityStatus({ state: 'online' });
    assert.equal(retries, 0, 'no gate lifted yet');
    online.applyConnectivityStatus({ state: 'offline' });
    online.applyConnectivityStatus({ state: 'online' });
    await Promise.resolve();
    assert.equal(retries, 1);
    assert.equal(doc.els['net-gate'].hidden, true);
  });

  it('is a modal alert dialog named by its title and described by its message', () => {
    const html = readFileSync(new URL('../../frontend-dist/index.html', import.meta.url), 'utf8');
    const tag = /<div id="net-gate"[^>]*>/.exec(html)?.[0] ?? '';
    const attrs = Object.fromEntries([...tag.matchAll(/([\w-]+)="([^"]*)"/g)].map((m) => [m[1], m[2]]));
    assert.deepEqual(
      [attrs.role, attrs['aria-modal'], attrs['aria-labelledby'], attrs['aria-describedby'], attrs['aria-live']],
      ['alertdialog', 'true', 'net-gate-title', 'net-gate-msg', 'assertive'],
    );
    assert.match(html, /<p id="net-gate-msg">Every layer on the globe is a live feed/);
  });

  it('the first status never toasts', () => {
    const { gate, toasts } = gateWith();
    gate.apply({ state: 'online' });
    assert.deepEqual(toasts, []);
  });

  it('reloads when the basemap never loaded, or waits for a recording to end', async () => {
    const quiet = gateWith({ styleLoaded: false });
    quiet.gate.apply({ state: 'offline' });
    quiet.gate.apply({ state: 'gateway-down' });
    assert.equal(quiet.reloads(), 1);

    let recording = { id: 's1' };
    const busy = gateWith({ styleLoaded: false, answers: { get_active_recording_session: () => recording, list_object_trackings: [] } });
    await busy.gate.refreshBackendBusy();
    busy.gate.apply({ state: 'offline' });
    busy.gate.apply({ state: 'online' });
    assert.equal(busy.reloads(), 0);
    assert.equal(busy.doc.els['net-gate'].hidden, false);
    assert.equal(busy.doc.els['net-gate-sub'].textContent, GATE_SUB_DEFERRED);
    assert.equal(busy.doc.els['net-gate-retry'].textContent, 'Reload now');
    busy.gate.apply({ state: 'offline' });
    assert.equal(busy.doc.els['net-gate-sub'].textContent, GATE_SUB_OFFLINE);
    busy.gate.apply({ state: 'online' });
    assert.equal(busy.timers.length, 1);
    await busy.timers[0].fn();
    assert.equal(busy.reloads(), 0, 'still recording: the timer is armed again');
    assert.equal(busy.timers.length, 2);
    recording = null;
    await busy.timers[1].fn();
    assert.equal(busy.reloads(), 1);
  });

  it('retry shows a disabled "Checking…" until the recheck answers, and recovers from a failure', async () => {
    let release;
    const { gate, doc } = gateWith({ answers: { connectivity_recheck: () => new Promise((r) => (release = r)) } });
    gate.apply({ state: 'offline' });
    const pending = gate.retry();
    assert.equal(doc.els['net-gate-retry'].textContent, 'Checking…');
    assert.equal(doc.els['net-gate-retry'].disabled, true);
    release({ state: 'offline' });
    await pending;
    assert.equal(doc.els['net-gate-retry'].textContent, 'Retry now');
    assert.equal(doc.els['net-gate-retry'].disabled, false);

    const failing = gateWith({ answers: { connectivity_recheck: new Error('down') } });
    failing.gate.apply({ state: 'offline' });
    await failing.gate.retry();
    assert.equal(failing.doc.els['net-gate-retry'].disabled, false);
    assert.equal(failing.doc.els['net-gate'].hidden, false);
  });
});

describe('community posting', () => {
  it('finds the video id of every address form and nothing else', () => {
    const cases = [
      ['https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=5', 'dQw4w9WgXcQ'],
      ['https://youtu.be/dQw4w9WgXcQ?si=x', 'dQw4w9WgXcQ'],
      ['https://www.youtube.com/live/abcdefghijk?feature=share', 'abcdefghijk'],
      ['https://www.youtube.com/embed/ABCDEFGHIJKL', 'ABCDEFGHIJKL'],
      ['https://www.youtube.com/embed/ABCDEFGHIJKLMNOP', 'ABCDEFGHIJKL'],
      ['dQw4w9WgXcQ', 'dQw4w9WgXcQ'],
      [' dQw4w9WgXcQ', null],
      ['dQw4w9WgXcQ ', null],
      ['abcdefghi', null],
      ['https://example.com/v=short', null],
      ['', null],
      [undefined, null],
    ];
    for (const [text, id] of cases) assert.equal(extractYouTubeId(text), id, String(text));
  });

  it('keeps only community entries with an id and finite coordinates', () => {
    const got = communityEntries({ cameras: [
      { videoId: 'a1', name: 'A', lat: 1, lon: 2, tags: ['port', 3] },
      { videoId: '', lat: 1, lon: 2 },
      { videoId: 'b', lat: 'x', lon: 2 },
      { videoId: 'c', lat: 1, lon: Infinity },
    ] });
    assert.deepEqual(got.map((c) => [c.id, c.tags]), [['ugc-a1', ['port']]]);
    assert.deepEqual(communityEntries({ other: [] }), []);
    assert.deepEqual(communityEntries(null), []);
  });
});

describe('update offer and dismissed notices', () => {
  it('builds the offer text, leaving out empty notes', () => {
    assert.equal(updateOfferMessage({ latest: '  ' }), null);
    assert.equal(updateOfferMessage({ latest: '1.2.0', notes: '' }),
      'Vantorix 1.2.0 is available (you have 1.1.0).\n\nDownload opens the installer in your browser. Your settings and recordings are kept.');
    assert.equal(updateOfferMessage({ latest: '1.2.0', notes: ' Faster ', current: '1.0.0' }),
      'Vantorix 1.2.0 is available (you have 1.0.0).\n\nFaster\n\nDownload opens the installer in your browser. Your settings and recordings are kept.');
  });

  it('remembers at most 50 dismissed ids, newest last, and reads foreign content as empty', () => {
    const store = new Map();
    const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) };
    for (let i = 0; i < 51; i++) rememberDismissedAnnouncement(storage, `n${i}`);
    const list = readDismissedAnnouncements(storage);
    assert.equal(list.length, 50);
    assert.equal(list[0], 'n1');
    rememberDismissedAnnouncement(storage, 'n1');
    assert.equal(readDismissedAnnouncements(storage).at(-1), 'n1');
    store.set(DISMISSED_KEY, '{"a":1}');
    assert.deepEqual(readDismissedAnnouncements(storage), []);
    store.set(DISMISSED_KEY, '["a",2,"b"]');
    assert.deepEqual(readDismissedAnnouncements(storage), ['a', 'b']);
    store.set(DISMISSED_KEY, 'not json');
    assert.deepEqual(readDismissedAnnouncements(storage), []);
  });
});
