// The smallest parts of the shell chrome the boot needs: the status line and toasts. Texts are
// always set as text, never parsed as HTML.

export function setStatus(doc, text, kind) {
  const msg = doc.getElementById('status-msg');
  if (msg) msg.textContent = String(text ?? '');
  const card = doc.getElementById('status');
  if (!card) return;
  card.classList.remove('live', 'warn');
  if (kind) card.classList.add(kind);
}

const TOAST_MS = { info: 4000, success: 4000, warn: 6000, error: 8000 };

export function showToast(doc, text, kind = 'info', ms = TOAST_MS[kind] ?? 4000) {
  const stack = doc.getElementById('toast-stack');
  if (!stack) return null;
  const el = doc.createElement('div');
  el.className = `toast toast-${kind}`;
  el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  el.textContent = String(text ?? '');
  stack.appendChild(el);
  requestAnimationFrame(() => el.classList.add('show'));
  setTimeout(() => {
    el.classList.remove('show');
    el.classList.add('hide');
    setTimeout(() => el.remove(), 250);
  }, ms);
  return el;
}
