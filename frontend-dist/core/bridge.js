// The bridge between the page and the backend. Importing this module installs
// window.__VANTORIX__ = { core: { invoke }, event: { listen }, dialog: { open, save, message } }
// in the top frame, over whichever transport the shell provides:
// - the desktop shell: window.webkit.messageHandlers.vantorix.postMessage({name, args, secret})
//   answers with a promise of {ok: true, value} or {ok: false, error}; events arrive through
//   window.__VANTORIX_DISPATCH__(name, payload);
// - the headless shell: one WebSocket to /<secret>/ws on the page's own origin.
// Frames other than the top one never get the bridge, so an embedded outside page cannot reach
// the backend.
// Large events (the live frames of every layer) arrive as bytes, a binary WebSocket frame or the
// desktop shell's one-shot fetch, and are decoded and parsed in a worker, so that the main thread
// never parses megabytes of text in one task; events keep their order whatever their size.

function isTopFrame() {
  try {
    return window === window.top;
  } catch {
    return false;
  }
}

function windowLabel() {
  return /\/splashscreen(\.html)?$/.test(location.pathname) ? 'splashscreen' : 'main';
}

function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// A parsed value's largest list longer than this goes back to the page in slices of this many:
// copying a value onto the page costs about what parsing it there would, and one slice at a time
// keeps every copy a short task between which the page draws and answers input.
export const PAYLOAD_SLICE = 1000;

// Runs inside the payload worker (made from this function's text): bytes in, parsed value out,
// its largest list (a frame's states) in slices first, then the rest of the value with that list
// left empty.
function payloadWorkerMain(slice) {
  const decoder = new TextDecoder();
  self.onmessage = (e) => {
    const { id, bytes } = e.data;
    const t0 = performance.now();
    let value;
    try {
      value = JSON.parse(decoder.decode(bytes));
    } catch (err) {
      self.postMessage({ id, error: String(err) });
      return;
    }
    let key = null;
    if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
      for (const k of Object.keys(value)) {
        const v = value[k];
        if (Array.isArray(v) && v.length > slice && (key === null || v.length > value[key].length)) key = k;
      }
    }
    const parseMs = performance.now() - t0;
    if (key === null) {
      self.postMessage({ id, value, parseMs });
      return;
    }
    const list = value[key];
    value[key] = [];
    for (let i = 0; i < list.length; i += slice) self.postMessage({ id, part: list.slice(i, i + slice) });
    self.postMessage({ id, value, key, parseMs });
  };
}

// bytes (an ArrayBuffer, handed over) -> a promise of the parsed value. Where no worker can be
// made (an old engine, a policy that refuses it) the bytes are parsed here instead.
// `marks`, when given, gets the page's clock (performance.now()) at each step of the road:
// `posted` (handed to the worker), `firstPart` and `lastPart` (slices copied onto the page),
// `settled` (the whole value here), and the worker's own `parseMs`; the decoder keeps the last
// marks as `decode.last`, which the benchmark reads beside the handler's time.
export function createPayloadDecoder() {
  let worker = null;
  let broken = false;
  let nextId = 1;
  const waiting = new Map();
  const parseHere = (bytes) => JSON.parse(new TextDecoder().decode(bytes));

  function fail(why) {
    broken = true;
    for (const w of waiting.values()) w.retry();
    waiting.clear();
    worker = null;
    console.warn(`[bridge] payload worker unavailable (${why}); parsing on the page`);
  }

  function start() {
    try {
      const source = new Blob([`(${payloadWorkerMain})(${PAYLOAD_SLICE})`], { type: 'text/javascript' });
      worker = new Worker(URL.createObjectURL(source));
    } catch (e) {
      fail(errorText(e));
      return;
    }
    worker.onmessage = (e) => {
      const w = waiting.get(e.data.id);
      if (!w) return;
      if ('part' in e.data) {
        w.parts.push(e.data.part);
        const now = performance.now();
        w.marks.firstPart ??= now;
        w.marks.lastPart = now;
        return;
      }
      waiting.delete(e.data.id);
      if ('error' in e.data) {
        w.reject(e.data.error);
        return;
      }
      const { value, key } = e.data;
      if (key !== undefined) value[key] = w.parts.length === 1 ? w.parts[0] : [].concat(...w.parts);
      w.marks.parseMs = e.data.parseMs;
      w.marks.settled = performance.now();
      w.resolve(value);
    };
    worker.onerror = (e) => fail(e?.message || 'error');
  }

  const decode = (bytes, marks = {}) => {
    decode.last = marks;
    if (!broken && !worker && typeof Worker === 'function') start();
    if (broken || !worker) return Promise.resolve().then(() => parseHere(bytes));
    return new Promise((resolve, reject) => {
      const id = nextId++;
      // A copy stays here only in case the worker dies before it answers.
      const keep = bytes.slice(0);
      waiting.set(id, { resolve, reject, parts: [], marks, retry: () => { try { resolve(parseHere(keep)); } catch (e) { reject(e); } } });
      worker.postMessage({ id, bytes }, [bytes]);
      marks.posted = performance.now();
    });
  };
  decode.last = null;
  return decode;
}

