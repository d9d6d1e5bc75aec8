// The web app's pages: "/local" (connect this computer, its folders, import, preferences),
// "/home" (the library with its matching states, and the player) and "/help". Everything the
// companion knows comes from its loopback interface; tokens, pairing codes and matching states
// come from the service at this page's origin.
import { COMPANION, CompanionError, UNREACHABLE, json, loopbackPermission, artUrl } from './companion.js';
import * as service from './service.js';
import { Sessions } from './sessions.js';
import { Player, formatTime } from './player.js';

const $ = (id) => document.getElementById(id);
const HEALTH_EVERY_MS = 2000;
const ACCOUNT_KEY = 'quillmere.accountId';
const PAIRED_ONLY = ['folders', 'import', 'library', 'player'];  // shown once connected

const page = { '/home': 'home', '/local': 'local', '/help': 'help' }[location.pathname] ?? 'local';
const sessions = new Sessions();
const player = new Player(sessions, {
  audio: $('audio'), art: $('now-art'), title: $('now-title'), artist: $('now-artist'),
  play: $('play'), prev: $('prev'), next: $('next'), seek: $('seek'),
  position: $('position'), length: $('length'), message: $('player-message'),
}, markPlaying);

let health = null;
let librarySeen = '';   // the scan whose inventory is shown
let states = {};        // ref -> matching state
let disconnecting = false;

function show(id, visible) { $(id).hidden = !visible; }

function notice(text) {
  $('notice').textContent = text;
  show('notice', Boolean(text));
}

function el(tag, props = {}, ...children) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}

function layout() {
  for (const section of document.querySelectorAll('[data-pages]')) {
    section.dataset.onPage = section.dataset.pages.split(' ').includes(page) ? 'yes' : 'no';
    section.hidden = section.dataset.onPage === 'no' || PAIRED_ONLY.includes(section.id);
  }
  for (const link of document.querySelectorAll('nav a')) {
    if (link.dataset.page === page) link.setAttribute('aria-current', 'page');
  }
  document.title = `Quillmere · ${{ home: 'Library', local: 'This computer', help: 'Help' }[page]}`;
}

function showWhenPaired(id, paired) {
  show(id, $(id).dataset.onPage === 'yes' && paired);
}

async function explainUnreachable() {
  const permission = await loopbackPermission();
  if (permission === 'denied') {
    notice('Your browser does not let this page reach apps on this computer (the “loopback ' +
           'network” permission). Allow it in this site\'s settings, then reload the page.');
  } else if (permission === 'prompt') {
    notice('Your browser asks whether this page may reach apps on this computer. Allow it so ' +
           'that the page can talk to the companion. ' + UNREACHABLE);
  } else {
    notice(UNREACHABLE);
  }
}

async function refreshHealth() {
  let h;
  try {
    h = await json('/health');
  } catch (e) {
    health = null;
    $('device').textContent = 'Companion not reachable.';
    if (e instanceof CompanionError && e.status === 0) await explainUnreachable();
    else notice(e.message);
    return;
  }
  notice('');
  health = h;
  const paired = h.paired;
  if (paired) {
    sessions.bind(h.accountId, h.deviceId);
    localStorage.setItem(ACCOUNT_KEY, String(h.accountId));
  }
  if (!paired) disconnecting = false;
  $('device').textContent = `${h.deviceName || 'This computer'} · companion ${h.version}`;
  const t = h.task;
  $('task').textContent = t.message;
  $('task').dataset.phase = t.phase;
  const progress = $('task-progress');
  progress.hidden = t.phase !== 'indexing' || t.total === 0;
  progress.max = Math.max(t.total, 1);
  progress.value = t.processed;
  show('connect', !paired);
  show('connected', paired);
  $('account').textContent = disconnecting
    ? 'Disconnecting… the companion forgets the account at its next check-in.'
    : `Connected to account ${h.accountId}.`;
  $('disconnect-button').disabled = disconnecting;
  for (const id of PAIRED_ONLY) showWhenPaired(id, paired);
  renderFolders(h);
  renderActivity(h.activity);
  $('notifications').checked = h.notifications;
  if (!paired) {
    if (librarySeen) player.stop();
    librarySeen = '';
    return;
  }
  if (page === 'home') {
    const seen = `${t.lastScan}|${t.scanId}`;
    if (seen !== librarySeen) await loadLibrary(seen);
    await loadStates();
  }
}

