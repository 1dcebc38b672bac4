// The weather keys (the FIRMS map key): kept by the backend in a file private to the user and
// reached through get_weather_secret / set_weather_secret; the page holds a copy for reading. A
// key an older build left in local storage moves to the backend once and is deleted there.
import { readWeatherSecret } from './panel.js';

const OLD_KEY = 'vantorix-weather-secrets-v1';
export const SECRET_NAMES = ['firmsMapKey'];

// ctx: { invoke, storage, onError(text) }
export function createWeatherSecrets(ctx) {
  const values = new Map();

  async function moveOldEntry() {
    const storage = ctx.storage;
    let old = null;
    try {
      old = storage?.getItem(OLD_KEY);
    } catch {
      return;
    }
    if (!old) return;
    let moved = true;
    for (const name of SECRET_NAMES) {
      const v = readWeatherSecret(storage, name);
      if (!v || values.get(name)) continue;
      try {
        await ctx.invoke('set_weather_secret', { name, value: v });
        values.set(name, v);
      } catch (e) {
        moved = false;
        ctx.onError?.(`the FIRMS key was not moved to the key store: ${e?.message ?? e}`);
      }
    }
    // Deleted only once the backend holds what it held.
    if (moved) {
      try {
        storage.removeItem(OLD_KEY);
      } catch {
        /* nothing more to do */
      }
    }
  }

  async function load() {
    if (!ctx.invoke) return;
    for (const name of SECRET_NAMES) {
      try {
        values.set(name, String((await ctx.invoke('get_weather_secret', { name })) ?? '').trim());
      } catch (e) {
        ctx.onError?.(`the FIRMS key could not be read: ${e?.message ?? e}`);
      }
    }
    await moveOldEntry();
  }

  // The stored value, trimmed; empty when none. Without a backend the old local entry is read.
  function read(name) {
    if (!ctx.invoke) return readWeatherSecret(ctx.storage, name);
    return values.get(name) ?? '';
  }

  // Stores the trimmed value (empty deletes); resolves true when it was saved. A failure is shown.
  async function write(name, value) {
    const v = String(value ?? '').trim();
    if (!ctx.invoke) {
      ctx.onError?.('the FIRMS key was not saved: the backend is unavailable');
      return false;
    }
    try {
      await ctx.invoke('set_weather_secret', { name, value: v });
      values.set(name, v);
      return true;
    } catch (e) {
      console.warn('[weather] setSecret failed:', e);
      ctx.onError?.(`the FIRMS key was not saved: ${e?.message ?? e}`);
      return false;
    }
  }

  return { load, read, write };
}
