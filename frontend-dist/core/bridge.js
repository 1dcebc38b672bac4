// The bridge between the page and the backend. Importing this module installs
// window.__VANTORIX__ = { core: { invoke }, event: { listen }, dialog: { open, save, message } }
// in the top frame, over whichever transport the shell provides:
// - the desktop shell: window.webkit.messageHandlers.vantorix.postMessage({name, args, secret})
//   answers with a promise of {ok: true, value} or {ok: false, error}; events arrive through
//   window.__VANTORIX_DISPATCH__(name, payload);
// - the headless shell: one WebSocket to /<secret>/ws on the page's own origin, opened in the
//   payload worker where one can be made, so that its messages are received and parsed there.
// Frames other than the top one never get the bridge, so an embedded outside page cannot reach
// the backend.
// Large events (the live frames of every layer) arrive as bytes, a binary WebSocket frame or the
// desktop shell's one-shot fetch, and are decoded and read in a worker,
// so that the main thread never parses megabytes of text in one task and gets the frame in short
// slices; events keep their order whatever their size.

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
// keeps every copy a short task between which the page draws and answers input. Every message
// handed back is a task of the page's that waits for the page's thread (behind a redraw of the
// map, in WebKit a long task of its own), so a live frame as the backend cuts it for the page
// (its budget of 2,000 aircraft, plus the few it cannot tell apart) goes back in one, and only
// frames of several budgets' worth are sliced.
export const PAYLOAD_SLICE = 2500;

// Bytes the worker gives back as their whole text, in one message, with no pass over them: what
// a page's task costs is the parse of the text, and a text of this size parses in 5-15 ms (the
// live frame of the page's budget, 0.9 MB, in 3-11 ms), while the pass that finds a long list
// took the worker 3-6 ms over that frame, every one of them between the socket and the page.
// Only larger texts are looked through for a list to slice.
export const WHOLE_TEXT_BYTES = 2 << 20;

// Bytes that arrive on the page itself (the desktop shell's fetched payloads, the page's own
// socket) up to this size are parsed there at once, in the task that got them: a parse of a live
// frame of 2,000 aircraft (0.9 MB) takes 3-6 ms, of 10,000 ships (3 MB) 13-16 ms in WebKit, far
// less than the wait for the worker's answers behind the page's redraws; larger ones go to the
// worker. The desktop shell's limit for a payload handed over as text is the same.
export const PAGE_PARSE_BYTES = 4 << 20;

