// The web app's pages: "/local" (connect this computer, its folders, import, preferences),
// "/home" (the library with its matching states, and the player) and "/help". Everything the
// companion knows comes from its loopback interface; tokens, pairing codes and matching states
// come from the service at this page's origin.
import { COMPANION, CompanionError, UNREACHABLE, call, json, loopbackPermission, readJSON } from './companion.js';
import { readInventory } from './inventory_stream.js';
import * as service from './service.js';
import { Sessions } from './sessions.js';
import { Player } from './player.js';
import { LibraryView } from './library_view.js';
import { TrackTable } from './track_table.js';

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
const library = new LibraryView({
  scroller: $('tracks-scroll'), body: $('tracks').tBodies[0], count: $('library-count'),
}, (position) => player.play(position));

let health = null;
let librarySeen = '';    // the scan whose inventory is shown
let libraryAsked = '';   // the scan whose inventory is on its way
let disconnecting = false;
let polls = 0;
// Replies are applied in the order their requests were made: each request takes a number, and
// a reply is dropped when a later request's reply is already shown.
const asked = { inventory: 0, states: 0 };
const shown = { inventory: 0, states: 0 };
let statesCursor = 0;    // the song-state cursor of the last reply applied
let statesAccount = 0;   // the account the cursor belongs to
let statesInFlight = 0;
let shownSignature = { folders: '', activity: '' };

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
    if (e instanceof CompanionError && e.status === 0 && !e.busy) await explainUnreachable();
    else notice(e.message);
    return;
  }
  notice('');
  health = h;
  const paired = h.paired;
  if (paired) {
    sessions.bind(h.accountId, h.deviceId);
    localStorage.setItem(ACCOUNT_KEY, String(h.accountId));
  } else {
    disconnecting = false;
    sessions.clear();
  }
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
    librarySeen = libraryAsked = '';
    statesCursor = 0;
    return;
  }
  if (page === 'home') {
    const seen = `${t.lastScan}|${t.scanId}|${h.accountId}`;
    if (seen !== librarySeen && seen !== libraryAsked) await loadLibrary(seen);
    loadStates();  // not waited for: a slow service must not hold up the next poll
  }
}

// Calls `make(item)` for new keys and `update(node, item)` for kept ones, and puts the nodes
// in order, so that an unchanged node (and the focus in it) stays as it is.
function syncChildren(parent, items, key, make, update) {
  const old = new Map();
  for (const node of parent.children) old.set(node.dataset.key, node);
  items.forEach((item, at) => {
    const k = key(item);
    let node = old.get(k);
    if (node) {
      old.delete(k);
      update(node, item, at);
    } else {
      node = make(item, at);
      node.dataset.key = k;
    }
    if (parent.children[at] !== node) parent.insertBefore(node, parent.children[at] ?? null);
  });
  for (const node of old.values()) node.remove();
}

function renderFolders(h) {
  const signature = JSON.stringify(h.folders);
  if (signature === shownSignature.folders) return;
  shownSignature.folders = signature;
  const items = h.folders.length ? h.folders : [null];
  syncChildren($('folder-list'), items, (f) => (f ? `folder:${f.ref}` : 'none'), (f, at) => {
    if (!f) return el('li', { className: 'muted', textContent: 'No music folder yet.' });
    const remove = el('button', { type: 'button', className: 'secondary', textContent: 'Remove' });
    remove.setAttribute('aria-label', `Remove ${f.name}`);
    const li = el('li', {}, el('span', { textContent: f.name }), remove);
    li.dataset.position = String(at);
    remove.addEventListener('click', () => removeFolder(Number(li.dataset.position), f.ref, f.name));
    return li;
  }, (li, f, at) => {
    if (f) li.dataset.position = String(at);
  });
  const select = $('import-folder');
  syncChildren(select, h.folders, (f) => f.ref,
    (f) => el('option', { value: f.ref, textContent: f.name }),
    (option, f) => { if (option.textContent !== f.name) option.textContent = f.name; });
  $('import-file').disabled = !h.folders.length;
}

function renderActivity(lines) {
  const shownLines = (lines ?? []).slice(0, 8);
  const signature = JSON.stringify(shownLines);
  if (signature === shownSignature.activity) return;
  shownSignature.activity = signature;
  syncChildren($('activity-list'), shownLines, (a) => `${a.at}|${a.message}`, (a) =>
    el('li', {}, el('span', { textContent: a.message }),
       el('time', { className: 'muted', dateTime: a.at, textContent: new Date(a.at).toLocaleTimeString() })),
  () => {});
}

