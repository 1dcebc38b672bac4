// The connectivity gate: an opaque full-window card while the backend says `offline`, with a
// retry button; when the state leaves `offline` the card goes and a toast says live feeds resume.
// If the basemap never loaded (started without a connection) the page reloads to rebuild the
// map, but not while a recording or per-object tracking runs: then the reload waits. When a style
// did load, `onBackOnline` runs as the gate lifts (the page asks for the chosen basemap again when
// the embedded outlines stood in for it).

export const GATE_SUB_OFFLINE = 'Checking again every 20 seconds…';
export const GATE_SUB_DEFERRED = 'Back online — the map will reload as soon as your recording finishes.';
export const BACK_ONLINE_TOAST = 'Back online — resuming live feeds';
export const DEFERRED_RECHECK_MS = 60000;

// doc, invoke (null without a backend), toast(text, opts), uiState, styleLoaded() → whether a
// base style ever finished loading, onBackOnline(); reload, setTimer and clearTimer for tests.
export function createConnectivityGate({
  doc, invoke, toast, uiState, styleLoaded = () => false, onBackOnline = () => {},
  reload = () => globalThis.location?.reload(), setTimer = setTimeout, clearTimer = clearTimeout,
}) {
  let lastGateState = null;
  let reloadDeferred = false;
  let deferTimer = null;
  let backendBusy = false;

  const el = (id) => doc.getElementById(id);
  const gateVisible = () => !!el('net-gate') && !el('net-gate').hidden;
  const setButton = (text, enabled) => {
    const b = el('net-gate-retry');
    if (!b) return;
    b.textContent = text;
    b.disabled = !enabled;
  };
  const setSub = (text) => {
    const s = el('net-gate-sub');
    if (s) s.textContent = text;
  };

  async function refreshBackendBusy() {
    let busy = false;
    if (invoke) {
      try {
        const session = await invoke('get_active_recording_session', {});
        busy = session !== null && session !== undefined;
        if (!busy) {
          const tracks = await invoke('list_object_trackings', {});
          busy = Array.isArray(tracks) && tracks.length > 0;
        }
      } catch {
        busy = false;
      }
    }
    backendBusy = busy;
    return busy;
  }

  function recordingBusy() {
    const tracked = uiState?.trackedIds ?? {};
    const anyTracked = ['aircraft', 'ships', 'satellites', 'ground'].some((d) => (tracked[d]?.size ?? 0) > 0);
    return !!uiState?.recSession || anyTracked || backendBusy;
  }

  function showGateDeferred() {
    const gate = el('net-gate');
    if (gate) gate.hidden = false;
    if (lastGateState === 'offline') {
      setSub(GATE_SUB_OFFLINE);
      setButton('Retry now', true);
    } else {
      setSub(GATE_SUB_DEFERRED);
      setButton('Reload now', true);
    }
  }

  function cancelDeferredReload() {
    reloadDeferred = false;
    if (deferTimer !== null) clearTimer(deferTimer);
    deferTimer = null;
  }

  function deferReloadUntilIdle() {
    if (reloadDeferred) {
      showGateDeferred();
      return;
    }
    reloadDeferred = true;
    console.info('[net] back online, but a recording is running — deferring the map reload');
    showGateDeferred();
    const tick = async () => {
      await refreshBackendBusy();
      if (recordingBusy() || lastGateState === 'offline') {
        deferTimer = setTimer(tick, DEFERRED_RECHECK_MS);
        return;
      }
      cancelDeferredReload();
      console.info('[net] recording finished — reloading to rebuild the map');
      reload();
    };
    deferTimer = setTimer(tick, DEFERRED_RECHECK_MS);
  }

  function apply(status) {
    const next = status?.state;
    const offlineNow = next === 'offline';
    if (next && next !== lastGateState && lastGateState === 'offline' && !offlineNow && !styleLoaded()) {
      lastGateState = next;
      if (recordingBusy()) {
        deferReloadUntilIdle();
        return;
      }
      cancelDeferredReload();
      console.info('[net] back online but the basemap never loaded - reloading to rebuild the map');
      reload();
      return;
    }
    if (reloadDeferred) {
      if (next) lastGateState = next;
      showGateDeferred();
      return;
    }
    const gate = el('net-gate');
    const wasVisible = gateVisible();
    if (gate) gate.hidden = !offlineNow;
    setSub(GATE_SUB_OFFLINE);
    setButton('Retry now', true);
    if (offlineNow && !wasVisible) {
      try {
        el('net-gate-retry')?.focus();
      } catch {
        /* focus is a courtesy */
      }
    }
    if (next && next !== lastGateState) {
      const back = lastGateState === 'offline';
      lastGateState = next;
      if (back) {
        toast(BACK_ONLINE_TOAST, { type: 'success' });
        try {
          onBackOnline();
        } catch (e) {
          console.warn('[net] back-online step failed:', e);
        }
      }
    }
  }

  async function retry() {
    if (reloadDeferred && lastGateState !== 'offline') {
      cancelDeferredReload();
      console.info('[net] user chose to reload while a recording is running');
      reload();
      return;
    }
    setButton('Checking…', false);
    try {
      apply(await invoke('connectivity_recheck', {}));
    } catch (e) {
      console.warn('[net] recheck failed:', e);
      setButton('Retry now', true);
    }
  }

  function trapFocus(e) {
    if (e.key !== 'Tab' || !gateVisible()) return;
    e.preventDefault();
    el('net-gate-retry')?.focus();
  }

  // Steps of the boot that are the gate's own; the shell subscribes and asks for the first status.
  function boot() {
    if (!invoke) return Promise.resolve();
    el('net-gate-retry')?.addEventListener('click', () => retry());
    doc.addEventListener('keydown', trapFocus, true);
    return refreshBackendBusy();
  }

  return {
    boot, apply, retry, trapFocus, refreshBackendBusy, recordingBusy,
    get lastGateState() { return lastGateState; },
    get reloadDeferred() { return reloadDeferred; },
  };
}
