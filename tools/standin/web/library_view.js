// The library table for libraries of any size: only the rows in view exist in the page (rows
// of a fixed height between two spacers), a search over title, artist and album as the user
// types, and sorting by column. The tracks, the search text and the order are the view's
// state; the matching states come from outside and touch only the rows in view.
import { artUrl } from './companion.js';
import { formatTime } from './player.js';

export const ROW_PX = 48;  // must match `#tracks tbody tr` in style.css
const OVERSCAN = 8;        // rows rendered above and below the visible ones
const STATE_TEXT = { matched: 'Matched', partial: 'Partly matched', needs_review: 'Needs review', pending: 'Matching…' };

function cell(className, text) {
  const td = document.createElement('td');
  if (className) td.className = className;
  if (text !== undefined) td.textContent = text;
  return td;
}

const searchText = (f) => `${f.title || 'Untitled'}\n${f.artist || ''}\n${f.album || ''}`.toLowerCase();

// Sort keys: the lower-case text of a column, or a number.
const KEYS = {
  title: (f) => (f.title || 'Untitled').toLowerCase(),
  artist: (f) => (f.artist || '').toLowerCase(),
  album: (f) => (f.album || '').toLowerCase(),
  time: (f) => f.durationMs || 0,
  codec: (f) => (f.audioCodec || f.format || '').toLowerCase(),
};

export class LibraryView {
  // `scroller`: the element that scrolls; `body`: the table's tbody; `onPlay(position)`: a
  // row was chosen, by its position in the view.
  constructor({ scroller, body, count }, onPlay) {
    this.scroller = scroller;
    this.body = body;
    this.count = count;
    this.onPlay = onPlay;
    this.tracks = [];
    this.search = [];     // per track: "title\nartist\nalbum", lower case
    this.orders = {};     // key -> track indices in ascending order, made on first use
    this.sortKey = '';
    this.descending = false;
    this.query = '';
    this.view = [];       // track indices shown, in order
    this.states = new Map();
    this.playing = '';
    this.token = '';
    this.first = -1;      // the rendered window
    this.last = -1;
    this.top = document.createElement('tr');
    this.bottom = document.createElement('tr');
    for (const spacer of [this.top, this.bottom]) {
      spacer.className = 'spacer';
      spacer.setAttribute('aria-hidden', 'true');
      const td = document.createElement('td');
      td.colSpan = 7;
      spacer.append(td);
    }
    let scheduled = false;
    scroller.addEventListener('scroll', () => {
      if (scheduled) return;
      scheduled = true;
      requestAnimationFrame(() => { scheduled = false; this.render(); });
    });
    body.addEventListener('click', (e) => {
      const row = e.target.closest('tr[data-position]');
      if (row) this.onPlay(Number(row.dataset.position));
    });
    body.addEventListener('keydown', (e) => {
      const row = e.target.closest('tr[data-position]');
      if (row && (e.key === 'Enter' || e.key === ' ')) {
        e.preventDefault();
        this.onPlay(Number(row.dataset.position));
      }
    });
  }

  // A new inventory: keeps the search, the order and, as far as the list still reaches, the
  // scroll position.
  setTracks(tracks, token) {
    this.tracks = tracks;
    this.token = token;
    this.search = tracks.map(searchText);
    this.orders = {};
    this.#rebuild();
  }

  // More tracks were pushed onto the list given to setTracks (a reply still arriving). With no
  // search and no order they join the view at once; otherwise once the list is `complete`.
  tracksAdded(complete = false) {
    for (let i = this.search.length; i < this.tracks.length; i++) this.search.push(searchText(this.tracks[i]));
    this.orders = {};
    if (!this.sortKey && !this.query) {
      for (let i = this.view.length; i < this.tracks.length; i++) this.view.push(i);
      this.render();
    } else if (complete) {
      this.#rebuild();
      this.render(true);
    }
  }

  size() { return this.tracks.length; }

  setQuery(text) {
    const query = text.trim().toLowerCase();
    if (query === this.query) return;
    this.query = query;
    this.#rebuild();
    this.scroller.scrollTop = 0;
    this.render(true);
  }

  // Sorts by `key` (a column), ascending; again by the same key, descending; '' is the
  // inventory's own order.
  sortBy(key) {
    if (key === this.sortKey) this.descending = !this.descending;
    else { this.sortKey = key; this.descending = false; }
    this.#rebuild();
    this.render(true);
  }

