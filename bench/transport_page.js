// What the page measures, run in the page itself: on the desktop by the shell's benchmark script
// (VANTORIX_BENCH=1; the build embeds this file into src/shell/gtk/page_scripts.cpp),
// in Chromium through page.evaluate (bench/transports.mjs). Needs the benchmark app
// (build/dev/bench/vantorix_transport_app) for bench_emit_aircraft and bench_last_emit.
async (bridge, { calls = 500, frames = 5, count = 10000 } = {}) => {
  const invoke = (name, args = {}) => bridge.core.invoke(name, args);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const pct = (xs, p) => {
    const s = [...xs].sort((a, b) => a - b);
    return s[Math.max(0, Math.ceil(p * s.length) - 1)];
  };
  const round = (x) => (x === null ? null : Math.round(x * 1000) / 1000);
  const spread = (xs) => ({ median: round(pct(xs, 0.5)), max: round(Math.max(...xs)) });

  for (let i = 0; i < 50; i++) await invoke('is_window_fullscreen');
  const rt = [];
  for (let i = 0; i < calls; i++) {
    const t0 = performance.now();
    await invoke('is_window_fullscreen');
    rt.push(performance.now() - t0);
  }
  // WebKit's clock ticks in whole milliseconds: the mean over all calls is the finer figure.
  const mean = rt.reduce((a, b) => a + b, 0) / calls;
  const out = { roundTrip: { n: calls, medianMs: round(pct(rt, 0.5)), p95Ms: round(pct(rt, 0.95)), meanMs: round(mean) }, frames: {} };

  const longTasks = typeof PerformanceObserver === 'function' && (PerformanceObserver.supportedEntryTypes || []).includes('longtask');
  // A name no front-end module listens to (the transport alone), then the real one (the front
  // end's own handler runs first, in the same task).
  for (const event of ['bench-aircraft-update', 'aircraft-update']) {
    let arrived = 0;
    let states = 0;
    let wake = () => {};
    const unlisten = await bridge.event.listen(event, (e) => {
      arrived = Date.now();
      states = e.payload.states.length;
      wake();
    });
    const latency = [];
    const stall = [];
    const longest = [];
    let bytes = 0;
    for (let k = 0; k < frames; k++) {
      await sleep(300);
      const got = new Promise((r) => { wake = r; });
      // A 10 ms timer: the longest gap between two of its ticks, less 10 ms, is the page's stall.
      let last = performance.now();
      let gap = 0;
      const tick = setInterval(() => {
        const t = performance.now();
        gap = Math.max(gap, t - last);
        last = t;
      }, 10);
      let task = 0;
      const observer = longTasks ? new PerformanceObserver((l) => { for (const e of l.getEntries()) task = Math.max(task, e.duration); }) : null;
      observer?.observe({ type: 'longtask' });
      await invoke('bench_emit_aircraft', { count, event });
      await got;
      await sleep(300);
      clearInterval(tick);
      observer?.disconnect();
      const emitted = await invoke('bench_last_emit');
      latency.push(arrived - emitted.emitAt);
      stall.push(Math.max(0, gap - 10));
      longest.push(task);
      bytes = emitted.bytes;
    }
    await unlisten();
    out.frames[event] = {
      states,
      bytes,
      emitToHandlerMs: spread(latency),
      stallMs: spread(stall),
      longTaskMs: longTasks ? spread(longest) : null,
    };
  }
  return out;
}
