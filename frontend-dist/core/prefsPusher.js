// The push of a layer's broadcast preferences to the backend: equal preferences are not sent
// again, one call at a time, a push during a call runs once it ends, and a failure forgets the
// last ones so that the next push goes out. `onApplied(reply, prefs)` sees each answer.
export function createPrefsPusher(invoke, command, { log = console, onApplied = () => {} } = {}) {
  let last = null; // the preferences last sent, as text
  let inFlight = false;
  let again = null;
  async function push(prefs) {
    const key = JSON.stringify(prefs);
    if (key === last) return;
    if (inFlight) {
      again = prefs;
      return;
    }
    inFlight = true;
    last = key;
    try {
      onApplied(await invoke(command, prefs), prefs);
    } catch (e) {
      last = null;
      log.warn?.(`${command} failed:`, e);
    } finally {
      inFlight = false;
      if (again) {
        const next = again;
        again = null;
        await push(next);
      }
    }
  }
  return { push, lastSent: () => (last === null ? null : JSON.parse(last)) };
}
