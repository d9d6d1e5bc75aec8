// The library table for libraries of any size: only the rows in view exist in the page (rows
// of a fixed height between two spacers), a search over title, artist and album as the user
// types, and sorting by column. The tracks (a TrackTable) and the order are the view's state;
// the matching states come from outside and touch only the rows in view.
import { artUrl } from './companion.js';
import { formatTime } from './player.js';
import { TrackTable } from './track_table.js';

export const ROW_PX = 48;  // must match `#tracks tbody tr` in style.css
const OVERSCAN = 8;        // rows rendered above and below the visible ones
const STATE_TEXT = { matched: 'Matched', partial: 'Partly matched', needs_review: 'Needs review', pending: 'Matching…' };

function cell(className, text) {
  const td = document.createElement('td');
  if (className) td.className = className;
  if (text !== undefined) td.textContent = text;
  return td;
}

// Sort keys of a table's row: the lower-case text of a column, or a number.
const KEYS = {
  title: (t, row) => t.lowerTitles.at(row),
  artist: (t, row) => t.lowerNames[t.artists[row]],
  album: (t, row) => t.lowerNames[t.albums[row]],
  time: (t, row) => t.durations[row],
  codec: (t, row) => t.lowerNames[t.codecs[row]],
};

export class LibraryView {
  // `scroller`: the element that scrolls; `body`: the table's tbody; `onPlay(position)`: a
  // row was chosen, by its position in the view.
  constructor({ scroller, body, count }, onPlay) {
    this.scroller = scroller;
    this.body = body;
    this.count = count;
    this.onPlay = onPlay;
    this.tracks = new TrackTable();
    this.orders = {};     // key -> rows in ascending order, made on first use
    this.sortKey = '';
    this.descending = false;
    this.query = '';
    this.view = null;     // the rows shown, in order; null for all of them in the table's order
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

  // A new inventory (a TrackTable), which takes over the matching states of the one shown:
  // keeps the search, the order and, as far as the list still reaches, the scroll position.
  setTracks(tracks, token) {
    if (tracks !== this.tracks) tracks.adoptStates(this.tracks);
    this.tracks = tracks;
    this.token = token;
    this.orders = {};
    this.#rebuild();
  }

  // More tracks were appended to the table given to setTracks (a reply still arriving). With
  // no search and no order they join the view at once; otherwise once the table is `complete`.
  tracksAdded(complete = false) {
    this.orders = {};
    if (!this.view) {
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

  // The tracks shown, in order, for the player: `length`, `track(position)` (the fields of
  // one, see TrackTable.track) and `position(ref)` (-1 when not shown).
  shown() {
    const { tracks, view } = this;
    return {
      length: view ? view.length : tracks.length,
      track: (position) => tracks.track(view ? view[position] : position),
      position: (ref) => {
        const row = tracks.row(ref);
        if (row === undefined) return -1;
        return view ? view.indexOf(row) : row;
      },
    };
  }

  // Replaces (full) or updates the matching states ({ref: state}); only the rows in view
  // change.
  applyStates(songs, full) {
    if (full) this.tracks.clearStates();
    for (const ref in songs) this.tracks.setState(ref, songs[ref]);
    for (const row of this.#rows()) this.#badge(row, Number(row.dataset.track));
  }

  markPlaying(ref) {
    this.playing = ref ?? '';
    for (const row of this.#rows()) {
      row.setAttribute('aria-current', String(this.tracks.refs.equals(Number(row.dataset.track), this.playing)));
    }
  }

  // Shows the rows in view; `force` renders them even when the window did not move.
  render(force = false) {
    const total = this.view ? this.view.length : this.tracks.length;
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
    const { tracks, query } = this;
    let order = null;
    if (this.sortKey) {
      order = this.orders[this.sortKey];
      if (!order) {
        const key = KEYS[this.sortKey];
        const values = new Array(tracks.length);
        order = new Uint32Array(tracks.length);
        for (let row = 0; row < tracks.length; row++) {
          values[row] = key(tracks, row);
          order[row] = row;
        }
        order.sort((a, b) => (values[a] < values[b] ? -1 : values[a] > values[b] ? 1 : a - b));
        this.orders[this.sortKey] = order;
      }
      if (this.descending) order = order.slice().reverse();
    }
    if (query) {
      const found = tracks.matching(query);
      const rows = new Uint32Array(tracks.length);
      let count = 0;
      for (let p = 0; p < tracks.length; p++) {
        const row = order ? order[p] : p;
        if (found[row]) rows[count++] = row;
      }
      order = rows.slice(0, count);
    }
    this.view = order;
    this.first = this.last = -1;
  }

  * #rows() {
    for (const row of this.body.rows) if (row.dataset.track !== undefined) yield row;
  }

  #row(position) {
    const index = this.view ? this.view[position] : position;
    const f = this.tracks.track(index);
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
      cell('col-codec', f.codec), state);
    this.#badge(row, index);
    row.setAttribute('aria-current', String(f.ref === this.playing));
    return row;
  }

  #badge(row, index) {
    const badge = row.cells[6]?.firstChild;
    if (!badge || !(index < this.tracks.length)) return;
    const state = this.tracks.state(index);
    if (badge.dataset.state === state && badge.textContent) return;
    badge.className = `state state-${state || 'none'}`;
    badge.dataset.state = state;
    badge.textContent = STATE_TEXT[state] ?? '—';
  }
}
