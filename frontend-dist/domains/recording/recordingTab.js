// The settings panel's Recording tab: the session block, the recordings folder, the places the
// recordings panel fills (status, projection, tracked objects, recordings, all files) and the
// buttons that open, switch and play. The settings framework appends the tab's setting rows
// after it. Built from scratch every time the tab is shown; without a bridge every call is
// skipped and the buttons do nothing.

export function createRecordingTab(deps) {
  const {
    doc, invoke = null, toast = () => {},
    panel, // the recordings panel (recordingsPanel.js)
    controls = {}, // the recording controls: startRecording, stopRecording, refreshRecordingControls, defaultRecordingName
    session = () => null, // the running session, or null
    setSessionName = () => {},
    refreshTrackList = () => {},
    pickRecordingForPlayback = () => {},
  } = deps;
  const make = (tag, props = {}, ...kids) => {
    const e = doc.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else e.setAttribute(k, v);
    }
    e.append(...kids);
    return e;
  };
  const button = (props, text) => make('button', { type: 'button', ...props, text });

  function sessionBlock() {
    const rec = button({ id: 'rec-record-btn', class: 'rec-record-btn', title: 'Start recording', 'aria-label': 'Start recording' }, '⏺');
    const name = make('input', { id: 'rec-session-name', class: 'rec-session-name', type: 'text', title: 'Name this recording (you can rename it while it runs)' });
    name.placeholder = controls.defaultRecordingName?.() ?? '';
    name.value = session()?.name ?? '';
    rec.addEventListener('click', () => {
      if (session()) controls.stopRecording?.();
      else controls.startRecording?.({ auto: false });
    });
    name.addEventListener('change', async () => {
      const text = name.value.trim();
      const s = session();
      if (!s) return;
      if (!text) {
        name.value = s.name ?? '';
        return;
      }
      if (!invoke) return;
      try {
        await invoke('rename_recording_session', { id: s.id, name: text });
      } catch (e) {
        toast(`Rename failed: ${e}`, { type: 'error' });
        return;
      }
      setSessionName(text);
      panel.renderRecordingSessions();
    });
    return make('div', { class: 'rec-session-block' },
      rec,
      make('div', { class: 'rec-session-side' },
        make('div', { class: 'rec-session-namerow' }, make('span', { id: 'rec-record-label', class: 'rec-record-label', text: 'Record' }), name),
        make('div', { id: 'rec-session-since', class: 'rec-session-since' })));
  }

  function folderBlock() {
    const note = make('div', { class: 'rec-path-note' });
    note.append(
      'Finished recordings are saved here as ', make('code', { text: '.kvex' }), ' files in ', make('code', { text: 'sessions' }),
      ' — copy, archive, or delete them freely. ',
      'Everything else in this folder is Vantorix\'s own encoded working data and only this app can read it. ',
      'Use "Open recordings folder (.kvex)" below to jump there in File Explorer.',
    );
    return make('div', { class: 'rec-path-block' },
      make('div', { class: 'rec-path-label', text: 'Recordings folder' }),
      make('div', { id: 'rec-path-value', class: 'rec-path-value', text: '…' }),
      note);
  }

  function buildRecordingTab(body) {
    body.append(sessionBlock());
    controls.refreshRecordingControls?.();
    body.append(
      folderBlock(),
      make('div', { id: 'rec-status', class: 'rec-status', text: 'Loading recording status…' }),
      make('div', { id: 'rec-estimate', class: 'rec-estimate', text: 'Disk projection: …' }),
      make('div', { id: 'track-list', class: 'track-list' }),
    );
    refreshTrackList();

    const openFolder = button({ class: 'rec-folder-btn', title: 'The sessions folder, where your finished .kvex recordings are saved' }, 'Open recordings folder (.kvex)');
    const change = button({ class: 'rec-folder-btn', title: 'Pick a different folder (external SSD, larger drive, etc.)' }, 'Change folder…');
    openFolder.addEventListener('click', async () => {
      if (!invoke) return;
      try {
        await invoke('open_sessions_folder', {});
      } catch (e) {
        toast(`Failed to open: ${e}`, { type: 'error' });
      }
    });
    change.addEventListener('click', () => panel.pickRecordingsFolder());
    body.append(make('div', { class: 'rec-folder-row' }, openFolder, change));

    const play = button({ class: 'rec-folder-btn' }, '📼 Open recording for playback…');
    play.addEventListener('click', () => pickRecordingForPlayback());
    body.append(make('div', { class: 'rec-folder-row' }, play));

    const refresh = button({ id: 'rec-sessions-refresh', class: 'rec-recent-refresh', title: 'Rescan' }, '↻');
    const delAll = button({ id: 'rec-sessions-delete-all', class: 'rec-recent-refresh rec-recent-danger', title: 'Delete ALL recordings' }, '🗑');
    refresh.addEventListener('click', () => panel.renderRecordingSessions());
    delAll.addEventListener('click', () => panel.deleteAllRecordings());
    body.append(make('div', { class: 'rec-recent-block' },
      make('div', { class: 'rec-recent-head' }, make('span', { class: 'rec-path-label', text: 'Recordings' }), make('span', { class: 'rec-recent-actions' }, refresh, delAll)),
      make('div', { id: 'rec-sessions-list', class: 'rec-recent-list' }, make('div', { class: 'rec-recent-empty', text: 'Loading…' }))));
    panel.renderRecordingSessions();

    const files = make('details', { class: 'rec-files-block' },
      make('summary', { class: 'rec-files-summary', text: 'All recording files (raw buckets & tracked objects)' }),
      make('div', { id: 'rec-recent-list', class: 'rec-recent-list' }, make('div', { class: 'rec-recent-empty', text: 'Loading…' })));
    files.addEventListener('toggle', () => {
      if (files.open) panel.renderRecordingFiles();
    });
    body.append(files);
    panel.renderRecordingFiles();
    panel.refreshRecordingStatus();
  }

  return { buildRecordingTab };
}
