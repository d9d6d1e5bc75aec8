// The library's tracks, held by column. A large library (100,000 tracks and more) held as one
// object per track, with its strings and a search text of its own, is hundreds of thousands of
// small objects that every garbage collection of the page walks, and that a compacting one
// copies: the user sees those collections as the page stalling. Here numbers, flags and
// matching states sit in typed arrays, references and titles are packed end to end (with a
// table of their own from reference to row), and an artist, album or codec is one string
// however many tracks share it (a search looks at each once).
import { PackedStrings } from './packed_strings.js';

export const STATES = ['', 'matched', 'partial', 'needs_review', 'pending'];  // code -> state

export class TrackTable {
  constructor() {
    this.length = 0;
    this.refs = new PackedStrings();
    this.titles = new PackedStrings();
    this.lowerTitles = new PackedStrings();   // for searching: lower case, 'untitled' for none
    this.names = [''];                        // artists, albums and codecs, each once
    this.lowerNames = [''];
    this.nameIds = new Map([['', 0]]);
    this.artists = new Uint32Array(1024);     // ids in `names`
    this.albums = new Uint32Array(1024);
    this.codecs = new Uint32Array(1024);
    this.durations = new Float64Array(1024);  // ms, 0 when unknown
    this.artwork = new Uint8Array(1024);
    this.states = new Uint8Array(1024);       // codes of STATES
    this.hashes = new Uint32Array(1024);      // of each reference
    this.slots = new Uint32Array(2048);       // open addressing: row + 1 by reference hash, 0 free
    this.strays = new Map();                  // ref -> state code, for songs not in the table
  }

  // Adds inventory records ({ref, title, artist, album, durationMs, format, audioCodec,
  // hasArtwork}) at the end.
  append(records) {
    this.#reserve(this.length + records.length);
    this.refs.append(records.map((f) => f.ref));
    this.titles.append(records.map((f) => f.title || ''));
    this.lowerTitles.append(records.map((f) => (f.title || 'Untitled').toLowerCase()));
    for (const f of records) {
      const row = this.length++;
      this.artists[row] = this.#name(f.artist);
      this.albums[row] = this.#name(f.album);
      this.codecs[row] = this.#name(f.audioCodec || f.format);
      this.durations[row] = f.durationMs || 0;
      this.artwork[row] = f.hasArtwork ? 1 : 0;
      this.hashes[row] = hash(f.ref);
      this.#place(row);
      const stray = this.strays.get(f.ref);
      if (stray !== undefined) {
        this.states[row] = stray;
        this.strays.delete(f.ref);
      }
    }
  }

  // The fields of one track, as an inventory record has them.
  track(row) {
    if (!(row >= 0 && row < this.length)) return undefined;
    return {
      ref: this.refs.at(row), title: this.titles.at(row), artist: this.names[this.artists[row]],
      album: this.names[this.albums[row]], codec: this.names[this.codecs[row]],
      durationMs: this.durations[row], hasArtwork: this.artwork[row] === 1,
    };
  }

  // The row of the track `ref` (the last one, should two share it), or undefined.
  row(ref) {
    const mask = this.slots.length - 1;
    const h = hash(ref);
    for (let slot = h & mask; this.slots[slot]; slot = (slot + 1) & mask) {
      const row = this.slots[slot] - 1;
      if (this.hashes[row] === h && this.refs.equals(row, ref)) return row;
    }
    return undefined;
  }

  state(row) { return STATES[this.states[row]]; }

  // Sets the matching state of the song `ref`, in the table or not (yet).
  setState(ref, state) {
    let code = STATES.indexOf(state);
    if (code < 0 && STATES.length < 256) code = STATES.push(state) - 1;
    if (code < 0) code = 0;
    const row = this.row(ref);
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
      if (other.states[row]) this.setState(other.refs.at(row), STATES[other.states[row]]);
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
    this.lowerTitles.find(query, found);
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

  // Enters `row` in `slots`, in place of an earlier row with the same reference.
  #place(row) {
    const mask = this.slots.length - 1;
    let slot = this.hashes[row] & mask;
    for (; this.slots[slot]; slot = (slot + 1) & mask) {
      const other = this.slots[slot] - 1;
      if (this.hashes[other] === this.hashes[row] && this.refs.equals(other, this.refs.at(row))) break;
    }
    this.slots[slot] = row + 1;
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
    for (const column of ['artists', 'albums', 'codecs', 'durations', 'artwork', 'states', 'hashes']) {
      this[column] = grow(this[column], size);
    }
    // At most half full, so that a search for a reference ends soon.
    this.slots = new Uint32Array(size * 2);
    for (let row = 0; row < this.length; row++) this.#place(row);
  }
}

// FNV-1a of the UTF-16 code units.
function hash(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193);
  return h >>> 0;
}