// Runs inside the payload worker (made from this function's text). It reads large payloads off
// the page's thread: bytes handed over by the page (the desktop shell's fetched payloads), or every
// message of the headless shell's WebSocket, which it opens here when the page asks, so that
// megabytes of frame are received and read while the page draws.
// A text of up to `wholeBytes` goes back whole, as it came. Of a larger one, the parsed value's
// largest list (a frame's states; of an event message, its payload's) goes back in slices first,
// then the rest of the value with that list left empty; nothing else is posted in between, so the
// page joins the slices it has before the value that follows them.
function payloadWorkerMain(slice, wholeBytes) {
  const decoder = new TextDecoder();
  // Wall-clock ms: the page puts the worker's marks on its own clock.
  const clock = () => performance.timeOrigin + performance.now();

  // ---- the text's outline, read without building it ------------------------------------------
  const isSpace = (c) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;
  const skipSpace = (b, i) => {
    while (i < b.length && isSpace(b[i])) i++;
    return i;
  };
  // b[i] is '"': the index after the closing quote, or -1.
  function skipString(b, i) {
    const n = b.length;
    for (i++; i < n && b[i] !== 0x22; i++) if (b[i] === 0x5c) i++;
    return i < n ? i + 1 : -1;
  }
  // The index after the value at i, or -1.
  function skipValue(b, i) {
    const n = b.length;
    const c = b[i];
    if (c === 0x22) return skipString(b, i);
    if (c === 0x7b || c === 0x5b) {
      let depth = 0;
      for (; i < n; i++) {
        const d = b[i];
        if (d === 0x22) {
          for (i++; i < n && b[i] !== 0x22; i++) if (b[i] === 0x5c) i++;
          if (i >= n) return -1;
        } else if (d === 0x7b || d === 0x5b) depth++;
        else if ((d === 0x7d || d === 0x5d) && --depth === 0) return i + 1;
      }
      return -1;
    }
    while (i < n && !isSpace(b[i]) && b[i] !== 0x2c && b[i] !== 0x7d && b[i] !== 0x5d) i++;
    return i;
  }
  // Slices posted while the text is still being read: the first list of a text found longer than
  // a slice posts each of its slices as soon as the slice's end is known, so that the page parses
  // the first ones while the rest is read. `start` is that list's '[' (-1: none yet), `sent` how
  // many of its slices went, `at` when the first did.
  let early = { start: -1, sent: 0, at: 0 };
  function postEarly(b, start, from, to) {
    if (early.start !== start) {
      if (early.start !== -1) return;
      early = { start, sent: 0, at: clock() };
    }
    early.sent++;
    self.postMessage({ op: 'part', text: `[${decoder.decode(b.subarray(from + 1, to))}]` });
  }

  // The array at i ('['): its count of items, its end, and the comma after every slice-th item.
  // One pass over the bytes that follows only strings and the nesting of brackets: a comma
  // outside every bracket of an item ends that item. An item that is not JSON (mismatched
  // brackets, a missing value) lies inside one slice, whose parse on the page then fails, so what
  // this pass does not check no parse lets through.
  function items(b, i) {
    const start = i;
    const cuts = [];
    const n = b.length;
    let count = 0;
    let depth = 0; // brackets open in the current item
    i = skipSpace(b, i + 1);
    if (b[i] === 0x5d) return { count, cuts, end: i + 1 };
    for (; i < n; i++) {
      const c = b[i];
      if (c === 0x22) {
        for (i++; i < n && b[i] !== 0x22; i++) if (b[i] === 0x5c) i++;
        if (i >= n) return null;
      } else if (c === 0x7b || c === 0x5b) depth++;
      else if (c === 0x7d || c === 0x5d) {
        if (depth > 0) depth--;
        else if (c === 0x5d) return { count: count + 1, cuts, end: i + 1 };
        else return null;
      } else if (c === 0x2c && depth === 0) {
        if (++count % slice === 0) {
          postEarly(b, start, cuts.length ? cuts[cuts.length - 1] : start, i);
          cuts.push(i);
        }
      }
    }
    return null;
  }
  // The object at i ('{'): each member's key and value bounds (an array's items too, with
  // `lists`) and the object's end, or null when the text is not a plain object (duplicate keys
  // included). The object value of a member named in `inner` is read the same way, with its
  // lists, as that member's `value`, so that a message's payload (an event's `payload`, a
  // reply's `value`) is passed over once.
  function members(b, i, lists, inner = null) {
    const out = [];
    const keys = new Set();
    i = skipSpace(b, i + 1);
    if (b[i] === 0x7d) return { members: out, end: i + 1 };
    for (;;) {
      if (b[i] !== 0x22) return null;
      const keyEnd = skipString(b, i);
      if (keyEnd < 0) return null;
      const key = JSON.parse(decoder.decode(b.subarray(i, keyEnd)));
      if (keys.has(key)) return null;
      keys.add(key);
      i = skipSpace(b, keyEnd);
      if (b[i] !== 0x3a) return null;
      const start = skipSpace(b, i + 1);
      const descend = inner !== null && inner.includes(key) && b[start] === 0x7b;
      const value = descend ? members(b, start, true) : null;
      if (descend && !value) return null;
      const list = !value && lists && b[start] === 0x5b ? items(b, start) : null;
      const end = value ? value.end : list ? list.end : skipValue(b, start);
      if (end <= start) return null;
      out.push({ key, start, end, list, value });
      i = skipSpace(b, end);
      if (b[i] === 0x2c) i = skipSpace(b, i + 1);
      else if (b[i] === 0x7d) return { members: out, end: i + 1 };
      else return null;
    }
  }

  // Cuts the text of an object (or, with `message`, of an event message: its payload; of a reply:
  // its value) whose
  // longest list has more than `slice` items into that list's slices and the rest of the text
  // with the list left empty, each a text the page parses in a task of its own: this is a short
  // pass over the bytes, no value is built here, and a parse on the page costs less than a copy
  // of the same value from here. A plain object with no such list is given back as its whole
  // text (`parts` empty, `key` null), parsed on the page in one task. Null where the text is not
  // plain (duplicate keys, a payload that is not an object): JSON.parse of the whole has the last
  // word on it. Whether the text is JSON at all the page's parses of the pieces tell.
  function cut(b, message) {
    const at = skipSpace(b, 0);
    if (b[at] !== 0x7b) return null;
    const top = members(b, at, !message, message ? ['payload', 'value'] : null);
    if (!top) return null;
    let holder = top.members;
    let inPayload = false;
    if (message) {
      const type = holder.find((m) => m.key === 'type');
      const kind = type ? decoder.decode(b.subarray(type.start, type.end)) : '';
      inPayload = kind === '"event"' ? 'payload' : kind === '"reply"' ? 'value' : false;
      const payload = inPayload ? holder.find((m) => m.key === inPayload) : null;
      if (!payload?.value) return null;
      holder = payload.value.members;
    }
    let best = null;
    for (const m of holder) if (m.list && m.list.count > slice && (best === null || m.list.count > best.list.count)) best = m;
    if (best === null) return { key: null, inPayload, rest: decoder.decode(b) };
    const bounds = [best.start, ...best.list.cuts, best.end - 1];
    const rest = decoder.decode(b.subarray(0, best.start)) + '[]' + decoder.decode(b.subarray(best.end));
    return { key: best.key, inPayload, start: best.start, bounds, rest };
  }

  // Posts a value back: a text of up to `wholeBytes` as it is, with no pass over it; a larger
  // one's pieces' texts when it could be cut (the last slice rides with the rest; a text with no
  // long list goes as one), else the parsed value, its longest list (of the
  // holder: the value or an event message's payload) in slices first, then the rest with that
  // list left empty.
  // Slices that went early belong to the list that is cut; any others (the text was not plain
  // after all, or a longer list came later) are dropped on the page before anything else comes.
  function handBack(head, bytes, message, marks) {
    const t0 = performance.now();
    const b = new Uint8Array(bytes);
    if (b.length <= wholeBytes) {
      const text = decoder.decode(b);
      marks.parseMs = performance.now() - t0;
      marks.posted = clock();
      self.postMessage({ ...head, marks, text });
      return;
    }
    early = { start: -1, sent: 0, at: 0 };
    let pieces = null;
    try {
      pieces = cut(b, message);
    } catch {
      pieces = null;
    }
    const sent = pieces?.key != null && pieces.start === early.start ? early.sent : 0;
    if (early.sent > sent) self.postMessage({ op: 'drop' });
    if (pieces) {
      marks.parseMs = performance.now() - t0;
      marks.posted = sent > 0 ? early.at : clock();
      if (pieces.key === null) {
        self.postMessage({ ...head, marks, text: pieces.rest });
        return;
      }
      const { bounds } = pieces;
      const sliceText = (k) => `[${decoder.decode(b.subarray(bounds[k] + 1, bounds[k + 1]))}]`;
      const last = bounds.length - 2;
      for (let k = sent; k < last; k++) self.postMessage({ op: 'part', text: sliceText(k) });
      self.postMessage({ ...head, marks, text: pieces.rest, key: pieces.key, inPayload: pieces.inPayload, lastText: sliceText(last) });
      return;
    }
    let value;
    try {
      value = JSON.parse(decoder.decode(b));
    } catch (err) {
      self.postMessage({ ...head, error: String(err) });
      return;
    }
    marks.parseMs = performance.now() - t0;
    marks.posted = clock();
    const kind = message && value !== null && typeof value === 'object' ? value.type : null;
    const inner = kind === 'event' ? 'payload' : kind === 'reply' ? 'value' : false;
    const holder = message ? (inner ? value[inner] : null) : value;
    let key = null;
    if (holder !== null && typeof holder === 'object' && !Array.isArray(holder)) {
      for (const k of Object.keys(holder)) {
        const v = holder[k];
        if (Array.isArray(v) && v.length > slice && (key === null || v.length > holder[key].length)) key = k;
      }
    }
    if (key === null) {
      self.postMessage({ ...head, marks, value });
      return;
    }
    const list = holder[key];
    holder[key] = [];
    for (let i = 0; i < list.length; i += slice) self.postMessage({ op: 'part', part: list.slice(i, i + slice) });
    self.postMessage({ ...head, marks, value, key, inPayload: holder !== value ? inner : false });
  }

  let socket = null;
  function connect(url) {
    let s;
    try {
      s = new WebSocket(url);
    } catch (err) {
      self.postMessage({ op: 'refused', why: String(err?.message ?? err) });
      return;
    }
    socket = s;
    s.binaryType = 'arraybuffer';
    s.addEventListener('open', () => self.postMessage({ op: 'open' }));
    s.addEventListener('close', () => {
      if (socket === s) socket = null;
      self.postMessage({ op: 'close' });
    });
    s.addEventListener('message', (ev) => {
      if (typeof ev.data === 'string') {
        let msg;
        try {
          msg = JSON.parse(ev.data);
        } catch {
          return;
        }
        self.postMessage({ op: 'message', value: msg });
        return;
      }
      // A large event (a binary frame).
      handBack({ op: 'message' }, ev.data, true, { received: clock() });
    });
  }

  self.onmessage = (e) => {
    const m = e.data;
    if (m.op === 'decode') handBack({ op: 'decoded', id: m.id }, m.bytes, false, {});
    else if (m.op === 'connect') connect(m.url);
    else if (m.op === 'send') {
      try {
        socket?.send(m.text);
      } catch {
        /* not open any more: its close is on the way */
      }
    }
  };
}

