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

Status decodeTask(json::Element e, scanTask& t) {
  return withObject(e, [&](json::Object o) {
    return json::Fields(o)
        .field("phase", t.Phase)
        .field("message", t.Message)
        .field("total", t.Total)
        .field("processed", t.Processed)
        .field("newFiles", t.NewFiles)
        .field("issues", t.Issues)
        .field("scanId", t.ScanID)
        .field("lastScan", t.LastScan, readTime)
        .field("lastSynced", t.LastSynced, readTime)
        .status();
  });
}

Status decodeActivity(json::Element e, activity& a) {
  return withObject(e, [&](json::Object o) {
    return json::Fields(o).field("at", a.At, readTime).field("message", a.Message).status();
  });
}

Status decodeEntry(json::Element e, cachedEntry& c) {
  return withObject(e, [&](json::Object o) {
    return json::Fields(o)
        .field("path", c.Path)
        .field("root", c.Root)
        .field("stamp", c.Stamp)
        .field("metadata", c.Metadata, [](json::Element m, inventoryFile& f) { return decode(m, f); })
        .status();
  });
}

Status decodeInventoryPtr(json::Element e, std::shared_ptr<const inventory>& out) {
  inventory inv;
  if (auto s = decode(e, inv); !s) return s;
  out = std::make_shared<const inventory>(std::move(inv));
  return {};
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

void encode(json::Writer& w, const inventory& inv) {
  w.beginObject();
  field(w, "deviceId", inv.DeviceID);
  field(w, "deviceName", inv.DeviceName);
  field(w, "folderCount", inv.FolderCount);
  field(w, "scannedAt", inv.ScannedAt);
  w.key("files");
  if (inv.Files) {
    w.beginArray();
    for (const auto& f : *inv.Files) encode(w, f);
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

void encode(json::Writer& w, const cachedEntry& e) {
  w.beginObject();
  field(w, "path", e.Path);
  field(w, "root", e.Root);
  field(w, "stamp", e.Stamp);
  w.key("metadata");
  encode(w, e.Metadata);
  w.endObject();
}

void encode(json::Writer& w, const scanTask& t) {
  w.beginObject();
  field(w, "phase", t.Phase);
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

void encode(json::Writer& w, const engineState& s) {
  w.beginObject();
  w.key("cache");
  w.beginObject();
  for (const auto& [ref, entry] : *s.Cache) {  // std::map keeps the keys sorted
    w.key(ref);
    encode(w, entry);
  }
  w.endObject();
  w.key("snapshot");
  encode(w, *s.Snapshot);
  if (s.Pending) {
    w.key("pending");
    w.beginObject();
    field(w, "id", s.Pending->ID);
    w.key("snapshot");
    encode(w, *s.Pending->Snapshot);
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

std::string encodeState(const engineState& s) {
  std::string out;
  json::Writer w(out);
  encode(w, s);
  return out;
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
               [](json::Element l, std::optional<std::vector<inventoryFile>>& out) {
                 return readList(l, out, [](json::Element i, inventoryFile& f) { return decode(i, f); });
               })
        .field("issues", inv.Issues,
               [](json::Element l, std::optional<std::vector<std::string>>& out) {
                 return readList(l, out, [](json::Element i, std::string& s) { return json::read(i, s); });
               })
        .status();
  });
}

Result<engineState> decodeState(std::string_view text) {
  simdjson::dom::parser parser;
  auto doc = json::parse(parser, text);
  if (!doc) return std::unexpected(doc.error());
  engineState s;
  s.Task = scanTask{};  // a saved state replaces the fresh task whole
  auto status = withObject(*doc, [&](json::Object o) {
    return json::Fields(o)
        .field("cache", s.Cache,
               [](json::Element c, std::shared_ptr<const cacheMap>& out) -> Status {
                 if (c.is_null()) return {};
                 auto obj = json::asObject(c);
                 if (!obj) return std::unexpected(obj.error());
                 auto map = std::make_shared<cacheMap>();
                 for (auto [key, value] : **obj) {
                   cachedEntry entry;
                   if (auto st = decodeEntry(value, entry); !st)
                     return std::unexpected(st.error().wrapped("cannot read \"" + std::string(key) + "\": "));
                   map->insert_or_assign(std::string(key), std::move(entry));
                 }
                 out = std::move(map);
                 return {};
               })
        .field("snapshot", s.Snapshot, decodeInventoryPtr)
        .field("pending", s.Pending,
               [](json::Element p, std::optional<pendingScan>& out) {
                 return withObject(p, [&](json::Object po) -> Status {
                   pendingScan ps{{}, std::make_shared<const inventory>()};
                   auto st = json::Fields(po).field("id", ps.ID).field("snapshot", ps.Snapshot, decodeInventoryPtr).status();
                   if (!st) return st;
                   out = std::move(ps);
                   return {};
                 });
               })
        .field("task", s.Task, decodeTask)
        .field("activity", s.Activity,
               [](json::Element l, std::vector<activity>& out) -> Status {
                 std::optional<std::vector<activity>> list;
                 if (auto st = readList(l, list, decodeActivity); !st) return st;
                 if (list) out = std::move(*list);
                 return {};
               })
        .field("matching", s.Matching)
        .status();
  });
  if (!status) return std::unexpected(status.error());
  return s;
}

}  // namespace quillmere
