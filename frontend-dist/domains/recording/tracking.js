// Per-object tracking and emergency auto-record on the page: the right-click "Record this …"
// menu, the list of tracked objects with their Stop buttons, the toasts that say how a stopped
// tracking was saved, the tracked ids the live layers keep, and the "auto-record" listener. The
// texts and the id rules are pure functions; `createTracking` takes the bridge, the document and
// the shell's calls as arguments, so node's test runner drives it with a fake bridge.

export const DURATIONS = [
  ['30 minutes', 1800],
  ['1 hour', 3600],
  ['6 hours', 21600],
  ['1 day', 86400],
  ['1 week', 604800],
  ['1 month', 2592000],
  ['Indefinitely (until I stop)', null],
];
export const AUTO_SUFFIX = ' · auto · emergency';
export const NO_ID_TEXT = 'Cannot identify this object';
export const NO_BRIDGE_TEXT = 'Tracking needs the desktop app';
export const EMPTY_LIST_TEXT = 'Right-click any aircraft, ship, satellite or transit vehicle and choose a duration.';
const NOUNS = { aircraft: 'aircraft', ships: 'ship', satellites: 'satellite', ground: 'vehicle' };
const DOMAINS = ['aircraft', 'ships', 'satellites', 'ground'];
const MARGIN = 6;

export const domainNoun = (d) => NOUNS[d] ?? String(d);
export const isAutoLabel = (label) => String(label ?? '').trimEnd().endsWith(AUTO_SUFFIX);

const text = (v) => (v === undefined || v === null ? '' : String(v));
const present = (v) => text(v) !== '';

export function satelliteLabel(name, number) {
  const n = text(number).trim();
  const base = present(name) ? text(name) : 'satellite';
  if (n && /^\d+$/.test(n) && !base.includes(`(#${n})`)) return `${base} (#${n})`;
  return base;
}

// The object's id and label from the clicked feature's properties.
export function objectOf(domain, p = {}) {
  switch (domain) {
    case 'aircraft': {
      const id = text(p.id).toLowerCase();
      return { id, label: present(p.callsign) ? text(p.callsign) : present(p.id) ? text(p.id) : 'aircraft' };
    }
    case 'ships':
      return { id: text(p.mmsi), label: present(p.name) ? text(p.name) : present(p.mmsi) ? text(p.mmsi) : 'ship' };
    case 'ground': {
      const id = text(p.id);
      const parts = [p.routeId, p.agency].filter(present).map(text);
      return { id, label: parts.length ? parts.join(' · ') : id || 'vehicle' };
    }
    case 'satellites': {
      const id = text(p.satId).trim() || text(p.name);
      return { id, label: satelliteLabel(p.name, p.satId) };
    }
    default:
      return { id: text(p.id), label: text(p.id) };
  }
}

// The toast of a stop's outcome: [text, {type, duration}].
export function outcomeToast(outcome) {
  const status = outcome?.status;
  if (status === 'saved') {
    const name = text(outcome.path).split(/[\\/]/).pop();
    return outcome.partial
      ? [`Recording saved as ${name} — but part of it could not be read, so what was saved is what survived.`, { type: 'warn', duration: 10000 }]
      : [`Recording saved as ${name} — it is in your Recordings list and in your recordings folder.`, { type: 'success', duration: 8000 }];
  }
  if (status === 'failedRawKept') {
    const reason = text(outcome.reason) || 'no reason given';
    return [`Recording could not be packaged; the raw file is kept in tracked/ and will be retried at next start. (${reason})`, { type: 'error', duration: 12000 }];
  }
  return ['Stopped. Nothing was captured for that object, so no recording file was saved.', { type: 'warn', duration: 7000 }];
}

const minutes = (sec) => Math.max(0, Math.round(sec / 60));

// The row's meta line: [auto · emergency ·] started m min ago · r min remaining|indefinite · n events.
export function metaLine(session, nowS) {
  const parts = [];
  if (isAutoLabel(session.objectLabel)) parts.push('auto · emergency');
  parts.push(`started ${minutes(nowS - Number(session.startedAt ?? nowS))} min ago`);
  parts.push(Number.isFinite(session.expiresAt) ? `${minutes(session.expiresAt - nowS)} min remaining` : 'indefinite');
  parts.push(`${Number(session.eventsWritten ?? 0)} events`);
  return parts.join(' · ');
}

export function rowLabel(session) {
  const label = session.objectType === 'satellites' ? satelliteLabel(session.objectLabel, session.objectId) : text(session.objectLabel);
  return `${domainNoun(session.objectType)}: ${label}`;
}

