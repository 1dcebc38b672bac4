// Animation frames for a page that is not shown. WebKitGTK runs no animation frames for a window
// that is not mapped, and the map's style load and each of its draws wait for one: the main window
// stays hidden behind the splash until the map's first idle, which would then never come (only the
// splash's fallback timer would show the window, on an empty map). While the page is hidden its
// frames come from a timer at the display's usual rate; once it is shown, from the browser again.

const HIDDEN_FRAME_MS = 16;

export function keepFramesWhileHidden(win, doc = win.document) {
  if (typeof win?.requestAnimationFrame !== 'function' || win.__vxHiddenFrames) return;
  const frame = win.requestAnimationFrame.bind(win);
  const cancel = win.cancelAnimationFrame.bind(win);
  // Timer frames get negative ids, so that they never meet the browser's own (positive) ones.
  const timers = new Map();
  let nextId = -1;
  win.requestAnimationFrame = (callback) => {
    if (doc.visibilityState !== 'hidden') return frame(callback);
    const id = nextId--;
    timers.set(id, win.setTimeout(() => {
      timers.delete(id);
      callback(win.performance.now());
    }, HIDDEN_FRAME_MS));
    return id;
  };
  win.cancelAnimationFrame = (id) => {
    if (!timers.has(id)) return cancel(id);
    win.clearTimeout(timers.get(id));
    timers.delete(id);
  };
  Object.defineProperty(win, '__vxHiddenFrames', { value: true });
}
