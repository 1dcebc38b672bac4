// The update offer and the start-up announcements. Texts from the download site reach the page
// only as text (notice bodies through a sanitiser that rebuilds a few plain tags without any
// attribute), and an address opens only when it is https.

export const APP_VERSION = '1.1.0';
// On this platform the offer points at the download page rather than an installer.
export const CANONICAL_DOWNLOAD_URL = 'https://vantorix.app/download/index.html';
export const DISMISSED_KEY = 'vantorix-announce-dismissed-v1';
export const DISMISSED_LIMIT = 50;
export const ANNOUNCE_ALLOWED_TAGS = Object.freeze(['B', 'STRONG', 'I', 'EM', 'U', 'S', 'BR', 'P', 'UL', 'OL', 'LI', 'H3', 'H4']);
export const ANNOUNCE_MAX_DEPTH = 20;
export const ANNOUNCE_FADE_MS = 200;

const isHttps = (url) => typeof url === 'string' && url.startsWith('https://') && url.length > 8;

export function updateOfferMessage(info) {
  const latest = String(info?.latest ?? '').trim();
  if (!latest) return null;
  const notes = String(info?.notes ?? '').trim();
  const current = info?.current ? String(info.current) : APP_VERSION;
  let msg = `Vantorix ${latest} is available (you have ${current}).`;
  if (notes) msg += `\n\n${notes}`;
  msg += '\n\nDownload opens the installer in your browser. Your settings and recordings are kept.';
  return msg;
}