// The four sets from a list of sessions: aircraft in lower case, ships as numbers, the rest as text.
export function trackedSetsOf(sessions) {
  const sets = { aircraft: new Set(), ships: new Set(), satellites: new Set(), ground: new Set() };
  for (const s of sessions) {
    if (!sets[s?.objectType]) continue;
    const raw = text(s.objectId);
    if (!raw) continue;
    if (s.objectType === 'aircraft') sets.aircraft.add(raw.toLowerCase());
    else if (s.objectType === 'ships') {
      const n = Number(raw);
      if (raw.trim() && Number.isFinite(n)) sets.ships.add(n);
    } else if (s.objectType === 'satellites') {
      if (raw.trim()) sets.satellites.add(raw.trim());
    } else sets.ground.add(raw);
  }
  return sets;
}

export function signatureOf(sets) {
  return DOMAINS.map((d) => [...(sets[d] ?? [])].map(String).sort().join(',')).join('|');
}

const EMERGENCY_SQUAWKS = new Set(['7500', '7600', '7700']);
const inEmergency = (a) => {
  if (EMERGENCY_SQUAWKS.has(text(a?.squawk).trim())) return true;
  const e = text(a?.emergency).trim().toLowerCase();
  return e !== '' && e !== 'none' && e !== 'no';
};
const inDistress = (s) => Number(s?.navStatus) === 14;

