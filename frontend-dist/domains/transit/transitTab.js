// The settings panel's Transit tab: expiry choice, the agencies grouped by country with their
// live-state badge, download/refresh, network and vehicle toggles, keys and deletion.

export const TTL_CHOICES = [[0, 'Never (keep forever)'], [30, '30 days'], [60, '60 days'], [90, '90 days'], [180, '180 days'], [365, '1 year']];

export function formatBytes(n) {
  const v = Number(n);
  if (!Number.isFinite(v) || v < 1024) return `${Number.isFinite(v) ? v : 0} B`;
  if (v < 1024 ** 2) return `${(v / 1024).toFixed(1)} KB`;
  if (v < 1024 ** 3) return `${(v / 1024 ** 2).toFixed(1)} MB`;
  return `${(v / 1024 ** 3).toFixed(2)} GB`;
}

export function liveBadge(a) {
  const name = a.name;
  const help = a.keyHelp || 'API key';
  const n = Number(a.realtimeFeedCount) || 0;
  if (n > 0) return { text: `live · ${n} feed${n > 1 ? 's' : ''}`, cls: 'ok', tip: `${name} publishes a free, key-free GTFS-RT VehiclePositions feed. Live vehicles render on the map.` };
  if (Number(a.keyedFeedCount) > 0 && a.hasUserKey) return { text: 'live · your key', cls: 'ok', tip: `${name} is active using your saved ${help}.` };
  if (Number(a.keyedFeedCount) > 0) return { text: 'needs your key', cls: 'muted', tip: `Add your free ${help} below to enable live vehicles for ${name}.` };
  return { text: 'no live vehicles', cls: 'muted', tip: `${name} doesn't publish a standard GTFS-RT feed we can plug into. Static data is still downloadable for stops + shapes.` };
}

export function downloadToast(id, reply, firstShown) {
  const extra = firstShown ? ' Network shown automatically (any other shown network was hidden — one at a time).' : '';
  if (Number(reply?.stops) > 0) return [`${id} ready — ${reply.stops} stops, ${reply.shapes} shape points.${extra}`, { type: 'success' }];
  return [`${id}: downloaded but parsed 0 stops — the feed URL or format may have changed.`, { type: 'warn', duration: 8000 }];
}

// In-flight downloads of this page: a re-render keeps a running download's button disabled.
const downloading = new Set();