export function readDismissedAnnouncements(storage) {
  try {
    const v = JSON.parse(storage.getItem(DISMISSED_KEY) ?? '[]');
    return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

export function rememberDismissedAnnouncement(storage, id) {
  if (!id) return;
  const list = readDismissedAnnouncements(storage).filter((x) => x !== id);
  list.push(id);
  while (list.length > DISMISSED_LIMIT) list.shift();
  try {
    storage.setItem(DISMISSED_KEY, JSON.stringify(list));
  } catch {
    /* a full or missing storage only means the notice may show again */
  }
}

// The nodes to place in a notice's body: text, and the allowed tags rebuilt without attributes.
export function sanitizeAnnouncementHtml(html, doc) {
  const text = String(html ?? '');
  const plain = () => (text ? [doc.createTextNode(text)] : []);
  if (!text.includes('<') && !text.includes('&')) return plain();
  let parsed;
  try {
    parsed = new (doc.defaultView?.DOMParser ?? globalThis.DOMParser)().parseFromString(text, 'text/html');
  } catch {
    return plain();
  }
  if (!parsed?.body) return plain();
  const out = [];
  const stack = [{ nodes: [...parsed.body.childNodes], at: 0, target: out, depth: 0 }];
  const append = (target, node) => (Array.isArray(target) ? target.push(node) : target.appendChild(node));
  while (stack.length > 0) {
    const frame = stack[stack.length - 1];
    if (frame.at >= frame.nodes.length) {
      stack.pop();
      continue;
    }
    const node = frame.nodes[frame.at++];
    if (node.nodeType === 3) {
      if (node.nodeValue) append(frame.target, doc.createTextNode(node.nodeValue));
    } else if (node.nodeType === 1) {
      const tag = node.tagName.toUpperCase();
      const children = [...node.childNodes];
      if (ANNOUNCE_ALLOWED_TAGS.includes(tag) && frame.depth < ANNOUNCE_MAX_DEPTH) {
        const copy = doc.createElement(tag);
        append(frame.target, copy);
        stack.push({ nodes: children, at: 0, target: copy, depth: frame.depth + 1 });
      } else {
        // The element goes; its text stays, as text (a script's source included).
        stack.push({ nodes: children, at: 0, target: frame.target, depth: frame.depth + 1 });
      }
    }
  }
  return out;
}

// doc, invoke and listen (null without a backend), toast, confirm, storage (localStorage),
// openWindow for the fallback when the backend cannot open an address.
export function createNotices({ doc, invoke, listen, toast, confirm, storage, openWindow = (u) => globalThis.open?.(u, '_blank') }) {
  async function openExternal(url) {
    if (invoke) {
      try {
        await invoke('open_external_url', { url });
        return;
      } catch {
        /* fall back to the browser */
      }
    }
    openWindow(url);
  }

  function openInstallerUrl(url) {
    const u = String(url ?? '');
    return openExternal(isHttps(u) ? u : CANONICAL_DOWNLOAD_URL);
  }

  function openAnnouncementLink(link) {
    if (!isHttps(link)) return Promise.resolve();
    return openExternal(link);
  }

  async function showUpdateOffer(info) {
    const msg = updateOfferMessage(info);
    if (!msg) return;
    if (await confirm(msg, { okLabel: 'Download', cancelLabel: 'Later' })) await openInstallerUrl(info.url);
  }

  async function runManualUpdateCheck() {
    if (!invoke) {
      toast('Update checks are only available in the desktop app', { type: 'info' });
      return;
    }
    const dismiss = toast('Checking for updates…', { type: 'info', duration: 0 });
    try {
      const r = await invoke('check_for_update', {});
      dismiss?.();
      if (r?.reachable === false) toast("Couldn't reach the update server — try again later", { type: 'error' });
      else if (r?.upToDate === false) await showUpdateOffer(r);
      else toast(`You're up to date (${r?.latest || APP_VERSION})`, { type: 'success' });
    } catch (e) {
      dismiss?.();
      toast(`Could not check for updates: ${e}`, { type: 'error' });
    }
  }

  function showAnnouncementModal(notice, onClosed) {
    if (!doc.body) {
      console.info('[announce]', notice.title, '—', notice.body);
      onClosed?.();
      return;
    }
    const make = (tag, cls, text) => {
      const e = doc.createElement(tag);
      if (cls) e.className = cls;
      if (text !== undefined) e.textContent = text;
      return e;
    };
    const overlay = make('div', 'confirm-modal announce-modal');
    const box = make('div', 'confirm-box announce-box');
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    const head = make('div', 'announce-head');
    const ico = make('span', 'announce-ico', '\u{1F4E3}');
    ico.setAttribute('aria-hidden', 'true');
    head.append(ico, make('div', 'announce-title', String(notice.title ?? '')));
    const body = make('div', 'announce-body');
    for (const n of sanitizeAnnouncementHtml(notice.body, doc)) body.appendChild(n);
    const actions = make('div', 'announce-actions');
    let open = null;
    if (notice.link) {
      open = make('button', 'confirm-btn announce-open', 'Open');
      open.type = 'button';
      actions.appendChild(open);
    }
    const gotIt = make('button', 'confirm-btn confirm-ok announce-dismiss', 'Got it');
    gotIt.type = 'button';
    actions.appendChild(gotIt);
    const close = make('button', 'announce-close', '\u00D7');
    close.type = 'button';
    close.setAttribute('aria-label', 'Dismiss');
    box.append(close, head, body, actions);
    overlay.appendChild(box);

    let closed = false;
    const onKey = (e) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      e.preventDefault();
      e.stopPropagation();
      finish();
    };
    function finish() {
      if (closed) return;
      closed = true;
      if (notice.showEvery !== 'always') rememberDismissedAnnouncement(storage, notice.id);
      doc.removeEventListener('keydown', onKey, true);
      overlay.classList.remove('show');
      overlay.classList.add('hide');
      setTimeout(() => {
        overlay.remove();
        onClosed?.();
      }, ANNOUNCE_FADE_MS);
    }
    open?.addEventListener('click', () => {
      openAnnouncementLink(notice.link);
      finish();
    });
    gotIt.addEventListener('click', finish);
    close.addEventListener('click', (e) => {
      e.stopPropagation();
      finish();
    });
    overlay.addEventListener('click', (e) => {
      if (e.target === overlay) e.stopPropagation();
    });
    doc.addEventListener('keydown', onKey, true);
    doc.body.appendChild(overlay);
    requestAnimationFrame(() => overlay.classList.add('show'));
    gotIt.focus();
  }

  async function showStartupAnnouncements() {
    if (!invoke) return;
    let list;
    try {
      list = await invoke('announcements_current', {});
    } catch (e) {
      console.warn('[announce] unavailable:', e);
      return;
    }
    if (!Array.isArray(list) || list.length === 0) return;
    const dismissed = readDismissedAnnouncements(storage);
    const queue = list.filter(
      (n) => n?.id && n.title && n.body && (n.showEvery === 'always' || !dismissed.includes(n.id)),
    );
    const next = () => {
      const n = queue.shift();
      if (n) showAnnouncementModal(n, next);
    };
    next();
  }

  // The update listener and the manual check's button, once at load.
  function wire() {
    if (listen) {
      Promise.resolve(listen('update-available', (e) => showUpdateOffer(e?.payload))).catch((e) =>
        console.warn('[update] listener failed', e),
      );
    }
    doc.getElementById('manual-check-update')?.addEventListener('click', (e) => {
      e.preventDefault();
      runManualUpdateCheck();
    });
  }

  return { wire, showUpdateOffer, runManualUpdateCheck, showAnnouncementModal, showStartupAnnouncements, openInstallerUrl, openAnnouncementLink };
}