// bytes (an ArrayBuffer, handed over) -> a promise of the parsed value. Bytes of at most
// `parseHereUpTo` (0: none) are parsed here, in the task that has them, without the round trip to
// the worker; so are all where no worker can be made (an old engine, a policy that refuses it).
// Of the bytes the worker reads, up to `wholeUpTo` come back as their whole text, larger ones cut
// (payloadWorkerMain).
// `marks`, when given, gets the page's clock (performance.now()) at each step of the road:
// `posted` (handed to the worker), `firstPart` and `lastPart` (slices on the page), `settled`
// (the whole value here, parsed here or put together from the worker's answer), and the worker's
// own `parseMs` (its parse, or its pass over the bytes);
// the decoder keeps the last marks as `decode.last`, which the benchmark reads beside the
// handler's time.
// `decode.socket(url, { open(), message(value, marks), close() })` opens a WebSocket in the worker
// and answers `{ send(text) }`, or null where the worker cannot hold one; a large message's marks
// hold `received` and `posted` (the worker got it, began to hand it back) on the page's clock,
// and `taken` (the page's task that got the worker's answer began: the wait for the page's thread
// lies between `posted` and it).
export function createPayloadDecoder({ parseHereUpTo = 0, wholeUpTo = WHOLE_TEXT_BYTES } = {}) {
  let worker = null;
  let broken = false;
  let noSocket = false; // the worker cannot open a WebSocket
  let socketEvents = null; // the handlers of the worker's socket, while one is opening or open
  let nextId = 1;
  const waiting = new Map();
  let parts = [];
  let partTimes = null;
  let partError = null;
  const parseHere = (bytes) => JSON.parse(new TextDecoder().decode(bytes));
  const pageClock = (wall) => wall - performance.timeOrigin;

  function dropSocket() {
    const on = socketEvents;
    socketEvents = null;
    on?.close();
  }

  function fail(why) {
    broken = true;
    for (const w of waiting.values()) w.retry();
    waiting.clear();
    worker?.terminate();
    worker = null;
    parts = [];
    partTimes = null;
    partError = null;
    dropSocket();
    console.warn(`[bridge] payload worker unavailable (${why}); parsing on the page`);
  }

  // The value of a final message, its sliced list put back together; throws when a piece is not
  // JSON.
  function assemble(data, marks) {
    try {
      if (partError) throw partError;
      const cutText = data.text !== undefined;
      const value = cutText ? JSON.parse(data.text) : data.value;
      if (data.key !== undefined) {
        if (cutText) parts.push(JSON.parse(data.lastText));
        const holder = data.inPayload ? value[data.inPayload === true ? 'payload' : data.inPayload] : value;
        holder[data.key] = parts.length === 1 ? parts[0] : [].concat(...parts);
      }
      const now = performance.now();
      if (partTimes || data.key !== undefined) {
        marks.firstPart = partTimes ? partTimes[0] : now;
        marks.lastPart = now;
      }
      marks.settled = now;
      return value;
    } finally {
      parts = [];
      partTimes = null;
      partError = null;
    }
  }

  // A slice of a list: a text parsed here, in this task, or a value the worker copied over.
  function takePart(data) {
    if (data.text !== undefined) {
      try {
        parts.push(JSON.parse(data.text));
      } catch (e) {
        partError ??= e;
      }
    } else {
      parts.push(data.part);
    }
    const now = performance.now();
    partTimes = partTimes ? [partTimes[0], now] : [now, now];
  }

  // The worker's marks, on the page's clock (a `posted` of the page's own is kept).
  function workerMarks(marks, into) {
    for (const k of ['received', 'posted']) if (marks[k] !== undefined && into[k] === undefined) into[k] = pageClock(marks[k]);
    if (marks.parseMs !== undefined) into.parseMs = marks.parseMs;
    return into;
  }

  function onWorkerMessage(data) {
    switch (data.op) {
      case 'part':
        takePart(data);
        return;
      case 'drop':
        parts = [];
        partTimes = null;
        partError = null;
        return;
      case 'decoded': {
        const w = waiting.get(data.id);
        waiting.delete(data.id);
        if (!w || 'error' in data) {
          parts = [];
          partTimes = null;
          partError = null;
          if (w) w.reject(data.error);
          return;
        }
        let value;
        try {
          value = assemble(data, workerMarks(data.marks, w.marks));
        } catch (e) {
          w.reject(String(e));
          return;
        }
        w.resolve(value);
        return;
      }
      case 'message': {
        if ('error' in data) {
          console.error(`[bridge] an event could not be read: ${data.error}`);
          return;
        }
        if (!data.marks) {
          socketEvents?.message(data.value, null);
          return;
        }
        const marks = workerMarks(data.marks, { taken: performance.now() });
        let value;
        try {
          value = assemble(data, marks);
        } catch (e) {
          console.error(`[bridge] an event could not be read: ${errorText(e)}`);
          return;
        }
        decode.last = marks;
        socketEvents?.message(value, marks);
        return;
      }
      case 'open':
        socketEvents?.open();
        return;
      case 'close':
        dropSocket();
        return;
      case 'refused':
        noSocket = true;
        console.warn(`[bridge] the payload worker cannot open the socket (${data.why}); opening it on the page`);
        dropSocket();
        return;
      default:
    }
  }

  function start() {
    try {
      const source = new Blob([`(${payloadWorkerMain})(${PAYLOAD_SLICE}, ${Number(wholeUpTo) || 0})`], { type: 'text/javascript' });
      worker = new Worker(URL.createObjectURL(source));
    } catch (e) {
      fail(errorText(e));
      return;
    }
    worker.onmessage = (e) => onWorkerMessage(e.data);
    worker.onerror = (e) => fail(e?.message || 'error');
  }

  function ready() {
    if (!broken && !worker && typeof Worker === 'function') start();
    return !broken && worker !== null;
  }

  // Asks the worker for a value; `retry` settles it on the page should the worker die first.
  function request(message, transfer, marks, retry) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      const settleHere = () => Promise.resolve().then(retry).then(resolve, reject);
      waiting.set(id, { resolve, reject, marks, retry: settleHere });
      worker.postMessage({ ...message, id }, transfer);
    });
  }

  const decode = (bytes, marks = {}) => {
    decode.last = marks;
    if (bytes.byteLength <= parseHereUpTo || !ready()) {
      return Promise.resolve().then(() => {
        const value = parseHere(bytes);
        marks.settled = performance.now();
        return value;
      });
    }
    // A copy stays here only in case the worker dies before it answers.
    const keep = bytes.slice(0);
    const answer = request({ op: 'decode', bytes }, [bytes], marks, () => parseHere(keep));
    marks.posted = performance.now();
    return answer;
  };

  decode.socket = (url, on) => {
    if (noSocket || !ready()) return null;
    socketEvents = on;
    worker.postMessage({ op: 'connect', url });
    return { send: (text) => worker?.postMessage({ op: 'send', text }) };
  };

  decode.last = null;
  return decode;
}

