// The streamed inventory reader: whatever the pieces the text arrives in, the records and the
// rest of the object come out as JSON.parse gives them from the whole text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { InventorySplitter } from '../../tools/standin/web/inventory_stream.js';

function split(text, pieceSizes) {
  const batches = [];
  const splitter = new InventorySplitter((batch) => batches.push(batch));
  let at = 0;
  for (let i = 0; at < text.length; i++) {
    const size = pieceSizes[i % pieceSizes.length];
    splitter.push(text.slice(at, at + size));
    at += size;
  }
  return { rest: splitter.finish(), batches };
}

const record = (n, extra = {}) => ({
  path: `/music/${n}.mp3`, ref: `r${n}`, title: `Title ${n}`, artist: 'A', album: 'B',
  durationMs: 1000 * n, hasArtwork: n % 2 === 0, ...extra,
});

const documents = {
  'the companion\'s layout': {
    deviceId: 'd', deviceName: 'Desk', folderCount: 2, scannedAt: '2026-01-01T00:00:00Z',
    files: [record(1), record(2), record(3)], issues: ['x: cannot read'],
  },
  'texts that look like structure': {
    deviceId: '{"files":[', deviceName: 'a\\"]}', folderCount: 1, scannedAt: '',
    files: [record(1, { title: '}{][,:"files":[\\', album: '\u00e9\u{1F3B5}' }),
            record(2, { nested: { a: [1, { b: '}' }] }, list: [{ a: 1 }, { b: 2 }] }),
            record(3, { title: 'x},{', artist: 'a},{"b', album: '},{"path":' }), record(4)],
    issues: [']}'],
  },
  'files first, issues before it': { issues: ['i'], files: [record(7)], folderCount: 0 },
  'no records': { deviceId: 'd', files: [], issues: [] },
  'files null': { deviceId: 'd', files: null, issues: null },
  'no files key': { deviceId: 'd', folderCount: 3 },
  'a value named files': { note: 'files', files: [record(1)] },
};

for (const [name, doc] of Object.entries(documents)) {
  for (const pieces of [[1 << 20], [1], [7, 1, 13], [64]]) {
    test(`${name}, in pieces of ${pieces.join('/')}`, () => {
      const text = JSON.stringify(doc, null, pieces[0] === 64 ? 1 : undefined);
      const { rest, batches } = split(text, pieces);
      assert.deepEqual(batches.flat(), doc.files ?? []);
      assert.deepEqual(rest, { ...doc, ...('files' in doc ? { files: null } : {}) });
      for (const batch of batches) assert.ok(batch.length > 0, 'no empty batch');
    });
  }
}

test('a record is handed over as soon as it is whole', () => {
  const doc = documents['the companion\'s layout'];
  const text = JSON.stringify(doc);
  const seen = [];
  const splitter = new InventorySplitter((batch) => seen.push(...batch));
  const secondStart = text.indexOf('{"path":"/music/2.mp3"');
  splitter.push(text.slice(0, secondStart + 5));
  assert.deepEqual(seen, [doc.files[0]]);
  splitter.push(text.slice(secondStart + 5));
  assert.deepEqual(splitter.finish(), { ...doc, files: null });
  assert.deepEqual(seen, doc.files);
});

test('a text that ends early or is not JSON is refused', () => {
  const text = JSON.stringify(documents['the companion\'s layout']);
  for (const bad of [text.slice(0, text.length - 1), text.slice(0, text.indexOf('"issues"')),
                     text.slice(0, 20), 'Not found\n',
                     '{"files":[{"a":1},]}', '{"files":[,{"a":1}]}', '{"files":[{"a":1}{"b":2}]}',
                     '{"files":[{"a":1} x]}', '{"files":[{"a":"},{"}}']) {
    assert.throws(() => split(bad, [5]), SyntaxError, JSON.stringify(bad.slice(-30)));
  }
});
