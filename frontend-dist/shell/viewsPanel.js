// The saved-views panel: named views, view codes, and the exports of what the layers last drew
// (GeoJSON, CSV) and of the map canvas (PNG). Files go through the native save dialog and
// `write_export_file`.
import {
  captureView, applyView, encodeViewCode, decodeViewCode, readSavedViews, writeSavedViews, viewSubline,
  EXPORT_DOMAINS, exportFeatures, geojsonText, csvTextOf, sanitizeView,
} from '../core/views.js';
import { isLayerOn } from '../core/state.js';

const EXPORTS = {
  geojson: { name: 'vantorix-export.geojson', filter: { name: 'GeoJSON', extensions: ['geojson', 'json'] } },
  csv: { name: 'vantorix-export.csv', filter: { name: 'CSV', extensions: ['csv'] } },
  png: { name: 'vantorix-snapshot.png', filter: { name: 'PNG image', extensions: ['png'] } },
};
export const SNAPSHOT_BLOCKED = 'Snapshot is blocked by this map style (raster / satellite tiles). Switch to a vector style — Dark / Light / Voyager — and try again.';
export const NOTHING_VISIBLE = 'Turn on a layer — nothing visible to export';

// What the switched-on layers last gave their map sources, as [domain, data].
export const visibleSources = (uiState, sourceData) =>
  EXPORT_DOMAINS.filter((d) => isLayerOn(uiState, d)).map((d) => [d, sourceData(d)]);

// Those sources' export features, for the GeoJSON (the CSV reads the sources in place).
export function visibleFeatures(sources) {
  const out = [];
  for (const [d, data] of sources) for (const f of exportFeatures(d, data)) out.push(f);
  return out;
}

// ctx: {doc, storage, map, uiState, settings, filters, toast, invoke, dialog, clipboard, deps()}
export function installViewsPanel(ctx) {
  const { doc, storage, map, uiState, toast } = ctx;
  const el = (id) => doc.getElementById(id);
  const capture = (name) => captureView({ map, uiState, settings: ctx.settings, filters: ctx.filters, name });
  const apply = (view, opts) => applyView(view, opts, ctx.deps());

  function drawList() {
    const list = el('views-list');
    if (!list) return;
    list.replaceChildren();
    const views = readSavedViews(storage);
    if (!views.length) {
      const e = doc.createElement('div');
      e.className = 'views-empty';
      e.textContent = 'No saved views yet. Set up the map (location, layers, filters), type a name, and click “Save”.';
      list.append(e);
      return;
    }
    views.forEach((v, i) => {
      const row = doc.createElement('div');
      row.className = 'view-row';
      const go = doc.createElement('button');
      go.type = 'button';
      go.className = 'view-apply';
      const name = doc.createElement('span');
      name.textContent = String(v.name ?? '');
      const sub = doc.createElement('span');
      sub.className = 'view-sub';
      sub.textContent = viewSubline(v);
      go.append(name, sub);
      go.addEventListener('click', () => {
        const safe = sanitizeView(v);
        if (safe) apply(safe, {});
      });
      const del = doc.createElement('button');
      del.type = 'button';
      del.className = 'view-del';
      del.textContent = '×';
      del.title = 'Delete';
      del.addEventListener('click', () => {
        const fresh = readSavedViews(storage);
        fresh.splice(i, 1);
        writeSavedViews(storage, fresh);
        drawList();
      });
      row.append(go, del);
      list.append(row);
    });
  }

  function save() {
    const field = el('views-name');
    const list = readSavedViews(storage);
    const name = (field?.value ?? '').trim() || `View ${list.length + 1}`;
    list.push(capture(name));
    writeSavedViews(storage, list);
    if (field) field.value = '';
    drawList();
    toast(`Saved view "${name}"`, { type: 'success' });
  }

  async function copyCode() {
    const code = encodeViewCode(capture('shared'));
    try {
      await ctx.clipboard().writeText(code);
      toast('View code copied — paste it into another Vantorix to open this view', { type: 'success', duration: 6000 });
    } catch {
      toast('Clipboard blocked by the OS', { type: 'warn' });
    }
  }

  function applyCode() {
    const field = el('ve-code');
    const text = field?.value ?? '';
    if (field) field.value = '';
    let view;
    try {
      view = decodeViewCode(text);
    } catch {
      toast('Invalid view code', { type: 'error' });
      return;
    }
    if (!view) return;
    try {
      apply(view, {});
      toast('View applied', { type: 'success' });
    } catch {
      toast('Invalid view code', { type: 'error' });
    }
  }

  async function saveExport(kind, content, binary) {
    if (!ctx.dialog?.save || !ctx.invoke) {
      toast('File save needs the desktop app', { type: 'error' });
      return;
    }
    const e = EXPORTS[kind];
    const path = await ctx.dialog.save({ defaultPath: e.name, filters: [e.filter] });
    if (!path) return;
    try {
      await ctx.invoke('write_export_file', { path, content, binary });
      toast('Saved ✓', { type: 'success' });
    } catch (err) {
      toast(`Save failed: ${err?.message ?? err}`, { type: 'error' });
    }
  }

  const sourceData = (d) => map.getSource(d)?._data ?? map.getSource(d)?.serialize?.()?.data ?? null;
  function exportVisible(kind) {
    const sources = visibleSources(uiState, ctx.sourceData ?? sourceData);
    let text = null;
    if (kind === 'csv') text = csvTextOf(sources);
    else {
      const features = visibleFeatures(sources);
      if (features.length) text = geojsonText(features);
    }
    if (text === null) {
      toast(NOTHING_VISIBLE, { type: 'info' });
      return Promise.resolve();
    }
    return saveExport(kind, text, false);
  }

  function snapshot() {
    let b64 = '';
    try {
      const url = map.getCanvas().toDataURL('image/png');
      b64 = url.slice(url.indexOf(',') + 1);
    } catch {
      b64 = '';
    }
    if (!b64) {
      toast(SNAPSHOT_BLOCKED, { type: 'warn', duration: 8000 });
      return Promise.resolve();
    }
    return saveExport('png', b64, true);
  }

  el('views-save')?.addEventListener('click', save);
  el('views-name')?.addEventListener('keydown', (e) => e.key === 'Enter' && save());
  el('ve-copy')?.addEventListener('click', copyCode);
  el('ve-apply')?.addEventListener('click', applyCode);
  el('ve-code')?.addEventListener('keydown', (e) => e.key === 'Enter' && applyCode());
  el('ve-geojson')?.addEventListener('click', () => exportVisible('geojson'));
  el('ve-csv')?.addEventListener('click', () => exportVisible('csv'));
  el('ve-snapshot')?.addEventListener('click', snapshot);
  return { drawList, save, applyCode, exportVisible, snapshot, capture, apply };
}
