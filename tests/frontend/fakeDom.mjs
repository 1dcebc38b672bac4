// A small stand-in for the page's DOM, enough for the panels and the playback bar: elements with
// ids, classes, text, attributes, children and click/input/change/toggle listeners. Text only:
// there is no innerHTML, so markup in a name stays visible as text.

class FakeClassList {
  constructor(el) {
    this.el = el;
  }
  get set() {
    return new Set(this.el.className.split(/\s+/).filter(Boolean));
  }
  write(s) {
    this.el.className = [...s].join(' ');
  }
  add(...c) {
    const s = this.set;
    for (const x of c) s.add(x);
    this.write(s);
  }
  remove(...c) {
    const s = this.set;
    for (const x of c) s.delete(x);
    this.write(s);
  }
  toggle(c, force) {
    const on = force === undefined ? !this.set.has(c) : !!force;
    if (on) this.add(c);
    else this.remove(c);
    return on;
  }
  contains(c) {
    return this.set.has(c);
  }
}

export class FakeElement {
  constructor(tag, doc) {
    this.tagName = tag.toUpperCase();
    this.doc = doc;
    this.children = [];
    this.parent = null;
    this.className = '';
    this.classList = new FakeClassList(this);
    this.attrs = {};
    this.dataset = {};
    this.listeners = {};
    this.ownText = '';
    this.hidden = false;
    this.disabled = false;
    this.title = '';
    this.value = '';
    this.scrollTop = 0;
    this.open = false;
    this.style = {};
  }
  get id() {
    return this.attrs.id ?? '';
  }
  set id(v) {
    this.attrs.id = String(v);
  }
  get textContent() {
    return this.ownText + this.children.map((c) => (typeof c === 'string' ? c : c.textContent)).join('');
  }
  set textContent(v) {
    this.children = [];
    this.ownText = String(v);
  }
  setAttribute(k, v) {
    if (k === 'class') this.className = String(v);
    else if (k === 'title') this.title = String(v);
    else this.attrs[k] = String(v);
  }
  getAttribute(k) {
    if (k === 'title') return this.title;
    return this.attrs[k] ?? null;
  }
  append(...kids) {
    for (const k of kids) {
      if (k instanceof FakeElement) k.parent = this;
      this.children.push(k);
    }
  }
  appendChild(k) {
    this.append(k);
    return k;
  }
  insertBefore(k, ref) {
    const at = ref ? this.children.indexOf(ref) : -1;
    if (k instanceof FakeElement) k.parent = this;
    if (at < 0) this.children.push(k);
    else this.children.splice(at, 0, k);
    return k;
  }
  get firstChild() {
    return this.children[0] ?? null;
  }
  // Inserts k right after this element in its parent.
  after(k) {
    const p = this.parent;
    if (!p) return;
    if (k instanceof FakeElement) k.parent = p;
    p.children.splice(p.children.indexOf(this) + 1, 0, k);
  }
  remove() {
    const p = this.parent;
    if (!p) return;
    p.children = p.children.filter((c) => c !== this);
    this.parent = null;
  }
  // ".class" or "[data-some-key]" selectors only.
  querySelectorAll(sel) {
    const data = /^\[data-([a-z-]+)\]$/.exec(sel);
    if (data) {
      const key = data[1].replace(/-([a-z])/g, (_, c) => c.toUpperCase());
      return this.queryAll((e) => e !== this && key in e.dataset);
    }
    if (sel.startsWith('.')) return this.queryAll((e) => e !== this && e.classList.contains(sel.slice(1)));
    return [];
  }
  querySelector(sel) {
    return this.querySelectorAll(sel)[0] ?? null;
  }
  replaceChildren(...kids) {
    this.children = [];
    this.ownText = '';
    this.append(...kids);
  }
  addEventListener(type, fn) {
    (this.listeners[type] ??= []).push(fn);
  }
  // Runs the listeners like a bubbling event: the element's own, then its ancestors' unless stopped.
  dispatch(type, extra = {}) {
    let stopped = false;
    const ev = { type, target: this, stopPropagation: () => (stopped = true), preventDefault() {}, ...extra };
    const out = [];
    for (let el = this; el && !stopped; el = el.parent) for (const fn of el.listeners[type] ?? []) out.push(fn(ev));
    return Promise.all(out);
  }
  click() {
    return this.dispatch('click');
  }
  get isConnected() {
    return true;
  }
  // Every element below (depth first), this one included.
  *walk() {
    yield this;
    for (const c of this.children) if (c instanceof FakeElement) yield* c.walk();
  }
  queryAll(pred) {
    return [...this.walk()].filter(pred);
  }
  byClass(c) {
    return this.queryAll((e) => e.classList.contains(c));
  }
}

export function fakeDocument(ids = []) {
  const doc = {
    roots: [],
    createElement: (tag) => new FakeElement(tag, doc),
    createTextNode: (text) => String(text),
    getElementById(id) {
      for (const r of doc.roots) for (const e of r.walk()) if (e.id === id) return e;
      return null;
    },
    // Adds a root element with the given id (standing in for the static page's regions).
    add(id, tag = 'div') {
      const e = new FakeElement(tag, doc);
      e.id = id;
      doc.roots.push(e);
      return e;
    },
  };
  for (const id of ids) doc.add(id);
  return doc;
}

// Lets pending promise callbacks run.
export async function settle(rounds = 20) {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

// A command bridge answering from a table of handlers (name → fn(args)); every call is logged in
// `calls`, and a name without a handler rejects.
export function fakeBridge(handlers, calls = []) {
  return async (name, args) => {
    calls.push([name, args]);
    const h = handlers[name];
    if (!h) throw new Error(`unexpected ${name}`);
    return h(args);
  };
}
