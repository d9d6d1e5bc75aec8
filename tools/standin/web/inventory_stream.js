// Reads the companion's inventory as it arrives. A large library's reply is tens of MB: the
// records of its "files" array are handed over in batches as soon as they are whole, so the
// first rows show long before the last byte, and the text is never held whole. The rest of
// the object (with "files" as null) is returned at the end.

const QUOTE = 34, BACKSLASH = 92, COLON = 58, OPEN_ARRAY = 91;
const OPENS = new Set([91, 123]), CLOSES = new Set([93, 125]);
// How many places that look like the end of a record are tried in one piece of text; a place
// inside a string fails to parse, and the next piece brings others.
const CUTS_TRIED = 4;

// Splits one JSON object's text, fed in pieces, into the elements of its top-level "files"
// array (passed to `onFiles` a batch at a time) and everything else.
//
// The text before the array is read character by character, to find the array wherever its key
// stands. Within the array, the records are cut where one ends and the next begins ("},{"):
// each batch of records is parsed on its own, and a cut that falls inside a string, or inside
// a record, cannot parse (the string or the record is left open), so only true ends are taken.
export class InventorySplitter {
  constructor(onFiles) {
    this.onFiles = onFiles;
    this.head = '';        // the text up to the value of "files", or all of it if none is found
    this.records = null;   // once the array has begun: the text after its "[" not handed over
    this.pos = 0;          // how far `head` has been read
    this.depth = 0;
    this.inString = false;
    this.escaped = false;
    this.stringStart = 0;
    this.lastString = '';  // the last string closed in the top-level object
    this.key = '';         // the key whose value is being read in the top-level object
  }

  push(text) {
    if (this.records === null) {
      this.head += text;
      const open = this.#findFiles();
      if (open < 0) return;
      text = this.head.slice(open + 1);
      this.head = this.head.slice(0, open);
      this.records = '';
    }
    this.records += text;
    this.#handOver();
  }

  // The object without its records, once the whole text has been pushed.
  finish() {
    if (this.records === null) return JSON.parse(this.head);
    const whole = JSON.parse(`${this.head}[${this.records}`);
    if (whole.files.length) this.onFiles(whole.files);
    whole.files = null;
    return whole;
  }

  // Hands over the records before the last place that parses as the end of one.
  #handOver() {
    let cut = this.records.length;
    for (let tries = 0; tries < CUTS_TRIED; tries++) {
      cut = this.records.lastIndexOf('},{', cut - 1);
      if (cut < 0) return;
      let batch;
      try {
        batch = JSON.parse(`[${this.records.slice(0, cut + 1)}]`);
      } catch {
        continue;
      }
      this.records = this.records.slice(cut + 2);
      this.onFiles(batch);
      return;
    }
  }

  // Reads on through `head`: the index of the "[" that opens the top-level "files" array, or -1.
  #findFiles() {
    const head = this.head;
    for (let i = this.pos; i < head.length; i++) {
      const c = head.charCodeAt(i);
      if (this.inString) {
        if (this.escaped) {
          this.escaped = false;
        } else if (c === BACKSLASH) {
          this.escaped = true;
        } else if (c === QUOTE) {
          this.inString = false;
          if (this.depth === 1) this.lastString = head.slice(this.stringStart, i + 1);
        }
      } else if (c === QUOTE) {
        this.inString = true;
        this.stringStart = i;
      } else if (c === COLON) {
        if (this.depth === 1) this.key = this.lastString;
      } else if (OPENS.has(c)) {
        if (this.depth === 1 && c === OPEN_ARRAY && this.key === '"files"') return i;
        this.depth++;
      } else if (CLOSES.has(c)) {
        this.depth--;
      }
    }
    this.pos = head.length;
    return -1;
  }
}

// Reads a successful reply's body: `onFiles(batch)` for each batch of records, then resolves
// with the rest of the inventory.
export async function readInventory(response, onFiles) {
  const splitter = new InventorySplitter(onFiles);
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    splitter.push(value);
  }
  return splitter.finish();
}
