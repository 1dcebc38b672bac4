// The shell chrome: status line, toasts, the confirm dialog, side panels, floating cards and
// the details card. Outside texts always go in as text; `escapeHtml` serves the few places that
// build markup. The geometry and stacking rules are pure functions, tested in node.

export function escapeHtml(text) {
  return String(text ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

export function setStatus(doc, text, kind) {
  const msg = doc.getElementById('status-msg');
  if (msg) msg.textContent = String(text ?? '');
  const card = doc.getElementById('status');
  if (!card) return;
  card.classList.remove('live', 'warn');
  if (kind) card.classList.add(kind);
}

// ---- toasts ---------------------------------------------------------------------------------

// toast(doc, message, {type, duration, action}) → dismiss(). Also accepts the older positional
// form (doc, message, type, duration).
export function showToast(doc, message, opts = {}, legacyMs) {
  const o = typeof opts === 'string' ? { type: opts, duration: legacyMs } : (opts ?? {});
  const type = ['info', 'success', 'warn', 'error'].includes(o.type) ? o.type : 'info';
  const duration = o.duration ?? 5000;
  const stack = doc?.getElementById?.('toast-stack');
  if (!stack) {
    console.log('[toast]', String(message ?? ''));
    return () => {};
  }
  const el = doc.createElement('div');
  el.className = `toast toast-${type}`;
  el.setAttribute('role', type === 'error' ? 'alert' : 'status');
  const text = doc.createElement('span');
  text.className = 'toast-text';
  text.style.whiteSpace = 'pre-line';
  text.textContent = String(message ?? '');
  const close = doc.createElement('button');
  close.type = 'button';
  close.className = 'toast-close';
  close.textContent = '×';
  close.setAttribute('aria-label', 'Dismiss');
  el.append(text, close);
  let timer = null;
  const dismiss = () => {
    if (!el.isConnected) return;
    clearTimeout(timer);
    el.classList.remove('show');
    el.classList.add('hide');
    setTimeout(() => el.remove(), 220);
  };
  const runAction = () => {
    if (!el.isConnected) return;
    try {
      o.action?.();
    } catch (e) {
      console.error('[toast] action failed', e);
    }
    dismiss();
  };
  close.addEventListener('click', (e) => {
    e.stopPropagation();
    dismiss();
  });
  el.addEventListener('click', runAction);
  if (typeof o.action === 'function') {
    el.classList.add('toast-action');
    el.setAttribute('role', 'button');
    el.tabIndex = 0;
    el.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        runAction();
      }
    });
  }
  stack.appendChild(el);
  requestAnimationFrame(() => el.classList.add('show'));
  if (duration > 0) timer = setTimeout(dismiss, duration);
  return dismiss;
}

// ---- confirm dialog -------------------------------------------------------------------------

export function confirmDialog(doc, message, { okLabel = 'OK', cancelLabel = 'Cancel', danger = false } = {}) {
  const modal = doc.getElementById('confirm-modal');
  const msg = doc.getElementById('confirm-msg');
  const ok = doc.getElementById('confirm-ok');
  const cancel = doc.getElementById('confirm-cancel');
  if (!modal || !msg || !ok || !cancel) return Promise.resolve(!!globalThis.confirm?.(message));
  msg.textContent = String(message ?? '');
  ok.textContent = okLabel;
  cancel.textContent = cancelLabel;
  ok.classList.toggle('confirm-danger', !!danger);
  modal.hidden = false;
  ok.focus();
  return new Promise((resolve) => {
    const settle = (v) => {
      modal.hidden = true;
      ok.removeEventListener('click', onOk);
      cancel.removeEventListener('click', onCancel);
      modal.removeEventListener('click', onBackdrop);
      doc.removeEventListener('keydown', onKey, true);
      resolve(v);
    };
    const onOk = () => settle(true);
    const onCancel = () => settle(false);
    const onBackdrop = (e) => {
      if (e.target === modal) settle(false);
    };
    const onKey = (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        settle(false);
      } else if (e.key === 'Enter') {
        e.preventDefault();
        settle(true);
      }
    };
    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancel);
    modal.addEventListener('click', onBackdrop);
    doc.addEventListener('keydown', onKey, true);
  });
}

// ---- side panels ----------------------------------------------------------------------------

export const SIDE_PANELS = [
  ['settings-panel', 'settings-btn'],
  ['operators-panel', 'operators-btn'],
  ['weather-panel', 'weather-btn'],
  ['health-panel', 'status'],
  ['views-panel', 'views-btn'],
  ['alerts-panel', 'alerts-btn'],
];

// Elements inside which a press keeps the side panels open.
const KEEP_OPEN = ['details', 'playback-bar', 'ctx-menu', 'weather-time-bar', 'weather-legend', 'confirm-modal'];