export function createTracking(deps) {
  const {
    doc, invoke = null, listen = null, uiState, win = doc?.defaultView ?? globalThis,
    toast = () => {}, setStatusText = () => {}, refreshStatusCard = () => {},
    refreshRecordingControls = () => {}, refreshRecordingStatus = () => {},
    renderRecordingSessions = () => {}, renderRecordingFiles = () => {}, showSleepNotice = () => {},
    isLayerOn = () => true, rebuildLayerFilters = () => {},
    nowS = () => Math.floor(Date.now() / 1000), timers = globalThis,
  } = deps;
  const el = (id) => doc?.getElementById(id);
  const make = (tag, cls, txt) => {
    const e = doc.createElement(tag);
    if (cls) e.className = cls;
    if (txt !== undefined) e.textContent = txt;
    return e;
  };
  const quietly = (fn) => {
    try {
      return Promise.resolve(fn()).catch(() => {});
    } catch {
      return Promise.resolve();
    }
  };
  let signature = signatureOf(uiState.trackedIds ?? {});

  function hideTrackMenu() {
    const menu = el('ctx-menu');
    if (menu) menu.hidden = true;
  }

  function openTrackMenu(event, domain, properties) {
    const menu = el('ctx-menu');
    if (!menu) return;
    hideTrackMenu();
    menu.replaceChildren();
    const { id, label } = objectOf(domain, properties ?? {});
    const head = make('div', 'ctx-header', `Record this ${domainNoun(domain)}`);
    // The label goes in as text: it comes from the feeds.
    head.append(make('div', 'ctx-title', label));
    menu.append(head);
    for (const [name, seconds] of DURATIONS) {
      const b = make('button', 'ctx-item', name);
      b.type = 'button';
      b.addEventListener('click', (e) => {
        e?.stopPropagation?.();
        hideTrackMenu();
        startTracking(domain, id, label, seconds);
      });
      menu.append(b);
    }
    const pe = event?.originalEvent ?? event ?? {};
    pe.preventDefault?.();
    pe.stopPropagation?.();
    menu.hidden = false;
    const x = Number(pe.clientX ?? event?.point?.x ?? 0);
    const y = Number(pe.clientY ?? event?.point?.y ?? 0);
    const w = menu.offsetWidth || 0;
    const h = menu.offsetHeight || 0;
    const vw = win?.innerWidth ?? 1e9;
    const vh = win?.innerHeight ?? 1e9;
    let left = x;
    let top = y;
    if (left + w + MARGIN > vw) left = vw - w - MARGIN;
    if (top + h + MARGIN > vh) top = vh - h - MARGIN;
    menu.style.left = `${Math.max(MARGIN, left)}px`;
    menu.style.top = `${Math.max(MARGIN, top)}px`;
  }

  async function startTracking(domain, id, label, seconds) {
    if (!invoke) {
      toast(NO_BRIDGE_TEXT, { type: 'error' });
      return null;
    }
    if (!id) {
      toast(NO_ID_TEXT, { type: 'error' });
      return null;
    }
    let session;
    try {
      session = await invoke('start_object_tracking', { objectType: domain, objectId: id, objectLabel: label, durationSec: seconds ?? null });
    } catch (e) {
      toast(`Failed to start tracking: ${e}`, { type: 'error' });
      return null;
    }
    await quietly(refreshTrackList);
    quietly(refreshRecordingStatus);
    setStatusText(`▶ Tracking ${label}`, 'live');
    timers.setTimeout(() => quietly(refreshStatusCard), 1500);
    return session;
  }

  async function stopTracking(sessionId) {
    if (!invoke) return null;
    let outcome;
    try {
      outcome = await invoke('stop_object_tracking', { sessionId });
    } catch (e) {
      toast(`Failed to stop: ${e}`, { type: 'error' });
      return null;
    }
    await quietly(refreshTrackList);
    quietly(renderRecordingFiles);
    quietly(renderRecordingSessions);
    const [msg, opts] = outcomeToast(outcome);
    toast(msg, opts);
    quietly(showSleepNotice);
    return outcome;
  }

  function pruneUntracked(sets) {
    if (!isLayerOn('aircraft')) {
      for (const id of [...(uiState.aircraft?.keys?.() ?? [])]) {
        if (sets.aircraft.has(String(id).toLowerCase()) || inEmergency(uiState.aircraft.get(id))) continue;
        uiState.aircraft.delete(id);
        uiState.trails?.delete?.(id);
      }
    }
    if (!isLayerOn('ships')) {
      for (const id of [...(uiState.ships?.keys?.() ?? [])]) {
        if (sets.ships.has(Number(id)) || inDistress(uiState.ships.get(id))) continue;
        uiState.ships.delete(id);
        uiState.shipTrails?.delete?.(id);
      }
    }
    if (!isLayerOn('ground')) {
      for (const id of [...(uiState.ground?.keys?.() ?? [])]) {
        if (!sets.ground.has(String(id))) uiState.ground.delete(id);
      }
    }
    try {
      rebuildLayerFilters();
    } catch (e) {
      console.warn('[track] filter refresh failed:', e);
    }
  }

  async function refreshTrackedIds() {
    if (!invoke) return;
    let list;
    try {
      list = await invoke('list_object_trackings', {});
    } catch {
      return;
    }
    if (!Array.isArray(list)) return;
    const sets = trackedSetsOf(list);
    const next = signatureOf(sets);
    const changed = next !== signature;
    signature = next;
    uiState.trackedIds = sets;
    quietly(refreshRecordingControls);
    if (changed && !uiState.playback?.active) pruneUntracked(sets);
  }

  async function refreshTrackList() {
    await refreshTrackedIds();
    const box = el('track-list');
    if (!box || !invoke) return;
    let list;
    try {
      list = await invoke('list_object_trackings', {});
    } catch {
      return;
    }
    if (!Array.isArray(list)) return;
    box.replaceChildren(make('div', 'info-sep', `Tracked objects (${list.length})`));
    if (!list.length) {
      box.append(make('div', 'track-list-empty', EMPTY_LIST_TEXT));
      return;
    }
    const now = nowS();
    for (const s of list) {
      const row = make('div', 'track-row');
      const head = make('div', 'track-row-head');
      const stop = make('button', 'track-row-stop', 'Stop');
      stop.type = 'button';
      stop.addEventListener('click', () => stopTracking(s.id));
      head.append(make('span', 'track-row-label', rowLabel(s)), stop);
      row.append(head, make('div', 'track-row-meta', metaLine(s, now)));
      box.append(row);
    }
  }

  function onAutoRecord(payload) {
    const p = payload && typeof payload === 'object' ? payload : {};
    for (const item of Array.isArray(p.started) ? p.started : []) {
      toast(`⏺ Auto-recording ${text(item?.label)} — ${text(item?.why)}`, { type: 'warn', duration: 10000 });
    }
    if (p.capReached === true) {
      const max = p.max ?? 10;
      toast(`Emergency auto-record limit reached (${max} at once) — further emergencies are not being recorded automatically. Stop one to free a slot.`, { type: 'warn', duration: 12000 });
    }
    const any = (a) => Array.isArray(a) && a.length > 0;
    if (any(p.started) || any(p.stopped)) {
      Promise.resolve()
        .then(refreshTrackList)
        .catch((e) => console.warn('[autorec] list refresh failed:', e));
      quietly(renderRecordingSessions);
      quietly(renderRecordingFiles);
    }
  }

  let listening = false;
  async function listenAutoRecord() {
    if (listening || !listen) return;
    listening = true;
    try {
      await listen('auto-record', (e) => onAutoRecord(e?.payload ?? {}));
    } catch (e) {
      console.warn('[autorec] notices unavailable:', e);
    }
  }

  doc?.addEventListener?.('click', () => hideTrackMenu());

  return { openTrackMenu, hideTrackMenu, startTracking, stopTracking, refreshTrackList, refreshTrackedIds, listenAutoRecord, onAutoRecord };
}
