// The user manual (the help button's modal) and the five-step welcome card shown on the first
// start. The manual's contents are built once, on its first opening; the welcome card's flag is
// written once and never cleared.
import { MANUAL_SECTIONS, MANUAL_INTRO, MANUAL_VERSION, ONBOARDING_STEPS } from './manualText.js';

export const ONBOARDED_KEY = 'vantorix-onboarded-v1';
export const GUIDES_URL = 'https://vantorix.app/guides/';
export const ONBOARDING_TOAST = 'Aircraft + Cameras turned on — click any object for live details';

let ctx = null;
let step = 0;

const el = (id) => ctx?.doc.getElementById(id);

// ctx: {doc, storage, invoke, toast, runUpdateCheck, openWindow}
export function installManual(c) {
  ctx = c;
  el('help-btn')?.addEventListener('click', () => openManual());
  el('manual-close')?.addEventListener('click', () => closeManual());
  const modal = el('manual-modal');
  modal?.addEventListener('click', (e) => {
    if (e.target === modal) closeManual();
  });
  el('manual-check-update')?.addEventListener('click', () => ctx.runUpdateCheck?.());
  el('manual-weblink')?.addEventListener('click', () => openGuides());
  ctx.doc.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || e.defaultPrevented || !isManualOpen()) return;
    e.preventDefault();
    closeManual();
  });
  el('onboarding-next')?.addEventListener('click', () => {
    if (step >= ONBOARDING_STEPS.length - 1) finishOnboarding(true);
    else {
      step += 1;
      renderOnboarding();
    }
  });
  el('onboarding-back')?.addEventListener('click', () => {
    if (step > 0) {
      step -= 1;
      renderOnboarding();
    }
  });
  el('onboarding-skip')?.addEventListener('click', () => finishOnboarding(false));
  el('onboarding-close')?.addEventListener('click', () => finishOnboarding(false));
}

export const isManualOpen = () => !!el('manual-modal') && !el('manual-modal').hidden;

export function openManual() {
  const modal = el('manual-modal');
  if (!modal) return;
  const ver = el('manual-ver');
  if (ver) ver.textContent = MANUAL_VERSION;
  const body = el('manual-body');
  if (!modal.dataset.built) {
    modal.dataset.built = '1';
    const toc = el('manual-toc');
    const doc = ctx.doc;
    const intro = doc.createElement('p');
    intro.className = 'manual-intro';
    intro.textContent = MANUAL_INTRO;
    body.replaceChildren(intro);
    toc.replaceChildren();
    for (const s of MANUAL_SECTIONS) {
      const b = doc.createElement('button');
      b.type = 'button';
      b.className = 'manual-toc-btn';
      b.textContent = `${s.icon} ${s.title}`;
      b.addEventListener('click', () => doc.getElementById(`manual-sec-${s.id}`)?.scrollIntoView({ behavior: 'smooth', block: 'start' }));
      toc.append(b);
      const sec = doc.createElement('section');
      sec.className = 'manual-sec';
      sec.id = `manual-sec-${s.id}`;
      const h = doc.createElement('h3');
      h.textContent = `${s.icon} ${s.title}`;
      const inner = doc.createElement('div');
      inner.className = 'manual-sec-body';
      inner.innerHTML = s.html;
      sec.append(h, inner);
      body.append(sec);
    }
  }
  if (body) body.scrollTop = 0;
  modal.hidden = false;
}

export function closeManual() {
  const modal = el('manual-modal');
  if (modal) modal.hidden = true;
}

function openGuides() {
  const fallback = () => ctx.openWindow?.(GUIDES_URL);
  if (!ctx.invoke) return fallback();
  return Promise.resolve(ctx.invoke('open_external_url', { url: GUIDES_URL })).catch(fallback);
}

// ---- onboarding -------------------------------------------------------------------------------

export function onboardingDue(storage) {
  try {
    return storage?.getItem(ONBOARDED_KEY) !== '1';
  } catch {
    return true;
  }
}

export function maybeStartOnboarding() {
  if (onboardingDue(ctx?.storage)) startOnboarding();
}

export function startOnboarding() {
  if (!ctx) return;
  step = 0;
  renderOnboarding();
  const card = el('onboarding');
  if (card) card.hidden = false;
}

function renderOnboarding() {
  const s = ONBOARDING_STEPS[step];
  const body = el('onboarding-body');
  if (body) body.innerHTML = `<div class="onboarding-title">${s.title}</div>${s.body}`;
  const dots = el('onboarding-dots');
  if (dots) {
    dots.replaceChildren();
    ONBOARDING_STEPS.forEach((_, i) => {
      const d = ctx.doc.createElement('span');
      d.className = `onboarding-dot${i === step ? ' active' : ''}`;
      dots.append(d);
    });
  }
  const back = el('onboarding-back');
  if (back) back.hidden = step === 0;
  const next = el('onboarding-next');
  if (next) next.textContent = step === ONBOARDING_STEPS.length - 1 ? 'Explore the live map' : 'Next';
}

export function finishOnboarding(switchLayers) {
  const card = el('onboarding');
  if (card) card.hidden = true;
  try {
    ctx.storage?.setItem(ONBOARDED_KEY, '1');
  } catch {
    /* shown again next start */
  }
  if (!switchLayers) return;
  for (const id of ['t-aircraft', 't-cameras']) {
    const chip = el(id);
    if (!chip || chip.checked) continue;
    chip.checked = true;
    chip.dispatchEvent(new ctx.doc.defaultView.Event('change', { bubbles: true }));
  }
  ctx.toast?.(ONBOARDING_TOAST, { type: 'info', duration: 5000 });
}
