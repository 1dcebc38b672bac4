// Animation frames of a hidden page: timer frames while hidden (the desktop's main window before
// it is shown), the browser's own once visible, and cancelling either kind.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { keepFramesWhileHidden } from '../../frontend-dist/map/frames.js';

// A window whose own frames only run when the test says so, and whose timers run on tick().
function fakeWindow(visibilityState) {
  const native = new Map();
  const timers = new Map();
  let ids = 0;
  const win = {
    document: { visibilityState },
    performance: { now: () => 42 },
    requestAnimationFrame: (cb) => {
      native.set(++ids, cb);
      return ids;
    },
    cancelAnimationFrame: (id) => native.delete(id),
    setTimeout: (fn) => {
      timers.set(++ids, fn);
      return ids;
    },
    clearTimeout: (id) => timers.delete(id),
  };
  const run = (m) => {
    for (const [id, fn] of [...m]) {
      m.delete(id);
      fn(7);
    }
  };
  return { win, browserFrame: () => run(native), tick: () => run(timers), pending: () => native.size + timers.size };
}

describe('frames while the page is hidden', () => {
  it('come from a timer while hidden and from the browser once shown', () => {
    const w = fakeWindow('hidden');
    keepFramesWhileHidden(w.win);
    const seen = [];
    w.win.requestAnimationFrame((t) => seen.push(['hidden', t]));
    w.browserFrame();
    assert.deepEqual(seen, [], 'the browser runs no frame for a hidden window');
    w.tick();
    assert.deepEqual(seen, [['hidden', 42]]);

    w.win.document.visibilityState = 'visible';
    w.win.requestAnimationFrame((t) => seen.push(['shown', t]));
    w.tick();
    assert.equal(seen.length, 1, 'a shown page waits for the browser frame');
    w.browserFrame();
    assert.deepEqual(seen.at(-1), ['shown', 7]);
  });

  it('cancels a frame of either kind, and is put in place once', () => {
    const w = fakeWindow('hidden');
    keepFramesWhileHidden(w.win);
    const wrapped = w.win.requestAnimationFrame;
    keepFramesWhileHidden(w.win);
    assert.equal(w.win.requestAnimationFrame, wrapped);
    let ran = 0;
    const timerId = w.win.requestAnimationFrame(() => ran++);
    w.win.document.visibilityState = 'visible';
    const browserId = w.win.requestAnimationFrame(() => ran++);
    assert.ok(timerId < 0 && browserId > 0, 'the two kinds of ids never meet');
    w.win.cancelAnimationFrame(timerId);
    w.win.cancelAnimationFrame(browserId);
    w.tick();
    w.browserFrame();
    assert.equal(ran, 0);
    assert.equal(w.pending(), 0);
  });
});
