// Writing the engine state records as JSON.
#include "core/state_codec.hpp"

#include "core/record_keys.hpp"
#include "core/track_fields.hpp"
#include "util/json_writer.hpp"

namespace quillmere {
namespace {

void field(json::Writer& w, std::string_view key, std::string_view v) {
  w.key(key);
  w.value(v);
}
// Counts must already be std::int64_t: a plain int converts equally well to this and to bool, so
// the call would not compile.
void field(json::Writer& w, std::string_view key, std::int64_t v) {
  w.key(key);
  w.value(v);
}
// A bare string literal passed as the value would land here, since pointer to bool beats the
// conversion to string_view; pass texts as string_view or a string type.
void field(json::Writer& w, std::string_view key, bool v) {
  w.key(key);
  w.value(v);
}
void field(json::Writer& w, std::string_view key, const Time& t) {
  w.key(key);
  w.value(formatRfc3339(t));
}

// The encoders below call `flush()` after each track and cache entry, where a streaming
// caller may hand over the text written so far; it never changes the text.
template <class Flush>
void encodeInventory(json::Writer& w, const inventory& inv, Flush& flush) {
  w.beginObject();
  field(w, keyOf(inventoryKey::deviceId), inv.DeviceID);
  field(w, keyOf(inventoryKey::deviceName), inv.DeviceName);
  field(w, keyOf(inventoryKey::folderCount), inv.FolderCount);
  field(w, keyOf(inventoryKey::scannedAt), inv.ScannedAt);
  w.key(keyOf(inventoryKey::files));
  // An absent list is written as null and an empty one as []; the decoder leaves the list unset on
  // null, so the difference survives a save and a load.
  if (inv.Files) {
    w.beginArray();
    for (const auto& f : *inv.Files) {
      encode(w, *f);
      flush();
    }
    w.endArray();
  } else {
    w.null();
  }
  w.key(keyOf(inventoryKey::issues));
  if (inv.Issues) {
    w.beginArray();
    for (const auto& i : *inv.Issues) w.value(i);
    w.endArray();
  } else {
    w.null();
  }
  w.endObject();
}

template <class Flush>
void encodeState(json::Writer& w, const engineState& s, Flush& flush) {
  w.beginObject();
  // The cache goes before the inventories because the decoder looks each track up in the cache
  // read so far and shares the equal record. In another order the text would still load, but with
  // a separate object for every track.
  w.key("cache");
  w.beginObject();
  for (const auto& [ref, entry] : *s.Cache) {  // the cache keeps its keys sorted
    w.key(ref);
    encode(w, entry);
    flush();
  }
  w.endObject();
  w.key("snapshot");
  encodeInventory(w, *s.Snapshot, flush);
  if (s.Pending) {
    w.key("pending");
    w.beginObject();
    field(w, "id", s.Pending->ID);
    w.key("snapshot");
    // Goes through the same encoder as the snapshot above, so equal inventories give identical
    // bytes, which the decoder recognises and turns into one shared object.
    encodeInventory(w, *s.Pending->Snapshot, flush);
    w.endObject();
  }
  w.key("task");
  encode(w, s.Task);
  w.key("activity");
  w.beginArray();
  for (const auto& a : s.Activity) encode(w, a);
  w.endArray();
  if (!s.Matching.empty()) {
    w.key("matching");
    w.beginArray();
    for (const auto& m : s.Matching) w.value(m);
    w.endArray();
  }
  if (!s.FolderDevices.empty()) {
    w.key("folderDevices");
    w.beginObject();
    for (const auto& [folder, device] : s.FolderDevices) {
      w.key(folder);
      w.value(device);
    }
    w.endObject();
  }
  // Written only when true; without the key the decoder leaves the fresh state's own value in
  // place.
  if (s.UploadOwed) {
    w.key("uploadOwed");
    w.value(true);
  }
  w.endObject();
}

}  // namespace

void encode(json::Writer& w, const inventoryFile& f) {
  w.beginObject();
  // The table sets both the order of the keys and which may be left out. Each entry holds a
  // pointer to a member, and the visit picks the `field` overload by that member's type. A value
  // counts as empty when it equals a value-initialised one of its type.
  for (const trackField& d : kTrackFields) {
    std::visit(
        [&](auto member) {
          const auto& v = f.*member;
          if (!d.omitWhenEmpty || v != std::remove_cvref_t<decltype(v)>{}) field(w, d.key, v);
        },
        d.field);
  }
  w.endObject();
}

void encode(json::Writer& w, const cachedEntry& e) {
  w.beginObject();
  field(w, "path", e.Path);
  field(w, "root", e.Root);
  field(w, "stamp", e.Stamp);
  w.key("metadata");
  encode(w, *e.Metadata);
  w.endObject();
}

void encode(json::Writer& w, const scanTask& t) {
  w.beginObject();
  // The phase is stored by name, and the decoder refuses the whole state on a name it does not
  // know, so renaming a phase makes files already saved unreadable.
  field(w, keyOf(taskKey::phase), phaseName(t.Phase));
  field(w, keyOf(taskKey::message), t.Message);
  field(w, keyOf(taskKey::total), t.Total);
  field(w, keyOf(taskKey::processed), t.Processed);
  field(w, keyOf(taskKey::newFiles), t.NewFiles);
  field(w, keyOf(taskKey::issues), t.Issues);
  field(w, keyOf(taskKey::scanId), t.ScanID);
  field(w, keyOf(taskKey::lastScan), t.LastScan);
  field(w, keyOf(taskKey::lastSynced), t.LastSynced);
  w.endObject();
}

void encode(json::Writer& w, const activity& a) {
  w.beginObject();
  field(w, "at", a.At);
  field(w, "message", a.Message);
  w.endObject();
}

void encode(json::Writer& w, const inventory& inv) {
  auto none = [] {};
  encodeInventory(w, inv, none);
}

void encode(json::Writer& w, const engineState& s) {
  auto none = [] {};
  encodeState(w, s, none);
}

std::string encodeState(const engineState& s) {
  std::string out;
  json::Writer w(out);
  encode(w, s);
  return out;
}

namespace {

// Runs `encode(writer, flush)` and hands the text to `sink` in pieces of about 1 MiB, reusing
// one buffer; the first error of `sink` is returned and later pieces are not sent.
template <class Encode>
Status encodeInPieces(const ByteSink& sink, Encode&& encode) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string piece;
  // Pieces are cut only after a record, so one runs past 1 MiB by what was written since the last
  // check. The extra quarter, 262144 bytes, takes that up without the buffer growing.
  piece.reserve(kPiece + kPiece / 4);
  json::Writer w(piece);
  Status status;
  // Between records: hand over what has piled up, then reuse the same buffer.
  auto flush = [&] {
    if (piece.size() < kPiece) return;
    // After an error the encoding still runs to its end, but the text is dropped here each time,
    // so the buffer stays small and the first error is kept.
    if (status) status = sink(piece);
    piece.clear();
  };
  encode(w, flush);
  // Sends what followed the last full piece, at least the closing brackets. The task, the activity
  // and the later keys have no flush between them, so they all arrive in this piece.
  if (status && !piece.empty()) status = sink(piece);
  return status;
}

}  // namespace

Status encodeState(const engineState& s, const ByteSink& sink) {
  // Runs the same template as the overload that returns a string, so the joined pieces equal its
  // text byte for byte.
  return encodeInPieces(sink, [&](json::Writer& w, auto& flush) { encodeState(w, s, flush); });
}

Status encodeInventory(const inventory& inv, const ByteSink& sink) {
  return encodeInPieces(sink,
                        [&](json::Writer& w, auto& flush) { encodeInventory(w, inv, flush); });
}

}  // namespace quillmere