function renderFolders(h) {
  const list = $('folder-list');
  list.replaceChildren(...h.folders.map((f, i) => {
    const remove = el('button', {
      type: 'button', className: 'secondary', textContent: 'Remove',
      onclick: () => removeFolder(i, f.name),
    });
    remove.setAttribute('aria-label', `Remove ${f.name}`);
    return el('li', {}, el('span', { textContent: f.name }), remove);
  }));
  if (!h.folders.length) list.append(el('li', { className: 'muted', textContent: 'No music folder yet.' }));
  const select = $('import-folder');
  const chosen = select.value;
  select.replaceChildren(...h.folders.map((f) => el('option', { value: f.ref, textContent: f.name })));
  if (h.folders.some((f) => f.ref === chosen)) select.value = chosen;
  $('import-file').disabled = !h.folders.length;
}

function renderActivity(lines) {
  $('activity-list').replaceChildren(...(lines ?? []).slice(0, 8).map((a) =>
    el('li', {}, el('span', { textContent: a.message }),
       el('time', { className: 'muted', dateTime: a.at, textContent: new Date(a.at).toLocaleTimeString() }))));
}

async function loadLibrary(seen) {
  const token = await sessions.library();
  const inv = await json('/inventory', { token });
  librarySeen = seen;
  const files = inv.files ?? [];
  player.setTracks(files);
  $('library-summary').textContent =
    `${files.length} track${files.length === 1 ? '' : 's'} in ${inv.folderCount} folder${inv.folderCount === 1 ? '' : 's'}`;
  $('tracks').tBodies[0].replaceChildren(...files.map((f, i) => {
    const art = f.hasArtwork
      ? el('img', { alt: '', crossOrigin: 'anonymous', src: artUrl(f.ref, token), loading: 'lazy' })
      : '';
    const row = el('tr', { tabIndex: 0 },
      el('td', {}, art),
      el('td', { textContent: f.title || 'Untitled' }),
      el('td', { textContent: f.artist }),
      el('td', { className: 'col-album', textContent: f.album }),
      el('td', { textContent: f.durationMs ? formatTime(f.durationMs / 1000) : '' }),
      el('td', { className: 'col-codec', textContent: f.audioCodec || f.format }),
      el('td', {}, el('span', { className: 'state' })));
    row.dataset.ref = f.ref;
    row.addEventListener('click', () => player.play(i));
    row.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); player.play(i); }
    });
    return row;
  }));
  renderStates();
  markPlaying(player.current()?.ref);
}

const STATE_TEXT = { matched: 'Matched', partial: 'Partly matched', needs_review: 'Needs review', pending: 'Matching…' };

async function loadStates() {
  try {
    states = await service.songStates(health.accountId);
  } catch {
    return;  // kept as they were; the next poll tries again
  }
  renderStates();
}

function renderStates() {
  for (const row of $('tracks').tBodies[0].rows) {
    const badge = row.querySelector('.state');
    const state = states[row.dataset.ref] ?? '';
    badge.className = `state state-${state || 'none'}`;
    badge.dataset.state = state;
    badge.textContent = STATE_TEXT[state] ?? '—';
  }
}

function markPlaying(ref) {
  for (const row of $('tracks').tBodies[0].rows) {
    row.setAttribute('aria-current', String(row.dataset.ref === ref));
  }
}

async function withSession(path, options = {}) {
  return json(path, { ...options, token: await sessions.library() });
}