export function createSidePanels(doc, { onOpen = {}, closeInfoCard = () => {} } = {}) {
  const el = (id) => doc.getElementById(id);
  const isOpen = (id) => !!el(id) && !el(id).hidden;
  const closeAll = () => {
    for (const [id] of SIDE_PANELS) if (el(id)) el(id).hidden = true;
  };
  const open = (id) => {
    for (const [other] of SIDE_PANELS) if (el(other)) el(other).hidden = other !== id;
    closeInfoCard();
  };
  const toggle = (id) => {
    if (isOpen(id)) {
      closeAll();
      return false;
    }
    open(id);
    try {
      onOpen[id]?.();
    } catch (e) {
      console.warn(`[panels] opening ${id} failed:`, e);
    }
    return true;
  };
  const anyOpen = () => SIDE_PANELS.some(([id]) => isOpen(id));
  doc.addEventListener('mousedown', (e) => {
    if (!anyOpen()) return;
    const t = e.target;
    const inside = (id) => el(id)?.contains(t);
    if (SIDE_PANELS.some(([p, b]) => inside(p) || inside(b))) return;
    if (KEEP_OPEN.some(inside)) return;
    closeAll();
  }, true);
  return { open, toggle, closeAll, isOpen, anyOpen };
}

// ---- floating cards: pure geometry ----------------------------------------------------------

export const CARD_IDS = ['streetview-card', 'threed-card', 'details'];
export const GEOMETRY_KEY = 'vantorix-panel-geometry-v3';
export const MIN_W = 260;
export const MIN_H = 160;

// Keeps at least 80 px of the card (all of it when narrower) inside the window horizontally,
// and its top between 0 and the window height less 40 px (less its height when under 40).
export function clampPosition({ left, top, width, height }, { width: winW, height: winH }) {
  const keep = Math.min(80, width);
  const l = Math.min(Math.max(left, keep - width), winW - keep);
  const t = Math.min(Math.max(top, 0), Math.max(0, winH - Math.min(40, height)));
  return { left: l, top: t };
}

export function clampSize({ width, height }, win) {
  return {
    width: Math.min(Math.max(width, MIN_W), win.width),
    height: Math.min(Math.max(height, MIN_H), win.height),
  };
}

// What of a saved entry may be applied in this window: null when nothing, else the geometry
// with the unusable parts dropped and the position clamped.
export function savedGeometryFor(saved, win, currentSize = null) {
  if (!saved || typeof saved !== 'object' || win.width <= 720) return null;
  const okW = Number.isFinite(saved.width) && saved.width >= MIN_W && saved.width <= win.width;
  const okH = Number.isFinite(saved.height) && saved.height >= MIN_H && saved.height <= win.height;
  const okL = Number.isFinite(saved.left);
  const okT = Number.isFinite(saved.top);
  const width = okW ? saved.width : (currentSize?.width || MIN_W);
  const height = okH ? saved.height : (currentSize?.height || MIN_H);
  const out = {};
  if (okL && okT) Object.assign(out, clampPosition({ left: saved.left, top: saved.top, width, height }, win));
  if (okW) out.width = saved.width;
  if (okH) out.height = saved.height;
  return Object.keys(out).length ? out : null;
}

// Stacking of the floating cards: values from 61; renumbered 61.. in their order once 900 is
// reached, so the z-index never climbs into the toasts' and dialogs' range.
export function createStacking(ids = CARD_IDS) {
  let counter = 60;
  const z = new Map(ids.map((id) => [id, 0]));
  return {
    raise(id) {
      if (counter >= 900) {
        const order = [...z.entries()].sort((a, b) => a[1] - b[1]).map(([k]) => k);
        counter = 60;
        for (const k of order) z.set(k, ++counter);
      }
      z.set(id, ++counter);
      return counter;
    },
    value: (id) => z.get(id) ?? 0,
    get counter() {
      return counter;
    },
    // The visible card with the highest value; a tie goes to the later card.
    topmost(visible) {
      let best = null;
      for (const id of ids) {
        if (!visible(id)) continue;
        if (best === null || z.get(id) >= z.get(best)) best = id;
      }
      return best;
    },
  };
}

export function readGeometry(storage) {
  try {
    const g = JSON.parse(storage?.getItem(GEOMETRY_KEY) ?? 'null');
    return g && typeof g === 'object' && !Array.isArray(g) ? g : {};
  } catch {
    return {};
  }
}

// ---- floating cards: wiring -----------------------------------------------------------------

