// Writing the engine state records as JSON, and the tree-based reading of one inventory.
#include "core/state_codec.hpp"

#include "util/json_writer.hpp"

namespace quillmere {
namespace {

void field(json::Writer& w, std::string_view key, std::string_view v) {
  w.key(key);
  w.value(v);
}
void field(json::Writer& w, std::string_view key, std::int64_t v) {
  w.key(key);
  w.value(v);
}
void field(json::Writer& w, std::string_view key, bool v) {
  w.key(key);
  w.value(v);
}
void field(json::Writer& w, std::string_view key, const Time& t) {
  w.key(key);
  w.value(formatRfc3339(t));
}

Status readTime(json::Element e, Time& out) {
  if (e.is_null()) return {};
  std::string text;
  if (auto s = json::read(e, text); !s) return s;
  auto t = parseRfc3339(text);
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

// Runs `bind` on the object in `e`; null leaves the target as it is.
template <class Bind>
Status withObject(json::Element e, Bind&& bind) {
  auto obj = json::asObject(e);
  if (!obj) return std::unexpected(obj.error());
  if (!*obj) return {};
  return bind(**obj);
}

template <class T, class Decode>
Status readList(json::Element e, std::optional<std::vector<T>>& out, Decode&& decodeOne) {
  if (e.is_null()) return {};
  simdjson::dom::array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS)
    return fail(std::string("expected array, got ") + std::string(json::typeName(e)));
  std::vector<T> items;
  items.reserve(arr.size());
  for (auto item : arr) {
    T value{};
    if (auto s = decodeOne(item, value); !s) return s;
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return {};
}

// The encoders below call `flush()` after each track and cache entry, where a streaming
// caller may hand over the text written so far; it never changes the text.
template <class Flush>
void encodeInventory(json::Writer& w, const inventory& inv, Flush& flush) {
  w.beginObject();
  field(w, "deviceId", inv.DeviceID);
  field(w, "deviceName", inv.DeviceName);
  field(w, "folderCount", inv.FolderCount);
  field(w, "scannedAt", inv.ScannedAt);
  w.key("files");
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
  w.key("issues");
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
  w.endObject();
}

}  // namespace

void encode(json::Writer& w, const inventoryFile& f) {
  w.beginObject();
  field(w, "ref", f.Ref);
  if (!f.FolderRef.empty()) field(w, "folderRef", f.FolderRef);
  field(w, "title", f.Title);
  field(w, "artist", f.Artist);
  field(w, "album", f.Album);
  field(w, "year", f.Year);
  if (f.TrackNumber != 0) field(w, "trackNumber", f.TrackNumber);
  if (f.DiscNumber != 0) field(w, "discNumber", f.DiscNumber);
  field(w, "metadataSource", f.MetadataSource);
  field(w, "hasArtwork", f.HasArtwork);
  field(w, "format", f.Format);
  field(w, "sizeBytes", f.SizeBytes);
  if (f.DurationMs != 0) field(w, "durationMs", f.DurationMs);
  if (f.BitrateKbps != 0) field(w, "bitrateKbps", f.BitrateKbps);
  if (f.SampleRateHz != 0) field(w, "sampleRateHz", f.SampleRateHz);
  if (f.AudioChannels != 0) field(w, "audioChannels", f.AudioChannels);
  if (!f.AudioCodec.empty()) field(w, "audioCodec", f.AudioCodec);
  field(w, "available", f.Available);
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
  field(w, "phase", phaseName(t.Phase));
  field(w, "message", t.Message);
  field(w, "total", t.Total);
  field(w, "processed", t.Processed);
  field(w, "newFiles", t.NewFiles);
  field(w, "issues", t.Issues);
  field(w, "scanId", t.ScanID);
  field(w, "lastScan", t.LastScan);
  field(w, "lastSynced", t.LastSynced);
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
  piece.reserve(kPiece + kPiece / 4);
  json::Writer w(piece);
  Status status;
  // Between records: hand over what has piled up, then reuse the same buffer.
  auto flush = [&] {
    if (piece.size() < kPiece) return;
    if (status) status = sink(piece);
    piece.clear();
  };
  encode(w, flush);
  if (status && !piece.empty()) status = sink(piece);
  return status;
}

}  // namespace

Status encodeState(const engineState& s, const ByteSink& sink) {
  return encodeInPieces(sink, [&](json::Writer& w, auto& flush) { encodeState(w, s, flush); });
}

Status encodeInventory(const inventory& inv, const ByteSink& sink) {
  return encodeInPieces(sink, [&](json::Writer& w, auto& flush) { encodeInventory(w, inv, flush); });
}

Status decode(json::Element e, inventoryFile& f) {
  return withObject(e, [&](json::Object o) {
    return json::Fields(o)
        .field("ref", f.Ref)
        .field("folderRef", f.FolderRef)
        .field("title", f.Title)
        .field("artist", f.Artist)
        .field("album", f.Album)
        .field("year", f.Year)
        .field("trackNumber", f.TrackNumber)
        .field("discNumber", f.DiscNumber)
        .field("metadataSource", f.MetadataSource)
        .field("hasArtwork", f.HasArtwork)
        .field("format", f.Format)
        .field("sizeBytes", f.SizeBytes)
        .field("durationMs", f.DurationMs)
        .field("bitrateKbps", f.BitrateKbps)
        .field("sampleRateHz", f.SampleRateHz)
        .field("audioChannels", f.AudioChannels)
        .field("audioCodec", f.AudioCodec)
        .field("available", f.Available)
        .status();
  });
}

Status decode(json::Element e, inventory& inv) {
  return withObject(e, [&](json::Object o) {
    return json::Fields(o)
        .field("deviceId", inv.DeviceID)
        .field("deviceName", inv.DeviceName)
        .field("folderCount", inv.FolderCount)
        .field("scannedAt", inv.ScannedAt, readTime)
        .field("files", inv.Files,
               [](json::Element l, std::optional<std::vector<trackRecord>>& out) {
                 return readList(l, out, [](json::Element i, trackRecord& f) {
                   inventoryFile track;
                   if (auto s = decode(i, track); !s) return s;
                   f = std::make_shared<const inventoryFile>(std::move(track));
                   return Status{};
                 });
               })
        .field("issues", inv.Issues,
               [](json::Element l, std::optional<std::vector<std::string>>& out) {
                 return readList(l, out, [](json::Element i, std::string& s) { return json::read(i, s); });
               })
        .status();
  });
}

}  // namespace quillmere