export function createTransitTab({ doc, invoke, toast, confirm, storage, network, relativeTime, onNetworkChanged, clearPathCache, layerOn }) {
  const el = (tag, cls, text) => {
    const e = doc.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = text;
    return e;
  };
  let list = null;
  let total = null;

  function readOpen(agencies) {
    try {
      const v = JSON.parse(storage?.getItem('transitCountriesOpen') ?? 'null');
      if (Array.isArray(v)) return new Set(v.map(String));
    } catch {
      /* malformed */
    }
    const open = new Set(agencies.filter((a) => a.downloaded).map((a) => a.country || 'Other'));
    try {
      storage?.setItem('transitCountriesOpen', JSON.stringify([...open]));
    } catch {
      /* ignored */
    }
    return open;
  }

  async function download(a, button) {
    const first = !readSetOf('transitFirstDownloaded').has(a.id);
    downloading.add(a.id);
    button.disabled = true;
    const label = button.textContent;
    button.textContent = '⌛ Downloading…';
    try {
      const reply = await invoke('download_transit_static', { agencyId: a.id });
      clearPathCache();
      const firsts = readSetOf('transitFirstDownloaded');
      firsts.add(a.id);
      writeSetOf('transitFirstDownloaded', firsts);
      let shownNow = false;
      if (first && !network.shownNetworks().has(a.id)) {
        network.setNetworkShown(a.id, true);
        shownNow = true;
      } else if (network.shownNetworks().has(a.id)) {
        network.unloadAgencyGeometry(a.id);
      }
      if (layerOn() && network.shownNetworks().has(a.id)) await network.loadAgencyGeometry(a.id);
      onNetworkChanged();
      const [text, opts] = downloadToast(a.id, reply, shownNow);
      toast(text, opts);
    } catch (e) {
      toast(`Download failed for ${a.id}: ${e?.message ?? e}`, { type: 'error', duration: 9000 });
    } finally {
      downloading.delete(a.id);
      button.disabled = false;
      button.textContent = label;
      await renderAgencyList();
    }
  }

  function readSetOf(key) {
    try {
      const v = JSON.parse(storage?.getItem(key) ?? 'null');
      return Array.isArray(v) ? new Set(v.map(String)) : new Set();
    } catch {
      return new Set();
    }
  }
  function writeSetOf(key, set) {
    try {
      storage?.setItem(key, JSON.stringify([...set]));
    } catch {
      /* ignored */
    }
  }

  async function remove(a) {
    const yes = await confirm(`Delete the downloaded ${a.id} dataset? The bundled starter stops will be used again until you re-download.`, { okLabel: 'Delete', danger: true });
    if (!yes) return;
    try {
      await invoke('delete_transit_data', { agencyId: a.id });
      clearPathCache();
      network.setNetworkShown(a.id, false);
      onNetworkChanged();
    } catch (e) {
      toast(`Delete failed for ${a.id}: ${e?.message ?? e}`, { type: 'error', duration: 9000 });
    }
    await renderAgencyList();
  }

  async function saveKey(a, text) {
    try {
      await invoke('set_transit_agency_key', { agencyId: a.id, key: text });
      if (text.trim()) toast(`Key saved for ${a.id}. Live vehicles should appear within ~30 s (next poll cycle).`, { type: 'success' });
    } catch (e) {
      toast(`Failed to save key for ${a.id}: ${e?.message ?? e}`, { type: 'error', duration: 9000 });
    }
    await renderAgencyList();
  }

  function card(a) {
    const c = el('div', `api-card${a.downloaded ? ' api-card-active' : ''}`);
    c.dataset.agencyId = a.id;
    const head = el('div', 'api-card-head');
    head.appendChild(el('span', 'api-card-title', `${a.name} — ${a.region}`));
    const live = liveBadge(a);
    const badge = el('span', `api-card-status ${live.cls}`, live.text);
    badge.title = live.tip;
    badge.style.marginLeft = '6px';
    head.appendChild(badge);
    const data = el('span', `api-card-status ${a.downloaded ? 'ok' : 'muted'}`, a.downloaded ? `✓ ${a.stopsCount} stops` : '○ not downloaded');
    data.style.marginLeft = '6px';
    head.appendChild(data);
    c.appendChild(head);
    c.appendChild(el('div', 'api-card-desc', a.downloaded
      ? `Stops: ${formatBytes(a.stopsBytes)} · Shapes: ${formatBytes(a.shapesBytes)} · Last updated ${a.modifiedTs > 0 ? relativeTime(a.modifiedTs) : '—'}`
      : 'Click Download to fetch the official GTFS static bundle (~10–50 MB, one-time).'));
    if (Number(a.realtimeFeedCount) === 0 && Number(a.keyedFeedCount) > 0) {
      const d = el('div', 'api-card-desc');
      d.append(`Live vehicles for ${a.name} need your own `);
      d.appendChild(el('b', null, a.keyHelp));
      d.append(' (free).');
      const get = el('button', 'linklike transit-key-signup', 'Get key →');
      get.dataset.url = a.keySignupUrl;
      get.addEventListener('click', () => invoke('open_external_url', { url: a.keySignupUrl }).catch(() => {}));
      d.appendChild(get);
      c.appendChild(d);
      const input = el('input', 'api-key-input transit-key-input');
      input.type = 'password';
      input.placeholder = 'Paste your key here';
      if (a.hasUserKey) invoke('get_transit_agency_keys', {}).then((k) => { input.value = k?.[a.id] ?? ''; }).catch(() => {});
      const save = el('button', 'api-card-save transit-key-save', 'Save');
      save.addEventListener('click', () => saveKey(a, input.value));
      const clear = el('button', 'api-card-clear transit-key-clear', 'Clear');
      clear.title = 'Remove saved key';
      clear.addEventListener('click', () => saveKey(a, ''));
      c.append(input, save, clear);
    }
    if (Number(a.realtimeFeedCount) === 0 && Number(a.keyedFeedCount) === 0) {
      const w = el('div', 'api-card-desc', `⚠ No live vehicles for ${a.name} — this agency doesn't publish a standard GTFS-RT feed we can ingest. Static data (stops + shapes) is still available.`);
      w.style.color = '#fbbf24';
      c.appendChild(w);
    }
    const actions = el('div', 'api-card-actions');
    const dl = el('button', 'api-card-save', a.downloaded ? '↻ Refresh' : '⬇ Download');
    if (downloading.has(a.id)) {
      dl.disabled = true;
      dl.textContent = '⌛ Downloading…';
    }
    dl.addEventListener('click', () => download(a, dl));
    actions.appendChild(dl);
    if (a.downloaded) {
      const shown = network.shownNetworks().has(a.id);
      const net = el('button', `api-card-save${shown ? ' overlay-active' : ''}`, shown ? '✓ Hide network' : '👁 View network');
      net.title = shown ? 'This network is shown on the map. Click to hide it.' : "Show this agency's route lines + stops. Only one network shows at a time — opening this hides any other (keeps memory low). Live vehicles are separate.";
      net.addEventListener('click', async () => {
        network.setNetworkShown(a.id, !shown);
        if (!shown && layerOn()) await network.loadAgencyGeometry(a.id);
        onNetworkChanged();
        await renderAgencyList();
      });
      actions.appendChild(net);
      if (Number(a.realtimeFeedCount) > 0 || (Number(a.keyedFeedCount) > 0 && a.hasUserKey)) {
        const hidden = network.hiddenVehicleAgencies().has(a.id);
        const veh = el('button', 'api-card-save', hidden ? '▶ Show vehicles' : '🚫 Hide vehicles');
        veh.title = 'Toggle live vehicles for this agency on the map';
        veh.addEventListener('click', async () => {
          network.setAgencyVehiclesHidden(a.id, !hidden);
          await renderAgencyList();
        });
        actions.appendChild(veh);
      }
      const del = el('button', 'api-card-clear', '🗑 Delete');
      del.addEventListener('click', () => remove(a));
      actions.appendChild(del);
    }
    c.appendChild(actions);
    return c;
  }

  async function renderAgencyList() {
    if (!list) return;
    let agencies;
    try {
      agencies = await invoke('list_transit_data', {});
    } catch (e) {
      list.replaceChildren(el('div', 'api-empty', `Failed to query transit data: ${e?.message ?? e}`));
      return;
    }
    if (!Array.isArray(agencies) || agencies.length === 0) {
      list.replaceChildren(el('div', 'api-empty', 'No agencies in the catalog yet.'));
      return;
    }
    network.rebuildCatalogue(agencies);
    const groups = new Map();
    for (const a of agencies) {
      const c = a.country || 'Other';
      if (!groups.has(c)) groups.set(c, []);
      groups.get(c).push(a);
    }
    const hidden = network.hiddenCountries();
    const open = readOpen(agencies);
    const out = [];
    const strip = el('div', 'transit-master-strip');
    const ml = el('label', 'transit-master-toggle');
    ml.title = 'Show or hide ALL transit (networks + live vehicles) across every country at once. Hiding remembers your per-country choices, so re-showing restores them.';
    const mc = el('input');
    mc.type = 'checkbox';
    mc.checked = ![...groups.keys()].every((c) => hidden.has(c));
    mc.addEventListener('change', async () => {
      network.setAllTransitHidden(!mc.checked, [...groups.keys()]);
      onNetworkChanged();
      for (const l of network.listeners) l();
    });
    ml.append(mc, el('span', 'transit-master-text', 'Show all transit (networks + vehicles)'));
    strip.appendChild(ml);
    out.push(strip);
    for (const [country, members] of groups) {
      const section = el('div', 'transit-country-section');
      const header = el('div', 'transit-country-header');
      const expanded = open.has(country);
      header.setAttribute('aria-expanded', String(expanded));
      const expand = el('button', 'transit-country-expand');
      expand.append(el('span', 'transit-country-arrow', expanded ? '▼' : '▶'), el('span', 'transit-country-name', country),
        el('span', 'transit-country-count', `${members.filter((a) => a.downloaded).length} / ${members.length}`));
      expand.addEventListener('click', () => {
        const now = readOpen(agencies);
        if (now.has(country)) now.delete(country);
        else now.add(country);
        writeSetOf('transitCountriesOpen', now);
        renderAgencyList();
      });
      const vis = el('label', 'transit-country-visibility');
      vis.title = `Show/hide everything for ${country}`;
      const vc = el('input');
      vc.type = 'checkbox';
      vc.checked = !hidden.has(country);
      vc.addEventListener('click', (e) => e.stopPropagation());
      vc.addEventListener('change', () => {
        network.setCountryHidden(country, !vc.checked);
        onNetworkChanged();
        renderAgencyList();
      });
      vis.appendChild(vc);
      header.append(expand, vis);
      section.appendChild(header);
      if (expanded) {
        const body = el('div', `transit-country-body${hidden.has(country) ? ' transit-country-body-dimmed' : ''}`);
        for (const a of members) body.appendChild(card(a));
        section.appendChild(body);
      }
      out.push(section);
    }
    const downloaded = agencies.filter((a) => a.downloaded);
    if (downloaded.length > 0) {
      const all = el('button', 'transit-delete-all', `🗑 Delete all downloaded (${downloaded.length})`);
      all.title = 'Delete every downloaded transit dataset at once. Re-download any time.';
      all.addEventListener('click', () => deleteAll());
      out.push(all);
    }
    list.replaceChildren(...out);
    const bytes = agencies.reduce((s, a) => s + (Number(a.stopsBytes) || 0) + (Number(a.shapesBytes) || 0), 0);
    total.textContent = `${downloaded.length} / ${agencies.length} agency datasets downloaded · ${formatBytes(bytes)} on disk`;
  }

  async function deleteAll() {
    let agencies;
    try {
      agencies = await invoke('list_transit_data', {});
    } catch (e) {
      toast(`Couldn't list transit data: ${e?.message ?? e}`, { type: 'error' });
      return;
    }
    const targets = (agencies ?? []).filter((a) => a.downloaded);
    if (targets.length === 0) {
      toast('No downloaded transit data to delete.', { type: 'info' });
      return;
    }
    const noun = (n) => (n === 1 ? 'agency' : 'agencies');
    if (!(await confirm(`Delete ALL downloaded transit data (${targets.length} ${noun(targets.length)})? The bundled starter stops are used again until you re-download.`, { okLabel: 'Delete all', danger: true }))) return;
    let done = 0, failed = 0;
    for (const a of targets) {
      try {
        await invoke('delete_transit_data', { agencyId: a.id });
        network.setNetworkShown(a.id, false);
        done++;
      } catch {
        failed++;
      }
    }
    clearPathCache();
    onNetworkChanged();
    await renderAgencyList();
    toast(`Deleted ${done} ${noun(done)}${failed ? ` — ${failed} failed` : ''}.`, { type: failed ? 'warn' : 'success' });
  }

  function renderTransitTab(container) {
    const block = (label, note) => {
      const b = el('div', 'rec-path-block');
      b.appendChild(el('div', 'rec-path-label', label));
      if (note) b.appendChild(note);
      container.appendChild(b);
      return b;
    };
    const note = el('div', 'rec-path-note', "Each agency's static GTFS bundle (stops + line shapes) is ~10–50 MB and persists in this app's data folder. Live vehicles appear on the map based on each agency's realtime status:");
    for (const [state, text] of [
      ['live', ' — free, key-free GTFS-RT (MTA NYC, MBTA Boston).'],
      ['needs your key', ' — agency offers free GTFS-RT after a 1-minute developer signup. Paste your key on the card to activate (BART, TriMet).'],
      ['no live vehicles', " — agency doesn't publish standard GTFS-RT. Static data still useful for stops + line shapes."],
    ]) {
      const line = el('div');
      line.append('• ', el('b', null, state), text);
      note.appendChild(line);
    }
    block('Transit static data', note);
    const ttl = block('Auto-delete stale data', el('div', 'rec-path-note', "Drop downloaded transit datasets that haven't been refreshed within the chosen window. Disabled by default."));
    const select = el('select', 'api-key-input');
    select.id = 'transit-ttl-select';
    select.style.maxWidth = '220px';
    for (const [v, t] of TTL_CHOICES) {
      const o = el('option', null, t);
      o.value = String(v);
      select.appendChild(o);
    }
    ttl.appendChild(select);
    list = el('div', 'api-profile-list');
    list.id = 'transit-data-list';
    total = el('div', 'api-card-desc');
    total.id = 'transit-data-total';
    total.style.marginTop = '10px';
    container.append(list, total);
    invoke('get_transit_ttl_days', {}).then((d) => { select.value = String(Number(d) || 0); }).catch(() => {});
    select.addEventListener('change', async () => {
      const days = parseInt(select.value, 10) || 0;
      try {
        const removed = await invoke('set_transit_ttl_days', { days });
        if (Array.isArray(removed) && removed.length > 0) {
          toast(`TTL applied. Removed: ${removed.join(', ')}`, { type: 'success' });
          await renderAgencyList();
        }
      } catch (e) {
        toast(`Failed to update TTL: ${e?.message ?? e}`, { type: 'error' });
      }
    });
    return renderAgencyList();
  }

  return { renderTransitTab, renderAgencyList };
}