export function createFloatingCards(doc, { storage = globalThis.localStorage, win = globalThis.window, onResized = () => {} } = {}) {
  const stacking = createStacking();
  const geometry = readGeometry(storage);
  const sized = new Set(Object.entries(geometry).filter(([, g]) => Number.isFinite(g?.height)).map(([k]) => k));
  const winSize = () => ({ width: win.innerWidth, height: win.innerHeight });
  const el = (id) => doc.getElementById(id);
  const visible = (id) => !!el(id) && !el(id).hidden;
  const expanded = (card) => card.classList.contains('sv-expanded') || card.classList.contains('cam-expanded');
  let resizeTimer = null;
  const tellResized = (id) => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => onResized(id), 80);
  };

  const bringToFront = (id) => {
    const card = el(id);
    if (card) card.style.zIndex = String(stacking.raise(id));
  };

  const applySaved = (id) => {
    const card = el(id);
    if (!card) return;
    const rect = card.getBoundingClientRect?.() ?? { width: 0, height: 0 };
    const g = savedGeometryFor(geometry[id], winSize(), rect.width ? rect : null);
    if (!g) return;
    if ('left' in g) {
      card.style.left = `${g.left}px`;
      card.style.top = `${g.top}px`;
      card.style.right = 'auto';
      card.style.bottom = 'auto';
      if (id === 'details') card.classList.add('panel-sized');
    }
    if ('width' in g) {
      card.style.width = `${g.width}px`;
      card.style.maxWidth = 'none';
    }
    if ('height' in g) {
      card.style.height = `${g.height}px`;
      card.style.maxHeight = 'none';
      card.classList.add('panel-sized');
    }
  };

  const save = (id) => {
    const card = el(id);
    const r = card.getBoundingClientRect();
    geometry[id] = { left: Math.round(r.left), top: Math.round(r.top), width: Math.round(r.width) };
    if (sized.has(id)) geometry[id].height = Math.round(r.height);
    try {
      storage?.setItem(GEOMETRY_KEY, JSON.stringify(geometry));
    } catch {
      /* geometry not kept */
    }
  };

  const startDrag = (id, e, mode) => {
    const card = el(id);
    if (e.button !== 0 || e.target.closest?.('button, input, select, a')) return;
    if (expanded(card) || card.classList.contains('curtain')) return;
    const r = card.getBoundingClientRect();
    Object.assign(card.style, { left: `${r.left}px`, top: `${r.top}px`, width: `${r.width}px`, right: 'auto', bottom: 'auto', maxWidth: 'none' });
    if (id === 'details') card.classList.add('panel-sized');
    bringToFront(id);
    card.classList.add('panel-dragging');
    const start = { x: e.clientX, y: e.clientY, left: r.left, top: r.top, width: r.width, height: r.height };
    e.currentTarget.setPointerCapture?.(e.pointerId);
    e.preventDefault();
    const move = (ev) => {
      const dx = ev.clientX - start.x;
      const dy = ev.clientY - start.y;
      if (mode === 'move') {
        const p = clampPosition({ left: start.left + dx, top: start.top + dy, width: start.width, height: start.height }, winSize());
        card.style.left = `${p.left}px`;
        card.style.top = `${p.top}px`;
      } else {
        const s = clampSize({ width: start.width + dx, height: start.height + dy }, winSize());
        Object.assign(card.style, { width: `${s.width}px`, height: `${s.height}px`, maxWidth: 'none', maxHeight: 'none' });
        card.classList.add('panel-sized');
        sized.add(id);
        tellResized(id);
      }
    };
    const end = () => {
      card.classList.remove('panel-dragging');
      win.removeEventListener('pointermove', move);
      win.removeEventListener('pointerup', end);
      win.removeEventListener('pointercancel', end);
      save(id);
      tellResized(id);
    };
    win.addEventListener('pointermove', move);
    win.addEventListener('pointerup', end);
    win.addEventListener('pointercancel', end);
  };

  for (const id of CARD_IDS) {
    const card = el(id);
    if (!card) continue;
    let handle = id === 'details' ? null : card.querySelector('.sv-title');
    if (id === 'details') {
      handle = doc.createElement('div');
      handle.className = 'panel-drag-handle';
      handle.title = 'Drag to move';
      card.prepend(handle);
    }
    const grip = doc.createElement('div');
    grip.className = 'panel-resize-grip';
    grip.title = 'Drag to resize';
    card.appendChild(grip);
    handle?.addEventListener('pointerdown', (e) => startDrag(id, e, 'move'));
    grip.addEventListener('pointerdown', (e) => startDrag(id, e, 'resize'));
    card.addEventListener('pointerdown', () => bringToFront(id), true);
    applySaved(id);
  }
  const details = el('details');
  if (details) setCurtain(details, true);

  function setCurtain(card, on) {
    if (on) {
      card.classList.add('curtain');
      card.classList.remove('panel-sized');
      for (const k of ['left', 'top', 'width', 'height', 'right', 'bottom', 'maxWidth', 'maxHeight']) card.style[k] = '';
    } else {
      card.classList.remove('curtain');
      if (!expanded(card)) applySaved(card.id);
    }
  }

  win.addEventListener('resize', () => {
    for (const id of CARD_IDS) {
      const card = el(id);
      if (!visible(id) || !card.style.left || expanded(card)) continue;
      const r = card.getBoundingClientRect();
      const p = clampPosition({ left: r.left, top: r.top, width: r.width, height: r.height }, winSize());
      card.style.left = `${p.left}px`;
      card.style.top = `${p.top}px`;
    }
  });

  const stash = new Map();
  const expand = (id, on) => {
    const card = el(id);
    if (!card) return;
    const keys = ['left', 'top', 'width', 'height', 'right', 'bottom', 'maxWidth', 'maxHeight'];
    if (on) {
      stash.set(id, { style: Object.fromEntries(keys.map((k) => [k, card.style[k]])), sized: card.classList.contains('panel-sized') });
      for (const k of keys) card.style[k] = '';
      card.classList.remove('panel-sized');
    } else if (stash.has(id)) {
      const s = stash.get(id);
      stash.delete(id);
      for (const k of keys) card.style[k] = s.style[k];
      card.classList.toggle('panel-sized', s.sized);
    }
  };

  return {
    bringToFront,
    topmost: () => stacking.topmost(visible),
    setCurtain,
    expand,
    hasSavedGeometry: (id) => !!geometry[id],
    stacking,
  };
}

