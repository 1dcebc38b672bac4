// The page's memory reading: the script heap where the web view reports it (Chromium's
// performance.memory), else the shell's reading of the web-content processes, else none.

export async function readMemory({ perf = globalThis.performance, invoke = null } = {}) {
  const m = perf?.memory;
  if (m && Number.isFinite(m.usedJSHeapSize) && Number.isFinite(m.jsHeapSizeLimit) && m.jsHeapSizeLimit > 0) {
    return { used: m.usedJSHeapSize, limit: m.jsHeapSizeLimit };
  }
  if (!invoke) return null;
  try {
    const r = await invoke('plugin:app|memory', {});
    if (Number.isFinite(r?.usedBytes) && Number.isFinite(r?.limitBytes) && r.limitBytes > 0) {
      return { used: r.usedBytes, limit: r.limitBytes };
    }
  } catch {
    /* an older shell without the reading: unknown */
  }
  return null;
}
