// The page's side of the sandboxed frame that runs Google's Maps JavaScript API
// (tools/gmaps-frame.html). The frame has an opaque origin of its own and no bridge, so the
// remote script reaches neither the page nor a command; the two talk by messages, and the page
// takes only messages from its own frame, of a known type and shape.

const FRAME_URL = new URL('./gmaps-frame.html', import.meta.url).href;

const NUMBER = 'number';
const TEXT = 'string';
// Every message the frame may send, with its fields.
const SHAPES = {
  'frame-ready': {},
  'api-ready': {},
  'api-failed': { reason: TEXT },
  'auth-failure': {},
  'pano-none': {},
  'pano-found': {},
  'pano-failed': { reason: TEXT },
  position: { lat: NUMBER, lng: NUMBER },
  pov: { heading: NUMBER },
  'photoreal-ready': {},
  'photoreal-failed': { reason: TEXT },
  camera: { lat: NUMBER, lng: NUMBER, altitude: NUMBER, range: NUMBER, heading: NUMBER, tilt: NUMBER },
};

// The frame's message as a plain record, or null when it is not one the page knows.
export function acceptFrameMessage(data) {
  if (!data || typeof data !== 'object' || Array.isArray(data)) return null;
  const shape = Object.hasOwn(SHAPES, data.type) ? SHAPES[data.type] : null;
  if (!shape) return null;
  const out = { type: data.type };
  for (const [k, kind] of Object.entries(shape)) {
    const v = data[k];
    if (kind === NUMBER) {
      if (typeof v !== 'number' || !Number.isFinite(v)) return null;
      out[k] = v;
    } else {
      if (typeof v !== 'string') return null;
      out[k] = v.slice(0, 300);
    }
  }
  if ('lat' in out && Math.abs(out.lat) > 90) return null;
  if ('lng' in out && Math.abs(out.lng) > 180) out.lng = ((((out.lng + 180) % 360) + 360) % 360) - 180;
  return out;
}

// A frame in `box` that loads the Maps API with `key` (read fresh by the caller). `onMessage`
// receives every accepted message after the load; `ready` settles once: resolved when the API
// has loaded, rejected with the reason when it did not (or the key was refused first).
export function createMapsFrame({ doc, win, box, api, key, title, onMessage, timeoutMs = 20000 }) {
  const f = doc.createElement('iframe');
  f.title = title;
  f.referrerPolicy = 'no-referrer';
  f.allowFullscreen = true;
  f.setAttribute('sandbox', 'allow-scripts allow-popups');
  let settle = null;
  const ready = new Promise((resolve, reject) => {
    settle = { resolve, reject };
  });
  ready.catch(() => {});
  const finish = (fn, arg) => {
    if (!settle) return;
    const s = settle;
    settle = null;
    win.clearTimeout(timer);
    s[fn](arg);
  };
  const timer = win.setTimeout(() => finish('reject', new Error('the Maps frame did not answer')), timeoutMs);
  const listener = (ev) => {
    if (ev.source !== f.contentWindow || ev.origin !== 'null') return;
    const m = acceptFrameMessage(ev.data);
    if (!m) return;
    if (m.type === 'frame-ready') {
      f.contentWindow.postMessage({ type: 'load', api, key }, '*');
      return;
    }
    if (m.type === 'api-ready') return finish('resolve');
    if (m.type === 'api-failed') return finish('reject', new Error(m.reason));
    if (m.type === 'auth-failure') finish('reject', new Error('the key was refused'));
    onMessage(m);
  };
  win.addEventListener('message', listener);
  f.src = FRAME_URL;
  box.append(f);
  return {
    el: f,
    ready,
    send(msg) {
      f.contentWindow?.postMessage(msg, '*');
    },
    dispose() {
      finish('reject', new Error('closed'));
      win.removeEventListener('message', listener);
      f.remove();
    },
  };
}
