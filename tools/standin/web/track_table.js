// The library's tracks, held by column. A large library (100,000 tracks and more) held as one
// object per track, with its strings and a search text of its own, is hundreds of thousands of
// small objects that every garbage collection of the page walks, and long collections are
// what the user sees as the page stalling. Here numbers, flags and matching states sit in typed
// arrays, an artist, album or codec is one string however many tracks share it (a search
// looks at each once), and the titles' search text is one lower-case string.

export const STATES = ['', 'matched', 'partial', 'needs_review', 'pending'];  // code -> state

export class TrackTable {
  constructor() {
    this.length = 0;
    this.refs = [];
    this.titles = [];
    this.names = [''];                        // artists, albums and codecs, each once
    this.lowerNames = [''];
    this.nameIds = new Map([['', 0]]);
    this.artists = new Uint32Array(1024);     // ids in `names`
    this.albums = new Uint32Array(1024);
    this.codecs = new Uint32Array(1024);
    this.durations = new Float64Array(1024);  // ms, 0 when unknown
    this.artwork = new Uint8Array(1024);
    this.states = new Uint8Array(1024);       // codes of STATES
    // The titles in lower case ('Untitled' for none), each followed by "\n", one after the
    // other: track i's starts at starts[i]. In one piece per append, which begins with the
    // title of row pieceRows[k].
    this.pieces = [];
    this.pieceRows = [];
    this.starts = new Uint32Array(1025);
    this.rows = new Map();                    // ref -> row
    this.strays = new Map();                  // ref -> state code, for songs not in the table
  }

  // Adds inventory records ({ref, title, artist, album, durationMs, format, audioCodec,
  // hasArtwork}) at the end.
  append(records) {
    this.#reserve(this.length + records.length);
    this.pieceRows.push(this.length);
    const text = [];
    for (const f of records) {
      const row = this.length++;
      this.refs.push(f.ref);
      this.titles.push(f.title || '');
      this.artists[row] = this.#name(f.artist);
      this.albums[row] = this.#name(f.album);
      this.codecs[row] = this.#name(f.audioCodec || f.format);
      this.durations[row] = f.durationMs || 0;
      this.artwork[row] = f.hasArtwork ? 1 : 0;
      this.rows.set(f.ref, row);
      const stray = this.strays.get(f.ref);
      if (stray !== undefined) {
        this.states[row] = stray;
        this.strays.delete(f.ref);
      }
      const title = `${(f.title || 'Untitled').toLowerCase()}\n`;
      text.push(title);
      this.starts[row + 1] = this.starts[row] + title.length;
    }
    this.pieces.push(text.join(''));
  }

  // The fields of one track, as an inventory record has them.
  track(row) {
    if (!(row >= 0 && row < this.length)) return undefined;
    return {
      ref: this.refs[row], title: this.titles[row], artist: this.names[this.artists[row]],
      album: this.names[this.albums[row]], codec: this.names[this.codecs[row]],
      durationMs: this.durations[row], hasArtwork: this.artwork[row] === 1,
    };
  }

  row(ref) { return this.rows.get(ref); }

  state(row) { return STATES[this.states[row]]; }

  // Sets the matching state of the song `ref`, in the table or not (yet).
  setState(ref, state) {
    let code = STATES.indexOf(state);
    if (code < 0 && STATES.length < 256) code = STATES.push(state) - 1;
    if (code < 0) code = 0;
    const row = this.rows.get(ref);
    if (row !== undefined) this.states[row] = code;
    else if (code) this.strays.set(ref, code);
    else this.strays.delete(ref);
  }

  // Forgets every matching state.
  clearStates() {
    this.states.fill(0);
    this.strays.clear();
  }

  // Takes over the matching states of `other`, the table this one replaces.
  adoptStates(other) {
    for (let row = 0; row < other.length; row++) {
      if (other.states[row]) this.setState(other.refs[row], STATES[other.states[row]]);
    }
    for (const [ref, code] of other.strays) this.setState(ref, STATES[code]);
  }

  // A mask of the tracks whose title, artist or album contains `query` (lower case).
  matching(query) {
    const found = new Uint8Array(this.length);
    const named = this.lowerNames.map((name) => name.includes(query));
    for (let row = 0; row < this.length; row++) {
      if (named[this.artists[row]] || named[this.albums[row]]) found[row] = 1;
    }
    const { starts } = this;
    this.pieces.forEach((text, k) => {
      let row = this.pieceRows[k];
      const base = starts[row];
      for (let at = text.indexOf(query); at >= 0; at = text.indexOf(query, at + 1)) {
        while (starts[row + 1] <= base + at) row++;
        // A match across the end of one title and the start of the next is no match.
        if (base + at + query.length < starts[row + 1]) {
          found[row] = 1;
          at = starts[row + 1] - 1 - base;
        }
      }
    });
    return found;
  }

  #name(text) {
    text ||= '';
    let id = this.nameIds.get(text);
    if (id === undefined) {
      id = this.names.push(text) - 1;
      this.lowerNames.push(text.toLowerCase());
      this.nameIds.set(text, id);
    }
    return id;
  }

  #reserve(count) {
    if (count <= this.durations.length) return;
    let size = this.durations.length;
    while (size < count) size *= 2;
    const grow = (array, length) => {
      const bigger = new array.constructor(length);
      bigger.set(array);
      return bigger;
    };
    for (const column of ['artists', 'albums', 'codecs', 'durations', 'artwork', 'states']) {
      this[column] = grow(this[column], size);
    }
    this.starts = grow(this.starts, size + 1);
  }
}
