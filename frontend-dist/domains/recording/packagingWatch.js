// The background watch that tells the user when a session that was just stopped has been saved
// as one container file. Packaging runs in the backend for seconds to many minutes; the watch
// polls the sessions list, stays quiet for quick saves and speaks once for slow ones.
//
// `createPackagingWatch(deps)` builds one watch with injected bridge, toasts, clock and timers
// (the node tests drive it that way). The page uses the module's one shared watch through
// `watchPackaging` / `resumePackagingWatch`, configured once with `configurePackagingWatch`;
// until then (or outside the desktop shell) there is no bridge and both do nothing.

export const PACKAGING_GRACE_S = 90;
export const PACKAGING_POLL_MS = 5000;
export const PACKAGING_ANNOUNCE_MS = 5000;
export const PACKAGING_GIVE_UP_MS = 45 * 60 * 1000;

const MB = 1024 * 1024;

// The saved container's size for the success toast: MB with one decimal, GB with two from 1024 MB.
export function savedSizeText(sizeBytes) {
  const mb = (Number(sizeBytes) || 0) / MB;
  return mb >= 1024 ? `${(mb / 1024).toFixed(2)} GB` : `${mb.toFixed(1)} MB`;
}

// What one poll's listing says about the watched session.
export function packagingOutcome(rows, id, elapsedMs) {
  const row = Array.isArray(rows) ? rows.find((r) => r?.id === id) : undefined;
  if (!row) return 'gone';
  if (row.file) return 'done';
  if (row.packaging) return 'packing';
  return elapsedMs >= PACKAGING_GRACE_S * 1000 ? 'failed' : 'packing';
}

export function createPackagingWatch(deps = {}) {
  const {
    invoke = () => null, // a getter: the bridge may be configured after the watch is created
    toast = () => {},
    onDone = () => {},
    onFailed = () => {},
    nowMs = () => Date.now(),
    setTimer = (fn, ms) => setTimeout(fn, ms),
    clearTimer = (h) => clearTimeout(h),
  } = deps;
  let watch = null;

  const end = (w) => {
    if (w.timer !== null) clearTimer(w.timer);
    w.timer = null;
    if (watch === w) watch = null;
  };
  const announce = (w) => {
    if (w.announced === 'said') return;
    w.announced = 'said';
    toast(`Saving "${w.name}" — a long recording can take several minutes. You can keep using the app; it will say when it is finished.`, { type: 'info', duration: 12000 });
  };
  const schedule = (w) => {
    w.timer = setTimer(() => {
      w.timer = null;
      poll(w);
    }, PACKAGING_POLL_MS);
  };

  async function poll(w) {
    const call = invoke();
    let rows;
    let failed = false;
    try {
      rows = await call('list_recording_sessions', {});
    } catch {
      failed = true;
    }
    if (watch !== w) return;
    const elapsed = nowMs() - w.startedMs;
    if (failed) {
      if (elapsed >= PACKAGING_GIVE_UP_MS) end(w);
      else schedule(w);
      return;
    }
    const outcome = packagingOutcome(rows, w.id, elapsed);
    const said = w.announced === 'said';
    if (outcome === 'gone') {
      end(w);
    } else if (outcome === 'done') {
      const row = rows.find((r) => r?.id === w.id);
      if (said) toast(`"${w.name}" is saved successfully · ${savedSizeText(row.sizeBytes)}.`, { type: 'success', duration: 9000 });
      end(w);
      onDone(w.id);
    } else if (outcome === 'failed') {
      if (said) {
        toast(`"${w.name}" could not be saved. The recording is not lost — it still plays, and you can save it again from Settings → Recordings with the ⬇ button.`, { type: 'error', duration: 14000 });
      }
      end(w);
      onFailed(w.id);
    } else {
      if (elapsed >= PACKAGING_ANNOUNCE_MS) announce(w);
      if (elapsed >= PACKAGING_GIVE_UP_MS) {
        if (w.announced === 'said') toast(`"${w.name}" is still saving. It will finish on its own — Settings → Recordings shows its progress.`, { type: 'info', duration: 12000 });
        end(w);
      } else {
        schedule(w);
      }
    }
  }

  function watchPackaging(id, name, { announced = false } = {}) {
    if (!id || typeof invoke() !== 'function') return;
    if (watch && watch.id === id) return;
    if (watch) end(watch);
    const w = { id, name: name || id, startedMs: nowMs(), announced: announced === true, timer: null };
    watch = w;
    if (w.announced === true) announce(w);
    schedule(w);
  }

  async function resumePackagingWatch() {
    const call = invoke();
    if (watch || typeof call !== 'function') return;
    let rows;
    try {
      rows = await call('list_recording_sessions', {});
    } catch {
      return;
    }
    if (watch) return;
    const row = Array.isArray(rows) ? rows.find((r) => r && r.packaging === true && !r.file && !r.trackedKind) : null;
    if (row) watchPackaging(row.id, row.name, { announced: true });
  }

  return {
    watchPackaging,
    resumePackagingWatch,
    // The running watch as {id, name, announced}, or null (for the tests and the console).
    current: () => (watch ? { id: watch.id, name: watch.name, announced: watch.announced } : null),
    stop: () => watch && end(watch),
  };
}

// The page's one watch. `configurePackagingWatch` hands it the bridge, the toasts and what to
// refresh afterwards; a later call replaces them.
const shared = { invoke: null, toast: () => {}, onDone: () => {}, onFailed: () => {} };
const pageWatch = createPackagingWatch({
  invoke: () => shared.invoke,
  toast: (text, opts) => shared.toast(text, opts),
  onDone: (id) => shared.onDone(id),
  onFailed: (id) => shared.onFailed(id),
});

export function configurePackagingWatch({ invoke = null, toast, onDone, onFailed } = {}) {
  shared.invoke = typeof invoke === 'function' ? invoke : null;
  if (toast) shared.toast = toast;
  if (onDone) shared.onDone = onDone;
  if (onFailed) shared.onFailed = onFailed;
}

export const watchPackaging = (id, name, opts) => pageWatch.watchPackaging(id, name, opts);
export const resumePackagingWatch = () => pageWatch.resumePackagingWatch();
export const currentPackagingWatch = () => pageWatch.current();