  shown() { return this.view.map((i) => this.tracks[i]); }

  // Replaces (full) or updates the matching states; only the rows in view change.
  applyStates(songs, full) {
    if (full) this.states = new Map(Object.entries(songs));
    else for (const [ref, state] of Object.entries(songs)) this.states.set(ref, state);
    for (const row of this.#rows()) this.#badge(row, this.tracks[Number(row.dataset.track)]);
  }

  markPlaying(ref) {
    this.playing = ref ?? '';
    for (const row of this.#rows()) {
      row.setAttribute('aria-current', String(this.tracks[Number(row.dataset.track)]?.ref === this.playing));
    }
  }

  // Shows the rows in view; `force` renders them even when the window did not move.
  render(force = false) {
    const total = this.view.length;
    const height = this.scroller.clientHeight || ROW_PX * 12;
    const start = Math.max(0, Math.floor(this.scroller.scrollTop / ROW_PX) - OVERSCAN);
    const end = Math.min(total, Math.ceil((this.scroller.scrollTop + height) / ROW_PX) + OVERSCAN);
    this.bottom.style.height = `${(total - end) * ROW_PX}px`;
    if (!force && start === this.first && end === this.last) return;
    const focused = document.activeElement?.closest?.('tr[data-track]')?.dataset.track;
    this.first = start;
    this.last = end;
    const rows = [];
    for (let p = start; p < end; p++) rows.push(this.#row(p));
    this.top.style.height = `${start * ROW_PX}px`;
    if (!total) {
      const empty = document.createElement('tr');
      empty.className = 'empty';
      const td = cell('muted', this.tracks.length ? `No track matches “${this.query}”.` : 'No tracks yet.');
      td.colSpan = 7;
      empty.append(td);
      rows.push(empty);
    }
    this.body.replaceChildren(this.top, ...rows, this.bottom);
    if (focused !== undefined) this.body.querySelector(`tr[data-track="${focused}"]`)?.focus({ preventScroll: true });
    this.count.textContent = this.query
      ? `${total.toLocaleString('en')} of ${this.tracks.length.toLocaleString('en')} tracks match.`
      : '';
  }

  #rebuild() {
    let order;
    if (!this.sortKey) {
      order = this.tracks.map((_, i) => i);
    } else {
      order = this.orders[this.sortKey];
      if (!order) {
        const key = KEYS[this.sortKey];
        const values = this.tracks.map(key);
        order = this.tracks.map((_, i) => i);
        order.sort((a, b) => (values[a] < values[b] ? -1 : values[a] > values[b] ? 1 : a - b));
        this.orders[this.sortKey] = order;
      }
      if (this.descending) order = order.slice().reverse();
    }
    const q = this.query;
    this.view = q ? order.filter((i) => this.search[i].includes(q)) : order;
    this.first = this.last = -1;
  }

  * #rows() {
    for (const row of this.body.rows) if (row.dataset.track !== undefined) yield row;
  }

  #row(position) {
    const index = this.view[position];
    const f = this.tracks[index];
    const row = document.createElement('tr');
    row.tabIndex = 0;
    row.dataset.position = String(position);
    row.dataset.track = String(index);
    row.dataset.ref = f.ref;
    const art = cell();
    if (f.hasArtwork && this.token) {
      const img = document.createElement('img');
      img.alt = '';
      img.crossOrigin = 'anonymous';
      img.loading = 'lazy';
      img.src = artUrl(f.ref, this.token);
      art.append(img);
    }
    const state = cell();
    const badge = document.createElement('span');
    state.append(badge);
    row.append(art, cell('', f.title || 'Untitled'), cell('', f.artist), cell('col-album', f.album),
      cell('', f.durationMs ? formatTime(f.durationMs / 1000) : ''),
      cell('col-codec', f.audioCodec || f.format), state);
    this.#badge(row, f);
    row.setAttribute('aria-current', String(f.ref === this.playing));
    return row;
  }

  #badge(row, f) {
    const badge = row.cells[6]?.firstChild;
    if (!badge || !f) return;
    const state = this.states.get(f.ref) ?? '';
    if (badge.dataset.state === state && badge.textContent) return;
    badge.className = `state state-${state || 'none'}`;
    badge.dataset.state = state;
    badge.textContent = STATE_TEXT[state] ?? '—';
  }
}
