// The keyed road-camera loader: reads the active API-key profile, asks each agency once per set
// of credentials (a backend command, or a request the page sends itself), stores the cameras as
// keyed road cameras and reports loads, partial loads and failures.
import {
  KEYED_ROADCAM_SOURCES, keyedSourceFields, shortName, activeProfile, keyedCredentialsSignatureOf, partialLoadNote,
  classifyFailure, rejectionDetail,
} from '../../roadcam-sources.js';

const COOLDOWN_MS = 600000;

// deps: uiState, settings, invoke (or null), fetch, endpoints() → {trafikverket}, toast(m, o, ms),
// render(), closeDetails(), loadRoadCameras(startKeyed), now().
export function createKeyedLoader(deps) {
  const { uiState } = deps;
  const now = deps.now ?? (() => Date.now());
  let generation = 0;
  let signature = null;
  const warned = new Set();
  const log = (m) => console.log(m);
  uiState.keyedRoadCamsLoaded ??= new Set();
  uiState.keyedRoadCamCooldown ??= new Map();
  uiState.keyedRoadCamAttributions ??= [];
  uiState.keyedRoadCamNotices ??= [];

  async function request(source, values) {
    if (source.command) {
      if (!deps.invoke) throw new Error('backend unavailable');
      return deps.invoke(source.command, source.args(values));
    }
    const base = String(deps.endpoints?.()[source.endpoint] ?? '').replace(/\/+$/, '');
    const res = await deps.fetch(`${base}${source.path}`, {
      method: source.method ?? 'GET',
      headers: { 'Content-Type': source.contentType ?? 'application/json' },
      body: source.body ? source.body(values) : undefined,
    });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    return res.json();
  }

  async function load(gen = generation) {
    if (!deps.invoke) {
      signature = keyedCredentialsSignatureOf('', null);
      return;
    }
    let profile = null;
    try {
      const store = await deps.invoke('get_api_keys_store', {});
      profile = activeProfile(store);
    } catch {
      signature = keyedCredentialsSignatureOf('', null);
      return;
    }
    if (gen !== generation) return;
    signature = keyedCredentialsSignatureOf(profile?.id ?? '', profile);
    if (!profile) return;
    for (const source of KEYED_ROADCAM_SOURCES) {
      if (gen !== generation) return;
      const fields = keyedSourceFields(source);
      const values = fields.map((f) => String(profile[f] ?? '').trim());
      if (values.some((v) => !v)) {
        if (fields.length >= 2 && values.some((v) => v) && !warned.has(source.key)) {
          warned.add(source.key);
          const labels = fields.map((f, i) => source.fieldLabels?.[i] ?? f).filter((_, i) => !values[i]);
          deps.toast(`⚠ ${shortName(source)}: ${labels.join(' and ')} still empty — its cameras stay off until every field is filled in (Settings → API keys)`, { type: 'warn', duration: 10000 });
          log(`[roadcams] ${source.label}: incomplete credentials — missing ${labels.join(', ')}`);
        }
        continue;
      }
      const loaded = uiState.keyedRoadCamsLoaded;
      if (loaded.has(source.key)) {
        const until = uiState.keyedRoadCamCooldown.get(source.key);
        if (until == null || until > now()) continue;
        uiState.keyedRoadCamCooldown.delete(source.key);
        loaded.delete(source.key);
        log(`[roadcams] ${source.label}: 403 cooldown over, retrying`);
      }
      if (source.unverified) {
        loaded.add(source.key);
        log(`[roadcams] ${source.label}: not fetched — ${source.unverified}`);
        continue;
      }
      loaded.add(source.key);
      try {
        const reply = await request(source, values);
        if (gen !== generation) return;
        const parsed = source.parse(reply);
        const records = Array.isArray(parsed) ? parsed : parsed.records;
        let count = 0;
        for (const r of records) {
          if (r?.id == null || !Number.isFinite(r.lat) || !Number.isFinite(r.lon)) continue;
          uiState.cameras.set(r.id, { ...r, road: true, roadKind: r.kind === 'video' ? 'video' : 'still', keyed: true, city: r.place || '', country: r.region || '' });
          count += 1;
        }
        if (count > 0) {
          if (!uiState.keyedRoadCamAttributions.includes(source.attribution)) uiState.keyedRoadCamAttributions.push(source.attribution);
          if (source.aboutNotice && !uiState.keyedRoadCamNotices.some((n) => n.text === source.aboutNotice)) {
            uiState.keyedRoadCamNotices.push({ attribution: source.attribution, source: source.key, text: source.aboutNotice });
          }
        }
        const note = partialLoadNote(count, source.approxCams, parsed.rejected, parsed.rows);
        if (note) {
          log(`[roadcams] ${source.label}: ${note} (your key)`);
          deps.toast(`⚠ ${shortName(source)}: ${note}`, { type: 'warn', duration: 12000 });
        } else {
          log(`[roadcams] ${source.label}: ${count} cameras (your key)`);
          deps.toast(`📷 ${source.label}: ${count} cameras loaded`, { type: 'info', duration: 5000 });
        }
        deps.render();
      } catch (e) {
        console.warn(`[roadcams] ${source.key} failed:`, e);
        if (gen !== generation) return;
        const errText = String(e?.message ?? e);
        const kind = classifyFailure(errText);
        if (kind === 'refused') uiState.keyedRoadCamCooldown.set(source.key, now() + COOLDOWN_MS);
        else if (kind === 'failed') loaded.delete(source.key);
        log(`[roadcams] ${source.label} failed: ${errText}`);
        const short = shortName(source);
        if (kind === 'rejected') {
          const detail = rejectionDetail(errText);
          if (detail) deps.toast(`⛔ ${short}: ${detail}`, { type: 'error', duration: 20000 });
          else deps.toast(`⛔ ${short}: credentials rejected — check the key in Settings → API keys`, { type: 'error', duration: 10000 });
        } else if (kind === 'refused') {
          deps.toast(`⚠ ${short}: temporarily refused (403) — may be a firewall, not your key; retrying later`, { type: 'warn', duration: 10000 });
        } else {
          deps.toast(`⛔ ${source.label}: ${errText}`, { type: 'error', duration: 5000 });
        }
      }
    }
  }

  async function reload() {
    generation += 1;
    let removed = false;
    for (const [id, e] of [...uiState.cameras]) {
      if (e?.keyed === true) {
        uiState.cameras.delete(id);
        removed = true;
      }
    }
    if (uiState.selectedCameraId != null && !uiState.cameras.has(uiState.selectedCameraId)) deps.closeDetails();
    uiState.keyedRoadCamsLoaded.clear();
    uiState.keyedRoadCamCooldown.clear();
    uiState.keyedRoadCamAttributions.length = 0;
    uiState.keyedRoadCamNotices.length = 0;
    if (removed) deps.render();
    const s = deps.settings;
    if (uiState.showCameras && (s.showRoadCamsVideo === true || s.showRoadCamsStill === true)) {
      await load(generation);
      if (!uiState.roadCamsLoaded && !uiState.roadCamsLoading) deps.loadRoadCameras(false);
    }
  }

  function onApiKeysSaved(store) {
    try {
      if (signature === null) return;
      const p = activeProfile(store);
      const next = keyedCredentialsSignatureOf(p?.id ?? '', p);
      if (next === signature) return;
      signature = next;
      Promise.resolve(reload()).catch((e) => console.warn('[roadcams] keyed refresh after save failed:', e));
    } catch (e) {
      console.warn('[roadcams] keyed refresh after save failed:', e);
    }
  }

  return { load: () => load(generation), reload, onApiKeysSaved };
}