async function connect() {
  const button = $('connect-button');
  button.disabled = true;
  notice('');
  try {
    const known = Number(localStorage.getItem(ACCOUNT_KEY)) || undefined;
    const { code } = await service.pairingCode(known);
    await json('/pair', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code }),
    });
    await refreshHealth();
  } catch (e) {
    notice(e.message);
  } finally {
    button.disabled = false;
  }
}

async function disconnect() {
  if (!health?.paired) return;
  try {
    await service.removeComputer(health.accountId, health.deviceId);
    disconnecting = true;
    await refreshHealth();
  } catch (e) {
    notice(e.message);
  }
}

async function addFolder() {
  const message = $('folder-message');
  message.textContent = 'Choose a folder in the window that opened on this computer…';
  try {
    const reply = await withSession('/folders/pick', { method: 'POST' });
    message.textContent = reply ? `Added “${reply.folderName}”.` : 'No folder was chosen.';
  } catch (e) {
    message.textContent = e.message;
  }
  await refreshHealth();
}

async function removeFolder(index, name) {
  const message = $('folder-message');
  try {
    await withSession(`/folders/${index}`, { method: 'DELETE' });
    message.textContent = `Removed “${name}”.`;
  } catch (e) {
    message.textContent = e.message;
  }
  await refreshHealth();
}

async function rescan() {
  try {
    await withSession('/rescan', { method: 'POST' });
    $('folder-message').textContent = 'A scan is on its way.';
  } catch (e) {
    $('folder-message').textContent = e.message;
  }
}

async function setNotifications() {
  const box = $('notifications');
  try {
    const reply = await withSession('/notifications', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ enabled: box.checked }),
    });
    box.checked = reply.enabled;
  } catch (e) {
    box.checked = !box.checked;
    $('folder-message').textContent = e.message;
  }
}

// XMLHttpRequest rather than fetch: it reports upload progress. The reply's text is shown
// as it came, whatever its status.
async function importFile(file) {
  const folder = $('import-folder').value;
  const out = $('import-reply');
  const progress = $('import-progress');
  if (!file) return;
  if (!folder) { out.textContent = 'Add a music folder first.'; return; }
  let token;
  try {
    token = await sessions.library();
  } catch (e) {
    out.textContent = e.message;
    return;
  }
  const form = new FormData();
  form.append('file', file, file.name);
  const xhr = new XMLHttpRequest();
  xhr.open('POST', `${COMPANION}/files/import?folder=${encodeURIComponent(folder)}`);
  xhr.setRequestHeader('X-Quillmere-Session', token);
  progress.hidden = false;
  progress.value = 0;
  out.textContent = `Sending ${file.name}…`;
  xhr.upload.onprogress = (e) => { if (e.lengthComputable) progress.value = e.loaded / e.total; };
  xhr.onload = () => {
    progress.value = 1;
    out.dataset.status = String(xhr.status);
    out.textContent = xhr.responseText;
  };
  xhr.onerror = () => { out.dataset.status = '0'; out.textContent = UNREACHABLE; };
  xhr.send(form);
}

function wireImport() {
  const drop = $('drop');
  $('import-file').addEventListener('change', (e) => importFile(e.target.files[0]));
  drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    importFile(e.dataTransfer.files[0]);
  });
}

async function poll() {
  try {
    await refreshHealth();
  } catch (e) {
    notice(e.message);
  }
  setTimeout(poll, HEALTH_EVERY_MS);
}

layout();
$('connect-button').addEventListener('click', connect);
$('disconnect-button').addEventListener('click', disconnect);
$('add-folder').addEventListener('click', addFolder);
$('rescan').addEventListener('click', rescan);
$('notifications').addEventListener('change', setNotifications);
wireImport();
if (page !== 'help') poll();
else refreshHealth().catch(() => {});
document.body.dataset.ready = 'true';