// The inventory is read as it arrives. Into an empty table its rows go at once, so a large
// library shows its first rows long before its last byte; a table already shown is replaced
// once the new inventory is whole, keeping the scroll position.
async function loadLibrary(seen) {
  libraryAsked = seen;
  const ticket = ++asked.inventory;
  let table, token, showing;
  const onFiles = (batch) => {
    table.append(batch);
    if (ticket < shown.inventory) return;  // a later request's reply is already shown
    if (showing) {
      library.tracksAdded();
    } else if (!library.size()) {
      shown.inventory = ticket;
      showing = true;
      library.setTracks(table, token);
      library.render(true);
      performance.mark('library-rows');  // read by the browser benchmark
    }
  };
  let inv;
  try {
    inv = await withSession('/inventory', {}, (res, t) => {
      table = new TrackTable();
      token = t;
      showing = false;
      return readInventory(res, onFiles);
    });
  } finally {
    if (libraryAsked === seen) libraryAsked = '';
  }
  if (ticket < shown.inventory) return;
  shown.inventory = ticket;
  librarySeen = seen;
  if (showing) {
    library.tracksAdded(true);
  } else {
    library.setTracks(table, token);
    library.render(true);
    performance.mark('library-rows');
  }
  player.setTracks(library.shown());
  $('library-summary').textContent =
    `${table.length.toLocaleString('en')} track${table.length === 1 ? '' : 's'} in ${inv.folderCount} folder${inv.folderCount === 1 ? '' : 's'}`;
  markPlaying(player.current()?.ref);
  document.body.dataset.libraryLoads = String(Number(document.body.dataset.libraryLoads ?? 0) + 1);
}

// Asks for the states that changed since the last reply applied; at most two requests are
// out at once.
async function loadStates() {
  if (statesInFlight >= 2 || !health?.paired) return;
  if (health.accountId !== statesAccount) {
    statesAccount = health.accountId;
    statesCursor = 0;
    shown.states = asked.states;  // replies for the other account are dropped
  }
  const ticket = ++asked.states;
  statesInFlight++;
  let reply;
  try {
    reply = await service.songStates(health.accountId, statesCursor);
  } catch {
    return;  // kept as they were; the next poll tries again
  } finally {
    statesInFlight--;
  }
  if (ticket < shown.states) return;  // older than what is shown
  shown.states = ticket;
  statesCursor = reply.cursor ?? 0;
  library.applyStates(reply.songs ?? {}, reply.full !== false);
  document.body.dataset.stateLoads = String(Number(document.body.dataset.stateLoads ?? 0) + 1);
}

function markPlaying(ref) {
  library.markPlaying(ref);
}

// A call with the library token; a refused token is renewed once before the error is shown.
// The reply is read by `read(response, token)`, JSON by default.
async function withSession(path, options = {}, read = readJSON) {
  const attempt = async () => {
    const token = await sessions.library();
    return call(path, { ...options, token }, (res) => read(res, token));
  };
  try {
    return await attempt();
  } catch (e) {
    if (!(e instanceof CompanionError) || e.status !== 401) throw e;
    sessions.forget();
    return attempt();
  }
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
    sessions.clear();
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
    sessions.clear();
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

// The companion removes a folder by its position, which another change of the list (another
// tab, the menu, the watcher) may have given to another folder since the click: the position
// is checked against the companion's list right before the request.
async function removeFolder(index, ref, name) {
  const message = $('folder-message');
  try {
    const now = await json('/health');
    if (now.folders[index]?.ref !== ref) {
      message.textContent = now.folders.some((f) => f.ref === ref)
        ? `The list of folders changed since you clicked. Check it and remove “${name}” again.`
        : `“${name}” is no longer in the list of folders.`;
    } else {
      await withSession(`/folders/${index}`, { method: 'DELETE' });
      message.textContent = `Removed “${name}”.`;
    }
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
  document.body.dataset.polls = String(++polls);
  setTimeout(poll, HEALTH_EVERY_MS);
}

function wireLibrary() {
  $('search').addEventListener('input', (e) => {
    library.setQuery(e.target.value);
    player.setTracks(library.shown());
  });
  for (const th of $('tracks').tHead.querySelectorAll('th[data-sort]')) {
    th.querySelector('button').addEventListener('click', () => {
      library.sortBy(th.dataset.sort);
      for (const other of $('tracks').tHead.querySelectorAll('th[data-sort]')) other.removeAttribute('aria-sort');
      th.setAttribute('aria-sort', library.descending ? 'descending' : 'ascending');
      player.setTracks(library.shown());
    });
  }
}

layout();
$('connect-button').addEventListener('click', connect);
$('disconnect-button').addEventListener('click', disconnect);
$('add-folder').addEventListener('click', addFolder);
$('rescan').addEventListener('click', rescan);
$('notifications').addEventListener('change', setNotifications);
wireImport();
wireLibrary();
if (page !== 'help') poll();
else refreshHealth().catch(() => {});
document.body.dataset.ready = 'true';
