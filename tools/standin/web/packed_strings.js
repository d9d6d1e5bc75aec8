// A column of strings stored end to end in a few long strings, one per append, with the
// offset of each. 100,000 short strings are 100,000 objects that the garbage collector marks
// and, when it compacts the heap, copies; a few long strings are neither.

export class PackedStrings {
  constructor() {
    this.length = 0;
    this.pieces = [];
    this.firstRows = [];                  // the row whose string begins piece k
    this.starts = new Uint32Array(1025);  // string i is [starts[i], starts[i + 1]) of the whole
  }

  append(strings) {
    if (!strings.length) return;
    this.#reserve(this.length + strings.length);
    this.firstRows.push(this.length);
    for (const text of strings) {
      this.starts[this.length + 1] = this.starts[this.length] + text.length;
      this.length++;
    }
    this.pieces.push(strings.join(''));
  }

  at(row) {
    const k = this.#piece(row);
    const base = this.starts[this.firstRows[k]];
    return this.pieces[k].slice(this.starts[row] - base, this.starts[row + 1] - base);
  }

  // Whether string `row` is `text`, without making a string of it.
  equals(row, text) {
    if (this.starts[row + 1] - this.starts[row] !== text.length) return false;
    const k = this.#piece(row);
    return this.pieces[k].startsWith(text, this.starts[row] - this.starts[this.firstRows[k]]);
  }

  // Sets found[row] for each string that contains `query`.
  find(query, found) {
    const { starts } = this;
    this.pieces.forEach((text, k) => {
      let row = this.firstRows[k];
      const base = starts[row];
      for (let at = text.indexOf(query); at >= 0; at = text.indexOf(query, at + 1)) {
        while (starts[row + 1] <= base + at) row++;
        // A match across the end of one string and the start of the next is no match.
        if (base + at + query.length <= starts[row + 1]) {
          found[row] = 1;
          at = starts[row + 1] - base - 1;
        }
      }
    });
  }

  // The piece that holds string `row`.
  #piece(row) {
    let low = 0;
    let high = this.firstRows.length - 1;
    while (low < high) {
      const mid = (low + high + 1) >> 1;
      if (this.firstRows[mid] <= row) low = mid;
      else high = mid - 1;
    }
    return low;
  }

  #reserve(count) {
    if (count < this.starts.length) return;
    let size = this.starts.length;
    while (size <= count) size *= 2;
    const bigger = new Uint32Array(size);
    bigger.set(this.starts);
    this.starts = bigger;
  }
}