// The desktop shell's script message handler.
function desktopTransport(handler, secret) {
  return {
    call(name, args) {
      let answer;
      try {
        answer = handler.postMessage({ name, args, secret });
      } catch (e) {
        return Promise.reject(errorText(e));
      }
      return Promise.resolve(answer).then(
        (reply) => {
          const isObject = reply !== null && typeof reply === 'object';
          if (isObject && reply.ok === true) return reply.value === undefined ? null : reply.value;
          throw isObject && 'error' in reply ? reply.error : 'malformed reply from the shell';
        },
        (e) => {
          throw errorText(e);
        },
      );
    },
    onReconnect() {},
  };
}

// Calls kept while the socket is down; past this the oldest fails, so that the page's polls
// cannot pile up without end while the backend is away.
export const MAX_QUEUED_CALLS = 200;

// The headless shell's WebSocket. Calls made before the socket opens are queued; a dropped socket
// fails the calls in flight and is reopened, and the page's subscriptions are renewed.
function socketTransport(dispatch, decode) {
  const pending = new Map(); // id -> {resolve, reject, sent}
  let queue = [];
  let nextId = 1;
  let socket = null;
  let open = false;
  let everOpened = false;
  let reconnectHandler = () => {};
  let retryMs = 250;
  let order = Promise.resolve(); // large events being decoded, in arrival order
  let decoding = 0;

  // The page is served below a per-launch secret folder ("/<secret>/"); its socket lives there too.
  const folder = location.pathname.split('/')[1] ?? '';
  const query = new URLSearchParams({ window: windowLabel() });
  const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/${folder}/ws?${query}`;

  function send(id, text) {
    pending.get(id).sent = true;
    socket.send(text);
  }

  function connect() {
    socket = new WebSocket(url);
    socket.binaryType = 'arraybuffer';
    socket.addEventListener('open', () => {
      open = true;
      retryMs = 250;
      const waiting = queue;
      queue = [];
      for (const [id, text] of waiting) if (pending.has(id)) send(id, text);
      if (everOpened) reconnectHandler();
      everOpened = true;
    });
    const handle = (msg) => {
      if (msg.type === 'reply') {
        const p = pending.get(msg.id);
        if (!p) return;
        pending.delete(msg.id);
        if (msg.ok) p.resolve(msg.value === undefined ? null : msg.value);
        else p.reject(msg.error);
      } else if (msg.type === 'event') {
        dispatch(msg.event, msg.payload);
      }
    };
    socket.addEventListener('message', (ev) => {
      if (typeof ev.data !== 'string') {
        // A large event: parsed in the worker; what comes after it waits for it.
        const marks = { received: performance.now() };
        decoding++;
        order = order
          .then(() => decode(ev.data, marks))
          .then((msg) => {
            marks.dispatching = performance.now();
            handle(msg);
            marks.handled = performance.now();
          }, (e) => console.error(`[bridge] an event could not be read: ${errorText(e)}`))
          .finally(() => decoding--);
        return;
      }
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (decoding > 0 && msg.type === 'event') order = order.then(() => handle(msg));
      else handle(msg);
    });
    socket.addEventListener('close', () => {
      open = false;
      // Calls that reached the backend cannot be answered any more; queued ones wait.
      for (const [id, p] of pending) {
        if (!p.sent) continue;
        pending.delete(id);
        p.reject('the connection to the backend was lost');
      }
      setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, 5000);
    });
  }
  connect();

  return {
    call(name, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject, sent: false });
        const text = JSON.stringify({ type: 'invoke', id, name, args });
        if (open) {
          send(id, text);
          return;
        }
        queue.push([id, text]);
        while (queue.length > MAX_QUEUED_CALLS) {
          const [oldest] = queue.shift();
          const p = pending.get(oldest);
          pending.delete(oldest);
          p?.reject('the connection to the backend was lost');
        }
      });
    },
    onReconnect(fn) {
      reconnectHandler = fn;
    },
  };
}

function install() {
  const handlers = new Map();

  function dispatch(name, payload) {
    const set = handlers.get(name);
    if (!set) return;
    for (const h of [...set]) {
      try {
        h({ event: name, payload });
      } catch (e) {
        console.error(`[bridge] handler of ${name} failed:`, e);
      }
    }
  }

  let transport;
  const decode = createPayloadDecoder();
  const handler = window.webkit?.messageHandlers?.vantorix;
  if (handler) {
    const secret = window.__VANTORIX_SECRET__;
    try {
      delete window.__VANTORIX_SECRET__;
    } catch {
      /* not deletable: it stays where the shell put it */
    }
    Object.defineProperty(window, '__VANTORIX_DISPATCH__', { value: dispatch, writable: false });
    transport = desktopTransport(handler, secret);
  } else if (location.protocol === 'http:' || location.protocol === 'https:') {
    transport = socketTransport(dispatch, decode);
  } else {
    return; // opened outside the shell: no bridge
  }
  // The desktop shell's event queue hands fetched payloads here to be parsed off the main thread;
  // in both shells the benchmark reads the marks of the last large event from it.
  Object.defineProperty(window, '__VANTORIX_DECODE__', { value: decode, writable: false });

  const invoke = (name, args = {}) => transport.call(String(name), args ?? {});

  transport.onReconnect(() => {
    for (const name of handlers.keys()) invoke('plugin:event|listen', { event: name }).catch(() => {});
  });

  async function listen(name, handler) {
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    let set = handlers.get(name);
    const first = !set;
    if (first) {
      set = new Set();
      handlers.set(name, set);
    }
    set.add(handler);
    if (first) {
      try {
        await invoke('plugin:event|listen', { event: name });
      } catch (e) {
        set.delete(handler);
        if (set.size === 0) handlers.delete(name);
        throw e;
      }
    }
    let done = false;
    return () => {
      if (done) return;
      done = true;
      const s = handlers.get(name);
      if (!s) return;
      s.delete(handler);
      if (s.size === 0) {
        handlers.delete(name);
        invoke('plugin:event|unlisten', { event: name }).catch(() => {});
      }
    };
  }

  const dialog = Object.freeze({
    open: (options = {}) => invoke('plugin:dialog|open', { options }),
    save: (options = {}) => invoke('plugin:dialog|save', { options }),
    message: (message, options = {}) => {
      const opts = typeof options === 'string' ? { title: options } : options ?? {};
      return invoke('plugin:dialog|message', { message: String(message), title: opts.title ?? null });
    },
  });

  Object.defineProperty(window, '__VANTORIX__', {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen }),
      dialog,
    }),
    writable: false,
    configurable: false,
  });
}

if (isTopFrame() && !window.__VANTORIX__) install();