// The desktop shell's script message handler. A large value comes as its JSON text (`text`),
// read as a large event's payload is: here up to PAGE_PARSE_BYTES, in the worker beyond.
function desktopTransport(handler, secret, decode) {
  const readText = (text) =>
    text.length <= PAGE_PARSE_BYTES ? JSON.parse(text) : decode(new TextEncoder().encode(text).buffer, {});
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
          if (isObject && reply.ok === true && typeof reply.text === 'string') return readText(reply.text);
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

// The page's own WebSocket, where the payload worker cannot hold it: large events (binary frames)
// are still parsed by `decode`, and what arrives after one waits for it.
function pageSocketOpener(decode) {
  let order = Promise.resolve(); // large events being decoded, in arrival order
  let decoding = 0;
  return (url, on) => {
    const socket = new WebSocket(url);
    socket.binaryType = 'arraybuffer';
    socket.addEventListener('open', () => on.open());
    socket.addEventListener('message', (ev) => {
      if (typeof ev.data !== 'string') {
        const marks = { received: performance.now() };
        decoding++;
        order = order
          .then(() => decode(ev.data, marks))
          .then((msg) => on.message(msg, marks), (e) => console.error(`[bridge] an event could not be read: ${errorText(e)}`))
          .finally(() => decoding--);
        return;
      }
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (decoding > 0 && msg.type === 'event') order = order.then(() => on.message(msg, null));
      else on.message(msg, null);
    });
    socket.addEventListener('close', () => on.close());
    return { send: (text) => socket.send(text) };
  };
}

// Something on the page has put its own WebSocket in place of the browser's (a test's router, a
// tool that watches the page's traffic): the socket then stays on the page, where that one sees it.
function pageSocketReplaced() {
  try {
    return !/\{\s*\[native code\]\s*\}\s*$/.test(Function.prototype.toString.call(WebSocket));
  } catch {
    return true;
  }
}

// The headless shell's WebSocket, opened in the payload worker where there is one
// (`decode.socket`): every message is received and parsed off the page's thread, and the page gets
// the values in arrival order, a large event's longest list in short slices. Calls made before the
// socket opens are queued; a dropped socket fails the calls in flight and is reopened, and the
// page's subscriptions are renewed.
function socketTransport(dispatch, decode) {
  const pending = new Map(); // id -> {resolve, reject, sent}
  let queue = [];
  let nextId = 1;
  let socket = null;
  let open = false;
  let everOpened = false;
  let reconnectHandler = () => {};
  let retryMs = 250;
  const openOnPage = pageSocketOpener(decode);

  // The page is served below a per-launch secret folder ("/<secret>/"); its socket lives there too.
  const folder = location.pathname.split('/')[1] ?? '';
  const query = new URLSearchParams({ window: windowLabel() });
  const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/${folder}/ws?${query}`;

  function send(id, text) {
    pending.get(id).sent = true;
    socket.send(text);
  }

  // A message's value; `marks` (a large event's road, or null) gets the handler's times.
  function handle(msg, marks) {
    if (marks) marks.dispatching = performance.now();
    if (msg?.type === 'reply') {
      const p = pending.get(msg.id);
      if (p) {
        pending.delete(msg.id);
        if (msg.ok) p.resolve(msg.value === undefined ? null : msg.value);
        else p.reject(msg.error);
      }
    } else if (msg?.type === 'event') {
      dispatch(msg.event, msg.payload);
    }
    if (marks) marks.handled = performance.now();
  }

  function connect() {
    const on = {
      open() {
        open = true;
        retryMs = 250;
        const waiting = queue;
        queue = [];
        for (const [id, text] of waiting) if (pending.has(id)) send(id, text);
        if (everOpened) reconnectHandler();
        everOpened = true;
      },
      message: handle,
      close() {
        open = false;
        // Calls that reached the backend cannot be answered any more; queued ones wait.
        for (const [id, p] of pending) {
          if (!p.sent) continue;
          pending.delete(id);
          p.reject('the connection to the backend was lost');
        }
        setTimeout(connect, retryMs);
        retryMs = Math.min(retryMs * 2, 5000);
      },
    };
    socket = (pageSocketReplaced() ? null : decode.socket(url, on)) ?? openOnPage(url, on);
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
  const decode = createPayloadDecoder({ parseHereUpTo: PAGE_PARSE_BYTES });
  const handler = window.webkit?.messageHandlers?.vantorix;
  if (handler) {
    const secret = window.__VANTORIX_SECRET__;
    try {
      delete window.__VANTORIX_SECRET__;
    } catch {
      /* not deletable: it stays where the shell put it */
    }
    Object.defineProperty(window, '__VANTORIX_DISPATCH__', { value: dispatch, writable: false });
    transport = desktopTransport(handler, secret, decode);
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