// ---- details card ---------------------------------------------------------------------------

const INFO_KINDS = new Set(['local-time', 'weather']);

export function createDetailsCard(doc, { getCards = () => null, releaseMedia = () => {}, clearSelections = () => {} } = {}) {
  const card = () => doc.getElementById('details');
  const body = () => doc.getElementById('details-body');
  const hasPlayer = () => !!body()?.querySelector('.camera-embed, .cam-player, video, iframe');

  const show = (title, rows = []) => {
    const c = card();
    const b = body();
    if (!c || !b) return;
    b.replaceChildren();
    const h = doc.createElement('h3');
    h.textContent = String(title ?? '');
    b.appendChild(h);
    for (const [key, value] of rows) {
      if (value === null) continue;
      const row = doc.createElement('div');
      if (key === '§') {
        row.className = 'details-section';
        row.textContent = String(value ?? '');
      } else if (key === 'ℹ' || key === '⚠') {
        row.className = key === 'ℹ' ? 'row row-note' : 'row row-alert';
        row.textContent = `${key} ${value ?? ''}`;
      } else {
        row.className = 'row';
        const k = doc.createElement('span');
        k.className = 'k';
        k.textContent = String(key);
        const v = doc.createElement('span');
        v.className = 'v';
        v.textContent = value === undefined ? '—' : String(value);
        row.append(k, v);
      }
      b.appendChild(row);
    }
    showPanel();
  };
  // Shows the panel in the layout its content needs: a camera keeps its expanded mode and button;
  // any other card leaves expanded mode.
  const showPanel = () => {
    const c = card();
    if (!c) return;
    if (!hasPlayer()) {
      if (c.classList.contains('cam-expanded')) {
        c.classList.remove('cam-expanded');
        getCards()?.expand('details', false);
      }
      c.querySelector('.cam-expand')?.remove();
    }
    getCards()?.setCurtain(c, !hasPlayer());
    delete c.dataset.kind;
    c.hidden = false;
    getCards()?.bringToFront('details');
  };
  const setKind = (kind) => {
    const c = card();
    if (!c) return;
    if (kind) c.dataset.kind = kind;
    else delete c.dataset.kind;
  };
  const close = () => {
    const c = card();
    if (!c) return;
    try {
      releaseMedia();
    } catch (e) {
      console.warn('[details] media release failed:', e);
    }
    body()?.replaceChildren();
    c.hidden = true;
    if (c.classList.contains('cam-expanded')) {
      c.classList.remove('cam-expanded');
      getCards()?.expand('details', false);
    }
    c.querySelector('.cam-expand')?.remove();
    clearSelections();
  };
  const isOpen = () => !!card() && !card().hidden;
  const isInfo = () => isOpen() && INFO_KINDS.has(card().dataset.kind);
  const findRow = (keyText) => {
    for (const row of body()?.querySelectorAll('.row') ?? []) {
      if (row.querySelector('.k')?.textContent === keyText) return row;
    }
    return null;
  };
  const setRowValue = (row, text) => {
    const v = row?.querySelector('.v');
    if (v) v.textContent = String(text ?? '');
  };
  return { show, showPanel, setKind, close, isOpen, isInfo, findRow, setRowValue, closeInfo: () => isInfo() && close() };
}
